// The scanning engine of `strings`.
//
// Every input goes through one loop: bytes are read into a block buffer,
// each 64-byte chunk is turned into two bit masks (which bytes belong to a
// string character, and where each character starts), and runs are found
// with bit operations on those masks. Only runs long enough to print cost
// any work per byte. Characters of 16 and 32 bits and UTF-8 sequences fit
// the same scheme: a character may reach up to three bytes beyond its chunk,
// so the loop always keeps three bytes of look-ahead in the buffer (real
// bytes, or padding at the end of the input).
//
// The 16- and 32-bit scans find exactly the runs of the byte-by-byte scan
// that steps one byte on after each rejected character: a string character
// at offset p rules out one at p+1 .. p+width-1 (those would need a zero
// byte to be printable), so the runs are the maximal chains of string
// characters width bytes apart, and chains never share a byte.
#include "tools/strings_scan.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "tools/strings_mapped_input.h"
#include "tools/strings_settings.h"
#include "util/char_class.h"
#include "util/digits.h"
#include "util/xmalloc.h"

namespace {

constexpr std::size_t CHUNK = 64;
constexpr std::size_t LOOKAHEAD = 3;
// Pads the input's end: no string character, no zero byte, no UTF-8 byte.
constexpr oxl_byte PAD_BYTE = 0x01;

std::size_t read_block_size = std::size_t{1} << 18;

// The descriptor under a stream that is a regular file and whose own buffer
// holds nothing yet, so that reading the descriptor from its current
// position gives the bytes the stream would give, a block a call; -1 for
// any other stream, which is read through the C library. *at is that
// position and *size the file's size when it was looked at.
int direct_read_descriptor(std::FILE *stream, std::uint64_t *at, std::uint64_t *size) {
  if (stream == nullptr)
    return -1;
  const int fd = fileno(stream);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return -1;
  const off_t where = lseek(fd, 0, SEEK_CUR);
  if (where < 0 || ftello(stream) != where)
    return -1;
  *at = static_cast<std::uint64_t>(where);
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Files holding at least this many bytes after the stream's position are
// scanned through a mapping; below it one read or a few cost less than
// mapping and unmapping.
std::uint64_t map_threshold = std::uint64_t{1} << 20;

// ---------------------------------------------------------------------------
// Output: one buffer in front of the output stream, so that a run costs a
// memcpy rather than a stdio call per character.
// ---------------------------------------------------------------------------

std::FILE *output_stream = nullptr;
constexpr std::size_t OUT_CAPACITY = std::size_t{1} << 16;
char out_buf[OUT_CAPACITY];
std::size_t out_used = 0;

void out_drain() {
  if (out_used != 0) {
    std::fwrite(out_buf, 1, out_used, output_stream != nullptr ? output_stream : stdout);
    out_used = 0;
  }
}

inline __attribute__((always_inline)) void out_bytes(const void *data, std::size_t n) {
  if (n > OUT_CAPACITY - out_used) {
    out_drain();
    if (n >= OUT_CAPACITY) {
      std::fwrite(data, 1, n, output_stream != nullptr ? output_stream : stdout);
      return;
    }
  }
  std::memcpy(out_buf + out_used, data, n);
  out_used += n;
}

inline void out_byte(char c) {
  if (out_used == OUT_CAPACITY)
    out_drain();
  out_buf[out_used++] = c;
}

// Bytes of the input buffer, which has at least 64 readable bytes after any
// run inside a chunk: short runs are copied with one fixed-size move.
inline __attribute__((always_inline)) void out_buffer_bytes(const oxl_byte *data, std::size_t n) {
  if (n <= 64 && OUT_CAPACITY - out_used >= 64) {
    std::memcpy(out_buf + out_used, data, 64);
    out_used += n;
    return;
  }
  out_bytes(data, n);
}

void out_text(const char *s) { out_bytes(s, std::strlen(s)); }

// Two hexadecimal digits for every byte value.
struct hex_pairs {
  char text[256][2];
  constexpr hex_pairs() : text() {
    for (int i = 0; i < 256; ++i) {
      text[i][0] = "0123456789abcdef"[i >> 4];
      text[i][1] = "0123456789abcdef"[i & 15];
    }
  }
};
constexpr hex_pairs hex_pair_table;

// The hexadecimal digits of v, without leading zeros, ending at `end`:
// two a step.
inline char *hex_digits_before(char *end, std::uint64_t v) {
  while (v > 0xff) {
    end -= 2;
    std::memcpy(end, hex_pair_table.text[v & 0xff], 2);
    v >>= 8;
  }
  if (v > 0xf) {
    end -= 2;
    std::memcpy(end, hex_pair_table.text[v], 2);
  } else {
    *--end = "0123456789abcdef"[v];
  }
  return end;
}

// "%7lo " / "%7ld " / "%7lx ": the offset right-aligned in seven columns.
// Written straight into the buffer with copies of fixed size: a prefix
// comes with every run printed, and a copy of a few bytes whose length is
// known only here costs a library call.
void out_offset(std::uint64_t value, int radix) {
  // The digits end at DIGITS_END; the bytes after them are copied too.
  constexpr std::size_t DIGITS_END = 24;
  char digits[2 * DIGITS_END] = {};
  char *end = digits + DIGITS_END;
  char *p;
  if (radix == 10) {
    // %ld of a 64-bit offset: offsets beyond 2^63 read as negative.
    auto v = static_cast<std::int64_t>(value);
    bool negative = v < 0;
    p = digits_before<10>(end, negative ? 0 - value : value);
    if (negative)
      *--p = '-';
  } else if (radix == 16) {
    p = hex_digits_before(end, value);
  } else {
    p = digits_before<8>(end, value);
  }
  const auto n = static_cast<std::size_t>(end - p);  // 23 at most: 22 octal digits and a sign
  const std::size_t pad = n < 7 ? 7 - n : 0;
  if (OUT_CAPACITY - out_used < 8 + DIGITS_END)
    out_drain();
  char *o = out_buf + out_used;
  std::memset(o, ' ', 8);
  std::memcpy(o + pad, p, DIGITS_END);
  o[pad + n] = ' ';
  out_used += pad + n + 1;
}

// ---------------------------------------------------------------------------
// Byte classes
// ---------------------------------------------------------------------------

// utf8_escape is utf8 whose sequences are written as plain \u escapes, the
// commonest display, which gets its own copy of the loop.
enum class scan_kind { narrow, wide2_le, wide2_be, wide4_le, wide4_be, utf8, utf8_escape, utf8_invalid };

enum : std::uint8_t {
  CLS_STRING = 1,  // a string character on its own (the low byte of a wide one)
  CLS_ZERO = 2,
  CLS_CONT = 4,    // UTF-8 continuation byte
  CLS_LEAD1 = 8,   // UTF-8 lead with one continuation byte
  CLS_LEAD2 = 16,
  CLS_LEAD3 = 32,
};

// The classes as inclusive byte ranges, for the vector classifier.
struct byte_range {
  std::uint8_t lo, hi;
};

struct class_setup {
  std::uint8_t table[256];
  byte_range string_ranges[3];
  int string_range_count;
#if defined(__SSE2__)
  // The ranges as vector constants for in_range.
  __m128i range_bias[3];
  __m128i range_limit[3];
#endif
};

// A byte x lies in [lo, lo + span] when x + (0x80 - lo), read as a signed
// byte, is below -128 + span + 1: one addition and one comparison. The
// limit wraps to 0 for span 0x7f, the widest range used here.
inline constexpr char range_bias_of(byte_range r) { return static_cast<char>(0x80 - r.lo); }
inline constexpr char range_limit_of(byte_range r) { return static_cast<char>(r.hi - r.lo + 1 - 128); }

class_setup make_class_setup(scan_kind kind, bool high_bytes_are_text, bool whole_whitespace) {
  class_setup cs{};
  int n = 0;
  cs.string_ranges[n++] = {0x20, 0x7e};
  cs.string_ranges[n++] = whole_whitespace ? byte_range{9, 13} : byte_range{9, 9};
  bool high = high_bytes_are_text && kind == scan_kind::narrow;
  if (high)
    cs.string_ranges[n++] = {0x80, 0xff};
  cs.string_range_count = n;
#if defined(__SSE2__)
  for (int i = 0; i < n; ++i) {
    cs.range_bias[i] = _mm_set1_epi8(range_bias_of(cs.string_ranges[i]));
    cs.range_limit[i] = _mm_set1_epi8(range_limit_of(cs.string_ranges[i]));
  }
#endif
  for (int c = 0; c < 256; ++c) {
    std::uint8_t cls = 0;
    if (c == 9 || cc_is_print(c) || (whole_whitespace && cc_is_space(c)) || (high && c > 127))
      cls |= CLS_STRING;
    if (c == 0)
      cls |= CLS_ZERO;
    if (c >= 0x80 && c <= 0xbf)
      cls |= CLS_CONT;
    else if (c >= 0xc0 && c <= 0xdf)
      cls |= CLS_LEAD1;
    else if (c >= 0xe0 && c <= 0xef)
      cls |= CLS_LEAD2;
    else if (c >= 0xf0)
      cls |= CLS_LEAD3;
    cs.table[c] = cls;
  }
  return cs;
}

// The last setup built, kept because `strings -d` scans every section on
// its own: building the byte table costs about as much as scanning a few
// kilobytes, more than many sections hold.
const class_setup &cached_class_setup(scan_kind kind, bool high_bytes_are_text, bool whole_whitespace) {
  struct cache_entry {
    bool valid;
    scan_kind kind;
    bool high_bytes_are_text;
    bool whole_whitespace;
    class_setup setup;
  };
  static cache_entry cache{};
  if (!cache.valid || cache.kind != kind || cache.high_bytes_are_text != high_bytes_are_text ||
      cache.whole_whitespace != whole_whitespace) {
    cache.setup = make_class_setup(kind, high_bytes_are_text, whole_whitespace);
    cache.kind = kind;
    cache.high_bytes_are_text = high_bytes_are_text;
    cache.whole_whitespace = whole_whitespace;
    cache.valid = true;
  }
  return cache.setup;
}

// Per-chunk masks: bit i stands for byte i of the chunk.
struct chunk_classes {
  std::uint64_t string, zero, cont, lead1, lead2, lead3;
};

#if defined(__SSE2__)
inline __attribute__((always_inline)) __m128i in_range(__m128i x, __m128i bias, __m128i limit) {
  return _mm_cmpgt_epi8(limit, _mm_add_epi8(x, bias));
}

inline __attribute__((always_inline)) std::uint64_t bits_of(__m128i m) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(m)) & 0xffffu;
}

