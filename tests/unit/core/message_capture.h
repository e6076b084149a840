// The library's messages captured as text, for the tests (and the checkers
// in bench/) that compare what was reported.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "oxl.h"

namespace oxltest {

// The messages captured since the last MessageCapture began (or since a
// program installed capture_message itself), one string each.
inline std::vector<std::string> messages;

// The print function of _oxl_doprnt that appends the formatted text, of any
// length, to the std::string `stream`.
inline int append_message_text(void *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n > 0) {
    std::string piece(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(piece.data(), piece.size() + 1, format, again);
    static_cast<std::string *>(stream)->append(piece);
  }
  va_end(again);
  return n;
}

// A message handler that formats the message as the library would print it
// and keeps it in messages.
inline void capture_message(const char *format, va_list ap) {
  std::string text;
  va_list copy;
  va_copy(copy, ap);
  _oxl_doprnt(append_message_text, &text, format, copy);
  va_end(copy);
  oxltest::messages.push_back(text);
}

// Captures every message the library reports while it lives, starting from
// none.
class MessageCapture {
 public:
  MessageCapture() {
    oxltest::messages.clear();
    previous_ = oxl_install_message_handler(capture_message);
  }
  ~MessageCapture() { oxl_install_message_handler(previous_); }
  MessageCapture(const MessageCapture &) = delete;
  MessageCapture &operator=(const MessageCapture &) = delete;

  static std::vector<std::string> &messages() { return oxltest::messages; }
  bool saw(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m == text) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const std::string &m : oxltest::messages) out += m + "\n";
    return out;
  }

 private:
  oxl_error_handler previous_;
};

}  // namespace oxltest
