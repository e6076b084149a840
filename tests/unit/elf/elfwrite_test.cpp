// The ELF writer: the string-table builder, file placement, and copies made
// by oxl-driver read back through the library with the same sections,
// symbols, relocations and contents as their originals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "elf/elf_test_support.h"
#include "objlib/elf/write/elf_staged_output.h"
#include "objlib/elf/write/elf_write.h"

using namespace elftest;

namespace {

std::string copy_fixture(const char *name) {
  std::string path = OXL_FIXTURES_DIR "/copy/";
  path += name;
  return path;
}

std::string driver_path() { return OXL_BIN_DIR "/../tests/oxl-driver"; }

// Runs oxl-driver copy and returns its exit status.
int run_copy(const std::string &in, const std::string &out, const char *options = "") {
  std::string cmd = driver_path();
  cmd += " copy ";
  cmd += options;
  cmd += " '" + in + "' '" + out + "' 2>/dev/null";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Builder {
  elf_string_table_builder *tab = _oxl_elf_strtab_new();
  ~Builder() { _oxl_elf_strtab_release(tab); }
};

// Every offset request after layout; the builder's misuse reports would
// show up as assertion messages.
TEST(ElfStrtab, SharedTailsAndOffsets) {
  MessageCapture capture;
  Builder b;
  std::uint64_t foobar = _oxl_elf_strtab_insert(b.tab, "foobar", false);
  std::uint64_t bar = _oxl_elf_strtab_insert(b.tab, "bar", false);
  std::uint64_t a1 = _oxl_elf_strtab_insert(b.tab, "a", false);
  std::uint64_t a2 = _oxl_elf_strtab_insert(b.tab, "a", false);
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(_oxl_elf_strtab_refs_of(b.tab, a1), 2u);
  EXPECT_EQ(_oxl_elf_strtab_insert(b.tab, "", false), 0u);
  _oxl_elf_strtab_finish(b.tab);
  // NUL, "foobar" NUL, "a" NUL: bar lives inside foobar.
  EXPECT_EQ(_oxl_elf_strtab_total_size(b.tab), 10u);
  EXPECT_EQ(_oxl_elf_strtab_offset_of(b.tab, foobar), 1u);
  EXPECT_EQ(_oxl_elf_strtab_offset_of(b.tab, bar), 4u);
  EXPECT_EQ(_oxl_elf_strtab_offset_of(b.tab, a1), 8u);
  EXPECT_EQ(_oxl_elf_strtab_offset_of(b.tab, a1), 8u);
  EXPECT_TRUE(elf_strtab_fits_name_fields(b.tab));
  EXPECT_EQ(capture.all(), "");
}

// The builder finds a string again by its own hash of the whole string:
// strings of every length around its eight-character steps that differ in
// one byte anywhere, or only in length, each get an index of their own, and
// the same text inserted again, from another buffer, gets the first one.
TEST(ElfStrtab, EveryByteAndLengthTellsStringsApart) {
  Builder b;
  std::vector<std::string> strings;
  for (std::size_t len = 1; len <= 26; ++len) {
    const std::string base(len, 'q');
    strings.push_back(base);
    for (std::size_t at = 0; at < len; ++at)
      for (const char other : {'r', '\x80', '\xff'}) {
        std::string str = base;
        str[at] = other;
        strings.push_back(str);
      }
  }
  std::vector<std::uint64_t> first;
  std::set<std::uint64_t> seen;
  for (const std::string &str : strings) {
    first.push_back(_oxl_elf_strtab_insert(b.tab, str.c_str(), true));
    EXPECT_TRUE(seen.insert(first.back()).second) << str;
  }
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const std::string again = strings[i];
    EXPECT_EQ(_oxl_elf_strtab_insert(b.tab, again.c_str(), true), first[i]) << strings[i];
  }
}

TEST(ElfStrtab, UnreferencedStringsTakeNoBytesAndNeitherSuffixShares) {
  Builder b;
  std::uint64_t gone = _oxl_elf_strtab_insert(b.tab, "dropped", false);
  std::uint64_t ab = _oxl_elf_strtab_insert(b.tab, "ab", false);
  std::uint64_t cb = _oxl_elf_strtab_insert(b.tab, "cb", false);
  _oxl_elf_strtab_unref(b.tab, gone);
  _oxl_elf_strtab_finish(b.tab);
  EXPECT_EQ(_oxl_elf_strtab_total_size(b.tab), 7u);
  EXPECT_EQ(_oxl_elf_strtab_offset_of(b.tab, ab), 1u);
  EXPECT_EQ(_oxl_elf_strtab_offset_of(b.tab, cb), 4u);
  EXPECT_EQ(_oxl_elf_strtab_string_at(b.tab, gone, nullptr), nullptr);
}

// Strings that end in the same eight, or sixteen, characters are told
// apart by what comes before them; one shorter than eight still goes
// inside the longest string it ends.  The table is laid out as NUL,
// "alpha_common_tail", "beta_xcommon_tail" and the x and y strings, each
// with its NUL.
TEST(ElfStrtab, LongSharedEndingsFindTheirHolder) {
  struct placed {
    const char *text;
    std::uint64_t offset;
  };
  const placed strings[] = {
      {"alpha_common_tail", 1},
      {"common_tail", 7},
      {"beta_xcommon_tail", 19},
      {"on_tail", 11},
      {"mmon_tail", 9},
      // These end in the same twenty-five characters.
      {"x_a_very_long_common_ending", 37},
      {"y_a_very_long_common_ending", 65},
      {"a_very_long_common_ending", 39},
  };
  Builder b;
  std::vector<std::uint64_t> index;
  for (const placed &p : strings) index.push_back(_oxl_elf_strtab_insert(b.tab, p.text, false));
  _oxl_elf_strtab_finish(b.tab);
  EXPECT_EQ(_oxl_elf_strtab_total_size(b.tab), 93u);
  for (std::size_t i = 0; i < index.size(); i++)
    EXPECT_EQ(_oxl_elf_strtab_offset_of(b.tab, index[i]), strings[i].offset) << strings[i].text;
}

// Lays the distinct non-empty strings out and checks that every string
// gets the offset that ordering the reversed strings and merging each into
// the next one that ends with it gives.
static void expect_plain_sort_layout(const std::vector<std::string> &strings, const std::string &what) {
  Builder b;
  std::vector<std::uint64_t> indices;
  for (const std::string &str : strings) indices.push_back(_oxl_elf_strtab_insert(b.tab, str.c_str(), true));
  _oxl_elf_strtab_finish(b.tab);

  std::vector<std::string> reversed;
  for (const std::string &str : strings) reversed.emplace_back(str.rbegin(), str.rend());
  std::vector<std::size_t> order(strings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return reversed[x] < reversed[y]; });
  std::vector<std::size_t> holder(strings.size());
  std::size_t current = order.size();
  for (std::size_t k = order.size(); k-- > 0;) {
    const std::size_t e = order[k];
    const bool inside = current != order.size() && strings[e].size() < strings[current].size() &&
                        reversed[current].compare(0, reversed[e].size(), reversed[e]) == 0;
    if (!inside) current = e;
    holder[e] = current;
  }
  std::vector<std::uint64_t> want(strings.size());
  std::uint64_t offset = 1;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (holder[i] != i) continue;
    want[i] = offset;
    offset += strings[i].size() + 1;
  }
  for (std::size_t i = 0; i < strings.size(); ++i)
    if (holder[i] != i) want[i] = want[holder[i]] + strings[holder[i]].size() - strings[i].size();
  ASSERT_EQ(_oxl_elf_strtab_total_size(b.tab), offset) << what;
  for (std::size_t i = 0; i < strings.size(); ++i)
    ASSERT_EQ(_oxl_elf_strtab_offset_of(b.tab, indices[i]), want[i]) << what << " string " << strings[i];
}

