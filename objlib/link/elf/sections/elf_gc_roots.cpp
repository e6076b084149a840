// The ELF back end's default garbage-collection hooks: the sections the
// link's listed symbols and its exported symbols keep, the section a
// relocation keeps alive, and the sections kept after the main marking
// (linked-to sections, debugging information, notes and group mates).
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

// Supplies default hooks for section garbage collection. Before marking,
// elf_gc_keep_listed_symbols and elf_gc_keep_dynamically_referenced set SEC_ALWAYS_KEEP on
// sections of listed and exported symbols. During marking, _oxl_elf_gc_reloc_target_default turns
// a relocation's symbol into the section it reaches. After it, _oxl_elf_gc_keep_extra_sections
// goes over each input for what relocations do not reach, and relies on the gc_mark bits being
// settled by then.
bool is_defined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
}

bool is_debug(const asection *sec) { return (sec->flags & SEC_DEBUG_INFO) != 0; }

// Allocated, loaded or relocated.
constexpr flagword kLoadFlags = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_HAS_RELOCS;

// The sections test comes before edit_kind is read from the first section, so an input without
// sections is left out rather than dereferenced.
bool takes_part(const oxl *handle) {
  return handle->xvec->flavour == OXL_FLAVOUR_ELF && (handle->flags & OXL_FILE_DYNAMIC) == 0 &&
         handle->format_data != nullptr && handle->sections != nullptr &&
         handle->sections->edit_kind != SEC_EDIT_SYMBOLS_ONLY;
}

// Keeps SEC when one section of its chain of linked-to sections is kept;
// the scratch marks stop a chain that loops.
bool keep_if_linked_to_kept(oxl_link_info *info, asection *sec, elf_gc_mark_hook hook) {
  bool keep = false;
  asection *chain[64];
  unsigned marked = 0;
  // Stops at the end of the chain, at a kept section, or at one already marked in this walk, which
  // means the chain loops.
  for (asection *l = elf_section_head_of(sec)->linked_section; l != nullptr && !l->linker_mark;
       l = elf_section_head_of(l)->linked_section) {
    if (l->gc_mark) {
      keep = true;
      break;
    }
    if (marked == sizeof chain / sizeof chain[0]) break;
    l->linker_mark = 1;
    chain[marked++] = l;
  }
  // The scratch marks must be cleared on each way out of the loop, or a later walk through the
  // same sections would stop early.
  for (unsigned i = 0; i < marked; i++) chain[i]->linker_mark = 0;
  // The result reports success, not whether SEC was kept: true also covers a chain with no kept
  // section.
  return !keep || _oxl_elf_gc_keep_section(info, sec, hook);
}

// Whether every member of the group SEC heads is debugging information,
// or none is loaded.
bool group_is_debug_only(asection *group) {
  asection *first = elf_section_data(group)->next_group_member;
  if (first == nullptr) return false;
  bool all_debug = true, none_loaded = true;
  asection *m = first;
  do {
    if (!is_debug(m)) all_debug = false;
    if ((m->flags & kLoadFlags) != 0) none_loaded = false;
    m = elf_section_data(m)->next_group_member;
  } while (m != nullptr && m != first);
  // One loaded code section among debugging members makes both tests false, and the group is then
  // left to the normal marking.
  return all_debug || none_loaded;
}

// GROUP must have at least one member, because the loop touches the first before testing it;
// group_is_debug_only answers false for an empty group. The group section itself is not marked
// here, as the sweep copies the mark from its first member.
void keep_group(asection *group) {
  asection *first = elf_section_data(group)->next_group_member;
  asection *m = first;
  do {
    m->gc_mark = 1;
    m = elf_section_data(m)->next_group_member;
  } while (m != nullptr && m != first);
}

// A line-table fragment carries the name of its code section as its
// suffix; it goes with a code section that was not kept.
void drop_orphaned_line_fragments(oxl *input) {
  for (asection *code = input->sections; code != nullptr; code = code->next) {
    if ((code->flags & SEC_EXECUTABLE) == 0 || code->gc_mark) continue;
    const std::size_t code_len = std::strlen(code->name);
    for (asection *dbg = input->sections; dbg != nullptr; dbg = dbg->next) {
      if (!is_debug(dbg) || !dbg->gc_mark) continue;
      const std::size_t len = std::strlen(dbg->name);
      // Compares the tail of the debugging name: for code ".text.foo" (9 characters) and
      // ".debug_line.text.foo" (20), the comparison starts at offset 11 and matches. The length
      // test demands a name longer than the suffix.
      if (len > code_len && std::strcmp(dbg->name + len - code_len, code->name) == 0)
        dbg->gc_mark = 0;
    }
  }
}

