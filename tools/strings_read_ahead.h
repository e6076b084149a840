// Reading a large regular file for `strings` on threads of their own, a few
// blocks ahead of the scan, so that the kernel's copies of the next blocks
// overlap the scan of the current one. The kernel's copy out of the page
// cache costs about as much as the scan, so two threads read, each its own
// blocks at their own offsets, and keep ahead of the scan together. The
// blocks are handed over in file order, and the bytes are those that
// reading the descriptor in turn gives: a read error or the end of the file
// (also one that came early because the file shrank) ends the input after
// the bytes of the blocks before it and those the short block got, as for a
// scan that reads by itself, and the descriptor is left just after the
// bytes handed over.
#pragma once

#include <pthread.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "oxl.h"

class strings_read_ahead {
 public:
  // Room before every block for the bytes a scan carries over from the
  // previous one, and after it for the scan's look-ahead and padding.
  static constexpr std::size_t front_room = 4096;
  static constexpr std::size_t back_room = 4096;

  strings_read_ahead() = default;
  strings_read_ahead(const strings_read_ahead &) = delete;
  strings_read_ahead &operator=(const strings_read_ahead &) = delete;
  ~strings_read_ahead();

  // Starts reading `fd` from its current position. False when no thread or
  // memory could be had, or the position cannot be told: nothing was read,
  // and the caller reads itself.
  bool start(int fd);

  // The next block. The `carry_len` bytes at `carry` (the unscanned end of
  // the block held so far, at most front_room) are copied in front of it,
  // and the block held so far goes back to the reader. Returns where the
  // carried bytes now begin, with the block's new bytes after them; *len is
  // the number of new bytes, 0 at the end of the input. The block stays
  // valid, with back_room bytes of slack after its new bytes, until the
  // next call or the end.
  oxl_byte *take(const oxl_byte *carry, std::size_t carry_len, std::size_t *len);

 private:
  static constexpr std::size_t readers = 2;
  static constexpr std::size_t slots = 8;
  static constexpr std::size_t slot_bytes = std::size_t{512} << 10;
  static constexpr std::size_t block_bytes = slot_bytes - front_room - back_room;

  static void *run(void *self);
  void read_blocks();
  oxl_byte *slot_data(std::size_t k) const { return memory_ + k * slot_bytes + front_room; }

  int fd_ = -1;
  off_t origin_ = 0;  // where the descriptor stood at the start
  oxl_byte *memory_ = nullptr;
  std::size_t running_ = 0;  // reader threads started
  pthread_t threads_[readers] = {};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  // Blocks claimed by a reader so far, blocks taken by the scan, blocks
  // given back; the block numbered n lives in slot n % slots, and
  // done_[n % slots] is n + 1 once its read is over.
  std::size_t claimed_ = 0;
  std::size_t taken_ = 0;
  std::size_t returned_ = 0;
  std::size_t lengths_[slots] = {};
  std::size_t done_[slots] = {};
  // The input has ended: no reader claims another block, and the scan
  // takes none after the short one.
  bool ended_ = false;
  bool stop_ = false;
  std::uint64_t delivered_ = 0;  // bytes handed to the scan
};
