// The howto-driven relocation engine: reading and writing relocation
// fields in either byte order, the overflow checks, applying one
// relocation to section contents (for a final result or for relocatable
// output), the final-link field operation and the neutralising of fields
// whose relocation is dropped.
#include <cstdint>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

// Relocation fields are patched here along two routes, both steered by the masks, shifts and flags
// of a howto. One starts from a relocation entry, builds the value from its symbol, section
// addresses and addend, may rewrite the entry itself, and folds the result in through
// merge_into_field. The other starts from a value the caller has already resolved and also weighs
// the addend stored in the field when it checks for overflow. The field readers and writers test
// no bounds, so the offset must be checked against the section before they run. Overflow is
// reported as a status, and the field is written all the same.
const reloc_howto_type oxl_howto_vrt32 = {
    0, 4, 32, 0, 0, OVERFLOW_NOT_CHECKED, 0, 0, 0, 1, 0, 0xffffffff, 0xffffffff, nullptr, "VRT32"};
// Every number here is zero, so read_reloc yields 0 and write_reloc stores nothing: applying this
// howto leaves the contents as they were.
const reloc_howto_type oxl_howto_unused = {
    0, 0, 0, 0, 0, OVERFLOW_NOT_CHECKED, 0, 0, 0, 0, 0, 0, 0, nullptr, "unused"};

namespace {

// The mask of the n low bits; ones(64) is all ones.
constexpr std::uint64_t ones(unsigned n) {
  // Shifting 2 by n - 1 instead of 1 by n keeps the shift below 64 when n is 64: the 2 falls off
  // the top, and 0 - 1 wraps to all ones. For n = 8 it gives 256 - 1 = 0xff. n must not exceed 64.
  return n == 0 ? 0 : (std::uint64_t{2} << (n - 1)) - 1;
}

// A width of zero or less counts as 64, and larger widths are cut to 64, so the result can go
// straight to ones().
unsigned address_bits_of(oxl *handle) {
  const int bits = oxl_handle_address_bits(handle);
  return bits <= 0 ? 64u : static_cast<unsigned>(bits > 64 ? 64 : bits);
}

// The field's offset in octets, or false when the address scaled by the
// octets per unit does not fit 64 bits.
bool octets_of(oxl *handle, const asection *sec, oxl_vma address, oxl_size_type *octets) {
  const unsigned per_unit = oxl_bytes_per_unit(handle, sec);
  return !__builtin_mul_overflow(address, static_cast<oxl_vma>(per_unit), octets);
}

// Folds r into the field: the field-mask bits become the masked sum of the
// old contents-addend bits and r; the other bits stay.
void merge_into_field(oxl *handle, const reloc_howto_type *howto, oxl_byte *field,
                      std::uint64_t r) {
  std::uint64_t x = read_reloc(handle, field, howto);
  // Carries out of the field are dropped by the final mask, so a negative r works as a wrapped
  // addition. With both masks 0xffff, contents 0xabcd0010 and r = 0x20 give 0xabcd0030, and r =
  // -0x20 gives 0xabcdfff0.
  x = (x & ~howto->field_mask) | (((x & howto->contents_addend_mask) + r) & howto->field_mask);
  write_reloc(handle, x, field, howto);
}

// A section without an output section counts as placed at address 0.
oxl_vma output_address_of(const asection *sec) {
  return sec->output_section != nullptr ? sec->output_section->vma : 0;
}

}  // namespace

