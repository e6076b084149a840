// Loads and stores of 16-, 24-, 32- and 64-bit integers in either byte
// order at any alignment (the byte-order slots of every target vector), bit
// fields of whole bytes, and the little numeric helpers.

#include "objlib/core_internal.h"
#include "oxl.h"

namespace {

// Memory is reached one byte at a time through these two overloads, which is why the callers'
// pointers need no alignment; the const one keeps loads from writing.
inline const oxl_byte *bytes(const void *p) { return static_cast<const oxl_byte *>(p); }
inline oxl_byte *bytes(void *p) { return static_cast<oxl_byte *>(p); }

// Each step shifts the earlier bytes up, so bytes 12 34 give 0x1234. n may be 0, which gives 0,
// and must not exceed 8.
std::uint64_t load_be(const void *p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | bytes(p)[i];
  return v;
}

std::uint64_t load_le(const void *p, int n) {
  // Starts at the last byte, the most significant one, so that the same shift works: 34 12 gives
  // 0x1234.
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | bytes(p)[i];
  return v;
}

// Fills from the last byte backwards and drops bits that do not fit: 0x12345 with n = 2 stores 23
// 45.
void store_be(std::uint64_t v, void *p, int n) {
  for (int i = n - 1; i >= 0; i--) {
    bytes(p)[i] = static_cast<oxl_byte>(v);
    v >>= 8;
  }
}

void store_le(std::uint64_t v, void *p, int n) {
  for (int i = 0; i < n; i++) {
    bytes(p)[i] = static_cast<oxl_byte>(v);
    v >>= 8;
  }
}

// Expects no bits set above the given width. For 16 bits, 0xFFFE ^ 0x8000 is 0x7FFE, and
// subtracting 0x8000 gives -2; 0x0002 comes back as 2.
std::int64_t sign_extend(std::uint64_t v, int bits) {
  std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

}  // namespace

std::uint64_t oxl_load_be16(const void *p) { return load_be(p, 2); }
std::uint64_t oxl_load_le16(const void *p) { return load_le(p, 2); }
std::int64_t oxl_load_be16_signed(const void *p) { return sign_extend(load_be(p, 2), 16); }
std::int64_t oxl_load_le16_signed(const void *p) { return sign_extend(load_le(p, 2), 16); }
void oxl_store_be16(std::uint64_t v, void *p) { store_be(v, p, 2); }
void oxl_store_le16(std::uint64_t v, void *p) { store_le(v, p, 2); }
std::uint64_t oxl_load_be24(const void *p) { return load_be(p, 3); }
std::uint64_t oxl_load_le24(const void *p) { return load_le(p, 3); }
void oxl_store_be24(std::uint64_t v, void *p) { store_be(v, p, 3); }
void oxl_store_le24(std::uint64_t v, void *p) { store_le(v, p, 3); }
std::uint64_t oxl_load_be32(const void *p) { return load_be(p, 4); }
std::uint64_t oxl_load_le32(const void *p) { return load_le(p, 4); }
std::int64_t oxl_load_be32_signed(const void *p) { return sign_extend(load_be(p, 4), 32); }
std::int64_t oxl_load_le32_signed(const void *p) { return sign_extend(load_le(p, 4), 32); }
void oxl_store_be32(std::uint64_t v, void *p) { store_be(v, p, 4); }
void oxl_store_le32(std::uint64_t v, void *p) { store_le(v, p, 4); }
std::uint64_t oxl_load_be64(const void *p) { return load_be(p, 8); }
std::uint64_t oxl_load_le64(const void *p) { return load_le(p, 8); }
// Eight bytes fill the whole integer, so the cast alone gives the sign.
std::int64_t oxl_load_be64_signed(const void *p) {
  return static_cast<std::int64_t>(load_be(p, 8));
}
std::int64_t oxl_load_le64_signed(const void *p) {
  return static_cast<std::int64_t>(load_le(p, 8));
}
void oxl_store_be64(std::uint64_t v, void *p) { store_be(v, p, 8); }
void oxl_store_le64(std::uint64_t v, void *p) { store_le(v, p, 8); }

// A short write counts as failure.
bool oxl_write_be32(oxl *abfd, std::uint64_t value) {
  oxl_byte buf[4];
  oxl_store_be32(value, buf);
  return oxl_write_bytes(buf, 4, abfd) == 4;
}

void oxl_put_bits(std::uint64_t value, void *buffer, int bits, bool big_endian) {
  // Zero bits pass the test and store nothing, while a width such as 12 is an internal error.
  if (bits % 8 != 0 || bits < 0 || bits > 64)
    OXL_INTERNAL_ERROR("oxl", "void oxl_put_bits(uint64_t, void *, int, _Bool)");
  int n = bits / 8;
  if (big_endian)
    store_be(value, buffer, n);
  else
    store_le(value, buffer, n);
}

std::uint64_t oxl_get_bits(const void *buffer, int bits, bool big_endian) {
  if (bits % 8 != 0 || bits < 0 || bits > 64)
    OXL_INTERNAL_ERROR("oxl", "uint64_t oxl_get_bits(const void *, int, _Bool)");
  int n = bits / 8;
  return big_endian ? load_be(buffer, n) : load_le(buffer, n);
}

// Counts the bits of n - 1, which keeps exact powers exact: 8 gives 7 and so 3, while 9 gives 8
// and so 4. Both 0 and 1 give 0.
unsigned int oxl_ceil_log2(oxl_vma n) {
  if (n <= 1) return 0;
  unsigned int k = 0;
  oxl_vma v = n - 1;
  while (v != 0) {
    k++;
    v >>= 1;
  }
  return k;
}

// Takes seven bits per byte, lowest group first: E5 8E 26 gives 624485. There is no end pointer,
// so the caller must know that a byte with a clear top bit follows.
oxl_vma oxl_read_uleb128(const oxl_byte *buf, unsigned int *bytes_read) {
  oxl_vma result = 0;
  unsigned int shift = 0, n = 0;
  oxl_byte b;
  do {
    b = buf[n++];
    // A shift of 64 or more is undefined in C++; groups beyond that are dropped, yet still
    // consumed and counted.
    if (shift < 64) result |= static_cast<oxl_vma>(b & 0x7f) << shift;
    shift += 7;
  } while ((b & 0x80) != 0);
  *bytes_read = n;
  return result;
}

oxl_signed_vma oxl_read_sleb128(const oxl_byte *buf, unsigned int *bytes_read) {
  oxl_vma result = 0;
  unsigned int shift = 0, n = 0;
  oxl_byte b;
  do {
    b = buf[n++];
    if (shift < 64) result |= static_cast<oxl_vma>(b & 0x7f) << shift;
    shift += 7;
  } while ((b & 0x80) != 0);
  // Bit 0x40 of the last byte is the sign. The single byte 7F gives 0x7F with all higher bits set,
  // which is -1.
  if (shift < 64 && (b & 0x40) != 0) result |= ~oxl_vma{0} << shift;
  *bytes_read = n;
  return static_cast<oxl_signed_vma>(result);
}

// The do loop makes 0 take one byte; 300 becomes AC 02.
oxl_byte *oxl_write_uleb128(oxl_byte *p, const oxl_byte *end, oxl_vma value) {
  do {
    // end is the last byte that may be written, not one past it. On null, the bytes before it have
    // already been stored.
    if (p > end) return nullptr;
    oxl_byte c = value & 0x7f;
    value >>= 7;
    if (value != 0) c |= 0x80;
    *p++ = c;
  } while (value != 0);
  return p;
}

// Stops at end even in mid-number, then returns what was gathered with no sign of the truncation.
// An empty range gives 0 and leaves the cursor in place.
oxl_vma _oxl_read_leb128_bounded(oxl *, const oxl_byte **cursor, bool is_signed,
                                 const oxl_byte *end) {
  const oxl_byte *p = *cursor;
  oxl_vma result = 0;
  unsigned int shift = 0;
  oxl_byte b = 0;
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
