// Loads and stores of 16-, 24-, 32- and 64-bit integers in either byte
// order at any alignment (the byte-order slots of every target vector), bit
// fields of whole bytes, and the little numeric helpers.

#include <bit>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

namespace {

// Integers are moved between raw memory and 64-bit values in a chosen byte order. The fixed-width
// entry points call the little- or big-endian templates, which build on a native-access layer that
// hides the host's order; signed loads then pass through a sign extension where the width is below
// 64. Fields whose width is known only at run time are handled byte by byte instead. The LEB128
// readers and writer work on groups of seven bits, lowest group first. No state is kept between
// calls.
inline const oxl_byte *bytes(const void *p) { return static_cast<const oxl_byte *>(p); }
inline oxl_byte *bytes(void *p) { return static_cast<oxl_byte *>(p); }

// The width is a template argument so that each slot compiles to a single
// load with a byte swap instead of a loop over the bytes.
template <int n>
std::uint64_t load_native(const void *p) {
  // The result is the little-endian reading of the bytes on either kind of host, which the callers
  // below rely on. Copying with memcpy allows any alignment.
  if constexpr (n == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return std::endian::native == std::endian::little ? v : __builtin_bswap16(v);
  } else if constexpr (n == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return std::endian::native == std::endian::little ? v : __builtin_bswap32(v);
  } else {
    static_assert(n == 8);
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
  }
}

// The little-endian value of the n bytes at p.
template <int n>
std::uint64_t load_le(const void *p) {
  if constexpr (n == 3) {
    // Three separate byte reads never touch a fourth byte, which may lie outside the buffer. Bytes
    // 01 02 03 give 0x030201.
    return std::uint64_t{bytes(p)[0]} | std::uint64_t{bytes(p)[1]} << 8 | std::uint64_t{bytes(p)[2]} << 16;
  } else {
    return load_native<n>(p);
  }
}

// Since load_native already yields the little-endian value, one unconditional swap gives the
// big-endian one on any host: bytes 12 34 load as 0x3412 and become 0x1234.
template <int n>
std::uint64_t load_be(const void *p) {
  if constexpr (n == 3) {
    return std::uint64_t{bytes(p)[0]} << 16 | std::uint64_t{bytes(p)[1]} << 8 | std::uint64_t{bytes(p)[2]};
  } else if constexpr (n == 2) {
    return __builtin_bswap16(static_cast<std::uint16_t>(load_native<2>(p)));
  } else if constexpr (n == 4) {
    return __builtin_bswap32(static_cast<std::uint32_t>(load_native<4>(p)));
  } else {
    return __builtin_bswap64(load_native<8>(p));
  }
}

// Counterpart of load_native: the low n bytes of v land in memory least significant first on
// either host, and higher bits are dropped.
template <int n>
void store_native(std::uint64_t v, void *p) {
  if constexpr (n == 2) {
    auto w = static_cast<std::uint16_t>(v);
    if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap16(w);
    std::memcpy(p, &w, 2);
  } else if constexpr (n == 4) {
    auto w = static_cast<std::uint32_t>(v);
    if constexpr (std::endian::native != std::endian::little) w = __builtin_bswap32(w);
    std::memcpy(p, &w, 4);
  } else {
    static_assert(n == 8);
    if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
}

// Stores the low n bytes of v at p, least significant first.
template <int n>
void store_le(std::uint64_t v, void *p) {
  if constexpr (n == 3) {
    for (int i = 0; i < 3; i++, v >>= 8) bytes(p)[i] = static_cast<oxl_byte>(v);
  } else {
    store_native<n>(v, p);
  }
}

// Swapping before a little-endian store leaves the most significant byte first. The 3-byte case
// fills from the last byte backwards, so 0x010203 is stored as 01 02 03.
template <int n>
void store_be(std::uint64_t v, void *p) {
  if constexpr (n == 3) {
    for (int i = 2; i >= 0; i--, v >>= 8) bytes(p)[i] = static_cast<oxl_byte>(v);
  } else if constexpr (n == 2) {
    store_native<2>(__builtin_bswap16(static_cast<std::uint16_t>(v)), p);
  } else if constexpr (n == 4) {
    store_native<4>(__builtin_bswap32(static_cast<std::uint32_t>(v)), p);
  } else {
    store_native<8>(__builtin_bswap64(v), p);
  }
}

// Needs bits from 1 to 64 and a v with nothing set above them. For 16 bits, 0xFFFE ^ 0x8000 is
// 0x7FFE, and subtracting 0x8000 gives -2; 0x7FFE goes to 0xFFFE and back to 0x7FFE.
std::int64_t sign_extend(std::uint64_t v, int bits) {
  std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

}  // namespace

std::uint64_t oxl_load_be16(const void *p) { return load_be<2>(p); }
std::uint64_t oxl_load_le16(const void *p) { return load_le<2>(p); }
std::int64_t oxl_load_be16_signed(const void *p) { return sign_extend(load_be<2>(p), 16); }
std::int64_t oxl_load_le16_signed(const void *p) { return sign_extend(load_le<2>(p), 16); }
void oxl_store_be16(std::uint64_t v, void *p) { store_be<2>(v, p); }
void oxl_store_le16(std::uint64_t v, void *p) { store_le<2>(v, p); }
std::uint64_t oxl_load_be24(const void *p) { return load_be<3>(p); }
std::uint64_t oxl_load_le24(const void *p) { return load_le<3>(p); }
void oxl_store_be24(std::uint64_t v, void *p) { store_be<3>(v, p); }
void oxl_store_le24(std::uint64_t v, void *p) { store_le<3>(v, p); }
std::uint64_t oxl_load_be32(const void *p) { return load_be<4>(p); }
std::uint64_t oxl_load_le32(const void *p) { return load_le<4>(p); }
std::int64_t oxl_load_be32_signed(const void *p) { return sign_extend(load_be<4>(p), 32); }
std::int64_t oxl_load_le32_signed(const void *p) { return sign_extend(load_le<4>(p), 32); }
void oxl_store_be32(std::uint64_t v, void *p) { store_be<4>(v, p); }
void oxl_store_le32(std::uint64_t v, void *p) { store_le<4>(v, p); }
std::uint64_t oxl_load_be64(const void *p) { return load_be<8>(p); }
std::uint64_t oxl_load_le64(const void *p) { return load_le<8>(p); }
std::int64_t oxl_load_be64_signed(const void *p) {
  // All 64 bits are already present, so the cast alone gives the sign.
  return static_cast<std::int64_t>(load_be<8>(p));
}
std::int64_t oxl_load_le64_signed(const void *p) {
  return static_cast<std::int64_t>(load_le<8>(p));
}
void oxl_store_be64(std::uint64_t v, void *p) { store_be<8>(v, p); }
void oxl_store_le64(std::uint64_t v, void *p) { store_le<8>(v, p); }

bool oxl_write_be32(oxl *handle, std::uint64_t value) {
  oxl_byte buf[4];
  oxl_store_be32(value, buf);
  // A short write counts as failure.
  return oxl_write_bytes(buf, 4, handle) == 4;
}

void oxl_put_bits(std::uint64_t value, void *buffer, int bits, bool big_endian) {
  // Only whole bytes up to 64 bits are accepted; a width of 0 passes and writes nothing.
  if (bits % 8 != 0 || bits < 0 || bits > 64)
    OXL_INTERNAL_ERROR_AT("oxl", "void oxl_put_bits(uint64_t, void *, int, _Bool)");
  int n = bits / 8;
  // Both loops take the lowest byte of value first and differ only in which end of the buffer they
  // start from. Bits of value beyond the field are dropped.
  if (big_endian)
    for (int i = n - 1; i >= 0; i--, value >>= 8) bytes(buffer)[i] = static_cast<oxl_byte>(value);
  else
    for (int i = 0; i < n; i++, value >>= 8) bytes(buffer)[i] = static_cast<oxl_byte>(value);
}

std::uint64_t oxl_get_bits(const void *buffer, int bits, bool big_endian) {
  if (bits % 8 != 0 || bits < 0 || bits > 64)
    OXL_INTERNAL_ERROR_AT("oxl", "uint64_t oxl_get_bits(const void *, int, _Bool)");
  int n = bits / 8;
  std::uint64_t v = 0;
  // Bytes are taken from the most significant down, so each shift makes room for the next:
  // big-endian 12 34 goes from 0x12 to 0x1234. The result is not sign-extended.
  if (big_endian)
    for (int i = 0; i < n; i++) v = (v << 8) | bytes(buffer)[i];
  else
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | bytes(buffer)[i];
  return v;
}

// Gives the smallest k for which 2 to the power k is at least n; 0 and 1 both give 0.
unsigned int oxl_ceil_log2(oxl_vma n) {
  if (n <= 1) return 0;
  unsigned int k = 0;
  // Counting the bits of n - 1 keeps exact powers from rounding up: 8 becomes 7, three bits, while
  // 9 becomes 8, four bits.
  oxl_vma v = n - 1;
  while (v != 0) {
    k++;
    v >>= 1;
  }
  return k;
}

namespace {

// The groups of one LEB128 number: their value bits (those past 64 bits
// dropped), the shift past the last group, and that group's byte.
struct leb128_groups {
  oxl_vma bits = 0;
  unsigned int shift = 0;
  oxl_byte last = 0;
};

// Reading ends only at a byte without the 0x80 flag, so the caller must know that the buffer holds
// one. Bytes E5 8E 26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485, with 3 bytes read.
inline leb128_groups read_leb128_groups(const oxl_byte *buf, unsigned int *bytes_read) {
  leb128_groups g;
  unsigned int n = 0;
  do {
    g.last = buf[n++];
    // Shifting by 64 or more is undefined, so later groups only add to the length. The tenth
    // group, at shift 63, keeps just its lowest bit.
    if (g.shift < 64) g.bits |= static_cast<oxl_vma>(g.last & 0x7f) << g.shift;
    g.shift += 7;
  } while ((g.last & 0x80) != 0);
  *bytes_read = n;
  return g;
}

}  // namespace

oxl_vma oxl_read_uleb128(const oxl_byte *buf, unsigned int *bytes_read) {
  return read_leb128_groups(buf, bytes_read).bits;
}

oxl_signed_vma oxl_read_sleb128(const oxl_byte *buf, unsigned int *bytes_read) {
  leb128_groups g = read_leb128_groups(buf, bytes_read);
  // Bit 0x40 of the last group is the sign. The single byte 7E leaves shift at 7, and filling the
  // bits above turns 0x7E into -2. At a shift of 64 or more no bits are left to fill.
  if (g.shift < 64 && (g.last & 0x40) != 0) g.bits |= ~oxl_vma{0} << g.shift;
  return static_cast<oxl_signed_vma>(g.bits);
}

oxl_byte *oxl_write_uleb128(oxl_byte *p, const oxl_byte *end, oxl_vma value) {
  // The test comes last so that 0 still produces one byte. 300 is written as AC 02: its low seven
  // bits 0x2C with the continuation flag, then 2.
  do {
    if (p > end) return nullptr;
    oxl_byte c = value & 0x7f;
    value >>= 7;
    if (value != 0) c |= 0x80;
    *p++ = c;
  } while (value != 0);
  return p;
}

oxl_vma _oxl_read_leb128_bounded(oxl *, const oxl_byte **cursor, bool is_signed,
                                 const oxl_byte *end) {
  const oxl_byte *p = *cursor;
  oxl_vma result = 0;
  unsigned int shift = 0;
  // Starting at 0 gives the sign test below a defined byte when the range is empty; the result is
  // then 0 and the cursor does not move.
  oxl_byte b = 0;
  // Reaching end also stops the loop, in which case the result holds the groups gathered so far
  // and the cursor is left at end.
  while (p < end) {
    b = *p++;
    if (shift < 64) result |= static_cast<oxl_vma>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  *cursor = p;
  if (is_signed && shift < 64 && (b & 0x40) != 0) result |= ~oxl_vma{0} << shift;
  return result;
}
