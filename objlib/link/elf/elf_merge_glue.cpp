// Four small pieces of the ELF linker: handing mergeable input sections to
// the merge machinery, storing a computed value into a bit field described
// by a complex relocation, what to do with relocations against discarded
// sections, and finding the section kept in place of a discarded
// duplicate.
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"
#include "objlib/link/elf/elf_link_neighbours.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

// A section without a name matches nothing, so callers may pass any section.
bool name_is(const asection *s, const char *name) {
  return s->name != nullptr && std::strcmp(s->name, name) == 0;
}

// Reads one chunk through the handle's byte-order accessors. Every width other than 1, 2 or 4 is
// read as eight bytes, so the caller has to restrict chunk to 1, 2, 4 or 8 beforehand, as shape_ok
// does below.
std::uint64_t read_chunk(oxl *handle, const oxl_byte *p, unsigned chunk) {
  switch (chunk) {
    case 1: return *p;
    case 2: return handle->xvec->get_u16(p);
    case 4: return handle->xvec->get_u32(p);
    default: return handle->xvec->get_u64(p);
  }
}

void write_chunk(oxl *handle, std::uint64_t v, oxl_byte *p, unsigned chunk) {
  switch (chunk) {
    case 1: *p = static_cast<oxl_byte>(v); break;
    case 2: handle->xvec->put_16(v, p); break;
    case 4: handle->xvec->put_32(v, p); break;
    default: handle->xvec->put_64(v, p); break;
  }
}

}  // namespace

// Passed as a callback to _oxl_build_merged_sections. It expects a section that add_like_section
// marked SEC_EDIT_MERGE and turns it back into a plain one.
void elf_reset_merged_section_kind(oxl *, asection *sec) {
  OXL_ASSERT_AT("elflink.c", sec->edit_kind == SEC_EDIT_MERGE);
  sec->edit_kind = SEC_EDIT_PLAIN;
}

namespace {

// Enters SEC in the merge when it is to be merged.
bool add_like_section(oxl *output, elf_link_global_state *htab, asection *sec) {
  // True here means "nothing to do", not "merged": a section without SEC_MERGE, without an output
  // section or placed in the absolute section is passed over and the walk goes on.
  if ((sec->flags & SEC_MERGE) == 0 || sec->output_section == nullptr || oxl_is_abs_section(sec->output_section))
    return true;
  elf_section_private *esd = elf_section_data(sec);
  if (esd == nullptr) return true;
  if (!_oxl_add_merge_section(output, &htab->merge_state, sec, &esd->sec_info)) return false;
  // The merge code can succeed and still leave sec_info null. Such a section keeps its edit kind
  // and is treated as an ordinary one.
  if (esd->sec_info != nullptr) sec->edit_kind = SEC_EDIT_MERGE;
  return true;
}

}  // namespace

bool _oxl_elf_merge_like_sections(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return true;
  const unsigned char out_class = elf_class_of(output)->class_code;
  for (oxl *ihandle = info->input_handles; ihandle != nullptr; ihandle = ihandle->link_next) {
    // The flavour test has to come before the elf_data access, which has meaning only for an ELF
    // input. Inputs of the other ELF class stay out of the merge.
    if ((ihandle->flags & OXL_FILE_DYNAMIC) != 0 || ihandle->xvec->flavour != OXL_FLAVOUR_ELF ||
        oxl_handle_kind(ihandle) != OXL_KIND_OBJECT ||
        elf_data(ihandle)->header.ident[EI_CLASS] != out_class)
      continue;
    // Only a header marks a section SEC_MERGE: while no section was made
    // after the reader's walk over the headers, the sections it noted are
    // the only ones to look at, not every section of the input.
    const elf_noted_sections &noted = elf_data(ihandle)->merge_sections;
    // Both paths give each section to add_like_section, which tests SEC_MERGE itself, so the noted
    // list only shortens the walk. An incomplete list or a changed section count falls back to the
    // full chain.
    if (!noted.incomplete && ihandle->section_count == elf_data(ihandle)->sections_after_header_walk) {
      for (std::uint32_t i = 0; i < noted.count; i++)
        if (!add_like_section(output, htab, noted.sections[i])) return false;
      continue;
    }
    for (asection *sec = ihandle->sections; sec != nullptr; sec = sec->next)
      if (!add_like_section(output, htab, sec)) return false;
  }
  if (htab->merge_state != nullptr)
    return _oxl_build_merged_sections(output, info, htab->merge_state, elf_reset_merged_section_kind);
  return true;
}

