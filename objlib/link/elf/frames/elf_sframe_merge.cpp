// Merging .sframe sections.  Each input .sframe is decoded once; its
// function descriptors (one relocation each, on the function start field)
// whose code was removed are marked; during the final link the others are
// added with their frame rows to one encoder the link owns, whose image
// becomes the output .sframe.  Offsets taken from an input (relocation
// offsets, descriptor positions) are checked against the section's bytes
// before they are read.
#include <cstdlib>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/frames/elf_sframe_merge.h"

namespace {

// Carries .sframe data from input to output through two pieces of shared state: the record
// attached to each input section, and the encoder and output section kept in the link's hash
// table. Reading a section attaches its record and sets the edit kind that info_of tests, so
// marking and combining return false for a section that was not read. Combining creates the
// encoder when none exists yet, appends the unmarked descriptors and releases that input's
// decoder, so it runs once per section and after marking. Emitting writes the encoder's image and
// releases the encoder, so it comes last.
elf_sframe_section_info *info_of(const asection *sec) {
  if (sec->edit_kind != SEC_EDIT_SFRAME || sec->format_data == nullptr) return nullptr;
  return static_cast<elf_sframe_section_info *>(elf_section_data(sec)->sec_info);
}

// Bounds reads of the input's own bytes. A nonzero rawsize wins over size, because size may have
// been changed by editing since the input was read.
oxl_size_type input_size(const asection *sec) {
  return sec->rawsize != 0 ? sec->rawsize : sec->size;
}

// The signed 32-bit field at OFFSET of the section's contents, or false
// when it does not lie wholly within them.
bool read_field(oxl *handle, const oxl_byte *contents, oxl_size_type size, std::uint64_t offset,
                std::int32_t *value) {
  // All four bytes must fit: with a size of 32, offset 28 is the last one accepted.
  if (!oxl_range_within(offset, 4, size)) return false;
  *value = static_cast<std::int32_t>(handle->xvec->get_u32(contents + offset));
  return true;
}

// An empty relocation array alone is not enough. An ordinary input without relocations goes on to
// the count of one per descriptor and is turned down there if it has any descriptors.
bool linker_made_without_relocs(const asection *sec, const elf_reloc_cookie *cookie) {
  return (sec->flags & SEC_MADE_BY_LINKER) != 0 && cookie->rels == cookie->relend;
}

// The new start of FDE I of S, relative to the output .sframe; false when
// its field lies outside the section.
bool new_function_start(oxl *output, oxl_link_info *info, asection *sec,
                        elf_sframe_section_info *sf, std::uint32_t i, std::int32_t decoded,
                        const oxl_byte *contents, std::int64_t *start) {
  // A relocatable output keeps the value as decoded; neither the contents nor the section's
  // placement is consulted.
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE) {
    *start = decoded;
    return true;
  }
  const oxl_size_type size = input_size(sec);
  std::uint64_t field;
  std::int64_t value;
  std::int32_t word;
  if ((sec->flags & SEC_MADE_BY_LINKER) != 0) {
    // A section the linker made has no relocations: its descriptors follow
    // the header, the later ones relative to the first.
    field = sframe_decoder_header_length(sf->decoder);
    if (sf->fde_count > 2) _oxl_report_assertion("elf-sframe.c", 462);
    if (!read_field(output, contents, size, field, &word)) return false;
    value = word;
    if (i > 0) {
      if (!read_field(output, contents, size, field + std::uint64_t{SFRAME_FDE_SIZE} * i, &word))
        return false;
      value += word;
    }
  } else {
    // Requires i below sf->fde_count and a record filled in by elf_sframe_record_fde_relocs. The
    // records start zeroed and offset 0 belongs to the header, so a zero here means that no
    // relocation was recorded.
    field = sf->fde_relocs[i].reloc_offset;
    if (field == 0) _oxl_report_assertion("elf-sframe.c", 144);
    if (!read_field(output, contents, size, field, &word)) return false;
    value = word;
  }
  *start = value + static_cast<std::int64_t>(field) + static_cast<std::int64_t>(sec->output_offset);
  return true;
}

void report_no_sframe(oxl *handle, asection *sec) {
  _oxl_emit_message("error in %pB(%pA); no .sframe will be created", handle, sec);
}

}  // namespace

// Tests sizes only and decodes nothing: an input no larger than a bare header does not count. The
// chain starts at the output section's map_head and goes on through the same field of each input.
bool _oxl_elf_has_sframe_input(oxl_link_info *info) {
  asection *out = oxl_find_section(info->output_handle, ".sframe");
  if (out == nullptr) return false;
  for (asection *sec = out->map_head; sec != nullptr; sec = sec->map_head)
    if (sec->size > SFRAME_HEADER_SIZE) return true;
  return false;
}

