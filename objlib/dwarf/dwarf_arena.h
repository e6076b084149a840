// A bump allocator for the many small records of a debug-reader state; all
// of it is given back at once when the state is released.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

class dwarf_arena {
 public:
  dwarf_arena() = default;
  dwarf_arena(const dwarf_arena &) = delete;
  dwarf_arena &operator=(const dwarf_arena &) = delete;
  ~dwarf_arena() { release(); }

  // Zeroed memory for N bytes, aligned for any record; NULL when exhausted.
  void *alloc(std::size_t n) {
    n = (n + 15) & ~static_cast<std::size_t>(15);
    if (n == 0) n = 16;
    if (head_ == nullptr || head_->cap - head_->used < n) {
      std::size_t cap = n > next_payload_ ? n : next_payload_;
      if (cap > SIZE_MAX - sizeof(block)) return nullptr;
      void *raw = nullptr;
      if (sizeof(block) + cap == huge_block) {
        // The largest blocks are whole huge pages where the system offers
        // them: one fault brings in what would otherwise take 512.
        if (posix_memalign(&raw, huge_block, huge_block) != 0) raw = nullptr;
#ifdef MADV_HUGEPAGE
        if (raw != nullptr) madvise(raw, huge_block, MADV_HUGEPAGE);
#endif
      } else {
        raw = std::malloc(sizeof(block) + cap);
      }
      if (raw == nullptr) return nullptr;
      block *b = static_cast<block *>(raw);
      b->next = head_;
      b->used = 0;
      b->cap = cap;
      head_ = b;
      // Blocks double while the state is small, so that many small states
      // stay small. One that has outgrown a quarter of a megabyte reads a
      // whole program and makes hundreds of thousands of records: every
      // later block is a whole huge page, as growing through the sizes in
      // between would cost a page fault for every 4 KiB of them, where a
      // fresh page is the dearest thing a reader touches.
      next_payload_ = next_payload_ < huge_threshold ? next_payload_ * 2 : max_block_payload;
    }
    unsigned char *p = reinterpret_cast<unsigned char *>(head_ + 1) + head_->used;
    head_->used += n;
    std::memset(p, 0, n);
    return p;
  }

  template <typename T>
  T *make() {
    static_assert(std::is_trivially_destructible_v<T>);
    void *p = alloc(sizeof(T));
    return p == nullptr ? nullptr : new (p) T{};
  }

  template <typename T>
  T *make_array(std::size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count > (static_cast<std::size_t>(-1) >> 1) / sizeof(T)) return nullptr;
    return static_cast<T *>(alloc(sizeof(T) * count));
  }

  void release() {
    while (head_ != nullptr) {
      block *next = head_->next;
      std::free(head_);
      head_ = next;
    }
    next_payload_ = block_payload;
  }

 private:
  struct alignas(16) block {
    block *next;
    std::size_t used;
    std::size_t cap;
  };
  static constexpr std::size_t block_payload = 16384;
  static constexpr std::size_t huge_block = std::size_t{2} << 20;
  static constexpr std::size_t max_block_payload = huge_block - sizeof(block);
  static constexpr std::size_t huge_threshold = std::size_t{256} << 10;
  block *head_ = nullptr;
  std::size_t next_payload_ = block_payload;
};