// The addend is not a number to add but a packed description of the field, and the value to store
// arrives in relocation. The word is read chunk by chunk, the field's bits are replaced, and the
// word is written back the same way.
oxl_reloc_status_type _oxl_elf_apply_expression_reloc(oxl *handle, asection *input_section,
                                                      oxl_byte *contents,
                                                      const Elf_Internal_Rela *rel,
                                                      oxl_vma relocation) {
  const std::uint64_t flags = static_cast<std::uint64_t>(rel->r_addend);
  const unsigned start = flags & 0x3f;
  const unsigned len = (flags >> 6) & 0x3f;
  const unsigned wordsz = (flags >> 18) & 0xf;
  const unsigned chunksz = (flags >> 22) & 0xf;
  const bool lsb0 = ((flags >> 27) & 1) != 0;
  const bool is_signed = ((flags >> 28) & 1) != 0;
  const bool trust = ((flags >> 29) & 1) != 0;
  // With lsb0, start names the field's highest bit counted from the low end: start 7, len 4 gives
  // shift 4, so bits 4 to 7. Otherwise start counts from the top of the word: wordsz 4, start 8,
  // len 8 gives 32 - 16 = 16. The remainder keeps the shift count below 64 even if the unsigned
  // subtraction wraps.
  const unsigned shift =
      (lsb0 ? start + 1u - len : 8u * wordsz - (start + len)) % 64u;

  // Chunks must divide the word exactly, or the read and write loops would step past its end. A
  // word size of zero skips this test, touches no contents and yields only the overflow status.
  const bool shape_ok = chunksz <= 8 && chunksz >= 1 && chunksz <= wordsz && wordsz % chunksz == 0 &&
                        (chunksz == 1 || chunksz == 2 || chunksz == 4 || chunksz == 8) &&
                        contents != nullptr && handle != nullptr;
  if (wordsz != 0 && !shape_ok) {
    // A field the record cannot describe is left untouched.
    _oxl_report_assertion("elflink.c", __LINE__);
    return OXL_RS_OTHER_ERROR;
  }

  // r_offset counts address units and is scaled to octets here. A huge offset could wrap in the
  // multiplication, so the unscaled value is compared with the limit too.
  const std::uint64_t octets = rel->r_offset * oxl_bytes_per_unit(handle, input_section);
  const oxl_size_type limit = oxl_section_readable_size(handle, input_section);
  if (wordsz != 0 && (rel->r_offset > limit || !oxl_range_within(octets, wordsz, limit)))
    return OXL_RS_OUTSIDE_SECTION;

  std::uint64_t x = 0;
  if (wordsz != 0) {
    oxl_byte *loc = contents + octets;
    for (unsigned i = 0; i < wordsz; i += chunksz) {
      // The first chunk in memory is the most significant, whatever the byte order within a chunk:
      // two-byte chunks 0x1234 and 0x5678 make 0x12345678. Shifting a 64-bit value by 64 is
      // undefined, so an eight-byte chunk starts from zero instead.
      x = chunksz == 8 ? 0 : x << (8 * chunksz);
      x |= read_chunk(handle, loc + i, chunksz);
    }
  }

  oxl_reloc_status_type r = OXL_RS_DONE;
  // An overflow is only recorded here. The truncated value is still stored below, and the caller
  // gets the status afterwards.
  if (!trust)
    r = oxl_check_overflow(is_signed ? OVERFLOW_AS_SIGNED : OVERFLOW_AS_UNSIGNED, len, 0,
                           8 * wordsz, relocation);
  if (wordsz == 0) return r;

  const std::uint64_t mask = len >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1;
  // For example, len 8, shift 16, x 0x11223344 and relocation 0x1ab give 0x11ab3344: bits outside
  // the field survive and excess value bits are dropped.
  x = (x & ~(mask << shift)) | ((relocation & mask) << shift);

  oxl_byte *loc = contents + octets;
  // Mirrors the read loop from the last chunk to the first, as the low bits of x belong at the
  // highest address.
  for (unsigned i = wordsz; i >= chunksz; i -= chunksz) {
    write_chunk(handle, x, loc + i - chunksz, chunksz);
    x = chunksz == 8 ? 0 : x >> (8 * chunksz);
    if (i == chunksz) break;
  }
  return r;
}

