// Everything about a dynamic output whose size must be known before
// addresses are fixed: which symbols are exported, the version of every
// defined symbol, the version sections, the stack permissions, the
// .dynamic entries in their order, the back end's settling of every
// dynamic symbol, the numbering of .dynsym, and the alignment of the
// first TLS output section, which stands for the TLS segment.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"

namespace {

// State for the walks that call make_exported_symbol_dynamic and settle_dynamic_symbol. The
// callers ignore what the walk returns and read failed afterwards, so a callback that meets an
// error has to set failed as well as return false.
struct walk_failure_state {
  oxl_link_info *info;
  bool failed;
};

bool is_defined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
}
// A strong definition for which neither an object file nor a shared library is flagged as the
// source. attach_symbol_version and hide_unmarked_symbol treat it like a definition from an
// object, so it can get a version and survives the sweep if its section is kept.
bool is_common_definition(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED && !h->def_by_object && !h->def_by_shared;
}
bool is_executable_output(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE;
}
bool is_pic_output(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED;
}
// Judged from the first section alone. A file without sections gives false, so callers that care
// about that case test for it separately.
bool symbols_only(const oxl *handle) {
  return handle->sections != nullptr && handle->sections->edit_kind == SEC_EDIT_SYMBOLS_ONLY;
}
bool is_elf_input(const oxl *handle) {
  return handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF && handle->format_data != nullptr;
}

// Back end of the file that holds the dynamic sections, or of the output while there is no such
// file. The result is used for hiding and settling symbols.
const elf_backend_data *owner_backend(const oxl_link_info *info) {
  const elf_link_global_state *htab = elf_link_table(info);
  if (htab != nullptr && htab->dynamic_owner != nullptr) return elf_backend_of(htab->dynamic_owner);
  return elf_backend_of(info->output_handle);
}

// Null when there is no script, so loops over the nodes run zero times and need no test of their
// own.
version_script_node *script_nodes(const oxl_link_info *info) {
  return info->version_script != nullptr ? info->version_script->first : nullptr;
}

bool append(oxl_link_info *info, std::uint64_t tag, std::uint64_t value) {
  return _oxl_elf_append_dynamic_tag(info, tag, value);
}

// Adds TEXT to .dynstr (copied) and appends TAG with its index.
bool append_string_tag(oxl_link_info *info, std::uint64_t tag, const char *text) {
  // The table is used without a null check because oxl_elf_prepare_dynamic_sections returns early
  // when there is none. An index of all ones means that the insertion failed, and then no tag is
  // appended.
  elf_link_global_state *htab = elf_link_table(info);
  const std::uint64_t index = _oxl_elf_strtab_insert(htab->dynstr_table, text, true);
  return index != static_cast<std::uint64_t>(-1) && append(info, tag, index);
}

// Walk callback that gives a .dynsym index to symbols which an object file defines or references,
// provided that everything is exported or the symbol itself is marked as wanted. Names the version
// script hides are left out.
bool make_exported_symbol_dynamic(elf_link_hash_entry *h, void *data) {
  auto *st = static_cast<walk_failure_state *>(data);
  oxl_link_info *info = st->info;
  if (h->link_entry.kind == OXL_LINK_INDIRECT) return true;
  if (!info->export_all_dynamic && !h->dynamic_wanted) return true;
  // An index of -1 means that none has been given yet, so a symbol that is already dynamic keeps
  // its index. A symbol known only from shared libraries is of no concern to this output and is
  // passed over.
  if (h->dynsym_index != -1 || (!h->ref_by_object && !h->def_by_object)) return true;
  if (oxl_symbol_hidden_by_version(script_nodes(info), h->link_entry.root.key)) return true;
  if (!oxl_elf_give_dynamic_index(info, h)) {
    st->failed = true;
    return false;
  }
  return true;
}

// The output is carried along because version nodes created during the walk are allocated from it
// and messages name it.
struct attach_state {
  oxl_link_info *info;
  oxl *output;
  bool failed;
};

// A version of an executable's dynamic symbol that no script node names
// gets a node of its own, numbered after the script's.
version_script_node *append_version_node(oxl_link_info *info, oxl *output, const char *version) {
  // Without a script an empty one is created to hold the node. From then on info->version_script
  // is not null, so later symbols in the same walk also go through the pattern lookup at the end
  // of attach_symbol_version.
  if (info->version_script == nullptr) {
    info->version_script =
        static_cast<version_script_info *>(oxl_handle_alloc_zeroed(output, sizeof(version_script_info)));
    if (info->version_script == nullptr) return nullptr;
  }
  // Counts the nodes already present, leaving out a first node numbered 0, and leaves link at the
  // final next pointer. With nodes 1 and 2 the count is 2 and the new node becomes 3; with a lone
  // node 0, or none, it becomes 1.
  std::uint32_t number = 0;
  version_script_node **link = &info->version_script->first;
  for (version_script_node *t = *link; t != nullptr; link = &t->next, t = t->next)
    if (t->version_number != 0 || t != info->version_script->first) ++number;
  void *mem = oxl_handle_alloc_zeroed(output, sizeof(version_script_node));
  // The version text is copied with its terminator, so the node does not depend on the storage of
  // the symbol's name.
  const std::size_t len = std::strlen(version);
  auto *name = static_cast<char *>(oxl_handle_alloc(output, len + 1));
  if (mem == nullptr || name == nullptr) return nullptr;
  std::memcpy(name, version, len + 1);
  // Both allocations are checked before the node is built and linked, so a failure leaves the list
  // as it was. The string index starts as all ones, the value that stands for no string.
  auto *node = new (mem) version_script_node{};
  node->name = name;
  node->version_number = number + 1;
  node->dynstr_index = static_cast<std::uint64_t>(-1);
  node->used = true;
  *link = node;
  return node;
}