// The masks of 16 bytes, placed at bit 16 x part of the chunk's masks.
template <bool want_zero, bool want_utf8>
inline __attribute__((always_inline)) void classify_part(const oxl_byte *p, const class_setup &cs,
                                                         unsigned part, std::uint64_t masks[6]) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * part));
  __m128i s = in_range(x, cs.range_bias[0], cs.range_limit[0]);
  s = _mm_or_si128(s, in_range(x, cs.range_bias[1], cs.range_limit[1]));
  if (cs.string_range_count > 2)
    s = _mm_or_si128(s, in_range(x, cs.range_bias[2], cs.range_limit[2]));
  unsigned shift = 16 * part;
  masks[0] |= bits_of(s) << shift;
  if constexpr (want_zero)
    masks[1] |= bits_of(_mm_cmpeq_epi8(x, _mm_setzero_si128())) << shift;
  if constexpr (want_utf8) {
    // The top four bits of every byte as four bit planes: a 16-bit lane
    // shifted left by k puts bit 7-k of each byte in its sign position.
    masks[2] |= bits_of(x) << shift;
    masks[3] |= bits_of(_mm_slli_epi16(x, 1)) << shift;
    masks[4] |= bits_of(_mm_slli_epi16(x, 2)) << shift;
    masks[5] |= bits_of(_mm_slli_epi16(x, 3)) << shift;
  }
}
#endif

// Classifies the 64 bytes at p; `need` tells which masks the scan uses.
template <scan_kind K>
inline __attribute__((always_inline)) chunk_classes classify(const oxl_byte *p, const class_setup &cs) {
  constexpr bool want_utf8 = K == scan_kind::utf8 || K == scan_kind::utf8_escape;
  constexpr bool want_zero = K != scan_kind::narrow && !want_utf8 && K != scan_kind::utf8_invalid;
  chunk_classes c{};
#if defined(__SSE2__)
  std::uint64_t masks[6] = {0, 0, 0, 0, 0, 0};
  classify_part<want_zero, want_utf8>(p, cs, 0, masks);
  classify_part<want_zero, want_utf8>(p, cs, 1, masks);
  classify_part<want_zero, want_utf8>(p, cs, 2, masks);
  classify_part<want_zero, want_utf8>(p, cs, 3, masks);
  c.string = masks[0];
  c.zero = masks[1];
  if constexpr (want_utf8) {
    std::uint64_t b7 = masks[2], b6 = masks[3], b5 = masks[4], b4 = masks[5];
    c.cont = b7 & ~b6;
    c.lead1 = b7 & b6 & ~b5;
    c.lead2 = b7 & b6 & b5 & ~b4;
    c.lead3 = b7 & b6 & b5 & b4;
  }
#else
  for (unsigned i = 0; i < CHUNK; ++i) {
    std::uint8_t cls = cs.table[p[i]];
    std::uint64_t bit = std::uint64_t{1} << i;
    if (cls & CLS_STRING)
      c.string |= bit;
    if constexpr (want_zero) {
      if (cls & CLS_ZERO)
        c.zero |= bit;
    }
    if constexpr (want_utf8) {
      if (cls & CLS_CONT)
        c.cont |= bit;
      if (cls & CLS_LEAD1)
        c.lead1 |= bit;
      if (cls & CLS_LEAD2)
        c.lead2 |= bit;
      if (cls & CLS_LEAD3)
        c.lead3 |= bit;
    }
  }
#endif
  return c;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The string masks of whole chunks at p, 32 bytes a step, for the scans
// that use no other class (plain text, and UTF-8 shown as invalid). Built
// for AVX2 and called only where the processor has it.
template <int RANGES>
__attribute__((target("avx2"))) void string_masks_avx2_ranges(const oxl_byte *p, std::size_t chunks,
                                                              const class_setup &cs, std::uint64_t *out) {
  __m256i bias[RANGES];
  __m256i limit[RANGES];
  for (int i = 0; i < RANGES; ++i) {
    bias[i] = _mm256_set1_epi8(range_bias_of(cs.string_ranges[i]));
    limit[i] = _mm256_set1_epi8(range_limit_of(cs.string_ranges[i]));
  }
  for (std::size_t c = 0; c < chunks; ++c, p += CHUNK) {
    std::uint64_t mask = 0;
    for (unsigned half = 0; half < 2; ++half) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * half));
      __m256i in = _mm256_cmpgt_epi8(limit[0], _mm256_add_epi8(x, bias[0]));
      for (int i = 1; i < RANGES; ++i)
        in = _mm256_or_si256(in, _mm256_cmpgt_epi8(limit[i], _mm256_add_epi8(x, bias[i])));
      mask |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(in))} << (32 * half);
    }
    out[c] = mask;
  }
}

void string_masks_avx2(const oxl_byte *p, std::size_t chunks, const class_setup &cs, std::uint64_t *out) {
  if (cs.string_range_count > 2)
    string_masks_avx2_ranges<3>(p, chunks, cs, out);
  else
    string_masks_avx2_ranges<2>(p, chunks, cs, out);
}

// The same masks a whole chunk a step: with AVX-512BW a comparison gives
// the 64 bits of a chunk directly, with no byte masks to gather.
template <int RANGES>
__attribute__((target("avx512bw"))) void string_masks_avx512_ranges(const oxl_byte *p, std::size_t chunks,
                                                                   const class_setup &cs, std::uint64_t *out) {
  __m512i bias[RANGES];
  __m512i limit[RANGES];
  for (int i = 0; i < RANGES; ++i) {
    bias[i] = _mm512_set1_epi8(range_bias_of(cs.string_ranges[i]));
    limit[i] = _mm512_set1_epi8(range_limit_of(cs.string_ranges[i]));
  }
  for (std::size_t c = 0; c < chunks; ++c, p += CHUNK) {
    __m512i x = _mm512_loadu_si512(p);
    __mmask64 in = _mm512_cmpgt_epi8_mask(limit[0], _mm512_add_epi8(x, bias[0]));
    for (int i = 1; i < RANGES; ++i)
      in |= _mm512_cmpgt_epi8_mask(limit[i], _mm512_add_epi8(x, bias[i]));
    out[c] = static_cast<std::uint64_t>(in);
  }
}

// The classes of whole chunks at p for the UTF-8 aware scans (whose
// string bytes are the two low ranges).
__attribute__((target("avx512bw"))) void utf8_classes_avx512(const oxl_byte *p, std::size_t chunks,
                                                            const class_setup &cs, chunk_classes *out) {
  const __m512i bias0 = _mm512_set1_epi8(range_bias_of(cs.string_ranges[0]));
  const __m512i limit0 = _mm512_set1_epi8(range_limit_of(cs.string_ranges[0]));
  const __m512i bias1 = _mm512_set1_epi8(range_bias_of(cs.string_ranges[1]));
  const __m512i limit1 = _mm512_set1_epi8(range_limit_of(cs.string_ranges[1]));
  // A byte's top two, three or four bits, against the patterns of the
  // continuation byte and the three lead bytes.
  const __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xc0));
  const __m512i top3 = _mm512_set1_epi8(static_cast<char>(0xe0));
  const __m512i top4 = _mm512_set1_epi8(static_cast<char>(0xf0));
  const __m512i cont = _mm512_set1_epi8(static_cast<char>(0x80));
  for (std::size_t c = 0; c < chunks; ++c, p += CHUNK) {
    const __m512i x = _mm512_loadu_si512(p);
    const __m512i x4 = _mm512_and_si512(x, top4);
    out[c].string = _mm512_cmpgt_epi8_mask(limit0, _mm512_add_epi8(x, bias0)) |
                    _mm512_cmpgt_epi8_mask(limit1, _mm512_add_epi8(x, bias1));
    out[c].zero = 0;
    out[c].cont = _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, top2), cont);
    out[c].lead1 = _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, top3), top2);
    out[c].lead2 = _mm512_cmpeq_epi8_mask(x4, top3);
    out[c].lead3 = _mm512_cmpeq_epi8_mask(x4, top4);
  }
}

