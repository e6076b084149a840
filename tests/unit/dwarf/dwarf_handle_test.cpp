// The debug readers through object-file handles: the entry points the ELF
// support calls, on the clang-14 and hand-made fixtures of
// tests/fixtures/dwarf.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf/elf_test_support.h"
#include "objlib/dwarf/dwarf2_reader.h"
#include "objlib/dwarf/dwarf_readers.h"

using namespace elftest;

namespace {

// Looks up source lines, functions and inlining callers in real ELF fixtures and compares them
// with known answers. The helper type opened holds the handle, its symbols and the reader state;
// the first lookup creates that state, later ones reuse it, and the destructor releases it. An
// inlining query takes no address, so it has to follow the lookup it belongs to on the same state.
// Other tests go through the target vector, a supplementary or separate debug file, the symbol
// table or the DWARF 1 reader, and several also require that no message was printed.
std::string dwarf_fixture(const char *name) {
  std::string path = OXL_FIXTURES_DIR "/dwarf/";
  path += name;
  return path;
}

struct opened {
  Handle handle;
  std::vector<asymbol *> symbols;
  void *dwarf2 = nullptr;
  void *dwarf1 = nullptr;
  explicit opened(const char *name) {
    // Clears any error left by an earlier test, so that the text printed below belongs to this
    // open.
    oxl_clear_thread_error();
    handle.reset(oxl_open_for_read(dwarf_fixture(name).c_str(), "elf32-littlearm"));
    // As the address-to-source program does: compressed debug sections
    // are delivered decompressed.
    if (handle != nullptr) handle->flags |= OXL_FILE_DECOMPRESS;
    bool ok = handle != nullptr && oxl_recognize_format(handle.get(), OXL_KIND_OBJECT);
    EXPECT_TRUE(ok) << name << ": " << oxl_error_text(oxl_last_error());
    if (ok) symbols = read_symbols(handle.get());
    // The lookups get the symbols as a bare pointer without a count, so the list has to end with a
    // null entry. It is added even if opening failed, which keeps data() usable.
    symbols.push_back(nullptr);
  }
  // The body of a destructor runs before the members are destroyed, so the handle is still open
  // while the reader state that depends on it is released.
  ~opened() {
    _oxl_dwarf2_release_info(handle.get(), &dwarf2);
    _oxl_dwarf1_release_info(handle.get(), &dwarf1);
  }
  asection *text() { return oxl_find_section(handle.get(), ".text"); }
  // Takes an absolute address and passes on its offset in .text, which is what the reader expects.
  // The result is 1 for an answer from the debug information, 2 for one from the symbol table
  // alone and 0 for none.
  int lookup(oxl_vma address, const char **file, const char **function, unsigned *line,
             unsigned *discriminator = nullptr) {
    asection *sec = text();
    return _oxl_dwarf2_lookup_source_line(handle.get(), symbols.data(), nullptr, sec, address - sec->vma, file,
                                          function, line, discriminator, dwarf_debug_section_names, &dwarf2);
  }
};

struct handle_case {
  const char *fixture;
  oxl_vma address;
  const char *file;
  unsigned line;
  const char *function;
  const char *caller;   // first inlining caller, or NULL
  unsigned call_line;
};

// GoogleTest finds this function by its name and uses it to show a case as, for example,
// "types-v5.elf @200f4" rather than as raw bytes.
void PrintTo(const handle_case &c, std::ostream *os) { *os << c.fixture << " @" << std::hex << c.address; }

class DwarfThroughHandles : public ::testing::TestWithParam<handle_case> {};

TEST_P(DwarfThroughHandles, AnswersLikeTheReaderCore) {
  const handle_case &c = GetParam();
  // Declared before the opened object, so it is destroyed after it and also catches messages
  // printed while the file is being opened.
  MessageCapture capture;
  opened o(c.fixture);
  ASSERT_NE(o.text(), nullptr);
  const char *file = nullptr;
  const char *function = nullptr;
  unsigned line = 0;
  // 99 is no expected answer, so the check for 0 below shows that the lookup really wrote the
  // value.
  unsigned discriminator = 99;
  ASSERT_EQ(o.lookup(c.address, &file, &function, &line, &discriminator), 1);
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(file, c.file);
  EXPECT_EQ(line, c.line);
  ASSERT_NE(function, nullptr);
  EXPECT_STREQ(function, c.function);
  EXPECT_EQ(discriminator, 0u);
  const char *cfile = nullptr;
  const char *cfunction = nullptr;
  unsigned cline = 0;
  bool more = _oxl_dwarf2_inliner_info(o.handle.get(), &cfile, &cfunction, &cline, &o.dwarf2);
  EXPECT_EQ(more, c.caller != nullptr);
  if (more && c.caller != nullptr) {
    EXPECT_STREQ(cfunction, c.caller);
    EXPECT_EQ(cline, c.call_line);
  }
  // A second lookup reuses the state.
  void *state = o.dwarf2;
  ASSERT_EQ(o.lookup(c.address, &file, &function, &line), 1);
  EXPECT_EQ(o.dwarf2, state);
  EXPECT_TRUE(capture.messages().empty()) << capture.all();
}

// The program built from main.c appears with plain, zlib, older GNU-style zlib and zstd debug
// sections, and 0x20124 must give the same answer in each form. A null caller means that the
// function found was not inlined at that address.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DwarfThroughHandles,
    ::testing::Values(
        handle_case{"arm-v5-O2.elf", 0x20124, "/fixtures/src/main.c", 8, "twice", "compute", 14},
        handle_case{"arm-v4-O0.elf", 0x2013c, "/fixtures/src/shapes.h", 3, "scale", "twice", 8},
        handle_case{"arm-v2-O2.elf", 0x2019c, "/fixtures/src/shapes.c", 6, "area", nullptr, 0},
        handle_case{"types-v5.elf", 0x200f4, "/fixtures/src/types.cpp", 7, "_ZN3geo7measureERK5point", nullptr, 0},
        handle_case{"lto-v5.elf", 0x20118, "/fixtures/src/lto_blend.c", 5, "blend", "main", 8},
        handle_case{"zlib-v5.elf", 0x20124, "/fixtures/src/main.c", 8, "twice", "compute", 14},
        handle_case{"zlib-gnu-v4.elf", 0x20124, "/fixtures/src/main.c", 8, "twice", "compute", 14},
        // The inlined call's ranges are in .zdebug_rnglists.
        handle_case{"zlib-gnu-v5.elf", 0x20124, "/fixtures/src/main.c", 8, "twice", "compute", 14},
        handle_case{"zstd-v5.elf", 0x20124, "/fixtures/src/main.c", 8, "twice", "compute", 14},
        handle_case{"hand-good-v4.elf", 0x1004, "/src/hand.c", 10, "hand_func", nullptr, 0}));

