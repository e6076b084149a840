// The symbol and relocation steps of the ELF final link on an ARM output:
// the output symbol buffer (unique local names, versioned names of shared
// objects, growth, the flush to .symtab with extended indices), the walk
// that writes global and dynamic symbols with its reports, relocation
// link orders, the fix-up and sorting of output relocation blocks and the
// sorting of dynamic relocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/message_capture.h"
#include "link/link_test_support.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/final/elf_final_link.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// The linker's callbacks are plain function pointers with no place for test data, so what they
// report is collected in these file-level lists. SetUp clears both, otherwise one case would see
// the reports of the case before it.
std::vector<std::string> events;
std::vector<std::uint64_t> observed;

// Folds the severity, the name and the presence of an input into one string, so a case can compare
// whole reports at once. An error on "puts" with a handle becomes "error puts from input".
void on_undefined(oxl_link_info *, const char *name, oxl *handle, asection *, oxl_vma, bool error) {
  events.push_back(std::string(error ? "error " : "warning ") + name +
                   (handle != nullptr ? " from input" : ""));
}
// Keeps the relocation type's name before the target's, as in "overflow R_ARM_ABS8 .text"; the
// addend and the place are not recorded.
void on_overflow(oxl_link_info *, oxl_link_hash_entry *, const char *name, const char *reloc,
                 oxl_vma, oxl *, asection *, oxl_vma) {
  events.push_back(std::string("overflow ") + reloc + " " + name);
}
void on_no_symbol(oxl_link_info *, const char *name, oxl *, asection *, oxl_vma) {
  events.push_back(std::string("no symbol ") + name);
}
void on_warning(oxl_link_info *, const char *text, const char *, oxl *, asection *, oxl_vma) {
  events.push_back(std::string("warning ") + text);
}
void ignore_print(const char *, ...) {}
// Records the index and ignores the symbol, which is enough to show which records the flush passed
// on and in what order.
void observe_output(std::uint64_t index, const Elf_Internal_Sym *) { observed.push_back(index); }

// The table is filled by position, so a new callback has to go exactly into its own slot. The
// nested braces at the end hold the hooks of the ELF linker, among them the observer that the
// flush calls for each symbol.
const oxl_link_callback_table callbacks = {
    nullptr,      nullptr,     nullptr,      nullptr,      nullptr,
    on_warning,   on_undefined, on_overflow, nullptr,      on_no_symbol,
    nullptr,      ignore_print, ignore_print, ignore_print,
    {{}, observe_output, nullptr, nullptr}};

// Drives single steps of the final link without running a whole one. SetUp opens an ARM output,
// gives it a private copy of its target vector, and prepares by hand the link table, symbol buffer
// and name table that the steps expect. The helpers then make hash entries, push symbols or walk
// one entry, and read the result back from the buffer.
struct output_symbols : ::testing::Test {
  oxl *output = nullptr;
  elf_backend_data backend{};
  oxl_target_ops vector{};
  oxl_link_info info{};
  elf_final_link_info flinfo{};
  elf_link_global_state *htab = nullptr;
  std::string out_path;
  oxltest::MessageCapture capture;
  asection *text = nullptr;      // output section, ELF index 1
  asection *text_in = nullptr;   // what the symbols are defined in
  // Set once the table of local names exists, so that TearDown releases it just in the cases that
  // asked for it.
  bool local_names = false;

  void SetUp() override {
    events.clear();
    observed.clear();
    output = linktest::open_arm_output("oxl_outsyms", &out_path);
    ASSERT_NE(output, nullptr);
    // The ARM vector without the symbol hooks its back end may add, so
    // that these cases show the ELF linker's own behaviour.
    backend = *elf_backend_of(output);
    // The hooks are cleared in the fixture's copy of the backend data, so the table shared by
    // other tests keeps its own. The output has to be switched to the copied vector before the
    // link table is made from it below.
    backend.link_symbol_output = nullptr;
    backend.dynamic_symbol_finish = nullptr;
    backend.undefined_symbol_ignorable = nullptr;
    backend.relocs_rewrite = nullptr;
    vector = *output->xvec;
    vector.format_backend_data = &backend;
    output->xvec = &vector;
    info.output_handle = output;
    info.callbacks = &callbacks;
    info.output_kind = OXL_OUTPUT_EXECUTABLE;
    // With 2 the walk reports undefined references that come from shared libraries, and with 1 it
    // stays silent; UndefinedReferencesOfSharedLibrariesAreReported checks both.
    info.unresolved_in_shared = 2;
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
    // The list of inputs is empty, so its tail is the address of the head pointer.
    info.input_tail = &info.input_handles;
    htab = elf_link_table(&info);
    // Capacity and allocation have to agree, since the linker trusts the capacity when deciding
    // whether to grow. Sixteen is small enough for the seventeenth symbol to force a growth.
    htab->output_symbol_capacity = 16;
    htab->output_symbols = oxl_heap_alloc(16 * elf_class_of(output)->sym_size);
    flinfo.link_info = &info;
    flinfo.output = output;
    flinfo.symbol_names = _oxl_elf_strtab_new();
    ASSERT_NE(flinfo.symbol_names, nullptr);
    elf_data(output)->symtab_section_index = 5;

    text = oxl_make_section_always(output, ".text");
    text->vma = 0x8000;
    text->size = 0x100;
    text->target_index = 1;
    elf_section_data(text)->elf_index = 1;
    // The input section sits 0x10 into .text, so a symbol with value v ends up at 0x8000 + 0x10 +
    // v. The offset being nonzero lets a case notice when it is left out of the sum.
    text_in = oxl_make_section_always(output, ".text.in");
    text_in->output_section = text;
    text_in->output_offset = 0x10;
  }
  // Runs while the copied vector and backend data are still alive, which matters because the
  // output refers to them until end_link closes it.
  void TearDown() override {
    std::free(htab->output_symbols);
    htab->output_symbols = nullptr;
    _oxl_elf_strtab_release(flinfo.symbol_names);
    if (local_names) oxl_hash_table_release(&flinfo.local_name_table);
    // The pending value is a marker and not an allocation, so it must not reach free. After a
    // flush the field can hold a real table, which is released here.
    if (flinfo.shndx_out != ELF_SHNDX_OUT_PENDING) std::free(flinfo.shndx_out);
    std::free(flinfo.observed_symbols);
    linktest::end_link(output, out_path);
  }