// The string and zero masks of whole chunks at p, for the 16- and 32-bit
// encodings (whose string bytes are the two low ranges).
__attribute__((target("avx512bw"))) void string_zero_masks_avx512(const oxl_byte *p, std::size_t chunks,
                                                                 const class_setup &cs, std::uint64_t *strings,
                                                                 std::uint64_t *zeros) {
  const __m512i bias0 = _mm512_set1_epi8(range_bias_of(cs.string_ranges[0]));
  const __m512i limit0 = _mm512_set1_epi8(range_limit_of(cs.string_ranges[0]));
  const __m512i bias1 = _mm512_set1_epi8(range_bias_of(cs.string_ranges[1]));
  const __m512i limit1 = _mm512_set1_epi8(range_limit_of(cs.string_ranges[1]));
  for (std::size_t c = 0; c < chunks; ++c, p += CHUNK) {
    const __m512i x = _mm512_loadu_si512(p);
    strings[c] = _mm512_cmpgt_epi8_mask(limit0, _mm512_add_epi8(x, bias0)) |
                 _mm512_cmpgt_epi8_mask(limit1, _mm512_add_epi8(x, bias1));
    zeros[c] = _mm512_cmpeq_epi8_mask(x, _mm512_setzero_si512());
  }
}

__attribute__((target("avx512bw"))) void string_masks_avx512(const oxl_byte *p, std::size_t chunks,
                                                            const class_setup &cs, std::uint64_t *out) {
  if (cs.string_range_count > 2)
    string_masks_avx512_ranges<3>(p, chunks, cs, out);
  else
    string_masks_avx512_ranges<2>(p, chunks, cs, out);
}
#endif

// How the string masks of whole chunks are made: chunk by chunk with the
// other classes (every scan can), or in batches by a wide classifier for
// the scans that need no other class.
enum class mask_engine { per_chunk, avx2, avx512 };

// The class bits of the three bytes after the chunk, for the shifts below.
inline std::uint64_t lookahead_bits(const oxl_byte *p, const class_setup &cs, std::uint8_t cls) {
  return ((cs.table[p[CHUNK]] & cls) ? 1u : 0u) | ((cs.table[p[CHUNK + 1]] & cls) ? 2u : 0u) |
         ((cs.table[p[CHUNK + 2]] & cls) ? 4u : 0u);
}

// Bit i of the result is bit i + j of the mask, continued into the next chunk.
inline std::uint64_t ahead(std::uint64_t mask, std::uint64_t next, unsigned j) {
  return (mask >> j) | (next << (CHUNK - j));
}

// ---------------------------------------------------------------------------
// The scan of one input
// ---------------------------------------------------------------------------

struct scan_state {
  const char *name;
  const strings_settings *cfg;
  scan_kind kind;
  unsigned width;        // bytes per character in the wide kinds, else 1
  unsigned low_byte;     // offset of the printed byte within a wide character
  std::uint64_t min_run;
  const class_setup *classes;
  bool colour;           // highlight mode writing to a terminal

  // The buffer: buf[0] lies at absolute offset buf_abs.
  oxl_byte *buf;
  std::uint64_t buf_abs;

  // The run in progress, when in_run: it began at run_start and has
  // run_chars characters so far; bytes before emit_from are already written
  // (printing) or held in `pending` (not yet long enough).
  bool in_run;
  bool printing;
  std::uint64_t run_start;
  std::uint64_t run_chars;
  std::uint64_t emit_from;
  std::uint64_t spill;   // bytes of this chunk belonging to characters of the last one

  oxl_byte *pending;
  std::size_t pending_len;
  std::size_t pending_cap;
};

constexpr bool utf8_kind(scan_kind k) { return k == scan_kind::utf8 || k == scan_kind::utf8_escape; }

// Bits 5 and 4 of a lead byte: 00 and 01 two bytes, 10 three, 11 four.
inline int utf8_length(oxl_byte lead) {
  static constexpr std::uint8_t lengths[4] = {2, 2, 3, 4};
  return lengths[(lead >> 4) & 3];
}

void show_utf8(const oxl_byte *b, utf8_display_mode mode, bool colour);

// Writes the characters that start in [from, to) of the buffer; a character
// may end beyond `to`. Returns the absolute offset after the last one.
std::uint64_t emit_range(scan_state &st, std::uint64_t from, std::uint64_t to) {
  const oxl_byte *p = st.buf + (from - st.buf_abs);
  const oxl_byte *end = st.buf + (to - st.buf_abs);
  switch (st.kind) {
    case scan_kind::narrow:
    case scan_kind::utf8_invalid:
      out_bytes(p, static_cast<std::size_t>(end - p));
      return to;
    case scan_kind::utf8:
    case scan_kind::utf8_escape: {
      if (st.cfg->utf8_mode == UTF8_SHOW_LOCALE) {
        // Sequences are written unchanged; only the one cut by `to` needs care.
        const oxl_byte *q = p;
        while (q < end) {
          if (*q < 0x80)
            ++q;
          else
            q += utf8_length(*q);
        }
        out_bytes(p, static_cast<std::size_t>(q - p));
        return from + static_cast<std::uint64_t>(q - p);
      }
      const oxl_byte *q = p;
      while (q < end) {
        const oxl_byte *plain = q;
        while (plain < end && *plain < 0x80)
          ++plain;
        out_bytes(q, static_cast<std::size_t>(plain - q));
        q = plain;
        if (q < end) {
          show_utf8(q, st.cfg->utf8_mode, st.colour);
          q += utf8_length(*q);
        }
      }
      return from + static_cast<std::uint64_t>(q - p);
    }
    default: {
      const oxl_byte *q = p;
      for (; q < end; q += st.width)
        out_byte(static_cast<char>(q[st.low_byte]));
      return from + static_cast<std::uint64_t>(q - p);
    }
  }
}

// Keeps the characters that start in [from, to) in `pending`: the printed
// bytes for the encoding scans, the raw sequences for the UTF-8 scan.
std::uint64_t hold_range(scan_state &st, std::uint64_t from, std::uint64_t to) {
  const oxl_byte *p = st.buf + (from - st.buf_abs);
  const oxl_byte *end = st.buf + (to - st.buf_abs);
  const oxl_byte *q = p;
  auto room = [&](std::size_t n) { return st.pending_cap - st.pending_len >= n; };
  switch (st.kind) {
    case scan_kind::narrow:
    case scan_kind::utf8_invalid: {
      auto n = static_cast<std::size_t>(end - p);
      if (room(n)) {
        std::memcpy(st.pending + st.pending_len, p, n);
        st.pending_len += n;
      }
      return to;
    }
    case scan_kind::utf8:
    case scan_kind::utf8_escape:
      while (q < end)
        q += *q < 0x80 ? 1 : utf8_length(*q);
      if (room(static_cast<std::size_t>(q - p))) {
        std::memcpy(st.pending + st.pending_len, p, static_cast<std::size_t>(q - p));
        st.pending_len += static_cast<std::size_t>(q - p);
      }
      return from + static_cast<std::uint64_t>(q - p);
    default:
      for (; q < end; q += st.width)
        if (room(1))
          st.pending[st.pending_len++] = q[st.low_byte];
      return from + static_cast<std::uint64_t>(q - p);
  }
}

inline __attribute__((always_inline)) void write_prefix(scan_state &st, std::uint64_t offset) {
  if (!st.cfg->show_file_names && !st.cfg->show_offsets)
    return;
  if (st.cfg->show_file_names) {
    out_text(st.name);
    out_bytes(": ", 2);
  }
  if (st.cfg->show_offsets)
    out_offset(offset, st.cfg->offset_radix);
}

inline __attribute__((always_inline)) void write_separator(scan_state &st) {
  if (st.cfg->separator != nullptr)
    out_text(st.cfg->separator);
  else
    out_byte('\n');
}

// The run in progress has become long enough: its prefix and what was
// held back go out now.
void begin_printing(scan_state &st) {
  write_prefix(st, st.run_start);
  if (utf8_kind(st.kind) && st.cfg->utf8_mode != UTF8_SHOW_LOCALE) {
    const oxl_byte *q = st.pending;
    const oxl_byte *end = st.pending + st.pending_len;
    while (q < end) {
      if (*q < 0x80) {
        out_byte(static_cast<char>(*q));
        ++q;
      } else {
        show_utf8(q, st.cfg->utf8_mode, st.colour);
        q += utf8_length(*q);
      }
    }
  } else {
    out_bytes(st.pending, st.pending_len);
  }
  st.pending_len = 0;
  st.printing = true;
}

void end_run(scan_state &st, std::uint64_t end) {
  if (st.printing) {
    emit_range(st, st.emit_from, end);
    write_separator(st);
  }
  st.in_run = false;
  st.printing = false;
  st.pending_len = 0;
}

// Population count. The baseline x86-64 target lacks the POPCNT
// instruction and the library call costs more than the bit trick, so the
// scan loop comes in two copies: one compiled for POPCNT (HW), chosen at run
// time when the processor has it, and one with the bit trick.
template <bool HW>
inline __attribute__((always_inline)) unsigned count_ones(std::uint64_t v) {
  if constexpr (HW) {
    return static_cast<unsigned>(__builtin_popcountll(v));
  } else {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<unsigned>((v * 0x0101010101010101ull) >> 56);
  }
}

