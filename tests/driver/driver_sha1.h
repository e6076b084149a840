// FIPS 180-4 SHA-1, fed in pieces, for the build-id of a linked file.
#ifndef OXL_DRIVER_SHA1_H
#define OXL_DRIVER_SHA1_H

#include <array>
#include <cstddef>
#include <cstdint>

class sha1_hash {
 public:
  static constexpr std::size_t digest_size = 20;

  void update(const unsigned char *bytes, std::size_t size);
  std::array<unsigned char, digest_size> finish();

 private:
  void compress(const unsigned char *blocks, std::size_t count);

  std::uint32_t h_[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
  unsigned char pending_[64] = {};
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

#endif
