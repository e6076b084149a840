// An ARM output of any ARM vector, the NaCl and VxWorks ones included
// (they are not registered, so they cannot be opened by name), with the
// link table its vector makes; closed with its table by close() or when
// the holder goes away.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "link/link_test_support.h"
#include "objlib/elf/elf_backend.h"
#include "oxl.h"
#include "oxl_link.h"

namespace armlinktest {

struct VariantOutput {
  std::string path;
  oxl *output = nullptr;
  oxl_link_info info{};

  void open_output(const oxl_target_ops &vec, unsigned output_kind) {
    char tmpl[] = "/tmp/oxl_armvariant_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
    output = oxl_open_for_write(path.c_str(), vec.byteorder == OXL_ENDIAN_BIG ? "elf32-bigarm" : "elf32-littlearm");
    ASSERT_NE(output, nullptr);
    output->xvec = &vec;
    ASSERT_TRUE(oxl_make_format(output, OXL_KIND_OBJECT));
    ASSERT_NE(elf_data(output)->output_state, nullptr);
    info.output_handle = output;
    info.output_kind = output_kind;
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
  }
  void close_output() {
    linktest::end_link(output, path);
    path.clear();
    output = nullptr;
    info = oxl_link_info{};
  }
  ~VariantOutput() { close_output(); }
};

}  // namespace armlinktest
