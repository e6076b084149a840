// Adding the symbols of input files to a link: the generic link table and
// entry, symbol loading, objects symbol by symbol, archives through their
// symbol maps, and the symbol-merge step every linker of the library uses.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "oxl_link.h"

namespace {

// Class of the symbol being added and first index into symbol_merge_steps, so the values must
// match the order of the table's rows. _oxl_generic_link_add_one_symbol tests for indirect first,
// then warning, constructor, undefined, weak and common, so a weak symbol in a common section
// lands in ROW_WEAK_DEFINED.
enum symbol_merge_row : unsigned {
  ROW_UNDEFINED = 0,
  ROW_WEAK_UNDEFINED = 1,
  ROW_DEFINED = 2,
  ROW_WEAK_DEFINED = 3,
  ROW_COMMON = 4,
  ROW_INDIRECT = 5,
  ROW_WARNING = 6,
  ROW_SET = 7,
};

// The table holds these as bare numbers, so renumbering a step means rewriting the table. A strong
// definition (row 2) meeting a common entry (column 5) reads 8 and replaces it; a common symbol
// (row 4) meeting a defined entry (column 3) reads 7 and leaves the definition in place.
enum symbol_merge_step : std::uint32_t {
  STEP_ABORT = 0,
  STEP_MAKE_UNDEF = 1,
  STEP_MAKE_WEAK_UNDEF = 2,
  STEP_DEFINE = 3,
  STEP_DEFINE_WEAK = 4,
  STEP_MAKE_COMMON = 5,
  STEP_NOTE_REF = 6,
  STEP_COMMON_MEETS_DEF = 7,
  STEP_DEFINE_OVER_COMMON = 8,
  STEP_NOTHING = 9,
  STEP_GROW_COMMON = 10,
  STEP_MULTIPLE_DEF = 11,
  STEP_INDIRECT_MEETS_INDIRECT = 12,
  STEP_MAKE_INDIRECT = 13,
  STEP_INDIRECT_OVER_COMMON = 14,
  STEP_ADD_TO_SET = 15,
  STEP_MAKE_WARNING = 16,
  STEP_WARN_OR_MAKE_WARNING = 17,
  STEP_FOLLOW = 18,
  STEP_NOTE_REF_THEN_FOLLOW = 19,
  STEP_WARN_THEN_FOLLOW = 20,
};

// Row: the class of the symbol being added; column: the kind of the
// existing entry (new, undefined, weak undefined, defined, weak defined,
// common, indirect, warning).
constexpr std::uint8_t symbol_merge_steps[8][8] = {
    /* undefined      */ {1, 9, 1, 6, 6, 9, 19, 20},
    /* weak undefined */ {2, 9, 9, 6, 6, 9, 19, 20},
    /* defined        */ {3, 3, 3, 11, 3, 8, 12, 18},
    /* weak defined   */ {4, 4, 4, 9, 9, 9, 9, 18},
    /* common         */ {5, 5, 5, 7, 5, 10, 19, 20},
    /* indirect       */ {13, 13, 13, 11, 13, 14, 12, 18},
    /* warning        */ {16, 17, 17, 17, 17, 17, 17, 9},
    /* set            */ {15, 15, 15, 15, 15, 15, 18, 18},
};

oxl_link_hash_table *table_of(oxl_link_info *info) { return info->link_symbols; }

// With a plugin active, only the two reference flags count. Otherwise being on the undefined list
// counts too; the last entry of that list has no successor, hence the separate comparison with the
// tail.
bool is_referenced(const oxl_link_info *info, const oxl_link_hash_entry *h) {
  if (info->ir_plugin_active) return h->ref_from_object || h->ref_from_shared;
  return h->undef_next != nullptr || h->ref_from_object || h->ref_from_shared ||
         (info->link_symbols != nullptr && info->link_symbols->undef_tail == h);
}

// An entry that is not on the undefined list is marked by pointing undef_next at itself, which
// is_referenced reads as a reference. The tail is left alone, since a self link there would turn
// the end of the list into a cycle.
void note_reference(oxl_link_info *info, oxl_link_hash_entry *h) {
  if (h->undef_next == nullptr && info->link_symbols->undef_tail != h) h->undef_next = h;
}

// The section a common symbol is to be allocated in.
asection *common_section_for(oxl *handle, asection *sec) {
  asection *s = sec;
  // The shared common section is swapped for one named COMMON in this handle, and a section of
  // another handle for one of the same name here, so the storage belongs to the handle that
  // supplied the symbol.
  if (sec == oxl_com_section_ptr)
    s = oxl_get_or_make_section(handle, "COMMON");
  else if (sec->owner != handle)
    s = oxl_get_or_make_section(handle, sec->name);
  if (s != nullptr) s->flags |= SEC_OCCUPIES_MEMORY;
  return s;
}

// Rounds the size up to a power of two and caps the result at 4, that is 16 bytes: size 6 gives 3,
// while size 100 gives 7 and is cut to 4.
std::uint32_t common_align_power(oxl_size_type size) {
  const unsigned p = oxl_ceil_log2(size);
  return p > 4 ? 4 : p;
}

// _GLOBAL_ followed by a separator, I or D, and the same separator names a
// constructor or destructor; the name may be too short to hold all three.
void detect_constructor(oxl_link_info *info, oxl *handle, oxl_link_hash_entry *h,
                        const char *name, asection *sec, oxl_vma value) {
  if (name[0] != '_') return;
  while (*name == '_') ++name;
  if (std::strncmp(name, "GLOBAL_", 7) != 0 || std::strlen(name) < 10) return;
  if ((name[8] != 'I' && name[8] != 'D') || name[7] != name[9]) return;
  if (info->callbacks->record_constructor != nullptr)
    info->callbacks->record_constructor(info, name[8] == 'I', h->root.key, handle, sec, value);
}

// The handle an entry's kind names, following warning entries to the
// guarded one first.
oxl *handle_of_entry(oxl_link_hash_entry *h) {
  h = oxl_follow_link_entry(h);
  if (h == nullptr) return nullptr;
  switch (h->kind) {
    case OXL_LINK_UNDEFINED:
    case OXL_LINK_UNDEFWEAK: return h->ref.handle;
    case OXL_LINK_DEFINED:
    case OXL_LINK_DEFWEAK: return h->ref.section != nullptr ? h->ref.section->owner : nullptr;
    case OXL_LINK_COMMON:
      return h->ref.common != nullptr && h->ref.common->section != nullptr
                 ? h->ref.common->section->owner
                 : nullptr;
    default: return nullptr;
  }
}

// The entry is changed only once both the record and the section exist, so a failure returns false
// and leaves h as it was.
bool make_common(oxl_link_info *info, oxl *handle, oxl_link_hash_entry *h, asection *sec,
                 oxl_vma size) {
  auto *c = static_cast<oxl_link_common_info *>(
      oxl_hash_alloc(&table_of(info)->table, sizeof(oxl_link_common_info)));
  if (c == nullptr) return false;
  c->align_power = common_align_power(size);
  c->section = common_section_for(handle, sec);
  if (c->section == nullptr) return false;
  h->kind = OXL_LINK_COMMON;
  h->ref.common = c;
  h->val.size = size;
  return true;
}

}  // namespace