// Tests whether value, shifted right by value_shift, fits in value_bits under the given rule,
// ignoring bits above the address width. With 8 bits and no shift, unsigned accepts 0 to 255,
// signed -128 to 127, and bitfield -256 to 255, so that either reading of the field passes.
oxl_reloc_status_type oxl_check_overflow(std::uint32_t rule, unsigned int value_bits,
                                         unsigned int value_shift, unsigned int address_bits,
                                         oxl_vma value) {
  if (value_bits == 0) return OXL_RS_DONE;
  const std::uint64_t f = ones(value_bits);
  // The field's own bits are added to the address mask so that a field reaching above the address
  // width is still checked in full.
  const std::uint64_t a_mask = ones(address_bits) | (value_shift < 64 ? f << value_shift : 0);
  const std::uint64_t a = value_shift < 64 ? (value & a_mask) >> value_shift : 0;
  std::uint64_t s;
  switch (rule) {
    case OVERFLOW_NOT_CHECKED: return OXL_RS_DONE;
    case OVERFLOW_AS_UNSIGNED: return (a & ~f) != 0 ? OXL_RS_FIELD_OVERFLOW : OXL_RS_DONE;
    // The sign bit belongs to s here, so it must agree with all the bits above it. For 8 bits s is
    // ~0x7f, which makes 0x80 overflow while 0xffffff80 passes on a 32-bit target.
    case OVERFLOW_AS_SIGNED: s = ~(f >> 1); break;
    case OVERFLOW_AS_BITFIELD: s = ~f; break;
    default: _oxl_fatal_internal_error("reloc.c", __LINE__, "oxl_check_overflow");
  }
  const std::uint64_t t = a & s;
  const std::uint64_t shifted = value_shift < 64 ? a_mask >> value_shift : 0;
  // The bits outside the field must be all clear, or all set as far as the address width reaches,
  // which is how a negative value looks.
  return (t != 0 && t != (s & shifted)) ? OXL_RS_FIELD_OVERFLOW : OXL_RS_DONE;
}

bool oxl_reloc_field_within_section(const reloc_howto_type *howto, oxl *handle,
                                    const asection *sec, oxl_size_type octets) {
  const oxl_size_type limit = oxl_section_readable_size(handle, sec);
  // The size is compared by subtraction because octets + field_octets could wrap. With a limit of
  // 10, a 4-octet field at 8 fails, since only 2 octets remain.
  return octets <= limit && limit - octets >= howto->field_octets;
}

std::uint64_t read_reloc(oxl *handle, const oxl_byte *data, const reloc_howto_type *howto) {
  switch (howto->field_octets) {
    case 0: return 0;
    case 1: return data[0];
    case 2: return handle->xvec->get_u16(data);
    // Three-octet fields have no accessor in the target vector, so the byte order is chosen here;
    // write_reloc must make the same choice.
    case 3:
      return handle->xvec->byteorder == OXL_ENDIAN_BIG ? oxl_load_be24(data) : oxl_load_le24(data);
    case 4: return handle->xvec->get_u32(data);
    case 8: return handle->xvec->get_u64(data);
    default: _oxl_fatal_internal_error("reloc.c", __LINE__, "read_reloc");
  }
}

void write_reloc(oxl *handle, std::uint64_t value, oxl_byte *data,
                 const reloc_howto_type *howto) {
  switch (howto->field_octets) {
    case 0: return;
    case 1: data[0] = static_cast<oxl_byte>(value); return;
    case 2: handle->xvec->put_16(value, data); return;
    case 3:
      if (handle->xvec->byteorder == OXL_ENDIAN_BIG)
        oxl_store_be24(value, data);
      else
        oxl_store_le24(value, data);
      return;
    case 4: handle->xvec->put_32(value, data); return;
    case 8: handle->xvec->put_64(value, data); return;
    default: _oxl_fatal_internal_error("reloc.c", __LINE__, "write_reloc");
  }
}

