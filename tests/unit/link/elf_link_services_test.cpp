// The ELF linker's smaller operations: input relocations read into one
// host form, complex-relocation fields, the discarded-section policy, the
// kept-section finder, INPUT_SECTION_FLAGS tests, GOT offsets from counts,
// the shared-object accessors and the undoing of an unused as-needed
// library.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/message_capture.h"
#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

std::string fixture(const std::string &name) {
  std::string path = OXL_FIXTURES_DIR "/elflink/";
  path += name;
  return path;
}

void ignore_print(const char *, ...) {}
// The print callbacks receive no context pointer, so what they record lives at file scope and
// SetUp() clears it between tests.
std::vector<std::string> errors;
std::vector<std::string> map_lines;
// Only the format string is stored, never its arguments. Expected texts therefore contain the raw
// directives, such as %pB or %s.
void keep_map(const char *format, ...) { map_lines.push_back(format); }
void keep_error(const char *format, ...) { errors.push_back(format); }
bool load_member(oxl_link_info *, oxl *, const char *, oxl **) { return true; }

// The table is filled by position: a callback added to or moved within its type shifts the entries
// here and in the table below.
const oxl_link_callback_table callbacks = {
    load_member, nullptr, nullptr, nullptr, nullptr,    nullptr,      nullptr,
    nullptr,     nullptr, nullptr, nullptr, keep_error, ignore_print, ignore_print, {}};
// The same, with the link map's lines kept.
const oxl_link_callback_table map_callbacks = {
    load_member, nullptr, nullptr, nullptr, nullptr,    nullptr,      nullptr,
    nullptr,     nullptr, nullptr, nullptr, keep_error, ignore_print, keep_map, {}};

// Owns the handles and temporary files of a test. Whatever open() and output() create is
// registered at once, so TearDown() can release it even when a later step in the test fails.
struct services : ::testing::Test {
  std::vector<oxl *> handles;
  std::vector<std::string> paths;
  oxltest::MessageCapture capture;

