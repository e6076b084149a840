// The addend a REL input keeps in the field of an ARM relocation (the
// field's accesses are inline in arm_reloc_fields.h).
#include "objlib/arm/link/arm_reloc_fields.h"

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
