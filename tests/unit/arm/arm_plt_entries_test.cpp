// ARM PLT and IPLT entries: the words of each layout (short and long ARM
// entries, the Thumb prefix, Thumb-2 entries of Thumb-only outputs, FDPIC,
// NaCl and VxWorks), the GOT slot each loads from with its first value, and
// the relocation written for that slot; entries that cannot be made are
// refused without writing outside their sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arm/arm_variant_output.h"
#include "core/message_capture.h"
#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_stubs.h"
#include "oxl.h"
#include "oxl_link.h"
#include "oxl_targets.h"

namespace {

// Runs the PLT entry writer on sections that are plain byte buffers and reads back what it wrote.
// open() makes an output and points its link table at the buffers, use_got() adds a GOT at a
// chosen address, and write() makes one entry, whose instruction words, GOT slot and relocation
// are then compared with a table of cases. The order matters: each open() brings a new table, so
// the GOT and any change of entry size or flags must follow it. The buffers belong to the fixture
// and outlive the outputs, so tests that loop clear what they reuse.
constexpr oxl_vma kPlt = 0x10000;   // output address of .plt and of .iplt
// Relocation info packs the symbol index above an 8-bit type, so index 3 with type 0x16 reads
// 0x316 in the cases, and with type 0xa4 it reads 0x3a4.
constexpr std::int64_t kDynIndex = 3;

// A linker-made section inside an output section of its own.
struct FakeSection {
  asection out{};
  asection sec{};
  std::vector<oxl_byte> bytes;
  // sec points at out and at the buffer of bytes, both inside this object, so a FakeSection must
  // stay where it was built; a copy would still point into the original. An address in it is vma +
  // output_offset + offset.
  FakeSection(const char *name, oxl_vma vma, std::uint64_t size, std::uint64_t output_offset = 0)
      : bytes(size, 0) {
    out.name = name;
    out.vma = vma;
    sec.name = name;
    sec.output_section = &out;
    sec.output_offset = output_offset;
    sec.size = size;
    sec.contents = bytes.data();
  }
  asection *get() { return &sec; }
};

enum class Target { Plain, BigBe8, Fdpic, NaCl, VxWorks };
// Default writes no attributes. The other two mark the output as M-profile, V7M with Thumb ISA use
// 2 and V6M with 1.
enum class Arch { Default, V7M, V6M };

// One entry to make: the link's settings first, then the offsets and addresses given to the
// writer, then what must be found in the buffers.
struct PltCase {
  const char *name;
  Target target;
  unsigned output_kind;
  Arch arch;
  std::uint64_t entry_bytes;          // table's entry size; 0 keeps the table's own
  bool blx;
  // A count in thumb_refs calls for the Thumb prefix even with BLX; one in maybe_thumb_refs calls
  // for it just when BLX is not allowed.
  std::int64_t thumb_refs, maybe_thumb_refs;
  bool bind_now;
  bool ifunc;
  // Offset of the entry's first ordinary word. A Thumb prefix lies in the 4 bytes before it, so a
  // prefixed entry follows the 20-byte header at 24, not 20.
  std::uint64_t plt_offset;
  std::uint64_t got_offset;
  oxl_vma got_vma;                    // the GOT section's output address
  std::uint64_t got_output_offset;    // its place in its output section
  std::vector<std::uint32_t> words;   // instruction and data words from the entry's offset
  std::uint32_t data_words;           // bit i: word i is data
  bool prefix;
  std::vector<std::uint32_t> got_words;
  const char *reloc_section;          // "plt", "iplt" or "got"
  // An index, not a byte offset. For an ordinary PLT slot it is (got_offset - 12) / 4, since three
  // header words come first in the GOT: 0x1c gives 4 and 0x10 gives 1.
  std::uint64_t reloc_slot;
  std::uint32_t reloc_info;
};

struct arm_plt_entries : ::testing::Test, armlinktest::VariantOutput {
  oxltest::MessageCapture capture;
  FakeSection plt{".plt", kPlt, 0x100};
  // Shares its address with .plt, so displacements are worked out the same way for both; the
  // buffers are separate and show which one was written.
  FakeSection iplt{".iplt", kPlt, 0x100};
  // 0x60 bytes hold 12 REL records or 8 RELA records.
  FakeSection rel_plt{".rel.plt", 0x9000, 0x60};
  FakeSection rel_iplt{".rel.iplt", 0x9100, 0x60};
  FakeSection rel_got{".rel.got", 0x9200, 0x60};
  FakeSection unloaded{".rela.plt.unloaded", 0, 0x60};
  // Rebuilt by use_got(), because the GOT's address changes from case to case.
  std::unique_ptr<FakeSection> got;

