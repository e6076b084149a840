// SHA-1 of a linked file for its build-id.  Processors with the SHA
// extensions hash a block in a few instructions; the others take the
// portable rounds.
#include "tests/driver/driver_sha1.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Hashes in 64-byte blocks: update() buffers partial blocks and passes whole ones to compress(),
// which updates the five state words in h_ by one of two interchangeable routines. finish() feeds
// the padding and message length through update() and then reads the digest from h_. That changes
// the state, so finish() ends the use of an object.
std::uint32_t rotate_left(std::uint32_t v, int n) { return v << n | v >> (32 - n); }

void compress_portable(std::uint32_t h[5], const unsigned char *blocks, std::size_t count) {
  for (; count != 0; count--, blocks += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; i++) {
      const unsigned char *p = blocks + 4 * i;
      w[i] = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }
    // Each schedule word needs words up to 16 places back, so the first 16 must be loaded,
    // big-endian, beforehand.
    for (int i = 16; i < 80; i++) w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    auto round = [&](std::uint32_t f, std::uint32_t k, std::uint32_t word) {
      const std::uint32_t t = rotate_left(a, 5) + f + e + k + word;
      // The order matters: each variable takes its neighbour's old value, and t was computed
      // before any of them moved.
      e = d, d = c, c = rotate_left(b, 30), b = a, a = t;
    };
    for (int i = 0; i < 20; i++) round((b & c) | (~b & d), 0x5a827999u, w[i]);
    for (int i = 20; i < 40; i++) round(b ^ c ^ d, 0x6ed9eba1u, w[i]);
    for (int i = 40; i < 60; i++) round((b & c) | (b & d) | (c & d), 0x8f1bbcdcu, w[i]);
    for (int i = 60; i < 80; i++) round(b ^ c ^ d, 0xca62c1d6u, w[i]);
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
}

#if defined(__x86_64__)
bool processor_has_sha() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  // The leaf 1 flags are kept here because the leaf 7 query overwrites c.
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// Twenty groups of four rounds.  A group adds the schedule words to E (the
// first group) or derives E from the A of four rounds back; the message
// schedule runs three groups ahead in four registers.
template <int group>
__attribute__((target("sha,sse4.1"), always_inline)) inline void sha_group(__m128i &abcd, __m128i &e, __m128i &saved,
                                                                          __m128i msg[4]) {
  // E sits in the top lane. After group 0 it is the top lane of saved, rotated left by 30, which
  // sha1nexte adds to the schedule words.
  __m128i input = group == 0 ? _mm_add_epi32(e, msg[0]) : _mm_sha1nexte_epu32(saved, msg[group % 4]);
  saved = abcd;
  // Words for group 4 start with sha1msg1 in group 1, take the xor in group 2 and are finished
  // here in group 3, replacing msg[0]. The bounds stop this work once group 19 has its words.
  if (group >= 3 && group <= 18) msg[(group + 1) % 4] = _mm_sha1msg2_epu32(msg[(group + 1) % 4], msg[group % 4]);
  // group / 5 picks the round function and constant: groups 5 to 9 are rounds 20 to 39 and give 1.
  abcd = _mm_sha1rnds4_epu32(abcd, input, group / 5);
  if (group >= 1 && group <= 16) msg[(group + 3) % 4] = _mm_sha1msg1_epu32(msg[(group + 3) % 4], msg[group % 4]);
  if (group >= 2 && group <= 17) msg[(group + 2) % 4] = _mm_xor_si128(msg[(group + 2) % 4], msg[group % 4]);
}

template <int... groups>
__attribute__((target("sha,sse4.1"), always_inline)) inline void sha_groups(std::integer_sequence<int, groups...>,
                                                                           __m128i &abcd, __m128i &e,
                                                                           __m128i &saved, __m128i msg[4]) {
  (sha_group<groups>(abcd, e, saved, msg), ...);
}

__attribute__((target("sha,sse4.1"))) void compress_sha(std::uint32_t h[5], const unsigned char *blocks,
                                                         std::size_t count) {
  // Reversing all 16 bytes makes the words big-endian and puts the first one in the top lane,
  // where the SHA instructions expect it; 0x1b does the same for the state words.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1b);
  __m128i e = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; count != 0; count--, blocks += 64) {
    const __m128i abcd_before = abcd, e_before = e;
    __m128i msg[4];
    for (int i = 0; i < 4; i++)
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), byte_swap);
    __m128i saved = abcd;
    sha_groups(std::make_integer_sequence<int, 20>{}, abcd, e, saved, msg);
    // The last E comes from A as it stood before the final four rounds, so it is derived from
    // saved and added to the block's starting E in one step.
    e = _mm_sha1nexte_epu32(saved, e_before);
    abcd = _mm_add_epi32(abcd, abcd_before);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1b));
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}
#endif

}  // namespace

void sha1_hash::compress(const unsigned char *blocks, std::size_t count) {
#if defined(__x86_64__)
  // The processor is queried once, on the first call.
  static const bool has_sha = processor_has_sha();
  if (has_sha) return compress_sha(h_, blocks, count);
#endif
  compress_portable(h_, blocks, count);
}

void sha1_hash::update(const unsigned char *bytes, std::size_t size) {
  length_ += size;
  if (pending_size_ != 0) {
    // With 60 bytes pending and 100 new ones, 4 complete the block, 64 are hashed directly and 32
    // stay pending. Between calls pending_size_ stays below 64.
    const std::size_t take = std::min(size, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, bytes, take);
    pending_size_ += take, bytes += take, size -= take;
    if (pending_size_ < sizeof pending_) return;
    compress(pending_, 1);
    pending_size_ = 0;
  }
  compress(bytes, size / 64);
  bytes += size - size % 64;
  size %= 64;
  std::memcpy(pending_, bytes, size);
  pending_size_ = size;
}

std::array<unsigned char, sha1_hash::digest_size> sha1_hash::finish() {
  // Taken before the padding goes through update(), which adds to length_.
  const std::uint64_t bit_length = length_ * 8;
  unsigned char tail[128] = {0x80};
  // The length must end a block: 3 pending bytes give pad 53, and 3 + 53 + 8 = 64. With 56 pending
  // it no longer fits, so pad is 64 and the padding runs to 128.
  const std::size_t pad = (pending_size_ < 56 ? 56 : 120) - pending_size_;
  for (int i = 0; i < 8; i++) tail[pad + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bit_length >> (56 - 8 * i));
  update(tail, pad + 8);
  std::array<unsigned char, digest_size> digest{};
  for (std::size_t i = 0; i < digest_size; i++) digest[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}
