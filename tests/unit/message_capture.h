// The library's messages captured as text, for the tests (and the checkers
// in bench/) that compare what was reported.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "oxl.h"

namespace oxltest {

// The messages captured since the last MessageCapture began (or since a
// program installed capture_message itself), one string each.
inline std::vector<std::string> messages;

inline int append_message_text(void *stream, const char *format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  static_cast<std::string *>(stream)->append(buf);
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