  void open(Target target, unsigned output_kind, Arch arch) {
    // A test may open several outputs in a row, so the one before is closed first.
    close_output();
    const oxl_target_ops &vec = target == Target::BigBe8    ? elf32_bigarm_vec
                                : target == Target::Fdpic   ? elf32_littlearm_fdpic_vec
                                : target == Target::NaCl    ? elf32_littlearm_nacl_vec
                                : target == Target::VxWorks ? elf32_littlearm_vxworks_vec
                                                            : elf32_littlearm_vec;
    // Without this wrapper a fatal failure inside open_output would only end that function, and
    // the code below would go on to use a table that was not made.
    ASSERT_NO_FATAL_FAILURE(open_output(vec, output_kind));
    if (arch != Arch::Default) {
      ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_CPU_arch, arch == Arch::V7M ? 10 : 12),
                nullptr);
      ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile, 'M'), nullptr);
      ASSERT_NE(oxl_elf_add_obj_attr_int(output, ATTR_VENDOR_CPU, Tag_THUMB_ISA_use, arch == Arch::V7M ? 2 : 1),
                nullptr);
    }
    // From here on the writer's output lands in the fixture's buffers, which the checks read
    // directly.
    elf32_arm_link_state *t = table();
    t->elf.plt_section = plt.get();
    t->elf.plt_reloc_section = rel_plt.get();
    t->elf.iplt_section = iplt.get();
    t->elf.iplt_reloc_section = rel_iplt.get();
    t->elf.got_reloc_section = rel_got.get();
    t->vxworks_unloaded_plt_relocs = unloaded.get();
    // The output is big-endian, but its instructions are to be stored little-endian.
    if (target == Target::BigBe8) t->be8_swap_code = 1;
    // The geometry the dynamic-section creation gives each variant.
    if (target == Target::VxWorks) t->plt_entry_bytes = 24;
    // Ten words: five for the call itself and five for lazy binding. The bound-now cases lower
    // this to 20, which drops the lazy half.
    if (target == Target::Fdpic) t->plt_entry_bytes = 40;
  }
  // Call after open(), since it writes to the current table. PLT and IPLT slots share this one GOT
  // of 16 words, so the checks read one buffer for both.
  void use_got(oxl_vma vma, std::uint64_t output_offset) {
    got = std::make_unique<FakeSection>(".got.plt", vma, 0x40, output_offset);
    table()->elf.got_plt_section = got->get();
    table()->elf.igot_plt_section = got->get();
  }
  void TearDown() override { close_output(); }
  elf32_arm_link_state *table() { return elf32_arm_link_table(&info); }
  bool big() const { return output->xvec->byteorder == OXL_ENDIAN_BIG; }

  static std::uint32_t load(const oxl_byte *p, bool big_endian) {
    return big_endian ? oxl_load_be32(p) : oxl_load_le32(p);
  }
  // Reads only the reference counts and ifunc from the case; entry size, BLX and binding must
  // already be set on the table or the link info.
  bool write(const PltCase &c, std::uint64_t plt_offset, std::uint64_t got_offset) {
    elf_got_plt_use use{};
    use.offset = plt_offset;
    arm_plt_info arm{c.thumb_refs, c.maybe_thumb_refs, 0, got_offset};
    // Index -1 means no dynamic symbol and sends the entry to .iplt. The last argument is the
    // symbol's value: the IPLT case finds 0x8123 in its slot, while lazy PLT slots start with an
    // address in .plt.
    return elf32_arm_write_plt_entry(output, &info, &use, &arm, c.ifunc ? -1 : kDynIndex, 0x8123);
  }
};

