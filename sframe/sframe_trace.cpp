// The decoder's trace on standard error, switched on by SFRAME_DEBUG.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "sframe/sframe_internal.h"

namespace {

std::atomic<bool> trace_on{false};

}  // namespace

void sframe_trace_init() {
  // Initialisation of a local static makes concurrent first callers wait until the flag is stored.
  static const bool looked_up = [] {
    // Only presence counts, so SFRAME_DEBUG=0 also turns the trace on.
    trace_on.store(std::getenv("SFRAME_DEBUG") != nullptr, std::memory_order_relaxed);
    return true;
  }();
  (void)looked_up;
}

void sframe_trace(const char *format, ...) {
  // Calls made before sframe_trace_init print nothing.
  if (!trace_on.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}