// In a relocatable object every section starts at 0; for the time of a
// lookup the sections are laid out one after another, and afterwards each
// has its own address again.
TEST(DwarfThroughHandles, RelocatableObjectSectionsArePlacedOnlyDuringLookups) {
  opened o("funcsec-v5.o");
  asection *compute = oxl_find_section(o.handle.get(), ".text.compute");
  asection *main_text = oxl_find_section(o.handle.get(), ".text.main");
  asection *data = oxl_find_section(o.handle.get(), ".data");
  ASSERT_NE(compute, nullptr);
  ASSERT_NE(main_text, nullptr);
  ASSERT_NE(data, nullptr);
  const char *file;
  const char *function;
  unsigned line;
  asection *sec = compute;
  // The answer itself is not checked here. The call is made for its side effect, the placement
  // recorded in the state.
  _oxl_dwarf2_lookup_source_line(o.handle.get(), o.symbols.data(), nullptr, sec, 4, &file, &function, &line, nullptr,
                                 dwarf_debug_section_names, &o.dwarf2);
  // Both sections and symbols are shared with the caller, so an address left behind by the lookup
  // would show up here as a nonzero vma.
  for (asection *s = o.handle->sections; s != nullptr; s = s->next) EXPECT_EQ(s->vma, 0u) << s->name;
  auto *state = static_cast<dwarf2_debug *>(o.dwarf2);
  ASSERT_NE(state, nullptr);
  ASSERT_GT(state->adjusted_count, 1);
  // All ones marks a section not yet found among the adjusted ones, since 0 is a valid placement
  // and is the one expected for .text.compute.
  oxl_vma compute_at = ~0ull, main_at = ~0ull, data_at = ~0ull;
  for (const auto &a : state->adjusted_sections) {
    if (a.section == compute) compute_at = a.assigned;
    if (a.section == main_text) main_at = a.assigned;
    if (a.section == data) data_at = a.assigned;
  }
  // In section order, each at its alignment after the allocated sections
  // before it (the ARM unwind-index sections lie between).
  EXPECT_EQ(compute_at, 0u);
  EXPECT_GE(main_at, compute_at + compute->size);
  EXPECT_EQ(main_at % 4, 0u);
  EXPECT_GE(data_at, main_at + main_text->size);
  // The comparison above would also pass with the all-ones mark, so this check proves that .data
  // was placed at all. For .text.main the alignment check does that job, as all ones leaves 3 when
  // divided by 4.
  EXPECT_NE(data_at, ~0ull);
  // The second lookup reuses the state and the placement.
  _oxl_dwarf2_lookup_source_line(o.handle.get(), o.symbols.data(), nullptr, main_text, 4, &file, &function, &line,
                                 nullptr, dwarf_debug_section_names, &o.dwarf2);
  EXPECT_EQ(o.dwarf2, static_cast<void *>(state));
  EXPECT_EQ(main_text->vma, 0u);
}