// In the first row the entry is at 0x10000 + 20 and the ARM pc reads 8 further, 0x1001c. The slot
// is at 0x11000 + 0x1c = 0x1101c, so d = 0x1000, split over the three instructions as 0x00, 0x01
// and 0x000. For d = 0x01234567 the parts are 0x12, 0x34 and 0x567. The long form puts one more
// instruction in front for the top four bits: 0x12345678 becomes 0x1, 0x23, 0x45 and 0x678.
const PltCase kCases[] = {
    // d = 0x1000 from the entry's address + 8.
    {"short ARM entry", Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, true, 0, 0, false, false, 20, 0x1c,
     0x11000, 0, {0xe28fc600, 0xe28cca01, 0xe5bcf000}, 0, false, {0x10000}, "plt", 4, 0x316},
    {"long ARM entry", Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::Default, 16, true, 0, 0, false, false, 20, 0x1c,
     0x11000, 0, {0xe28fc200, 0xe28cc600, 0xe28cca01, 0xe5bcf000}, 0, false, {0x10000}, "plt", 4, 0x316},
    // d = 0x01234567 fills every field of the short form.
    {"short ARM entry, every field", Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, true, 0, 0, false,
     false, 20, 0x10, 0x01244573, 0, {0xe28fc612, 0xe28cca34, 0xe5bcf567}, 0, false, {0x10000}, "plt", 1, 0x316},
    // d = 0x12345678 is beyond the short form's reach.
    {"long ARM entry, far GOT", Target::Plain, OXL_OUTPUT_SHARED, Arch::Default, 16, true, 0, 0, false, false, 20,
     0x10, 0x12355684, 0, {0xe28fc201, 0xe28cc623, 0xe28cca45, 0xe5bcf678}, 0, false, {0x10000}, "plt", 1, 0x316},
    {"Thumb caller without BLX", Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, false, 0, 1, false, false,
     24, 0x1c, 0x11000, 0, {0xe28fc600, 0xe28cca00, 0xe5bcfffc}, 0, true, {0x10000}, "plt", 4, 0x316},
    {"maybe-Thumb callers with BLX", Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, true, 0, 1, false,
     false, 24, 0x1c, 0x11000, 0, {0xe28fc600, 0xe28cca00, 0xe5bcfffc}, 0, false, {0x10000}, "plt", 4, 0x316},
    {"Thumb callers with BLX", Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, true, 2, 0, false, false,
     24, 0x1c, 0x11000, 0, {0xe28fc600, 0xe28cca00, 0xe5bcfffc}, 0, true, {0x10000}, "plt", 4, 0x316},
    // Code little-endian, data big-endian.
    {"BE8 image", Target::BigBe8, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, false, 1, 0, false, false, 24, 0x1c,
     0x11000, 0, {0xe28fc600, 0xe28cca00, 0xe5bcfffc}, 0, true, {0x10000}, "plt", 4, 0x316},
    // Static program: the resolver's address in the slot, IRELATIVE.
    {"IPLT entry", Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, true, 0, 0, false, true, 0, 8, 0x11000, 0,
     {0xe28fc600, 0xe28cca01, 0xe5bcf000}, 0, false, {0x8123}, "iplt", 0, 160},
    // d = 0xff4 from the entry's address + 12.
    {"Thumb-2 entry", Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::V7M, 16, false, 1, 1, false, false, 16, 0x10,
     0x11000, 0, {0x7cf4f640, 0x0c00f2c0, 0xf8dc44fc, 0xe7fcf000}, 0, false, {0x10001}, "plt", 1, 0x316},
    {"FDPIC lazy entry", Target::Fdpic, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, true, 0, 0, false, false, 0, 28,
     0x11000, 0,
     {0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000, 28, 40, 0xe51fc00c, 0xe92d1000, 0xe599c004, 0xe599f000},
     0x30, false, {0x10018, 0xffffffff}, "plt", 5, 0x3a4},
    {"FDPIC entry bound now", Target::Fdpic, OXL_OUTPUT_EXECUTABLE, Arch::Default, 20, true, 0, 0, true, false, 0, 28,
     0x11000, 0, {0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000, 28}, 0x10, false, {0}, "got", 5, 0x3a4},
    {"FDPIC Thumb-only entry", Target::Fdpic, OXL_OUTPUT_EXECUTABLE, Arch::V7M, 20, false, 1, 0, true, false, 0, 28,
     0x11000, 0, {0xc00cf8df, 0x0c09eb0c, 0x9004f8dc, 0xf000f8dc, 28}, 0x10, false, {0}, "got", 5, 0x3a4},
    // The slot leads to the lazy half in Thumb state.
    {"FDPIC Thumb-only lazy entry", Target::Fdpic, OXL_OUTPUT_EXECUTABLE, Arch::V7M, 0, false, 1, 0, false, false, 0,
     28, 0x11000, 0,
     {0xc00cf8df, 0x0c09eb0c, 0x9004f8dc, 0xf000f8dc, 28, 40, 0xc008f85f, 0xcd04f84d, 0xc004f8d9, 0xf000f8d9},
     0x30, false, {0x10019, 0xffffffff}, "plt", 5, 0x3a4},
    // d = 0xffbc, and a branch 10 words back to PLT0's tail at 44.
    {"NaCl entry", Target::NaCl, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, true, 0, 0, false, false, 64, 12,
     0x20000, 0, {0xe30fcfbc, 0xe340c000, 0xe08cc00f, 0xeafffff6}, 0, false, {0x10000}, "plt", 0, 0x316},
    {"VxWorks executable entry", Target::VxWorks, OXL_OUTPUT_EXECUTABLE, Arch::Default, 0, true, 0, 0, false, false,
     40, 16, 0x11000, 0, {0xe59fc000, 0xe59cf000, 0x11010, 0xe59fc000, 0xeafffff0, 12}, 0x24, false, {0x10000},
     "plt", 1, 0x316},
    {"VxWorks shared library entry", Target::VxWorks, OXL_OUTPUT_SHARED, Arch::Default, 0, true, 0, 0, false, false,
     0, 16, 0x11000, 8, {0xe59fc000, 0xe79cf009, 24, 0xe59fc000, 0xe599f008, 12}, 0x24, false, {0x10000}, "plt", 1,
     0x316},
};