// Finds the version node of a symbol defined in this output: first from a version written in its
// name, then from the script's patterns. Flags are settled before anything else because the test
// of def_by_object below relies on them.
bool attach_symbol_version(elf_link_hash_entry *h, void *data) {
  auto *st = static_cast<attach_state *>(data);
  oxl_link_info *info = st->info;
  elf_settle_state settle{info, false};
  if (!_oxl_elf_settle_symbol_flags(h, &settle)) {
    if (settle.failed) st->failed = true;
    return false;
  }
  const elf_backend_data *bed = owner_backend(info);
  // A symbol that this output does not define has no version here. The exception to plain skipping
  // is a definition whose section was discarded: it is forced local so that it is not exported
  // without its contents.
  if (!h->def_by_object && !is_common_definition(h)) {
    if (is_defined(h) && h->link_entry.ref.section != nullptr &&
        elf_section_is_discarded(h->link_entry.ref.section))
      elf_force_local(info, bed, h);
    return true;
  }
  bool hidden = false;
  const char *name = h->link_entry.root.key;
  const char *at = std::strchr(name, '@');
  // For foo@@V2 the first @ is found, the second is skipped, and V2 is looked up; foo@V2 gives the
  // same text. A bare foo@ names no version and leaves the symbol without a node.
  if (at != nullptr && h->version_info.script_node == nullptr) {
    const char *version = at + 1;
    if (*version == '@') ++version;
    if (*version == '\0') return true;
    version_script_node *node = nullptr;
    if (!elf_match_symbol_version_node(info, h, version, &node, &hidden)) {
      st->failed = true;
      return false;
    }
    if (hidden) elf_force_local(info, bed, h);
    // No script node has this version. An executable or PIE may add one, but needs it only if the
    // symbol is in .dynsym. In other outputs the version must be declared by the script, so this
    // is an error.
    if (node == nullptr) {
      if (is_executable_output(info)) {
        if (h->dynsym_index == -1) return true;
        node = append_version_node(info, st->output, version);
        if (node == nullptr) {
          st->failed = true;
          return false;
        }
        h->version_info.script_node = node;
      } else {
        _oxl_emit_message("%pB: version node not found for symbol %s", st->output, name);
        oxl_set_error(OXL_E_INVALID_VALUE);
        st->failed = true;
        return false;
      }
    }
  }
  // Reached by names without a version, and by names whose version lookup left no node. A symbol
  // already hidden is not looked up again. A match that asks for hiding still records its node
  // before the symbol is forced local.
  if (!hidden && h->version_info.script_node == nullptr && info->version_script != nullptr) {
    bool hide = false;
    h->version_info.script_node = oxl_version_node_for_symbol(info->version_script->first, name, &hide);
    if (h->version_info.script_node != nullptr && hide) elf_force_local(info, bed, h);
  }
  return true;
}

// hide is the back end's own routine for making a symbol local. It may be null, and then the
// generic routine is used.
struct gc_sweep_state {
  oxl_link_info *info;
  void (*hide)(oxl_link_info *, elf_link_hash_entry *, bool);
};

bool hide_unmarked_symbol(elf_link_hash_entry *h, void *data) {
  auto *st = static_cast<gc_sweep_state *>(data);
  if (h->gc_mark) return true;
  // An unmarked symbol that no kept section defines goes: one defined in
  // a collected section, and one that only a shared library defines (or
  // nothing does), whose references all went with the collected sections,
  // so that it takes neither a .dynsym entry nor a PLT slot.
  const unsigned kind = h->link_entry.kind;
  // Undefined symbols are swept without looking at a section, since they have none. Defined ones
  // stay only if this output defines them in a marked section, so a definition found only in a
  // shared library fails the test.
  bool sweep = kind == OXL_LINK_UNDEFINED || kind == OXL_LINK_UNDEFWEAK;
  if (!sweep && is_defined(h)) {
    const asection *sec = h->link_entry.ref.section;
    const bool kept_here = (h->def_by_object || is_common_definition(h)) && sec != nullptr && sec->gc_mark;
    sweep = !kept_here;
  }
  if (!sweep) return true;
  if (st->hide != nullptr) st->hide(st->info, h, true);
  else _oxl_elf_make_symbol_local(st->info, h, true);
  // Later steps read these flags. If ref_by_object stayed set, settle_dynamic_symbol could give a
  // swept undefined weak symbol a dynamic index again, and a swept init or fini function could
  // still produce its DT_INIT or DT_FINI entry.
  h->def_by_object = 0;
  h->ref_by_object = 0;
  h->strong_ref_by_object = 0;
  return true;
}