TEST(DwarfThroughHandles, SupplementaryFileNamedByTheCaller) {
  MessageCapture capture;
  opened o("hand-alt.elf");
  asection *text = o.text();
  std::string alt = dwarf_fixture("hand-alt-sup.elf");
  const char *file = nullptr;
  const char *function = nullptr;
  unsigned line = 0;
  // The path of the supplementary file is given as an argument here. The function name
  // shared_helper is expected to come out through it, while the line is 10.
  ASSERT_EQ(_oxl_dwarf2_lookup_source_line_alt(o.handle.get(), alt.c_str(), o.symbols.data(), nullptr, text,
                                               0x1004 - text->vma, &file, &function, &line, nullptr,
                                               dwarf_debug_section_names, &o.dwarf2),
            1);
  ASSERT_NE(function, nullptr);
  EXPECT_STREQ(function, "shared_helper");
  EXPECT_EQ(line, 10u);
  EXPECT_TRUE(capture.messages().empty()) << capture.all();
}

TEST(DwarfThroughHandles, SupplementaryFileThatIsNoObject) {
  opened o("hand-alt.elf");
  asection *text = o.text();
  std::string alt = dwarf_fixture("make_handmade.py");
  const char *file = nullptr;
  const char *function = nullptr;
  unsigned line = 0;
  EXPECT_EQ(_oxl_dwarf2_lookup_source_line_alt(o.handle.get(), alt.c_str(), o.symbols.data(), nullptr, text, 4,
                                               &file, &function, &line, nullptr, dwarf_debug_section_names,
                                               &o.dwarf2),
            0);
  // The lookup returns 0 and leaves the reason in the last error, so a caller can tell a file of
  // the wrong kind from an address without an answer.
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
}

