// The finishing of an ARM dynamic link: the PLT header of each variant in
// code byte order beside its data word, the two TLS trampolines (with BX
// turned into MOV PC for ARMv4 outputs), the .got.plt header, the .dynamic
// entries only the back end can fill, the refusal when a section they name
// is missing, and the copy relocation and final form of a dynamic symbol.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

#include "link/link_test_support.h"
#include "core/message_capture.h"
#include "objlib/arm/arm_reloc_types.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/elf/elf_support.h"
#include "oxl.h"
#include "oxl_link.h"
#include "oxl_targets.h"

namespace {

// The spacing of these addresses is built into kHeaders as literals (0xfff0, 0xfff8 and 0x20000),
// so moving kPlt or kGotPlt means working those words out again. The other tests compute their
// expected values from the constants.
constexpr oxl_vma kPlt = 0x10000;     // P
constexpr oxl_vma kGotPlt = 0x20000;  // G
constexpr oxl_vma kGot = 0x1f000;
constexpr oxl_vma kDynamic = 0x1e000;
constexpr oxl_vma kRelPlt = 0x9000;

// Big and BigBe8 open the same big-endian vector and differ only in be8_swap_code, which open()
// sets in the link table.
enum class Target { Little, Big, BigBe8, NaCl, VxWorks };

// A linker-made section of the output handle (standing in for the dynamic
// owner) inside an output section of its own at VMA.
struct MadeSection {
  // make() points a section's output_section here, so a MadeSection has to stay at one address
  // until the handle is closed.
  asection out{};
  std::vector<oxl_byte> bytes;
};

// A test calls open(), then make_sections() or make(), then sets link table fields, and only then
// runs the back end. Nothing is linked from input files: the table is filled by hand with what
// earlier stages would have left in it.
struct arm_dynamic_finish : ::testing::Test {
  std::string path;
  oxl *output = nullptr;
  oxl_link_info info{};
  // A deque, because emplace_back leaves references to earlier elements valid. A vector could move
  // them and leave sections pointing at a dead output section.
  std::deque<MadeSection> made;
  oxltest::MessageCapture capture;

