// Bootstring (RFC 3492) decoding of the punycode part of Rust v0
// identifiers. The decoder works on hostile input: every step of its
// arithmetic is checked. A text that ends inside a number prints nothing
// for its identifier without failing the name, and a decoded value that
// is no Unicode scalar value prints as U+FFFD, so that what is printed is
// always well-formed UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "demangle/rust_internal.h"

namespace {

constexpr std::uint64_t PUNY_BASE = 36;
constexpr std::uint64_t PUNY_TMIN = 1;
constexpr std::uint64_t PUNY_TMAX = 26;
constexpr std::uint64_t PUNY_SKEW = 38;
constexpr std::uint64_t PUNY_DAMP = 700;
constexpr std::uint64_t PUNY_INITIAL_BIAS = 72;
constexpr std::uint64_t PUNY_INITIAL_N = 0x80;
constexpr std::uint64_t MAX_SCALAR = 0x10FFFF;
// Every value past MAX_SCALAR prints alike, so a code point stops growing
// here and its arithmetic cannot wrap.
constexpr std::uint64_t BEYOND_SCALARS = MAX_SCALAR + 1;

// Digits: 'a'-'z' are 0-25 and '0'-'9' are 26-35; nothing else (upper
// case included) is a digit in Rust symbols.
int puny_digit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

std::uint64_t puny_adapt(std::uint64_t delta, std::uint64_t count, bool first) {
  delta /= first ? PUNY_DAMP : 2;
  delta += delta / count;
  std::uint64_t k = 0;
  while (delta > ((PUNY_BASE - PUNY_TMIN) * PUNY_TMAX) / 2) {
    delta /= PUNY_BASE - PUNY_TMIN;
    k += PUNY_BASE;
  }
  return k + (PUNY_BASE - PUNY_TMIN + 1) * delta / (delta + PUNY_SKEW);
}

// The code points, grown by doubling.
struct code_point_array {
  std::uint32_t *cells = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;

  code_point_array() = default;
  code_point_array(const code_point_array &) = delete;
  code_point_array &operator=(const code_point_array &) = delete;
  ~code_point_array() { std::free(cells); }

  bool reserve(std::size_t need) {
    if (need <= capacity) return true;
    std::size_t cap = capacity == 0 ? 4 : capacity;
    while (cap < need) {
      if (cap >= (std::size_t{1} << 62) / 2) return false;
      cap *= 2;
    }
    void *grown = std::realloc(cells, cap * sizeof(std::uint32_t));
    if (grown == nullptr) return false;
    cells = static_cast<std::uint32_t *>(grown);
    capacity = cap;
    return true;
  }
};

bool is_scalar_value(std::uint32_t c) { return c <= MAX_SCALAR && (c < 0xD800 || c > 0xDFFF); }

// UTF-8 of a code point; one that is no scalar value (a surrogate, or
// beyond U+10FFFF) has no well-formed encoding and is written as U+FFFD.
std::size_t utf8_encode(std::uint32_t c, char *out) {
  if (!is_scalar_value(c)) c = 0xFFFD;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

rust_punycode_result rust_punycode_decode(const char *ascii, std::size_t ascii_len, const char *punycode,
                                          std::size_t punycode_len, char **out, std::size_t *out_len) {
  using result = rust_punycode_result;
  *out = nullptr;
  *out_len = 0;
  code_point_array points;
  if (!points.reserve(ascii_len)) return result::malformed;
  for (std::size_t i = 0; i < ascii_len; ++i)
    points.cells[i] = static_cast<unsigned char>(ascii[i]);
  points.count = ascii_len;

  std::uint64_t n = PUNY_INITIAL_N;
  std::uint64_t bias = PUNY_INITIAL_BIAS;
  std::uint64_t index = 0;
  std::size_t pos = 0;
  bool first = true;
  while (pos < punycode_len) {
    // One generalised variable-length integer. A number that needs more
    // than 64 bits comes from no encoder and is malformed.
    std::uint64_t delta = 0;
    std::uint64_t w = 1;
    for (std::uint64_t k = PUNY_BASE;; k += PUNY_BASE) {
      if (pos >= punycode_len) return result::cut_short;
      const int digit = puny_digit(punycode[pos++]);
      if (digit < 0) return result::malformed;
      const std::uint64_t d = static_cast<std::uint64_t>(digit);
      if (w != 0 && d > (UINT64_MAX - delta) / w) return result::malformed;
      delta += d * w;
      std::uint64_t t = k <= bias ? PUNY_TMIN : k - bias;
      if (t > PUNY_TMAX) t = PUNY_TMAX;
      if (d < t) break;
      if (w > UINT64_MAX / (PUNY_BASE - t)) return result::malformed;
      w *= PUNY_BASE - t;
    }

    const std::uint64_t count = points.count + 1;
    if (index > UINT64_MAX - delta) return result::malformed;
    index += delta;
    const std::uint64_t step = index / count;
    n = step > BEYOND_SCALARS - n ? BEYOND_SCALARS : n + step;
    index %= count;

    if (!points.reserve(count)) return result::malformed;
    std::memmove(points.cells + index + 1, points.cells + index,
                 (points.count - index) * sizeof(std::uint32_t));
    points.cells[index] = static_cast<std::uint32_t>(n);
    points.count = count;

    if (pos < punycode_len) {
      bias = puny_adapt(delta, count, first);
      first = false;
      ++index;
    }
  }

  std::size_t bytes = 0;
  char scratch[4];
  for (std::size_t i = 0; i < points.count; ++i) bytes += utf8_encode(points.cells[i], scratch);
  char *text = static_cast<char *>(std::malloc(bytes == 0 ? 1 : bytes));
  if (text == nullptr) return result::malformed;
  std::size_t at = 0;
  for (std::size_t i = 0; i < points.count; ++i) at += utf8_encode(points.cells[i], text + at);
  *out = text;
  *out_len = bytes;
  return result::decoded;
}
