// What the generic linker's tests share: their fixtures, the library's
// messages captured for a test, and sections found by name.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "oxl.h"

namespace genlinktest {

inline std::string fixture(const char *name, const char *dir = "genlink") {
  std::string path = OXL_FIXTURES_DIR "/";
  path += dir;
  path += "/";
  path += name;
  return path;
}

// The messages of the library's reporter, as their format texts, while the
// capture lives.
struct message_capture {
  static std::vector<std::string> &texts() {
    static std::vector<std::string> captured;
    return captured;
  }
  static void capture(const char *format, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    texts().push_back(buf);
  }
  oxl_error_handler saved;
  message_capture() : saved(oxl_install_message_handler(capture)) { texts().clear(); }
  ~message_capture() { oxl_install_message_handler(saved); }
  message_capture(const message_capture &) = delete;
  message_capture &operator=(const message_capture &) = delete;
};

inline asection *section_named(oxl *handle, const char *name) {
  for (asection *s = handle->sections; s != nullptr; s = s->next)
    if (std::string(s->name) == name) return s;
  return nullptr;
}

}  // namespace genlinktest