  // Has to be called before the first local symbol is added, because names are made unique as they
  // enter the buffer. The flag for TearDown is set last, so a failed setup is not followed by a
  // release.
  void use_unique_local_names() {
    info.unique_local_names = 1;
    ASSERT_TRUE(oxl_hash_table_setup(&flinfo.local_name_table, elf_new_local_name_entry,
                                     sizeof(elf_local_name_entry)));
    local_names = true;
  }
  // Buffered symbol i as its file form reads (st_name the name's index
  // until the flush, its offset after).
  struct buffered {
    Elf_Internal_Sym sym;
  };
  // Decodes the 16-byte file form instead of looking at linker structures, so the checks cover the
  // encoding too. The extended index is handed over when a real table exists; while the marker is
  // in place there is nothing to index.
  buffered record(std::uint64_t i) const {
    buffered b{};
    const auto *bytes = static_cast<const unsigned char *>(htab->output_symbols);
    const bool extended = flinfo.shndx_out != nullptr && flinfo.shndx_out != ELF_SHNDX_OUT_PENDING;
    EXPECT_TRUE(oxl_elf32_symbol_from_external(output, bytes + i * 16, extended ? flinfo.shndx_out + i : nullptr,
                                               &b.sym));
    return b;
  }
  // Valid before the flush only, while st_name is still an index into the name table; afterwards
  // it is an offset and would look up the wrong string. A symbol without a name gives "", and an
  // index the table cannot resolve gives "?".
  std::string name_of(std::uint64_t i) {
    const std::uint32_t index = record(i).sym.st_name;
    if (index == ELF_NO_SYMBOL_NAME) return "";
    std::uint64_t offset = 0;
    const char *s = _oxl_elf_strtab_string_at(flinfo.symbol_names, index, &offset);
    return s != nullptr ? s : "?";
  }
  // Adds a symbol with value 0 whose section index defaults to 1, the index of .text. The result
  // is the linker's own code, where the cases expect 1 for a symbol that was stored.
  int add(const char *name, unsigned bind, unsigned type, elf_link_hash_entry *h = nullptr,
          std::uint32_t shndx = 1) {
    Elf_Internal_Sym sym{};
    sym.st_info = static_cast<unsigned char>(elf_st_info(bind, type));
    sym.st_shndx = shndx;
    return elf_buffer_output_symbol(&flinfo, name, &sym, text_in, h);
  }
  // Finds the entry or makes it, so the first use of a name in a case creates it and later uses
  // return the same one.
  elf_link_hash_entry *entry(const char *name) {
    return elf_entry(oxl_find_link_symbol(info.link_symbols, name, true, true, false));
  }
  // Stands for a function that an input object both defines and refers to. Its value is relative
  // to text_in, so defined("main", 4) has the output address 0x8014.
  elf_link_hash_entry *defined(const char *name, oxl_vma value) {
    elf_link_hash_entry *h = entry(name);
    h->link_entry.kind = OXL_LINK_DEFINED;
    h->link_entry.ref.section = text_in;
    h->link_entry.val.value = value;
    h->def_by_object = 1;
    h->ref_by_object = 1;
    h->elf_type = STT_FUNC;
    return h;
  }
  // The output itself plays the input that made the reference, which is why reports about these
  // entries end in " from input". A weak kind leaves the strong reference flag clear, as a weak
  // reference alone would.
  elf_link_hash_entry *undefined(const char *name, oxl_link_entry_kind kind = OXL_LINK_UNDEFINED) {
    elf_link_hash_entry *h = entry(name);
    h->link_entry.kind = kind;
    h->link_entry.ref.handle = output;
    h->ref_by_object = 1;
    h->strong_ref_by_object = kind == OXL_LINK_UNDEFINED;
    return h;
  }
  // Visits one entry as the table traversal would, with a new state each time, so nothing carries
  // over between calls. The return value says whether the traversal may go on, while failed tells
  // whether the link is broken; cases that expect an error check both.
  bool walk(elf_link_hash_entry *h, bool locals = false, bool *failed = nullptr) {
    elf_extsym_walk_state state{false, locals, false, &flinfo};
    const bool go_on = elf_link_output_extsym(h, &state);
    if (failed != nullptr) *failed = state.failed;
    return go_on;
  }
  // Looks for a part of a message, since the full text can contain the output's path, which
  // differs from run to run.
  bool saw(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

// Each base name has its own counter starting at 0, so "a.b" gets 0 although "tmp" has already
// used two numbers.
TEST_F(output_symbols, LocalNamesAreMadeUniqueWithAHexadecimalCounter) {
  use_unique_local_names();
  ASSERT_EQ(add("tmp", STB_LOCAL, STT_NOTYPE), 1);
  ASSERT_EQ(add("tmp", STB_LOCAL, STT_OBJECT), 1);
  ASSERT_EQ(add("a.b", STB_LOCAL, STT_FUNC), 1);
  ASSERT_EQ(add("tmp", STB_LOCAL, STT_FILE), 1);      // file symbols keep their names
  ASSERT_EQ(add("tmp", STB_GLOBAL, STT_FUNC), 1);     // so do globals
  // Seventeen equal names use the numbers 0 to 16. The first is symbol 5 and the last is symbol
  // 21, whose 16 is written as "10" in hexadecimal; a decimal counter would give "x.16".
  for (int i = 0; i < 17; i++) ASSERT_EQ(add("x", STB_LOCAL, STT_NOTYPE), 1);
  EXPECT_EQ(name_of(0), "tmp.0");
  EXPECT_EQ(name_of(1), "tmp.1");
  EXPECT_EQ(name_of(2), "a.b.0");
  EXPECT_EQ(name_of(3), "tmp");
  EXPECT_EQ(name_of(4), "tmp");
  EXPECT_EQ(name_of(5), "x.0");
  EXPECT_EQ(name_of(21), "x.10");
}

// The default version mark "@@" is reduced to "@" when the definition comes from a shared object.
// A name that already has one "@" stays as it is, and so does "@@" on a symbol that the link's own
// objects define.
TEST_F(output_symbols, VersionedNamesOfSharedObjectsKeepOneAtSign) {
  elf_link_hash_entry *shared = entry("f@@V2");
  shared->def_by_shared = 1;
  shared->version_kind = ELF_VERSION_VERSIONED;
  elf_link_hash_entry *single = entry("g@V1");
  single->def_by_shared = 1;
  single->version_kind = ELF_VERSION_VERSIONED;
  elf_link_hash_entry *own = entry("h@@V3");
  own->def_by_object = 1;
  own->version_kind = ELF_VERSION_VERSIONED;
  ASSERT_EQ(add("f@@V2", STB_GLOBAL, STT_FUNC, shared), 1);
  ASSERT_EQ(add("g@V1", STB_GLOBAL, STT_FUNC, single), 1);
  ASSERT_EQ(add("h@@V3", STB_GLOBAL, STT_FUNC, own), 1);
  ASSERT_EQ(add("", STB_LOCAL, STT_SECTION), 1);
  EXPECT_EQ(name_of(0), "f@V2");
  EXPECT_EQ(name_of(1), "g@V1");
  EXPECT_EQ(name_of(2), "h@@V3");
  // An empty name is stored as the no-name marker and does not become an entry of the name table.
  EXPECT_EQ(record(3).sym.st_name, ELF_NO_SYMBOL_NAME);
}

TEST_F(output_symbols, TheBufferDoublesWhenFullAndKeepsItsSymbolsInOrder) {
  // The buffer starts with room for 16, so the last of these calls has to grow it to 32 and carry
  // the earlier 16 records over.
  for (int i = 0; i < 17; i++) ASSERT_EQ(add("s", STB_LOCAL, STT_NOTYPE), 1);
  EXPECT_EQ(htab->output_symbol_capacity, 32u);
  EXPECT_EQ(output->symcount, 17u);
  for (std::uint64_t i = 0; i < 17; i++) {
    EXPECT_EQ(name_of(i), "s") << i;
    EXPECT_EQ(record(i).sym.st_info, elf_st_info(STB_LOCAL, STT_NOTYPE)) << i;
    EXPECT_EQ(record(i).sym.st_shndx, 1u) << i;
  }
  ASSERT_EQ(add("ifunc", STB_GLOBAL, STT_GNU_IFUNC), 1);
  ASSERT_EQ(add("unique", STB_GNU_UNIQUE, STT_OBJECT), 1);
  // Adding an indirect function or a unique symbol leaves a feature bit in the output's flags.
  // Mask and shift bring that field down to bit 0 so it can be compared with the two feature
  // values.
  const unsigned features = (elf_data(output)->elf_flags & ELF_FLAGS_GNU_OSABI_MASK) >>
                            ELF_FLAGS_GNU_OSABI_SHIFT;
  EXPECT_EQ(features, elf_gnu_osabi_ifunc | elf_gnu_osabi_unique);
}

TEST_F(output_symbols, SectionIndicesInTheReservedRangeAreRefusedForDynamicSymbols) {
  Elf_Internal_Sym sym{};
  // 0xfeff is the last ordinary index below the reserved range. The absolute and common indices
  // lie in that range but have a meaning of their own, so they pass.
  for (std::uint32_t shndx : {1u, 0xfeffu, SHN_ABS, SHN_COMMON}) {
    sym.st_shndx = shndx;
    EXPECT_TRUE(elf_check_section_index_limit(output, &sym)) << shndx;
  }
  // 0xff00 is 65280, the first reserved value and the limit named in the message. A real section
  // with this index could not be told from a reserved one in the 16-bit field.
  sym.st_shndx = 0xff00;
  EXPECT_FALSE(elf_check_section_index_limit(output, &sym));
  EXPECT_EQ(oxl_last_error(), OXL_E_UNREPRESENTABLE);
  EXPECT_TRUE(saw("too many sections: "));
  EXPECT_TRUE(saw("(>= 65280)"));
}

// The records are followed from the buffer to the bytes on disk. The file offset is set beforehand
// because the flush takes the table's place from its header.
TEST_F(output_symbols, TheFlushWritesEveryRecordWithItsNameOffsetAndExtendedIndex) {
  elf_data(output)->symbol_table_header.sh_offset = 0x40;
  // The marker asks for an extended index table without providing one; the checks after the flush
  // show that it has been replaced by a real allocation.
  flinfo.shndx_out = ELF_SHNDX_OUT_PENDING;
  ASSERT_EQ(add(nullptr, STB_LOCAL, STT_NOTYPE, nullptr, 0), 1);
  ASSERT_EQ(add("alpha", STB_GLOBAL, STT_FUNC), 1);
  // 0x10005 needs more than 16 bits, so this record must carry the escape value in st_shndx and
  // its true index in the extended table.
  ASSERT_EQ(add("beta", STB_GLOBAL, STT_OBJECT, nullptr, 0x10005), 1);
  // The name table has to be finished first, because the string offsets that the flush puts in
  // place of the indices are not fixed until then.
  _oxl_elf_strtab_finish(flinfo.symbol_names);
  ASSERT_TRUE(elf_flush_output_symbols(&flinfo));
  EXPECT_EQ(elf_data(output)->symbol_table_header.sh_size, 3u * 16);
  EXPECT_EQ(observed, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_NE(flinfo.shndx_out, ELF_SHNDX_OUT_PENDING);
  ASSERT_NE(flinfo.shndx_out, nullptr);
  EXPECT_EQ(oxl_load_le32(flinfo.shndx_out[2].est_shndx), 0x10005u);
  // An index that fits its own field leaves a zero in the extended table.
  EXPECT_EQ(oxl_load_le32(flinfo.shndx_out[1].est_shndx), 0u);
  // Buffered output has to reach the file before it is read back through a separate stream.
  ASSERT_EQ(oxl_flush_output(output), 0);

  std::ifstream in(out_path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 0x40u + 48);
  // Records are 16 bytes long, so record 2 starts 32 bytes after the table's offset of 0x40.
  // Within a record st_name is at 0 and st_shndx at 14.
  const unsigned char *beta = bytes.data() + 0x40 + 32;
  EXPECT_EQ(oxl_load_le32(beta), record(2).sym.st_name);   // the buffer holds the name's offset now
  EXPECT_EQ(oxl_load_le32(beta), 7u);                       // after "\0alpha\0"
  EXPECT_EQ(oxl_load_le16(beta + 14), 0xffffu);   // SHN_XINDEX
  EXPECT_EQ(oxl_load_le32(bytes.data() + 0x40 + 16 + 0), 1u);   // "alpha" follows the NUL
  EXPECT_EQ(oxl_load_le32(bytes.data() + 0x40), 0u);
}

TEST_F(output_symbols, DefinedGlobalsAreWrittenAtTheirOutputAddresses) {
  elf_link_hash_entry *h = defined("main", 4);
  ASSERT_TRUE(walk(h));
  ASSERT_EQ(output->symcount, 1u);
  EXPECT_EQ(h->output_symbol_index, 0);
  // 0x8000 for .text, 0x10 for the input's place in it and 4 for the symbol's value.
  EXPECT_EQ(record(0).sym.st_value, 0x8014u);
  EXPECT_EQ(record(0).sym.st_shndx, 1u);
  EXPECT_EQ(record(0).sym.st_info, elf_st_info(STB_GLOBAL, STT_FUNC));
  EXPECT_EQ(name_of(0), "main");
  // The walk of forced-local entries leaves it alone.
  elf_link_hash_entry *other = defined("other", 8);
  ASSERT_TRUE(walk(other, true));
  EXPECT_EQ(output->symcount, 1u);
}

// With more than one file symbol counted, the walk writes a file symbol without a name before the
// first forced local, so that local does not appear to belong to the last named file.
TEST_F(output_symbols, ForcedLocalsFollowANamelessFileSymbol) {
  flinfo.file_symbol_count = 2;
  elf_link_hash_entry *h = defined("helper", 0);
  h->made_local = 1;
  h->elf_other = STV_HIDDEN;
  // The state is built here and not through walk() because the case has to look at
  // file_symbol_done afterwards.
  elf_extsym_walk_state state{false, true, false, &flinfo};
  ASSERT_TRUE(elf_link_output_extsym(h, &state));
  ASSERT_TRUE(state.file_symbol_done);
  ASSERT_EQ(output->symcount, 2u);
  EXPECT_EQ(record(0).sym.st_info, elf_st_info(STB_LOCAL, STT_FILE));
  EXPECT_EQ(record(0).sym.st_shndx, SHN_ABS);
  EXPECT_EQ(record(0).sym.st_name, ELF_NO_SYMBOL_NAME);
  EXPECT_EQ(record(1).sym.st_info, elf_st_info(STB_LOCAL, STT_FUNC));
  EXPECT_EQ(record(1).sym.st_other, 0u);   // visibility cleared
  // The file symbol took index 0, so the function itself is number 1.
  EXPECT_EQ(h->output_symbol_index, 1);
}

TEST_F(output_symbols, StrippingSparesSymbolsThatOutputRelocationsNeed) {
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  info.strip_rule = 3;
  elf_link_hash_entry *stripped = defined("gone", 0);
  elf_link_hash_entry *needed = defined("kept", 0);
  // -2 marks an entry that an output relocation refers to before it has a number;
  // elf_reloc_link_order leaves the same mark. The walk replaces it with the real index, while the
  // stripped entry keeps -1, meaning it was never written.
  needed->output_symbol_index = -2;
  ASSERT_TRUE(walk(stripped));
  ASSERT_TRUE(walk(needed));
  ASSERT_EQ(output->symcount, 1u);
  EXPECT_EQ(name_of(0), "kept");
  EXPECT_EQ(stripped->output_symbol_index, -1);
  EXPECT_EQ(needed->output_symbol_index, 0);
}

TEST_F(output_symbols, WeakUndefinedSymbolsAreWrittenOnlyWhenARelocationUsesThem) {
  info.output_kind = OXL_OUTPUT_RELOCATABLE;
  elf_link_hash_entry *unused = undefined("unused", OXL_LINK_UNDEFWEAK);
  elf_link_hash_entry *used = undefined("used", OXL_LINK_UNDEFWEAK);
  // This flag is the sole difference between the two entries, so it alone decides which one is
  // written.
  used->in_output_reloc = 1;
  ASSERT_TRUE(walk(unused));
  ASSERT_TRUE(walk(used));
  ASSERT_EQ(output->symcount, 1u);
  EXPECT_EQ(name_of(0), "used");
  EXPECT_EQ(record(0).sym.st_shndx, SHN_UNDEF);
  EXPECT_EQ(record(0).sym.st_info, elf_st_info(STB_WEAK, STT_NOTYPE));
}

// The reference comes from an object, so the walk neither writes the symbol nor reports it, even
// though it is strong.
TEST_F(output_symbols, UndefinedSymbolsOfAnExecutableAreLeftOut) {
  elf_link_hash_entry *h = undefined("puts");
  ASSERT_TRUE(walk(h));
  EXPECT_EQ(output->symcount, 0u);
  EXPECT_TRUE(events.empty());
}

// The visibility value is also the number in the symbol's name: internal is 1, hidden 2 and
// protected 3, hence "sym1" to "sym3" in the messages.
struct restricted_case {
  unsigned visibility;
  const char *message;
};

TEST_F(output_symbols, RestrictedSymbolsThatNothingDefinesFailTheLink) {
  const restricted_case cases[] = {
      {STV_INTERNAL, "internal symbol `sym1' isn't defined"},
      {STV_HIDDEN, "hidden symbol `sym2' isn't defined"},
      {STV_PROTECTED, "protected symbol `sym3' isn't defined"},
  };
  for (const restricted_case &c : cases) {
    const std::string name = "sym" + std::to_string(c.visibility);
    elf_link_hash_entry *h = undefined(name.c_str());
    h->elf_other = c.visibility;
    bool failed = false;
    // The error is reset in each round, since the value left by the round before would otherwise
    // satisfy the check below.
    oxl_set_error(OXL_E_NONE);
    EXPECT_FALSE(walk(h, false, &failed)) << c.message;
    EXPECT_TRUE(failed);
    EXPECT_TRUE(saw(c.message)) << c.message;
    EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  }
  // A weak reference of the same kind is not an error.
  elf_link_hash_entry *weak = undefined("weak_hidden", OXL_LINK_UNDEFWEAK);
  weak->elf_other = STV_HIDDEN;
  EXPECT_TRUE(walk(weak));
}

TEST_F(output_symbols, UndefinedReferencesOfSharedLibrariesAreReported) {
  elf_link_hash_entry *h = undefined("from_library");
  h->ref_by_object = 0;
  h->strong_ref_by_shared = 1;
  // The same entry can be walked repeatedly because nothing is written for it. The first call
  // reports an error, the second a warning, and the third nothing once the setting is 1, which
  // makes two events for three calls.
  EXPECT_TRUE(walk(h));
  info.unresolved_as_warnings = 1;
  EXPECT_TRUE(walk(h));
  info.unresolved_in_shared = 1;
  EXPECT_TRUE(walk(h));
  EXPECT_EQ(events, (std::vector<std::string>{"error from_library from input",
                                              "warning from_library from input"}));
  // A reference an object makes too is left to its relocations.
  events.clear();
  info.unresolved_in_shared = 2;
  h->ref_by_object = 1;
  EXPECT_TRUE(walk(h));
  EXPECT_TRUE(events.empty());
}

// A shared library holds a strong reference to a symbol that the output keeps to itself. The
// library could not find it at run time, so the walk for forced locals stops with an error.
TEST_F(output_symbols, LocalSymbolsThatALibraryNeedsFailTheLink) {
  elf_link_hash_entry *h = defined("secret", 0);
  h->made_local = 1;
  h->ref_by_shared = 1;
  h->strong_ref_by_shared = 1;
  h->elf_other = STV_HIDDEN;
  bool failed = false;
  EXPECT_FALSE(walk(h, true, &failed));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(saw("hidden symbol `secret' in "));
  EXPECT_TRUE(saw("is referenced by DSO"));
}

// Adds the sections of a dynamic link, so the same walk also fills .dynsym, .hash and
// .gnu.version. Each has room for four symbols, indices 0 to 3.
struct dynamic_output : output_symbols {
  asection *dynsym = nullptr;
  asection *hash = nullptr;
  asection *versym = nullptr;

  // The section is its own output section, and its contents start as zeros. A slot that the walk
  // does not touch therefore reads 0, which the hash chain checks rely on.
  asection *linker_section(const char *name, oxl_size_type size) {
    asection *s = oxl_make_section_always(output, name);
    s->size = size;
    s->contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, size));
    s->output_section = s;
    return s;
  }
  void SetUp() override {
    output_symbols::SetUp();
    htab->dynamic_sections_made = 1;
    dynsym = linker_section(".dynsym", 4 * 16);
    htab->dynsym_section = dynsym;
    // One bucket, four chain words.
    hash = linker_section(".hash", (2 + 1 + 4) * 4);
    // Entries are 4-byte words: the two counts, then the single bucket at word 2, then the chain
    // of symbol n at word 3 + n. With one bucket, any hash value leads to the same chain.
    elf_section_data(hash)->own_header.sh_entsize = 4;
    htab->hash_bucket_count = 1;
    flinfo.dyn_hash_section = hash;
    versym = linker_section(".gnu.version", 4 * 2);
    flinfo.dyn_versym_section = versym;
  }
  // The name offset is ten times the index, so a record in the wrong slot shows at once: symbol 1
  // must have st_name 10 and symbol 2 must have 20.
  elf_link_hash_entry *dynamic(const char *name, std::int64_t index, std::uint64_t hash_value) {
    elf_link_hash_entry *h = defined(name, 0);
    h->dynsym_index = index;
    h->dynstr_offset = 10 * static_cast<std::uint64_t>(index);
    h->alias_or_hash.hash = hash_value;
    return h;
  }
};

// New symbols go in at the head of the chain. After "one" the bucket holds 1; "two" then puts that
// 1 into its own chain word and takes the bucket, giving the chain 2, 1, 0.
TEST_F(dynamic_output, DynamicSymbolsFillDynsymHashAndVersions) {
  ASSERT_TRUE(walk(dynamic("one", 1, 5)));
  ASSERT_TRUE(walk(dynamic("two", 2, 7)));
  EXPECT_EQ(oxl_load_le32(hash->contents + 8), 2u);         // the bucket's head
  EXPECT_EQ(oxl_load_le32(hash->contents + 4 * 5), 1u);     // chain of 2
  EXPECT_EQ(oxl_load_le32(hash->contents + 4 * 4), 0u);     // chain of 1
  EXPECT_EQ(oxl_load_le32(dynsym->contents + 16), 10u);     // st_name of 1
  EXPECT_EQ(oxl_load_le32(dynsym->contents + 32), 20u);
  EXPECT_EQ(oxl_load_le32(dynsym->contents + 32 + 4), 0x8010u);
  // Version entries are two bytes each and indexed like .dynsym. Both symbols have no version in
  // their names and get 1, the ordinary global version.
  EXPECT_EQ(oxl_load_le16(versym->contents + 2), 1u);
  EXPECT_EQ(oxl_load_le16(versym->contents + 4), 1u);
  EXPECT_EQ(output->symcount, 2u);
}

TEST_F(dynamic_output, DynamicIndicesBeyondTheSectionsWriteNothing) {
  // .dynsym has four slots and .hash four chain words: index 9 fits
  // neither, and only .symtab gets the symbol.
  const std::vector<oxl_byte> hash_before(hash->contents, hash->contents + hash->size);
  // Slot 9 would start at byte 144 of the 64-byte .dynsym, and its chain word at byte 48 of the
  // 28-byte .hash.
  ASSERT_TRUE(walk(dynamic("stray", 9, 5)));
  EXPECT_EQ(std::vector<oxl_byte>(hash->contents, hash->contents + hash->size), hash_before);
  EXPECT_EQ(output->symcount, 1u);
}

// The "@" in the name asks for a version, and a shared library refers to the symbol. The section
// pointer that the fixture sets in flinfo does not satisfy this check by itself.
TEST_F(dynamic_output, VersionedNamesNeedAVersionSection) {
  elf_link_hash_entry *h = dynamic("v@VER", 1, 0);
  h->ref_by_shared = 1;
  bool failed = false;
  EXPECT_FALSE(walk(h, false, &failed));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(saw("no symbol version section for versioned symbol `v@VER'"));
}

TEST_F(dynamic_output, SectionsBeyondTheIndexLimitAreRefusedInDynsym) {
  asection *far = oxl_make_section_always(output, ".far");
  // Redirecting text_in to this section gives the symbol the index 65280, the first one that a
  // dynamic symbol cannot express.
  elf_section_data(far)->elf_index = 0xff00;
  text_in->output_section = far;
  bool failed = false;
  EXPECT_FALSE(walk(dynamic("far_away", 1, 0), false, &failed));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(saw("too many sections: "));
}

// ---------------------------------------------------------------------------
// Relocation link orders
// ---------------------------------------------------------------------------

// The ARM howtos with their addends kept in the contents, as a REL target
// of that kind has them.
const reloc_howto_type *(*target_howto_for_code)(oxl *, oxl_reloc_code) = nullptr;
// The caller receives a pointer to the row, so the altered copy has to outlive the lookup. One row
// serves the 8-bit code and the other all remaining codes; another lookup for the same row
// overwrites it.
reloc_howto_type inplace_rows[2];
const reloc_howto_type *inplace_howto_for_code(oxl *handle, oxl_reloc_code code) {
  const reloc_howto_type *row = target_howto_for_code(handle, code);
  // A code that the target lacks has to stay null, because
  // RelocationsBeyondTheBlockOrWithoutHowtoAreRefused depends on the linker seeing that.
  if (row == nullptr) return nullptr;
  reloc_howto_type &copy = inplace_rows[code == OXL_RELOC_8 ? 1 : 0];
  copy = *row;
  copy.addend_in_contents = 1;
  return &copy;
}

// Runs relocation link orders on .data, with a REL block of eight records whose bytes and symbol
// slots are members of the fixture. A case can so read the records, the slots and the section
// contents directly.
struct reloc_orders : output_symbols {
  Elf_Internal_Shdr block_header{};
  oxl_byte block_bytes[8 * 8] = {};
  elf_link_hash_entry *slots[8] = {};
  asection *data = nullptr;