// Builds the output's list of needed versions: one record for each library, holding one auxiliary
// record for each version used from it. Symbols without a .dynsym index are skipped, because the
// loader never checks a version for them.
bool collect_needed_version(elf_link_hash_entry *h, void *data) {
  auto *walk = static_cast<elf_version_need_walk *>(data);
  if (!h->def_by_shared || h->def_by_object || h->dynsym_index == -1) return true;
  elf_verdef_record *def = h->version_info.verdef;
  if (def == nullptr || def->vd_owner == nullptr) return true;
  oxl *lib = def->vd_owner;
  if ((oxl_elf_library_class(lib) & (ELF_LIB_AS_NEEDED | ELF_LIB_DT_NEEDED | ELF_LIB_NO_NEEDED)) != 0)
    return true;
  oxl *output = walk->info->output_handle;
  elf_file_data *ed = elf_data(output);
  elf_verneed_record *need = ed->version_needs;
  for (; need != nullptr; need = need->vn_nextref)
    if (need->vn_owner == lib) break;
  // Names are compared as pointers, not as text. This works because vna_nodename is copied from
  // the same vd_nodename pointer below, so a second symbol with the same definition finds the
  // existing record.
  if (need != nullptr)
    for (elf_vernaux_record *a = need->vn_auxptr; a != nullptr; a = a->vna_nextptr)
      if (a->vna_nodename == def->vd_nodename) return true;
  if (need == nullptr) {
    need = static_cast<elf_verneed_record *>(oxl_handle_alloc_zeroed(output, sizeof(elf_verneed_record)));
    if (need == nullptr) {
      walk->failed = true;
      return false;
    }
    need->vn_owner = lib;
    need->vn_nextref = ed->version_needs;
    ed->version_needs = need;
  }
  auto *a = static_cast<elf_vernaux_record *>(oxl_handle_alloc_zeroed(output, sizeof(elf_vernaux_record)));
  if (a == nullptr) {
    walk->failed = true;
    return false;
  }
  a->vna_nodename = def->vd_nodename;
  a->vna_flags = def->vd_flags;
  // Numbers continue after the output's own definitions. With no definitions the count starts at
  // 1, so the first need gets vna_other 2, clear of the reserved values 0 and 1; with three
  // definitions it starts at 3 and the first need gets 4.
  def->vd_exp_refno = walk->version_count++;
  a->vna_other = static_cast<std::uint16_t>(def->vd_exp_refno + 1);
  a->vna_nextptr = need->vn_auxptr;
  need->vn_auxptr = a;
  return true;
}

// Decides whether a symbol needs the back end's help, such as a PLT slot or a copy of library
// data, and if so calls the back end's hook at most once. It calls itself for the strong symbol
// behind a weak alias.
bool settle_dynamic_symbol(elf_link_hash_entry *h, void *data) {
  auto *st = static_cast<walk_failure_state *>(data);
  oxl_link_info *info = st->info;
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (h->link_entry.kind == OXL_LINK_INDIRECT) return true;
  elf_settle_state settle{info, false};
  if (!_oxl_elf_settle_symbol_flags(h, &settle)) {
    if (settle.failed) st->failed = true;
    return false;
  }
  const elf_backend_data *bed = owner_backend(info);
  if (h->link_entry.kind == OXL_LINK_UNDEFWEAK) {
    // A policy of 0 makes undefined weak symbols local, and a positive one makes them dynamic if
    // an object references them, they have default visibility and the script does not hide them. A
    // negative policy leaves them alone.
    if (info->undefined_weak_policy == 0) {
      elf_force_local(info, bed, h);
    } else if (info->undefined_weak_policy > 0 && h->ref_by_object && elf_visibility(h) == STV_DEFAULT &&
               h->dynsym_index == -1 &&
               !oxl_symbol_hidden_by_version(script_nodes(info), h->link_entry.root.key) &&
               !oxl_elf_give_dynamic_index(info, h)) {
      st->failed = true;
      return false;
    }
  }
  elf_link_hash_entry *strong = nullptr;
  if (h->weak_alias_entry) {
    // Follows the alias links from h to the first entry not flagged as a weak alias. The bound,
    // one more than the number of symbols in the table, ends the loop if the links form a ring
    // that does not come back to h. Ending on h or on another weak alias means that there is no
    // strong symbol.
    const std::uint64_t limit = std::uint64_t{info->link_symbols->table.count} + 1;
    strong = h->alias_or_hash.alias;
    for (std::uint64_t n = 0; strong != nullptr && strong->weak_alias_entry && strong != h && n < limit; ++n)
      strong = strong->alias_or_hash.alias;
    if (strong == h || (strong != nullptr && strong->weak_alias_entry)) strong = nullptr;
  }
  // A symbol with no PLT need that is not an ifunc needs nothing if an object defines it, if no
  // shared library does, or if no object references it and its strong alias is not dynamic. A
  // library variable that the program uses directly fails this test and goes on to the hook.
  const bool needs_nothing =
      !h->plt_needed && h->elf_type != STT_GNU_IFUNC &&
      (h->def_by_object || !h->def_by_shared ||
       (!h->ref_by_object && !(strong != nullptr && strong->dynsym_index != -1)));
  if (needs_nothing) {
    h->plt_use = htab->plt_unset_offset;
    return true;
  }
  // Tested only after the early return above. A strong symbol may first be visited with no
  // reference and return there; when a weak alias later marks it as referenced, it must still be
  // able to pass through here and reach the hook.
  if (h->dyn_adjust_done) return true;
  h->dyn_adjust_done = 1;
  if (strong != nullptr) {
    // A reference to the weak alias counts as one to the strong symbol, which is settled first so
    // that its placement is decided before the hook sees the alias.
    strong->ref_by_object = 1;
    if (!settle_dynamic_symbol(strong, st)) return false;
  }
  // Only a warning: without a type or size the back end cannot tell how much data the symbol
  // covers. Symbols with a PLT need are functions, so the size does not matter for them.
  if (h->symbol_size == 0 && h->elf_type == STT_NOTYPE && !h->plt_needed)
    _oxl_emit_message("warning: type and size of dynamic symbol `%s' are not defined", h->link_entry.root.key);
  if (bed->dynamic_symbol_settle != nullptr && !bed->dynamic_symbol_settle(info, h)) {
    st->failed = true;
    return false;
  }
  return true;
}

