// Services of every linker around the link table: duplicate link-once
// sections, common allocation, start/stop symbols, version-script lookup,
// the byte-order check and the nearest kept section of an excluded one.
#include <gtest/gtest.h>
#include <fnmatch.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

#include "oxl.h"
#include "oxl_link.h"
#include "link/genlink_test_support.h"

namespace {

using genlinktest::fixture;
using genlinktest::section_named;
// Refers to the function-local vector that message_capture fills, so it stays the same object from
// test to test. The fixture's capture empties it on construction.
std::vector<std::string> &messages = genlinktest::message_capture::texts();

// Messages sent through the link callbacks, kept apart from those of the library's reporter in
// messages.
std::vector<std::string> printed;
// The arguments are dropped and the format is stored unexpanded, so expectations spell out raw
// directives such as %pB and %pA.
void capture_print(const char *format, ...) { printed.push_back(format); }

// The slots are filled by position and must follow the table's declaration. Apart from the three
// print slots the function pointers are null, so a service that called one of them would crash the
// test.
const oxl_link_callback_table callbacks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, capture_print, capture_print, capture_print, {}};

// capture is a member, so it is installed before SetUp and removed after TearDown: messages from
// opening the fixtures count too.
struct services : ::testing::Test {
  oxl *caller = nullptr;
  oxl *callee = nullptr;
  oxl_link_info info{};
  genlinktest::message_capture capture;

  void SetUp() override {
    printed.clear();
    caller = oxl_open_for_read(fixture("caller.o").c_str(), nullptr);
    callee = oxl_open_for_read(fixture("callee.o").c_str(), nullptr);
    ASSERT_TRUE(caller && callee);
    ASSERT_TRUE(oxl_recognize_format(caller, OXL_KIND_OBJECT));
    ASSERT_TRUE(oxl_recognize_format(callee, OXL_KIND_OBJECT));
    // The caller doubles as the output, which makes its byte order the one inputs are checked
    // against.
    info.output_handle = caller;
    info.callbacks = &callbacks;
    info.link_symbols = _oxl_generic_new_link_hash_table(caller);
    ASSERT_NE(info.link_symbols, nullptr);
  }
  void TearDown() override {
    // This table is reached without a handle and keeps pointers to sections, some of them locals
    // of the test that just ended, so it is emptied after each test.
    oxl_release_already_linked_table();
    if (caller != nullptr) {
      // TearDown also runs after a failed SetUp, when the handle or its table may not exist yet.
      // The table is released while its handle is still open.
      if (caller->link_hash != nullptr) _oxl_release_link_hash_table(caller);
      oxl_close_handle(caller);
    }
    if (callee != nullptr) oxl_close_handle(callee);
  }
  oxl_link_hash_entry *entry(const char *name, oxl_link_entry_kind kind) {
    // The last argument is false so that the entry itself comes back, not one it leads to. Only
    // the kind is set; a test fills in the ref and val that go with it.
    oxl_link_hash_entry *h = oxl_find_link_symbol(info.link_symbols, name, true, true, false);
    h->kind = kind;
    return h;
  }
};

// A link-once copy of SOURCE's contents under one name and rule.
asection once(asection *source, flagword rule, oxl_size_type size) {
  // A struct copy leaves the fixture's section untouched while its remaining fields, such as the
  // owner, still lead to the source's bytes.
  asection s = *source;
  s.name = ".gnu.linkonce.r.same";
  // The duplicate rule is a multi-bit field, so the old rule is masked out before the new one is
  // set; otherwise the two would mix.
  s.flags = (s.flags & ~SEC_DUPLICATE_RULE_MASK) | SEC_ONE_COPY | rule;
  s.size = size;
  // Both fields start null, so a value seen later was set by the call under test.
  s.output_section = nullptr;
  s.kept_section = nullptr;
  return s;
}

