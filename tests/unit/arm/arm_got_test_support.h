// What the tests of ARM GOT and TLS relocations share: an ARM link with the
// linker-made sections a dynamic link sizes (.got, .got.plt, .plt, their
// relocation sections, .igot.plt, .rofixup and a TLS segment) as plain
// records with zero-filled contents, an input whose .text is relocated one
// relocation at a time, and readers for the words and relocation records
// the relocations leave behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arm/arm_test_support.h"
#include "link/link_test_support.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/elf/elf_backend.h"

namespace armgottest {

// A linker-made section placed at `vma` with `size` zero bytes.
struct made_section {
  asection out{};
  asection sec{};
  std::vector<oxl_byte> bytes;

  void make(const char *name, oxl_vma vma, std::uint64_t size, oxl_vma output_offset = 0) {
    bytes.assign(size, 0);
    out.name = name;
    out.vma = vma;
    sec.name = name;
    sec.size = size;
    sec.contents = bytes.data();
    sec.output_section = &out;
    sec.output_offset = output_offset;
  }
  oxl_vma address(std::uint64_t offset = 0) const { return out.vma + sec.output_offset + offset; }
  std::uint32_t word(std::uint64_t offset) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | bytes.at(offset + i);
    return v;
  }
  void set_word(std::uint64_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; i++) bytes.at(offset + i) = static_cast<oxl_byte>(v >> (8 * i));
  }
};

// One REL record as written: offset, symbol and type.
struct rel_record {
  std::uint32_t offset;
  std::uint32_t symbol;
  unsigned type;
  bool operator==(const rel_record &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const rel_record &r) {
  return os << "{0x" << std::hex << r.offset << ", " << std::dec << r.symbol << ", " << r.type << "}";
}

// The records a relocation section holds, by its relocation count.
inline std::vector<rel_record> records(const made_section &s) {
  std::vector<rel_record> out;
  for (std::uint32_t i = 0; i < s.sec.reloc_count; i++) {
    const std::uint32_t info = s.word(8 * i + 4);
    out.push_back({s.word(8 * i), info >> 8, info & 0xff});
  }
  return out;
}

constexpr oxl_vma kText = 0x8000;     // output address of the relocated .text
constexpr oxl_vma kTls = 0x20000;     // start of the TLS segment
constexpr std::uint64_t kLocals = 4;  // local symbols of the input

struct ArmGotLink : ::testing::Test {
  oxl *output = nullptr;
  oxl *input = nullptr;
  oxl_link_info info{};
  std::string out_path;
  armtest::MessageCapture capture;
  asection out_text{}, text{}, tls{};
  std::vector<oxl_byte> contents = std::vector<oxl_byte>(64, 0);
  made_section got, gotplt, plt, relgot, relplt, iplt, igotplt, reliplt, rofixup;
  Elf_Internal_Shdr saved_symtab{};
  bool unresolved = false;
  char *message = nullptr;

  void SetUp() override {
    output = linktest::open_arm_output("oxl_armgot", &out_path);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(linktest::start_executable_link(output, info, nullptr));
    ASSERT_NE(table(), nullptr);
    input = oxl_open_for_read(armtest::fixture("armv7a-none-eabi.o").c_str(), nullptr);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(oxl_recognize_format(input, OXL_KIND_OBJECT));
    saved_symtab = elf_data(input)->symbol_table_header;
    elf_data(input)->symbol_table_header.sh_info = kLocals;
    ASSERT_TRUE(arm_allocate_local_symbol_arrays(input));

    out_text.name = ".text";
    out_text.vma = kText;
    text.name = ".text";
    text.owner = input;
    text.flags = SEC_OCCUPIES_MEMORY | SEC_EXECUTABLE;
    text.size = contents.size();
    text.output_section = &out_text;
    tls.name = ".tdata";
    tls.vma = kTls;
    tls.alignment_power = 3;

    got.make(".got", 0x30000, 64, 0x10);
    gotplt.make(".got.plt", 0x31000, 32);
    plt.make(".plt", 0x9000, 64);
    relgot.make(".rel.got", 0x400, 4 * 8);
    relplt.make(".rel.plt", 0x500, 2 * 8);
    iplt.make(".iplt", 0x9800, 16);
    igotplt.make(".igot.plt", 0x32000, 16);
    reliplt.make(".rel.iplt", 0x600, 2 * 8);
    rofixup.make(".rofixup", 0x700, 4 * 4);
    elf_link_global_state &elf = table()->elf;
    elf.got_section = &got.sec;
    elf.got_plt_section = &gotplt.sec;
    elf.plt_section = &plt.sec;
    elf.got_reloc_section = &relgot.sec;
    elf.plt_reloc_section = &relplt.sec;
    elf.iplt_section = &iplt.sec;
    elf.igot_plt_section = &igotplt.sec;
    elf.iplt_reloc_section = &reliplt.sec;
    elf.tls_section = &tls;
    table()->rofixup_section = &rofixup.sec;
  }
  void TearDown() override {
    elf_data(input)->symbol_table_header = saved_symtab;
    linktest::end_link(output, out_path, {input});
  }
  elf32_arm_link_state *table() { return elf32_arm_link_table(&info); }

  // A shared library or PIE with dynamic sections.
  void dynamic_output(unsigned kind) {
    info.output_kind = kind;
    table()->elf.dynamic_sections_made = 1;
  }

  void put32(oxl_vma at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) contents.at(at + i) = static_cast<oxl_byte>(v >> (8 * i));
  }
  std::uint32_t get32(oxl_vma at) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | contents.at(at + i);
    return v;
  }
  void put16(oxl_vma at, std::uint32_t v) {
    contents.at(at) = static_cast<oxl_byte>(v);
    contents.at(at + 1) = static_cast<oxl_byte>(v >> 8);
  }
  std::uint32_t get16(oxl_vma at) const { return contents.at(at) | (contents.at(at + 1) << 8); }

  // Applies one relocation at `offset` of .text against local symbol
  // `symbol` (h NULL) or the global `h`.
  oxl_reloc_status_type relocate(unsigned type, oxl_vma offset, oxl_vma value, elf_link_hash_entry *h = nullptr,
                                 unsigned char sym_type = STT_TLS, std::uint64_t symbol = 1,
                                 asection *sym_sec = nullptr, arm_st_branch_type branch = BRANCH_TARGET_ARM) {
    Elf_Internal_Rela rel{offset, (symbol << 8) | type, 0};
    unresolved = h != nullptr;
    message = nullptr;
    arm_reloc_request r{elf32_arm_howto_for_type(type), input, output, &text, contents.data(), &rel, value, &info,
                        sym_sec, "var", sym_type, branch, h, &unresolved, &message};
    return elf32_arm_final_link_relocate(r);
  }

  elf_link_hash_entry *global(const char *name, oxl_link_entry_kind kind = OXL_LINK_DEFINED,
                              std::int64_t dynsym_index = -1) {
    elf_link_hash_entry *h = elf_entry(oxl_find_link_symbol(info.link_symbols, name, true, true, false));
    h->link_entry.kind = kind;
    h->elf_type = STT_TLS;
    h->dynsym_index = dynsym_index;
    h->def_by_object = kind == OXL_LINK_DEFINED;
    h->plt_use.offset = ~std::uint64_t{0};
    h->got_use.offset = ~std::uint64_t{0};
    return h;
  }

  elf32_arm_file_data *locals() { return elf32_arm_data(input); }
  std::uint64_t &local_got(std::uint64_t index) { return elf_data(input)->local_got_offsets[index]; }
};

}  // namespace armgottest