  void SetUp() override {
    output_symbols::SetUp();
    // The target's own lookup is saved before it is replaced, since the replacement calls it for
    // the row to copy.
    target_howto_for_code = vector.howto_for_code;
    vector.howto_for_code = inplace_howto_for_code;
    data = oxl_make_section_always(output, ".data");
    data->vma = 0x20000;
    data->size = 16;
    data->target_index = 2;
    data->flags |= SEC_FILE_CONTENTS;
    // Stores go into the section's buffer, as for a section placed late.
    output->state.output_begun = 1;
    Elf_Internal_Shdr &own = elf_section_data(data)->own_header;
    // An offset of -1 says that the section has no place in the file yet.
    own.sh_offset = static_cast<std::uint64_t>(-1);
    own.sh_size = 16;
    own.contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, 16));
    block_header.sh_type = SHT_REL;
    block_header.sh_entsize = 8;
    block_header.sh_size = sizeof block_bytes;
    block_header.contents = block_bytes;
    elf_section_data(data)->rel_block.hdr = &block_header;
    elf_section_data(data)->rel_block.hashes = slots;
  }
  void TearDown() override {
    // The slots are a member array and not a heap block, so the output must not be left holding
    // them as something to free when it is closed.
    elf_section_data(data)->rel_block.hashes = nullptr;
    output_symbols::TearDown();
  }
  // Builds one order and carries it out at once, with no final link around it. Section and name
  // share the request's target, so the kind decides which of the two is filled in; each success
  // takes the next record of the block.
  bool order(link_order_kind kind, oxl_vma offset, oxl_reloc_code code, oxl_vma addend,
             asection *section, const char *name) {
    auto *request = static_cast<link_order_reloc *>(oxl_handle_alloc_zeroed(output, sizeof(link_order_reloc)));
    request->code = code;
    request->addend = addend;
    if (kind == OXL_LINK_ORDER_SECTION_RELOC) request->target.section = section;
    else request->target.name = name;
    oxl_link_order *o = oxl_append_link_order(output, data);
    o->order_kind = kind;
    o->offset = offset;
    o->reloc_request = request;
    return elf_reloc_link_order(output, &info, data, o);
  }
  // Word 0 of a record is the address it applies to, and word 1 holds the symbol index shifted
  // left by 8 plus the type.
  std::uint32_t rel_word(unsigned i, unsigned word) const {
    return static_cast<std::uint32_t>(oxl_load_le32(block_bytes + 8 * i + 4 * word));
  }
  std::uint32_t contents_word(unsigned at) const {
    return static_cast<std::uint32_t>(oxl_load_le32(elf_section_data(data)->own_header.contents + at));
  }
};