// Literal global patterns of the version script whose name an object
// defines under that version (foo@VER or foo@@VER) count as defined.
void mark_defined_patterns(oxl *output, oxl_link_info *info) {
  const char prefix = output->xvec->symbol_leading_char;
  for (version_script_node *t = script_nodes(info); t != nullptr; t = t->next) {
    if (t->each == nullptr || t->globals == nullptr) continue;
    for (version_pattern *d = t->each(t->globals, nullptr); d != nullptr; d = t->each(t->globals, d)) {
      // Wildcards are not checked, since they may match nothing. For the literal foo under node V1
      // and a leading character _, the names tried are _foo@V1 and then _foo@@V1; resize drops the
      // first suffix before the second is added.
      if (!d->exact || d->names_version) continue;
      std::string name;
      if (prefix != '\0') name += prefix;
      name += d->pattern;
      const std::size_t base = name.size();
      elf_link_hash_entry *h = nullptr;
      for (const char *ats : {"@", "@@"}) {
        name.resize(base);
        name += ats;
        name += t->name != nullptr ? t->name : "";
        h = elf_entry(oxl_find_link_symbol(info->link_symbols, name.c_str(), false, false, false));
        if (h != nullptr && is_defined(h)) break;
      }
      // A definition from a shared library does not satisfy the script, which describes what this
      // output provides.
      if (h != nullptr && is_defined(h) && !h->def_by_shared) d->names_version = 1;
    }
  }
}

// Goes through the whole script before failing, so that one link reports all missing names. A
// literal pattern passes if either names_version or seen_by_script is set, so
// mark_defined_patterns has to run first.
bool report_undefined_versions(oxl_link_info *info) {
  bool all_defined = true;
  for (version_script_node *t = script_nodes(info); t != nullptr; t = t->next) {
    if (t->each == nullptr || t->globals == nullptr) continue;
    for (version_pattern *d = t->each(t->globals, nullptr); d != nullptr; d = t->each(t->globals, d))
      if (d->exact && !d->names_version && !d->seen_by_script) {
        _oxl_emit_message("%s: undefined version: %s", d->pattern, t->name != nullptr ? t->name : "");
        all_defined = false;
      }
  }
  if (!all_defined) oxl_set_error(OXL_E_INVALID_VALUE);
  return all_defined;
}