// The bytes of a run that start no character (continuation bytes, the
// upper bytes of wide characters) are usually none at all in UTF-8 text.
template <bool HW>
inline __attribute__((always_inline)) unsigned ones_in(std::uint64_t v) {
  if constexpr (HW)
    return count_ones<HW>(v);
  else
    return v == 0 ? 0 : count_ones<HW>(v);
}

inline std::uint64_t low_mask(unsigned n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// Positions where `bytes` holds at least k consecutive ones inside the chunk.
inline std::uint64_t runs_of_at_least(std::uint64_t bytes, std::uint64_t k) {
  if (k == 4) {  // the default length, in two steps without the loop
    std::uint64_t pairs = bytes & (bytes >> 1);
    return pairs & (pairs >> 2);
  }
  std::uint64_t a = bytes;
  std::uint64_t have = 1;
  while (have < k && a != 0) {
    std::uint64_t s = std::min(have, k - have);
    a &= a >> s;
    have += s;
  }
  return a;
}

// Finds and prints the runs of one chunk from its masks: `bytes` marks the
// bytes of string characters, `starts` the first byte of each.
#define STRINGS_HOT inline __attribute__((always_inline))

// "\u" and the code point of one sequence as two bytes (2- and 3-byte
// sequences) or three (4-byte sequences) in hexadecimal.
inline __attribute__((always_inline)) void out_escape(const oxl_byte *b, int len) {
  std::uint32_t cp;
  if (len == 2)
    cp = ((b[0] & 0x1fu) << 6) | (b[1] & 0x3fu);
  else if (len == 3)
    cp = ((b[0] & 0x0fu) << 12) | ((b[1] & 0x3fu) << 6) | (b[2] & 0x3fu);
  else
    cp = ((b[0] & 0x07u) << 18) | ((b[1] & 0x3fu) << 12) | ((b[2] & 0x3fu) << 6) | (b[3] & 0x3fu);
  if (OUT_CAPACITY - out_used < 8)
    out_drain();
  char *o = out_buf + out_used;
  o[0] = '\\';
  o[1] = 'u';
  if (len == 4) {
    std::memcpy(o + 2, hex_pair_table.text[cp >> 16], 2);
    o += 2;
    out_used += 2;
  }
  std::memcpy(o + 2, hex_pair_table.text[(cp >> 8) & 0xff], 2);
  std::memcpy(o + 4, hex_pair_table.text[cp & 0xff], 2);
  out_used += 6;
}

// The same for the escape display: plain text and escapes, inline.
inline __attribute__((always_inline)) void emit_escaped_in_chunk(const oxl_byte *chunk, unsigned from,
                                                                 unsigned to, std::uint64_t leads) {
  leads &= low_mask(to) & ~low_mask(from);
  unsigned q = from;
  while (leads != 0) {
    auto lead = static_cast<unsigned>(std::countr_zero(leads));
    leads &= leads - 1;
    out_buffer_bytes(chunk + q, lead - q);
    int len = utf8_length(chunk[lead]);
    out_escape(chunk + lead, len);
    q = lead + static_cast<unsigned>(len);
  }
  out_buffer_bytes(chunk + q, to - q);
}

// Writes a run that lies inside one chunk in a UTF-8 mode: `leads` marks
// the sequences, so the plain text between them goes out in whole pieces.
void emit_utf8_in_chunk(scan_state &st, const oxl_byte *chunk, unsigned from, unsigned to,
                        std::uint64_t leads) {
  if (st.cfg->utf8_mode == UTF8_SHOW_LOCALE) {
    out_buffer_bytes(chunk + from, to - from);
    return;
  }
  bool plain_escape = st.cfg->utf8_mode == UTF8_SHOW_ESCAPE ||
                      (st.cfg->utf8_mode == UTF8_SHOW_HIGHLIGHT && !st.colour);
  leads &= low_mask(to) & ~low_mask(from);
  unsigned q = from;
  while (leads != 0) {
    auto lead = static_cast<unsigned>(std::countr_zero(leads));
    leads &= leads - 1;
    out_buffer_bytes(chunk + q, lead - q);
    int len = utf8_length(chunk[lead]);
    if (plain_escape)
      out_escape(chunk + lead, len);
    else
      show_utf8(chunk + lead, st.cfg->utf8_mode, st.colour);
    q = lead + static_cast<unsigned>(len);
  }
  out_buffer_bytes(chunk + q, to - q);
}

template <scan_kind K, bool HW>
STRINGS_HOT void scan_masks(scan_state &st, std::uint64_t off, std::uint64_t bytes,
                       std::uint64_t starts, std::uint64_t leads = 0) {
  constexpr bool per_byte = K == scan_kind::narrow || K == scan_kind::utf8_invalid;
  if (st.in_run) {
    std::uint64_t gaps = ~bytes;
    unsigned t = gaps != 0 ? static_cast<unsigned>(std::countr_zero(gaps)) : 64;
    if constexpr (per_byte)
      st.run_chars += t;
    else
      st.run_chars += t - ones_in<HW>(bytes & ~starts & low_mask(t));
    if (!st.printing && st.run_chars >= st.min_run)
      begin_printing(st);
    if (t == 64)
      return;
    end_run(st, off + t);
    bytes &= ~low_mask(t);
  }
  if (bytes == 0)
    return;
  unsigned tail = 64;  // the start of a run reaching the chunk's end
  if (bytes >> 63) {
    std::uint64_t gaps = ~bytes;
    tail = gaps != 0 ? 64 - static_cast<unsigned>(std::countl_zero(gaps)) : 0;
  }
  std::uint64_t candidates = 0;
  if (st.min_run <= 64)
    candidates = bytes & ~(bytes << 1) & runs_of_at_least(bytes, st.min_run);
  if (tail < 64)
    candidates &= ~(std::uint64_t{1} << tail);
  while (candidates != 0) {
    auto s = static_cast<unsigned>(std::countr_zero(candidates));
    candidates &= candidates - 1;
    auto len = static_cast<unsigned>(std::countr_zero(~(bytes >> s)));
    if constexpr (!per_byte) {
      std::uint64_t chars = len - count_ones<HW>(bytes & ~starts & (low_mask(len) << s));
      if (chars < st.min_run)
        continue;
    }
    write_prefix(st, off + s);
    if constexpr (per_byte)
      out_buffer_bytes(st.buf + (off + s - st.buf_abs), len);
    else if constexpr (K == scan_kind::utf8_escape)
      emit_escaped_in_chunk(st.buf + (off - st.buf_abs), s, s + len, leads);
    else if constexpr (K == scan_kind::utf8) {
      if ((leads & (low_mask(len) << s)) == 0)
        out_buffer_bytes(st.buf + (off + s - st.buf_abs), len);
      else
        emit_utf8_in_chunk(st, st.buf + (off - st.buf_abs), s, s + len, leads);
    }
    else
      emit_range(st, off + s, off + s + len);
    write_separator(st);
  }
  if (tail < 64) {
    st.in_run = true;
    st.printing = false;
    st.run_start = off + tail;
    st.emit_from = st.run_start;
    st.pending_len = 0;
    if constexpr (per_byte)
      st.run_chars = 64 - tail;
    else
      st.run_chars = (64 - tail) - ones_in<HW>((bytes & ~starts) >> tail);
    if (st.run_chars >= st.min_run)
      begin_printing(st);
  }
}

// True when a chunk's string mask can start, end or print nothing: no run
// is in progress, none reaches the chunk's end, and none inside it is long
// enough. Most chunks of binary data are such, and the batch loops pass
// over them without the run machinery.
inline __attribute__((always_inline)) bool quiet_chunk(const scan_state &st, std::uint64_t mask) {
  if (st.in_run || (mask >> 63) != 0)
    return false;
  return st.min_run > 64 || runs_of_at_least(mask, st.min_run) == 0;
}

// Scans a chunk of a 16- or 32-bit encoding from its string and zero
// masks and the bits of both for the three bytes after it.
template <scan_kind K, bool HW>
STRINGS_HOT void scan_wide_masks(scan_state &st, std::uint64_t off, std::uint64_t string, std::uint64_t zero,
                                 std::uint64_t string_next, std::uint64_t zero_next) {
  std::uint64_t w;
  std::uint64_t bytes;
  std::uint64_t spill_out;
  if constexpr (K == scan_kind::wide2_le) {
    w = string & ahead(zero, zero_next, 1);
    bytes = w | (w << 1);
    spill_out = w >> 63;
  } else if constexpr (K == scan_kind::wide2_be) {
    w = zero & ahead(string, string_next, 1);
    bytes = w | (w << 1);
    spill_out = w >> 63;
  } else if constexpr (K == scan_kind::wide4_le) {
    w = string & ahead(zero, zero_next, 1) & ahead(zero, zero_next, 2) & ahead(zero, zero_next, 3);
    bytes = w | (w << 1) | (w << 2) | (w << 3);
    spill_out = (w >> 63) | (w >> 62) | (w >> 61);
  } else {
    static_assert(K == scan_kind::wide4_be, "the wide encodings");
    w = zero & ahead(zero, zero_next, 1) & ahead(zero, zero_next, 2) & ahead(string, string_next, 3);
    bytes = w | (w << 1) | (w << 2) | (w << 3);
    spill_out = (w >> 63) | (w >> 62) | (w >> 61);
  }
  bytes |= st.spill;
  st.spill = spill_out;
  scan_masks<K, HW>(st, off, bytes, w);
}

// Scans a chunk of the UTF-8 aware scans from its classes and the
// continuation bits of the three bytes after it.
template <scan_kind K, bool HW>
STRINGS_HOT void scan_utf8_masks(scan_state &st, std::uint64_t off, const chunk_classes &c,
                                 std::uint64_t cont_next) {
  std::uint64_t c1 = ahead(c.cont, cont_next, 1);
  std::uint64_t c2 = c1 & ahead(c.cont, cont_next, 2);
  std::uint64_t c3 = c2 & ahead(c.cont, cont_next, 3);
  std::uint64_t v1 = c.lead1 & c1;
  std::uint64_t v2 = c.lead2 & c2;
  std::uint64_t v3 = c.lead3 & c3;
  std::uint64_t v23 = v2 | v3;
  std::uint64_t v123 = v1 | v23;
  std::uint64_t w = c.string | v123;
  std::uint64_t bytes = w | (v123 << 1) | (v23 << 2) | (v3 << 3);
  bytes |= st.spill;
  st.spill = (v123 >> 63) | (v23 >> 62) | (v3 >> 61);
  scan_masks<K, HW>(st, off, bytes, w, w & ~c.string);
}

// Classifies the chunk at p and scans it.
template <scan_kind K, bool HW>
STRINGS_HOT void scan_chunk(scan_state &st, const oxl_byte *p, std::uint64_t off) {
  const class_setup &cs = *st.classes;
  chunk_classes c = classify<K>(p, cs);
  if constexpr (K == scan_kind::narrow || K == scan_kind::utf8_invalid) {
    if (!quiet_chunk(st, c.string))
      scan_masks<K, HW>(st, off, c.string, c.string);
    return;
  } else if constexpr (K != scan_kind::utf8 && K != scan_kind::utf8_escape) {
    scan_wide_masks<K, HW>(st, off, c.string, c.zero, lookahead_bits(p, cs, CLS_STRING),
                           lookahead_bits(p, cs, CLS_ZERO));
    return;
  } else {
#if defined(__SSE2__)
    // Continuation bytes among the three after the chunk, from one vector
    // (the buffer always has readable slack there).
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + CHUNK));
    std::uint64_t cn = bits_of(next) & ~bits_of(_mm_slli_epi16(next, 1)) & 7;
#else
    std::uint64_t cn = lookahead_bits(p, cs, CLS_CONT);
#endif
    scan_utf8_masks<K, HW>(st, off, c, cn);
  }
}

