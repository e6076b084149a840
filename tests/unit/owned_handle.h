// A library handle that closes itself when the test lets go of it.
#pragma once

#include <memory>

#include "oxl.h"

namespace oxltest {

struct HandleCloser {
  void operator()(oxl *h) const { oxl_close_handle(h); }
};
using Handle = std::unique_ptr<oxl, HandleCloser>;

}  // namespace oxltest