TEST_F(arm_plt_entries, EachLayoutWritesItsWordsSlotAndRelocation) {
  for (const PltCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // The buffers serve all the cases, so old bytes would hide a missing write or look like a
    // stray one. reloc_count goes back to 0 because it picks the next record for entries whose
    // slot does not fix the index.
    for (FakeSection *s : {&plt, &iplt, &rel_plt, &rel_iplt, &rel_got, &unloaded}) {
      std::fill(s->bytes.begin(), s->bytes.end(), 0);
      s->sec.reloc_count = 0;
    }
    open(c.target, c.output_kind, c.arch);
    // After open(), which sets the variant's own size and would overwrite this one.
    if (c.entry_bytes != 0) table()->plt_entry_bytes = c.entry_bytes;
    table()->blx_allowed = c.blx ? 1 : 0;
    if (c.bind_now) info.dt_flags |= 0x8;
    // FDPIC records go to the next free place, so a count of 5 must put the record in slot 5. The
    // lazy entry also stores that record's byte offset, 5 * 8 = 40, as its sixth word. Bound now,
    // the record goes to .rel.got instead.
    if (c.target == Target::Fdpic) (c.bind_now ? rel_got : rel_plt).sec.reloc_count = 5;
    use_got(c.got_vma, c.got_output_offset);
    // Thumb-2 entries need the link to know the output has Thumb-2.
    if (c.arch == Arch::V7M && c.target == Target::Plain && !arm_target_has_thumb2(table())) continue;

    ASSERT_TRUE(write(c, c.plt_offset, c.got_offset)) << capture.all();
    const bool big_data = big();
    // False for the BE8 case, where instructions are read little-endian while data and relocations
    // stay big-endian.
    const bool big_code = big_data && table()->be8_swap_code == 0;
    const oxl_byte *entry = (c.ifunc ? iplt : plt).bytes.data() + c.plt_offset;
    for (std::size_t i = 0; i < c.words.size(); i++) {
      // 0x30 marks words 4 and 5 as data, 0x24 marks words 2 and 5.
      const bool data = (c.data_words >> i & 1) != 0;
      EXPECT_EQ(load(entry + 4 * i, data ? big_data : big_code), c.words[i]) << "word " << i;
    }
    // The word after a shorter entry must still be zero, which catches a writer that uses a longer
    // layout than the case asks for.
    if (c.words.size() * 4 < 40) {
      EXPECT_EQ(load(entry + 4 * c.words.size(), false), 0u) << "past the entry";
    }
    // The prefix is two halfwords, 0x4778 (bx pc) and then 0xe7fd. A little-endian load of the
    // pair gives 0xe7fd4778, so the halves are exchanged before comparing. With no prefix expected
    // the word before the entry must be untouched, if there is one.
    if (c.prefix) {
      const std::uint32_t prefix = load(entry - 4, big_code);
      EXPECT_EQ(big_code ? prefix : (prefix << 16 | prefix >> 16), 0x4778e7fdu);
    } else if (c.plt_offset >= 4) {
      EXPECT_EQ(load(entry - 4, false), 0u);
    }
    for (std::size_t i = 0; i < c.got_words.size(); i++)
      EXPECT_EQ(load(got->bytes.data() + c.got_offset + 4 * i, big_data), c.got_words[i]) << "GOT word " << i;

    const FakeSection &rel = std::string(c.reloc_section) == "iplt" ? rel_iplt
                             : std::string(c.reloc_section) == "got" ? rel_got
                                                                     : rel_plt;
    // Both record forms begin with the address and the info word, so the two checks below fit
    // either; the RELA addend is not compared here.
    const unsigned rsize = table()->uses_rel ? 8 : 12;
    const oxl_byte *r = rel.bytes.data() + c.reloc_slot * rsize;
    // The record names the slot by its full output address, 0x1101c in the first case.
    EXPECT_EQ(load(r, big_data), c.got_vma + c.got_output_offset + c.got_offset);
    EXPECT_EQ(load(r + 4, big_data), c.reloc_info);
    EXPECT_TRUE(capture.messages().empty()) << capture.all();
  }
}

