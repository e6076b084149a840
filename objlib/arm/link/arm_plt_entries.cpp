// One PLT or IPLT entry of an ARM link: its instructions in the layout of
// the link's variant (plain ARM in the short or long form, Thumb-2 for
// Thumb-only outputs, FDPIC, NaCl, VxWorks), the GOT slot it jumps through
// and the relocation the run-time linker (or a static program's start-up
// code, for IFUNC entries) applies to that slot.
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"

namespace {


// The words of one entry, at most ten, in order from the entry's offset;
// data words are stored in the data byte order, the others as instructions.
struct entry_words {
  std::uint32_t word[10] = {};
  std::uint32_t data_mask = 0;
  unsigned count = 0;
  bool thumb_prefix = false;

  void insn(std::uint32_t w) { word[count++] = w; }
  void data(std::uint32_t w) {
    data_mask |= 1u << count;
    word[count++] = w;
  }
};

// What every layout needs to know about the entry being written.
struct plt_entry {
  oxl *output;
  oxl_link_info *info;
  elf32_arm_link_state *table;
  asection *plt;
  asection *got;
  asection *relocs;
  bool ifunc;
  std::uint64_t offset;        // of the entry in plt
  std::uint64_t got_offset;    // of its slot in got
  std::uint64_t plt_index;     // of its relocation in relocs
  oxl_vma got_address;
  oxl_vma plt_address;
  bool thumb_only;
  bool wants_thumb_prefix;