// The PT_GNU_STACK permissions, from the -z options or the inputs' notes.
bool decide_stack_flags(oxl *output, oxl_link_info *info) {
  // Command line options win over the inputs, and forcing an executable stack is tested before
  // forbidding one. If no branch reaches a decision, the value already stored in the output state
  // is kept, or 0 if there is no state.
  elf_output_state *os = elf_data(output)->output_state;
  std::uint64_t flags = os != nullptr ? os->stack_flags : 0;
  if (info->stack_exec_forced) {
    // The option draws a message only at warning level 1, while the scan of the inputs below
    // speaks at any level other than 0.
    if (info->stack_warn_level == 1 && info->stack_warnings_are_errors) {
      _oxl_emit_message("error: creating an executable stack because of -z execstack command line option");
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    if (info->stack_warn_level == 1)
      _oxl_emit_message("warning: enabling an executable stack because of -z execstack command line option");
    // Segment permission bits: read 4, write 2 and execute 1 make 7. The value 6 used below is the
    // same without execute.
    flags = 7;
  } else if (info->stack_noexec_forced) {
    flags = 6;
  } else {
    const elf_backend_data *bed = elf_backend_of(output);
    asection *note = nullptr;
    oxl *noteless = nullptr;
    bool exec = false;
    bool exec_note = false;
    for (oxl *in = info->input_handles; in != nullptr; in = in->link_next) {
      // Shared libraries, finished executables, linker-made files and plugin inputs do not speak
      // for the stack, and neither do files without sections of their own.
      if ((in->flags & (OXL_FILE_DYNAMIC | OXL_FILE_EXECUTABLE | OXL_FILE_LINKER_MADE | OXL_FILE_PLUGIN_INPUT)) != 0)
        continue;
      if (in->sections == nullptr || symbols_only(in)) continue;
      asection *s = oxl_find_section(in, ".note.GNU-stack");
      if (s != nullptr) {
        if ((s->flags & SEC_EXECUTABLE) != 0) {
          if (info->stack_warn_level != 0) {
            if (info->stack_warnings_are_errors) {
              _oxl_emit_message("error: %s: is triggering the generation of an executable stack (because it has an executable .note.GNU-stack section)",
                                in->filename);
              oxl_set_error(OXL_E_INVALID_VALUE);
              return false;
            }
            _oxl_emit_message("warning: %s: requires executable stack (because the .note.GNU-stack section is executable)",
                              in->filename);
          }
          // One executable note settles the matter, so the scan stops here. A plain note is only
          // remembered, because a later input may still ask for an executable stack.
          note = s;
          exec = exec_note = true;
          break;
        }
        note = s;
      } else if (elf_backend_flag(bed, ELF_BE_EXECSTACK_DEFAULT) && info->stack_exec_by_default) {
        // An input without a note counts as a request for an executable stack only where both the
        // back end and the link options make that the default. The last such file is the one named
        // in the messages.
        exec = true;
        noteless = in;
      }
    }
    if (exec_note) {
      // Suppose a.o has a plain note and b.o has none. If a missing note implies execution the
      // result is 7 and b.o is named; otherwise it is 6. If no input has a note and no stack size
      // is set, flags stay unchanged.
      flags = 7;
    } else if (note != nullptr || info->stack_size > 0) {
      if (exec && noteless != nullptr) {
        if (info->stack_warn_level != 0) {
          if (info->stack_warnings_are_errors) {
            _oxl_emit_message("error: %s: is triggering the generation of an executable stack because it does not have a .note.GNU-stack section",
                              noteless->filename);
            oxl_set_error(OXL_E_INVALID_VALUE);
            return false;
          }
          _oxl_emit_message("warning: %s: missing .note.GNU-stack section implies executable stack", noteless->filename);
          _oxl_emit_message("NOTE: This behaviour is deprecated and will be removed in a future version of the linker");
        }
        flags = 7;
      } else {
        flags = 6;
      }
    }
    // A relocatable output has no segments, so the demand for an executable stack is passed on
    // through the flag of its own note section, where the next link will find it.
    if (info->output_kind == OXL_OUTPUT_RELOCATABLE && note != nullptr && exec &&
        note->output_section != nullptr && !oxl_is_abs_section(note->output_section))
      note->output_section->flags |= SEC_EXECUTABLE;
  }
  if (os != nullptr) os->stack_flags = flags;
  return true;
}

// Whether an output section named NAME received input.
bool output_has_input(oxl *output, const char *name) {
  asection *s = oxl_find_section(output, name);
  return s != nullptr && s->linker_has_input;
}

bool has_preinit_sections(oxl *input) {
  // Looks at the section type in the header and not at the name, so a preinit array placed in a
  // section with another name is found as well.
  for (asection *s = input->sections; s != nullptr; s = s->next) {
    elf_section_private *esd = elf_section_data(s);
    if (esd != nullptr && esd->own_header.sh_type == SHT_PREINIT_ARRAY) return true;
  }
  return false;
}

// Appends the .dynamic entries whose values the final link fills in.
bool append_dynamic_entries(oxl *output, oxl_link_info *info, const char *rpath, const char *filter_shlib,
                            const char *audit, const char *depaudit, const char *const *auxiliary_filters,
                            asection **interp_out) {
  // The size of .dynamic must be settled now, so entries whose address or size is not yet known
  // are appended with 0 to hold their place. Any failed append ends the whole preparation.
  elf_link_global_state *htab = elf_link_table(info);
  oxl *owner = htab->dynamic_owner;
  const elf_backend_data *bed = elf_backend_of(owner);
  *interp_out = oxl_find_linker_made_section(owner, ".interp");
  if (*interp_out == nullptr && is_executable_output(info) && !info->no_interpreter)
    _oxl_report_assertion("elflink.c", __LINE__);
  if (info->bind_symbolic) {
    if (!append(info, DT_SYMBOLIC, 0)) return false;
    info->dt_flags |= 2;
  }
  // The two tags differ at run time: the loader searches DT_RPATH before LD_LIBRARY_PATH and
  // DT_RUNPATH after it.
  if (rpath != nullptr && !append_string_tag(info, info->prefer_runpath_tags ? DT_RUNPATH : DT_RPATH, rpath))
    return false;
  if (filter_shlib != nullptr && !append_string_tag(info, DT_FILTER, filter_shlib)) return false;
  // The list ends with a null pointer and may itself be null. Each name gets its own entry, in the
  // order given.
  for (const char *const *p = auxiliary_filters; p != nullptr && *p != nullptr; ++p)
    if (!append_string_tag(info, DT_AUXILIARY, *p)) return false;
  if (audit != nullptr && !append_string_tag(info, DT_AUDIT, audit)) return false;
  if (depaudit != nullptr && !append_string_tag(info, DT_DEPAUDIT, depaudit)) return false;

  // This walk can still make undefined weak symbols dynamic, so it has to come before
  // append_closing_entries counts the dynamic symbols.
  walk_failure_state settle{info, false};
  elf_walk_link_symbols(htab, settle_dynamic_symbol, &settle);
  if (settle.failed) return false;

  for (auto [name, tag] : {std::pair{info->init_function_name, DT_INIT}, std::pair{info->fini_function_name, DT_FINI}}) {
    if (name == nullptr) continue;
    elf_link_hash_entry *h = elf_entry(oxl_find_link_symbol(info->link_symbols, name, false, false, false));
    // The lookup does not create the symbol. An init or fini function known only from a shared
    // library gets no entry, since that library runs its own.
    if (h != nullptr && (h->ref_by_object || h->def_by_object) && !append(info, tag, 0)) return false;
  }

  if (output_has_input(output, ".preinit_array")) {
    // Preinit functions run before those of any shared library, so only an executable may have
    // them. All inputs that contain such a section are named before the link fails.
    if (!is_executable_output(info)) {
      for (oxl *in = info->input_handles; in != nullptr; in = in->link_next)
        if (is_elf_input(in) && !symbols_only(in) && has_preinit_sections(in))
          _oxl_emit_message("%pB: .preinit_array section is not allowed in DSO", in);
      oxl_set_error(OXL_E_UNREPRESENTABLE);
      return false;
    }
    if (!append(info, DT_PREINIT_ARRAY, 0) || !append(info, DT_PREINIT_ARRAYSZ, 0)) return false;
  }
  if (output_has_input(output, ".init_array") &&
      (!append(info, DT_INIT_ARRAY, 0) || !append(info, DT_INIT_ARRAYSZ, 0)))
    return false;
  if (output_has_input(output, ".fini_array") &&
      (!append(info, DT_FINI_ARRAY, 0) || !append(info, DT_FINI_ARRAYSZ, 0)))
    return false;

  asection *dynstr = oxl_find_linker_made_section(owner, ".dynstr");
  // A .dynstr placed in the absolute section has been dropped from the output, so entries
  // describing the string, symbol and hash tables would point at nothing.
  if (dynstr != nullptr && !(dynstr->output_section != nullptr && oxl_is_abs_section(dynstr->output_section))) {
    if (info->emit_sysv_hash && !append(info, DT_HASH, 0)) return false;
    // A back end with an xhash_position_record hook uses its own form of the hash table, so the
    // standard tag is not appended for it.
    if (info->emit_gnu_hash && bed->xhash_position_record == nullptr && !append(info, DT_GNU_HASH, 0))
      return false;
    if (!append(info, DT_STRTAB, 0) || !append(info, DT_SYMTAB, 0) ||
        !append(info, DT_STRSZ, _oxl_elf_strtab_total_size(htab->dynstr_table)) ||
        !append(info, DT_SYMENT, bed->class_info->sym_size))
      return false;
    if (info->dt_gnu_flags_1 != 0 && !append(info, DT_GNU_FLAGS_1, info->dt_gnu_flags_1)) return false;
  }
  return true;
}

// Appends the .dynamic entries that follow the back end's own.
bool append_closing_entries(oxl *output, oxl_link_info *info, std::uint32_t definitions) {
  // Relies on need_count, so the version needs must already have been sized.
  elf_link_global_state *htab = elf_link_table(info);
  const std::uint32_t needs = elf_data(output)->need_count;
  if (definitions != 0 && (!append(info, DT_VERDEF, 0) || !append(info, DT_VERDEFNUM, definitions)))
    return false;
  // With only DF_BIND_NOW set, the entry is DT_FLAGS if the newer tags are preferred and the older
  // DT_BIND_NOW if not. DF_STATIC_TLS has no older tag of its own and therefore forces DT_FLAGS.
  if ((info->prefer_runpath_tags && info->dt_flags != 0) || (info->dt_flags & DF_STATIC_TLS) != 0) {
    if (!append(info, DT_FLAGS, info->dt_flags)) return false;
  } else if ((info->dt_flags & DF_BIND_NOW) != 0 && !append(info, DT_BIND_NOW, 0)) {
    return false;
  }
  if (info->dt_flags_1 != 0) {
    // Flags that only mean something for a shared library are dropped for
    // an executable.
    if (is_executable_output(info)) info->dt_flags_1 &= ~(DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN);
    if (!append(info, DT_FLAGS_1, info->dt_flags_1)) return false;
  }
  if (needs != 0 && (!append(info, DT_VERNEED, 0) || !append(info, DT_VERNEEDNUM, needs))) return false;
  // The version table is left out if the output neither defines nor needs versions, or if .dynsym
  // holds nothing but its null entry. That entry is included in the count, hence the comparison
  // with 1.
  asection *versym = oxl_find_linker_made_section(htab->dynamic_owner, ".gnu.version");
  if (versym != nullptr &&
      ((definitions == 0 && needs == 0) || _oxl_elf_number_dynamic_symbols(output, info, nullptr) <= 1))
    versym->flags |= SEC_OMIT_FROM_OUTPUT;
  return true;
}

// A section whose symbol may stand for local addresses in dynamic
// relocations, judged as if no section were chosen yet.
bool qualifies_for_symbol(oxl_link_info *info, asection *sec) {
  if ((sec->flags & SEC_OCCUPIES_MEMORY) == 0 || (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0) return false;
  elf_section_private *esd = elf_section_data(sec);
  // A type of SHT_NULL means that the header has not been filled in yet, so it is accepted along
  // with ordinary contents and zero-filled data.
  const std::uint32_t type = esd != nullptr ? esd->own_header.sh_type : SHT_NULL;
  if (type != SHT_NULL && type != SHT_PROGBITS && type != SHT_NOBITS) return false;
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr || htab->dynamic_owner == nullptr) return true;
  // Rejects an output section that receives the linker's own section of the same name, such as
  // .got, because its contents are made by the link and not taken from the inputs.
  asection *made = oxl_find_linker_made_section(htab->dynamic_owner, sec->name);
  return !(made != nullptr && made->output_section == sec);
}

// The first qualifying section with WANT among the flags in MASK outside
// TLS, else the last such TLS section.
asection *pick_section(oxl *output, oxl_link_info *info, flagword mask, flagword want) {
  // TLS sections are a last resort. A mask and a wanted value of 0 accept any flags.
  asection *tls = nullptr;
  for (asection *s = output->sections; s != nullptr; s = s->next) {
    if (!qualifies_for_symbol(info, s) || (s->flags & mask) != want) continue;
    if ((s->flags & SEC_PER_THREAD) == 0) return s;
    tls = s;
  }
  return tls;
}

}  // namespace