// A null output asks for the final result in data. Otherwise the output stays relocatable, and the
// entry's address, and often its addend, are rewritten for the output section, so an entry must
// not be passed through twice.
oxl_reloc_status_type oxl_apply_reloc_to_contents(oxl *handle, arelent *reloc, void *data,
                                                  asection *input_section, oxl *output,
                                                  char **error_message) {
  asymbol *symbol = reloc->sym_ptr_ptr != nullptr ? *reloc->sym_ptr_ptr : nullptr;
  if (symbol == nullptr || symbol->section == nullptr) return OXL_RS_SYMBOL_UNDEFINED;
  asection *sym_sec = symbol->section;
  oxl_reloc_status_type status = OXL_RS_DONE;
  bool check_overflow = true;
  const reloc_howto_type *howto = reloc->howto;

  if (oxl_is_und_section(sym_sec) && (symbol->flags & SYM_WEAK) == 0 && output == nullptr) {
    status = OXL_RS_SYMBOL_UNDEFINED;
    // An overflow result would overwrite the undefined status, so the check is skipped. The field
    // is still filled in with what is known of the symbol.
    check_overflow = false;
  }
  if (howto == nullptr) {
    if (output != nullptr && oxl_is_abs_section(sym_sec)) {
      reloc->address += input_section->output_offset;
      return OXL_RS_DONE;
    }
    return OXL_RS_SYMBOL_UNDEFINED;
  }
  // The hook sees the entry before its address is moved. Any result but OXL_RS_PASS_ON is final,
  // and the generic steps below are then skipped.
  if (howto->reloc_hook != nullptr) {
    const oxl_reloc_status_type r =
        howto->reloc_hook(handle, reloc, symbol, data, input_section, output, error_message);
    if (r != OXL_RS_PASS_ON) return r;
  }
  if (output != nullptr && oxl_is_abs_section(sym_sec)) {
    reloc->address += input_section->output_offset;
    return OXL_RS_DONE;
  }

  // The offset must be taken now: data is indexed by the address within the input section, and
  // relocatable output later adds output_offset to reloc->address.
  oxl_size_type octets;
  if (!octets_of(handle, input_section, reloc->address, &octets) ||
      !oxl_reloc_field_within_section(howto, handle, input_section, octets))
    return OXL_RS_OUTSIDE_SECTION;

  // A common symbol's value is not used as an address, so it counts as 0.
  const oxl_vma value = oxl_is_com_section(sym_sec) ? 0 : symbol->value;
  oxl_vma base = 0;
  // For relocatable output the output section's address is included only when the addend lives in
  // the contents; otherwise the result stays relative to that section.
  if (output != nullptr) {
    if (howto->addend_in_contents && sym_sec->output_section != nullptr)
      base = sym_sec->output_section->vma;
  } else {
    base = output_address_of(sym_sec);
  }
  base += sym_sec->output_offset;
  if ((sym_sec->flags & SEC_SIZES_IN_OCTETS) != 0 && handle->xvec->flavour == OXL_FLAVOUR_ELF)
    base *= oxl_bytes_per_unit(handle, input_section);

  // In a final link, value 0x10 in a section at 0x1000 + 0x200 with addend 4 gives 0x1214. If the
  // field is pc-relative, its section lies at 0x2000 + 0x40 and its address is 8, subtracting
  // 0x2040 and then 8 leaves -0xe34.
  oxl_vma rel = value + base + reloc->addend;
  if (howto->is_pc_relative) {
    rel -= output_address_of(input_section) + input_section->output_offset;
    if (howto->pc_offset_included) rel -= reloc->address;
  }

  if (output != nullptr) {
    // The entry carries the whole addend in this case, so the contents are left untouched and no
    // overflow check is made.
    if (!howto->addend_in_contents) {
      reloc->addend = rel;
      reloc->address += input_section->output_offset;
      return status;
    }
    reloc->address += input_section->output_offset;
    // For COFF the addend is taken out of the value before being cleared, so the field receives
    // only the symbol and section part. Swapping the two lines would leave the addend in rel.
    if (handle->xvec->flavour == OXL_FLAVOUR_COFF) {
      rel -= reloc->addend;
      reloc->addend = 0;
    } else {
      reloc->addend = rel;
    }
  }

  if (howto->overflow_rule != OVERFLOW_NOT_CHECKED && check_overflow)
    status = oxl_check_overflow(howto->overflow_rule, howto->value_bits, howto->value_shift,
                                address_bits_of(handle), rel);

  // Drops the low bits the field does not hold, then moves the rest into place. With value_shift 2
  // and field_lsb 5, 0x100 becomes 0x40 and then 0x800.
  std::uint64_t r = (rel >> howto->value_shift) << howto->field_lsb;
  if (howto->negate_value) r = -r;
  merge_into_field(handle, howto, static_cast<oxl_byte *>(data) + octets, r);
  return status;
}

