// Program properties of a link: one input keeps the merged list of every
// input's properties, and its .note.gnu.property section carries the note
// the output gets.
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"

namespace {

// Merges the GNU program properties of a link's inputs and lays out the note that carries the
// result. One input is chosen as keeper: the first suitable object with both properties and a note
// section, or else the last suitable object. Each other input's list is then folded into the
// keeper's, where merge_pair decides what happens to one type and merge_list applies it and
// reports to the link map. Link options can add properties before and after the merge, so the note
// is sized only once the list is final.
constexpr char kNoteName[] = ".note.gnu.property";
constexpr const char *kMergeFunction =
    "_Bool elf_merge_gnu_properties(struct oxl_link_info *, oxl *, oxl *, elf_property *, "
    "elf_property *)";

// Properties are padded to the address size of the class. The same number serves as the data size
// of the stack-size property, which holds one address-sized value.
unsigned note_alignment(const oxl *handle) {
  return elf_class_of(handle)->class_code == ELFCLASS64 ? 8 : 4;
}

// Both ends belong to the range. A bit of such a property survives only if both merged records
// have it.
bool in_and_range(std::uint32_t t) {
  return t >= GNU_PROPERTY_UINT32_AND_LO && t <= GNU_PROPERTY_UINT32_AND_HI;
}
// Bits of these properties are gathered, so one input having a bit is enough to keep it.
bool in_or_range(std::uint32_t t) {
  return t >= GNU_PROPERTY_UINT32_OR_LO && t <= GNU_PROPERTY_UINT32_OR_HI;
}
bool in_proc_range(std::uint32_t t) {
  return t >= GNU_PROPERTY_LOPROC && t <= GNU_PROPERTY_HIPROC;
}


template <typename... A>
void print_map(oxl_link_info *info, const char *format, A... args) {
  if (info->callbacks->print_map_info != nullptr) info->callbacks->print_map_info(format, args...);
}

// The pair rule: keeper record a (or none) against the other input's
// record b (or none); true when b is to be added to the keeper.
bool merge_pair(oxl_link_info *info, const elf_backend_data *bed, oxl *keeper, oxl *other,
                elf_property *a, elf_property *b) {
  // At least one of a and b must be given, because the type is read from whichever is present.
  const std::uint32_t pr_type = a != nullptr ? a->pr_type : b->pr_type;
  // The back end's rule comes first for processor types; without one they reach the fatal error at
  // the end, unless a case below covers them.
  if (in_proc_range(pr_type) && bed->property_merge != nullptr)
    return bed->property_merge(info, keeper, other, a, b);
  switch (pr_type) {
    case GNU_PROPERTY_STACK_SIZE:
      if (a != nullptr && b != nullptr) {
        // The larger stack request wins: 0x1000 against 0x4000 leaves 0x4000 in the keeper.
        if (b->value > a->value) {
          a->value = b->value;
          return true;
        }
        return false;
      }
      return a == nullptr;
    case GNU_PROPERTY_NO_COPY_ON_PROTECTED:
    case GNU_PROPERTY_MEMORY_SEAL:
      // These are marks whose presence in one input suffices, so b is added just when the keeper
      // has none.
      return a == nullptr;
    default: break;
  }
  if (in_and_range(pr_type)) {
    if (a != nullptr && b != nullptr) {
      // Example: 3 and 1 leave 1, while 2 and 1 leave 0, and a record with no bits left is
      // dropped.
      const std::uint64_t v = static_cast<std::uint32_t>(a->value & b->value);
      const bool changed = v != a->value;
      a->value = v;
      if (v == 0) a->pr_kind = PROP_KIND_DROPPED;
      return changed;
    }
    // The other input lacks the property altogether, which counts as having none of its bits.
    if (a != nullptr) {
      a->pr_kind = PROP_KIND_DROPPED;
      return true;
    }
    // The keeper lacks it, so a record that only the other input has must not bring it in.
    return false;
  }
  if (in_or_range(pr_type)) {
    if (a != nullptr && b != nullptr) {
      const std::uint64_t old = a->value;
      a->value |= b->value;
      if (a->value == 0) a->pr_kind = PROP_KIND_DROPPED;
      return old != a->value;
    }
    if (a != nullptr) {
      if (a->value == 0) {
        a->pr_kind = PROP_KIND_DROPPED;
        return true;
      }
      return false;
    }
    // A record without any bits set says nothing and is not added.
    return b->value != 0;
  }
  _oxl_fatal_internal_error("elf-properties", 347, kMergeFunction);
}

// Takes the record of a type out of a list, or none.
elf_property *unlink_type(elf_property_list **list, std::uint32_t type) {
  // The search stops at the first larger type, so the list must be in ascending order of type. The
  // record returned still lives inside its unlinked node, which is not freed here.
  for (elf_property_list **p = list; *p != nullptr; p = &(*p)->next) {
    if ((*p)->property.pr_type == type) {
      elf_property *r = &(*p)->property;
      *p = (*p)->next;
      return r;
    }
    if ((*p)->property.pr_type > type) break;
  }
  return nullptr;
}

void merge_list(oxl_link_info *info, const elf_backend_data *bed, oxl *keeper, oxl *other,
                elf_property_list **other_list) {
  elf_file_data *kd = elf_data(keeper);
  elf_property_list **listp = &kd->property_list;
  // The first pass takes each matching record out of the other list, so the second pass sees only
  // what was left unmatched.
  while (*listp != nullptr) {
    elf_property_list *node = *listp;
    elf_property *a = &node->property;
    if (a->pr_kind == PROP_KIND_DROPPED) {
      listp = &node->next;
      continue;
    }
    // The merge changes a in place, so its former state is saved for the map messages.
    const bool had_value = a->pr_kind == PROP_KIND_VALUE;
    const std::uint64_t old = a->value;
    elf_property *b = unlink_type(other_list, a->pr_type);
    merge_pair(info, bed, keeper, other, a, b);
    if (a->pr_kind == PROP_KIND_DROPPED) {
      *listp = node->next;
      if (info->link_map_written) {
        if (had_value && b != nullptr)
          print_map(info, "Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n", a->pr_type,
                    keeper, old, other, b->value);
        else if (had_value)
          print_map(info, "Removed property %W to merge %pB (0x%v) and %pB (not found)\n",
                    a->pr_type, keeper, old, other);
        else if (b != nullptr)
          print_map(info, "Removed property %W to merge %pB and %pB\n", a->pr_type, keeper, other);
        else
          print_map(info, "Removed property %W to merge %pB and %pB (not found)\n", a->pr_type,
                    keeper, other);
      }
      continue;
    }
    if (had_value) {
      if (b != nullptr && (a->value != old || a->value != b->value))
        print_map(info, "Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n",
                  a->pr_type, a->value, keeper, old, other, b->value);
      else if (b == nullptr && a->value != old)
        print_map(info, "Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n",
                  a->pr_type, a->value, keeper, old, other);
    }
    listp = &node->next;
  }
  for (elf_property_list *p = *other_list; p != nullptr; p = p->next) {
    elf_property *b = &p->property;
    if (merge_pair(info, bed, keeper, other, nullptr, b)) {
      // This flag on the keeper later makes _oxl_elf_link_prepare_properties clear
      // extern_protected_data.
      if (b->pr_type == GNU_PROPERTY_NO_COPY_ON_PROTECTED)
        kd->elf_flags |= ELF_FLAGS_PROTECTED_COPY_FORBIDDEN;
      elf_property *fresh = _oxl_elf_get_property(keeper, b->pr_type, b->pr_datasz);
      if (fresh->pr_kind != PROP_KIND_NONE)
        _oxl_fatal_internal_error("elf-properties", 489, kMergeFunction);
      *fresh = *b;
    } else {
      // A record that was not added may still match one the keeper has already dropped; then no
      // second removal is reported.
      elf_property_list *k = kd->property_list;
      while (k != nullptr && k->property.pr_type != b->pr_type) k = k->next;
      if (k != nullptr) {
        if (k->property.pr_kind != PROP_KIND_DROPPED)
          _oxl_fatal_internal_error("elf-properties", 512, kMergeFunction);
      } else if (b->pr_kind == PROP_KIND_VALUE) {
        print_map(info, "Removed property %W to merge %pB (not found) and %pB (0x%v)\n", b->pr_type,
                  keeper, other, b->value);
      } else {
        print_map(info, "Removed property %W to merge %pB and %pB\n", b->pr_type, keeper, other);
      }
    }
  }
}

bool same_machine(const oxl *handle, const elf_backend_data *obed) {
  // The flavour is tested first because only an ELF handle has an ELF back end to compare.
  return handle->xvec->flavour == OXL_FLAVOUR_ELF &&
         elf_backend_of(handle)->e_machine_value == obed->e_machine_value;
}

void drop_note_section(oxl *keeper) {
  asection *sec = oxl_find_section(keeper, kNoteName);
  // Sending the section to the absolute section keeps this input's own note out of the output.
  if (sec != nullptr) sec->output_section = oxl_abs_section_ptr;
}

asection *ensure_note_section(oxl_link_info *info, oxl *keeper) {
  asection *sec = oxl_find_section(keeper, kNoteName);
  if (sec != nullptr) return sec;
  sec = oxl_make_section_always_with_flags(
      keeper, kNoteName,
      SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_NOT_WRITABLE | SEC_INIT_DATA | SEC_FILE_CONTENTS |
          SEC_CONTENTS_IN_MEMORY);
  if (sec == nullptr) {
    if (info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%F%P: failed to create GNU property section\n");
    return nullptr;
  }
  // The power is a base-2 logarithm: 3 gives 8 bytes and 2 gives 4, in step with note_alignment.
  sec->alignment_power = elf_class_of(keeper)->class_code == ELFCLASS64 ? 3 : 2;
  elf_section_private *esd = elf_section_data(sec);
  if (esd != nullptr) esd->own_header.sh_type = SHT_NOTE;
  return sec;
}

}  // namespace

oxl *_oxl_elf_link_prepare_properties(oxl_link_info *info) {
  oxl *first = info->input_handles;
  if (first == nullptr || info->output_handle == nullptr) return nullptr;
  oxl *output = info->output_handle;
  const elf_backend_data *obed = elf_backend_of(output);
  const unsigned char oclass = elf_class_of(output)->class_code;

  oxl *keeper = nullptr;
  bool seen = false;
  bool stopped = false;
  for (oxl *handle = first; handle != nullptr; handle = handle->link_next) {
    if (handle->xvec->flavour != OXL_FLAVOUR_ELF || (handle->flags & OXL_FILE_DYNAMIC) != 0 ||
        oxl_handle_kind(handle) != OXL_KIND_OBJECT || !same_machine(handle, obed) ||
        elf_class_of(handle)->class_code != oclass)
      continue;
    // Each suitable object replaces the one before until one has both properties and a note
    // section. For A without properties, B with both and C, the search ends at B; if B had no note
    // section, C would be the keeper.
    keeper = handle;
    if (elf_data(handle)->property_list != nullptr) {
      seen = true;
      if (oxl_find_section(handle, kNoteName) != nullptr) {
        stopped = true;
        break;
      }
    }
  }

  if (info->indirect_extern_access > 0 && keeper != nullptr) {
    // A stopped search means the keeper already has its note section.
    if (!stopped && ensure_note_section(info, keeper) == nullptr) return nullptr;
    elf_property *p = _oxl_elf_get_property(keeper, GNU_PROPERTY_1_NEEDED, 4);
    if (p->pr_kind == PROP_KIND_NONE) {
      p->pr_kind = PROP_KIND_VALUE;
      p->value = GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
    } else {
      p->value |= GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
    }
    seen = true;
  }
  if (keeper != nullptr) {
    if (info->memory_seal) {
      if (ensure_note_section(info, keeper) == nullptr) return nullptr;
      elf_property *p = _oxl_elf_get_property(keeper, GNU_PROPERTY_MEMORY_SEAL, 0);
      if (p->pr_kind == PROP_KIND_NONE) {
        p->pr_kind = PROP_KIND_VALUE;
        p->value = 3;
      }
      seen = true;
    } else {
      elf_property_list **pp = &elf_data(keeper)->property_list;
      (void)unlink_type(pp, GNU_PROPERTY_MEMORY_SEAL);
    }
  }
  if (!seen || keeper == nullptr) return nullptr;

  print_map(info, "\n");
  print_map(info, "Merging program properties\n");
  print_map(info, "\n");

  for (oxl *handle = first; handle != nullptr; handle = handle->link_next) {
    if (handle == keeper) continue;
    // Shared libraries, plug-in inputs and files made by the linker have no say in the merge.
    if ((handle->flags & (OXL_FILE_DYNAMIC | OXL_FILE_PLUGIN_INPUT | OXL_FILE_LINKER_MADE)) != 0)
      continue;
    elf_property_list *empty = nullptr;
    elf_property_list **list = &empty;
    const bool takes_part = handle->xvec->flavour == OXL_FLAVOUR_ELF &&
                            oxl_handle_kind(handle) == OXL_KIND_OBJECT && same_machine(handle, obed);
    if (takes_part) list = &elf_data(handle)->property_list;
    const bool had = *list != nullptr;
    // An object of another format or machine is merged with an empty list, so it counts as lacking
    // every property and removes AND-type ones from the keeper.
    merge_list(info, obed, keeper, handle, list);
    if (takes_part && had) drop_note_section(handle);
  }

  asection *sec = oxl_find_section(keeper, kNoteName);
  OXL_ASSERT_AT("elf-properties", sec != nullptr);
  elf_file_data *kd = elf_data(keeper);
  const unsigned align = note_alignment(output);
  if (info->stack_size > 0) {
    elf_property *p = _oxl_elf_get_property(keeper, GNU_PROPERTY_STACK_SIZE, align);
    // The link's stack size can only raise the merged value, never lower it.
    if (p->pr_kind == PROP_KIND_NONE || p->value < static_cast<std::uint64_t>(info->stack_size)) {
      p->value = static_cast<std::uint64_t>(info->stack_size);
      p->pr_kind = PROP_KIND_VALUE;
    }
  } else if (kd->property_list == nullptr) {
    drop_note_section(keeper);
    return nullptr;
  }
  if (obed->link_properties_fix != nullptr) {
    obed->link_properties_fix(info, &kd->property_list);
    // The back end may have removed the last property, in which case no note is wanted.
    if (kd->property_list == nullptr) {
      drop_note_section(keeper);
      return nullptr;
    }
  }
  if (sec == nullptr) return nullptr;

  // The note header takes 16 bytes: three 4-byte words and the 4-byte name "GNU" with its
  // terminator.
  oxl_size_type size = 16;
  for (elf_property_list *l = kd->property_list; l != nullptr; l = l->next) {
    if (l->property.pr_kind == PROP_KIND_DROPPED) continue;
    const std::uint64_t datasz =
        l->property.pr_type == GNU_PROPERTY_STACK_SIZE ? align : l->property.pr_datasz;
    // Each property has an 8-byte head and padded data: 4 bytes of data take 16 bytes at alignment
    // 8 and 12 at alignment 4.
    size += (8 + datasz + align - 1) & ~std::uint64_t{align - 1};
  }
  auto *contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(keeper, size));
  if (contents == nullptr) return nullptr;