TEST(DwarfThroughHandles, LinkonceInfoSectionsAreReadAsOne) {
  MessageCapture capture;
  opened o("hand-linkonce.elf");
  const char *file = nullptr;
  const char *function = nullptr;
  unsigned line = 0;
  // Asks for the later function first and then for the earlier one on the same state, so neither
  // answer may depend on the order in which the units are reached.
  ASSERT_EQ(o.lookup(0x1024, &file, &function, &line), 1);
  EXPECT_STREQ(function, "second_func");
  EXPECT_STREQ(file, "/src/hand.c");
  EXPECT_EQ(line, 40u);
  ASSERT_EQ(o.lookup(0x1004, &file, &function, &line), 1);
  EXPECT_STREQ(function, "hand_func");
  EXPECT_EQ(line, 10u);
  EXPECT_TRUE(capture.messages().empty()) << capture.all();
}

// Relocatable objects with a section per function need their debug
// sections relocated (each function's addresses are offsets in its own
// section); the reader places the sections apart during a lookup.
TEST(DwarfThroughHandles, FunctionSectionsOfARelocatableObject) {
  struct probe {
    const char *section;
    oxl_vma offset;
    unsigned line;
    const char *function;
    const char *caller;
    unsigned call_line;
  };
  const probe probes[] = {
      {".text.compute", 0x18, 8, "twice", "compute", 14},
      {".text.compute", 0x4, 13, "compute", nullptr, 0},
      {".text.main", 0x28, 19, "main", nullptr, 0},
      {".text.main", 0x30, 14, "compute", "main", 19},
  };
  for (const char *fixture : {"funcsec-v4.o", "funcsec-v5.o"}) {
    MessageCapture capture;
    opened o(fixture);
    // All four probes share one state, so the sections must be placed consistently when the
    // lookups move from .text.compute to .text.main.
    for (const probe &p : probes) {
      SCOPED_TRACE(std::string(fixture) + " " + p.section);
      asection *sec = oxl_find_section(o.handle.get(), p.section);
      ASSERT_NE(sec, nullptr);
      const char *file = nullptr;
      const char *function = nullptr;
      unsigned line = 0;
      ASSERT_EQ(_oxl_dwarf2_lookup_source_line(o.handle.get(), o.symbols.data(), nullptr, sec, p.offset, &file,
                                               &function, &line, nullptr, dwarf_debug_section_names, &o.dwarf2),
                1);
      EXPECT_STREQ(file, "/fixtures/src/main.c");
      EXPECT_EQ(line, p.line);
      EXPECT_STREQ(function, p.function);
      const char *cfile;
      const char *cfunction = nullptr;
      unsigned cline = 0;
      bool more = _oxl_dwarf2_inliner_info(o.handle.get(), &cfile, &cfunction, &cline, &o.dwarf2);
      ASSERT_EQ(more, p.caller != nullptr);
      if (more) {
        EXPECT_STREQ(cfunction, p.caller);
        EXPECT_EQ(cline, p.call_line);
      }
    }
    // An address in .data that is exactly a global's value is answered
    // with the variable's declaration.
    asection *data = oxl_find_section(o.handle.get(), ".data");
    ASSERT_NE(data, nullptr);
    const char *file = nullptr;
    const char *function = nullptr;
    unsigned line = 0;
    EXPECT_EQ(_oxl_dwarf2_lookup_source_line(o.handle.get(), o.symbols.data(), nullptr, data, 0, &file, &function,
                                             &line, nullptr, dwarf_debug_section_names, &o.dwarf2),
              1);
    EXPECT_STREQ(file, "/fixtures/src/main.c");
    EXPECT_EQ(line, 3u);
    EXPECT_TRUE(capture.messages().empty()) << capture.all();
  }
}

