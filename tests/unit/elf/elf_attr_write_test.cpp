// Object attributes written back, copied and merged: the size computed
// first is the size written, byte for byte, into a buffer of exactly that
// size; copies and the generic merge steps keep or drop what they should.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf/elf_test_support.h"
#include "oxl_link.h"

namespace {

using elftest::Handle;
using elftest::MessageCapture;
using bytes = std::vector<unsigned char>;

// Handles without a file, of the ARM back end (vendor "aeabi", with its
// tag order) or of the generic one (no processor vendor).
Handle empty_handle(const char *kind, const char *name = "t.o") {
  // The templates are opened on the first call and stay open until the program ends, so later
  // calls pay nothing for them. The handle returned is a new one each time, which lets a test set
  // attributes without changing what the next test starts from.
  static Handle arm = elftest::open_object(std::string(OXL_FIXTURES_DIR) + "/arm/armv7a-none-eabi.o", nullptr);
  static Handle arm_be = elftest::open_object(std::string(OXL_FIXTURES_DIR) + "/arm/armebv7a-none-eabi.o", nullptr);
  // Naming the vector makes the i386 object open with the generic back end instead of its own,
  // which gives a handle without a processor vendor.
  static Handle generic = elftest::open_object(elftest::fixture("i386.o"), "elf32-little");
  // A kind that is neither "arm" nor "arm-be" falls through to the generic template, so a misspelt
  // kind changes the vendor set instead of failing.
  oxl *templ = std::strcmp(kind, "arm") == 0 ? arm.get() : std::strcmp(kind, "arm-be") == 0 ? arm_be.get() : generic.get();
  return Handle(oxl_make_empty_handle(name, templ));
}

// The value counts for integer attributes and for tags that carry an integer beside their text;
// for a tag with text alone it is ignored.
struct Attr {
  unsigned vendor;
  unsigned tag;
  unsigned value;
  const char *text;  // nullptr: an integer attribute
};

// The setter is chosen by the text first and then by what the back end says the tag holds. {GNU,
// 32, 1, "gnu"} stores both the integer and the text, while {CPU, 67, 0, "2.09"} stores the text
// alone, which is why its expected bytes show no 0 between tag and text.
void add(oxl *h, const Attr &a) {
  elf_attr_value *v;
  if (a.text == nullptr)
    v = oxl_elf_add_obj_attr_int(h, a.vendor, a.tag, a.value);
  else if (_oxl_elf_obj_attrs_arg_type(h, static_cast<int>(a.vendor), a.tag) & ATTR_HAS_INT)
    v = oxl_elf_add_obj_attr_int_string(h, a.vendor, a.tag, a.value, a.text);
  else
    v = oxl_elf_add_obj_attr_string(h, a.vendor, a.tag, a.text);
  // A failed ASSERT leaves this helper but not the test that called it, so the test runs on and
  // its later checks may fail as well.
  ASSERT_NE(v, nullptr);
}

// The section bytes written into a buffer of exactly the computed size; a
// sanitized build catches any byte written past it.
bytes write_exact(oxl *h) {
  // The buffer takes its length from the size function, so that function and the writer are tested
  // against each other. Callers that need the size itself proved compare it with a known number.
  oxl_size_type size = oxl_elf_obj_attr_size(h);
  bytes out(size);
  // With no attribute to write the size is 0, the writer is not called and the result is an empty
  // vector.
  if (size != 0) {
    EXPECT_TRUE(oxl_elf_set_obj_attr_contents(h, out.data(), size));
  }
  return out;
}

// The terminating NUL is part of the result: str("gnu") is four bytes, as the section stores it.
bytes str(const char *s) { return bytes(s, s + std::strlen(s) + 1); }
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct WriteCase {
  const char *what;
  const char *kind;
  std::vector<Attr> attrs;
  // Each length counts its own four bytes. For GNU tag 4 with value 1, the inner block is 1 byte
  // of tag, 4 of length and 2 of attribute, which makes 7; the vendor block is 4 of length, 4 for
  // "gnu" with its NUL and those 7, which makes 15. The leading 'A' is counted by neither, so the
  // whole section has 16 bytes.
  bytes expected;
};

// The attributes are added in an order unlike the expected one where order matters: the list case
// adds 130 first and 5 last, yet expects 67, 64, 5, 6, 130. Values equal to the default, such as 0
// or an empty text, take no bytes unless the tag's type demands them.
TEST(ElfAttrWrite, SizeAndBytes) {
  const unsigned CPU = ATTR_VENDOR_CPU, GNU = ATTR_VENDOR_GNU;
  const std::vector<WriteCase> cases = {
      {"gnu tag 4 value 1", "generic", {{GNU, 4, 1, nullptr}},
       cat({{'A', 15, 0, 0, 0}, str("gnu"), {1, 7, 0, 0, 0, 4, 1}})},
      {"nothing to write", "generic", {{GNU, 4, 0, nullptr}, {GNU, 5, 0, ""}}, {}},
      // The processor vendor alone: no empty "gnu" subsection follows it.
      {"processor vendor only", "arm", {{CPU, 6, 10, nullptr}, {CPU, 9, 2, nullptr}},
       cat({{'A', 19, 0, 0, 0}, str("aeabi"), {1, 9, 0, 0, 0, 6, 10, 9, 2}})},
      {"big-endian lengths", "arm-be", {{CPU, 6, 10, nullptr}},
       cat({{'A', 0, 0, 0, 17}, str("aeabi"), {1, 0, 0, 0, 7, 6, 10}})},
      // Tag_conformance and Tag_nodefaults come first; Tag_nodefaults is
      // written with value 0; listed tags follow the known ones; a value
      // of 200 takes two ULEB128 bytes.
      {"order and list", "arm",
       {{CPU, 130, 200, nullptr}, {CPU, 6, 10, nullptr}, {CPU, 64, 0, nullptr}, {CPU, 67, 0, "2.09"},
        {CPU, 5, 0, "7-A"}},
       cat({{'A', 34, 0, 0, 0}, str("aeabi"), {1, 24, 0, 0, 0, 67}, str("2.09"), {64, 0, 5}, str("7-A"),
            {6, 10, 0x82, 0x01, 0xc8, 0x01}})},
      {"both vendors", "arm", {{GNU, 32, 1, "gnu"}, {CPU, 6, 1, nullptr}},
       cat({{'A', 17, 0, 0, 0}, str("aeabi"), {1, 7, 0, 0, 0, 6, 1}, {19, 0, 0, 0}, str("gnu"),
            {1, 11, 0, 0, 0, 32, 1}, str("gnu")})},
      // A text attribute's integer is written even when it is 0.
      {"integer and text", "generic", {{GNU, 32, 0, "x"}},
       cat({{'A', 17, 0, 0, 0}, str("gnu"), {1, 9, 0, 0, 0, 32, 0}, str("x")})},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A new handle for each case is needed because attributes add up on a handle.
    Handle h = empty_handle(c.kind);
    ASSERT_TRUE(h);
    for (const Attr &a : c.attrs) add(h.get(), a);
    EXPECT_EQ(oxl_elf_obj_attr_size(h.get()), c.expected.size());
    EXPECT_EQ(write_exact(h.get()), c.expected);
  }
}

TEST(ElfAttrWrite, BrokenAndUnwrittenAttributes) {
  Handle h = empty_handle("arm");
  add(h.get(), {ATTR_VENDOR_CPU, 6, 10, nullptr});
  oxl_size_type before = oxl_elf_obj_attr_size(h.get());
  // The assignment replaces type, integer and text together. Without the broken flag the value 7
  // would add two bytes, 9 and 7; with it the size must stay as it was.
  elf_known_attributes_to_set(h.get(), ATTR_VENDOR_CPU)[9] = {ATTR_HAS_INT | ATTR_BROKEN, 7, nullptr};
  elf_known_attributes_to_set(h.get(), ATTR_VENDOR_CPU)[5] = {ATTR_HAS_TEXT, 0, nullptr};
  EXPECT_EQ(oxl_elf_obj_attr_size(h.get()), before);
  // Always written: an empty text becomes its NUL alone.
  elf_known_attributes_to_set(h.get(), ATTR_VENDOR_CPU)[5] = {ATTR_HAS_TEXT | ATTR_ALWAYS_WRITTEN, 0, nullptr};
  // The two extra bytes are the tag 5 and the NUL. The section grows from 18 bytes to 20, and the
  // vendor length from 17 to 19.
  EXPECT_EQ(oxl_elf_obj_attr_size(h.get()), before + 2);
  EXPECT_EQ(write_exact(h.get()), cat({{'A', 19, 0, 0, 0}, str("aeabi"), {1, 9, 0, 0, 0, 5, 0, 6, 10}}));
}

TEST(ElfAttrWrite, WrongSizeWritesNothing) {
  Handle h = empty_handle("arm");
  add(h.get(), {ATTR_VENDOR_CPU, 6, 10, nullptr});
  oxl_size_type size = oxl_elf_obj_attr_size(h.get());
  for (oxl_size_type wrong : {size - 1, size + 1, oxl_size_type{0}}) {
    // The buffer has one byte more than the right size, so even the try with size + 1 stays inside
    // it. The 0xee filling shows a write at any place, including one made before the size was
    // found to be wrong.
    bytes buf(size + 1, 0xee);
    MessageCapture mc;
    oxl_clear_thread_error();
    EXPECT_FALSE(oxl_elf_set_obj_attr_contents(h.get(), buf.data(), wrong));
    EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
    EXPECT_EQ(buf, bytes(size + 1, 0xee));
  }
}

// Assembled attribute sections without zero values (which are not written
// back), parsed and written again.
TEST(ElfAttrWrite, AssembledSectionsWrittenBack) {
  for (const char *name : {"cpu_arch_10.o", "cpu_arch_4_xscale_wmmx2.o", "attr_unknown_optional.o",
                           "attr_unknown_mandatory.o", "be_arch_note_ep9312.o"}) {
    SCOPED_TRACE(name);
    Handle h = elftest::open_object(std::string(OXL_FIXTURES_DIR) + "/arm/" + name, nullptr);
    ASSERT_TRUE(h);
    asection *sec = oxl_find_section(h.get(), ".ARM.attributes");
    ASSERT_NE(sec, nullptr);
    // The raw bytes are read from the section, while write_exact builds its bytes from the
    // attributes parsed when the object was opened. Equality therefore covers the parser and the
    // writer together, tag order included.
    bytes raw(sec->size);
    ASSERT_TRUE(oxl_fetch_section_contents(h.get(), sec, raw.data(), 0, raw.size()));
    EXPECT_EQ(write_exact(h.get()), raw);
  }
}

TEST(ElfAttrCopy, CopyGivesTheSameSection) {
  Handle in = empty_handle("arm", "in.o");
  Handle out = empty_handle("arm", "out.o");
  for (const Attr &a : std::vector<Attr>{{ATTR_VENDOR_CPU, 5, 0, "cortex-a8"},
                                         {ATTR_VENDOR_CPU, 6, 10, nullptr},
                                         {ATTR_VENDOR_CPU, 67, 0, "2.09"},
                                         {ATTR_VENDOR_CPU, 129, 0, "listed"},
                                         {ATTR_VENDOR_CPU, 130, 3, nullptr},
                                         {ATTR_VENDOR_GNU, 32, 1, "gnu"},
                                         {ATTR_VENDOR_GNU, 90, 4, nullptr}})
    add(in.get(), a);
  // An output text the input does not have stays.
  add(out.get(), {ATTR_VENDOR_CPU, 4, 0, "kept"});
  // The input mixes known and listed tags, texts, integers and a tag with both, under both
  // vendors, so that each way of storing a value is copied.
  _oxl_elf_copy_obj_attributes(in.get(), out.get());
  EXPECT_STREQ(oxl_elf_obj_attr_string_value(out.get(), ATTR_VENDOR_CPU, 5), "cortex-a8");
  // The pointers must differ although the texts are equal: the output needs a text of its own that
  // does not depend on the input staying open.
  EXPECT_NE(oxl_elf_obj_attr_string_value(out.get(), ATTR_VENDOR_CPU, 5),
            oxl_elf_obj_attr_string_value(in.get(), ATTR_VENDOR_CPU, 5));
  EXPECT_STREQ(oxl_elf_obj_attr_string_value(out.get(), ATTR_VENDOR_CPU, 129), "listed");
  EXPECT_EQ(oxl_elf_obj_attr_int_value(out.get(), ATTR_VENDOR_GNU, 90), 4u);
  EXPECT_STREQ(oxl_elf_obj_attr_string_value(out.get(), ATTR_VENDOR_CPU, 4), "kept");
  // Tag 4 is the one value the input lacks. Once it is emptied, both handles must give the same
  // bytes.
  elf_known_attributes_to_set(out.get(), ATTR_VENDOR_CPU)[4] = {};
  EXPECT_EQ(write_exact(out.get()), write_exact(in.get()));
}

struct CompatCase {
  const char *what;
  unsigned vendor;
  unsigned in_value;
  const char *in_text;
  unsigned out_value;
  const char *out_text;
  bool result;
  const char *message;  // after "test: " and the input's name
};

// A vendor's known-tag table is made only when one of its values is set:
// until then every reader sees empty values, and copies and merges from or
// into a file without one behave as with a table of empty values.
TEST(ElfAttrCopy, TablesMadeOnlyWhenSet) {
  Handle in = empty_handle("arm", "in.o");
  Handle out = empty_handle("arm", "out.o");
  // Both pointers are taken once and read again after later additions and copies, so the checks on
  // the tables see the state at that moment.
  const elf_file_data *din = elf_data(in.get());
  const elf_file_data *dout = elf_data(out.get());
  for (unsigned vendor : {ATTR_VENDOR_CPU, ATTR_VENDOR_GNU}) {
    EXPECT_EQ(din->known_attribute_tables[vendor], nullptr);
    EXPECT_EQ(oxl_elf_obj_attr_int_value(in.get(), vendor, 6), 0u);
    EXPECT_EQ(oxl_elf_obj_attr_string_value(in.get(), vendor, 5), nullptr);
  }
  EXPECT_EQ(oxl_elf_obj_attr_size(in.get()), 0u);

  // Nothing to copy, nothing made; a listed tag alone makes no table.
  add(in.get(), {ATTR_VENDOR_CPU, 130, 3, nullptr});
  _oxl_elf_copy_obj_attributes(in.get(), out.get());
  EXPECT_EQ(dout->known_attribute_tables[ATTR_VENDOR_CPU], nullptr);
  EXPECT_EQ(dout->known_attribute_tables[ATTR_VENDOR_GNU], nullptr);
  EXPECT_EQ(oxl_elf_obj_attr_int_value(out.get(), ATTR_VENDOR_CPU, 130), 3u);
  EXPECT_EQ(write_exact(out.get()), write_exact(in.get()));

  // An output with values the input lacks loses the integers, keeps texts.
  add(out.get(), {ATTR_VENDOR_GNU, 4, 9, nullptr});
  add(out.get(), {ATTR_VENDOR_GNU, 5, 0, "kept"});
  _oxl_elf_copy_obj_attributes(in.get(), out.get());
  // The copy had to treat the missing input table as one of empty values. Reading it that way must
  // not create it.
  EXPECT_EQ(din->known_attribute_tables[ATTR_VENDOR_GNU], nullptr);
  EXPECT_EQ(oxl_elf_obj_attr_int_value(out.get(), ATTR_VENDOR_GNU, 4), 0u);
  EXPECT_STREQ(oxl_elf_obj_attr_string_value(out.get(), ATTR_VENDOR_GNU, 5), "kept");

  // An unknown low tag only the input has: the output, without a table,
  // stays empty.
  Handle fresh = empty_handle("arm", "fresh.o");
  add(in.get(), {ATTR_VENDOR_CPU, 73, 1, nullptr});
  MessageCapture mc;
  // Tag 73 is optional, so the merge succeeds although the tag is dropped. Dropping a value the
  // output does not hold needs no table, and the next line checks that none was made.
  EXPECT_TRUE(_oxl_elf_merge_unknown_low_attrs(in.get(), fresh.get(), 73));
  EXPECT_EQ(elf_data(fresh.get())->known_attribute_tables[ATTR_VENDOR_CPU], nullptr);
  EXPECT_EQ(oxl_elf_obj_attr_int_value(fresh.get(), ATTR_VENDOR_CPU, 73), 0u);
}

// A nonzero input value is refused unless its text is "gnu", even when the output agrees: {2,
// "acme"} on both sides still fails. After that the integers must match, and the texts too unless
// the integer is 0, which is why 0 with "a" merges with 0 with "b".
TEST(ElfAttrMerge, Compatibility) {
  const std::vector<CompatCase> cases = {
      {"both unset", ATTR_VENDOR_GNU, 0, nullptr, 0, nullptr, true, nullptr},
      {"equal gnu", ATTR_VENDOR_GNU, 1, "gnu", 1, "gnu", true, nullptr},
      {"against unset", ATTR_VENDOR_CPU, 1, "gnu", 0, nullptr, false,
       "error: in.o: object tag '1, gnu' is incompatible with tag '0, '"},
      {"other toolchain", ATTR_VENDOR_GNU, 2, "acme", 2, "acme", false,
       "error: in.o: object has vendor-specific contents that must be processed by the 'acme' toolchain"},
      {"missing text", ATTR_VENDOR_CPU, 1, nullptr, 1, "gnu", false,
       "error: in.o: object has vendor-specific contents that must be processed by the '' toolchain"},
      {"output set, input not", ATTR_VENDOR_GNU, 0, nullptr, 3, "gnu", false,
       "error: in.o: object tag '0, ' is incompatible with tag '3, gnu'"},
      {"texts not compared for 0", ATTR_VENDOR_GNU, 0, "a", 0, "b", true, nullptr},
  };
  for (const CompatCase &c : cases) {
    SCOPED_TRACE(c.what);
    Handle in = empty_handle("arm", "in.o");
    Handle out = empty_handle("arm", "out.o");
    elf_known_attributes_to_set(in.get(), c.vendor)[Tag_compatibility] = {
        3, c.in_value, c.in_text ? _oxl_elf_attr_strdup(in.get(), c.in_text) : nullptr};
    // Each handle gets its own duplicate of the text, so equal texts lie at different addresses
    // and the merge has to compare characters, not pointers.
    elf_known_attributes_to_set(out.get(), c.vendor)[Tag_compatibility] = {
        3, c.out_value, c.out_text ? _oxl_elf_attr_strdup(out.get(), c.out_text) : nullptr};
    oxl_link_info info{};
    info.output_handle = out.get();
    MessageCapture mc;
    EXPECT_EQ(_oxl_elf_merge_attr_compat(in.get(), &info), c.result);
    if (c.message == nullptr)
      EXPECT_TRUE(mc.messages().empty()) << mc.all();
    else
      EXPECT_EQ(mc.all(), std::string(c.message) + "\n");
  }
}

// Tag 73 has bit 6 set (optional, a warning); tag 33 does not (mandatory,
// refused) -- the ARM back end's answer for unknown tags.
TEST(ElfAttrMerge, UnknownLowTags) {
  struct Case {
    const char *what;
    unsigned tag;
    unsigned in_value;
    const char *in_text;
    unsigned out_value;
    const char *out_text;
    bool result;
    // The output is named in each case where it holds a value, and the input where it alone does.
    // With neither set, nothing is asked and no message appears.
    const char *blamed;  // whose name the message carries, or nullptr
    // This is separate from the result: integers 1 and 2 for tag 73 merge with success, since the
    // tag is optional, yet the output's value is cleared because the two differ.
    bool kept;
  } cases[] = {
      {"neither has it", 33, 0, nullptr, 0, nullptr, true, nullptr, true},
      {"equal optional", 73, 0, "x", 0, "x", true, "out.o", true},
      {"output only, mandatory", 33, 0, nullptr, 0, "m", false, "out.o", false},
      {"input only, mandatory", 33, 0, "m", 0, nullptr, false, "in.o", false},
      {"input only, optional", 73, 0, "o", 0, nullptr, true, "in.o", false},
      {"different integers", 73, 1, nullptr, 2, nullptr, true, "out.o", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Handle in = empty_handle("arm", "in.o");
    Handle out = empty_handle("arm", "out.o");
    // The type stays 1 even in the rows that have a text, so the expected answers there depend on
    // the merge looking at the text itself.
    elf_known_attributes_to_set(in.get(), ATTR_VENDOR_CPU)[c.tag] = {
        1, c.in_value, c.in_text ? _oxl_elf_attr_strdup(in.get(), c.in_text) : nullptr};
    elf_known_attributes_to_set(out.get(), ATTR_VENDOR_CPU)[c.tag] = {
        1, c.out_value, c.out_text ? _oxl_elf_attr_strdup(out.get(), c.out_text) : nullptr};
    MessageCapture mc;
    EXPECT_EQ(_oxl_elf_merge_unknown_low_attrs(in.get(), out.get(), c.tag), c.result);
    if (c.blamed == nullptr) {
      EXPECT_TRUE(mc.messages().empty());
    } else {
      ASSERT_EQ(mc.messages().size(), 1u);
      EXPECT_NE(mc.messages()[0].find(c.blamed), std::string::npos) << mc.all();
    }
    const elf_attr_value &o = elf_known_attributes(elf_data(out.get()), ATTR_VENDOR_CPU)[c.tag];
    if (c.kept) {
      EXPECT_EQ(o.int_value, c.out_value);
    } else {
      EXPECT_EQ(o.int_value, 0u);
      EXPECT_EQ(o.text, nullptr);
    }
  }
}

// The tags come back in list order, so comparing them with the expected vector checks the order as
// well as which tags are left.
std::vector<unsigned> list_tags(oxl *h) {
  std::vector<unsigned> tags;
  for (const elf_attr_list_node *n = elf_data(h)->other_attributes[ATTR_VENDOR_CPU]; n != nullptr; n = n->next)
    tags.push_back(n->tag);
  return tags;
}

// Tags 78 and 80 have bit 6 set (optional); 130 and 132 do not (mandatory).
TEST(ElfAttrMerge, UnknownListedTags) {
  struct Case {
    const char *what;
    // The rows give the vendor as plain 0, the processor vendor, whose list list_tags reads.
    std::vector<Attr> in, out;
    bool result;
    // An entry stays when both lists hold the tag with equal values. With 78 in both and 80 in the
    // output alone, 78 is left; with 132 as 1 and 2, nothing is.
    std::vector<unsigned> kept;
    std::vector<std::string> messages;
  } cases[] = {
      {"equal lists", {{0, 78, 1, nullptr}, {0, 80, 2, nullptr}}, {{0, 78, 1, nullptr}, {0, 80, 2, nullptr}}, true,
       {78, 80}, {"warning: out.o: unknown EABI object attribute 78", "warning: out.o: unknown EABI object attribute 80"}},
      {"later output-only tag removed", {{0, 78, 1, nullptr}}, {{0, 78, 1, nullptr}, {0, 80, 5, nullptr}}, true, {78},
       {"warning: out.o: unknown EABI object attribute 78", "warning: out.o: unknown EABI object attribute 80"}},
      {"input-only mandatory tag", {{0, 130, 1, nullptr}}, {}, false, {},
       {"in.o: unknown mandatory EABI object attribute 130"}},
      // The first refusal stops the questions.
      {"differing values", {{0, 132, 1, nullptr}, {0, 134, 1, nullptr}}, {{0, 132, 2, nullptr}}, false, {},
       {"out.o: unknown mandatory EABI object attribute 132"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Handle in = empty_handle("arm", "in.o");
    Handle out = empty_handle("arm", "out.o");
    for (const Attr &a : c.in) add(in.get(), a);
    for (const Attr &a : c.out) add(out.get(), a);
    MessageCapture mc;
    EXPECT_EQ(_oxl_elf_merge_unknown_list_attrs(in.get(), out.get()), c.result);
    EXPECT_EQ(list_tags(out.get()), c.kept);
    // Whole vectors are compared, so the number and order of messages count too. In the last case
    // a message about 134 after the refusal of 132 would fail here.
    EXPECT_EQ(mc.messages(), c.messages);
  }
}

TEST(LinkByteOrder, InputsAgainstOutputs) {
  struct Case {
    const char *in, *out;
    bool result;
    const char *message;
  } cases[] = {
      {"arm", "arm", true, nullptr},
      {"arm-be", "arm-be", true, nullptr},
      {"arm-be", "arm", false, "t.o: compiled for a big endian system and target is little endian"},
      {"arm", "arm-be", false, "t.o: compiled for a little endian system and target is big endian"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.in) + " into " + c.out);
    // The input keeps the default name "t.o", which the expected messages begin with; the output
    // is named differently so that a message blaming it would not match.
    Handle in = empty_handle(c.in);
    Handle out = empty_handle(c.out, "o.o");
    oxl_link_info info{};
    info.output_handle = out.get();
    MessageCapture mc;
    // The error is cleared in each round so that the wrong-format check cannot be met by the round
    // before.
    oxl_clear_thread_error();
    EXPECT_EQ(_oxl_check_byte_order_match(in.get(), &info), c.result);
    if (c.message == nullptr) {
      EXPECT_TRUE(mc.messages().empty());
    } else {
      EXPECT_EQ(mc.all(), std::string(c.message) + "\n");
      EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
    }
  }
  // An input of unknown byte order goes with anything.
  Handle out = empty_handle("arm-be");
  // The "binary" target has no byte order of its own, so this handle must be accepted even by the
  // big-endian output.
  Handle raw(oxl_open_for_read("/dev/null", "binary"));
  ASSERT_TRUE(raw);
  oxl_link_info info{};
  info.output_handle = out.get();
  EXPECT_TRUE(_oxl_check_byte_order_match(raw.get(), &info));
}

}  // namespace