// Many strings that end alike over long stretches, as names made from the
// same templates do, of every length around the eight-character steps the
// sort reads them in, with bytes above 0x7f.
TEST(ElfStrtab, ManySharedEndingsMatchAPlainSort) {
  std::mt19937 rng(20261219);
  const std::string tails[] = {"", "_tail", "EEEvRKS_", "St4lessIiESaISt4pairIKiS0_EEEixERS4_",
                               "\xc3\xa9t\xc3\xa9_end_of_a_long_common_part_0123456789abcdef"};
  const char alphabet[] = "ab_\x80\xff";
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> strings;
    std::set<std::string> seen;
    const int count = round == 0 ? 40 : round == 3 ? 300 : 3000;
    while (static_cast<int>(strings.size()) < count) {
      std::string str;
      const std::size_t head = rng() % (round == 3 ? 3 : 20);
      for (std::size_t i = 0; i < head; ++i) str += alphabet[rng() % 5];
      const std::string &tail = tails[rng() % 5];
      str += tail.substr(rng() % (tail.size() + 1));
      if (str.empty() || !seen.insert(str).second) continue;
      strings.push_back(str);
    }
    expect_plain_sort_layout(strings, "round " + std::to_string(round));
  }
}

// Groups that share everything but a few characters near their front, as
// the section names of one template's instances do (".text.", ".rel.text.",
// ".ARM.exidx.text." before one long name that differs in a number), are
// moved on past what they share in one step: whole groups, small groups,
// shared runs of every length around the eight-character steps, strings
// that end exactly where the run does and strings that end inside several.
TEST(ElfStrtab, GroupsSharingLongRunsMatchAPlainSort) {
  const std::string tail =
      "ESt10_Select1stIS3_ESt4lessIiESaIS3_EE22_M_emplace_hint_uniqueIJRKSt21piecewise_construct_tSt5tupleIJRS1_"
      "EESE_IJEEEEESt17_Rb_tree_iteratorIS3_ESt23_Rb_tree_const_iteratorIS3_EDpOT_";
  const char *const prefixes[] = {".text.", ".rel.text.", ".ARM.exidx.text.", ".rel.ARM.exidx.text.", ""};
  struct name_set {
    const char *what;
    int instances;    // how many numbers the template is made with
    std::size_t cut;  // characters of the tail left off its front
    bool with_tails;  // also the tail itself and some of its endings
  };
  const name_set sets[] = {
      {"one instance", 1, 0, false},   {"three instances", 3, 0, true}, {"a small group", 2, 7, false},
      {"a whole group", 700, 0, true}, {"run of 9", 40, tail.size() - 9, true},
      {"run of 16", 40, tail.size() - 16, true}, {"run of 17", 40, tail.size() - 17, false},
      {"run of 1", 40, tail.size() - 1, true},
  };
  for (const name_set &set : sets) {
    const std::string end = tail.substr(set.cut);
    std::vector<std::string> strings;
    std::set<std::string> seen;
    auto add = [&](const std::string &str) {
      if (!str.empty() && seen.insert(str).second) strings.push_back(str);
    };
    for (int i = 0; i < set.instances; ++i)
      for (const char *prefix : prefixes)
        add(std::string(prefix) + "_ZNSt8_Rb_treeIiSt4pairIKi4S" + std::to_string(i) + end);
    if (set.with_tails)
      for (std::size_t k = 0; k <= end.size(); k += 5) add(end.substr(k));
    add(end);
    expect_plain_sort_layout(strings, set.what);
  }
}