// Under each rule the first copy is kept and the second dropped: it goes to the absolute section
// and its kept_section names the first. The rule decides only which message, if any, is printed.
TEST_F(services, DuplicateLinkOnceSectionsFollowTheirRule) {
  asection *rodata_a = section_named(caller, ".rodata.str1.1");
  asection *rodata_b = section_named(callee, ".rodata.str1.1");
  asection *data_a = section_named(caller, ".data");
  asection *data_b = section_named(callee, ".data");
  ASSERT_TRUE(rodata_a && rodata_b && data_a && data_b);
  // The sizes are stated by the row, not taken from the source. With 14 and 21 the same-size rule
  // complains; with 14 and 8 the discard rule stays silent although contents differ as well.
  struct {
    const char *what;
    asection *first_source, *second_source;
    flagword rule;
    oxl_size_type first_size, second_size;
    std::vector<std::string> expected;
  } cases[] = {
      {"discard", rodata_a, data_b, SEC_DUPLICATE_DISCARD, 14, 8, {}},
      {"one only", rodata_a, rodata_b, SEC_DUPLICATE_ONE_ONLY, 14, 14,
       {"%pB: ignoring duplicate section `%pA'\n"}},
      {"same size, sizes differ", rodata_a, rodata_b, SEC_DUPLICATE_SAME_SIZE, 14, 21,
       {"%pB: duplicate section `%pA' has different size\n"}},
      {"same contents, equal bytes", rodata_a, rodata_b, SEC_DUPLICATE_SAME_CONTENTS, 14, 14, {}},
      {"same contents, bytes differ", data_a, data_b, SEC_DUPLICATE_SAME_CONTENTS, 8, 8,
       {"%pB: duplicate section `%pA' has different contents\n"}},
  };
  for (const auto &c : cases) {
    printed.clear();
    // The rows share one section name. Without this, a row's first copy would match the previous
    // row's, a local that no longer exists.
    oxl_release_already_linked_table();
    asection first = once(c.first_source, c.rule, c.first_size);
    asection second = once(c.second_source, c.rule, c.second_size);
    EXPECT_FALSE(_oxl_generic_handle_duplicate_section(caller, &first, &info)) << c.what;
    EXPECT_EQ(first.output_section, nullptr) << c.what;
    EXPECT_TRUE(_oxl_generic_handle_duplicate_section(callee, &second, &info)) << c.what;
    EXPECT_EQ(second.output_section, oxl_abs_section_ptr) << c.what;
    EXPECT_EQ(second.kept_section, &first) << c.what;
    EXPECT_EQ(printed, c.expected) << c.what;
  }
  // A copy that keeps the fixture's own name and flags, without going through once(), is not
  // treated as a duplicate.
  asection plain = *rodata_a;
  EXPECT_FALSE(_oxl_generic_handle_duplicate_section(caller, &plain, &info));
}

// The section already holds 5 bytes and the symbol needs 2^3 alignment, so 5 rounds up to 8. The
// symbol's 6 bytes then end at 14, the new section size.
TEST_F(services, CommonSymbolIsPlacedAtItsAlignment) {
  asection common{};
  common.name = "COMMON";
  common.owner = caller;
  common.size = 5;
  // Both flags must be gone afterwards: the section then only occupies memory and has nothing
  // stored in the file.
  common.flags = SEC_COMMON_SYMBOLS | SEC_FILE_CONTENTS;
  oxl_link_common_info ci{3, &common};
  oxl_link_hash_entry *h = entry("buffer", OXL_LINK_COMMON);
  h->ref.common = &ci;
  h->val.size = 6;
  ASSERT_TRUE(_oxl_generic_allocate_common_symbol(caller, &info, h));
  EXPECT_EQ(h->kind, OXL_LINK_DEFINED);
  EXPECT_EQ(h->ref.section, &common);
  EXPECT_EQ(h->val.value, 8u);
  EXPECT_EQ(common.size, 14u);
  // The section's alignment starts at 0 and is raised to the symbol's, or offset 8 would not
  // guarantee an aligned address.
  EXPECT_EQ(common.alignment_power, 3u);
  EXPECT_EQ(common.flags, SEC_OCCUPIES_MEMORY);
}

