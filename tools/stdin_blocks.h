// Standard input read in 64 KiB blocks, for the programs that answer what
// they read there: a large listing is not read one line per system call.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

class stdin_blocks {
 public:
  // before_wait runs whenever the block is used up and the next read may
  // wait: a filter flushes its answers there, so that a program feeding it
  // one line at a time gets each answer before it sends the next line.
  explicit stdin_blocks(void (*before_wait)() = nullptr) : before_wait_(before_wait) {}

  // The unread bytes (refilled when none are left), or NULL at the end.
  const char *span(std::size_t *avail) {
    if (pos_ == len_ && !fill()) return nullptr;
    *avail = len_ - pos_;
    return data_ + pos_;
  }
  void advance(std::size_t n) { pos_ += n; }

  // The next line as fgets into a buffer of `size` bytes gives it: at most
  // size - 1 bytes, ending after a newline, NUL-terminated; false at the end.
  bool next_line(char *line, std::size_t size) {
    std::size_t n = 0;
    while (n + 1 < size) {
      if (pos_ == len_ && !fill()) break;
      const char c = data_[pos_++];
      line[n++] = c;
      if (c == '\n') break;
    }
    line[n] = '\0';
    return n > 0;
  }

 private:
  bool fill() {
    if (at_end_) return false;
    if (before_wait_ != nullptr) before_wait_();
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, data_, sizeof data_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        at_end_ = true;
        return false;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  void (*before_wait_)();
  char data_[1 << 16];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool at_end_ = false;
};