TEST(ElfStrtab, RollbackGivesALaterStringANewIndex) {
  Builder b;
  _oxl_elf_strtab_insert(b.tab, "kept", false);
  elf_strtab_snapshot_record *saved = _oxl_elf_strtab_snapshot(b.tab);
  ASSERT_NE(saved, nullptr);
  std::uint64_t x = _oxl_elf_strtab_insert(b.tab, "x", false);
  _oxl_elf_strtab_rollback(b.tab, saved);
  std::free(saved);
  EXPECT_EQ(_oxl_elf_strtab_count(b.tab), 2u);
  std::uint64_t again = _oxl_elf_strtab_insert(b.tab, "x", false);
  EXPECT_EQ(again, x);
  EXPECT_EQ(_oxl_elf_strtab_count(b.tab), 3u);
}

// Strings of up to seven characters are found again through the
// builder's small cache of their words: with far more of them than it has
// slots, met round after round, every one keeps its first index and counts
// every insertion, and after a rollback a string taken back is entered
// afresh (its count starting over) while one kept before the snapshot
// keeps its index and count.
TEST(ElfStrtab, ShortStringsFoundAgainThroughRollback) {
  Builder b;
  std::vector<std::string> names = {"$a", "$d", "$t", "$x"};
  for (int i = 0; i < 60; i++) names.push_back(std::string(1 + i % 7, static_cast<char>('A' + i % 26)) + std::to_string(i % 10));
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string &n) { return n.size() > 7; }), names.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::uint64_t> first;
  for (const std::string &n : names) first.push_back(_oxl_elf_strtab_insert(b.tab, n.c_str(), true));
  std::set<std::uint64_t> distinct(first.begin(), first.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (int round = 0; round < 3; round++)
    for (std::size_t k = names.size(); k-- > 0;) {
      const std::string copy = names[k];
      EXPECT_EQ(_oxl_elf_strtab_insert(b.tab, copy.c_str(), false), first[k]) << copy;
    }
  for (std::uint64_t i : first) EXPECT_EQ(_oxl_elf_strtab_refs_of(b.tab, i), 4u);

  elf_strtab_snapshot_record *saved = _oxl_elf_strtab_snapshot(b.tab);
  ASSERT_NE(saved, nullptr);
  const std::uint64_t late = _oxl_elf_strtab_insert(b.tab, "$late", false);
  EXPECT_EQ(_oxl_elf_strtab_insert(b.tab, "$late", false), late);
  EXPECT_EQ(_oxl_elf_strtab_insert(b.tab, "$d", false), first[1]);
  _oxl_elf_strtab_rollback(b.tab, saved);
  std::free(saved);
  EXPECT_EQ(_oxl_elf_strtab_refs_of(b.tab, first[1]), 4u);
  EXPECT_EQ(_oxl_elf_strtab_insert(b.tab, "$d", false), first[1]);
  EXPECT_EQ(_oxl_elf_strtab_refs_of(b.tab, first[1]), 5u);
  const std::uint64_t again = _oxl_elf_strtab_insert(b.tab, "$late", false);
  EXPECT_EQ(again, late);
  EXPECT_EQ(_oxl_elf_strtab_refs_of(b.tab, again), 1u);
  EXPECT_EQ(_oxl_elf_strtab_count(b.tab), names.size() + 2);
}

