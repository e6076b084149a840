// The start every ELF link test shares: an ARM output at a fresh temporary
// path and the link information of an executable link into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "oxl.h"
#include "oxl_link.h"

namespace linktest {

// An object of `vector` (little-endian ARM unless named) opened for writing
// at a fresh temporary path named after `stem`; NULL when either cannot be
// made.
inline oxl *open_arm_output(const char *stem, std::string *path, const char *vector = "elf32-littlearm") {
  std::string tmpl = std::string("/tmp/") + stem + "_XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return nullptr;
  close(fd);
  *path = tmpl;
  oxl *output = oxl_open_for_write(path->c_str(), vector);
  if (output != nullptr && !oxl_make_format(output, OXL_KIND_OBJECT)) {
    oxl_close_handle_no_write(output);
    return nullptr;
  }
  return output;
}

// Link information of an executable link into `output`, with the output
// vector's link table; false when the table cannot be made.
inline bool start_executable_link(oxl *output, oxl_link_info &info,
                                  const oxl_link_callback_table *callbacks) {
  info.output_handle = output;
  info.callbacks = callbacks;
  info.output_kind = OXL_OUTPUT_EXECUTABLE;
  info.link_symbols = output->xvec->new_link_hash_table(output);
  info.input_tail = &info.input_handles;
  return info.link_symbols != nullptr;
}

}  // namespace linktest