// Reads from the stream, or copies from the in-memory block, into dst.
struct input_source {
  std::FILE *stream;
  const oxl_byte *block;
  std::uint64_t left;
  strings_chunk_reader reader;
  void *reader_context;
  std::uint64_t offset;
  bool failed;
  int fd = -1;  // read directly in place of the stream when not -1
  // A large file scanned in place through a mapping until that is over;
  // then what is left of the bytes in hand moves to own_buf, and reading
  // goes on from fd.
  strings_mapped_input *mapped = nullptr;
  oxl_byte *own_buf = nullptr;

  std::size_t read(oxl_byte *dst, std::size_t want) {
    if (reader != nullptr) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
      if (n == 0)
        return 0;
      if (!reader(reader_context, offset, dst, n)) {
        failed = true;
        left = 0;
        return 0;
      }
      offset += n;
      left -= n;
      return n;
    }
    if (block != nullptr) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
      std::memcpy(dst, block, n);
      block += n;
      left -= n;
      return n;
    }
    if (fd >= 0) {
      // Whole blocks straight into the scan's buffer: the stream would make
      // a second call and a copy for every block that does not end on its
      // own buffer's boundary. A failed read ends the input, as for a
      // stream.
      std::size_t have = 0;
      while (have < want) {
        const ssize_t got = ::read(fd, dst + have, want - have);
        if (got < 0 && errno == EINTR)
          continue;
        if (got <= 0)
          break;
        have += static_cast<std::size_t>(got);
      }
      return have;
    }
    if (stream == nullptr)
      return 0;
    return std::fread(dst, 1, want, stream);
  }
};

// Chunks whose string masks are made in one call by the AVX2 classifier:
// the masks stay in the first level cache while the runs are found.
constexpr std::size_t MASK_BATCH = 64;

// Brings at least `need` bytes from pos on into the buffer, unless the
// input ends first; true when it has ended (the bytes in hand are then all
// there is). The buffer may move, or the scan go from the mapping over to
// own_buf: the bytes of a run in progress that leave it are written or
// held first.
bool fill_buffer(scan_state &st, input_source &src, std::size_t cap, std::size_t need, std::size_t &pos,
                 std::size_t &avail) {
  bool eof = false;
  while (!eof && avail - pos < need) {
    if (src.mapped != nullptr) {
      // The next window follows the bytes in hand in the mapping. Those
      // before pos may be unmapped once the run's part of them is
      // written or held.
      const std::uint64_t cut = st.buf_abs + pos;
      if (st.in_run && st.emit_from < cut)
        st.emit_from = st.printing ? emit_range(st, st.emit_from, cut) : hold_range(st, st.emit_from, cut);
      const std::size_t n = strings_mapped_more(*src.mapped, pos);
      if (n != 0) {
        avail += n;
        continue;
      }
      std::memcpy(src.own_buf, st.buf + pos, avail - pos);
      st.buf = src.own_buf;
      st.buf_abs = cut;
      avail -= pos;
      pos = 0;
      eof = src.mapped->cut_short;
      strings_mapped_close(*src.mapped);
      src.mapped = nullptr;
      continue;
    }
    if (pos != 0) {
      // Bytes before pos are about to leave the buffer.
      std::uint64_t cut = st.buf_abs + pos;
      if (st.in_run && st.emit_from < cut)
        st.emit_from = st.printing ? emit_range(st, st.emit_from, cut) : hold_range(st, st.emit_from, cut);
      std::memmove(st.buf, st.buf + pos, avail - pos);
      st.buf_abs += pos;
      avail -= pos;
      pos = 0;
    }
    std::size_t n = src.read(st.buf + avail, cap - avail);
    if (n == 0)
      eof = true;
    avail += n;
  }
  return eof;
}

template <scan_kind K, bool HW, mask_engine E = mask_engine::per_chunk>
STRINGS_HOT void scan_loop_body(scan_state &st, input_source &src, std::size_t cap) {
  std::size_t avail = 0;
  std::size_t pos = 0;
  for (;;) {
    const bool eof = fill_buffer(st, src, cap, CHUNK + LOOKAHEAD, pos, avail);
    if (eof) {
      std::memset(st.buf + avail, PAD_BYTE, CHUNK + LOOKAHEAD);
      for (; pos < avail; pos += CHUNK)
        scan_chunk<K, HW>(st, st.buf + pos, st.buf_abs + pos);
      if (st.in_run)
        end_run(st, st.buf_abs + avail);
      return;
    }
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (E == mask_engine::avx512 && K != scan_kind::narrow && K != scan_kind::utf8_invalid &&
                  !utf8_kind(K)) {
      // The 16- and 32-bit encodings: a batch's masks, with those of the
      // chunk after it for the look-ahead; the last chunks in hand go one
      // at a time below.
      while (pos + 2 * CHUNK <= avail) {
        std::size_t n = std::min((avail - pos) / CHUNK - 1, MASK_BATCH);
        std::uint64_t strings[MASK_BATCH + 1];
        std::uint64_t zeros[MASK_BATCH + 1];
        string_zero_masks_avx512(st.buf + pos, n + 1, *st.classes, strings, zeros);
        for (std::size_t i = 0; i < n; ++i, pos += CHUNK)
          scan_wide_masks<K, HW>(st, st.buf_abs + pos, strings[i], zeros[i], strings[i + 1], zeros[i + 1]);
      }
    } else if constexpr (E == mask_engine::avx512 && utf8_kind(K)) {
      while (pos + 2 * CHUNK <= avail) {
        std::size_t n = std::min((avail - pos) / CHUNK - 1, MASK_BATCH);
        chunk_classes classes[MASK_BATCH + 1];
        utf8_classes_avx512(st.buf + pos, n + 1, *st.classes, classes);
        for (std::size_t i = 0; i < n; ++i, pos += CHUNK)
          scan_utf8_masks<K, HW>(st, st.buf_abs + pos, classes[i], classes[i + 1].cont);
      }
    } else if constexpr (E != mask_engine::per_chunk) {
      while (pos + CHUNK + LOOKAHEAD <= avail) {
        std::size_t n = std::min((avail - LOOKAHEAD - pos) / CHUNK, MASK_BATCH);
        std::uint64_t masks[MASK_BATCH];
        if constexpr (E == mask_engine::avx512)
          string_masks_avx512(st.buf + pos, n, *st.classes, masks);
        else
          string_masks_avx2(st.buf + pos, n, *st.classes, masks);
        for (std::size_t i = 0; i < n; ++i, pos += CHUNK) {
          if (!quiet_chunk(st, masks[i]))
            scan_masks<K, HW>(st, st.buf_abs + pos, masks[i], masks[i]);
        }
      }
      continue;
    }
#endif
    for (; pos + CHUNK + LOOKAHEAD <= avail; pos += CHUNK)
      scan_chunk<K, HW>(st, st.buf + pos, st.buf_abs + pos);
  }
}