// A VxWorks executable's loader relocates the PLT from the unloaded copy:
// the entry's literal (GOT base plus the slot's offset) and the slot.
TEST_F(arm_plt_entries, VxWorksExecutableKeepsUnloadedRelocationsOfTheEntry) {
  open(Target::VxWorks, OXL_OUTPUT_EXECUTABLE, Arch::Default);
  use_got(0x11000, 0);
  // Found by its name, so the row can move within the table, but a new name there must be repeated
  // here.
  const PltCase &c = *std::find_if(std::begin(kCases), std::end(kCases), [](const PltCase &k) {
    return std::string(k.name) == "VxWorks executable entry";
  });
  ASSERT_TRUE(write(c, c.plt_offset, c.got_offset));
  // Records are 12 bytes and an entry has two. Byte 36 is record 3, the first of the pair for the
  // entry with PLT index 1.
  const oxl_byte *r = unloaded.bytes.data();
  // The entry's third word, 8 bytes in, is the literal holding the slot's address.
  EXPECT_EQ(oxl_load_le32(r + 36), kPlt + 40 + 8);
  EXPECT_EQ(oxl_load_le32(r + 40), 2u);                 // R_ARM_ABS32 against the GOT symbol
  EXPECT_EQ(oxl_load_le32(r + 44), 16u);                // the slot's offset
  EXPECT_EQ(oxl_load_le32(r + 48), 0x11010u);
  EXPECT_EQ(oxl_load_le32(r + 52), 2u);
  EXPECT_EQ(oxl_load_le32(r + 56), 0u);
  // The PLT's own relocations are RELA records too.
  EXPECT_EQ(oxl_load_le32(rel_plt.bytes.data() + 12), 0x11010u);
  EXPECT_EQ(oxl_load_le32(rel_plt.bytes.data() + 16), 0x316u);
}