// The result is a set of flags, and zero asks for neither a complaint nor a pretended target. The
// debug test comes first, so it decides before any name is looked at.
unsigned _oxl_elf_discarded_reloc_policy_default(asection *sec) {
  if ((sec->flags & SEC_DEBUG_INFO) != 0) return ELF_DISCARDED_PRETEND;
  if (name_is(sec, ".eh_frame")) return 0;
  // The ELF check guards elf_backend_of. The ten characters compared include the final dot, so
  // ".eh_frame.x" matches but ".eh_frame_hdr" does not.
  if (sec->owner != nullptr && sec->owner->xvec->flavour == OXL_FLAVOUR_ELF &&
      elf_backend_of(sec->owner)->unwind_multiple_sections == 1 && sec->name != nullptr &&
      std::strncmp(sec->name, ".eh_frame.", 10) == 0)
    return 0;
  if (name_is(sec, ".sframe") || name_is(sec, ".gcc_except_table")) return 0;
  return ELF_DISCARDED_COMPLAIN | ELF_DISCARDED_PRETEND;
}

asection *_oxl_elf_find_kept_section(asection *sec, oxl_link_info *info) {
  asection *kept = sec->kept_section;
  if (kept == nullptr) return nullptr;
  // A kept group stands for its members, so the one that defines the same symbols as sec is
  // searched for. The walk ends at a null link or on returning to the first member; without a
  // match the result is null.
  if ((kept->flags & SEC_IS_GROUP) != 0) {
    elf_section_private *ksd = elf_section_data(kept);
    asection *first = ksd != nullptr ? ksd->next_group_member : nullptr;
    asection *found = nullptr;
    for (asection *m = first; m != nullptr;) {
      if (oxl_elf_sections_define_same_symbols(m, sec, info)) {
        found = m;
        break;
      }
      elf_section_private *msd = elf_section_data(m);
      m = msd != nullptr ? msd->next_group_member : nullptr;
      if (m == first) break;
    }
    kept = found;
  }
  if (kept != nullptr) {
    // A non-zero rawsize takes precedence over size on both sides. Sections that differ in this
    // measure are not accepted as counterparts.
    const oxl_size_type a = sec->rawsize != 0 ? sec->rawsize : sec->size;
    const oxl_size_type b = kept->rawsize != 0 ? kept->rawsize : kept->size;
    if (a != b) {
      kept = nullptr;
    } else {
      // Follow the chain of kept sections to its end; a chain that loops
      // ends on a section of the loop.
      asection *tortoise = kept;
      // The marker moves up to the current section after 1, 2, 4 and so on steps, so a loop is met
      // without a visited list. In A to B to C to B, the marker moves to B after one step, and the
      // second arrival at B stops the walk there.
      std::size_t power = 1, steps = 0;
      while (kept->kept_section != nullptr) {
        kept = kept->kept_section;
        if (kept == tortoise) break;
        if (++steps == power) {
          tortoise = kept;
          power *= 2;
          steps = 0;
        }
      }
    }
  }
  // The answer replaces the original link, so later calls start from it. A failed match is stored
  // as null, and the next call then returns at once.
  sec->kept_section = kept;
  return kept;
}