// ---------------------------------------------------------------------------
// The byte-wide scans with a minimum of at most 64 characters
// ---------------------------------------------------------------------------
//
// A character is one byte here, so with the string mask of the next chunk
// in hand the scan can tell at its first byte whether a run is long enough
// to print: nothing is ever held back, and the many short runs of binary
// data cost no work of their own. Bit i of a chunk's "long" mask is set
// when a run of at least the minimum starts at byte i or passes it with
// that many bytes left; the first bits of its stretches are the starts of
// the runs to print. The loop keeps a chunk of look-ahead in the buffer
// (real bytes, or padding at the input's end).

// Bit i of `out`: bits i .. i + k - 1 of the 128 bits next:mask are all
// set, for 1 <= k <= 64, in each 64-bit lane of V (a word, or a vector of
// words, one chunk a lane). Only the first k - 1 bits of the next chunk
// matter, so its own look-ahead may be taken as zeros. Vectors go by
// reference: the functions that use them are built for the instructions
// that hold them, this one is not.
template <class V>
STRINGS_HOT void make_long(V &out, const V &mask, const V &next_mask, std::uint64_t k) {
  if (k == 4) {  // the default minimum, without the loop
    const V pairs = mask & ((mask >> 1) | (next_mask << 63));
    const V next_pairs = next_mask & (next_mask >> 1);
    out = pairs & ((pairs >> 2) | (next_pairs << 62));
    return;
  }
  V a = mask;
  V next = next_mask;
  for (std::uint64_t have = 1; have < k;) {
    const std::uint64_t s = std::min(have, k - have);
    a &= (a >> s) | (next << (64 - s));
    next &= next >> s;
    have += s;
  }
  out = a;
}

inline std::uint64_t long_from(std::uint64_t mask, std::uint64_t next, std::uint64_t k) {
  std::uint64_t out;
  make_long(out, mask, next, k);
  return out;
}

// The edges of the runs to print in chunks whose string masks are m, given
// the masks of the chunks before them (prev) and the long masks of both:
// the starts of long stretches, and the ends of runs long enough.
template <class V>
STRINGS_HOT void make_edges(V &out, const V &m, const V &prev, const V &lng, const V &prev_long,
                            std::uint64_t k) {
  const V starts = lng & ~((lng << 1) | (prev_long >> 63));
  const V ends = ~m & ((m << 1) | (prev >> 63));
  // A run ending at byte e is long enough when a long stretch began k
  // bytes before it, in this chunk or the last one.
  V long_ahead = lng << (k & 63);
  if (k == 64)
    long_ahead = V{};
  out = starts | (ends & (long_ahead | (prev_long >> (64 - k))));
}

// The string masks of `chunks` chunks at p, by the engine E.
template <mask_engine E>
STRINGS_HOT void byte_masks(const oxl_byte *p, std::size_t chunks, const class_setup &cs,
                            std::uint64_t *out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (E == mask_engine::avx512) {
    string_masks_avx512(p, chunks, cs, out);
    return;
  } else if constexpr (E == mask_engine::avx2) {
    string_masks_avx2(p, chunks, cs, out);
    return;
  }
#endif
  for (std::size_t c = 0; c < chunks; ++c)
    out[c] = classify<scan_kind::narrow>(p + CHUNK * c, cs).string;
}

// What the byte loop carries from chunk to chunk.
struct byte_run_state {
  std::uint64_t carry_mask;  // the string mask of the last chunk scanned
  std::uint64_t carry_long;  // and its long mask
  bool printing;             // a run being printed reached that chunk's end
  std::uint64_t emit_from;   // then: its bytes before this offset are written
  // The mask the last batch took for the chunk after it. The next batch
  // takes it again for that chunk, whatever its bytes say now: a file cut
  // short while mapped turns bytes already looked at into filler, and the
  // edges must follow one view of the bytes to stay in order.
  bool have_next;
  std::uint64_t next_mask;
};

// Edges (offsets from the first chunk's start) that one batch may hold:
// one a byte at most, and room for the fixed-size stores below.
constexpr std::size_t EDGE_ROOM = MASK_BATCH * CHUNK + 16;

// Writes the offsets of the set bits of e, plus base, at o; returns how
// many. Four are always written, the rest only in the rare chunk that has
// more.
template <bool HW>
STRINGS_HOT unsigned pack_edges(std::uint64_t e, unsigned base, std::uint16_t *o) {
  const unsigned c = count_ones<HW>(e);
  for (unsigned j = 0; j < 4; ++j) {
    o[j] = static_cast<std::uint16_t>(base + static_cast<unsigned>(std::countr_zero(e)));
    e &= e - 1;
  }
  if (c > 4) {
    for (o += 4; e != 0; e &= e - 1)
      *o++ = static_cast<std::uint16_t>(base + static_cast<unsigned>(std::countr_zero(e)));
  }
  return c;
}

// Finds the edges of the runs to print in chunks first .. n - 1 of a
// batch whose string masks are masks[0 .. n - 1] (masks[n] is the mask of
// the chunk after them): the first byte of each such run and the first
// byte after it, in order, after the `count` found in the chunks before.
// The runs to print do not touch, so their starts and ends alternate.
// Every chunk costs the same few operations whatever its bytes, with no
// branch that depends on them but a rare one for chunks of more than four
// edges: binary data has runs everywhere, and a branch per run would be
// mispredicted about as often as it is taken.
template <bool HW>
STRINGS_HOT std::size_t byte_run_edges(byte_run_state &rs, const std::uint64_t *masks, std::size_t first,
                                       std::size_t n, std::uint64_t k, std::uint16_t *edges,
                                       std::size_t count = 0) {
  std::uint64_t carry_mask = rs.carry_mask;
  std::uint64_t carry_long = rs.carry_long;
  if (first != 0) {
    carry_mask = masks[first - 1];
    carry_long = long_from(carry_mask, masks[first], k);
  }
  for (std::size_t i = first; i < n; ++i) {
    const std::uint64_t m = masks[i];
    const std::uint64_t lng = long_from(m, masks[i + 1], k);
    std::uint64_t e;
    make_edges(e, m, carry_mask, lng, carry_long, k);
    carry_mask = m;
    carry_long = lng;
    count += pack_edges<HW>(e, static_cast<unsigned>(i * CHUNK), edges + count);
  }
  rs.carry_mask = carry_mask;
  rs.carry_long = carry_long;
  return count;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The edges (as make_edges) of the chunks at masks[0 ..], one a lane of
// V, into out; masks[-1] is the mask of the chunk before them. The long
// masks of the chunks before are made again from the masks a chunk back
// rather than moved across the lanes.
template <class V>
STRINGS_HOT void group_edges(const std::uint64_t *masks, std::uint64_t k, std::uint64_t *out) {
  V m;
  V next;
  V prev;
  std::memcpy(&m, masks, sizeof m);
  std::memcpy(&next, masks + 1, sizeof next);
  std::memcpy(&prev, masks - 1, sizeof prev);
  V lng;
  V prev_long;
  make_long(lng, m, next, k);
  make_long(prev_long, prev, m, k);
  V e;
  make_edges(e, m, prev, lng, prev_long, k);
  std::memcpy(out, &e, sizeof e);
}

typedef std::uint64_t words4 __attribute__((vector_size(32)));
typedef std::uint64_t words8 __attribute__((vector_size(64)));

// byte_run_edges four chunks a vector; the chunks after the last whole
// four go the scalar way. masks[-1] is the mask of the chunk before the
// first.
__attribute__((target("popcnt,bmi,bmi2,avx2"))) std::size_t byte_run_edges_avx2(
    byte_run_state &rs, const std::uint64_t *masks, std::size_t n, std::uint64_t k, std::uint16_t *edges) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint64_t e[4];
    group_edges<words4>(masks + i, k, e);
    for (unsigned j = 0; j < 4; ++j)
      count += pack_edges<true>(e[j], static_cast<unsigned>((i + j) * CHUNK), edges + count);
  }
  return byte_run_edges<true>(rs, masks, i, n, k, edges, count);
}

#define STRINGS_EDGE_TARGET __attribute__((target("popcnt,bmi,bmi2,avx2,avx512f,avx512bw,avx512vbmi2")))

// The same eight chunks a vector, each chunk's edges packed by one
// compression of its mask.
STRINGS_EDGE_TARGET std::size_t byte_run_edges_avx512(byte_run_state &rs, const std::uint64_t *masks,
                                                      std::size_t n, std::uint64_t k, std::uint16_t *edges) {
  alignas(64) static constexpr std::uint8_t byte_index[64] = {
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
      22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
      44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  const __m512i index = _mm512_load_si512(byte_index);
  // The offset of each chunk's first byte, in every 16-bit lane.
  __m512i next_base = _mm512_setzero_si512();
  const __m512i chunk_step = _mm512_set1_epi16(static_cast<short>(CHUNK));
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t lane_edges[8];
    group_edges<words8>(masks + i, k, lane_edges);
    for (unsigned j = 0; j < 8; ++j) {
      // Sixteen edges a store: more in one chunk are rare.
      const std::uint64_t e = lane_edges[j];
      const __m512i packed = _mm512_maskz_compress_epi8(e, index);
      const __m256i base = _mm512_castsi512_si256(next_base);
      next_base = _mm512_add_epi16(next_base, chunk_step);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(edges + count),
                          _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm512_castsi512_si128(packed)), base));
      const auto c = static_cast<unsigned>(__builtin_popcountll(e));
      if (c > 16) {
        alignas(64) std::uint8_t rest[64];
        _mm512_store_si512(rest, packed);
        for (unsigned q = 16; q < c; ++q)
          edges[count + q] = static_cast<std::uint16_t>((i + j) * CHUNK + rest[q]);
      }
      count += c;
    }
  }
  return byte_run_edges<true>(rs, masks, i, n, k, edges, count);
}
#endif