// A null entry asks for storage of this type's size; a caller with a larger entry type passes its
// own storage and gets just the fields set. The base initialiser runs before the two fields added
// here.
oxl_hash_entry *_oxl_new_generic_link_hash_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                                 const char *name) {
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(oxl_generic_link_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _oxl_new_link_hash_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *g = reinterpret_cast<oxl_generic_link_entry *>(entry);
  g->output_done = 0;
  g->output_symbol = nullptr;
  return entry;
}

oxl_link_hash_table *_oxl_generic_new_link_hash_table(oxl *output) {
  auto *table = static_cast<oxl_link_hash_table *>(oxl_heap_alloc(sizeof(oxl_link_hash_table)));
  if (table == nullptr) return nullptr;
  // The size passed here has to match what the entry constructor allocates, because making a
  // warning entry copies table.entsize bytes.
  if (!_oxl_setup_link_hash_table(table, output, _oxl_new_generic_link_hash_entry,
                                  sizeof(oxl_generic_link_entry))) {
    std::free(table);
    return nullptr;
  }
  return table;
}

// Reads the symbols once: later calls return early, so the archive check and the add that follows
// it work on the same asymbol pointers. The handle's fields are set after both calls to the format
// succeed, so a failed read leaves no half-filled table behind.
bool oxl_load_link_symbols(oxl *handle) {
  if (handle->outsymbols != nullptr) return true;
  const long size = handle->xvec->symtab_storage_size(handle);
  if (size < 0) return false;
  auto *syms = static_cast<asymbol **>(oxl_handle_alloc(handle, static_cast<oxl_size_type>(size)));
  if (syms == nullptr && size != 0) return false;
  const long count = handle->xvec->read_symbol_table(handle, syms);
  if (count < 0) return false;
  handle->outsymbols = syms;
  handle->symcount = static_cast<std::uint32_t>(count);
  return true;
}

// Maps the section onto the absolute section at its own vma, so a symbol at offset 0x10 of a
// section at 0x1000 resolves to 0x1010. The edit kind is what keeps is_discarded from treating the
// section as dropped.
void _oxl_generic_symbols_only_input(asection *sec, oxl_link_info *) {
  sec->edit_kind = SEC_EDIT_SYMBOLS_ONLY;
  sec->output_section = oxl_abs_section_ptr;
  sec->output_offset = sec->vma;
}

void _oxl_generic_copy_hash_symbol_type(oxl *, oxl_link_hash_entry *, oxl_link_hash_entry *) {}

// Picks a row from flags and section, finds or creates the entry, then applies table steps until
// one does not ask for a repeat. string is the target's name for an indirect symbol and the text
// for a warning. A non-null *entry_inout replaces the lookup; on return it holds the entry found
// for the name, or a new warning entry, not the end of a followed chain.
bool _oxl_generic_link_add_one_symbol(oxl_link_info *info, oxl *handle, const char *name,
                                      flagword flags, asection *section, oxl_vma value,
                                      const char *string, bool copy, bool collect,
                                      oxl_link_hash_entry **entry_inout, oxl_link_hash_entry *indirect_target) {
  OXL_ASSERT_AT("linker.c", section != nullptr);
  if (section == nullptr) return false;
  oxl_link_hash_entry *target = nullptr;
  unsigned row;
  if (oxl_is_ind_section(section) || (flags & SYM_INDIRECT) != 0) {
    row = ROW_INDIRECT;
    // The caller's target is taken only when no names are wrapped and its key equals string;
    // otherwise the lookup decides, creating the entry if needed.
    if (indirect_target != nullptr && info->wrap_names == nullptr && string != nullptr &&
        std::strcmp(indirect_target->root.key, string) == 0)
      target = indirect_target;
    else
      target = oxl_find_link_symbol_with_wrap(handle, info, string, true, copy, false);
    if (target == nullptr) return false;
  } else if ((flags & SYM_WARNING) != 0) {
    row = ROW_WARNING;
  } else if ((flags & SYM_CONSTRUCTOR) != 0) {
    row = ROW_SET;
  } else if (oxl_is_und_section(section)) {
    row = (flags & SYM_WEAK) != 0 ? ROW_WEAK_UNDEFINED : ROW_UNDEFINED;
  } else if ((flags & SYM_WEAK) != 0) {
    row = ROW_WEAK_DEFINED;
  } else if (oxl_is_com_section(section)) {
    row = ROW_COMMON;
    if (info->output_kind != OXL_OUTPUT_RELOCATABLE && name[0] == '_' && name[1] == '_') {
      const char *p = name + (name[2] == '_' ? 1 : 0);
      if (std::strcmp(p, "__gnu_lto_slim") == 0)
        _oxl_emit_message("%pB: plugin needed to handle lto object", handle);
    }
  } else {
    row = ROW_DEFINED;
  }

  oxl_link_hash_entry *h = entry_inout != nullptr ? *entry_inout : nullptr;
  if (h == nullptr) {
    // References go through the wrapping lookup while definitions use the plain name, so wrapping
    // redirects uses of a symbol without renaming its definition.
    if (row == ROW_UNDEFINED || row == ROW_WEAK_UNDEFINED)
      h = oxl_find_link_symbol_with_wrap(handle, info, name, true, copy, false);
    else
      h = oxl_find_link_symbol(info->link_symbols, name, true, copy, false);
    if (h == nullptr) {
      if (entry_inout != nullptr) *entry_inout = nullptr;
      return false;
    }
  }
  // The observer runs before the merge and so sees the entry's old state. For an observed name, a
  // missing callback fails the add just as a false result does.
  if (info->observe_all_symbols ||
      (info->observe_names != nullptr &&
       oxl_hash_find(info->observe_names, name, false, false) != nullptr)) {
    if (info->callbacks->observe_symbol == nullptr ||
        !info->callbacks->observe_symbol(info, h, target, handle, section, value, flags))
      return false;
  }
  if (entry_inout != nullptr) *entry_inout = h;

  const oxl_link_callback_table *cb = info->callbacks;
  // Chains of indirect and warning entries are followed by repeating the
  // step with the target; Brent's search stops a chain that loops back,
  // however many entries the loop has.
  oxl_link_hash_entry *tortoise = h;
  std::size_t power = 1, steps = 0;
  const auto move_to = [&](oxl_link_hash_entry *next) -> bool {
    h = next;
    if (h == nullptr || h == tortoise) {
      _oxl_emit_message("%pB: indirect symbol `%s' to `%s' is a loop", handle, name,
                        string != nullptr ? string : name);
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    // The anchor moves after 1, then 2, then 4 further steps, and so on. For A to B to A, starting
    // at A, the first move anchors on B, the second reaches A and the third meets B again and
    // reports the loop.
    if (++steps == power) {
      tortoise = h;
      power *= 2;
      steps = 0;
    }
    return true;
  };

  for (;;) {
    // A script-provided entry counts as undefined, so a definition from an input takes
    // STEP_DEFINE, which clears the flag, instead of being reported as a duplicate.
    const unsigned column = h->script_provided ? unsigned{OXL_LINK_UNDEFINED} : unsigned{h->kind};
    if (column > 7) _oxl_fatal_internal_error("linker.c", __LINE__, "_oxl_generic_link_add_one_symbol");
    std::uint32_t step = symbol_merge_steps[row][column];
    bool repeat = false;
    switch (step) {
      case STEP_ABORT:
        _oxl_fatal_internal_error("linker.c", __LINE__, "_oxl_generic_link_add_one_symbol");
      case STEP_MAKE_UNDEF:
        h->kind = OXL_LINK_UNDEFINED;
        h->ref.handle = handle;
        // Joining the list moves its tail, which the archive scan watches to decide on another
        // pass. A weak undefined symbol is not appended.
        oxl_append_undefined_symbol(info->link_symbols, h);
        break;
      case STEP_MAKE_WEAK_UNDEF:
        h->kind = OXL_LINK_UNDEFWEAK;
        h->ref.handle = handle;
        break;
      case STEP_DEFINE_OVER_COMMON:
        // The conflict is reported before the fall through, while the entry still holds its common
        // size and section.
        OXL_ASSERT_AT("linker.c", h->kind == OXL_LINK_COMMON);
        if (cb->report_common_conflict != nullptr)
          cb->report_common_conflict(info, h, handle, OXL_LINK_DEFINED, 0);
        [[fallthrough]];
      case STEP_DEFINE:
      case STEP_DEFINE_WEAK: {
        const std::uint8_t old_kind = h->kind;
        h->kind = step == STEP_DEFINE_WEAK ? OXL_LINK_DEFWEAK : OXL_LINK_DEFINED;
        h->ref.section = section;
        h->val.value = value;
        h->linker_provided = 0;
        h->script_provided = 0;
        if (collect) {
          const char *p = name;
          while (*p == '_') ++p;
          if (name[0] == '_' && std::strncmp(p, "GLOBAL_", 7) == 0 && std::strlen(p) >= 10 &&
              (p[8] == 'I' || p[8] == 'D') && p[7] == p[9] && old_kind == OXL_LINK_DEFWEAK)
            _oxl_fatal_internal_error("linker.c", __LINE__, "_oxl_generic_link_add_one_symbol");
          detect_constructor(info, handle, h, name, section, value);
        }
        break;
      }
      case STEP_MAKE_COMMON: {
        // Sampled before make_common overwrites the kind. A new entry joins the undefined list,
        // because an archive member may still supply a real definition for it.
        const bool was_new = h->kind == OXL_LINK_NEW;
        if (!make_common(info, handle, h, section, value)) return false;
        if (was_new) oxl_append_undefined_symbol(info->link_symbols, h);
        h->linker_provided = 0;
        h->script_provided = 0;
        break;
      }
      case STEP_NOTE_REF: note_reference(info, h); break;
      case STEP_COMMON_MEETS_DEF:
        if (cb->report_common_conflict != nullptr)
          cb->report_common_conflict(info, h, handle, OXL_LINK_COMMON, value);
        break;
      case STEP_NOTHING: break;
      case STEP_GROW_COMMON:
        OXL_ASSERT_AT("linker.c", h->kind == OXL_LINK_COMMON);
        if (cb->report_common_conflict != nullptr)
          cb->report_common_conflict(info, h, handle, OXL_LINK_COMMON, value);
        // The larger size wins and brings its section along. Growing from 8 to 24 raises the
        // alignment power from 3 to 4 and moves the symbol to the handle now being added; an equal
        // or smaller size changes nothing.
        if (h->kind == OXL_LINK_COMMON && value > h->val.size) {
          h->val.size = value;
          h->ref.common->align_power = common_align_power(value);
          asection *s = common_section_for(handle, section);
          if (s == nullptr) return false;
          h->ref.common->section = s;
        }
        break;
      case STEP_MULTIPLE_DEF:
        if (cb->report_duplicate_definition != nullptr)
          cb->report_duplicate_definition(info, h, handle, section, value);
        break;
      case STEP_INDIRECT_MEETS_INDIRECT:
        // Two indirections to the same target agree. If the existing target is a weak definition,
        // the step is repeated on it, so a strong definition replaces it there; other cases are
        // duplicates. For an incoming definition target is null.
        if (h->ref.target == target) break;
        if (h->ref.target != nullptr && h->ref.target->kind == OXL_LINK_DEFWEAK) {
          if (!move_to(h->ref.target)) return false;
          repeat = true;
          break;
        }
        if (cb->report_duplicate_definition != nullptr)
          cb->report_duplicate_definition(info, h, handle, section, value);
        break;
      case STEP_INDIRECT_OVER_COMMON:
        OXL_ASSERT_AT("linker.c", h->kind == OXL_LINK_COMMON);
        if (cb->report_common_conflict != nullptr)
          cb->report_common_conflict(info, h, handle, OXL_LINK_INDIRECT, 0);
        [[fallthrough]];
      case STEP_MAKE_INDIRECT: {
        if (target == nullptr) return false;
        // Catches loops of one or two entries before the link is made. Longer ones are found by
        // move_to when the chain is followed.
        if (target == h || (target->kind == OXL_LINK_INDIRECT && target->ref.target == h)) {
          _oxl_emit_message("%pB: indirect symbol `%s' to `%s' is a loop", handle, name, string);
          oxl_set_error(OXL_E_BAD_OPERATION);
          return false;
        }
        // A target that so far exists in name only becomes an undefined reference, so that
        // archives are searched for it.
        if (target->kind == OXL_LINK_NEW) {
          target->kind = OXL_LINK_UNDEFINED;
          target->ref.handle = handle;
          oxl_append_undefined_symbol(info->link_symbols, target);
        }
        const bool was_new = h->kind == OXL_LINK_NEW;
        h->kind = OXL_LINK_INDIRECT;
        h->ref.target = target;
        // An entry that existed before may carry references, which must reach the target. The next
        // pass uses the undefined row against an indirect entry, reads 19, notes the reference and
        // moves on to the target.
        if (!was_new) {
          row = ROW_UNDEFINED;
          repeat = true;
        }
        break;
      }
      case STEP_ADD_TO_SET:
        if (cb->record_set_element != nullptr)
          cb->record_set_element(info, h, OXL_RELOC_CTOR, handle, section, value);
        break;
      case STEP_WARN_OR_MAKE_WARNING:
        // If the symbol has already been referenced, the warning is given now and no warning entry
        // is made. Otherwise the entry is guarded, so that a later reference triggers it.
        if (is_referenced(info, h)) {
          oxl *owner = handle_of_entry(h);
          if (cb->report_symbol_warning != nullptr)
            cb->report_symbol_warning(info, string, h->root.key, owner, nullptr, 0);
          if (info->collect_garbage && cb->print_info != nullptr)
            cb->print_info(
                "%P: %pB: note: the message above does not take linker garbage collection "
                "into account\n",
                owner);
          break;
        }
        [[fallthrough]];
      case STEP_MAKE_WARNING: {
        // The new entry starts as a full copy of h, including fields of larger entry types, so the
        // copy must come before its kind, target and text are set. h lives on as the guarded
        // entry. Without copy, the caller's string must outlive the table.
        auto *w = reinterpret_cast<oxl_link_hash_entry *>(
            info->link_symbols->table.newfunc(nullptr, &info->link_symbols->table, h->root.key));
        if (w == nullptr) return false;
        std::memcpy(static_cast<void *>(w), static_cast<const void *>(h),
                    info->link_symbols->table.entsize);
        w->kind = OXL_LINK_WARNING;
        w->ref.target = h;
        if (copy && string != nullptr) {
          const std::size_t len = std::strlen(string);
          auto *text = static_cast<char *>(
              oxl_hash_alloc(&info->link_symbols->table, static_cast<unsigned>(len + 1)));
          if (text == nullptr) return false;
          std::memcpy(text, string, len + 1);
          w->val.warning = text;
        } else {
          w->val.warning = string;
        }
        // From here a lookup by name meets the warning entry first, and the caller's pointer is
        // updated to match.
        oxl_hash_replace(&info->link_symbols->table, &h->root, &w->root);
        if (entry_inout != nullptr) *entry_inout = w;
        break;
      }
      case STEP_FOLLOW:
        if (!move_to(h->ref.target)) return false;
        repeat = true;
        break;
      case STEP_NOTE_REF_THEN_FOLLOW:
        note_reference(info, h);
        if (!move_to(h->ref.target)) return false;
        repeat = true;
        break;
      case STEP_WARN_THEN_FOLLOW:
        // Clearing the text makes the warning appear once. Plugin input passes through without
        // using it up, leaving it for a later object.
        if (h->val.warning != nullptr && (handle->flags & OXL_FILE_PLUGIN_INPUT) == 0) {
          if (cb->report_symbol_warning != nullptr)
            cb->report_symbol_warning(info, h->val.warning, h->root.key, handle, nullptr, 0);
          h->val.warning = nullptr;
        }
        if (!move_to(h->ref.target)) return false;
        repeat = true;
        break;
      default: _oxl_fatal_internal_error("linker.c", __LINE__, "_oxl_generic_link_add_one_symbol");
    }
    if (!repeat) return true;
  }
}

bool _oxl_generic_add_link_symbols(oxl *handle, oxl_link_info *info) {
  switch (oxl_handle_kind(handle)) {
    case OXL_KIND_ARCHIVE:
      return _oxl_scan_archive_for_needed_members(handle, info, _oxl_generic_archive_member_needed);
    case OXL_KIND_OBJECT: break;
    default: oxl_set_error(OXL_E_WRONG_FORMAT); return false;
  }
  if (!oxl_load_link_symbols(handle)) return false;
  asymbol **syms = handle->outsymbols;
  const std::uint32_t count = handle->symcount;
  constexpr flagword kWanted = SYM_GLOBAL | SYM_WEAK | SYM_INDIRECT | SYM_WARNING | SYM_CONSTRUCTOR;
  for (std::uint32_t i = 0; i < count; ++i) {
    asymbol *p = syms[i];
    if (p == nullptr || p->section == nullptr) continue;
    if ((p->flags & kWanted) == 0 && !oxl_is_und_section(p->section) &&
        !oxl_is_com_section(p->section) && !oxl_is_ind_section(p->section))
      continue;
    const char *name = p->name;
    const char *string = p->name;
    // Indirect and warning symbols take two rows, and the extra increment keeps the second from
    // being added by itself. An indirect symbol's target is named by the second row; a warning's
    // first row holds the text and its second the symbol's name. In the last row, name and string
    // stay the same.
    if (((p->flags & SYM_INDIRECT) != 0 || oxl_is_ind_section(p->section)) && i + 1 < count) {
      string = syms[++i]->name;
    } else if ((p->flags & SYM_WARNING) != 0 && i + 1 < count) {
      name = syms[++i]->name;
    }
    oxl_link_hash_entry *h = nullptr;
    if (!_oxl_generic_link_add_one_symbol(info, handle, name, p->flags, p->section, p->value,
                                          string, false, false, &h))
      return false;
    // A constructor whose entry is still new was not acted on by the callback, so the symbol is
    // left without a link entry.
    if ((p->flags & SYM_CONSTRUCTOR) != 0 && (h == nullptr || h->kind == OXL_LINK_NEW)) {
      p->udata.p = nullptr;
      continue;
    }
    // The cast needs entries created by _oxl_new_generic_link_hash_entry, hence the check that
    // input and output share a format. The first symbol seen becomes the output symbol; a
    // definition replaces it, while a common symbol replaces just an undefined one. After
    // undefined, common and defined, a further common changes nothing.
    if (info->output_handle != nullptr && info->output_handle->xvec == handle->xvec && h != nullptr) {
      auto *g = reinterpret_cast<oxl_generic_link_entry *>(h);
      if (g->output_symbol == nullptr ||
          (!oxl_is_und_section(p->section) &&
           (!oxl_is_com_section(p->section) ||
            oxl_is_und_section(g->output_symbol->section)))) {
        g->output_symbol = p;
        if (oxl_is_com_section(p->section)) p->flags |= SYM_FROM_COMMON;
      }
    }
    p->udata.p = h;
  }
  return true;
}

// True with a null map means there is nothing to search. Otherwise taken has one zeroed byte per
// map row and the caller must free it. An archive without a map is accepted only if it has no
// members.
bool _oxl_archive_map_for_search(oxl *archive, archive_private **map, std::uint8_t **taken) {
  *map = nullptr;
  *taken = nullptr;
  if (!archive->state.has_armap) {
    if (oxl_next_archive_member(archive, nullptr) == nullptr) return true;
    oxl_set_error(OXL_E_NO_ARCHIVE_INDEX);
    return false;
  }
  archive_private *ap = oxl_archive_data(archive);
  if (ap == nullptr || ap->symbol_count == 0) return true;
  *taken = static_cast<std::uint8_t *>(oxl_heap_alloc_zeroed(ap->symbol_count));
  if (*taken == nullptr) return false;
  *map = ap;
  return true;
}

// Walks the map and offers a member to check when one of its names is undefined or common in the
// link. A loaded member can add new undefined symbols that earlier rows satisfy, so the walk
// repeats until a pass adds none.
bool _oxl_scan_archive_for_needed_members(oxl *archive, oxl_link_info *info,
                                          oxl_archive_member_check check) {
  archive_private *ap;
  std::uint8_t *included;
  if (!_oxl_archive_map_for_search(archive, &ap, &included)) return false;
  if (ap == nullptr) return true;
  const oxl_size_type n = ap->symbol_count;
  bool loop = true;
  while (loop) {
    loop = false;
    file_ptr last = -1;
    bool needed = false;
    for (oxl_size_type i = 0; i < n; ++i) {
      if (included[i]) continue;
      const armap_symbol &row = ap->symbols[i];
      if (needed && row.header_position == last) {
        included[i] = 1;
        continue;
      }
      if (row.name == nullptr) {
        std::free(included);
        return false;
      }
      oxl_link_hash_entry *h = oxl_find_link_symbol(info->link_symbols, row.name, false, false, true);
      // With auto-import, a map name such as __imp_foo also answers a reference to foo.
      if (h == nullptr && info->auto_import != 0 && std::strncmp(row.name, "__imp_", 6) == 0)
        h = oxl_find_link_symbol(info->link_symbols, row.name + 6, false, false, true);
      if (h == nullptr) continue;
      if (h->kind != OXL_LINK_UNDEFINED && h->kind != OXL_LINK_COMMON) {
        // A defined name needs no member, so its row is retired. A weak undefined one loads
        // nothing either, but its row stays open because a later input may turn it into a strong
        // reference.
        if (h->kind != OXL_LINK_UNDEFWEAK) included[i] = 1;
        continue;
      }
      oxl *member = nullptr;
      if (row.header_position != last) {
        member = _oxl_archive_member_at_position(archive, row.header_position, info);
        if (member == nullptr || !oxl_recognize_format(member, OXL_KIND_OBJECT)) {
          std::free(included);
          return false;
        }
        last = row.header_position;
      } else {
        member = _oxl_archive_member_at_position(archive, row.header_position, info);
        if (member == nullptr) {
          std::free(included);
          return false;
        }
      }
      oxl_link_hash_entry *tail = info->link_symbols->undef_tail;
      needed = false;
      if (!check(member, info, h, row.name, &needed)) {
        std::free(included);
        return false;
      }
      if (needed) {
        // Rows of one member lie next to each other. If rows 4 to 6 belong to it and row 6 caused
        // the load, this marks 6, 5 and 4; later rows are marked at the top of the loop.
        for (oxl_size_type j = i + 1; j-- > 0;) {
          if (ap->symbols[j].header_position != row.header_position) break;
          included[j] = 1;
        }
        if (info->link_symbols->undef_tail != tail) loop = true;
      }
    }
  }
  std::free(included);
  return true;
}

// Decides by the member's own symbols, not by the map name. A definition of a wanted symbol loads
// the member at once; a common symbol normally just updates the link entry and the search goes on.
bool _oxl_generic_archive_member_needed(oxl *member, oxl_link_info *info, oxl_link_hash_entry *,
                                        const char *, bool *needed) {
  *needed = false;
  if (!oxl_load_link_symbols(member)) return false;
  asymbol **syms = member->outsymbols;
  for (std::uint32_t i = 0; i < member->symcount; ++i) {
    asymbol *p = syms[i];
    if (p == nullptr || p->section == nullptr || p->name == nullptr) continue;
    if ((p->flags & (SYM_GLOBAL | SYM_INDIRECT | SYM_WEAK)) == 0 && !oxl_is_com_section(p->section))
      continue;
    oxl_link_hash_entry *h = oxl_find_link_symbol(info->link_symbols, p->name, false, false, true);
    if (h == nullptr || (h->kind != OXL_LINK_UNDEFINED && h->kind != OXL_LINK_COMMON)) continue;
    const bool common = oxl_is_com_section(p->section);
    // An undefined entry without a handle was not requested by an input file, and for it even a
    // common symbol loads the member.
    if (!common || (h->kind == OXL_LINK_UNDEFINED && h->ref.handle == nullptr)) {
      *needed = true;
      oxl *m = member;
      if (info->callbacks->load_archive_member == nullptr ||
          !info->callbacks->load_archive_member(info, member, p->name, &m))
        return false;
      // The callback may have put another handle in m, so the symbols are added from m through its
      // own format.
      return m->xvec->add_link_symbols(m, info);
    }
    const oxl_size_type size = p->value + p->section->vma;
    if (h->kind == OXL_LINK_UNDEFINED) {
      // The common symbol is placed in the handle that made the reference, since this member is
      // not being loaded.
      oxl *owner = h->ref.handle;
      auto *c = static_cast<oxl_link_common_info *>(
          oxl_hash_alloc(&info->link_symbols->table, sizeof(oxl_link_common_info)));
      if (c == nullptr) return false;
      c->align_power = common_align_power(size);
      c->section = oxl_get_or_make_section(
          owner, p->section == oxl_com_section_ptr ? "COMMON" : p->section->name);
      if (c->section == nullptr) return false;
      c->section->flags |= SEC_OCCUPIES_MEMORY;
      h->kind = OXL_LINK_COMMON;
      h->ref.common = c;
      h->val.size = size;
    } else if (size > h->val.size) {
      h->val.size = size;
    }
  }
  return true;
}