// Entries that cannot be made answer false and write nothing outside
// their sections.
TEST_F(arm_plt_entries, RefusesEntriesItCannotMake) {
  // Each row spoils an otherwise workable entry. A three-word entry at 0xf8 would end at 0x104 in
  // a section of 0x100 bytes; a prefix at offset 0 would start at -4; slot 0x3c fits the GOT but
  // needs relocation 12; slot 4 lies in the 12-byte header. A null message means that some message
  // is required, whatever its text.
  struct Bad {
    const char *name;
    Arch arch;
    std::uint64_t plt_offset, got_offset;
    oxl_vma got_vma;
    bool thumb;
    const char *message;
  } cases[] = {
      // The short form reaches 0x0fffffff bytes: the link needed --long-plt.
      {"GOT beyond the short form", Arch::Default, 20, 0x10, 0x12355684, false, nullptr},
      {"entry past the end of .plt", Arch::Default, 0xf8, 0x10, 0x11000, false, nullptr},
      {"prefix before the start of .plt", Arch::Default, 0, 0x10, 0x11000, true, nullptr},
      {"slot past the end of the GOT", Arch::Default, 20, 0x40, 0x11000, false, nullptr},
      {"relocation past the end of .rel.plt", Arch::Default, 20, 0x3c, 0x11000, false, nullptr},
      {"slot inside the GOT header", Arch::Default, 20, 4, 0x11000, false, nullptr},
      {"Thumb-1 output", Arch::V6M, 16, 0x10, 0x11000, false,
       "warning: thumb-1 mode PLT generation not currently supported"},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(b.name);
    std::fill(plt.bytes.begin(), plt.bytes.end(), 0);
    capture.messages().clear();
    open(Target::Plain, OXL_OUTPUT_EXECUTABLE, b.arch);
    use_got(b.got_vma, 0);
    // The section's size is lowered, not the buffer, and it is put back after the loop.
    rel_plt.sec.size = 0x40;  // room for 8 relocations
    PltCase c{};
    c.thumb_refs = b.thumb ? 1 : 0;
    EXPECT_FALSE(write(c, b.plt_offset, b.got_offset));
    ASSERT_FALSE(capture.messages().empty());
    if (b.message != nullptr) {
      EXPECT_NE(capture.messages().front().find(b.message), std::string::npos) << capture.all();
    }
    // Even a refusal over the GOT or the relocation must leave .plt untouched, so a writer has to
    // check everything before its first store. The assertion is fatal so that one stray entry
    // gives one failure, not one for each byte.
    for (oxl_byte byte : plt.bytes) ASSERT_EQ(byte, 0) << "nothing written";
  }
  rel_plt.sec.size = rel_plt.bytes.size();
}

TEST_F(arm_plt_entries, MissingSectionsAreRefused) {
  open(Target::Plain, OXL_OUTPUT_EXECUTABLE, Arch::Default);
  use_got(0x11000, 0);
  table()->elf.plt_reloc_section = nullptr;
  PltCase c{};
  EXPECT_FALSE(write(c, 20, 0x10));
  // Put back so that the second refusal can come only from the missing IPLT GOT.
  table()->elf.plt_reloc_section = rel_plt.get();
  table()->elf.igot_plt_section = nullptr;
  c.ifunc = true;
  EXPECT_FALSE(write(c, 0, 0));
  // Nothing is cleared between the two calls, so this asks for one message from each refusal.
  EXPECT_EQ(capture.messages().size(), 2u);
}

}  // namespace
