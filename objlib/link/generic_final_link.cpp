// The final link of formats without a linker of their own: the output
// symbol table built from the inputs and the link table, output relocation
// arrays for relocatable output, then every link order of every output
// section.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// Symbols with one of these flags take their value from the link table in output_input_symbols. So
// do symbols lying in the undefined, common or indirect section, whatever their flags; other
// symbols keep the value their input gave them.
constexpr flagword kLinkedSymbol =
    SYM_GLOBAL | SYM_WEAK | SYM_INDIRECT | SYM_WARNING | SYM_CONSTRUCTOR;

// The growing output symbol array of a final link.
struct output_symbols {
  oxl *output;
  std::size_t capacity = 0;
  bool failed = false;
};

// Stores SYM at the end of the output's array, growing it first when full: capacity goes 0, 124,
// 248, 496 and so on. Returns true without storing when the output format has no symbols, so
// callers need no check of their own.
bool append_symbol(output_symbols &out, asymbol *sym) {
  oxl *o = out.output;
  if ((o->xvec->object_flags & OXL_FILE_HAS_SYMBOLS) == 0) return true;
  if (o->symcount >= out.capacity) {
    const std::size_t n = out.capacity == 0 ? 124 : out.capacity * 2;
    // The first test catches the doubling wrapping round, the second a byte size that would not
    // fit in size_t.
    if (n < out.capacity || n > SIZE_MAX / sizeof(asymbol *)) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    // From the output's memory, so the array lives as long as the handle.
    auto *grown = static_cast<asymbol **>(oxl_handle_alloc(o, n * sizeof(asymbol *)));
    if (grown == nullptr) return false;
    if (o->symcount != 0) std::memcpy(grown, o->outsymbols, o->symcount * sizeof(asymbol *));
    o->outsymbols = grown;
    out.capacity = n;
  }
  o->outsymbols[o->symcount] = sym;
  // NULL is the terminator: it is stored but not counted, and the capacity test above has already
  // made room for it. A later append would overwrite it, so it has to come last.
  if (sym != nullptr) o->symcount++;
  return true;
}

// Rule 3 strips every name. Rule 2 strips a name unless keep_names holds it, so a missing table or
// a NULL name counts as stripped. Under other values nothing is stripped here.
bool stripped_by_rule(const oxl_link_info *info, const char *name) {
  if (info->strip_rule == 3) return true;
  return info->strip_rule == 2 &&
         (info->keep_names == nullptr || name == nullptr ||
          oxl_hash_find(info->keep_names, name, false, false) == nullptr);
}

// The link entry an input symbol stands for, or NULL.
oxl_link_hash_entry *entry_of_symbol(oxl *input, oxl_link_info *info, asymbol *sym) {
  if (sym->udata.p != nullptr) return static_cast<oxl_link_hash_entry *>(sym->udata.p);
  if ((sym->flags & SYM_CONSTRUCTOR) != 0) return nullptr;
  // Only undefined references go through the wrapping lookup; a definition is looked up under its
  // plain name.
  if (oxl_is_und_section(sym->section))
    return oxl_find_link_symbol_with_wrap(input, info, sym->name, false, false, true);
  return oxl_find_link_symbol(info->link_symbols, sym->name, false, false, true);
}

// Gives an input symbol the value the link decided for its name.
bool resolve_input_symbol(asymbol *sym, oxl_link_hash_entry *h) {
  switch (h->kind) {
    case OXL_LINK_UNDEFINED: return true;
    case OXL_LINK_UNDEFWEAK: sym->flags |= SYM_WEAK; return true;
    case OXL_LINK_INDIRECT:
      // An alias takes the definition it finally reaches.
      h = oxl_follow_link_entry(h);
      if (h == nullptr) {
        oxl_set_error(OXL_E_BAD_OPERATION);
        return false;
      }
      // An alias may end at an undefined or common entry, which has no section and value to copy,
      // so it is handled by its own kind. Otherwise h now points at the target, and the
      // fall-through copies the definition from there.
      if (h->kind != OXL_LINK_DEFINED && h->kind != OXL_LINK_DEFWEAK) return resolve_input_symbol(sym, h);
      [[fallthrough]];
    case OXL_LINK_DEFINED:
      sym->flags |= SYM_GLOBAL;
      sym->flags &= ~(SYM_WEAK | SYM_CONSTRUCTOR);
      sym->value = h->val.value;
      sym->section = h->ref.section;
      return true;
    case OXL_LINK_DEFWEAK:
      sym->flags |= SYM_WEAK;
      sym->flags &= ~SYM_CONSTRUCTOR;
      sym->value = h->val.value;
      sym->section = h->ref.section;
      return true;
    case OXL_LINK_COMMON:
      // For a common symbol the value field carries the size, not an address.
      sym->value = h->val.size;
      sym->flags |= SYM_GLOBAL;
      if (!oxl_is_com_section(sym->section)) {
        OXL_ASSERT_AT("linker.c", oxl_is_und_section(sym->section));
        sym->section = oxl_com_section_ptr;
      }
      return true;
    default:
      // A followed entry is never new or a warning; one that is comes from
      // a table this link did not build.
      _oxl_report_assertion("linker.c", __LINE__);
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
  }
}