  // A negative setting means undecided and is taken from the merged property; zero means off and
  // clears the bit. Neither alters a data size, so the size computed above still holds.
  if (info->indirect_extern_access <= 0) {
    elf_property_list *l = kd->property_list;
    while (l != nullptr && l->property.pr_type != GNU_PROPERTY_1_NEEDED) l = l->next;
    if (l != nullptr) {
      if (info->indirect_extern_access < 0)
        info->indirect_extern_access =
            (l->property.value & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS) != 0 ? 1 : 0;
      else
        l->property.value &= ~std::uint64_t{GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS};
    }
  }

  elf_write_gnu_properties(info, keeper, contents, kd->property_list, size, align);
  sec->size = size;
  sec->contents = contents;
  sec->flags |= SEC_CONTENTS_IN_MEMORY;
  elf_section_private *esd = elf_section_data(sec);
  // The section header has a contents pointer of its own, which must refer to the same buffer.
  if (esd != nullptr) esd->own_header.contents = contents;

  if ((kd->elf_flags & ELF_FLAGS_PROTECTED_COPY_FORBIDDEN) != 0) info->extern_protected_data = 0;
  if (info->indirect_extern_access > 0) {
    info->copy_reloc_policy = 2;
    info->extern_protected_data = 0;
  }
  return keeper;
}