  std::uint32_t reloc_bytes() const { return table->uses_rel ? 8 : 12; }
};

// Stores a relocation record at a slot of a relocation section; a slot
// beyond the section (sizing counted too few) is reported and refused.
bool store_reloc(const plt_entry &e, asection *sec, std::uint64_t slot, const Elf_Internal_Rela &rel) {
  const std::uint64_t size = e.reloc_bytes();
  if (sec == nullptr || sec->contents == nullptr || slot >= sec->size / size) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  oxl_byte *at = sec->contents + slot * size;
  if (e.table->uses_rel)
    elf32_rel_to_external(e.output, &rel, at);
  else
    elf32_rela_to_external(e.output, &rel, at);
  return true;
}

// Appends a relocation to a dynamic relocation section.
bool append_reloc(const plt_entry &e, asection *sec, Elf_Internal_Rela rel) {
  return elf32_arm_add_dynreloc(e.output, e.info, sec, &rel);
}

// Whether the entry's GOT slot, and the relocation record it is stored at
// (JUMP_SLOT entries keep PLT order), lie inside their sections; sizing that
// counted too few is reported before anything is written.
bool slots_in_range(const plt_entry &e, bool lazy) {
  const std::uint64_t slot_bytes = e.table->fdpic && lazy && !e.ifunc ? 8 : 4;
  bool fits = e.got->contents != nullptr && e.got_offset <= e.got->size && e.got->size - e.got_offset >= slot_bytes;
  if (!e.ifunc && !e.table->fdpic)
    fits = fits && e.relocs->contents != nullptr && e.plt_index < e.relocs->size / e.reloc_bytes();
  if (!fits) OXL_ASSERTION_FAILED();
  return fits;
}

void store_got_word(const plt_entry &e, std::uint64_t offset, std::uint32_t value) {
  e.output->xvec->put_32(value, e.got->contents + offset);
}

// VxWorks shared library: the slot is found through the GOT base in r9.
entry_words vxworks_shared_words(const plt_entry &e) {
  entry_words w;
  w.insn(0xe59fc000);  // ldr ip, [pc]
  w.insn(0xe79cf009);  // ldr pc, [ip, r9]
  const oxl_vma got_base = e.got->output_section != nullptr ? e.got->output_section->vma : 0;
  w.data(static_cast<std::uint32_t>(e.got_address - got_base));
  w.insn(0xe59fc000);  // ldr ip, [pc]
  w.insn(0xe599f008);  // ldr pc, [r9, #8]
  w.data(static_cast<std::uint32_t>(e.plt_index * e.reloc_bytes()));
  return w;
}

// VxWorks executable: absolute slot addresses, and a branch back to PLT0
// for lazy binding.
entry_words vxworks_exec_words(const plt_entry &e) {
  entry_words w;
  w.insn(0xe59fc000);  // ldr ip, [pc]
  w.insn(0xe59cf000);  // ldr pc, [ip]
  w.data(static_cast<std::uint32_t>(e.got_address));
  w.insn(0xe59fc000);  // ldr ip, [pc]
  w.insn(0xea000000 | (0xffffff & static_cast<std::uint32_t>(-static_cast<std::int64_t>((e.offset + 24) >> 2))));
  w.data(static_cast<std::uint32_t>(e.plt_index * e.reloc_bytes()));
  return w;
}

// The loader of a VxWorks executable relocates the PLT itself, from the
// unloaded copy of its relocations: the entry's slot address and the slot's
// initial value.
bool store_vxworks_unloaded_relocs(const plt_entry &e) {
  const auto index_of = [](const elf_link_hash_entry *h) -> std::uint64_t {
    return h != nullptr && h->output_symbol_index > 0 ? static_cast<std::uint64_t>(h->output_symbol_index) : 0;
  };
  const Elf_Internal_Rela slot_word{e.plt_address + 8, index_of(e.table->elf.got_symbol) << 8 | R_ARM_ABS32,
                                    static_cast<std::int64_t>(e.got_offset)};
  const Elf_Internal_Rela slot_value{e.got_address, index_of(e.table->elf.plt_symbol) << 8 | R_ARM_ABS32, 0};
  asection *unloaded = e.table->vxworks_unloaded_plt_relocs;
  return store_reloc(e, unloaded, 2 * e.plt_index + 1, slot_word) &&
         store_reloc(e, unloaded, 2 * e.plt_index + 2, slot_value);
}

// NaCl: the slot address is built with movw/movt (no literal pools in
// code bundles) and the jump goes through the sandboxing tail of PLT0.
bool nacl_words(const plt_entry &e, entry_words &w) {
  OXL_ASSERT(!e.wants_thumb_prefix);
  const std::int64_t entry_end = static_cast<std::int64_t>(e.plt_address + e.table->plt_entry_bytes);
  const std::int64_t tail_bytes = static_cast<std::int64_t>(elf_output_address(e.plt) + 44) - (entry_end + 4);
  const std::int64_t tail = tail_bytes / 4;
  if (tail_bytes % 4 != 0 || tail > 0xffffff || tail < -0xffffff) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  const auto d = static_cast<std::uint32_t>(e.got_address - static_cast<oxl_vma>(entry_end));
  w.insn(0xe300c000 | (d & 0xfff) | ((d & 0xf000) << 4));                  // movw ip, #:lower16:d
  w.insn(0xe340c000 | ((d >> 16) & 0xfff) | ((d >> 12) & 0xf0000));        // movt ip, #:upper16:d
  w.insn(0xe08cc00f);                                                      // add ip, ip, pc
  w.insn(0xea000000 | (static_cast<std::uint32_t>(tail) & 0xffffff));      // b PLT0's tail
  return true;
}

// FDPIC: the slot is a function descriptor (entry point and GOT base),
// found at a GOT offset kept after the code; the lazy half hands the
// resolver the offset of the entry's relocation.
entry_words fdpic_words(const plt_entry &e, bool lazy) {
  static constexpr std::uint32_t arm[10] = {0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000, 0,
                                            0,          0xe51fc00c, 0xe92d1000, 0xe599c004, 0xe599f000};
  static constexpr std::uint32_t thumb[10] = {0xc00cf8df, 0x0c09eb0c, 0x9004f8dc, 0xf000f8dc, 0,
                                              0,          0xc008f85f, 0xcd04f84d, 0xc004f8d9, 0xf000f8d9};
  const std::uint32_t *code = e.thumb_only ? thumb : arm;
  entry_words w;
  w.thumb_prefix = e.wants_thumb_prefix;
  for (int i = 0; i < 4; i++) w.insn(code[i]);
  w.data(static_cast<std::uint32_t>(e.got_offset));
  if (lazy) {
    w.data(static_cast<std::uint32_t>(e.relocs->reloc_count * e.reloc_bytes()));
    for (int i = 6; i < 10; i++) w.insn(code[i]);
  }
  return w;
}

// Thumb-only outputs: movw/movt of the slot's distance, add pc, ldr.w pc.
entry_words thumb2_words(const plt_entry &e) {
  const auto d = static_cast<std::uint32_t>(e.got_address - (e.plt_address + 12));
  entry_words w;
  w.insn(0x0c00f240 | ((d & 0xff) << 16) | ((d & 0x700) << 20) | ((d & 0x800) >> 1) | ((d & 0xf000) >> 12));
  w.insn(0x0c00f2c0 | (d & 0xff0000) | ((d & 0x7000000) << 4) | ((d & 0x8000000) >> 17) |
         ((d & 0xf0000000) >> 28));
  w.insn(0xf8dc44fc);  // add ip, pc; ldr.w pc, [ip] (first half)
  w.insn(0xe7fcf000);  // ldr.w pc, [ip] (second half); b .-4
  return w;
}

// Plain ARM: add ip, pc, #...; add ip, ip, #...; ldr pc, [ip, #...]!.  The
// short form reaches a slot within 256 MiB after the entry; the long form,
// which the link chose when it sized the entries at 16 bytes, any slot.
bool arm_words(const plt_entry &e, entry_words &w) {
  const auto d = static_cast<std::uint32_t>(e.got_address - (e.plt_address + 8));
  w.thumb_prefix = e.wants_thumb_prefix;
  if (e.table->plt_entry_bytes == 16) {
    w.insn(0xe28fc200 | ((d >> 28) & 0xf));
    w.insn(0xe28cc600 | ((d >> 20) & 0xff));
  } else if ((d & 0xf0000000) != 0) {
    OXL_ASSERTION_FAILED();
    return false;
  } else {
    w.insn(0xe28fc600 | ((d >> 20) & 0xff));
  }
  w.insn(0xe28cca00 | ((d >> 12) & 0xff));
  w.insn(0xe5bcf000 | (d & 0xfff));
  return true;
}

// Stores the words at the entry's offset, and the Thumb prefix before it;
// words that would fall outside the section are refused.
bool store_words(const plt_entry &e, const entry_words &w) {
  const std::uint64_t before = w.thumb_prefix ? 4 : 0;
  const std::uint64_t bytes = 4 * std::uint64_t{w.count};
  if (e.plt->contents == nullptr || e.offset < before || e.offset > e.plt->size ||
      e.plt->size - e.offset < bytes) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  oxl_byte *ptr = e.plt->contents + e.offset;
  if (w.thumb_prefix) {
    arm_store_insn16(e.table, e.output, 0x4778, ptr - 4);  // bx pc
    arm_store_insn16(e.table, e.output, 0xe7fd, ptr - 2);  // b .-2
  }
  for (unsigned i = 0; i < w.count; i++) {
    if ((w.data_mask >> i & 1) != 0)
      e.output->xvec->put_32(w.word[i], ptr + 4 * i);
    else
      arm_store_insn32(e.table, e.output, w.word[i], ptr + 4 * i);
  }
  return true;
}

// The slot's first value and the relocation that fills it at run time.
bool settle_got_slot(const plt_entry &e, std::int64_t dynindx, oxl_vma value, bool lazy) {
  if (e.ifunc) {
    store_got_word(e, e.got_offset, static_cast<std::uint32_t>(value));
    return append_reloc(e, e.relocs, {e.got_address, R_ARM_IRELATIVE, 0});
  }
  const std::uint64_t sym = static_cast<std::uint64_t>(dynindx) << 8;
  if (e.table->fdpic) {
    if (lazy) {
      // The entry's lazy half, reached by a load into pc: a Thumb-only
      // processor needs the Thumb bit there, as with plain PLT slots.
      store_got_word(e, e.got_offset, static_cast<std::uint32_t>(e.plt_address + 24) | (e.thumb_only ? 1u : 0u));
      store_got_word(e, e.got_offset + 4, 0xffffffff);
    } else {
      store_got_word(e, e.got_offset, 0);
    }
    asection *target = lazy ? e.relocs : e.table->elf.got_reloc_section;
    return append_reloc(e, target, {e.got_address, sym | R_ARM_FUNCDESC_VALUE, 0});
  }
  store_got_word(e, e.got_offset, static_cast<std::uint32_t>(elf_output_address(e.plt)) | (e.thumb_only ? 1u : 0u));
  // Stored at the entry's own index, so the PLT relocations stay in PLT
  // order whatever order the symbols are finished in.
  return store_reloc(e, e.relocs, e.plt_index, {e.got_address, sym | R_ARM_JUMP_SLOT, 0});
}

}  // namespace