// The whole chain as the address-to-source program uses it: the target
// vector's nearest-line and inlining-caller operations, DWARF 2-5 first,
// then DWARF 1.
TEST(DwarfThroughHandles, TargetVectorOperations) {
  for (const char *fixture : {"arm-v4-O0.elf", "dwarf1-good.elf"}) {
    SCOPED_TRACE(fixture);
    opened o(fixture);
    bool v1 = std::strcmp(fixture, "dwarf1-good.elf") == 0;
    asection *text = o.text();
    const char *file = nullptr;
    const char *function = nullptr;
    unsigned line = 0;
    unsigned discriminator = 0;
    oxl_vma address = v1 ? 0x100c : 0x2013c;
    ASSERT_TRUE(o.handle->xvec->nearest_source_line(o.handle.get(), o.symbols.data(), text, address - text->vma,
                                                    &file, &function, &line, &discriminator));
    EXPECT_STREQ(file, v1 ? "old.c" : "/fixtures/src/shapes.h");
    EXPECT_STREQ(function, v1 ? "first" : "scale");
    EXPECT_EQ(line, v1 ? 11u : 3u);
    bool more = o.handle->xvec->inlining_caller_info(o.handle.get(), &file, &function, &line);
    // Only the DWARF 2-5 fixture has an inlining caller to report. The call writes into the same
    // variables as the lookup, so function changes from scale to twice and line from 3 to 8.
    EXPECT_EQ(more, !v1);
    if (more) {
      EXPECT_STREQ(function, "twice");
      EXPECT_EQ(line, 8u);
    }
  }
}

TEST(DwarfThroughHandles, DiscriminatorIsReported) {
  opened o("discrim-v5.elf");
  const char *file;
  const char *function;
  unsigned line;
  unsigned discriminator = 0;
  ASSERT_EQ(o.lookup(0x20194, &file, &function, &line, &discriminator), 1);
  EXPECT_EQ(line, 6u);
  EXPECT_EQ(discriminator, 2u);
}

TEST(DwarfThroughHandles, SymbolTableNamesWhatTheDebugInformationDoesNot) {
  // hand-padding.elf's unit covers only [0x1000, 0x1020); .text runs to
  // 0x1040 and hand_func's symbol is what remains.
  opened o("hand-good-v4.elf");
  const char *file;
  const char *function;
  unsigned line;
  // The result 2 tells the caller that only the function name is known, taken from the symbol
  // table, and the line is therefore 0.
  EXPECT_EQ(o.lookup(0x1030, &file, &function, &line), 2);
  ASSERT_NE(function, nullptr);
  EXPECT_STREQ(function, "hand_func");
  EXPECT_EQ(line, 0u);
}

TEST(DwarfThroughHandles, MissingSectionIsReported) {
  MessageCapture capture;
  opened o("bad-no-abbrev.elf");
  const char *file;
  const char *function;
  unsigned line;
  // The result is left unchecked, because this test is only about the message for the missing
  // section.
  o.lookup(0x1004, &file, &function, &line);
  EXPECT_TRUE(capture.saw("DWARF error: can't find .debug_abbrev section.")) << capture.all();
}

TEST(DwarfThroughHandles, SymbolModeGivesDeclarationLine) {
  opened o("arm-v5-O0.elf");
  asymbol *area = nullptr;
  // The list ends with the null entry added by opened, so each pointer is tested before its name
  // is read.
  for (asymbol *s : o.symbols)
    if (s != nullptr && std::strcmp(s->name, "area") == 0) area = s;
  ASSERT_NE(area, nullptr);
  const char *file = nullptr;
  unsigned line = 0;
  // Given a symbol, the lookup takes no section or offset and accepts a null function pointer. It
  // answers with the line where area is declared, 3, and not with a line of its code.
  ASSERT_EQ(_oxl_dwarf2_lookup_source_line(o.handle.get(), o.symbols.data(), area, nullptr, 0, &file, nullptr, &line,
                                           nullptr, dwarf_debug_section_names, &o.dwarf2),
            1);
  EXPECT_STREQ(file, "/fixtures/src/shapes.c");
  EXPECT_EQ(line, 3u);
}