// Whether an input symbol of I goes into the output; *error for a symbol
// of no known class.
bool symbol_is_written(oxl *input, oxl_link_info *info, asymbol *sym, bool *error) {
  const flagword f = sym->flags;
  // Mapping symbols are exempt from stripping by name; past the global test below they are written
  // unconditionally.
  if ((f & SYM_MAPPING) == 0 && stripped_by_rule(info, sym->name)) return false;
  // A global is normally held back here and written once by the later walk over the link table. It
  // goes out among its input's symbols only if this input owns it and it is marked for that.
  if ((f & (SYM_GLOBAL | SYM_WEAK | SYM_UNIQUE)) != 0)
    return sym->owner == input && (f & SYM_EMIT_IN_PLACE) != 0;
  if ((f & SYM_MAPPING) != 0) return true;
  if (oxl_is_ind_section(sym->section)) return false;
  if ((f & SYM_DEBUG) != 0) return info->strip_rule == 0;
  if (oxl_is_und_section(sym->section) || oxl_is_com_section(sym->section)) return false;
  if ((f & SYM_LOCAL) != 0) {
    if ((f & SYM_WARNING) != 0) return false;
    // Rule 3 drops all locals and rule 1 keeps them. Rule 0 keeps them too, except in a merge
    // section of a non-relocatable link, where it acts like the remaining values and drops only
    // local labels.
    switch (info->discard_rule) {
      case 3: return false;
      case 1: return true;
      case 0:
        if (info->output_kind == OXL_OUTPUT_RELOCATABLE || sym->section == nullptr ||
            (sym->section->flags & SEC_MERGE) == 0)
          return true;
        [[fallthrough]];
      default: return !oxl_symbol_is_local_label(input, sym);
    }
  }
  if ((f & SYM_CONSTRUCTOR) != 0) return info->strip_rule != 3;
  // A symbol without flags from a plugin input is left out quietly; from another input it reaches
  // the error below.
  if (f == 0 && sym->section != nullptr && sym->section->owner != nullptr &&
      (sym->section->owner->flags & OXL_FILE_PLUGIN_INPUT) != 0)
    return false;
  // A symbol of no class is refused rather than ending the process: it can
  // only come from a damaged input.
  _oxl_emit_message("%pB: symbol `%s' has no class the linker can write", input,
                    sym->name != nullptr ? sym->name : "");
  oxl_set_error(OXL_E_BAD_OPERATION);
  *error = true;
  return false;
}

bool is_on_section_list(const oxl *output, const asection *os) {
  for (const asection *s = output->sections; s != nullptr; s = s->next)
    if (s == os) return true;
  return false;
}

