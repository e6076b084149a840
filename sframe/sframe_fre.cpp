// Reading FREs: one FRE from its bytes, the FREs of an FDE by index or by
// address, and the values an FRE carries.

#include <cstring>

#include "sframe/sframe_internal.h"

namespace {

// The start address of an FRE, unsigned, in host order.
std::uint32_t load_start_addr(const std::uint8_t *p, std::size_t width) {
  // A single byte has no byte order or alignment; the wider cases go through memcpy since rows are
  // packed back to back.
  if (width == 1) return p[0];
  if (width == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether an FRE starting at start lies inside a function of size func_size
// (a function of size 0 has its one FRE at 0).
bool inside_function(std::uint32_t start, std::uint32_t func_size) {
  // The same rule sframe_encoder_add_fre applies when a row is added.
  return func_size == 0 ? start == 0 : start < func_size;
}

// Offset index of an FRE, sign-extended from its stored size.
std::int32_t offset_at(const sframe_row_entry *fre, unsigned index, int *errp) {
  // -1 can also be a genuine offset, so callers have to look at errp to tell a failure from a
  // value.
  if (fre == nullptr || !sframe_fre_info_valid(fre->fre_info)) {
    sframe_set_error(errp, SFRAME_E_FRE);
    return -1;
  }
  if (index >= sframe_fre_info_offset_count(fre->fre_info)) {
    sframe_set_error(errp, SFRAME_E_NO_OFFSET);
    return -1;
  }
  const std::uint8_t *p = fre->stack_offsets;
  std::int32_t value;
  switch (sframe_fre_info_offset_size(fre->fre_info)) {
    case SFRAME_FRE_OFFSET_1B:
      // The cast to a signed byte does the sign extension: a stored 0xF0 comes back as -16, not
      // 240.
      value = static_cast<std::int8_t>(p[index]);
      break;
    case SFRAME_FRE_OFFSET_2B: {
      std::int16_t v;
      std::memcpy(&v, p + index * 2, 2);
      value = v;
      break;
    }
    default:
      std::memcpy(&value, p + index * 4, 4);
      break;
  }
  sframe_set_error(errp, 0);
  return value;
}

// The header's fixed offset when it has one (the FRE then carries none),
// else the FRE's offset at index.
std::int32_t fixed_or_offset(std::int8_t fixed, const sframe_row_entry *fre, unsigned index, int *errp) {
  // Zero stands for no fixed offset. When there is one, fre is not looked at, so even a NULL row
  // gives a result.
  if (fixed == 0) return offset_at(fre, index, errp);
  sframe_set_error(errp, 0);
  return fixed;
}

std::int32_t missing_decoder(int *errp) {
  sframe_set_error(errp, SFRAME_E_ARGUMENT);
  return -1;
}

}  // namespace

// Decodes one row from at most avail bytes and reports its length, which callers add to their
// position to reach the next row. The row and its length are written only after every check has
// passed.
int sframe_decode_fre(const std::uint8_t *bytes, std::size_t avail, sframe_row_entry *fre, unsigned fre_type,
                      std::size_t *fre_size) {
  if (bytes == nullptr || fre == nullptr || fre_size == nullptr) return -1;
  const std::size_t addr_size = sframe_fre_addr_size(fre_type);
  // The info byte sits right after the address, so room for both is confirmed before it is read.
  // This also keeps the subtraction in the later length check from wrapping.
  if (addr_size == 0 || avail < addr_size + 1) return -1;
  const std::uint8_t info = bytes[addr_size];
  if (!sframe_fre_info_valid(info)) return -1;
  const std::size_t offset_bytes = sframe_fre_offset_bytes(info);
  if (avail - addr_size - 1 < offset_bytes) return -1;
  fre->fre_start_addr = load_start_addr(bytes, addr_size);
  fre->fre_info = info;
  // Rows with few offsets leave the tail of the array at zero instead of old contents.
  std::memset(fre->stack_offsets, 0, sizeof fre->stack_offsets);
  std::memcpy(fre->stack_offsets, bytes + addr_size + 1, offset_bytes);
  sframe_trace("offset_size =  %u\n", sframe_fre_info_offset_size(info));
  *fre_size = addr_size + 1 + offset_bytes;
  return 0;
}

// Rows differ in length and have no index, so reaching row k means decoding all the rows before
// it. The cost grows with k, and a bad row on the way fails the call.
int sframe_decoder_get_fre(const sframe_decoder_state *decoder, std::uint32_t i, std::uint32_t k,
                           sframe_row_entry *fre) {
  if (decoder == nullptr || fre == nullptr || i >= decoder->header.fde_count || decoder->fdes == nullptr)
    return -1;
  const sframe_function_entry &fde = decoder->fdes[i];
  if (fde.fre_count == 0 || k >= fde.fre_count || decoder->fres == nullptr) return -1;
  // Keeps fre_bytes - pos from wrapping. An offset equal to fre_bytes passes here, but the first
  // decode then has no bytes and fails.
  if (fde.first_fre_offset > decoder->fre_bytes) return -1;

  const unsigned fre_type = sframe_func_info_fre_type(fde.func_info);
  std::size_t pos = fde.first_fre_offset;
  sframe_row_entry entry;
  for (std::uint32_t j = 0;; j++) {
    std::size_t fre_size;
    if (sframe_decode_fre(decoder->fres + pos, decoder->fre_bytes - pos, &entry, fre_type, &fre_size) != 0)
      return -1;
    if (j == k) break;
    pos += fre_size;
  }
  // Only the requested row is checked against the function's size, and the caller's row is filled
  // in after that.
  if (!inside_function(entry.fre_start_addr, fde.sfde_func_size)) return -1;
  *fre = entry;
  return 0;
}

// Finds the function by binary search, then walks its rows until one covers pc. The search needs
// FDEs in ascending start order and takes the sorted flag as the sign of it.
int sframe_decoder_fre_for_pc(const sframe_decoder_state *decoder, std::int32_t pc, sframe_row_entry *fre) {
  if (decoder == nullptr || fre == nullptr || decoder->header.fde_count == 0 || decoder->fdes == nullptr ||
      (decoder->header.flags & SFRAME_F_FDE_SORTED) == 0)
    return -1;

  // The FDE with the greatest start at or below pc.
  const std::int64_t count = decoder->header.fde_count;
  const sframe_function_entry *fde = nullptr;
  std::int64_t lo = 0;
  // hi starts one past the last FDE, yet mid stays below count, because the loop leaves as soon as
  // lo reaches count.
  std::int64_t hi = count;
  while (hi >= lo) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const std::int32_t start = decoder->fdes[mid].func_start;
    if (start == pc) {
      fde = &decoder->fdes[mid];
      break;
    }
    if (start > pc) {
      hi = mid - 1;
      continue;
    }
    lo = mid + 1;
    if (lo >= count) {
      fde = &decoder->fdes[count - 1];
      break;
    }
    // pc is above the start at mid and below the next one, so mid is the answer. With starts 0,
    // 100 and 200 and pc 150, the search settles on 100. A pc below the first start runs hi under
    // lo and leaves fde NULL.
    if (pc < decoder->fdes[lo].func_start) {
      fde = &decoder->fdes[mid];
      break;
    }
  }
  if (fde == nullptr || fde->fre_count == 0 || decoder->fres == nullptr) return -1;
  const bool pc_mask = sframe_func_info_fde_type(fde->func_info) == SFRAME_FDE_TYPE_PCMASK;
  // A zero repeat size would make the remainder taken in the row loop divide by zero.
  if (pc_mask && fde->repeat_size == 0) return -1;
  if (fde->first_fre_offset > decoder->fre_bytes) return -1;

  // Each FRE reaches up to the next one's start, the last to the function's end.
  const unsigned fre_type = sframe_func_info_fre_type(fde->func_info);
  const std::uint8_t *block = decoder->fres;
  std::size_t pos = fde->first_fre_offset;
  sframe_row_entry current;
  std::size_t size;
  if (sframe_decode_fre(block + pos, decoder->fre_bytes - pos, &current, fre_type, &size) != 0) return -1;
  pos += size;
  // Held in 64 bits so that adding a row's start or the function's size cannot overflow.
  const std::int64_t func_start = fde->func_start;
  // No row describes addresses before the first one, so the walk can be skipped.
  if (!pc_mask && pc < func_start + current.fre_start_addr) return -1;
  // The repeating block's rows hold only inside the function; past its end
  // the address belongs to no function this FDE describes.
  if (pc_mask && (pc < func_start || pc >= func_start + fde->sfde_func_size)) return -1;
  for (std::uint32_t j = 0; j < fde->fre_count; j++) {
    sframe_row_entry next{};
    // The last row has no successor, so its reach is the function's size. With size 50 and rows at
    // 0, 4 and 20, they cover 0 to 3, 4 to 19 and 20 to 49.
    std::int64_t end = fde->sfde_func_size;
    if (j + 1 < fde->fre_count) {
      // The next row is needed for its start address, so if it cannot be decoded the lookup fails
      // even when pc might lie in the current row.
      if (sframe_decode_fre(block + pos, decoder->fre_bytes - pos, &next, fre_type, &size) != 0) return -1;
      pos += size;
      end = next.fre_start_addr;
    }
    const bool covers = pc_mask ? pc % std::int64_t{fde->repeat_size} >= current.fre_start_addr &&
                                      pc % std::int64_t{fde->repeat_size} < end
                                : func_start + current.fre_start_addr <= pc && pc < func_start + end;
    if (covers) {
      *fre = current;
      return 0;
    }
    current = next;
  }
  // Reached when no row covers pc, for instance when pc lies in a gap after the end of the
  // function found.
  return -1;
}

// On a NULL row the result is 255 and errp carries the error.
std::uint8_t sframe_fre_base_register(const sframe_row_entry *fre, int *errp) {
  if (fre == nullptr) {
    sframe_set_error(errp, SFRAME_E_FRE);
    return 255;
  }
  sframe_set_error(errp, 0);
  return sframe_fre_info_base_reg(fre->fre_info);
}

// The CFA offset is always the row's first one; the decoder is not needed because the header has
// no say in it.
std::int32_t sframe_fre_cfa_offset_value(const sframe_decoder_state *, const sframe_row_entry *fre, int *errp) {
  return offset_at(fre, 0, errp);
}

// The FP offset follows the CFA offset, and the RA offset when the header
// fixes none.
std::int32_t sframe_fre_fp_offset_value(const sframe_decoder_state *decoder, const sframe_row_entry *fre,
                                        int *errp) {
  if (decoder == nullptr) return missing_decoder(errp);
  const sframe_section_header &h = decoder->header;
  // The CFA takes index 0. With a fixed RA offset the row stores no RA, so FP moves up to index 1;
  // otherwise RA is at 1 and FP at 2.
  return fixed_or_offset(h.fixed_fp_offset, fre, h.fixed_ra_offset == 0 ? 2 : 1, errp);
}

std::int32_t sframe_fre_ra_offset_value(const sframe_decoder_state *decoder, const sframe_row_entry *fre,
                                        int *errp) {
  if (decoder == nullptr) return missing_decoder(errp);
  // With no fixed RA offset, a row holding only the CFA offset has nothing at index 1, and the
  // call reports SFRAME_E_NO_OFFSET.
  return fixed_or_offset(decoder->header.fixed_ra_offset, fre, 1, errp);
}

// A NULL or invalid row also returns true, so the answer means something only when errp reports 0.
bool sframe_fre_ra_is_mangled(const sframe_decoder_state *, const sframe_row_entry *fre, int *errp) {
  if (fre == nullptr || !sframe_fre_info_valid(fre->fre_info)) {
    sframe_set_error(errp, SFRAME_E_FRE);
    return true;
  }
  sframe_set_error(errp, 0);
  return sframe_fre_info_mangled_ra(fre->fre_info);
}

// Picks a start-address width by function size: 0xff gives one byte, 0x100 two and 0x10000 four.
// Row starts lie below the function's size, so they fit the width chosen in these ranges.
unsigned sframe_fre_type_for_size(std::uint64_t func_size) {
  if (func_size < 0x100) return SFRAME_FRE_TYPE_ADDR1;
  if (func_size < 0x10000) return SFRAME_FRE_TYPE_ADDR2;
  if (func_size < 0x100000000) return SFRAME_FRE_TYPE_ADDR4;
  return SFRAME_FRE_TYPE_ADDR1;
}
