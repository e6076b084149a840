// The reading thread of `strings` for large regular files.
#include "tools/strings_read_ahead.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool strings_read_ahead::start(int fd) {
  origin_ = lseek(fd, 0, SEEK_CUR);
  if (origin_ < 0)
    return false;
  // All slots in one block on 2 MiB boundaries, asked to be large pages: a
  // fresh small page costs more to touch for the first time than the scan
  // of its bytes.
  constexpr std::size_t whole = slots * slot_bytes;
  constexpr std::size_t huge = std::size_t{2} << 20;
  void *raw = nullptr;
  if (posix_memalign(&raw, huge, whole) != 0)
    return false;
#if defined(MADV_HUGEPAGE)
  madvise(raw, whole, MADV_HUGEPAGE);
#endif
  memory_ = static_cast<oxl_byte *>(raw);
  fd_ = fd;
  for (; running_ < readers; ++running_) {
    if (pthread_create(&threads_[running_], nullptr, run, this) != 0)
      break;
  }
  if (running_ == 0) {
    std::free(memory_);
    memory_ = nullptr;
    return false;
  }
  return true;
}

strings_read_ahead::~strings_read_ahead() {
  if (running_ != 0) {
    pthread_mutex_lock(&lock_);
    stop_ = true;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&lock_);
    for (std::size_t i = 0; i < running_; ++i)
      pthread_join(threads_[i], nullptr);
  }
  pthread_mutex_destroy(&lock_);
  pthread_cond_destroy(&changed_);
  std::free(memory_);
}

void *strings_read_ahead::run(void *self) {
  static_cast<strings_read_ahead *>(self)->read_blocks();
  return nullptr;
}

void strings_read_ahead::read_blocks() {
  for (;;) {
    pthread_mutex_lock(&lock_);
    while (!stop_ && !ended_ && claimed_ - returned_ >= slots)
      pthread_cond_wait(&changed_, &lock_);
    if (stop_ || ended_) {
      pthread_mutex_unlock(&lock_);
      return;
    }
    const std::size_t n = claimed_++;
    pthread_mutex_unlock(&lock_);
    // A block is read whole unless the file ends or a read fails; a short
    // block is the last one.
    const std::size_t k = n % slots;
    oxl_byte *dst = slot_data(k);
    const std::uint64_t at = static_cast<std::uint64_t>(origin_) + std::uint64_t{n} * block_bytes;
    std::size_t have = 0;
    while (have < block_bytes) {
      const ssize_t got = ::pread(fd_, dst + have, block_bytes - have, static_cast<off_t>(at + have));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      have += static_cast<std::size_t>(got);
    }
    pthread_mutex_lock(&lock_);
    lengths_[k] = have;
    done_[k] = n + 1;
    if (have < block_bytes)
      ended_ = true;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&lock_);
  }
}

oxl_byte *strings_read_ahead::take(const oxl_byte *carry, std::size_t carry_len, std::size_t *len) {
  pthread_mutex_lock(&lock_);
  const std::size_t n = taken_;
  const std::size_t k = n % slots;
  // The block after a short one is never read: the input ended there.
  const bool past_end = n != 0 && lengths_[(n - 1) % slots] < block_bytes;
  while (!past_end && done_[k] != n + 1)
    pthread_cond_wait(&changed_, &lock_);
  *len = past_end ? 0 : lengths_[k];
  if (!past_end)
    ++taken_;
  pthread_mutex_unlock(&lock_);
  delivered_ += *len;
  if (*len < block_bytes) {
    // The end of the input: the descriptor stands after the bytes read, as
    // after reading it in turn.
    lseek(fd_, static_cast<off_t>(static_cast<std::uint64_t>(origin_) + delivered_), SEEK_SET);
  }
  oxl_byte *begin = (past_end ? slot_data((n - 1) % slots) : slot_data(k)) - carry_len;
  if (carry_len != 0)
    std::memmove(begin, carry, carry_len);
  // Every block before this one is back with the readers now.
  pthread_mutex_lock(&lock_);
  if (taken_ != 0)
    returned_ = taken_ - 1;
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&lock_);
  return begin;
}