TEST_F(reloc_orders, OrdersBecomeRelocationsAgainstSectionsAndSymbols) {
  constexpr unsigned R_ARM_ABS32 = 2;
  defined("main", 4);
  elf_link_hash_entry *ext = undefined("ext", OXL_LINK_UNDEFWEAK);
  ASSERT_TRUE(order(OXL_LINK_ORDER_SECTION_RELOC, 0, OXL_RELOC_32, 0, text, nullptr));
  ASSERT_TRUE(order(OXL_LINK_ORDER_SYMBOL_RELOC, 4, OXL_RELOC_32, 0, nullptr, "main"));
  ASSERT_TRUE(order(OXL_LINK_ORDER_SYMBOL_RELOC, 8, OXL_RELOC_32, 0, nullptr, "ext"));
  ASSERT_TRUE(order(OXL_LINK_ORDER_SYMBOL_RELOC, 12, OXL_RELOC_32, 0, nullptr, "nosuch"));
  EXPECT_EQ(elf_section_data(data)->rel_block.count, 4u);

  EXPECT_EQ(rel_word(0, 0), 0x20000u);
  // The order names .text, whose index 1 goes above the type, giving 0x102.
  EXPECT_EQ(rel_word(0, 1), (1u << 8) | R_ARM_ABS32);
  // Against the output section of the definition, its address and the
  // input's place going into the addend, which a REL type keeps in the
  // contents.
  EXPECT_EQ(rel_word(1, 0), 0x20004u);
  EXPECT_EQ(rel_word(1, 1), (1u << 8) | R_ARM_ABS32);
  // 0x8000 + 0x10: the address of the output section and the input's place in it. The value 4 of
  // "main" is not part of what the linker adds here.
  EXPECT_EQ(contents_word(4), 0x8010u);
  EXPECT_EQ(contents_word(0), 0u);   // addend 0 writes nothing
  // The record already has its final symbol index, so no entry is kept for a later fix-up.
  EXPECT_EQ(slots[1], nullptr);
  // An entry not defined here is settled later from its slot.
  EXPECT_EQ(rel_word(2, 1), R_ARM_ABS32);
  EXPECT_EQ(slots[2], ext);
  EXPECT_EQ(ext->output_symbol_index, -2);
  EXPECT_TRUE(ext->in_output_reloc);
  // A missing name is reported, and the relocation still made.
  EXPECT_EQ(rel_word(3, 1), R_ARM_ABS32);
  EXPECT_EQ(events, (std::vector<std::string>{"no symbol nosuch"}));
}