bool oxl_elf_prepare_dynamic_sections(oxl *output, const char *soname, const char *rpath,
                                      const char *filter_shlib, const char *audit, const char *depaudit,
                                      const char *const *auxiliary_filters, oxl_link_info *info,
                                      asection **interp_out) {
  *interp_out = nullptr;
  // Without an ELF hash table there is nothing to prepare, which counts as success with no
  // interpreter section. The order of the steps below matters, because later ones read indices,
  // versions and counts that earlier ones set.
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return true;
  htab->got_initial = htab->got_unset_offset;
  htab->plt_initial = htab->plt_unset_offset;
  const elf_backend_data *obed = elf_backend_of(output);
  if (obed->sections_size_early != nullptr && !obed->sections_size_early(output, info)) return false;

  const bool dynamic = htab->dynamic_owner != nullptr && htab->dynamic_sections_made;
  std::uint32_t definitions = 0;
  if (dynamic) {
    // Exports come before versions: attach_symbol_version adds a missing node for an executable's
    // symbol only if that symbol already has a dynamic index.
    if (info->export_all_dynamic || (is_executable_output(info) && info->dynamic_list_given)) {
      walk_failure_state st{info, false};
      elf_walk_link_symbols(htab, make_exported_symbol_dynamic, &st);
      if (st.failed) return false;
    }
    if (soname != nullptr && !append_string_tag(info, DT_SONAME, soname)) return false;
    mark_defined_patterns(output, info);
    attach_state attach{info, output, false};
    elf_walk_link_symbols(htab, attach_symbol_version, &attach);
    if (attach.failed) return false;
    if (!info->undefined_versions_allowed && !report_undefined_versions(info)) return false;
    if (!elf_size_version_definitions(output, info, soname, &definitions)) return false;
  }

  // The sweep runs before the needed versions are collected, so a library symbol referenced only
  // from collected sections does not leave a version requirement behind.
  if (info->collect_garbage && elf_backend_flag(obed, ELF_BE_GC_SUPPORTED)) {
    gc_sweep_state st{info, obed->symbol_make_local};
    elf_walk_link_symbols(htab, hide_unmarked_symbol, &st);
  }

  if (dynamic) {
    // The count starts at 1 even without definitions, because the needs are numbered from one
    // above it and 0 and 1 are reserved.
    elf_version_need_walk walk{info, definitions != 0 ? definitions : 1, false};
    elf_walk_link_symbols(htab, collect_needed_version, &walk);
    if (walk.failed) return false;
    const elf_backend_data *bed = elf_backend_of(htab->dynamic_owner);
    if (bed->version_dependency_add != nullptr && !bed->version_dependency_add(&walk)) return false;
    // failed is read again because the back end's hook is given the same walk state and may have
    // set it while adding its own dependencies.
    if (walk.failed || !elf_size_version_needs(output, info)) return false;
  }

  if (info->output_kind == OXL_OUTPUT_RELOCATABLE && !_oxl_elf_resize_input_groups(info)) return false;
  if (!decide_stack_flags(output, info)) return false;

  if (dynamic && !append_dynamic_entries(output, info, rpath, filter_shlib, audit, depaudit,
                                         auxiliary_filters, interp_out))
    return false;

  if (!_oxl_elf_decide_eh_frame_hdr(info)) return false;
  // The back end sizes its sections after the symbols are settled and before the closing entries,
  // so that whatever it appends to .dynamic falls between the two groups.
  if (obed->sections_size_late != nullptr && !obed->sections_size_late(output, info)) return false;
  if (htab->dynamic_owner == nullptr) return true;
  if (htab->dynamic_sections_made && !append_closing_entries(output, info, definitions)) return false;
  return true;
}

