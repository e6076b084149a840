// Reading and writing the fields of ARM relocations in the input's data
// byte order, and the addend a REL input keeps in a field.
#include "objlib/arm/link/arm_reloc_fields.h"

std::uint32_t arm_reloc_field::read16(unsigned at) const {
  const oxl_byte *p = contents + offset + at;
  return big_endian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}

std::uint32_t arm_reloc_field::read32() const {
  const oxl_byte *p = contents + offset;
  if (big_endian)
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

void arm_reloc_field::write16(std::uint32_t value, unsigned at) {
  oxl_byte *p = contents + offset + at;
  const oxl_byte hi = static_cast<oxl_byte>(value >> 8), lo = static_cast<oxl_byte>(value);
  p[0] = big_endian ? hi : lo;
  p[1] = big_endian ? lo : hi;
}

void arm_reloc_field::write32(std::uint32_t value) {
  oxl_byte *p = contents + offset;
  for (unsigned i = 0; i < 4; i++) {
    const unsigned shift = big_endian ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<oxl_byte>(value >> shift);
  }
}

bool arm_howto_addend(const reloc_howto_type *howto, const arm_reloc_field &field, oxl_vma *addend,
                      std::int64_t *signed_addend) {
  std::uint64_t raw = 0;
  switch (howto->field_octets) {
    case 1:
      if (!field.holds(1)) return false;
      raw = field.read8();
      break;
    case 2:
      if (!field.holds(2)) return false;
      raw = field.read16();
      break;
    case 4:
      if (!field.holds(4)) return false;
      raw = field.read32();
      break;
    default:
      break;
  }
  const std::uint64_t mask = howto->contents_addend_mask;
  const std::uint64_t value = raw & mask;
  const std::uint64_t extended = static_cast<std::uint64_t>(arm_sign_extend_from_mask(raw, mask));
  *addend = value << howto->value_shift;
  *signed_addend = static_cast<std::int64_t>(extended << howto->value_shift);
  return true;
}