TEST_F(reloc_orders, AddendsTooLargeForTheFieldAreReportedAndStillStored) {
  // 0x1ff does not fit into eight bits. The report is made, the low byte 0xff is stored at offset
  // 2, and the order still counts as done.
  ASSERT_TRUE(order(OXL_LINK_ORDER_SECTION_RELOC, 2, OXL_RELOC_8, 0x1ff, text, nullptr));
  EXPECT_EQ(events, (std::vector<std::string>{"overflow R_ARM_ABS8 .text"}));
  EXPECT_EQ(elf_section_data(data)->own_header.contents[2], 0xffu);
  EXPECT_EQ(elf_section_data(data)->rel_block.count, 1u);
}

TEST_F(reloc_orders, RelocationsBeyondTheBlockOrWithoutHowtoAreRefused) {
  oxl_set_error(OXL_E_NONE);
  // The target has no 64-bit relocation, so the lookup gives no howto and the order stops before a
  // record is made.
  EXPECT_FALSE(order(OXL_LINK_ORDER_SECTION_RELOC, 0, OXL_RELOC_64, 0, text,
                     nullptr));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  // Eight records of 8 bytes fill the 64-byte block, so one more would be written past its end.
  elf_section_data(data)->rel_block.count = 8;
  EXPECT_FALSE(order(OXL_LINK_ORDER_SECTION_RELOC, 0, OXL_RELOC_32, 0, text, nullptr));
}

