// Reading attribute values of every DWARF 2-5 form, and the string and
// address index tables that DWARF 5 forms refer to.
#include <bit>
#include <cstring>

#include "objlib/dwarf/dwarf2_reader.h"

// Reads size bytes in the given byte order and moves *pos past them. When too few are left it
// returns 0 and sets *pos to end, so a caller that must tell this from a stored 0 checks the room
// first.
std::uint64_t dwarf2_read_fixed(bool big_endian, unsigned size, const std::uint8_t **pos, const std::uint8_t *end) {
  const std::uint8_t *p = *pos;
  if (p >= end || static_cast<std::size_t>(end - p) < size) {
    *pos = end;
    return 0;
  }
  *pos = p + size;
  // The usual sizes are loaded whole and put in order, one step where the
  // byte loop takes several for each byte.
  const bool swap = big_endian != (std::endian::native == std::endian::big);
  switch (size) {
    case 1:
      return p[0];
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return swap ? __builtin_bswap16(v) : v;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return swap ? __builtin_bswap32(v) : v;
    }
    case 8: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return swap ? __builtin_bswap64(v) : v;
    }
    default:
      break;
  }
  // Other sizes are built byte by byte: 01 02 03 gives 0x010203 in big-endian order and 0x030201
  // in little-endian order.
  std::uint64_t v = 0;
  if (big_endian) {
    for (unsigned i = 0; i < size; i++) v = (v << 8) | p[i];
  } else {
    for (unsigned i = size; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}

// Unlike dwarf2_read_fixed, this keeps the bytes that are present: 01 02 at the end of the data
// gives 0x010200 in big-endian order and 0x000201 in little-endian order.
std::uint64_t read_uint24(bool big_endian, const std::uint8_t **pos, const std::uint8_t *end) {
  // A missing byte counts as 0; the position stops at the end.
  std::uint64_t b[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    if (*pos < end) {
      b[i] = **pos;
      ++*pos;
    }
  }
  if (big_endian) return (b[0] << 16) | (b[1] << 8) | b[2];
  return (b[2] << 16) | (b[1] << 8) | b[0];
}

// Each byte adds seven bits, lowest group first, and a clear top bit ends the number: AC 02 is
// 0x2c + (2 << 7) = 300. Data that ends early yields the bits read so far.
std::uint64_t dwarf2_read_uleb_long(const std::uint8_t **pos, const std::uint8_t *end) {
  std::uint64_t v = 0;
  unsigned shift = 0;
  const std::uint8_t *p = *pos;
  while (p < end) {
    std::uint8_t b = *p++;
    // A shift of 64 or more is undefined in C++, so bits beyond the 64th are dropped, but their
    // bytes are still consumed to keep the position right.
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  *pos = p;
  return v;
}

std::int64_t dwarf2_read_sleb_long(const std::uint8_t **pos, const std::uint8_t *end) {
  std::uint64_t v = 0;
  unsigned shift = 0;
  std::uint8_t b = 0;
  const std::uint8_t *p = *pos;
  while (p < end) {
    b = *p++;
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  // Bit 0x40 of the last byte is the sign, copied into all higher bits. The single byte 7E gives
  // 0x7e with shift 7, and filling from bit 7 up makes it -2. With 64 bits or more already read
  // there is nothing left to fill.
  if (shift < 64 && (b & 0x40) != 0) v |= ~static_cast<std::uint64_t>(0) << shift;
  *pos = p;
  return static_cast<std::int64_t>(v);
}

std::uint64_t read_address(const comp_unit *unit, const std::uint8_t **pos, const std::uint8_t *end) {
  return dwarf2_read_fixed(unit->stash->big_endian, unit->addr_size, pos, end);
}

// The string at OFFSET of a loaded string section; NULL when empty.  The
// loader put a NUL after the section, so the string always ends.
static const char *string_in_section(const dwarf2_section_data *sec, std::uint64_t offset) {
  // Nothing is checked here: both callers have already refused an offset at or past the section's
  // size.
  const char *s = reinterpret_cast<const char *>(sec->data + offset);
  return *s == '\0' ? nullptr : s;
}

static const char *string_at_offset(comp_unit *unit, dwarf2_debug_file *file, unsigned row,
                                    const std::uint8_t **pos, const std::uint8_t *end) {
  // Checked here although dwarf2_read_fixed checks too, because its 0 for missing bytes would be
  // taken for a real offset and name the string at the section's start.
  if (*pos >= end || static_cast<std::size_t>(end - *pos) < unit->offset_size) {
    *pos = end;
    return nullptr;
  }
  // The position moves past the offset before the section is touched, so a string that cannot be
  // found still leaves the next attribute readable.
  std::uint64_t offset = dwarf2_read_fixed(unit->stash->big_endian, unit->offset_size, pos, end);
  dwarf2_section_data *sec = nullptr;
  if (!dwarf2_load_section(unit->stash, file, row, offset, &sec)) return nullptr;
  if (offset >= sec->size) return nullptr;
  return string_in_section(sec, offset);
}

static const char *alt_string_at_offset(comp_unit *unit, const std::uint8_t **pos, const std::uint8_t *end) {
  dwarf2_debug *stash = unit->stash;
  if (*pos >= end || static_cast<std::size_t>(end - *pos) < unit->offset_size) {
    *pos = end;
    return nullptr;
  }
  std::uint64_t offset = dwarf2_read_fixed(stash->big_endian, unit->offset_size, pos, end);
  // The alternate file is opened only when the first reference to it is met. Both fields being
  // null means that it is not open yet.
  if (stash->alt_f.handle == nullptr && stash->alt_f.info.data == nullptr) {
    if (stash->env->open_alt_file == nullptr || !stash->env->open_alt_file(stash)) return nullptr;
  }
  dwarf2_section_data *sec = nullptr;
  if (!dwarf2_load_section(stash, &stash->alt_f, DWARF2_ROW_ALT_STR, offset, &sec)) return nullptr;
  if (offset >= sec->size) return nullptr;
  return string_in_section(sec, offset);
}

// Goes through two tables: the entry at str_offsets_base + index * offset_size holds an offset
// into the string section. With base 8, 4-byte offsets and index 3 the entry is at 20. Any failure
// gives null.
const char *dwarf2_string_at_index(comp_unit *unit, std::uint64_t index) {
  dwarf2_debug *stash = unit->stash;
  // Once both sections are in, every later name of the unit is read
  // without asking for them again.
  dwarf2_section_data *str = &unit->file->str;
  dwarf2_section_data *offs = &unit->file->str_offsets;
  if (str->data == nullptr && !dwarf2_load_section(stash, unit->file, DWARF2_ROW_STR, 0, &str)) return nullptr;
  if (offs->data == nullptr && !dwarf2_load_section(stash, unit->file, DWARF2_ROW_STR_OFFSETS, 0, &offs))
    return nullptr;
  unsigned osize = unit->offset_size;
  if (osize != 4 && osize != 8) return nullptr;
  std::uint64_t scaled;
  std::uint64_t pos;
  // The index comes straight from the data, so a wrapped product or sum could land on a valid but
  // wrong entry; both are checked.
  if (__builtin_mul_overflow(index, static_cast<std::uint64_t>(osize), &scaled) ||
      __builtin_add_overflow(unit->str_offsets_base, scaled, &pos))
    return nullptr;
  // Comparing the remaining room avoids computing pos + osize, which could overflow.
  if (pos > offs->size || offs->size - pos < osize) return nullptr;
  const std::uint8_t *p = offs->data + pos;
  std::uint64_t entry = dwarf2_read_fixed(stash->big_endian, osize, &p, offs->data + offs->size);
  if (entry >= str->size) return nullptr;
  // An empty string comes back as a pointer to its NUL here, while string_in_section turns it into
  // null.
  return reinterpret_cast<const char *>(str->data + entry);
}

// Same scheme as dwarf2_string_at_index, but the entry is the address itself: with addr_base 8 and
// 8-byte addresses, index 2 is read at 24. Every failure returns 0, which a caller cannot tell
// from a stored address of 0.
std::uint64_t dwarf2_address_at_index(comp_unit *unit, std::uint64_t index) {
  dwarf2_debug *stash = unit->stash;
  dwarf2_section_data *addr = &unit->file->addr;
  if (addr->data == nullptr && !dwarf2_load_section(stash, unit->file, DWARF2_ROW_ADDR, 0, &addr)) return 0;
  unsigned asize = unit->addr_size;
  if (asize != 4 && asize != 8) return 0;
  std::uint64_t scaled;
  std::uint64_t pos;
  if (__builtin_mul_overflow(index, static_cast<std::uint64_t>(asize), &scaled) ||
      __builtin_add_overflow(unit->addr_base, scaled, &pos))
    return 0;
  if (pos > addr->size || addr->size - pos < asize) return 0;
  const std::uint8_t *p = addr->data + pos;
  return dwarf2_read_fixed(stash->big_endian, asize, &p, addr->data + addr->size);
}

// The block is not copied; it points into the data being read and is valid only as long as that
// is. A length beyond end gives a null block and moves *pos to end without reporting an error.
static void read_block(dwarf2_attribute *attr, std::uint64_t len, const std::uint8_t **pos, const std::uint8_t *end) {
  const std::uint8_t *p = *pos;
  if (len > static_cast<std::uint64_t>(end - p)) {
    attr->block = nullptr;
    attr->block_len = 0;
    *pos = end;
    return;
  }
  attr->block = p;
  attr->block_len = static_cast<std::uint32_t>(len);
  *pos = p + len;
}

// DW_FORM_indirect may name DW_FORM_indirect again; the chain is followed in
// a loop, and a chain longer than any sane producer writes is refused.
static constexpr int max_indirect_chain = 8;

// Decodes one value into attr and returns the position after it, or null once the failure is
// recorded in the stash. With resolve false the same bytes are consumed, but no string or address
// section is consulted, which lets pass_attribute skip values cheaply.
const std::uint8_t *read_attribute_by_form(dwarf2_attribute *attr, std::uint32_t form, std::int64_t implicit_const,
                                           comp_unit *unit, const std::uint8_t *pos, const std::uint8_t *end,
                                           bool resolve) {
  dwarf2_debug *stash = unit->stash;
  bool be = stash->big_endian;
  attr->form = form;
  attr->u = 0;
  attr->str = nullptr;
  attr->block = nullptr;
  attr->block_len = 0;

  for (int hops = 0; form == DW_FORM_indirect; hops++) {
    // Leaves form as DW_FORM_indirect with no bytes left, which the check after the loop then
    // reports.
    if (pos >= end) break;
    // Up to eight forms are read from the data; if the eighth is again indirect, the value is
    // refused.
    if (hops >= max_indirect_chain) {
      dwarf2_error(stash, "DWARF error: invalid or unhandled FORM value: %#x", static_cast<unsigned>(form));
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return nullptr;
    }
    form = static_cast<std::uint32_t>(dwarf2_read_uleb(&pos, end));
    // An implicit constant normally comes from the abbreviation through the parameter. When the
    // form itself is named in the data, the constant follows it there and replaces the parameter.
    if (form == DW_FORM_implicit_const) implicit_const = dwarf2_read_sleb(&pos, end);
    attr->form = form;
  }

  // These two forms take no bytes, so they are valid at the very end. A fixed-size value cut short
  // does not fail itself: it reads as 0 and moves pos to end, and the next value that needs bytes
  // is refused here.
  if (pos >= end && form != DW_FORM_flag_present && form != DW_FORM_implicit_const) {
    dwarf2_error(stash, "DWARF error: info pointer extends beyond end of attributes");
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return nullptr;
  }

  switch (form) {
    case DW_FORM_addr:
      attr->u = read_address(unit, &pos, end);
      break;
    case DW_FORM_ref_addr:
      // Version 2 gives this reference the size of an address; later versions give it the size of
      // an offset. Using the wrong one would misplace every attribute after it.
      if (unit->version == 2)
        attr->u = read_address(unit, &pos, end);
      else
        attr->u = dwarf2_read_fixed(be, unit->offset_size, &pos, end);
      break;
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_sec_offset:
      attr->u = dwarf2_read_fixed(be, unit->offset_size, &pos, end);
      break;
    case DW_FORM_block2:
      // The length is read as an argument, before read_block runs. Since read_block gets the
      // address of pos, it starts after the length.
      read_block(attr, dwarf2_read_fixed(be, 2, &pos, end), &pos, end);
      break;
    case DW_FORM_block4:
      read_block(attr, dwarf2_read_fixed(be, 4, &pos, end), &pos, end);
      break;
    case DW_FORM_block:
    case DW_FORM_exprloc:
      read_block(attr, dwarf2_read_uleb(&pos, end), &pos, end);
      break;
    case DW_FORM_block1:
      read_block(attr, dwarf2_read_fixed(be, 1, &pos, end), &pos, end);
      break;
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
      attr->u = dwarf2_read_fixed(be, 1, &pos, end);
      break;
    case DW_FORM_data2:
    case DW_FORM_ref2:
      attr->u = dwarf2_read_fixed(be, 2, &pos, end);
      break;
    case DW_FORM_data4:
    case DW_FORM_ref4:
      attr->u = dwarf2_read_fixed(be, 4, &pos, end);
      break;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      attr->u = dwarf2_read_fixed(be, 8, &pos, end);
      break;
    case DW_FORM_data16:
      // Sixteen bytes do not fit the integer slot, so the value is kept as a block.
      read_block(attr, 16, &pos, end);
      break;
    case DW_FORM_string: {
      const void *nul = std::memchr(pos, 0, static_cast<std::size_t>(end - pos));
      if (nul == nullptr) {
        pos = end;
        break;
      }
      const std::uint8_t *after = static_cast<const std::uint8_t *>(nul) + 1;
      // An empty string leaves str null, as string_in_section does, so callers see it as no name
      // at all.
      if (after - pos > 1) attr->str = reinterpret_cast<const char *>(pos);
      pos = after;
      break;
    }
    case DW_FORM_strp:
      if (resolve)
        attr->str = string_at_offset(unit, unit->file, DWARF2_ROW_STR, &pos, end);
      else
        dwarf2_read_fixed(be, unit->offset_size, &pos, end);
      // The offset must still be consumed, or the next attribute would be read from the wrong
      // place.
      break;
    case DW_FORM_line_strp:
      if (resolve)
        attr->str = string_at_offset(unit, unit->file, DWARF2_ROW_LINE_STR, &pos, end);
      else
        dwarf2_read_fixed(be, unit->offset_size, &pos, end);
      break;
    case DW_FORM_GNU_strp_alt:
      if (resolve)
        attr->str = alt_string_at_offset(unit, &pos, end);
      else
        dwarf2_read_fixed(be, unit->offset_size, &pos, end);
      break;
    case DW_FORM_sdata:
      attr->u = static_cast<std::uint64_t>(dwarf2_read_sleb(&pos, end));
      break;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_loclistx:
    // Only the index is stored; dwarf2_ranges_offset later turns a range-list index into a section
    // offset.
    case DW_FORM_rnglistx:
      attr->u = dwarf2_read_uleb(&pos, end);
      break;
    case DW_FORM_flag_present:
      attr->u = 1;
      break;
    case DW_FORM_implicit_const:
      // Relabelled as an ordinary signed constant, so code that tests the form needs no case for
      // it.
      attr->form = DW_FORM_sdata;
      attr->u = static_cast<std::uint64_t>(implicit_const);
      break;
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4: {
      std::uint64_t index;
      if (form == DW_FORM_strx) index = dwarf2_read_uleb(&pos, end);
      else if (form == DW_FORM_strx3) index = read_uint24(be, &pos, end);
      else index = dwarf2_read_fixed(be, form == DW_FORM_strx1 ? 1 : form == DW_FORM_strx2 ? 2 : 4, &pos, end);
      // The index stays in the integer slot so that a unit DIE naming its
      // string offsets base after this attribute can still resolve it.
      attr->u = index;
      // Without a base str stays null, and the caller must resolve the index from u once the base
      // is known.
      if (resolve && unit->has_str_offsets_base) attr->str = dwarf2_string_at_index(unit, index);
      break;
    }
    case DW_FORM_addrx:
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4: {
      std::uint64_t index;
      if (form == DW_FORM_addrx) index = dwarf2_read_uleb(&pos, end);
      else if (form == DW_FORM_addrx3) index = read_uint24(be, &pos, end);
      else index = dwarf2_read_fixed(be, form == DW_FORM_addrx1 ? 1 : form == DW_FORM_addrx2 ? 2 : 4, &pos, end);
      // The slot holds an address only if the value was resolved and the base is known; otherwise
      // it holds the raw index.
      attr->u = (resolve && unit->has_addr_base) ? dwarf2_address_at_index(unit, index) : index;
      break;
    }
    // The size of an unknown form is unknown too, so nothing after it in the DIE could be located,
    // and reading stops.
    default:
      dwarf2_error(stash, "DWARF error: invalid or unhandled FORM value: %#x", static_cast<unsigned>(form));
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return nullptr;
  }
  return pos;
}