// A null result means the symbol was left alone. A weak reference counts as undefined here, while
// a definition or a script's claim takes precedence.
TEST_F(services, StartStopSymbolsAreDefinedOnlyWhenReferencedAndUndefined) {
  asection *data = section_named(caller, ".data");
  entry("__start_undef", OXL_LINK_UNDEFINED);
  entry("__start_weak", OXL_LINK_UNDEFWEAK);
  entry("__start_defined", OXL_LINK_DEFINED)->ref.section = data;
  // Still undefined, but the script has claimed the name, so the service must not define it.
  entry("__start_script", OXL_LINK_UNDEFINED)->script_provided = 1;
  struct { const char *name; bool defined; } cases[] = {
      {"__start_undef", true}, {"__start_weak", true}, {"__start_defined", false},
      {"__start_script", false}, {"__start_missing", false},
  };
  // __start_missing was never entered in the table, so the lookup has nothing to define and gives
  // null.
  for (const auto &c : cases) {
    oxl_link_hash_entry *h = _oxl_generic_provide_start_stop_symbol(&info, c.name, data);
    EXPECT_EQ(h != nullptr, c.defined) << c.name;
    if (h == nullptr) continue;
    EXPECT_EQ(h->kind, OXL_LINK_DEFINED);
    EXPECT_EQ(h->ref.section, data);
    EXPECT_EQ(h->val.value, 0u);
    EXPECT_FALSE(h->script_provided);
  }
}

// Passed to the library under the type version_pattern_list by a cast. Only glob_match casts it
// back, so the layout is known to the tests alone.
struct pattern_list {
  std::vector<version_pattern> patterns;
};

// Returns one match per call. Passing the last result back as previous resumes just after it, so a
// caller can go through the matches until null.
version_pattern *glob_match(version_pattern_list *list, version_pattern *previous,
                            const char *name) {
  auto &v = reinterpret_cast<pattern_list *>(list)->patterns;
  // The subtraction is valid only if previous points into this same vector, so the patterns must
  // not move between calls.
  std::size_t i = previous == nullptr ? 0 : static_cast<std::size_t>(previous - v.data()) + 1;
  for (; i < v.size(); ++i)
    if (v[i].exact ? std::string(v[i].pattern) == name : fnmatch(v[i].pattern, name, 0) == 0)
      return &v[i];
  return nullptr;
}

// The remaining fields are zero, so seen_by_script can become true only through a lookup.
version_pattern pattern(const char *text, bool exact) {
  version_pattern p{};
  p.pattern = text;
  p.exact = exact;
  return p;
}

TEST_F(services, VersionNodeOfASymbol) {
  pattern_list g1{{pattern("foo*", false)}};
  pattern_list l2{{pattern("foo", true)}};
  pattern_list star{{pattern("*", false)}};
  // The nodes are built last to first because each holds a pointer to its successor: node1, node2,
  // node3 is the search order. The second field lists globals, the third locals.
  version_script_node node3{nullptr, reinterpret_cast<version_pattern_list *>(&star), nullptr,
                            glob_match};
  version_script_node node2{&node3, nullptr, reinterpret_cast<version_pattern_list *>(&l2),
                            glob_match};
  version_script_node node1{&node2, reinterpret_cast<version_pattern_list *>(&g1), nullptr,
                            glob_match};
  struct { const char *name; version_script_node *node; bool hide; } cases[] = {
      {"foo", &node2, true},      // the exact local drops the wildcard global
      {"foobar", &node1, false},  // a wildcard global beats "*"
      {"other", &node3, false},   // only "*" matches
  };
  for (const auto &c : cases) {
    // hide starts as the opposite of the expected answer, so a lookup that failed to write it
    // would be noticed.
    bool hide = !c.hide;
    EXPECT_EQ(oxl_version_node_for_symbol(&node1, c.name, &hide), c.node) << c.name;
    EXPECT_EQ(hide, c.hide) << c.name;
    EXPECT_EQ(oxl_symbol_hidden_by_version(&node1, c.name), c.hide) << c.name;
  }
  // A lookup also marks the patterns it matched, here foo*.
  EXPECT_TRUE(g1.patterns[0].seen_by_script);
  bool hide = true;
  // Cutting off node3 removes the catch-all. node2 knows only the exact name foo, so bar belongs
  // to no node.
  node2.next = nullptr;
  EXPECT_EQ(oxl_version_node_for_symbol(&node2, "bar", &hide), nullptr);
  EXPECT_TRUE(hide);
}

