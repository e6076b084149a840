// Helpers shared by the ARM support's unit tests: the library's messages
// captured, and the ARM fixtures opened as objects.
#pragma once

#include <string>

#include "core/message_capture.h"
#include "core/owned_handle.h"
#include "oxl.h"

namespace armtest {

using oxltest::MessageCapture;
using oxltest::messages;
using handle_ptr = oxltest::Handle;

inline std::string fixture(const char *name)
{
  std::string path = OXL_FIXTURES_DIR "/arm/";
  path += name;
  return path;
}

// Opens an ARM fixture through detection, or through the named vector, and
// gives it back only when it was recognised as an object.
inline handle_ptr open_object(const char *name, const char *target = nullptr)
{
  handle_ptr handle(oxl_open_for_read(fixture(name).c_str(), target));
  if (handle && !oxl_recognize_format(handle.get(), OXL_KIND_OBJECT))
    handle.reset();
  return handle;
}

}  // namespace armtest