// Prepares an entry and its field for output, using the sections' own vma instead of output
// addresses. data points at octet data_start of the section, not at its beginning, and must reach
// to the end of the field.
oxl_reloc_status_type oxl_store_reloc_for_output(oxl *handle, arelent *reloc, void *data,
                                                 oxl_size_type data_start,
                                                 asection *input_section,
                                                 char **error_message) {
  asymbol *symbol = reloc->sym_ptr_ptr != nullptr ? *reloc->sym_ptr_ptr : nullptr;
  const reloc_howto_type *howto = reloc->howto;
  if (symbol == nullptr || symbol->section == nullptr) return OXL_RS_SYMBOL_UNDEFINED;
  if (howto != nullptr && howto->reloc_hook != nullptr) {
    const oxl_reloc_status_type r =
        howto->reloc_hook(handle, reloc, symbol, static_cast<oxl_byte *>(data) - data_start,
                          input_section, handle, error_message);
    if (r != OXL_RS_PASS_ON) return r;
  }
  if (howto == nullptr) return OXL_RS_SYMBOL_UNDEFINED;
  asection *sym_sec = symbol->section;

  oxl_vma rel;
  // The addend is then taken as the finished value, and neither the symbol nor the place of the
  // field changes it.
  if (howto->install_keeps_addend) {
    rel = reloc->addend;
  } else {
    if (oxl_is_abs_section(sym_sec)) return OXL_RS_DONE;
    const oxl_vma value = oxl_is_com_section(sym_sec) ? 0 : symbol->value;
    oxl_vma base = howto->addend_in_contents ? sym_sec->vma : 0;
    if ((sym_sec->flags & SEC_SIZES_IN_OCTETS) != 0 && handle->xvec->flavour == OXL_FLAVOUR_ELF)
      base *= oxl_bytes_per_unit(handle, input_section);
    rel = value + base + reloc->addend;
    if (howto->is_pc_relative) {
      rel -= input_section->vma;
      if (howto->pc_offset_included && howto->addend_in_contents) rel -= reloc->address;
    }
  }
  // Returns before the offset is examined, since nothing in data is read or written.
  if (!howto->addend_in_contents) {
    reloc->addend = rel;
    return OXL_RS_DONE;
  }
  if (!howto->install_keeps_addend && handle->xvec->flavour == OXL_FLAVOUR_COFF) {
    rel -= reloc->addend;
    // The target named here keeps its addend in the entry, although the value written to the field
    // excludes it as for other COFF targets.
    if (std::strcmp(handle->xvec->name, "coff-z8k") != 0) reloc->addend = 0;
  } else {
    reloc->addend = rel;
  }

  oxl_size_type octets;
  if (!octets_of(handle, input_section, reloc->address, &octets) ||
      !oxl_reloc_field_within_section(howto, handle, input_section, octets) ||
      octets < data_start)
    return OXL_RS_OUTSIDE_SECTION;
  oxl_reloc_status_type status = OXL_RS_DONE;
  if (howto->overflow_rule != OVERFLOW_NOT_CHECKED)
    status = oxl_check_overflow(howto->overflow_rule, howto->value_bits, howto->value_shift,
                                address_bits_of(handle), rel);
  std::uint64_t r = (rel >> howto->value_shift) << howto->field_lsb;
  if (howto->negate_value) r = -r;
  merge_into_field(handle, howto, static_cast<oxl_byte *>(data) + (octets - data_start), r);
  return status;
}

// Here value is the symbol's resolved address, and address is the field's place within the input
// section in address units. The place is subtracted for pc-relative howtos before the sum goes to
// _oxl_relocate_contents.
oxl_reloc_status_type _oxl_relocate_field_at_offset(const reloc_howto_type *howto,
                                                    oxl *input, asection *input_section,
                                                    oxl_byte *contents, oxl_vma address,
                                                    oxl_vma value, oxl_vma addend) {
  oxl_size_type octets;
  if (!octets_of(input, input_section, address, &octets) ||
      !oxl_reloc_field_within_section(howto, input, input_section, octets))
    return OXL_RS_OUTSIDE_SECTION;
  oxl_vma rel = value + addend;
  if (howto->is_pc_relative)
    rel -= output_address_of(input_section) + input_section->output_offset +
           (howto->pc_offset_included ? address : 0);
  return _oxl_relocate_contents(howto, input, rel, contents + octets);
}