  void SetUp() override {
    errors.clear();
    map_lines.clear();
  }
  void TearDown() override {
    // Link tables go before any input closes: they free what they made in
    // the inputs (the contents of .dynamic).
    for (oxl *h : handles)
      if (h->link_hash != nullptr) h->link_hash->release_hook(h);
    // Handles close newest first, so the inputs of a property link go before the output that was
    // opened ahead of them.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
      oxl *h = *it;
      // An output is closed without being written, since these tests stop before there is a
      // complete file to write.
      if (oxl_handle_writes(h))
        oxl_close_handle_no_write(h);
      else
        oxl_close_handle(h);
    }
    for (const std::string &p : paths) std::remove(p.c_str());
  }
  oxl *open(const std::string &name, oxl_file_kind kind = OXL_KIND_OBJECT) {
    oxl *h = oxl_open_for_read(fixture(name).c_str(), nullptr);
    if (h == nullptr) return nullptr;
    // Registered before the format check, so a file that is refused is still closed at the end.
    handles.push_back(h);
    return oxl_recognize_format(h, kind) ? h : nullptr;
  }
  // A link into a fresh ARM output, reporting through map_callbacks, whose
  // inputs are the named fixtures in order.
  void start_property_link(oxl_link_info &info, std::initializer_list<const char *> names) {
    // An ASSERT returns from this helper only. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so
    // that the test stops as well.
    oxl *out = output("elf32-littlearm");
    ASSERT_NE(out, nullptr);
    info.callbacks = &map_callbacks;
    info.output_handle = out;
    // The tail points at the slot the next input goes into: first the list head, then the
    // link_next of the input added last. That keeps the inputs in the order of their names.
    info.input_tail = &info.input_handles;
    for (const char *name : names) {
      oxl *in = open(name);
      ASSERT_NE(in, nullptr);
      *info.input_tail = in;
      info.input_tail = &in->link_next;
    }
  }
  oxl *output(const char *target) {
    char tmpl[] = "/tmp/oxl_elfsvc_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return nullptr;
    // mkstemp is used to reserve a unique name; the library opens the file again by path, so this
    // descriptor is not needed.
    close(fd);
    // Noted before the handle is opened, so the file is removed even if opening it fails.
    paths.push_back(tmpl);
    oxl *h = oxl_open_for_write(tmpl, target);
    if (h == nullptr) return nullptr;
    handles.push_back(h);
    return oxl_make_format(h, OXL_KIND_OBJECT) ? h : nullptr;
  }
  // Looks for a part of a message, because the full texts can include paths that depend on where
  // the tests run.
  bool saw_message_containing(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(services, RelocationsAreReadCachedAndChecked) {
  oxl *in = open("main.o");
  ASSERT_NE(in, nullptr);
  asection *text = oxl_find_section(in, ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_GT(text->reloc_count, 0u);
  // The final argument asks for the records to be cached on the section. The array then stays with
  // the input and is not freed here, unlike in the next test, which passes false and frees its
  // result.
  Elf_Internal_Rela *rels = _oxl_elf_read_section_relocs(in, nullptr, text, nullptr, nullptr, true);
  ASSERT_NE(rels, nullptr);
  // An ELF32 symbol table entry takes 16 bytes, so this is the number of symbols.
  const std::uint64_t nsyms = elf_data(in)->symbol_table_header.sh_size / 16;
  for (std::uint32_t i = 0; i < text->reloc_count; ++i) {
    // In a 32-bit ELF file the symbol index is r_info without its low 8 bits, which hold the
    // relocation type.
    EXPECT_LT(rels[i].r_info >> 8, nsyms);
    // REL entries have no addend field; in the common record it must read as 0 rather than as
    // leftover memory.
    EXPECT_EQ(rels[i].r_addend, 0);
  }
  // The cached array comes back whatever buffers the caller offers.
  Elf_Internal_Rela mine[64];
  // Callers have to use the returned pointer and not assume that their own buffer was filled.
  EXPECT_EQ(_oxl_elf_get_section_relocs(in, text, nullptr, mine, false), rels);

  // No relocations: nothing is read and no error is set.
  asection *data = oxl_find_section(in, ".data");
  ASSERT_NE(data, nullptr);
  // Null is the answer both for an empty section and for a failure. Only the error code tells them
  // apart, so it is cleared beforehand.
  oxl_clear_thread_error();
  EXPECT_EQ(_oxl_elf_read_section_relocs(in, nullptr, data, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
}

// Relocations are converted straight from the file's view when it holds
// them and from the stream otherwise: both give the same records, and a
// bad symbol index is refused with the same message either way.
TEST_F(services, RelocationsFromTheViewMatchThoseReadThroughTheStream) {
  for (const char *name : {"main.o", "badrelsym.o"}) {
    // Index 0 of both vectors is the reading through the view, index 1 the one through the stream.
    std::vector<std::vector<Elf_Internal_Rela>> read;
    std::vector<std::string> said;
    for (bool through_view : {true, false}) {
      // A fresh handle for each round keeps the second reading from using anything the first left
      // on its input.
      oxl *in = open(name);
      ASSERT_NE(in, nullptr) << name;
      asection *text = oxl_find_section(in, ".text");
      ASSERT_NE(text, nullptr) << name;
      ASSERT_NE(in->file_view, nullptr) << name;
      if (!through_view) _oxl_cache_drop_view(in);
      oxltest::messages.clear();
      Elf_Internal_Rela *rels = _oxl_elf_read_section_relocs(in, nullptr, text, nullptr, nullptr, false);
      // Checked after the read, so a stream reading that brought the view back would be noticed.
      ASSERT_EQ(in->file_view == nullptr, !through_view) << name;
      // A refused read gives null, and null plus 0 makes an empty vector. The emptiness then
      // stands for the refusal in the checks below.
      read.emplace_back(rels, rels + (rels != nullptr ? text->reloc_count : 0));
      said.push_back(capture.all());
      // Nothing was cached, so the array is the test's to free; for a refused read this frees
      // null, which does nothing.
      std::free(rels);
    }
    ASSERT_EQ(read[0].size(), read[1].size()) << name;
    for (std::size_t i = 0; i < read[0].size(); ++i) {
      EXPECT_EQ(read[0][i].r_offset, read[1][i].r_offset) << name << " " << i;
      EXPECT_EQ(read[0][i].r_info, read[1][i].r_info) << name << " " << i;
      EXPECT_EQ(read[0][i].r_addend, read[1][i].r_addend) << name << " " << i;
    }
    EXPECT_EQ(said[0], said[1]) << name;
    // Either there are records and no complaint, or the complaint and no records. One without the
    // other fails.
    EXPECT_EQ(read[0].empty(), said[0].find("bad reloc symbol index") != std::string::npos) << name;
    // Little-endian REL entries are converted without the vector's
    // reader; each record is what that reader makes of the entry's bytes.
    if (read[0].empty()) continue;
    oxl *in = open(name);
    ASSERT_NE(in, nullptr) << name;
    const Elf_Internal_Shdr *hdr = elf_section_data(oxl_find_section(in, ".text"))->rel_block.hdr;
    ASSERT_NE(hdr, nullptr) << name;
    // The raw entries are read once more from the file, to be decoded one at a time by the class's
    // own reader as the reference.
    std::vector<unsigned char> bytes(hdr->sh_size);
    ASSERT_TRUE(oxl_move_to(in, static_cast<file_ptr>(hdr->sh_offset), SEEK_SET) == 0 &&
                oxl_read_bytes(bytes.data(), bytes.size(), in) == static_cast<file_ptr>(bytes.size()))
        << name;
    // The entry count from the header, sh_size / sh_entsize, has to match the number of records
    // produced.
    ASSERT_EQ(bytes.size() / hdr->sh_entsize, read[0].size()) << name;
    for (std::size_t i = 0; i < read[0].size(); ++i) {
      Elf_Internal_Rela expected;
      elf_class_of(in)->read_rel(in, bytes.data() + i * hdr->sh_entsize, &expected);
      EXPECT_EQ(read[0][i].r_offset, expected.r_offset) << name << " " << i;
      EXPECT_EQ(read[0][i].r_info, expected.r_info) << name << " " << i;
      EXPECT_EQ(read[0][i].r_addend, expected.r_addend) << name << " " << i;
    }
  }
}

TEST_F(services, ARelocationBlockOfAnUnknownEntrySizeIsTheWrongFormat) {
  oxl *in = open("main.o");
  ASSERT_NE(in, nullptr);
  asection *text = oxl_find_section(in, ".text");
  // ELF32 entries are 8 bytes without an addend and 12 with one, so 16 fits neither. The header is
  // altered in memory only.
  elf_section_data(text)->rel_block.hdr->sh_entsize = 16;
  EXPECT_EQ(_oxl_elf_read_section_relocs(in, nullptr, text, nullptr, nullptr, false), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
  // This refusal is told by the error code alone, without a message.
  EXPECT_TRUE(oxltest::messages.empty()) << capture.all();
}

TEST_F(services, ARelocationSymbolPastTheSymbolTableIsRefused) {
  oxl *in = open("badrelsym.o");
  ASSERT_NE(in, nullptr);
  asection *text = oxl_find_section(in, ".text");
  EXPECT_EQ(_oxl_elf_read_section_relocs(in, nullptr, text, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  // 0xfff is the index found in the entry; the symbol count that follows it is left out of the
  // comparison.
  EXPECT_TRUE(saw_message_containing("bad reloc symbol index (0xfff >= ")) << capture.all();
  // A failed read leaves nothing cached.
  EXPECT_EQ(elf_section_data(text)->cached_relocs, nullptr);
}

// One field write: the section's bytes before and after it, and the status expected. The length of
// the bytes before is also the section's size.
struct expression_case {
  const char *name;
  const char *target;
  std::uint64_t flags;     // the relocation's addend
  oxl_vma value;
  std::uint64_t offset;
  std::vector<oxl_byte> before;
  std::vector<oxl_byte> after;
  oxl_reloc_status_type status;
};

// Packs a field description as the relocation's addend carries it: start from bit 0, length from
// bit 6, word size from bit 18, chunk size from bit 22, then one bit each for lsb0, signed and
// trust at 27, 28 and 29. The first case below, start 15, length 16, word 4, chunk 2 with lsb0,
// gives 0x890040f. Start and length must stay below 64 to keep clear of their neighbours.
constexpr std::uint64_t field(unsigned start, unsigned len, unsigned word, unsigned chunk,
                              bool lsb0, bool is_signed, bool trust) {
  return start | (len << 6) | (std::uint64_t{word} << 18) | (std::uint64_t{chunk} << 22) |
         (std::uint64_t{lsb0} << 27) | (std::uint64_t{is_signed} << 28) |
         (std::uint64_t{trust} << 29);
}

TEST_F(services, ComplexRelocationFields) {
  // All cases set lsb0, so start is the field's top bit counted from the least significant one:
  // start 3 with length 4 covers bits 3 to 0. The value 0x1f needs five bits, so 0xf is stored and
  // the overflow reported unless trust is set.
  const std::vector<expression_case> cases = {
      // Big-endian word of two 2-byte chunks: the low half is the second
      // chunk in memory.
      {"be-halves", "elf32-bigarm", field(15, 16, 4, 2, true, false, false), 0x1234, 0,
       {0xaa, 0xbb, 0xcc, 0xdd}, {0xaa, 0xbb, 0x12, 0x34}, OXL_RS_DONE},
      // A value too big for its field overflows and is still written,
      // truncated.
      {"overflow", "elf32-littlearm", field(3, 4, 1, 1, true, false, false), 0x1f, 0, {0x00},
       {0x0f}, OXL_RS_FIELD_OVERFLOW},
      // Without the overflow check any value is accepted.
      {"trusted", "elf32-littlearm", field(3, 4, 1, 1, true, false, true), 0x1f, 0, {0x00},
       {0x0f}, OXL_RS_DONE},
      // A word size of 0 touches nothing and still answers the check.
      {"no-word", "elf32-littlearm", field(3, 4, 0, 0, true, false, false), 3, 0, {0x5a},
       {0x5a}, OXL_RS_DONE},
      // A word past the section's end is refused, untouched.
      {"past-end", "elf32-littlearm", field(7, 8, 4, 4, true, false, false), 1, 2,
       {1, 2, 3, 4}, {1, 2, 3, 4}, OXL_RS_OUTSIDE_SECTION},
      // A chunk size the word is no multiple of is refused, untouched.
      {"odd-chunk", "elf32-littlearm", field(7, 8, 3, 2, true, false, false), 1, 0,
       {1, 2, 3, 4}, {1, 2, 3, 4}, OXL_RS_OTHER_ERROR},
  };
  for (const expression_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The output's target decides the byte order, so each case gets a handle of its own.
    oxl *handle = output(c.target);
    ASSERT_NE(handle, nullptr);
    asection sec{};
    // This is the bound for the write: in the past-end case a 4-byte word at offset 2 would end at
    // 6, beyond the 4 bytes there are.
    sec.size = c.before.size();
    sec.owner = handle;
    std::vector<oxl_byte> bytes = c.before;
    Elf_Internal_Rela rel{};
    rel.r_offset = c.offset;
    // The addend carries only the field's layout; the value to store is a separate argument.
    rel.r_addend = static_cast<std::int64_t>(c.flags);
    EXPECT_EQ(_oxl_elf_apply_expression_reloc(handle, &sec, bytes.data(), &rel, c.value), c.status);
    EXPECT_EQ(bytes, c.after);
  }
}

TEST_F(services, DiscardedSectionPolicyGoesByTheRelocatedSectionsName) {
  oxl *handle = output("elf32-littlearm");
  ASSERT_NE(handle, nullptr);
  struct row {
    const char *name;
    flagword flags;
    unsigned action;
  };
  // Names are compared whole, so .eh_frame.more is treated like .text and not like .eh_frame. The
  // debug row carries its flag as well as its name. An action of 0 means neither a complaint nor a
  // pretended match.
  const row rows[] = {
      {".debug_info", SEC_DEBUG_INFO, ELF_DISCARDED_PRETEND},
      {".eh_frame", 0, 0},
      {".eh_frame.more", 0, ELF_DISCARDED_COMPLAIN | ELF_DISCARDED_PRETEND},
      {".sframe", 0, 0},
      {".gcc_except_table", 0, 0},
      {".text", 0, ELF_DISCARDED_COMPLAIN | ELF_DISCARDED_PRETEND},
  };
  for (const row &r : rows) {
    asection s{};
    s.name = r.name;
    s.flags = r.flags;
    s.owner = handle;
    EXPECT_EQ(_oxl_elf_discarded_reloc_policy_default(&s), r.action) << r.name;
  }
}

TEST_F(services, TheKeptSectionMustHaveTheSameSize) {
  asection kept{}, discarded{}, later{};
  kept.size = 8;
  discarded.size = 8;
  // The chain is discarded, kept, later. The search goes on to its end and stores the result, so
  // the next question needs a single step.
  discarded.kept_section = &kept;
  kept.kept_section = &later;
  later.size = 8;
  EXPECT_EQ(_oxl_elf_find_kept_section(&discarded, nullptr), &later);
  EXPECT_EQ(discarded.kept_section, &later);
  asection other{};
  other.size = 12;
  // The size at the chain's end is 8 and this section has 12. The mismatch gives null and also
  // clears the stored link.
  other.kept_section = &kept;
  EXPECT_EQ(_oxl_elf_find_kept_section(&other, nullptr), nullptr);
  EXPECT_EQ(other.kept_section, nullptr);
  // A chain of kept sections that loops ends.
  asection a{}, b{}, c{};
  a.size = b.size = c.size = 4;
  c.kept_section = &a;
  // From c the chain runs a, b, a and so on. All sizes agree, so only the loop could keep the
  // search from ending.
  a.kept_section = &b;
  b.kept_section = &a;
  // Which member of the loop is returned is left open; the search only has to end with one of
  // them.
  EXPECT_NE(_oxl_elf_find_kept_section(&c, nullptr), nullptr);
}

TEST_F(services, InputSectionFlagTests) {
  oxl *in = open("main.o");
  ASSERT_NE(in, nullptr);
  oxl_link_info info{};
  info.callbacks = &callbacks;
  info.output_handle = in;
  // The 1 marks the flag as negated: the section must not have it. The tests are chained, so alloc
  // and not_write apply together.
  input_section_flag_name not_write{nullptr, 1, "SHF_WRITE", false};
  input_section_flag_name alloc{&not_write, 0, "SHF_ALLOC", false};
  input_section_flag_test test{0, 0, &alloc, false};
  EXPECT_TRUE(oxl_elf_match_section_flags(&info, &test, oxl_find_section(in, ".text")));
  EXPECT_FALSE(oxl_elf_match_section_flags(&info, &test, oxl_find_section(in, ".data")));
  // The call translates the names into two masks: SHF_ALLOC (0x2) is required and SHF_WRITE (0x1)
  // forbidden. That is why .text matches and the writable .data does not.
  EXPECT_EQ(test.required_flags, 0x2u);
  EXPECT_EQ(test.forbidden_flags, 0x1u);
  input_section_flag_name bogus{nullptr, 0, "SHF_BOGUS", false};
  input_section_flag_test bad{0, 0, &bogus, false};
  EXPECT_FALSE(oxl_elf_match_section_flags(&info, &bad, oxl_find_section(in, ".text")));
  // An unknown name makes the test fail, and it is reported once.
  EXPECT_EQ(errors, std::vector<std::string>{"unrecognized INPUT_SECTION_FLAG %s\n"});
}

TEST_F(services, GotOffsetsComeFromReferenceCounts) {
  oxl *out = output("elf32-littlearm");
  ASSERT_NE(out, nullptr);
  oxl_link_info info{};
  info.callbacks = &callbacks;
  info.output_handle = out;
  info.link_symbols = out->xvec->new_link_hash_table(out);
  ASSERT_NE(info.link_symbols, nullptr);
  const char *names[] = {"one", "none", "two"};
  const std::int64_t counts[] = {1, 0, 2};
  elf_link_hash_entry *h[3];
  for (int i = 0; i < 3; ++i) {
    h[i] = elf_entry(oxl_find_link_symbol(info.link_symbols, names[i], true, true, false));
    // The counts are set by hand, as no input is read. The call replaces each count in got_use
    // with an offset.
    h[i]->got_use.refcount = counts[i];
  }
  ASSERT_TRUE(oxl_elf_assign_got_offsets_from_counts(out, &info));
  // The ARM records keep a .got.plt, so offsets start at 0 and take 4
  // bytes each, in the table's walk order.
  EXPECT_EQ(h[1]->got_use.refcount, -1);
  // Two references still share one slot, so the offsets are 0 and 4. Which symbol comes first
  // depends on the walk, hence the sum and the inequality.
  EXPECT_EQ(h[0]->got_use.offset + h[2]->got_use.offset, 4u);
  EXPECT_NE(h[0]->got_use.offset, h[2]->got_use.offset);
}

// The word readers take the host's byte order or the other one: the
// relocation sort reads offsets in the output's order through them.
TEST(word_readers, HostOrderAndSwapped) {
  const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const bool little = std::endian::native == std::endian::little;
  // The bytes 01 02 03 04 read as 0x04030201 in little-endian order and 0x01020304 in big-endian
  // order. The plain reader gives the host's form and the swapped one the other, so both
  // expectations depend on the host.
  const std::uint64_t le32 = 0x04030201, be32 = 0x01020304;
  const std::uint64_t le64 = 0x0807060504030201, be64 = 0x0102030405060708;
  EXPECT_EQ(elf_read_word32(bytes), little ? le32 : be32);
  EXPECT_EQ(elf_read_word32_swapped(bytes), little ? be32 : le32);
  EXPECT_EQ(elf_read_word64(bytes), little ? le64 : be64);
  EXPECT_EQ(elf_read_word64_swapped(bytes), little ? be64 : le64);
  // Unaligned words read the same.
  const unsigned char shifted[9] = {0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(elf_read_word32(shifted + 1), elf_read_word32(bytes));
  EXPECT_EQ(elf_read_word64_swapped(shifted + 1), elf_read_word64_swapped(bytes));
}

TEST_F(services, SharedObjectAccessors) {
  oxl *so = open("libshared.so");
  ASSERT_NE(so, nullptr);
  oxl_elf_store_library_class(so, 0x13);
  // Of the stored 0x13 only 3 comes back: bit 4 is not part of the class.
  EXPECT_EQ(oxl_elf_library_class(so), 3u);
  oxl_elf_store_soname_for_needed(so, "libx.so");
  EXPECT_STREQ(oxl_elf_library_soname(so), "libx.so");
  // A pointer that is neither null nor valid, so that the null seen afterwards must have been
  // written by the call.
  oxl_needed_entry *list = reinterpret_cast<oxl_needed_entry *>(1);
  EXPECT_TRUE(oxl_elf_read_needed_names(so, &list));
  EXPECT_EQ(list, nullptr);  // libshared.so needs nothing
  oxl *ar = open("libpick.a", OXL_KIND_ARCHIVE);
  ASSERT_NE(ar, nullptr);
  // An archive has no place for these values: storing a class is passed over without harm, and the
  // getters answer 0 and null.
  oxl_elf_store_library_class(ar, 3);
  EXPECT_EQ(oxl_elf_library_class(ar), 0u);
  EXPECT_EQ(oxl_elf_library_soname(ar), nullptr);
  // With a section missing on one side there is nothing to compare, and the answer is true.
  EXPECT_TRUE(_oxl_elf_same_section_type(so, nullptr, so, oxl_find_section(so, ".text")));
  oxl *in = open("main.o");
  oxl *tls = open("tls_def.o");
  // .text has contents in the file and .tbss has none, so their ELF section types differ.
  EXPECT_FALSE(_oxl_elf_same_section_type(in, oxl_find_section(in, ".text"), tls,
                                          oxl_find_section(tls, ".tbss")));
}

TEST_F(services, AnUnusedAsNeededLibraryLeavesNoTrace) {
  oxl *out = output("elf32-littlearm");
  ASSERT_NE(out, nullptr);
  oxl_link_info info{};
  info.callbacks = &callbacks;
  info.output_handle = out;
  info.input_tail = &info.input_handles;
  info.link_symbols = out->xvec->new_link_hash_table(out);
  ASSERT_NE(info.link_symbols, nullptr);
  oxl *com = open("com_a.o");
  ASSERT_TRUE(com->xvec->add_link_symbols(com, &info));
  // The baseline is taken with one object's symbols already in, so the undoing has to restore a
  // filled table and not just an empty one.
  const std::uint32_t count = info.link_symbols->table.count;
  oxl *so = open("libshared.so");
  ASSERT_NE(so, nullptr);
  oxl_elf_store_library_class(so, ELF_LIB_AS_NEEDED);
  // An unneeded library is not an error: the call succeeds and takes back what it entered.
  ASSERT_TRUE(so->xvec->add_link_symbols(so, &info)) << capture.all();
  EXPECT_EQ(info.link_symbols->table.count, count);
  EXPECT_EQ(oxl_find_link_symbol(info.link_symbols, "shared_fn@@V1", false, false, false), nullptr);
  EXPECT_EQ(elf_link_table(&info)->loaded_shared_list, nullptr);
  // The bit stays set while nothing has needed the library; it is cleared further down, once
  // main.o refers to it.
  EXPECT_NE(oxl_elf_library_class(so) & ELF_LIB_AS_NEEDED, 0u);
  // The entries the library made went with it; the name filter still
  // passes the names made before and after it.
  ASSERT_NE(oxl_find_link_symbol(info.link_symbols, "made_after", true, true, false), nullptr);
  ASSERT_NE(oxl_find_link_symbol(info.link_symbols, "made_after_that", true, true, false), nullptr);
  for (const char *name : {"made_after", "made_after_that"})
    EXPECT_TRUE(elf_name_filter_may_hold(elf_link_table(&info), oxl_hash_string(name))) << name;
  std::vector<std::string> names;
  elf_walk_link_symbols(
      elf_link_table(&info),
      [](elf_link_hash_entry *h, void *v) {
        static_cast<std::vector<std::string> *>(v)->push_back(h->link_entry.root.key);
        return true;
      },
      &names);
  // Exactly the two names made after the undoing are new; a leftover from the library would raise
  // the total.
  EXPECT_EQ(names.size(), count + 2);
  for (const std::string &name : names)
    EXPECT_TRUE(elf_name_filter_may_hold(elf_link_table(&info), oxl_hash_string(name.c_str()))) << name;

  // Referenced, the same library is needed and stays.
  oxl *main_o = open("main.o");
  ASSERT_TRUE(main_o->xvec->add_link_symbols(main_o, &info));
  // A new handle with the same soname. Had the first attempt stayed in loaded_shared_list, this
  // one would be passed over as already loaded.
  oxl *again = open("libshared.so");
  oxl_elf_store_library_class(again, ELF_LIB_AS_NEEDED);
  ASSERT_TRUE(again->xvec->add_link_symbols(again, &info)) << capture.all();
  EXPECT_EQ(oxl_elf_library_class(again) & ELF_LIB_AS_NEEDED, 0u);
  ASSERT_NE(elf_link_table(&info)->loaded_shared_list, nullptr);
  EXPECT_EQ(elf_link_table(&info)->loaded_shared_list->handle, again);
}

TEST_F(services, ProgramPropertiesMergeIntoTheFirstInput) {
  oxl_link_info info{};
  ASSERT_NO_FATAL_FAILURE(start_property_link(info, {"prop_and3.o", "prop_and1.o"}));
  // The input returned is the one whose note carries the merged properties, here the first of the
  // list.
  oxl *keeper = _oxl_elf_link_prepare_properties(&info);
  ASSERT_EQ(keeper, info.input_handles);
  elf_property_list *list = elf_data(keeper)->property_list;
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->property.pr_type, 0xb0000000u);
  // This property is merged by AND, so a bit survives only if each input sets it.
  EXPECT_EQ(list->property.value, 1u);
  EXPECT_EQ(map_lines, (std::vector<std::string>{
                           "\n", "Merging program properties\n", "\n",
                           "Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n"}));
  // The other input's note is dropped; the keeper's carries the merge.
  asection *other = oxl_find_section(info.input_handles->link_next, ".note.gnu.property");
  // Being assigned to the absolute section is how an input section is marked as dropped from the
  // output.
  EXPECT_EQ(other->output_section, oxl_abs_section_ptr);
  asection *note = oxl_find_section(keeper, ".note.gnu.property");
  // The note is 12 bytes of header, 4 of the name GNU with its null, 4 each of property type and
  // data size, and 4 of data: 28 in all. The data starts at 24, and its low byte comes first on
  // this little-endian target.
  ASSERT_EQ(note->size, 28u);
  EXPECT_EQ(note->contents[24], 1);
}

TEST_F(services, APropertyMissingFromOneInputIsRemoved) {
  oxl_link_info info{};
  ASSERT_NO_FATAL_FAILURE(start_property_link(info, {"prop_and3.o", "main.o"}));
  // No property is left after the merge, so no input is chosen to carry a note, and even the first
  // input's own note is dropped.
  EXPECT_EQ(_oxl_elf_link_prepare_properties(&info), nullptr);
  EXPECT_EQ(elf_data(info.input_handles)->property_list, nullptr);
  EXPECT_EQ(oxl_find_section(info.input_handles, ".note.gnu.property")->output_section,
            oxl_abs_section_ptr);
}

}  // namespace