// ---------------------------------------------------------------------------
// Output relocation fix-up and sorting
// ---------------------------------------------------------------------------

struct reloc_block {
  Elf_Internal_Shdr header{};
  std::vector<oxl_byte> bytes;
  oxl_elf_section_reloc_data data{};

  // Packs pairs of address and info word into a little-endian REL block. The header points into
  // this object's own vector and the data at its own header, so a copy would still refer to the
  // original. The slots come from the heap because elf_link_adjust_relocs releases them when it
  // succeeds.
  explicit reloc_block(const std::vector<std::pair<std::uint32_t, std::uint32_t>> &relocs) {
    bytes.resize(relocs.size() * 8);
    for (std::size_t i = 0; i < relocs.size(); i++) {
      oxl_store_le32(relocs[i].first, bytes.data() + 8 * i);
      oxl_store_le32(relocs[i].second, bytes.data() + 8 * i + 4);
    }
    header.sh_type = SHT_REL;
    header.sh_entsize = 8;
    header.sh_size = bytes.size();
    header.contents = bytes.data();
    data.hdr = &header;
    data.count = static_cast<std::uint32_t>(relocs.size());
    data.hashes = static_cast<elf_link_hash_entry **>(
        oxl_heap_alloc_zeroed(relocs.size() * sizeof(elf_link_hash_entry *)));
  }
  // After a successful fix-up the pointer is null and this does nothing; it matters when the call
  // failed.
  ~reloc_block() { std::free(data.hashes); }
  std::pair<std::uint32_t, std::uint32_t> at(std::size_t i) const {
    return {static_cast<std::uint32_t>(oxl_load_le32(bytes.data() + 8 * i)),
            static_cast<std::uint32_t>(oxl_load_le32(bytes.data() + 8 * i + 4))};
  }
};