bool output_input_symbols(oxl *output, oxl *input, oxl_link_info *info, output_symbols &out) {
  // Must come first: the loop below reads the input's outsymbols and symcount.
  if (!oxl_load_link_symbols(input)) return false;

  // An input that contributes to the chosen output section gets one file symbol, tied to its first
  // such section. It is appended before the input's own symbols, so it precedes them in the
  // output.
  if (info->file_symbol_section != nullptr) {
    asection *first = nullptr;
    for (asection *s = input->sections; s != nullptr && first == nullptr; s = s->next)
      if (s->output_section == info->file_symbol_section) first = s;
    if (first != nullptr) {
      asymbol *fsym = input->xvec->new_symbol(input);
      if (fsym == nullptr) return false;
      fsym->name = input->filename;
      fsym->value = 0;
      fsym->flags = SYM_LOCAL | SYM_FILE;
      fsym->section = first;
      if (!append_symbol(out, fsym)) return false;
    }
  }

  for (std::uint32_t i = 0; i < input->symcount; ++i) {
    asymbol *sym = input->outsymbols[i];
    if (sym == nullptr) continue;
    if ((sym->flags & kLinkedSymbol) != 0 || oxl_is_und_section(sym->section) ||
        oxl_is_com_section(sym->section) || oxl_is_ind_section(sym->section)) {
      oxl_link_hash_entry *h = entry_of_symbol(input, info, sym);
      if (h != nullptr) {
        auto *g = reinterpret_cast<oxl_generic_link_entry *>(h);
        // With input and output of the same format, all references to a name share one asymbol.
        // Storing it back in the input's array matters because reserve_output_relocs later hands
        // that array to the relocation reader.
        if (output->xvec == input->xvec && g->output_symbol != nullptr) {
          sym = g->output_symbol;
          input->outsymbols[i] = sym;
        }
        if (!resolve_input_symbol(sym, h)) return false;
      }
    }

    bool error = false;
    bool written = symbol_is_written(input, info, sym, &error);
    if (error) return false;
    // A section's output_section may point to a section that is no longer on the output's list; a
    // symbol there would have no section to refer to. Absolute symbols, and those without an
    // output section, skip this test.
    if (written && !oxl_is_abs_section(sym->section) && sym->section != nullptr &&
        sym->section->output_section != nullptr &&
        !is_on_section_list(output, sym->section->output_section))
      written = false;
    if (!written) continue;
    if (!append_symbol(out, sym)) return false;
    // Marks the link entry as written, so that output_global_entry does not emit the name a second
    // time.
    if (sym->udata.p != nullptr)
      reinterpret_cast<oxl_generic_link_entry *>(sym->udata.p)->output_done = 1;
  }
  return true;
}

// Context passed through the untyped data pointer of the link table walk.
struct global_walk {
  oxl_link_info *info;
  output_symbols *out;
};

// Writes a link entry that no input symbol has already put out. Returning false only stops the
// walk, so a failure is also recorded in out->failed for the caller to test.
bool output_global_entry(oxl_link_hash_entry *h, void *data) {
  auto *w = static_cast<global_walk *>(data);
  auto *g = reinterpret_cast<oxl_generic_link_entry *>(h);
  if (g->output_done) return true;
  g->output_done = 1;
  if (stripped_by_rule(w->info, h->root.key)) return true;
  asymbol *sym = g->output_symbol;
  // No input supplied a symbol for this entry, so one is made in the output's format, with flags
  // cleared before the entry's state is applied.
  if (sym == nullptr) {
    oxl *o = w->out->output;
    sym = o->xvec->new_symbol(o);
    if (sym == nullptr) {
      w->out->failed = true;
      return false;
    }
    sym->name = h->root.key;
    sym->flags = 0;
  }
  set_symbol_from_hash(sym, h);
  // Added whatever the kind, so a weak entry leaves here with both SYM_WEAK and SYM_GLOBAL.
  sym->flags |= SYM_GLOBAL;
  if (!append_symbol(*w->out, sym)) {
    w->out->failed = true;
    return false;
  }
  return true;
}

// For relocatable output: reserve each output section's relocation array
// for its relocation orders and the relocations of its input sections.
bool reserve_output_relocs(oxl *output) {
  // Two relocation orders plus input sections with 5 and 3 relocations, for example, reserve 10
  // pointers. A section with a total of 0 gets no array and no SEC_HAS_RELOCS flag.
  for (asection *os = output->sections; os != nullptr; os = os->next) {
    std::uint64_t total = _oxl_reloc_link_order_total(os->link_order_head);
    for (oxl_link_order *o = os->link_order_head; o != nullptr; o = o->next) {
      if (o->order_kind != OXL_LINK_ORDER_INDIRECT || o->input_section == nullptr) continue;
      asection *is = o->input_section;
      oxl *input = is->owner;
      const long size = input->xvec->relocs_storage_size(input, is);
      if (size < 0) return false;
      auto *relocs = static_cast<arelent **>(oxl_heap_alloc(static_cast<oxl_size_type>(size)));
      if (relocs == nullptr && size != 0) return false;
      if (!oxl_load_link_symbols(input)) {
        std::free(relocs);
        return false;
      }
      // Only the count is wanted here, so the pointer array is freed at once.
      const long count = input->xvec->read_section_relocs(input, is, relocs, input->outsymbols);
      std::free(relocs);
      if (count < 0) return false;
      OXL_ASSERT_AT("linker.c", static_cast<unsigned long>(count) == is->reloc_count);
      total += static_cast<std::uint64_t>(count);
    }
    if (total == 0) continue;
    if (total > UINT32_MAX) {
      oxl_set_error(OXL_E_TOO_BIG);
      return false;
    }
    os->orelocation = static_cast<arelent **>(oxl_handle_alloc(output, total * sizeof(arelent *)));
    if (os->orelocation == nullptr) return false;
    os->flags |= SEC_HAS_RELOCS;
    // Nothing is stored yet: the array has room for total entries, but the count starts at zero.
    os->reloc_count = 0;
  }
  return true;
}

}  // namespace

