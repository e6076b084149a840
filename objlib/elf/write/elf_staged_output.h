// Bytes bound for one run of consecutive places of an output gathered in a
// block and written with one call: a write of the handle costs a buffered
// stream call of its own, and an object with a section per function has
// tens of thousands of small tables written one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "oxl.h"

class elf_staged_output {
 public:
  explicit elf_staged_output(oxl *handle) : handle_(handle), block_(new (std::nothrow) char[kBlock]) {}
  elf_staged_output(const elf_staged_output &) = delete;
  elf_staged_output &operator=(const elf_staged_output &) = delete;

  // Appends len bytes at the handle's position after what is staged
  // (written at once when they do not fit the block, or when there is no
  // block).
  bool put(const void *bytes, std::uint64_t len) {
    if (block_ == nullptr || len > kBlock - staged_) {
      if (!flush()) return false;
      if (block_ == nullptr || len > kBlock)
        return oxl_write_bytes(bytes, len, handle_) == static_cast<file_ptr>(len);
    }
    std::memcpy(block_.get() + staged_, bytes, static_cast<std::size_t>(len));
    staged_ += static_cast<std::size_t>(len);
    return true;
  }

  // Writes what is staged; the handle's position is then past it.
  bool flush() {
    if (staged_ == 0) return true;
    const std::size_t n = staged_;
    staged_ = 0;
    return oxl_write_bytes(block_.get(), n, handle_) == static_cast<file_ptr>(n);
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  oxl *handle_;
  std::unique_ptr<char[]> block_;
  std::size_t staged_ = 0;
};
