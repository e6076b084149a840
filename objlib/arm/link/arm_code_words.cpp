// Instruction words the linker makes itself (PLT entries, stubs, veneers,
// glue) go out in code byte order.  That is the data byte order, except in
// BE8 images, where code stays little-endian inside a big-endian file.
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"

namespace {

bool code_is_big_endian(const elf32_arm_link_state *table, const oxl *output) {
  const bool data_little = output->xvec->byteorder != OXL_ENDIAN_BIG;
  return table->be8_swap_code == (data_little ? 1 : 0);
}

}  // namespace

void arm_store_insn32(const elf32_arm_link_state *table, const oxl *output, std::uint32_t word, oxl_byte *to) {
  if (code_is_big_endian(table, output))
    oxl_store_be32(word, to);
  else
    oxl_store_le32(word, to);
}

void arm_store_insn16(const elf32_arm_link_state *table, const oxl *output, std::uint16_t half, oxl_byte *to) {
  if (code_is_big_endian(table, output))
    oxl_store_be16(half, to);
  else
    oxl_store_le16(half, to);
}