namespace {

// The shape of a relocated field as its howto gives it.
struct howto_shape {
  const reloc_howto_type *howto;
  unsigned address_bits;

  unsigned value_bits() const { return howto->value_bits; }
  unsigned value_shift() const { return howto->value_shift; }
  unsigned field_lsb() const { return howto->field_lsb; }
  std::uint64_t contents_mask() const { return howto->contents_addend_mask; }
  std::uint64_t field_mask() const { return howto->field_mask; }
  std::uint64_t read(oxl *handle, const oxl_byte *location) const { return read_reloc(handle, location, howto); }
  void write(oxl *handle, std::uint64_t x, oxl_byte *location) const { write_reloc(handle, x, location, howto); }
};

// The whole 32-bit word of a 32-bit target, the shape of most address and
// GOT words: the same arithmetic with these constants folds to a few
// instructions.
struct word32_shape {
  static constexpr unsigned address_bits = 32;

  static constexpr unsigned value_bits() { return 32; }
  static constexpr unsigned value_shift() { return 0; }
  static constexpr unsigned field_lsb() { return 0; }
  static constexpr std::uint64_t contents_mask() { return 0xffffffff; }
  static constexpr std::uint64_t field_mask() { return 0xffffffff; }
  static std::uint64_t read(oxl *handle, const oxl_byte *location) { return handle->xvec->get_u32(location); }
  static void write(oxl *handle, std::uint64_t x, oxl_byte *location) { handle->xvec->put_32(x, location); }
};

// The overflow rule and negation are not tested, because relocate_contents_as reads those from the
// howto whichever shape is used.
bool is_word32(const reloc_howto_type *howto) {
  return howto->field_octets == 4 && howto->value_bits == 32 && howto->value_shift == 0 && howto->field_lsb == 0 &&
         howto->contents_addend_mask == 0xffffffff && howto->field_mask == 0xffffffff;
}

template <typename Shape>
oxl_reloc_status_type relocate_contents_as(const Shape &shape, const reloc_howto_type *howto, oxl *handle,
                                           oxl_vma v, oxl_byte *location) {
  const std::uint64_t x = shape.read(handle, location);
  // Negated before the check and the shift, so both work on the value that is really added.
  if (howto->negate_value) v = -v;
  oxl_reloc_status_type status = OXL_RS_DONE;
  if (howto->overflow_rule != OVERFLOW_NOT_CHECKED) {
    const std::uint64_t f = ones(shape.value_bits());
    const unsigned shift = shape.value_shift();
    const std::uint64_t a_mask = ones(shape.address_bits) | (f << shift);
    const std::uint64_t a = (v & a_mask) >> shift;
    // The stored addend is brought to the same scale as a, with its lowest bit at bit 0, so the
    // two can be added directly.
    std::uint64_t b = (x & shape.contents_mask() & a_mask) >> shape.field_lsb();
    const std::uint64_t a_shifted = a_mask >> shift;
    switch (howto->overflow_rule) {
      case OVERFLOW_AS_BITFIELD:
      case OVERFLOW_AS_SIGNED: {
        const std::uint64_t s =
            howto->overflow_rule == OVERFLOW_AS_SIGNED ? ~(f >> 1) : ~f;
        // The value must fit by itself first, by the same test as in oxl_check_overflow.
        if ((a & s) != 0 && (a & s) != (a_shifted & s)) status = OXL_RS_FIELD_OVERFLOW;
        // The addend already in the field is signed: extend it from the top
        // bit of the contents-addend mask before adding.
        const std::uint64_t mask = shape.contents_mask();
        // Isolates the top bit of a contiguous mask: 0xffff gives 0x8000. The next line then turns
        // a stored 0xfffc into 0x7ffc - 0x8000 = -4. With an empty mask ss is 0 and b is
        // unchanged.
        const std::uint64_t ss = ((~mask >> 1) & mask) >> shape.field_lsb();
        b = (b ^ ss) - ss;
        const std::uint64_t sum = a + b;
        // Addition overflows when both operands have the same sign and the sum has the other. For
        // a signed 16-bit field, 0x7ff0 + 0x20 = 0x8010 flips bit 15 and is reported. Masking with
        // a_shifted lets sums wrap at the address width.
        if ((~(a ^ b) & (a ^ sum) & s & a_shifted) != 0) status = OXL_RS_FIELD_OVERFLOW;
        break;
      }
      case OVERFLOW_AS_UNSIGNED: {
        const std::uint64_t sum = (a + b) & a_shifted;
        // The operands are tested along with the sum because the sum may wrap back into range. On
        // a 32-bit target with an 8-bit field, 0xfffffff0 + 0x20 wraps to 0x10, which fits, but
        // the first operand does not.
        if ((a | b | sum) > f) status = OXL_RS_FIELD_OVERFLOW;
        break;
      }
      default: _oxl_fatal_internal_error("reloc.c", __LINE__, "_oxl_relocate_contents");
    }
  }
  const std::uint64_t r = (v >> shape.value_shift()) << shape.field_lsb();
  // The field is folded as merge_into_field folds it, from the contents
  // read above: nothing has written them since.
  const std::uint64_t merged =
      (x & ~shape.field_mask()) | (((x & shape.contents_mask()) + r) & shape.field_mask());
  shape.write(handle, merged, location);
  return status;
}

}  // namespace