TEST(DwarfThroughHandles, SeparateDebugFileByDebugLink) {
  opened o("split-v5.elf");
  const char *file;
  const char *function;
  unsigned line;
  ASSERT_EQ(o.lookup(0x20124, &file, &function, &line), 1);
  EXPECT_STREQ(file, "/fixtures/src/main.c");
  EXPECT_STREQ(function, "twice");
  auto *state = static_cast<dwarf2_debug *>(o.dwarf2);
  // The flag shows that the reader opened a second file itself and so has to close it when the
  // state is released. The handle kept in the state must then differ from the one the test opened.
  ASSERT_TRUE(state->close_main_file);
  void *debug_file = state->f.handle;
  EXPECT_NE(debug_file, static_cast<void *>(o.handle.get()));
  // The second lookup reuses the open debug file.
  ASSERT_EQ(o.lookup(0x2019c, &file, &function, &line), 1);
  EXPECT_STREQ(function, "area");
  // The same handle as before means the debug file was not searched for and opened a second time.
  EXPECT_EQ(static_cast<dwarf2_debug *>(o.dwarf2)->f.handle, debug_file);
}

TEST(DwarfThroughHandles, ElfFunctionFromSymbols) {
  opened o("arm-v5-O2.elf");
  asection *text = o.text();
  const char *file = nullptr;
  const char *function = nullptr;
  // Works from the symbols alone and returns the symbol that covers the offset, here area for
  // address 0x20180. The name comes back through the last argument.
  asymbol *sym = _oxl_elf_function_from_symbols(o.handle.get(), o.symbols.data(), text, 0x20180 - text->vma, &file,
                                                &function);
  ASSERT_NE(sym, nullptr);
  EXPECT_STREQ(function, "area");
  // The next offset in the same function is answered from the cache.
  EXPECT_EQ(_oxl_elf_function_from_symbols(o.handle.get(), o.symbols.data(), text, 0x20184 - text->vma, nullptr,
                                           &function),
            sym);
  // Without a symbol list there is nothing to search, and the result is null even though the calls
  // before this one found a function in the same section.
  EXPECT_EQ(_oxl_elf_function_from_symbols(o.handle.get(), nullptr, text, 0, nullptr, &function), nullptr);
}

TEST(Dwarf1ThroughHandles, LookupAndRelease) {
  opened o("dwarf1-good.elf");
  elf_file_data *elf = oxl_elf_data(o.handle.get());
  const char *file;
  const char *function;
  unsigned line;
  asection *text = o.text();
  // Unlike the DWARF 2 calls, this one takes no state argument; the state is kept in the ELF data
  // of the handle.
  ASSERT_TRUE(_oxl_dwarf1_lookup_source_line(o.handle.get(), o.symbols.data(), text, 0x100c - text->vma, &file,
                                             &function, &line));
  EXPECT_STREQ(file, "old.c");
  EXPECT_STREQ(function, "first");
  EXPECT_EQ(line, 11u);
  // The destructor of opened passes only its own dwarf1 field, which this test does not set, so
  // the state in the ELF data is released here. The release must also reset the pointer to null,
  // so that nobody uses or frees it again.
  _oxl_dwarf1_release_info(o.handle.get(), &elf->dwarf1_state);
  EXPECT_EQ(elf->dwarf1_state, nullptr);
}

TEST(Dwarf1ThroughHandles, NoDebugSectionAnswersFalse) {
  opened o("arm-v5-O2.elf");
  elf_file_data *elf = oxl_elf_data(o.handle.get());
  const char *file;
  const char *function;
  unsigned line;
  // The second round runs with whatever state the first one left, and must answer false again
  // rather than take that state for loaded debug information.
  for (int i = 0; i < 2; i++)
    EXPECT_FALSE(_oxl_dwarf1_lookup_source_line(o.handle.get(), o.symbols.data(), o.text(), 0, &file, &function,
                                                &line));
  _oxl_dwarf1_release_info(o.handle.get(), &elf->dwarf1_state);
}

}  // namespace