TEST(ElfStrtab, ManyStringsGrowTheIndexArray) {
  Builder b;
  std::vector<std::string> names;
  for (int i = 0; i < 300; i++) names.push_back("name" + std::to_string(i));
  std::vector<std::uint64_t> idx;
  for (const std::string &n : names) idx.push_back(_oxl_elf_strtab_insert(b.tab, n.c_str(), true));
  _oxl_elf_strtab_finish(b.tab);
  std::set<std::uint64_t> offsets;
  for (std::uint64_t i : idx) offsets.insert(_oxl_elf_strtab_offset_of(b.tab, i));
  EXPECT_EQ(offsets.size(), names.size());
}

// A table whose offsets would not fit the 32-bit name fields is refused.
// Pieces put through a staging block reach the file in order, whether
// they fit the block, fill it, are larger than it or come after a move of
// the handle that the staged bytes were flushed before.
TEST(ElfStagedOutput, PiecesReachTheFileInOrder) {
  char path[] = "/tmp/elfstagedXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  oxl *handle = oxl_open_for_write(path, "elf32-little");
  ASSERT_NE(handle, nullptr);
  std::mt19937 rng(7);
  std::string expected;
  {
    elf_staged_output out(handle);
    for (std::size_t len : {std::size_t{1}, std::size_t{100}, std::size_t{200} << 10, std::size_t{100} << 10,
                            std::size_t{0}, std::size_t{300} << 10, std::size_t{5}, std::size_t{256} << 10}) {
      std::string piece(len, '\0');
      for (char &c : piece) c = static_cast<char>(rng());
      ASSERT_TRUE(out.put(piece.data(), piece.size())) << len;
      expected += piece;
    }
    ASSERT_TRUE(out.flush());
    // Moved back over what was written: the next pieces land there.
    ASSERT_EQ(oxl_move_to(handle, 3, SEEK_SET), 0);
    ASSERT_TRUE(out.put("abc", 3));
    ASSERT_TRUE(out.put("de", 2));
    expected.replace(3, 5, "abcde");
    ASSERT_TRUE(out.flush());
  }
  ASSERT_TRUE(oxl_close_handle_no_write(handle));
  std::string bytes;
  if (FILE *f = std::fopen(path, "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) != 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  std::remove(path);
  EXPECT_EQ(bytes.size(), expected.size());
  EXPECT_TRUE(bytes == expected);
}

TEST(ElfStrtab, TableBeyondFourGigabytesIsRefused) {
  Builder b;
  _oxl_elf_strtab_finish(b.tab);
  EXPECT_EQ(_oxl_elf_strtab_total_size(b.tab), 1u);
  b.tab->finished_size = std::uint64_t{1} << 32;
  oxl_clear_thread_error();
  EXPECT_FALSE(elf_strtab_fits_name_fields(b.tab));
  EXPECT_EQ(oxl_last_error(), OXL_E_TOO_BIG);
}

TEST(ElfPlacement, AlignmentCapsAndOverflow) {
  struct Case {
    std::uint64_t addralign;
    std::uint32_t type;
    file_ptr offset;
    bool align;
    unsigned char cap;
    file_ptr want_offset;
    file_ptr want_next;
  };
  const Case cases[] = {
      {16, SHT_PROGBITS, 0x35, true, 0, 0x40, 0x50},       // aligned in full
      {16, SHT_PROGBITS, 0x35, false, 2, 0x38, 0x48},      // capped at 4 bytes
      {16, SHT_PROGBITS, 0x35, false, 0, 0x35, 0x45},      // neither
      {0x18, SHT_PROGBITS, 0x35, true, 0, 0x38, 0x48},     // lowest set bit counts
      {8, SHT_NOBITS, 0x35, true, 0, 0x38, 0x38},          // no file space
      {16, SHT_PROGBITS, INT64_MAX - 3, true, 0, -1, -1},  // would pass the top
  };
  for (const Case &c : cases) {
    Elf_Internal_Shdr h{};
    h.sh_addralign = c.addralign;
    h.sh_type = c.type;
    h.sh_size = 0x10;
    file_ptr next = _oxl_elf_place_section_at(&h, c.offset, c.align, c.cap);
    EXPECT_EQ(next, c.want_next) << c.offset << " " << c.addralign;
    if (c.want_offset != -1) {
      EXPECT_EQ(static_cast<file_ptr>(h.sh_offset), c.want_offset);
    }
  }
}

// What the library reads of a file, in a form that can be compared.
std::string describe(oxl *h) {
  std::ostringstream out;
  for (asection *s = h->sections; s != nullptr; s = s->next) {
    out << "section " << s->name << " flags " << std::hex << s->flags << " size " << s->size << " vma " << s->vma
        << " lma " << s->lma << " align " << std::dec << s->alignment_power << "\n";
    if ((s->flags & SEC_FILE_CONTENTS) != 0 && s->size != 0) {
      oxl_byte *buf = nullptr;
      if (oxl_malloc_and_get_section(h, s, &buf)) {
        out << "  contents ";
        for (oxl_size_type i = 0; i < s->size; i++) out << static_cast<int>(buf[i]) << ",";
        out << "\n";
      }
      std::free(buf);
    }
  }
  std::vector<asymbol *> syms = read_symbols(h);
  for (asymbol *sym : syms)
    out << "symbol " << sym->name << " " << std::hex << sym->value << " " << sym->flags << " "
        << (sym->section != nullptr ? sym->section->name : "-") << std::dec << "\n";
  syms.push_back(nullptr);
  for (asection *s = h->sections; s != nullptr; s = s->next) {
    long size = oxl_section_reloc_array_size(h, s);
    if (size <= 0) continue;
    std::vector<arelent *> rel(static_cast<std::size_t>(size) / sizeof(arelent *) + 1);
    long n = oxl_read_section_relocs(h, s, rel.data(), syms.data());
    for (long i = 0; i < n; i++)
      out << "reloc " << s->name << " " << std::hex << rel[i]->address << " " << rel[i]->addend << " "
          << rel[i]->howto->reloc_name << " " << (*rel[i]->sym_ptr_ptr)->name << std::dec << "\n";
  }
  return out.str();
}

class CopyRoundTrip : public ::testing::TestWithParam<const char *> {};

TEST_P(CopyRoundTrip, ReadsBackAsTheOriginal) {
  MessageCapture capture;
  std::string in = copy_fixture(GetParam());
  char dir[] = "/tmp/elfwriteXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = dir;
  out += "/copy";
  ASSERT_EQ(run_copy(in, out), 0);
  bool ok_in = false, ok_out = false;
  Handle original = open_object(in, nullptr, &ok_in);
  Handle copy = open_object(out, nullptr, &ok_out);
  ASSERT_TRUE(ok_in && ok_out) << capture.all();
  EXPECT_EQ(describe(copy.get()), describe(original.get()));
  std::remove(out.c_str());
  rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Objects, CopyRoundTrip,
                         ::testing::Values("hello-arm.o", "hello-thumb.o", "hello-pic.o", "shapes-thumb.o"));

TEST(CopyFailure, DamagedInputLeavesNoOutput) {
  char dir[] = "/tmp/elfwriteXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = dir;
  out += "/copy";
  EXPECT_EQ(run_copy(copy_fixture("damaged.o"), out), 1);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  rmdir(dir);
}

// The secondary relocation writer numbers a relocation's symbol by its user
// word, or, for a section symbol without one, by the output's symbol of
// that section; a symbol with no place in the output, and a negative word,
// are reported and written as 0, and the write fails.
TEST(SecondaryRelocsWrite, SymbolIndicesOfTheOutput) {
  Handle in = open_object(fixture("secondary_relocs.o"), "elf32-little");
  ASSERT_TRUE(in);
  Handle out(oxl_make_empty_handle("out.o", in.get()));
  ASSERT_TRUE(out);
  asection *itext = oxl_find_section(in.get(), ".text");
  asection *text = oxl_make_new_section(out.get(), ".text");
  asection *rs = oxl_make_new_section(out.get(), ".srel.text");
  ASSERT_TRUE(itext && text && rs);
  itext->output_section = text;
  elf_section_data(text)->elf_index = 1;
  elf_section_data(rs)->elf_index = 2;
  // The output's symbol of .text is its third.
  asymbol text_symbol{};
  text_symbol.udata.i = 3;
  asymbol *section_symbols[] = {nullptr, &text_symbol};
  elf_output_state *state = elf_data(out.get())->output_state;
  ASSERT_NE(state, nullptr);
  state->section_symbols = section_symbols;
  state->section_symbol_count = 2;

  asymbol placed{};
  placed.name = "placed";
  placed.udata.i = 5;
  asymbol of_text{};
  of_text.name = ".text";
  of_text.flags = SYM_SECTION;
  of_text.section = itext;
  asymbol dropped{};
  dropped.name = "dropped";
  dropped.section = itext;
  asymbol negative{};
  negative.name = "negative";
  negative.udata.i = 0xffffffffu;
  asymbol *syms[] = {&placed, &of_text, &dropped, &negative};
  reloc_howto_type howto{};
  howto.reloc_number = 7;
  howto.reloc_name = "R7";
  // The last relocation names the same symbol as the one before it.
  arelent relocs[] = {{&syms[0], 0, 1, &howto}, {&syms[1], 4, 2, &howto}, {&syms[2], 8, 3, &howto},
                      {&syms[3], 12, 4, &howto}, {&syms[3], 16, 5, &howto}};
  elf_section_data(rs)->secondary_reloc_array = relocs;
  Elf_Internal_Shdr &hdr = elf_section_data(rs)->own_header;
  hdr.sh_type = SHT_RELA;
  hdr.sh_info = 1;
  hdr.sh_entsize = 12;
  hdr.sh_size = 60;

  MessageCapture capture;
  EXPECT_FALSE(_oxl_elf_secondary_relocs_emit(out.get(), text));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "out.o: symbol `dropped' required but not present",
                                    "out.o(.srel.text): error: secondary reloc 2 references a missing symbol",
                                    "out.o(.srel.text): error: secondary reloc 3 references a missing symbol",
                                }));
  ASSERT_NE(hdr.contents, nullptr);
  const elf_class_info *cls = elf_class_of(out.get());
  const std::uint64_t want_symbol[] = {5, 3, 0, 0, 0};
  for (unsigned i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    Elf_Internal_Rela rela;
    cls->read_rela(out.get(), hdr.contents + 12 * i, &rela);
    EXPECT_EQ(rela.r_offset, 4u * i);
    EXPECT_EQ(rela.r_info >> 8, want_symbol[i]);
    EXPECT_EQ(rela.r_info & 0xff, 7u);
    EXPECT_EQ(rela.r_addend, static_cast<std::int64_t>(i + 1));
  }
  elf_section_data(rs)->secondary_reloc_array = nullptr;
  state->section_symbols = nullptr;
  state->section_symbol_count = 0;
}

}  // namespace
