// The reading thread of `strings` for large regular files.
#include "tools/strings_read_ahead.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool strings_read_ahead::start(int fd) {
  // All slots in one 2 MiB block, asked to be one large page: a fresh small
  // page costs more to touch for the first time than the scan of its bytes.
  constexpr std::size_t whole = slots * slot_bytes;
  void *raw = nullptr;
  if (posix_memalign(&raw, whole, whole) != 0)
    return false;
#if defined(MADV_HUGEPAGE)
  madvise(raw, whole, MADV_HUGEPAGE);
#endif
  memory_ = static_cast<oxl_byte *>(raw);
  fd_ = fd;
  if (pthread_create(&thread_, nullptr, run, this) != 0) {
    std::free(memory_);
    memory_ = nullptr;
    return false;
  }
  started_ = true;
  return true;
}

strings_read_ahead::~strings_read_ahead() {
  if (started_) {
    pthread_mutex_lock(&lock_);
    stop_ = true;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&lock_);
    pthread_join(thread_, nullptr);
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
    while (!stop_ && filled_ - returned_ >= slots)
      pthread_cond_wait(&changed_, &lock_);
    const bool stopping = stop_;
    const std::size_t k = filled_ % slots;
    pthread_mutex_unlock(&lock_);
    if (stopping)
      return;
    // A block is read whole unless the file ends or a read fails; the next
    // block then starts with a fresh read, as a scan reading by itself
    // would try again, and the input ends with the first empty block.
    oxl_byte *dst = slot_data(k);
    std::size_t have = 0;
    while (have < block_bytes) {
      const ssize_t got = ::read(fd_, dst + have, block_bytes - have);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      have += static_cast<std::size_t>(got);
    }
    pthread_mutex_lock(&lock_);
    lengths_[k] = have;
    ++filled_;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&lock_);
    if (have == 0)
      return;
  }
}

oxl_byte *strings_read_ahead::take(const oxl_byte *carry, std::size_t carry_len, std::size_t *len) {
  pthread_mutex_lock(&lock_);
  while (filled_ == taken_)
    pthread_cond_wait(&changed_, &lock_);
  const std::size_t k = taken_ % slots;
  *len = lengths_[k];
  ++taken_;
  pthread_mutex_unlock(&lock_);
  oxl_byte *begin = slot_data(k) - carry_len;
  if (carry_len != 0)
    std::memcpy(begin, carry, carry_len);
  // Every block before this one is back with the reader now.
  pthread_mutex_lock(&lock_);
  returned_ = taken_ - 1;
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&lock_);
  return begin;
}
