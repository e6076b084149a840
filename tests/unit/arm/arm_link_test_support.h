// What the ARM link tests share: an output handle of an ARM vector with
// its link table, and an input fixture (from tests/fixtures/arm-link unless named), both
// closed (and the table released) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "link/link_test_support.h"
#include "objlib/arm/link/arm_link_table.h"
#include "oxl.h"
#include "oxl_link.h"

namespace armlinktest {

struct ArmLink : ::testing::Test {
  std::string path;
  oxl *output = nullptr;
  oxl *input = nullptr;
  oxl_link_info info{};

  // The output of the named vector with its link table, and the fixture
  // as the link's one input.
  void open(const char *vector, const char *fixture, unsigned output_kind = OXL_OUTPUT_EXECUTABLE,
            const char *fixture_dir = "arm-link") {
    output = linktest::open_arm_output("oxl_armlink", &path, vector);
    ASSERT_NE(output, nullptr);
    info.output_handle = output;
    info.output_kind = output_kind;
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
    input = oxl_open_for_read((std::string(OXL_FIXTURES_DIR "/") + fixture_dir + "/" + fixture).c_str(), nullptr);
    ASSERT_NE(input, nullptr);
    // Read as a linker reads its inputs, which keeps the lists of sections
    // the link steps visit.
    input->state.linker_input = 1;
    ASSERT_TRUE(oxl_recognize_format(input, OXL_KIND_OBJECT));
    info.input_handles = input;
    info.input_tail = &input->link_next;
  }
  void TearDown() override { linktest::end_link(output, path, {input}); }
  elf32_arm_link_state *htab() { return elf32_arm_link_table(&info); }
};

}  // namespace armlinktest