// Writes the runs whose edges byte_run_edges found in the chunks from pos
// on: a run being printed first ends at the first edge, and a start with
// no end after it leaves a run being printed.
STRINGS_HOT void print_byte_runs(scan_state &st, byte_run_state &rs, const std::uint16_t *edges,
                                 std::size_t count, std::size_t pos) {
  std::size_t j = 0;
  if (rs.printing) {
    if (count == 0)
      return;
    const std::uint64_t end = st.buf_abs + pos + edges[0];
    out_bytes(st.buf + (rs.emit_from - st.buf_abs), static_cast<std::size_t>(end - rs.emit_from));
    write_separator(st);
    rs.printing = false;
    j = 1;
  }
  const oxl_byte *chunks = st.buf + pos;
  if (!st.cfg->show_file_names && !st.cfg->show_offsets && st.cfg->separator == nullptr) {
    // Plain lines, the commonest output: room for all of them is made
    // once, and they are copied without a check each. The runs lie in the
    // chunks, so they hold fewer bytes than those.
    if (count > j + 1) {
      const std::size_t most = edges[count - 1] + count + CHUNK;
      if (OUT_CAPACITY - out_used < most)
        out_drain();
      char *o = out_buf + out_used;
      for (; j + 1 < count; j += 2) {
        const unsigned s = edges[j];
        const unsigned len = edges[j + 1] - s;
        if (len <= CHUNK)
          std::memcpy(o, chunks + s, CHUNK);
        else
          std::memcpy(o, chunks + s, len);
        o += len;
        *o++ = '\n';
      }
      out_used = static_cast<std::size_t>(o - out_buf);
    }
  }
  for (; j + 1 < count; j += 2) {
    const unsigned s = edges[j];
    write_prefix(st, st.buf_abs + pos + s);
    out_buffer_bytes(chunks + s, edges[j + 1] - s);
    write_separator(st);
  }
  if (j < count) {
    write_prefix(st, st.buf_abs + pos + edges[j]);
    rs.printing = true;
    rs.emit_from = st.buf_abs + pos + edges[j];
  }
}

// Chunks scanned from pos while at least two chunks are in hand beyond it
// (the last one is look-ahead), or, at the input's end, all that are left.
template <mask_engine E, bool HW>
STRINGS_HOT void scan_byte_span(scan_state &st, byte_run_state &rs, std::size_t &pos, std::size_t limit) {
  // The mask of the chunk before the batch goes before its masks.
  std::uint64_t mask_room[MASK_BATCH + 2];
  std::uint64_t *masks = mask_room + 1;
  std::uint16_t edges[EDGE_ROOM];
  while (pos + 2 * CHUNK <= limit) {
    const std::size_t n = std::min((limit - pos) / CHUNK - 1, MASK_BATCH);
    byte_masks<E>(st.buf + pos, n + 1, *st.classes, masks);
    if (rs.have_next)
      masks[0] = rs.next_mask;
    rs.have_next = true;
    rs.next_mask = masks[n];
    std::size_t count;
#if defined(__x86_64__) && defined(__GNUC__)
    masks[-1] = rs.carry_mask;
    if constexpr (E == mask_engine::avx512)
      count = byte_run_edges_avx512(rs, masks, n, st.min_run, edges);
    else if constexpr (E == mask_engine::avx2)
      count = byte_run_edges_avx2(rs, masks, n, st.min_run, edges);
    else
#endif
      count = byte_run_edges<HW>(rs, masks, 0, n, st.min_run, edges);
    print_byte_runs(st, rs, edges, count, pos);
    pos += n * CHUNK;
  }
}

template <mask_engine E, bool HW>
STRINGS_HOT void scan_byte_loop(scan_state &st, input_source &src, std::size_t cap) {
  byte_run_state rs{0, 0, false, 0, false, 0};
  std::size_t avail = 0;
  std::size_t pos = 0;
  for (;;) {
    // The bytes of a run being printed that leave the buffer are written
    // on the way.
    st.in_run = rs.printing;
    st.printing = rs.printing;
    st.emit_from = rs.emit_from;
    const bool eof = fill_buffer(st, src, cap, 2 * CHUNK, pos, avail);
    rs.emit_from = st.emit_from;
    if (eof) {
      // Padding makes every chunk left whole, and the one after them.
      std::memset(st.buf + avail, PAD_BYTE, 2 * CHUNK);
      const std::size_t chunks = (avail - pos + CHUNK - 1) / CHUNK;
      scan_byte_span<E, HW>(st, rs, pos, pos + (chunks + 1) * CHUNK);
      if (rs.printing) {
        const std::uint64_t end = st.buf_abs + avail;
        out_bytes(st.buf + (rs.emit_from - st.buf_abs), static_cast<std::size_t>(end - rs.emit_from));
        write_separator(st);
      }
      st.in_run = false;
      st.printing = false;
      return;
    }
    scan_byte_span<E, HW>(st, rs, pos, avail);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
template <scan_kind K>
__attribute__((target("popcnt"))) void scan_loop_popcnt(scan_state &st, input_source &src,
                                                         std::size_t cap) {
  scan_loop_body<K, true>(st, src, cap);
}

template <scan_kind K>
__attribute__((target("popcnt,avx2"))) void scan_loop_avx2(scan_state &st, input_source &src,
                                                           std::size_t cap) {
  scan_loop_body<K, true, mask_engine::avx2>(st, src, cap);
}

template <scan_kind K>
__attribute__((target("popcnt,avx2,avx512bw"))) void scan_loop_avx512(scan_state &st, input_source &src,
                                                                      std::size_t cap) {
  scan_loop_body<K, true, mask_engine::avx512>(st, src, cap);
}

__attribute__((target("popcnt"))) void scan_byte_loop_popcnt(scan_state &st, input_source &src,
                                                           std::size_t cap) {
  scan_byte_loop<mask_engine::per_chunk, true>(st, src, cap);
}

__attribute__((target("popcnt,avx2,bmi,bmi2"))) void scan_byte_loop_avx2(scan_state &st, input_source &src,
                                                                std::size_t cap) {
  scan_byte_loop<mask_engine::avx2, true>(st, src, cap);
}

STRINGS_EDGE_TARGET void scan_byte_loop_avx512(scan_state &st, input_source &src,
                                                                           std::size_t cap) {
  scan_byte_loop<mask_engine::avx512, true>(st, src, cap);
}

bool cpu_has_popcnt() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return has;
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool cpu_has_avx512bw() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has;
}

bool cpu_has_bmi() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
  }();
  return has;
}

// What scan_byte_loop_avx512 needs besides AVX-512BW.
bool cpu_has_avx512_edges() {
  static const bool has = [] {
    __builtin_cpu_init();
    return cpu_has_avx512bw() && cpu_has_bmi() && __builtin_cpu_supports("avx512vbmi2") != 0;
  }();
  return has;
}
#endif

bool portable_bit_count_forced = false;
bool avx512_refused = false;

template <scan_kind K>
void scan_loop(scan_state &st, input_source &src, std::size_t cap) {
  constexpr bool per_byte = K == scan_kind::narrow || K == scan_kind::utf8_invalid;
  // A minimum beyond a chunk leaves the look-ahead too short: such runs
  // go through the general loop.
  if (per_byte && st.min_run <= CHUNK) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (!portable_bit_count_forced && cpu_has_popcnt()) {
      if (!avx512_refused && cpu_has_avx512_edges())
        scan_byte_loop_avx512(st, src, cap);
      else if (cpu_has_avx2() && cpu_has_bmi())
        scan_byte_loop_avx2(st, src, cap);
      else
        scan_byte_loop_popcnt(st, src, cap);
      return;
    }
    scan_byte_loop<mask_engine::per_chunk, false>(st, src, cap);
#else
    scan_byte_loop<mask_engine::per_chunk, true>(st, src, cap);
#endif
    return;
  }
#if defined(__x86_64__) && defined(__GNUC__)
  if (!portable_bit_count_forced && cpu_has_popcnt()) {
    if constexpr (!per_byte) {
      if (!avx512_refused && cpu_has_avx512bw()) {
        scan_loop_avx512<K>(st, src, cap);
        return;
      }
    }
    if constexpr (per_byte) {
      if (!avx512_refused && cpu_has_avx512bw()) {
        scan_loop_avx512<K>(st, src, cap);
        return;
      }
      if (cpu_has_avx2()) {
        scan_loop_avx2<K>(st, src, cap);
        return;
      }
    }
    scan_loop_popcnt<K>(st, src, cap);
    return;
  }
  scan_loop_body<K, false>(st, src, cap);
#else
  scan_loop_body<K, true>(st, src, cap);
#endif
}

