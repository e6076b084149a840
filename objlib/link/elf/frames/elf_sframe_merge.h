// Merging the .sframe sections of a link's inputs into one output
// .sframe: each input is decoded, the function descriptors of removed code
// are marked, and the rest are added to one encoder that is written into
// the output section at the end of the final link.
#pragma once

#include <cstdint>

#include "objlib/link/elf/elf_link.h"
#include "sframe/sframe.h"

// The per-input record (a section's sec_info once its edit kind is 7).
struct elf_sframe_fde_reloc {
  std::uint8_t discarded;
  std::uint8_t padding[3];
  std::uint32_t reloc_offset;   // section offset of the FDE's function start field
  std::uint32_t reloc_index;    // index of its relocation in the section's array
};
static_assert(sizeof(elf_sframe_fde_reloc) == 12);

struct elf_sframe_section_info {
  sframe_decoder_state *decoder;
  std::uint32_t fde_count;
  elf_sframe_fde_reloc *fde_relocs;
};

bool _oxl_elf_has_sframe_input(oxl_link_info *info);
bool _oxl_elf_read_sframe_section(oxl *handle, oxl_link_info *info, asection *sec,
                                  elf_reloc_cookie *cookie);
bool elf_sframe_record_fde_relocs(oxl *handle, asection *sec, elf_sframe_section_info *sfinfo,
                                  elf_reloc_cookie *cookie);
bool _oxl_elf_drop_discarded_sframe_fdes(asection *sec, bool (*deleted)(oxl_vma, void *),
                                         elf_reloc_cookie *cookie);
bool _oxl_elf_note_output_sframe(oxl *output, oxl_link_info *info);
bool _oxl_elf_combine_sframe_section(oxl *output, oxl_link_info *info, asection *sec,
                                     oxl_byte *contents);
bool _oxl_elf_emit_sframe(oxl *output, oxl_link_info *info);