  void open(Target target, unsigned output_kind = OXL_OUTPUT_EXECUTABLE) {
    char tmpl[] = "/tmp/oxl_armdynfin_XXXXXX";
    // mkstemp creates the file to claim a unique name. The descriptor is closed at once because
    // the library opens the path by itself.
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
    output = oxl_open_for_write(path.c_str(), "elf32-littlearm");
    ASSERT_NE(output, nullptr);
    // The vector is replaced before the format is set and the link table made, so both come from
    // the chosen variant and not from the name the handle was opened with.
    output->xvec = target == Target::NaCl      ? &elf32_littlearm_nacl_vec
                   : target == Target::VxWorks ? &elf32_littlearm_vxworks_vec
                   : target == Target::Little  ? &elf32_littlearm_vec
                                               : &elf32_bigarm_vec;
    ASSERT_TRUE(oxl_make_format(output, OXL_KIND_OBJECT));
    info.output_handle = output;
    info.output_kind = output_kind;
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
    table()->elf.dynamic_owner = output;
    table()->elf.dynamic_sections_made = 1;
    // In a BE8 image instructions are little-endian while data stays big-endian, which is why the
    // header test derives a separate byte order for code.
    if (target == Target::BigBe8) table()->be8_swap_code = 1;
  }
  asection *make(const char *name, oxl_vma vma, std::uint64_t size) {
    asection *sec = oxl_make_section_always_with_flags(output, name, SEC_MADE_BY_LINKER | SEC_FILE_CONTENTS);
    EXPECT_NE(sec, nullptr);
    MadeSection &m = made.emplace_back();
    m.out.name = name;
    m.out.vma = vma;
    // Zero fill lets a test tell an untouched word from a written one. The buffer belongs to made,
    // not to the output handle, and must not be resized once contents points into it.
    m.bytes.assign(size, 0);
    sec->output_section = &m.out;
    sec->size = size;
    sec->contents = m.bytes.data();
    return sec;
  }
  // .plt (with room for the header and the trampolines), .got.plt, .got,
  // .rel.plt and .dynamic.
  void make_sections(std::uint64_t plt_size = 0x80) {
    elf32_arm_link_state *t = table();
    // The longest header in kHeaders, NaCl's 16 words, takes 0x40 bytes, so the default 0x80
    // leaves room to check the word after it.
    t->elf.plt_section = make(".plt", kPlt, plt_size);
    t->elf.got_plt_section = make(".got.plt", kGotPlt, 0x20);
    t->elf.got_section = make(".got", kGot, 0x10);
    // 0x18 bytes hold three 8-byte REL entries or two 12-byte RELA entries, so the size suits
    // either form. It is also the value DynamicEntriesAndGotHeader expects for PLTRELSZ.
    t->elf.plt_reloc_section = make(t->uses_rel ? ".rel.plt" : ".rela.plt", kRelPlt, 0x18);
  }
  asection *make_dynamic(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &entries) {
    asection *sdyn = make(".dynamic", kDynamic, entries.size() * 8);
    // An ELF32 dynamic entry is 8 bytes, a tag word and a value word, so entry i starts at 8 * i.
    // dynamic_value() relies on the same layout.
    for (std::size_t i = 0; i < entries.size(); i++) {
      elf_dyn_entry e{entries[i].first, entries[i].second};
      elf32_dyn_to_external(output, &e, sdyn->contents + 8 * i);
    }
    return sdyn;
  }
  std::uint64_t dynamic_value(asection *sdyn, std::size_t i) {
    elf_dyn_entry e;
    elf32_dyn_from_external(output, sdyn->contents + 8 * i, &e);
    return e.d_val;
  }
  // A fresh output for the next case of a table.
  void reset() {
    // The handle is closed before made is cleared, since its sections still point into made. On
    // the first pass output is null and path empty, so linktest::end_link has to accept both.
    TearDown();
    path.clear();
    output = nullptr;
    // The old info still points at the closed handle and its symbol table, so it is replaced as a
    // whole.
    info = oxl_link_info{};
    made.clear();
  }
  void TearDown() override { linktest::end_link(output, path); }
  elf32_arm_link_state *table() { return elf32_arm_link_table(&info); }
  // The byte order is passed in and not taken from the output, because code and data words of one
  // section can differ in it.
  static std::uint32_t word(const asection *sec, std::uint64_t offset, bool big) {
    const oxl_byte *p = sec->contents + offset;
    return big ? oxl_load_be32(p) : oxl_load_le32(p);
  }
};

// The words are listed as values, not bytes, so the three ARM rows can share one list and differ
// only in how the words are stored.
struct HeaderCase {
  const char *name;
  Target target;
  std::vector<std::uint32_t> words;
  std::uint32_t data_words;  // bit i: word i is data, stored in the data byte order
};

// G - P - 16 = 0xfff0; NaCl: d = G - P - 8 = 0xfff8.
const HeaderCase kHeaders[] = {
    {"ARM", Target::Little, {0xe52de004, 0xe59fe004, 0xe08fe00e, 0xe5bef008, 0xfff0}, 0x10},
    {"ARM, big-endian", Target::Big, {0xe52de004, 0xe59fe004, 0xe08fe00e, 0xe5bef008, 0xfff0}, 0x10},
    {"ARM, BE8 image", Target::BigBe8, {0xe52de004, 0xe59fe004, 0xe08fe00e, 0xe5bef008, 0xfff0}, 0x10},
    {"VxWorks executable", Target::VxWorks, {0xe52dc008, 0xe59fc000, 0xe59cf008, 0x20000}, 0x8},
    {"NaCl",
     Target::NaCl,
     {0xe30fcff8, 0xe340c000, 0xe08cc00f, 0xe52dc008, 0xe3ccc103, 0xe59cc000, 0xe3ccc13f, 0xe12fff1c, 0xe320f000,
      0xe320f000, 0xe320f000, 0xe50dc004, 0xe3ccc103, 0xe59cc000, 0xe3ccc13f, 0xe12fff1c},
     0},
};

TEST_F(arm_dynamic_finish, PltHeaderOfEachVariant) {
  for (const HeaderCase &c : kHeaders) {
    SCOPED_TRACE(c.name);
    reset();
    open(c.target);
    make_sections();
    asection *unloaded = nullptr;
    if (c.target == Target::VxWorks) {
      // 36 bytes are three 12-byte RELA entries. The test reads back the first, which covers the
      // header's own data word.
      unloaded = make(".rela.plt.unloaded", 0, 36);
      table()->vxworks_unloaded_plt_relocs = unloaded;
    }
    ASSERT_TRUE(elf32_arm_complete_dynamic_sections(output, &info, nullptr));
    const bool big_data = output->xvec->byteorder == OXL_ENDIAN_BIG;
    // Big gives true, while BigBe8 gives false although its byteorder is big. The little-endian
    // targets give false for both code and data.
    const bool big_code = big_data && c.target != Target::BigBe8;
    for (std::size_t i = 0; i < c.words.size(); i++) {
      // The shift binds tighter than the mask, so this picks bit i. With 0x10 only word 4 is data;
      // with 0x8 only word 3 is.
      const bool data = (c.data_words >> i & 1) != 0;
      EXPECT_EQ(word(table()->elf.plt_section, 4 * i, data ? big_data : big_code), c.words[i]) << "word " << i;
    }
    // The words after the header stay as the sizing left them.
    EXPECT_EQ(word(table()->elf.plt_section, 4 * c.words.size(), false), 0u);
    if (unloaded != nullptr) {
      Elf_Internal_Rela rel;
      elf32_rela_from_external(output, unloaded->contents, &rel);
      // Byte 12 is word 3 of the VxWorks header, the data word that holds the address of .got.plt,
      // 0x20000.
      EXPECT_EQ(rel.r_offset, kPlt + 12);
      // The low byte of an ELF32 r_info is the relocation type; the symbol index sits above it.
      EXPECT_EQ(rel.r_info & 0xff, R_ARM_ABS32);
    }
  }
}

// With a size of 0 there is no buffer behind .plt, so the call has to succeed without writing a
// header.
TEST_F(arm_dynamic_finish, NoHeaderForAnEmptyPlt) {
  open(Target::Little);
  make_sections(0);
  EXPECT_TRUE(elf32_arm_complete_dynamic_sections(output, &info, nullptr));
}

// The lazy trampoline ends by jumping to r2 and the call trampoline by jumping to r1. With
// v4bx_mode 1 the jumps become MOV PC, r2 and MOV PC, r1.
struct TrampolineCase {
  const char *name;
  std::uint32_t v4bx_mode;
  std::uint32_t lazy_branch, call_branch;
};

const TrampolineCase kTrampolines[] = {
    {"BX", 0, 0xe12fff12, 0xe12fff11},
    {"ARMv4 without BX", 1, 0xe1a0f002, 0xe1a0f001},
};

TEST_F(arm_dynamic_finish, TlsTrampolines) {
  for (const TrampolineCase &c : kTrampolines) {
    SCOPED_TRACE(c.name);
    reset();
    open(Target::Little);
    make_sections();
    elf32_arm_link_state *t = table();
    t->v4bx_mode = c.v4bx_mode;
    // The call trampoline is three words, so from 0x20 it ends at 0x2c, where the lazy one starts.
    // That one has six instructions and two data words and ends at 0x4c, inside the 0x80 bytes of
    // .plt.
    t->tls_trampoline_offset = 0x20;
    t->elf.tlsdesc_plt_offset = 0x2c;
    t->elf.tlsdesc_got_slot = 8;
    ASSERT_TRUE(elf32_arm_complete_dynamic_sections(output, &info, nullptr));
    const asection *plt = t->elf.plt_section;
    EXPECT_EQ(word(plt, 0x20, false), 0xe08e0000u);
    EXPECT_EQ(word(plt, 0x24, false), 0xe5901004u);
    EXPECT_EQ(word(plt, 0x28, false), c.call_branch);
    // ARM code reads PC as its own address plus 8. The load at +4 therefore reaches 4 + 8 + 12 =
    // 24 and the load at +8 reaches 28, the two data words checked below.
    const std::uint32_t lazy[] = {0xe52d2004, 0xe59f200c, 0xe59f100c, 0xe79f2002, 0xe081100f, c.lazy_branch};
    for (std::size_t i = 0; i < 6; i++) EXPECT_EQ(word(plt, 0x2c + 4 * i, false), lazy[i]) << "word " << i;
    // The GOT word of the resolver and .got.plt, each from the place that
    // loads it.
    EXPECT_EQ(word(plt, 0x2c + 24, false), static_cast<std::uint32_t>(kGot + 8 - kPlt - 0x2c - 20));
    // The ADD at +16 sees PC as +24, so the word is 0x20000 - 0x1002c - 24 = 0xffbc.
    EXPECT_EQ(word(plt, 0x2c + 28, false), static_cast<std::uint32_t>(kGotPlt - (kPlt + 0x2c) - 24));
  }
}

TEST_F(arm_dynamic_finish, DynamicEntriesAndGotHeader) {
  open(Target::Little);
  make_sections();
  elf32_arm_link_state *t = table();
  t->elf.tlsdesc_plt_offset = 0x40;
  t->elf.tlsdesc_got_slot = 4;
  oxl_link_hash_entry *init = oxl_find_link_symbol(info.link_symbols, "_init", true, false, false);
  oxl_link_hash_entry *fini = oxl_find_link_symbol(info.link_symbols, "_fini", true, false, false);
  ASSERT_NE(init, nullptr);
  ASSERT_NE(fini, nullptr);
  // The Thumb mark on _init has to set bit 0 of the entry with tag 12, turning 0x8000 into 0x8001.
  // The ARM mark on _fini leaves 0x8100 under tag 13 as it is.
  reinterpret_cast<elf_link_hash_entry *>(init)->target_extra = BRANCH_TARGET_THUMB;
  reinterpret_cast<elf_link_hash_entry *>(fini)->target_extra = BRANCH_TARGET_ARM;
  info.init_function_name = "_init";
  info.fini_function_name = "_fini";
  asection *sdyn = make_dynamic({{1, 7},
                                 {elf_link_tag::PLTGOT, 0},
                                 {elf_link_tag::PLTRELSZ, 0},
                                 {elf_link_tag::JMPREL, 0},
                                 {12, 0x8000},
                                 {13, 0x8100},
                                 {elf_link_tag::TLSDESC_PLT, 0},
                                 {elf_link_tag::TLSDESC_GOT, 0},
                                 {elf_link_tag::RELSZ, 0x30},
                                 {0, 0}});
  ASSERT_TRUE(elf32_arm_complete_dynamic_sections(output, &info, nullptr));
  // The entries with tags 1 and 0 and RELSZ must come through unchanged; in particular RELSZ stays
  // 0x30 and is not reduced by the 0x18 bytes of .rel.plt.
  const std::uint64_t expected[] = {7, kGotPlt, 0x18, kRelPlt, 0x8001, 0x8100, kPlt + 0x40, kGot + 4, 0x30, 0};
  for (std::size_t i = 0; i < std::size(expected); i++) EXPECT_EQ(dynamic_value(sdyn, i), expected[i]) << i;
  // .got.plt: the address of .dynamic, then two words for the dynamic linker.
  const asection *gotplt = t->elf.got_plt_section;
  EXPECT_EQ(word(gotplt, 0, false), kDynamic);
  EXPECT_EQ(word(gotplt, 4, false), 0u);
  EXPECT_EQ(word(gotplt, 8, false), 0u);
}

TEST_F(arm_dynamic_finish, MissingSectionForATagIsReported) {
  open(Target::Little);
  elf32_arm_link_state *t = table();
  t->elf.plt_section = make(".plt", kPlt, 0x40);
  t->elf.plt_reloc_section = make(".rel.plt", kRelPlt, 8);
  // PLTGOT comes first so that the failure falls before PLTRELSZ. Had the walk gone on, the second
  // entry would have become 8, the size of .rel.plt.
  asection *sdyn = make_dynamic({{elf_link_tag::PLTGOT, 0}, {elf_link_tag::PLTRELSZ, 0}});
  EXPECT_FALSE(elf32_arm_complete_dynamic_sections(output, &info, nullptr));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  ASSERT_FALSE(oxltest::messages.empty());
  EXPECT_EQ(oxltest::messages.back(), "could not find section .got.plt");
  // The entries after the one that failed keep their values.
  EXPECT_EQ(dynamic_value(sdyn, 1), 0u);
}

TEST_F(arm_dynamic_finish, CopyRelocationAndSymbolForm) {
  open(Target::Little);
  make_sections();
  elf32_arm_link_state *t = table();
  asection *dynbss = make(".dynbss", 0x30000, 8);
  // Eight bytes hold exactly one REL entry, the copy relocation written by the first call.
  asection *rel_bss = make(".rel.bss", 0x9100, 8);
  t->elf.dynbss_section = dynbss;
  t->elf.dynbss_reloc_section = rel_bss;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(
      oxl_find_link_symbol(info.link_symbols, "stdout", true, false, false));
  ASSERT_NE(h, nullptr);
  h->link_entry.kind = OXL_LINK_DEFINED;
  h->link_entry.ref.section = dynbss;
  // Offset 4 in .dynbss at 0x30000 gives the address 0x30004 that the relocation must carry.
  h->link_entry.val.value = 4;
  h->dynsym_index = 5;
  h->copy_reloc_needed = 1;
  h->def_by_object = 1;
  // All ones in the offset means the symbol has no PLT entry.
  h->plt_use.offset = ~std::uint64_t{0};
  Elf_Internal_Sym sym{0x30004, 4, 0, 0x11, 0, 0, 7};
  ASSERT_TRUE(elf32_arm_complete_dynamic_symbol(output, &info, h, &sym));
  Elf_Internal_Rela rel;
  elf32_rel_from_external(output, rel_bss->contents, &rel);
  EXPECT_EQ(rel.r_offset, 0x30004u);
  EXPECT_EQ(rel.r_info, (5u << 8) | R_ARM_COPY);
  EXPECT_EQ(sym.st_shndx, 7u);

  // _DYNAMIC and _GLOBAL_OFFSET_TABLE_ are absolute in .dynsym.
  t->elf.dynamic_symbol = h;
  // The flag is cleared before the second call because the single entry of .rel.bss is already
  // used.
  h->copy_reloc_needed = 0;
  ASSERT_TRUE(elf32_arm_complete_dynamic_symbol(output, &info, h, &sym));
  EXPECT_EQ(sym.st_shndx, SHN_ABS);
}

}  // namespace