TEST_F(output_symbols, RelocationsGetTheirSymbolsIndicesAndSortStably) {
  elf_link_hash_entry *h = defined("target", 0);
  h->output_symbol_index = 7;
  // Only the second record has an entry in its slot. Its symbol 0 becomes 7, so 0x002 turns into
  // 0x702, and the others keep their info words. The two records at address 4 must stay in their
  // given order after sorting.
  reloc_block block({{8, 0x101}, {4, 0x002}, {4, 0x103}, {0, 0x104}});
  block.data.hashes[1] = h;
  ASSERT_TRUE(elf_link_adjust_relocs(output, text, &block.data, true, &info));
  EXPECT_EQ(block.at(0), std::make_pair(0u, 0x104u));
  EXPECT_EQ(block.at(1), std::make_pair(4u, 0x702u));
  EXPECT_EQ(block.at(2), std::make_pair(4u, 0x103u));
  EXPECT_EQ(block.at(3), std::make_pair(8u, 0x101u));
  EXPECT_EQ(block.data.hashes, nullptr);
}

TEST_F(output_symbols, LongBlocksSortLikeAStableSort) {
  // The fixed seed gives the same sequence in each run, so a failure can be repeated.
  std::mt19937 random(21);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> relocs;
  // The info word is the record's original position. With 5000 possible addresses for 20000
  // records many are equal, and the position shows whether equal ones kept their order.
  for (std::uint32_t i = 0; i < 20000; i++)
    relocs.push_back({static_cast<std::uint32_t>(random() % 5000) * 4, i});
  // Long ordered stretches make runs move at once.
  std::sort(relocs.begin() + 5000, relocs.begin() + 15000);
  reloc_block block(relocs);
  ASSERT_TRUE(elf_link_adjust_relocs(output, text, &block.data, true, &info));
  std::stable_sort(relocs.begin(), relocs.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (std::size_t i = 0; i < relocs.size(); i++) ASSERT_EQ(block.at(i), relocs[i]) << i;
}

TEST_F(output_symbols, RelocationsAgainstCollectedSymbolsFailTheLink) {
  info.collect_garbage = 1;
  elf_link_hash_entry *h = defined("collected", 0);
  // The relocation still waits for an index that the walk never assigned, which under garbage
  // collection means that the symbol was removed.
  h->output_symbol_index = -2;
  reloc_block block({{0, 0x102}});
  block.data.hashes[0] = h;
  EXPECT_FALSE(elf_link_adjust_relocs(output, text, &block.data, true, &info));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  EXPECT_TRUE(saw("relocation references symbol collected which was removed by garbage collection"));
  EXPECT_TRUE(saw("try relinking with --gc-keep-exported enabled"));
  // The same entry with the same index is accepted once exported symbols are kept, so the refusal
  // depends on this setting and not on the index alone.
  info.keep_exported_on_gc = 1;
  oxltest::messages.clear();
  EXPECT_TRUE(elf_link_adjust_relocs(output, text, &block.data, false, &info));
}

struct dynamic_relocs : output_symbols {
  std::vector<oxl_byte> bytes;
  asection *rel_dyn = nullptr;
  asection *input = nullptr;

  // Makes an output section fed by a single input through an indirect link order, the way the
  // sorter finds its records. All inputs share one byte vector, so a second call must not ask for
  // more than the first, or the buffer may move away from the earlier input.
  asection *with_input(const char *name, const char *input_name, std::size_t size) {
    asection *out = oxl_make_section_always(output, name);
    out->size = size;
    asection *in = oxl_make_section_always(output, input_name);
    in->size = size;
    in->output_section = out;
    bytes.resize(size);
    in->contents = bytes.data();
    oxl_link_order *o = oxl_append_link_order(output, out);
    o->order_kind = OXL_LINK_ORDER_INDIRECT;
    o->input_section = in;
    input = in;
    return out;
  }
};

TEST_F(dynamic_relocs, RelativeRelocationsComeFirstAndSymbolsStayTogether) {
  constexpr std::uint32_t R_ARM_GLOB_DAT = 21, R_ARM_RELATIVE = 23;
  // Symbol 1 has records at 0x30 and 0x38, with symbol 2 between them at 0x34. The relative ones
  // move to the front ordered by address, 0x10 and 0x20; then 0x38 moves ahead of 0x34 to join its
  // symbol.
  const std::uint32_t relocs[][2] = {
      {0x30, (1 << 8) | R_ARM_GLOB_DAT}, {0x20, R_ARM_RELATIVE}, {0x34, (2 << 8) | R_ARM_GLOB_DAT},
      {0x10, R_ARM_RELATIVE},            {0x38, (1 << 8) | R_ARM_GLOB_DAT},
  };
  rel_dyn = with_input(".rel.dyn", ".rel.dyn.in", sizeof relocs);
  for (std::size_t i = 0; i < 5; i++) {
    oxl_store_le32(relocs[i][0], bytes.data() + 8 * i);
    oxl_store_le32(relocs[i][1], bytes.data() + 8 * i + 4);
  }
  asection *sorted = nullptr;
  // The result is the number of relative relocations, here 2 of the 5, and not the number sorted.
  EXPECT_EQ(elf_order_dynamic_relocs(output, &info, &sorted), 2u);
  EXPECT_EQ(sorted, rel_dyn);
  const std::uint32_t expected[] = {0x10, 0x20, 0x30, 0x38, 0x34};
  for (std::size_t i = 0; i < 5; i++)
    EXPECT_EQ(oxl_load_le32(bytes.data() + 8 * i), expected[i]) << i;
}

TEST_F(dynamic_relocs, InputsOfUnknownSizeLeaveTheRelocationsAlone) {
  // One RELA record is 12 bytes and one REL record 8. The second input's 10 bytes are a multiple
  // of neither, so the form of the records cannot be told.
  with_input(".rela.dyn", ".rela.dyn.in", 12);
  rel_dyn = with_input(".rel.dyn", ".rel.dyn.in", 10);
  asection *sorted = nullptr;
  EXPECT_EQ(elf_order_dynamic_relocs(output, &info, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
  EXPECT_TRUE(saw("unable to sort relocs - they are of an unknown size"));
}

TEST_F(dynamic_relocs, AnInputPlacedOutsideTheSectionLeavesTheRelocationsAlone) {
  constexpr std::uint32_t R_ARM_RELATIVE = 23;
  rel_dyn = with_input(".rel.dyn", ".rel.dyn.in", 16);
  for (std::size_t i = 0; i < 2; i++) {
    // The addresses descend, 0x40 and then 0x30, so a sort would swap them. Finding 0x40 still in
    // front at the end proves that the bytes were left alone.
    oxl_store_le32(0x40 - 0x10 * i, bytes.data() + 8 * i);
    oxl_store_le32(R_ARM_RELATIVE, bytes.data() + 8 * i + 4);
  }
  // The input now claims to start at 0x1000 in an output section of 16 bytes, so sorted records
  // could not be laid out by that offset.
  input->output_offset = 0x1000;
  asection *sorted = nullptr;
  EXPECT_EQ(elf_order_dynamic_relocs(output, &info, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
  EXPECT_EQ(oxl_load_le32(bytes.data()), 0x40u);
}

}  // namespace
