// The generic final link and its link orders: fill patterns, copies of
// input sections with their relocations applied, relocation orders, the
// output symbol array, and a whole link of two ARM objects into a raw
// binary image.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "oxl.h"
#include "oxl_link.h"
#include "link/genlink_test_support.h"

namespace {

using genlinktest::fixture;
using genlinktest::section_named;

// The process id keeps test processes that run side by side from sharing a file; NAME tells apart
// the files of one process.
std::string temp_path(const char *name) {
  std::string path = ::testing::TempDir();
  path += "generic_final_link_" + std::to_string(getpid()) + "_";
  path += name;
  return path;
}

// A file that cannot be opened gives an empty vector, which the callers see as a wrong size or
// content.
std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes from AT without a bounds check, so callers first make sure the image is long
// enough. The top byte is widened before the shift because a value such as 0xeb shifted by 24 does
// not fit a signed int.
std::uint32_t le32(const std::vector<unsigned char> &b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Filled by the callbacks below and shared by the tests of this file; open_output() empties it so
// that no test sees another's events.
std::vector<std::string> events;
void ignore_print(const char *, ...) {}
void on_without_symbol(oxl_link_info *, const char *name, oxl *, asection *, oxl_vma) {
  events.push_back(std::string("no symbol ") + name);
}
void on_undefined(oxl_link_info *, const char *name, oxl *, asection *, oxl_vma, bool) {
  events.push_back(std::string("undefined ") + name);
}

// The slots are filled by position, so each function has to stay at its place in the table. A
// callback left null must not be reached by the links made here.
const oxl_link_callback_table callbacks = {
    nullptr, nullptr, nullptr,      nullptr,      nullptr,          nullptr,
    on_undefined, nullptr, nullptr, on_without_symbol, nullptr, ignore_print,
    ignore_print, ignore_print, {}};

constexpr flagword kLoaded = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS;

// An output handle of TARGET with a link table, written to a temporary file.
struct output_fixture : ::testing::Test {
  // Non-null while the output is still open. finish() clears it, and TearDown relies on that to
  // know whether there is anything left to close.
  oxl *out = nullptr;
  std::string path;
  oxl_link_info info{};

  void open_output(const char *target, const char *name) {
    events.clear();
    path = temp_path(name);
    out = oxl_open_for_write(path.c_str(), target);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
    info.output_handle = out;
    info.callbacks = &callbacks;
    info.link_symbols = out->xvec->new_link_hash_table(out);
    ASSERT_NE(info.link_symbols, nullptr);
  }
  // Load and run address are the same. SIZE may be 0 for a section that place() fills up later.
  asection *output_section(const char *name, oxl_vma vma, oxl_size_type size) {
    asection *s = oxl_make_section_always_with_flags(out, name, kLoaded);
    s->vma = s->lma = vma;
    s->size = size;
    return s;
  }
  std::vector<unsigned char> finish() {
    // Ownership moves to a local first, so TearDown will not close the handle a second time even
    // when an expectation below fails.
    oxl *o = out;
    out = nullptr;
    // The link table is released while its handle is still open, and the file is read back only
    // after the close has completed it.
    if (o->link_hash != nullptr) o->link_hash->release_hook(o);
    EXPECT_TRUE(oxl_close_handle(o));
    return read_file(path);
  }
  void TearDown() override {
    // Reached with an open handle when a test stops early or never calls finish(); the output is
    // then dropped without being written.
    if (out != nullptr) {
      if (out->link_hash != nullptr) out->link_hash->release_hook(out);
      oxl_close_handle_no_write(out);
    }
    std::remove(path.c_str());
  }
};

struct fill_case {
  const char *name;
  oxl_size_type size;
  std::vector<unsigned char> pattern;
  std::vector<unsigned char> expected;
};

class fill_orders : public output_fixture, public ::testing::WithParamInterface<fill_case> {};

TEST_P(fill_orders, WritesThePatternRepeated) {
  const fill_case &c = GetParam();
  open_output("binary", c.name);
  asection *os = output_section(".data", 0, c.size == 0 ? 1 : c.size);
  oxl_link_order *order = oxl_append_link_order(out, os);
  ASSERT_NE(order, nullptr);
  order->order_kind = OXL_LINK_ORDER_DATA;
  order->size = c.size;
  // The order keeps a bare pointer to these bytes, so the copy has to live until the order has
  // been carried out. An empty pattern is passed as null with size 0, which asks for the
  // architecture's own fill.
  std::vector<unsigned char> pattern = c.pattern;
  order->fill_size = static_cast<std::uint32_t>(pattern.size());
  order->fill_bytes = pattern.empty() ? nullptr : pattern.data();
  ASSERT_TRUE(_oxl_default_link_order(out, &info, os, order));
  std::vector<unsigned char> image = finish();
  image.resize(c.expected.size());
  EXPECT_EQ(image, c.expected);
}

// The cases cover a pattern cut off at the end (10 bytes from 4 are two full copies and the first
// two bytes again), a single repeated byte, a pattern exactly as long as the order, and no
// pattern, where zeros are expected.
INSTANTIATE_TEST_SUITE_P(
    Patterns, fill_orders,
    ::testing::Values(
        fill_case{"four_byte", 10, {0xaa, 0xbb, 0xcc, 0xdd},
                  {0xaa, 0xbb, 0xcc, 0xdd, 0xaa, 0xbb, 0xcc, 0xdd, 0xaa, 0xbb}},
        fill_case{"one_byte", 5, {0x90}, {0x90, 0x90, 0x90, 0x90, 0x90}},
        fill_case{"pattern_as_long", 3, {1, 2, 3}, {1, 2, 3}},
        fill_case{"architecture_fill", 6, {}, {0, 0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<fill_case> &p) { return std::string(p.param.name); });

TEST_F(output_fixture, AppendedOrdersChainInOrder) {
  open_output("binary", "chain");
  asection *os = output_section(".text", 0, 4);
  oxl_link_order *a = oxl_append_link_order(out, os);
  oxl_link_order *b = oxl_append_link_order(out, os);
  oxl_link_order *c = oxl_append_link_order(out, os);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(os->link_order_head, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(os->link_order_tail, c);
  EXPECT_EQ(a->order_kind, OXL_LINK_ORDER_UNDEFINED);
  // Only the two relocation kinds count towards the total: a keeps the undefined kind it was
  // created with, so the answer is 2 out of three orders.
  b->order_kind = OXL_LINK_ORDER_SYMBOL_RELOC;
  c->order_kind = OXL_LINK_ORDER_SECTION_RELOC;
  EXPECT_EQ(_oxl_reloc_link_order_total(os->link_order_head), 2u);
  EXPECT_FALSE(_oxl_generic_may_split_section(out, os));
}

TEST_F(output_fixture, CopyOfAnEmptyInputSectionWritesNothing) {
  open_output("binary", "empty_copy");
  asection *os = output_section(".text", 0, 4);
  // The zeroed section has size 0. The copy must report success without starting the output, which
  // output_begun shows.
  asection input{};
  input.name = ".empty";
  input.owner = out;
  input.output_section = os;
  oxl_link_order *order = oxl_append_link_order(out, os);
  order->order_kind = OXL_LINK_ORDER_INDIRECT;
  order->input_section = &input;
  EXPECT_TRUE(_oxl_copy_input_section_link_order(out, &info, os, order, true));
  EXPECT_FALSE(out->state.output_begun);
}

TEST_F(output_fixture, SymbolRelocationOrderOfAnUnwrittenSymbolFails) {
  open_output("elf32-littlearm", "reloc_order");
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  asection *os = output_section(".data", 0, 4);
  // Room for the one relocation that the order would add. The count must still be 0 after the
  // failure.
  arelent *slots[1] = {nullptr};
  os->orelocation = slots;
  oxl_link_order *order = oxl_append_link_order(out, os);
  link_order_reloc req{};
  req.code = OXL_RELOC_32;
  req.target.name = "never_written";
  order->order_kind = OXL_LINK_ORDER_SYMBOL_RELOC;
  order->reloc_request = &req;
  order->size = 4;
  // Cleared so that the error checked below can only come from this call.
  oxl_clear_thread_error();
  EXPECT_FALSE(_oxl_generic_reloc_link_order(out, &info, os, order));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  EXPECT_EQ(events, std::vector<std::string>{"no symbol never_written"});
  EXPECT_EQ(os->reloc_count, 0u);
  // The array is on this function's stack, so the section must let go of it before TearDown closes
  // the output.
  os->orelocation = nullptr;
}

TEST_F(output_fixture, OutputSymbolArrayGrowsAndEndsWithAnUncountedNull) {
  open_output("tekhex", "symbols");
  asection *os = output_section(".data", 0x100, 4);
  // Symbol i gets value i in .data. With 300 of them the output array has to be enlarged while the
  // table is written.
  for (int i = 0; i < 300; ++i) {
    std::string name = "sym" + std::to_string(i);
    oxl_link_hash_entry *h = nullptr;
    ASSERT_TRUE(_oxl_generic_link_add_one_symbol(&info, out, name.c_str(), SYM_GLOBAL, os, i,
                                                 nullptr, true, false, &h));
  }
  ASSERT_TRUE(_oxl_generic_perform_final_link(out, &info));
  ASSERT_EQ(out->symcount, 300u);
  // The array holds one entry more than symcount: index 300 is the null that ends it and is not
  // counted.
  EXPECT_EQ(out->outsymbols[300], nullptr);
  for (std::uint32_t i = 0; i < out->symcount; ++i) {
    EXPECT_NE(out->outsymbols[i]->flags & SYM_GLOBAL, 0u);
    EXPECT_EQ(out->outsymbols[i]->section, os);
  }
}

TEST_F(output_fixture, StripAllKeepsNoGlobalOfTheTable) {
  open_output("tekhex", "strip_all");
  asection *os = output_section(".data", 0x100, 4);
  oxl_link_hash_entry *h = nullptr;
  ASSERT_TRUE(_oxl_generic_link_add_one_symbol(&info, out, "kept_not", SYM_GLOBAL, os, 0, nullptr,
                                               true, false, &h));
  // The link still succeeds under this rule, but the defined global does not reach the output
  // symbols.
  info.strip_rule = 3;
  ASSERT_TRUE(_oxl_generic_perform_final_link(out, &info));
  EXPECT_EQ(out->symcount, 0u);
}

// Two ARM objects that call and point into each other, placed by hand at
// .text 0x1000, .data 0x2000 and .rodata 0x3000 of a raw binary image.
struct arm_link : output_fixture {
  oxl *caller = nullptr;
  oxl *callee = nullptr;

  // A failed recognition is recorded but the handle is still returned, so TearDown can close it.
  oxl *open_input(const char *name) {
    oxl *h = oxl_open_for_read(fixture(name).c_str(), nullptr);
    EXPECT_NE(h, nullptr);
    if (h != nullptr) {
      EXPECT_TRUE(oxl_recognize_format(h, OXL_KIND_OBJECT));
    }
    return h;
  }
  void place(oxl *input, const char *name, asection *os) {
    asection *is = section_named(input, name);
    ASSERT_NE(is, nullptr) << name;
    const oxl_vma align = oxl_vma{1} << is->alignment_power;
    // Rounds the output size up to the input's alignment: with power 2, a size of 0x2a becomes
    // (0x2a + 3) & ~3 = 0x2c, and the input starts there.
    os->size = (os->size + align - 1) & ~(align - 1);
    is->output_section = os;
    is->output_offset = os->size;
    oxl_link_order *order = oxl_append_link_order(out, os);
    order->order_kind = OXL_LINK_ORDER_INDIRECT;
    order->input_section = is;
    // The order's offset has to equal the section's output_offset: one says where the bytes go,
    // the other is what symbol addresses are computed from.
    order->offset = os->size;
    order->size = is->size;
    os->size += is->size;
  }
  // Adds the output section's address, the input's offset in it and the symbol's value.
  // caller_text, the second word of caller's .data, gives 0x2000 + 0 + 4 = 0x2004. The sections
  // must have been placed, and the link table must still exist, so this is called before finish().
  oxl_vma address_of(const char *name) {
    oxl_link_hash_entry *h = oxl_find_link_symbol(info.link_symbols, name, false, false, true);
    EXPECT_NE(h, nullptr) << name;
    if (h == nullptr) return 0;
    EXPECT_EQ(h->kind, OXL_LINK_DEFINED) << name;
    asection *s = h->ref.section;
    return s->output_section->vma + s->output_offset + h->val.value;
  }
  void TearDown() override {
    // The output goes first because its link orders point at sections owned by the inputs.
    output_fixture::TearDown();
    if (caller != nullptr) oxl_close_handle(caller);
    if (callee != nullptr) oxl_close_handle(callee);
  }
};

TEST_F(arm_link, CallsAndAbsoluteWordsReachTheirTargets) {
  open_output("binary", "arm.bin");
  caller = open_input("caller.o");
  callee = open_input("callee.o");
  ASSERT_TRUE(caller && callee);
  // Both inputs are chained and their symbols added before the final link, since each refers to
  // symbols of the other.
  info.input_handles = caller;
  caller->link_next = callee;
  ASSERT_TRUE(_oxl_generic_add_link_symbols(caller, &info));
  ASSERT_TRUE(_oxl_generic_add_link_symbols(callee, &info));

  asection *text = output_section(".text", 0x1000, 0);
  asection *data = output_section(".data", 0x2000, 0);
  asection *rodata = output_section(".rodata", 0x3000, 0);
  text->flags |= SEC_EXECUTABLE | SEC_NOT_WRITABLE;
  rodata->flags |= SEC_NOT_WRITABLE;
  // caller is placed first in every section, so its parts start at offset 0; the fixed offsets
  // checked below depend on this.
  for (oxl *input : {caller, callee}) {
    place(input, ".text", text);
    place(input, ".data", data);
    place(input, ".rodata.str1.1", rodata);
  }
  ASSERT_TRUE(_oxl_generic_perform_final_link(out, &info));
  EXPECT_TRUE(events.empty());
  const oxl_vma shared_value = address_of("shared_value");
  const oxl_vma callee_fn = address_of("callee");
  const oxl_vma caller_text = address_of("caller_text");
  // Taken before finish(), because closing the output also ends the life of its sections.
  const oxl_vma image_end = rodata->vma + rodata->size;
  const std::vector<unsigned char> image = finish();
  // The image starts at the lowest section address, 0x1000, and includes the gaps between
  // sections. An address therefore maps to a file offset by subtracting 0x1000: .data is at 0x1000
  // and .rodata at 0x2000.
  ASSERT_EQ(image.size(), image_end - 0x1000);

  // caller's .data: value_ptr = &shared_value, caller_text = its string.
  EXPECT_EQ(le32(image, 0x1000), shared_value);
  EXPECT_EQ(le32(image, 0x1004), 0x3000u);
  // The call at caller's .text+0xc branches to callee.
  const std::uint32_t bl = le32(image, 0xc);
  // 0xeb in the top byte is an ARM BL that is executed unconditionally.
  EXPECT_EQ(bl >> 24, 0xebu);
  // Shifting left by 8 drops the opcode and shifting back extends the sign of the 24-bit word
  // offset. For a word 0xeb000005 the offset is 5, and the target is 0x100c + 8 + 5 * 4 = 0x1028;
  // the 8 is there because the ARM program counter reads two instructions ahead.
  const std::int32_t imm = static_cast<std::int32_t>(bl << 8) >> 8;
  EXPECT_EQ(0x1000 + 0xc + 8 + imm * 4, static_cast<std::int64_t>(callee_fn));
  // The literal word of caller's code holds caller_text's address.
  EXPECT_EQ(le32(image, 0x24), caller_text);
  // callee's literal word holds shared_value's address.
  EXPECT_EQ(le32(image, callee_fn - 0x1000 + 0x10), shared_value);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[0x2000])), "shared string");
}

// The simple formats link through the generic linker; Verilog, which
// cannot hold symbols, refuses the steps that need them.
TEST(generic_link_slots, SimpleFormatsCarryTheGenericLinker) {
  struct { const char *name; bool links; } cases[] = {
      {"binary", true}, {"ihex", true}, {"srec", true}, {"symbolsrec", true},
      {"tekhex", true}, {"plugin", true}, {"verilog", false},
  };
  for (const auto &c : cases) {
    const oxl_target_ops *t = oxl_lookup_target_name(c.name);
    ASSERT_NE(t, nullptr) << c.name;
    // The slots are compared as function pointers, so a format with a wrapper of its own would not
    // count as using the generic linker.
    EXPECT_EQ(t->perform_final_link == _oxl_generic_perform_final_link, c.links) << c.name;
    EXPECT_EQ(t->add_link_symbols == _oxl_generic_add_link_symbols, c.links) << c.name;
    EXPECT_EQ(t->relocated_section_contents == _oxl_generic_relocated_section_contents, c.links)
        << c.name;
    EXPECT_EQ(t->new_link_hash_table == _oxl_generic_new_link_hash_table, c.links) << c.name;
    if (c.links) continue;
    oxl_clear_thread_error();
    // The refusing function is called with null arguments, so it has to fail without looking at
    // them and set the error itself.
    EXPECT_FALSE(t->perform_final_link(nullptr, nullptr)) << c.name;
    EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION) << c.name;
  }
}

}  // namespace