// Unlike resolve_input_symbol, this neither follows aliases nor sets SYM_GLOBAL, which
// output_global_entry adds afterwards. Indirect and warning entries leave the symbol as it was.
void set_symbol_from_hash(asymbol *sym, oxl_link_hash_entry *h) {
  switch (h->kind) {
    case OXL_LINK_NEW:
      // A symbol that already has a section is left untouched, and only a constructor is expected
      // in that state. Without a section it becomes an absolute constructor symbol of value 0.
      if (sym->section != nullptr) {
        OXL_ASSERT_AT("linker.c", (sym->flags & SYM_CONSTRUCTOR) != 0);
        return;
      }
      sym->flags |= SYM_CONSTRUCTOR;
      sym->section = oxl_abs_section_ptr;
      sym->value = 0;
      return;
    case OXL_LINK_UNDEFINED:
      sym->section = oxl_und_section_ptr;
      sym->value = 0;
      return;
    case OXL_LINK_UNDEFWEAK:
      sym->section = oxl_und_section_ptr;
      sym->value = 0;
      sym->flags |= SYM_WEAK;
      return;
    case OXL_LINK_DEFWEAK:
      sym->flags |= SYM_WEAK;
      [[fallthrough]];
    case OXL_LINK_DEFINED:
      sym->section = h->ref.section;
      sym->value = h->val.value;
      return;
    case OXL_LINK_COMMON:
      sym->value = h->val.size;
      // A symbol already in a common section stays in that one; only a missing or undefined
      // section is replaced by the standard common section.
      if (sym->section == nullptr) {
        sym->section = oxl_com_section_ptr;
      } else if (!oxl_is_com_section(sym->section)) {
        OXL_ASSERT_AT("linker.c", oxl_is_und_section(sym->section));
        sym->section = oxl_com_section_ptr;
      }
      return;
    case OXL_LINK_INDIRECT:
    case OXL_LINK_WARNING: return;
    default: OXL_INTERNAL_ERROR_AT("linker.c", "set_symbol_from_hash");
  }
}

// The order of steps matters: input symbols go first and mark their entries done, the table walk
// adds the remaining globals, and the terminator closes the array. Relocation arrays are sized
// only then, from the updated symbol arrays, and section contents are written last. The first
// failure ends the link with false.
bool _oxl_generic_perform_final_link(oxl *output, oxl_link_info *info) {
  if (info->link_symbols == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  output->outsymbols = nullptr;
  output->symcount = 0;
  output_symbols out{output};

  // Marks each input section that an indirect link order places in the output, before any symbol
  // is handled.
  for (asection *os = output->sections; os != nullptr; os = os->next)
    for (oxl_link_order *o = os->link_order_head; o != nullptr; o = o->next)
      if (o->order_kind == OXL_LINK_ORDER_INDIRECT && o->input_section != nullptr)
        o->input_section->linker_mark = 1;

  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next)
    if (!output_input_symbols(output, input, info, out)) return false;

  global_walk walk{info, &out};
  oxl_walk_link_symbols(info->link_symbols, output_global_entry, &walk);
  // The walk's own result is not used; a failed append or allocation shows only in this flag.
  if (out.failed) return false;
  if (!append_symbol(out, nullptr)) return false;

  if (info->output_kind == OXL_OUTPUT_RELOCATABLE && !reserve_output_relocs(output)) return false;

  for (asection *os = output->sections; os != nullptr; os = os->next) {
    for (oxl_link_order *o = os->link_order_head; o != nullptr; o = o->next) {
      bool ok;
      switch (o->order_kind) {
        case OXL_LINK_ORDER_SECTION_RELOC:
        case OXL_LINK_ORDER_SYMBOL_RELOC: ok = _oxl_generic_reloc_link_order(output, info, os, o); break;
        case OXL_LINK_ORDER_INDIRECT:
          ok = _oxl_copy_input_section_link_order(output, info, os, o, true);
          break;
        default: ok = _oxl_default_link_order(output, info, os, o); break;
      }
      if (!ok) return false;
    }
  }
  return true;
}