std::uint64_t _oxl_elf_number_dynamic_symbols(oxl *output, oxl_link_info *info,
                                              std::uint64_t *section_sym_count) {
  // Numbers section symbols, then forced-local symbols, then local entries, then globals, since
  // ELF wants locals first. With 2, 1, 1 and 3 of these they get 1 to 2, 3, 4 and 5 to 7; the
  // local count is 4 and the total 8. Counting restarts at 0 on each call, so it can be repeated.
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return 0;
  std::uint64_t count = 0;
  if (is_pic_output(info) || htab->section_symbols_dynamic) {
    const elf_backend_data *bed = elf_backend_of(output);
    for (asection *s = output->sections; s != nullptr; s = s->next) {
      const bool omitted = bed->section_dynsym_omitted != nullptr
                               ? bed->section_dynsym_omitted(output, info, s)
                               : _oxl_elf_section_symbol_not_dynamic_default(output, info, s);
      // Section symbols serve only as targets of dynamic relocations, so without such relocations
      // no section gets one.
      const bool numbered = (s->flags & SEC_OCCUPIES_MEMORY) != 0 && (s->flags & SEC_OMIT_FROM_OUTPUT) == 0 &&
                            htab->dynamic_relocs_present && !omitted;
      if (numbered) ++count;
      // Sections that are not numbered are reset to 0, which clears an index left by an earlier
      // call. A caller that passes null wants only the total, and the indices of the sections stay
      // as they are.
      if (section_sym_count != nullptr && elf_section_data(s) != nullptr)
        elf_section_data(s)->dynamic_symbol_index = numbered ? static_cast<std::int32_t>(count) : 0;
    }
  }
  if (section_sym_count != nullptr) *section_sym_count = count;
  elf_walk_link_symbols(htab, elf_number_forced_local_dynamic_symbol, &count);
  for (elf_local_dynamic_entry *e = htab->local_dynamic_list; e != nullptr; e = e->next)
    e->dynsym_index = static_cast<std::int64_t>(++count);
  htab->dynsym_local_count = count;
  elf_walk_link_symbols(htab, elf_number_global_dynamic_symbol, &count);
  // The extra one is the null symbol at index 0, so an otherwise empty table has a count of 1.
  // Zero is returned only if there is no ELF hash table.
  htab->dynsym_count = count + 1;
  return htab->dynsym_count;
}