bool arm_plt_entry_wants_thumb_stub(const oxl_link_info *info, const arm_plt_info *arm_plt) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr || arm_reloc_thumb_only(table)) return false;
  if (arm_plt->plt_thumb_refs != 0) return true;
  return table->blx_allowed == 0 && arm_plt->plt_maybe_thumb_refs != 0;
}

bool elf32_arm_write_plt_entry(oxl *output, oxl_link_info *info, elf_got_plt_use *plt, arm_plt_info *arm_plt,
                               std::int64_t dynindx, oxl_vma value) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return false;
  plt_entry e{};
  e.output = output;
  e.info = info;
  e.table = table;
  e.ifunc = dynindx == -1;
  std::uint64_t got_header = 0;
  if (e.ifunc) {
    e.plt = table->elf.iplt_section;
    e.got = table->elf.igot_plt_section;
    e.relocs = table->elf.iplt_reloc_section;
  } else {
    e.plt = table->elf.plt_section;
    e.got = table->elf.got_plt_section;
    e.relocs = table->elf.plt_reloc_section;
    got_header = elf_backend_of(output)->got_header_bytes;
  }
  if (e.plt == nullptr || e.relocs == nullptr || e.got == nullptr) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  e.offset = plt->offset;
  e.got_offset = arm_plt->plt_got_offset & ~std::uint64_t{1};
  if (e.got_offset < got_header) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  e.plt_index = (e.got_offset - got_header) / (table->fdpic ? 8 : 4);
  e.got_address = elf_output_address(e.got) + e.got_offset;
  e.plt_address = elf_output_address(e.plt) + e.offset;
  e.thumb_only = arm_reloc_thumb_only(table);
  e.wants_thumb_prefix = arm_plt_entry_wants_thumb_stub(info, arm_plt);
  const bool lazy = (info->dt_flags & DF_BIND_NOW) == 0;
  if (!slots_in_range(e, lazy)) return false;

  // The VxWorks layouts resolve lazily through PLT0 and the unloaded copy
  // of the PLT relocations, which only .plt has: an IFUNC entry, whose
  // slot is filled before the program runs and which is sized as a plain
  // ARM entry in a static program, jumps through its slot as an ARM one.
  const bool vxworks = table->elf.os_variant == kArmVxWorksVariant && !e.ifunc;
  entry_words w;
  if (vxworks && arm_output_is_pic(info)) {
    w = vxworks_shared_words(e);
  } else if (vxworks) {
    w = vxworks_exec_words(e);
    if (!store_vxworks_unloaded_relocs(e)) return false;
  } else if (table->elf.os_variant == kArmNaClVariant) {
    if (!nacl_words(e, w)) return false;
  } else if (table->fdpic) {
    w = fdpic_words(e, lazy);
  } else if (e.thumb_only) {
    if (!arm_target_has_thumb2(table)) {
      _oxl_emit_message("%pB: warning: thumb-1 mode PLT generation not currently supported", output);
      return false;
    }
    w = thumb2_words(e);
  } else if (!arm_words(e, w)) {
    return false;
  }
  return store_words(e, w) && settle_got_slot(e, dynindx, value, lazy);
}
