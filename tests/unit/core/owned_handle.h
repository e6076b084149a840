// A library handle that closes itself when the test lets go of it.
#pragma once

#include <memory>
#include <string>

#include "oxl.h"

namespace oxltest {

struct HandleCloser {
  void operator()(oxl *h) const { oxl_close_handle(h); }
};
using Handle = std::unique_ptr<oxl, HandleCloser>;

// The file at `path` opened for reading (as `target`, or as whatever it
// is), closed when the test lets go of it; h is NULL when it cannot be
// opened. The library starts afresh first, with its own message handler.
struct OpenFile {
  oxl *h = nullptr;
  explicit OpenFile(const std::string &path, const char *target = nullptr) {
    oxl_initialize();
    h = oxl_open_for_read(path.c_str(), target);
  }
  ~OpenFile() {
    if (h != nullptr) oxl_close_handle(h);
  }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
};

// The object file at `path`, closed when the test lets go of it; h is NULL
// when it cannot be opened or is no object. The message handler the test
// installed stays.
struct OpenObject {
  oxl *h = nullptr;
  explicit OpenObject(const std::string &path) {
    h = oxl_open_for_read(path.c_str(), nullptr);
    if (h != nullptr && !oxl_recognize_format(h, OXL_KIND_OBJECT)) {
      oxl_close_handle(h);
      h = nullptr;
    }
  }
  ~OpenObject() {
    if (h != nullptr) oxl_close_handle(h);
  }
  OpenObject(const OpenObject &) = delete;
  OpenObject &operator=(const OpenObject &) = delete;
};

}  // namespace oxltest