// Marks what one input keeps besides the sections reached from the roots.
bool keep_extra_of_input(oxl_link_info *info, oxl *input, elf_gc_mark_hook hook) {
  // The first pass keeps linker-made sections and sections linked to kept ones, and learns whether
  // anything allocated other than a note survived. The second pass depends on that answer.
  bool some_kept = false, line_fragments = false;
  for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
    const elf_section_head *esd = elf_section_head_of(sec);
    if ((sec->flags & SEC_MADE_BY_LINKER) != 0) {
      sec->gc_mark = 1;
    } else if (sec->gc_mark && (sec->flags & SEC_OCCUPIES_MEMORY) != 0 &&
               esd->own_header.sh_type != SHT_NOTE) {
      some_kept = true;
    } else if (!sec->gc_mark && esd->linked_section != nullptr &&
               !keep_if_linked_to_kept(info, sec, hook)) {
      return false;
    }
    if (is_debug(sec) && elf_name_has_prefix(sec->name, ".debug_line.")) line_fragments = true;
    // This section is meaningful through the section it is linked to. Without that link the
    // collector cannot tell whether to keep it, so the link stops with an error.
    if (esd->linked_section == nullptr &&
        std::strcmp(sec->name, "__patchable_function_entries") == 0) {
      if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
        info->callbacks->print_error(
            "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n", input, sec);
      return false;
    }
  }
  // With no allocated section kept from this input, its debugging and other unloaded sections have
  // nothing to describe and stay unmarked.
  if (!some_kept) return true;

  bool debug_kept = false;
  for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
    elf_section_private *esd = elf_section_data(sec);
    if ((sec->flags & SEC_IS_GROUP) != 0) {
      if (group_is_debug_only(sec)) keep_group(sec);
    } else if ((is_debug(sec) || (sec->flags & kLoadFlags) == 0) &&
               esd->group_section == nullptr && esd->linked_section == nullptr) {
      // Covers debugging and unloaded sections that stand alone; group members and linked-to
      // sections are decided by their group or their link instead.
      sec->gc_mark = 1;
    }
    if (is_debug(sec) && sec->gc_mark) debug_kept = true;
  }
  // Has to follow the loop above, which marks the fragments of dropped code along with all other
  // debugging sections.
  if (line_fragments) drop_orphaned_line_fragments(input);
  if (!debug_kept) return true;
  // Debugging sections reached from kept ones stay too.
  for (asection *sec = input->sections; sec != nullptr; sec = sec->next)
    if (is_debug(sec) && sec->gc_mark && (sec->flags & SEC_HAS_RELOCS) != 0 &&
        !_oxl_elf_gc_keep_section(info, sec, elf_gc_debug_target_section))
      return false;
  return true;
}

}  // namespace

// A global symbol yields the section of its definition, or of its common block; an undefined one
// keeps nothing. Without a global entry, the local symbol's section index is looked up in the
// input that holds the relocation.
asection *_oxl_elf_gc_reloc_target_default(asection *sec, oxl_link_info *, Elf_Internal_Rela *,
                                           elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  if (h != nullptr) {
    if (is_defined(h)) return h->link_entry.ref.section;
    if (h->link_entry.kind == OXL_LINK_COMMON && h->link_entry.ref.common != nullptr)
      return h->link_entry.ref.common->section;
    return nullptr;
  }
  if (sym == nullptr || sec == nullptr || sec->owner == nullptr) return nullptr;
  return oxl_elf_section_of_index(sec->owner, sym->st_shndx);
}

// Narrows the default hook to debugging targets, so that following relocations from debugging
// sections does not bring back code or data that was found unused.
asection *elf_gc_debug_target_section(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                      elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  if (h != nullptr && h->link_entry.kind == OXL_LINK_COMMON) return nullptr;
  asection *target = _oxl_elf_gc_reloc_target_default(sec, info, rel, h, sym);
  return target != nullptr && is_debug(target) ? target : nullptr;
}

bool _oxl_elf_gc_keep_extra_sections(oxl_link_info *info, elf_gc_mark_hook hook) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next)
    if (takes_part(input) && !keep_extra_of_input(info, input, hook)) return false;
  return true;
}

bool elf_gc_keep_listed_symbols(oxl *, oxl_link_info *info) {
  for (auto *n = static_cast<oxl_gc_root_name *>(info->gc_root_names); n != nullptr; n = n->next) {
    oxl_link_hash_entry *e = oxl_find_link_symbol(info->link_symbols, n->name, false, false, false);
    if (e == nullptr || (e->kind != OXL_LINK_DEFINED && e->kind != OXL_LINK_DEFWEAK)) continue;
    asection *sec = e->ref.section;
    // The constant sections are shared and belong to no input, so the flag must not be set on
    // them.
    if (sec != nullptr && !oxl_is_const_section(sec)) sec->flags |= SEC_ALWAYS_KEEP;
  }
  return true;
}

// Called for each symbol of the link table with the link information as DATA. It returns true in
// all cases, so that the walk goes on.
bool elf_gc_keep_dynamically_referenced(elf_link_hash_entry *h, void *data) {
  auto *info = static_cast<oxl_link_info *>(data);
  if (!is_defined(h)) return true;
  // A start/stop symbol not provided by the script does not hold its section when start_stop_gc is
  // set.
  if (h->start_stop_symbol && !h->link_entry.script_provided && info->start_stop_gc != 0)
    return true;
  asection *sec = h->link_entry.ref.section;
  if (sec == nullptr) return true;
  const bool referenced_by_shared = h->ref_by_shared && !h->made_local;
  const bool regular = h->def_by_object || !h->def_by_shared;
  const unsigned vis = elf_visibility(h);
  const bool visible = vis != STV_INTERNAL && vis != STV_HIDDEN;
  const bool executable =
      info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE;
  // A shared library exports by default. An executable does so when asked to keep or export all
  // symbols, or when this symbol is wanted by a dynamic list that was given.
  const bool exported = !executable || info->keep_exported_on_gc || info->export_all_dynamic ||
                        (h->dynamic_wanted && info->dynamic_list_given);
  const bool versioned =
      h->version_kind == ELF_VERSION_VERSIONED || h->version_kind == ELF_VERSION_HIDDEN;
  // A symbol that carries its own version is not checked against the version script.
  const bool not_hidden =
      versioned || info->version_script == nullptr ||
      !oxl_symbol_hidden_by_version(info->version_script->first, h->link_entry.root.key);
  // A reference from a shared library is enough by itself, unless the symbol was made local.
  // Otherwise the symbol must pass all four tests.
  if (referenced_by_shared || (regular && visible && exported && not_hidden))
    sec->flags |= SEC_ALWAYS_KEEP;
  return true;
}