oxl_reloc_status_type _oxl_relocate_contents(const reloc_howto_type *howto, oxl *handle,
                                             oxl_vma v, oxl_byte *location) {
  // The address width matters only to the overflow check.
  const unsigned address_bits = howto->overflow_rule != OVERFLOW_NOT_CHECKED ? address_bits_of(handle) : 64;
  // word32_shape fixes the address width at 32, so a checked relocation may use it only on a
  // target of exactly that width. Unchecked ones never look at the width.
  if (is_word32(howto) && (howto->overflow_rule == OVERFLOW_NOT_CHECKED || address_bits == 32))
    return relocate_contents_as(word32_shape{}, howto, handle, v, location);
  return relocate_contents_as(howto_shape{howto, address_bits}, howto, handle, v, location);
}

// Clears the bits under the field mask and keeps the rest of the word: with mask 0xffff,
// 0x12345678 becomes 0x12340000. The offset is already in octets and is not scaled here.
oxl_reloc_status_type _oxl_neutralise_reloc_field(const reloc_howto_type *howto, oxl *handle,
                                                  asection *sec, oxl_byte *data,
                                                  oxl_size_type octets) {
  if (!oxl_reloc_field_within_section(howto, handle, sec, octets)) return OXL_RS_OUTSIDE_SECTION;
  // A zero in .debug_ranges would end the list early; 1 keeps the entry
  // an empty range instead.
  const std::uint64_t fill =
      std::strcmp(sec->name, ".debug_ranges") == 0 ? (1 & howto->field_mask) : 0;
  std::uint64_t x = read_reloc(handle, data + octets, howto);
  x = (x & ~howto->field_mask) | fill;
  write_reloc(handle, x, data + octets, howto);
  return OXL_RS_DONE;
}

const reloc_howto_type *oxl_howto_for_code(oxl *handle, oxl_reloc_code code) {
  return handle->xvec->howto_for_code(handle, code);
}

const reloc_howto_type *oxl_howto_for_name(oxl *handle, const char *name) {
  return handle->xvec->howto_for_name(handle, name);
}

const reloc_howto_type *_oxl_generic_howto_for_code(oxl *handle, oxl_reloc_code code) {
  // Only the constructor code on a 32-bit target has a generic answer, so callers must be ready
  // for null.
  if (code == OXL_RELOC_CTOR && oxl_handle_address_bits(handle) == 32) return &oxl_howto_vrt32;
  return nullptr;
}