TEST_F(services, ByteOrderOfAnInputMustMatchTheOutput) {
  oxl *big = oxl_open_for_read(fixture("armebv7a-none-eabi.o", "arm").c_str(), nullptr);
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(oxl_recognize_format(big, OXL_KIND_OBJECT));
  EXPECT_TRUE(_oxl_check_byte_order_match(callee, &info));
  // Clears the error so that the code checked below comes from the failing call.
  oxl_clear_thread_error();
  EXPECT_FALSE(_oxl_check_byte_order_match(big, &info));
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
  // The matching input above must have printed nothing, since this counts the messages of the
  // whole test.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(": compiled for a big endian system and target is little endian"),
            std::string::npos)
      << messages[0];
  // With no output there is no byte order to compare, so even the big-endian input passes.
  // TearDown closes the caller through its own member and does not need this pointer.
  info.output_handle = nullptr;
  EXPECT_TRUE(_oxl_check_byte_order_match(big, &info));
  oxl_close_handle(big);
}

TEST_F(services, SymbolsOfAnExcludedSectionMoveToTheNearestKeptOne) {
  // The process id keeps test processes running at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "link_symbol_services_" + std::to_string(getpid()) + ".bin";
  oxl *out = oxl_open_for_write(path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  constexpr flagword kData = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS;
  asection *text = oxl_make_section_always_with_flags(out, ".text", kData | SEC_EXECUTABLE);
  asection *gone = oxl_make_section_always_with_flags(out, ".gone", kData | SEC_OMIT_FROM_OUTPUT);
  asection *data = oxl_make_section_always_with_flags(out, ".data", kData);
  // .gone lies halfway between its neighbours, 0x800 from each, so distance alone would not settle
  // the choice.
  text->vma = 0x1000;
  gone->vma = 0x1800;
  data->vma = 0x2000;
  // .gone is data like .data: the executable flag decides.
  EXPECT_EQ(_oxl_nearest_kept_section(out, gone, 0x1800), data);
  // Now .gone resembles .text instead. The flag stays set, so the symbol moved below must end up
  // in .text too.
  gone->flags |= SEC_EXECUTABLE;
  EXPECT_EQ(_oxl_nearest_kept_section(out, gone, 0x1800), text);

  oxl_link_info link{};
  link.output_handle = out;
  link.link_symbols = _oxl_generic_new_link_hash_table(out);
  ASSERT_NE(link.link_symbols, nullptr);
  // Take .gone off the list, as a linker does with an excluded section.
  text->next = data;
  // Only the neighbours' links change. .gone keeps its own prev and next, which still lead to
  // them.
  data->prev = text;
  asection input{};
  input.output_section = gone;
  input.output_offset = 0x10;
  oxl_link_hash_entry *h = oxl_find_link_symbol(link.link_symbols, "moved", true, true, false);
  h->kind = OXL_LINK_DEFINED;
  h->ref.section = &input;
  h->val.value = 4;
  oxl_move_symbols_from_excluded_sections(out, &link);
  EXPECT_EQ(h->ref.section, text);
  // The address must not change: 0x1800 + 0x10 + 4 = 0x1814, which is 0x814 from the start of
  // .text. The entry now refers to the output section directly, so the input's offset is folded
  // into the value.
  EXPECT_EQ(h->val.value, 0x1814u - 0x1000u);
  // Puts .gone back on the list before the handle is closed.
  text->next = gone;
  data->prev = gone;
  _oxl_release_link_hash_table(out);
  oxl_close_handle_no_write(out);
  std::remove(path.c_str());
}

}  // namespace
