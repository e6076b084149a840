// The start and the end every ELF link test shares: an ARM output at a
// fresh temporary path, the link information of an executable link into
// it, its inputs opened from the fixtures and chained into the link, and
// everything closed and removed again.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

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

inline void ignore_print(const char *, ...) {}

// Callbacks of a link whose tests look at results, not at what it prints:
// every print callback says nothing, and there are no others.
inline const oxl_link_callback_table quiet_callbacks = {
    nullptr, nullptr, nullptr, nullptr,      nullptr,      nullptr,      nullptr,
    nullptr, nullptr, nullptr, nullptr,      ignore_print, ignore_print, ignore_print, {}};

// Opens the object at `path` and chains it into the link as its last
// input; `owned` takes it as soon as it is open, so the test's end closes
// it whatever failed. NULL when it cannot be opened or is no object.
inline oxl *chain_input(oxl_link_info &info, std::vector<oxl *> &owned, const std::string &path) {
  oxl *input = oxl_open_for_read(path.c_str(), nullptr);
  if (input == nullptr) return nullptr;
  owned.push_back(input);
  if (!oxl_recognize_format(input, OXL_KIND_OBJECT)) return nullptr;
  *info.input_tail = input;
  info.input_tail = &input->link_next;
  return input;
}

// Ends a link into `output`: releases its link table, then closes the
// inputs and the output (unwritten) and removes the output's file. What
// was never opened (NULL, an empty path) is passed over.
inline void end_link(oxl *output, const std::string &path, const std::vector<oxl *> &inputs = {}) {
  if (output != nullptr && output->link_hash != nullptr) output->link_hash->release_hook(output);
  for (oxl *input : inputs)
    if (input != nullptr) oxl_close_handle(input);
  if (output != nullptr) oxl_close_handle_no_write(output);
  if (!path.empty()) std::remove(path.c_str());
}

}  // namespace linktest
