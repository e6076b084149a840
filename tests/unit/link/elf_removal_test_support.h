// A link of armhf fixture objects for the tests of section removal: an
// ELF output with its link table, inputs opened from the gcdup fixtures
// and chained into the link, and their sections found by name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/message_capture.h"
#include "link/link_test_support.h"
#include "objlib/link/elf/sections/elf_section_removal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace gcdup_test {

inline std::vector<std::string> duplicates;

inline void on_duplicate(oxl_link_info *, oxl_link_hash_entry *h, oxl *, asection *, oxl_vma) {
  duplicates.push_back(h->root.key);
}
inline void ignore_print(const char *, ...) {}

inline const oxl_link_callback_table callbacks = {
    nullptr, on_duplicate, nullptr, nullptr,      nullptr,      nullptr,      nullptr,
    nullptr, nullptr,      nullptr, nullptr,      ignore_print, ignore_print, ignore_print, {}};

struct removal_link : ::testing::Test {
  oxl *output = nullptr;
  oxl_link_info info{};
  std::vector<oxl *> inputs;
  std::string out_path;
  oxltest::MessageCapture capture;

  void SetUp() override {
    duplicates.clear();
    oxl_release_already_linked_table();
    output = linktest::open_arm_output("oxl_gcdup", &out_path);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(linktest::start_executable_link(output, info, &callbacks));
  }
  void TearDown() override {
    oxl_release_already_linked_table();
    linktest::end_link(output, out_path, inputs);
  }
  // Opens a fixture and chains it into the link.
  oxl *open(const std::string &name) {
    return linktest::chain_input(info, inputs, std::string(OXL_FIXTURES_DIR "/gcdup/") + name);
  }
  // Opens a fixture, drops its duplicate sections as a linker does when
  // the input joins, and adds its symbols.
  oxl *add(const std::string &name) {
    oxl *h = open(name);
    if (h == nullptr) return nullptr;
    for (asection *s = h->sections; s != nullptr; s = s->next)
      h->xvec->handle_duplicate_section(h, s, &info);
    return h->xvec->add_link_symbols(h, &info) ? h : nullptr;
  }
  static asection *section(oxl *h, const char *name) { return oxl_find_section(h, name); }
  static bool omitted(asection *s) { return s != nullptr && (s->flags & SEC_OMIT_FROM_OUTPUT) != 0; }
  bool saw_message(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace gcdup_test