void _oxl_elf_pick_one_symbol_section(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return;
  // One section stands for all local addresses, whether writable or not.
  htab->text_symbol_section = pick_section(output, info, 0, 0);
}

void _oxl_elf_pick_text_and_data_symbol_sections(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return;
  // Writable sections are those with SEC_NOT_WRITABLE clear, hence a wanted value of 0 under that
  // mask.
  htab->data_symbol_section = pick_section(output, info, SEC_NOT_WRITABLE, 0);
  asection *text = nullptr;
  for (asection *s = output->sections; s != nullptr && text == nullptr; s = s->next)
    if (qualifies_for_symbol(info, s) && (s->flags & SEC_NOT_WRITABLE) != 0) text = s;
  // If no read-only section qualifies, the data section serves for both. Both are null if nothing
  // qualifies at all.
  htab->text_symbol_section = text != nullptr ? text : htab->data_symbol_section;
}

// Passes over files of other formats and files that hold only symbols, and stops at the first
// group that cannot be trimmed.
bool _oxl_elf_resize_input_groups(oxl_link_info *info) {
  for (oxl *in = info->input_handles; in != nullptr; in = in->link_next) {
    if (!is_elf_input(in) || symbols_only(in)) continue;
    if (!_oxl_elf_trim_groups(in, oxl_abs_section_ptr)) return false;
  }
  return true;
}

// Takes the stack size from an absolute symbol, an earlier setting or the default, and defines the
// symbol if it is only referenced. decide_stack_flags reads stack_size, so this has to run before
// it to have an effect there.
bool oxl_elf_stack_size_from_symbol(oxl *output, oxl_link_info *info, const char *name,
                                    std::int64_t default_size) {
  elf_link_hash_entry *h = nullptr;
  if (name != nullptr)
    h = elf_entry(oxl_find_link_symbol(info->link_symbols, name, false, false, false));
  if (h != nullptr && is_defined(h) && h->def_by_object &&
      (h->elf_type == STT_NOTYPE || h->elf_type == STT_OBJECT)) {
    // An absolute symbol of 65536 with no size set gives a stack size of 65536. If a size was
    // already given, that one stays and a message is printed. A symbol relative to a section is
    // refused, because its value is not final yet.
    h->elf_type = STT_OBJECT;
    if (info->stack_size != 0)
      _oxl_emit_message("%pB: stack size specified and %s set", output, name);
    else if (h->link_entry.ref.section != nullptr && oxl_is_abs_section(h->link_entry.ref.section))
      info->stack_size = static_cast<std::int64_t>(h->link_entry.val.value);
    else
      _oxl_emit_message("%pB: %s not absolute", output, name);
  }
  // Zero means that no size was chosen. A negative size is a choice, so it is not replaced by the
  // default.
  if (info->stack_size == 0) info->stack_size = default_size;
  if (h != nullptr && (h->link_entry.kind == OXL_LINK_UNDEFINED || h->link_entry.kind == OXL_LINK_UNDEFWEAK)) {
    oxl_link_hash_entry *bh = &h->link_entry;
    // A negative stack size is shown to the program as 0.
    const oxl_vma value = info->stack_size > 0 ? static_cast<oxl_vma>(info->stack_size) : 0;
    if (!_oxl_generic_link_add_one_symbol(info, output, name, SYM_GLOBAL, oxl_abs_section_ptr, value, nullptr,
                                          false, elf_backend_flag(elf_backend_of(output), ELF_BE_CTOR_BY_NAME),
                                          &bh))
      return false;
    // The entry is read back through bh because adding the symbol may hand back a different one.
    // It is then marked as defined by an object, so that later steps treat it as the output's own.
    h = elf_entry(bh);
    h->def_by_object = 1;
    h->elf_type = STT_OBJECT;
  }
  return true;
}

// Returns the first TLS section, or null, and stores the result in the hash table either way, so a
// value from an earlier call does not linger.
asection *_oxl_elf_find_tls_section(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  asection *tls = nullptr;
  for (asection *sec = output->sections; sec != nullptr; sec = sec->next)
    if ((sec->flags & SEC_PER_THREAD) != 0) {
      tls = sec;
      break;
    }
  if (tls != nullptr) {
    // Only the unbroken run of TLS sections after the first is examined. Powers of 2, 4 and 3 give
    // the first section a power of 4, an alignment of 16 bytes, which satisfies all three.
    std::uint32_t power = tls->alignment_power;
    for (asection *sec = tls->next; sec != nullptr && (sec->flags & SEC_PER_THREAD) != 0; sec = sec->next)
      if (sec->alignment_power > power) power = sec->alignment_power;
    tls->alignment_power = power;
  }
  if (htab != nullptr) htab->tls_section = tls;
  return tls;
}