// Pairs descriptor i with relocation i purely by position, so sf->decoder must be set and the
// cookie's array must be in descriptor order. Too few relocations fail the call; surplus ones are
// reported but accepted.
bool elf_sframe_record_fde_relocs(oxl *handle, asection *sec, elf_sframe_section_info *sf,
                                  elf_reloc_cookie *cookie) {
  sf->fde_count = sframe_decoder_fde_count(sf->decoder);
  sf->fde_relocs = static_cast<elf_sframe_fde_reloc *>(
      oxl_handle_alloc_zeroed(handle, std::uint64_t{sf->fde_count} * sizeof(elf_sframe_fde_reloc)));
  // Null is a failure only when there are descriptors to record, since an empty request may yield
  // null as well.
  if (sf->fde_relocs == nullptr && sf->fde_count != 0) return false;
  // The records stay zeroed in this case. Marking skips such a section, and new_function_start
  // locates its fields from the header length instead.
  if (linker_made_without_relocs(sec, cookie)) return true;
  // One relocation per descriptor, in descriptor order.  A section with
  // fewer is not merged: its descriptors could not be placed.
  const std::uint64_t available = static_cast<std::uint64_t>(cookie->relend - cookie->rels);
  for (std::uint32_t i = 0; i < sf->fde_count; i++) {
    if (i >= available) {
      _oxl_report_assertion("elf-sframe.c", 124);
      return false;
    }
    cookie->rel = cookie->rels + i;
    // reloc_offset has 32 bits; without this test 0x100000010 would be stored as 0x10 and point at
    // the wrong field.
    if (cookie->rel->r_offset > 0xffffffffu) return false;
    sf->fde_relocs[i].reloc_offset = static_cast<std::uint32_t>(cookie->rel->r_offset);
    sf->fde_relocs[i].reloc_index = i;
  }
  cookie->rel = cookie->rels + sf->fde_count;
  if (cookie->rel != cookie->relend) _oxl_report_assertion("elf-sframe.c", 133);
  return true;
}