void show_utf8(const oxl_byte *b, utf8_display_mode mode, bool colour) {
  int len = utf8_length(b[0]);
  std::uint32_t cp;
  if (len == 2)
    cp = ((b[0] & 0x1fu) << 6) | (b[1] & 0x3fu);
  else if (len == 3)
    cp = ((b[0] & 0x0fu) << 12) | ((b[1] & 0x3fu) << 6) | (b[2] & 0x3fu);
  else
    cp = ((b[0] & 0x07u) << 18) | ((b[1] & 0x3fu) << 12) | ((b[2] & 0x3fu) << 6) | (b[3] & 0x3fu);
  static const char hex[] = "0123456789abcdef";
  char text[32];
  int n = 0;
  switch (mode) {
    case UTF8_SHOW_LOCALE:
      out_bytes(b, static_cast<std::size_t>(len));
      return;
    case UTF8_SHOW_HEX:
      text[n++] = '<';
      text[n++] = '0';
      text[n++] = 'x';
      for (int i = 0; i < len; ++i) {
        text[n++] = hex[b[i] >> 4];
        text[n++] = hex[b[i] & 15];
      }
      text[n++] = '>';
      out_bytes(text, static_cast<std::size_t>(n));
      return;
    case UTF8_SHOW_ESCAPE:
    case UTF8_SHOW_HIGHLIGHT: {
      if (mode == UTF8_SHOW_HIGHLIGHT && colour)
        out_text("\033[31;47m");
      text[n++] = '\\';
      text[n++] = 'u';
      for (int shift = len == 4 ? 20 : 12; shift >= 0; shift -= 4)
        text[n++] = hex[(cp >> shift) & 15];
      out_bytes(text, static_cast<std::size_t>(n));
      if (mode == UTF8_SHOW_HIGHLIGHT && colour)
        out_text("\033[0m");
      return;
    }
    default:
      out_drain();
      std::fflush(output_stream != nullptr ? output_stream : stdout);
      std::fputs("ICE: unexpected unicode display type\n", stderr);
      return;
  }
}

scan_kind kind_of(const strings_settings &cfg) {
  if (cfg.utf8_mode == UTF8_SHOW_INVALID)
    return scan_kind::utf8_invalid;
  if (cfg.utf8_mode == UTF8_SHOW_ESCAPE ||
      (cfg.utf8_mode == UTF8_SHOW_HIGHLIGHT && isatty(1) == 0))
    return scan_kind::utf8_escape;
  if (cfg.utf8_mode != UTF8_SHOW_DEFAULT)
    return scan_kind::utf8;
  switch (cfg.encoding_letter) {
    case 'b':
      return scan_kind::wide2_be;
    case 'l':
      return scan_kind::wide2_le;
    case 'B':
      return scan_kind::wide4_be;
    case 'L':
      return scan_kind::wide4_le;
    default:
      return scan_kind::narrow;
  }
}

bool run_scan(const char *name, std::FILE *stream, std::uint64_t base, std::uint64_t length,
              const oxl_byte *block, strings_chunk_reader reader = nullptr,
              void *reader_context = nullptr, bool flush_after = true) {
  const strings_settings &cfg = strings_config;
  scan_state st{};
  st.name = name;
  st.cfg = &cfg;
  st.kind = kind_of(cfg);
  st.min_run = cfg.min_run;
  switch (st.kind) {
    case scan_kind::wide2_le:
      st.width = 2;
      st.low_byte = 0;
      break;
    case scan_kind::wide2_be:
      st.width = 2;
      st.low_byte = 1;
      break;
    case scan_kind::wide4_le:
      st.width = 4;
      st.low_byte = 0;
      break;
    case scan_kind::wide4_be:
      st.width = 4;
      st.low_byte = 3;
      break;
    default:
      st.width = 1;
      st.low_byte = 0;
      break;
  }
  st.classes = &cached_class_setup(st.kind, cfg.encoding_letter == 'S', cfg.whole_whitespace);
  st.colour = cfg.utf8_mode == UTF8_SHOW_HIGHLIGHT && isatty(1) != 0;
  st.buf_abs = base;

  // A run not yet long enough is held back: the printed bytes of fewer than
  // min_run characters, or the raw bytes of fewer than min_run sequences.
  std::uint64_t hold = utf8_kind(st.kind) ? 4 * std::uint64_t{cfg.min_run} + 1
                                          : std::uint64_t{cfg.min_run} + 1;
  if (hold > SIZE_MAX)
    report_alloc_failure_and_exit(hold);
  st.pending_cap = static_cast<std::size_t>(hold);
  st.pending = static_cast<oxl_byte *>(malloc_or_exit(st.pending_cap));

  std::size_t cap = read_block_size;
  if ((block != nullptr || reader != nullptr) && length < cap)
    cap = std::max<std::size_t>(static_cast<std::size_t>(length), 128);
  input_source src{stream, block, length, reader, reader_context, 0, false};
  // Slack after the data: look-ahead and padding for the last chunk, and
  // room for the fixed-size copies of out_buffer_bytes.
  oxl_byte *own_buf = static_cast<oxl_byte *>(malloc_or_exit(cap + 3 * CHUNK));
  st.buf = own_buf;
  strings_mapped_input mapped;
  if (block == nullptr && reader == nullptr) {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    src.fd = direct_read_descriptor(stream, &at, &size);
    if (src.fd >= 0 && strings_mapped_open(mapped, src.fd, at, size, map_threshold, PAD_BYTE)) {
      src.mapped = &mapped;
      src.own_buf = own_buf;
      // Mapped bytes are never written: the padding goes in own_buf.
      st.buf = const_cast<oxl_byte *>(strings_mapped_data(mapped));
    }
  }
  switch (st.kind) {
    case scan_kind::narrow:
      scan_loop<scan_kind::narrow>(st, src, cap);
      break;
    case scan_kind::wide2_le:
      scan_loop<scan_kind::wide2_le>(st, src, cap);
      break;
    case scan_kind::wide2_be:
      scan_loop<scan_kind::wide2_be>(st, src, cap);
      break;
    case scan_kind::wide4_le:
      scan_loop<scan_kind::wide4_le>(st, src, cap);
      break;
    case scan_kind::wide4_be:
      scan_loop<scan_kind::wide4_be>(st, src, cap);
      break;
    case scan_kind::utf8:
      scan_loop<scan_kind::utf8>(st, src, cap);
      break;
    case scan_kind::utf8_escape:
      scan_loop<scan_kind::utf8_escape>(st, src, cap);
      break;
    case scan_kind::utf8_invalid:
      scan_loop<scan_kind::utf8_invalid>(st, src, cap);
      break;
  }
  if (src.mapped != nullptr)
    strings_mapped_close(mapped);
  std::free(own_buf);
  std::free(st.pending);
  if (flush_after)
    strings_flush_output();
  return !src.failed;
}

// The UTF-8 scans only make sense byte-wide in the 8-bit encoding.
bool unicode_arguments_ok(const char *name) {
  return name != nullptr && strings_config.encoding_letter == 'S' &&
         strings_config.char_width == 1;
}

void report_internal_error(const char *text) {
  strings_flush_output();
  std::fputs(text, stderr);
}

}  // namespace

strings_settings strings_config;

void strings_set_output_stream(std::FILE *stream) { output_stream = stream; }

void strings_flush_output() {
  out_drain();
  std::fflush(output_stream != nullptr ? output_stream : stdout);
}

void strings_set_map_threshold(std::uint64_t bytes) { map_threshold = bytes; }

void strings_force_portable_bit_count(bool on) { portable_bit_count_forced = on; }

void strings_refuse_avx512(bool on) { avx512_refused = on; }

void strings_set_read_block_size(std::size_t bytes) {
  read_block_size = std::max<std::size_t>(bytes, 128);
}

int strings_show_utf8_sequence(const oxl_byte *bytes) {
  show_utf8(bytes, strings_config.utf8_mode,
            strings_config.utf8_mode == UTF8_SHOW_HIGHLIGHT && isatty(1) != 0);
  return utf8_length(bytes[0]);
}

void print_unicode_buffer(const char *name, std::uint64_t base, std::uint64_t length,
                          const oxl_byte *block) {
  if (!unicode_arguments_ok(name)) {
    report_internal_error("ICE: bad arguments to print_unicode_buffer\n");
    return;
  }
  run_scan(name, nullptr, base, length, block);
}

void print_unicode_stream(const char *name, std::uint64_t base, std::FILE *stream) {
  if (!unicode_arguments_ok(name)) {
    report_internal_error("ICE: bad arguments to print_unicode_stream\n");
    return;
  }
  run_scan(name, stream, base, 0, nullptr);
}

bool strings_scan_chunks(const char *name, std::uint64_t base, std::uint64_t length,
                         strings_chunk_reader reader, void *context) {
  if (strings_config.utf8_mode != UTF8_SHOW_DEFAULT && !unicode_arguments_ok(name)) {
    report_internal_error("ICE: bad arguments to print_unicode_buffer\n");
    return true;
  }
  return run_scan(name, nullptr, base, length, nullptr, reader, context, false);
}

void strings_scan(const char *name, std::FILE *stream, std::uint64_t base, std::uint64_t length,
                  const oxl_byte *block) {
  if (strings_config.utf8_mode == UTF8_SHOW_DEFAULT) {
    run_scan(name, stream, base, length, block);
    return;
  }
  if (block != nullptr)
    print_unicode_buffer(name, base, length, block);
  else
    print_unicode_stream(name, base, stream);
}