bool _oxl_elf_read_sframe_section(oxl *handle, oxl_link_info *, asection *sec,
                                  elf_reloc_cookie *cookie) {
  // These sections are passed over without a message. Requiring the plain edit kind also keeps a
  // second call from replacing a record that is already attached.
  if (sec->size == 0 || (sec->flags & SEC_FILE_CONTENTS) == 0 || sec->edit_kind != SEC_EDIT_PLAIN ||
      elf_section_is_discarded(sec) || (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0)
    return false;
  oxl_byte *contents = nullptr;
  bool ok = _oxl_elf_map_section_contents(handle, sec, &contents);
  auto *sf = ok ? static_cast<elf_sframe_section_info *>(
                      oxl_handle_alloc_zeroed(handle, sizeof(elf_sframe_section_info)))
                : nullptr;
  int err = 0;
  if (sf != nullptr) sf->decoder = sframe_decode(contents, sec->size, &err);
  ok = sf != nullptr && sf->decoder != nullptr;
  // The record is not attached yet, so no later step would find this decoder to release it.
  if (ok && !elf_sframe_record_fde_relocs(handle, sec, sf, cookie)) {
    sframe_release_decoder(&sf->decoder);
    ok = false;
  }
  if (contents != nullptr) _oxl_elf_munmap_section_contents(sec, contents);
  if (!ok) {
    report_no_sframe(handle, sec);
    return false;
  }
  // Attached only after decoding and relocation recording have both succeeded, so the SFRAME edit
  // kind implies a decoder and matching fde_relocs.
  elf_section_data(sec)->sec_info = sf;
  sec->edit_kind = SEC_EDIT_SFRAME;
  return true;
}

// Only sets flags: the section's bytes and size stay as they are, and the marks take effect when
// _oxl_elf_combine_sframe_section skips those descriptors. Returns true if at least one was
// marked.
bool _oxl_elf_drop_discarded_sframe_fdes(asection *sec, bool (*deleted)(oxl_vma, void *),
                                         elf_reloc_cookie *cookie) {
  elf_sframe_section_info *sf = info_of(sec);
  if (sf == nullptr || linker_made_without_relocs(sec, cookie) || sf->fde_count == 0) return false;
  const std::uint64_t available = static_cast<std::uint64_t>(cookie->relend - cookie->rels);
  bool changed = false;
  for (std::uint32_t i = 0; i < sf->fde_count; i++) {
    elf_sframe_fde_reloc &r = sf->fde_relocs[i];
    if (r.reloc_offset == 0) _oxl_report_assertion("elf-sframe.c", 60);
    if (r.reloc_index >= available) continue;
    // Puts the cursor on this descriptor's own relocation, because the predicate searches forward
    // from wherever the cursor stands.
    cookie->rel = cookie->rels + r.reloc_index;
    if (deleted(r.reloc_offset, cookie)) {
      r.discarded = 1;
      changed = true;
    }
  }
  return changed;
}

bool _oxl_elf_note_output_sframe(oxl *output, oxl_link_info *) {
  asection *sec = oxl_find_section(output, ".sframe");
  if (sec == nullptr) return false;
  elf_file_data *ed = elf_data(output);
  if (ed != nullptr && ed->output_state != nullptr) ed->output_state->sframe_section = sec;
  return true;
}

bool _oxl_elf_combine_sframe_section(oxl *output, oxl_link_info *info, asection *sec,
                                     oxl_byte *contents) {
  elf_link_global_state *htab = elf_link_table(info);
  elf_sframe_section_info *sf = info_of(sec);
  if (htab == nullptr || sf == nullptr || sf->decoder == nullptr) return false;
  // Whatever the answer, this input's decoder is done with.
  struct decoder_release {
    elf_sframe_section_info *sf;
    ~decoder_release() { sframe_release_decoder(&sf->decoder); }
  } release{sf};
  sframe_decoder_state *dec = sf->decoder;
  auto *enc = static_cast<sframe_encoder_state *>(htab->sframe_encoder);
  // The first input to get this far settles the ABI and the fixed FP and RA offsets of the whole
  // output. The encoder stays in the hash table for the inputs that follow.
  if (enc == nullptr) {
    const std::uint8_t abi = sframe_decoder_abi_code(dec);
    if (abi == 0) return false;
    int err = 0;
    enc = sframe_encoder_create(SFRAME_VERSION_2, 0, abi, sframe_decoder_header_fixed_fp(dec),
                                sframe_decoder_header_fixed_ra(dec), &err);
    if (enc == nullptr) return false;
    htab->sframe_encoder = enc;
  }
  if (htab->sframe_section == nullptr) {
    htab->sframe_section = oxl_find_section(output, ".sframe");
    if (htab->sframe_section == nullptr) return false;
  }
  if (sframe_decoder_abi_code(dec) != sframe_encoder_abi_code(enc)) {
    _oxl_emit_message("input SFrame sections with different abi prevent .sframe generation");
    return false;
  }
  if (sframe_decoder_format_version(dec) != SFRAME_VERSION_2 ||
      sframe_encoder_format_version(enc) != SFRAME_VERSION_2) {
    _oxl_emit_message("input SFrame sections with different format versions prevent .sframe generation");
    return false;
  }

  const std::uint32_t n = sframe_decoder_fde_count(dec);
  bool ok = true;
  // Bounded by both counts, since fde_relocs has only sf->fde_count elements.
  for (std::uint32_t i = 0; i < n && i < sf->fde_count; i++) {
    std::uint32_t fre_count = 0, func_size = 0;
    std::int32_t func_start = 0;
    std::uint8_t func_info = 0, repeat_size = 0;
    if (sframe_decoder_fde_fields(dec, i, &fre_count, &func_size, &func_start, &func_info,
                                  &repeat_size) != 0 ||
        sf->fde_relocs[i].discarded)
      continue;
    // Kept in 64 bits so that the sum cannot wrap before the range test: 0x7ffffff0 plus 0x20
    // gives 0x80000010, which is rejected rather than stored as a negative start.
    std::int64_t start;
    if (!new_function_start(output, info, sec, sf, i, func_start, contents, &start) ||
        start < INT32_MIN || start > INT32_MAX) {
      report_no_sframe(sec->owner, sec);
      ok = false;
      break;
    }
    // A descriptor the encoder refused takes no rows: they would go to
    // the wrong function.
    if (sframe_encoder_append_fde(enc, static_cast<std::int32_t>(start), func_size, func_info,
                                  repeat_size, fre_count) != 0) {
      _oxl_report_assertion("elf-sframe.c", 497);
      ok = false;
      continue;
    }
    // The encoder's index differs from i once earlier inputs have added descriptors or some were
    // skipped. With 5 already present and descriptor 0 discarded, descriptor 1 gets index 5.
    const std::uint32_t index = sframe_encoder_fde_count(enc) - 1;
    sframe_row_entry fre;
    for (std::uint32_t j = 0; j < fre_count && sframe_decoder_get_fre(dec, i, j, &fre) == 0; j++)
      if (sframe_encoder_add_fre(enc, index, &fre) != 0) {
        _oxl_report_assertion("elf-sframe.c", 508);
        ok = false;
      }
  }
  return ok;
}

// Having no output section or no encoder counts as success, because then there is nothing to
// write.
bool _oxl_elf_emit_sframe(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr || htab->sframe_section == nullptr) return true;
  auto *enc = static_cast<sframe_encoder_state *>(htab->sframe_encoder);
  if (enc == nullptr) return true;
  asection *sec = htab->sframe_section;
  std::size_t size = 0;
  int err = 0;
  std::uint8_t *image = sframe_encoder_write_sframe(enc, &size, &err);
  bool ok = image != nullptr;
  if (ok) {
    // The final size is known only once the encoder has laid out its image, so it replaces
    // sec->size here, before the store.
    sec->size = size;
    asection *osec = sec->output_section != nullptr ? sec->output_section : sec;
    ok = oxl_store_section_contents(output, osec, image, static_cast<file_ptr>(sec->output_offset),
                                    size);
    if (ok && info->output_kind != OXL_OUTPUT_RELOCATABLE && sec->format_data != nullptr)
      elf_section_data(sec)->own_header.sh_size = size;
  }
  // Released whether or not the store succeeded; clearing the table's pointer keeps it from
  // referring to a freed encoder.
  sframe_release_encoder(&enc);
  htab->sframe_encoder = nullptr;
  return ok;
}
