// The long-branch stubs of an ARM link: the instruction template of every
// kind, what the output's architecture allows, the choice of a kind for one
// branch relocation, and the names stubs are kept and shown under.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"

namespace {

// Holds the instruction templates of the stubs and decides which of them, if any, a branch
// relocation needs. arm_read_stub_facts gathers what the output's attributes and the link's
// settings allow, and arm_select_stub_kind_with combines those facts with the distance, the
// target's state and a possible PLT entry. The kind it returns indexes stub_kind_table, whose rows
// the size and relocation helpers interpret word by word. The same kind is part of the key made by
// arm_make_stub_name, so two kinds of stub to one target stay apart.
constexpr insn_sequence arm(std::uint32_t v) { return {v, WORD_ARM, 0, 0}; }
constexpr insn_sequence arm_rel(std::uint32_t v, std::uint32_t type, std::int32_t addend) {
  return {v, WORD_ARM, type, addend};
}
constexpr insn_sequence thumb16(std::uint32_t v) { return {v, WORD_THUMB16, 0, 0}; }
constexpr insn_sequence thumb32(std::uint32_t v, std::uint32_t type, std::int32_t addend) {
  return {v, WORD_THUMB32, type, addend};
}
// The stored value is zero; what the word finally holds comes from its relocation, and with type 0
// it stays zero as filler.
constexpr insn_sequence data(std::uint32_t type, std::int32_t addend) { return {0, WORD_DATA, type, addend}; }

// The Thumb prefix that switches to ARM state: BX PC, then a branch back to
// it that never runs.
#define THUMB_BX_PC thumb16(0x4778), thumb16(0xe7fd)

// LDR PC, [PC, #-4]: PC reads 8 ahead, so the load takes the word right after the instruction. Bit
// 0 of that word selects Thumb state where loads to PC can change state, hence its use when BLX is
// allowed.
constexpr insn_sequence abs_any_mode[] = {arm(0xe51ff004), data(R_ARM_ABS32, 0)};
// ARMv4T cannot change state by loading PC, so the address goes to ip and BX makes the switch. The
// load at 0 reads PC as 8, where the data word lies.
constexpr insn_sequence abs_arm_to_thumb_v4t[] = {arm(0xe59fc000), arm(0xe12fff1c), data(R_ARM_ABS32, 0)};
// Thumb-1 cannot load ip directly, so r0 is saved, used for the load and restored before BX. The
// load at 2 uses PC 6 rounded down to 4, plus 8, which is 12; the NOP at 10 puts the data word
// there.
constexpr insn_sequence abs_thumb1_only[] = {thumb16(0xb401), thumb16(0x4802), thumb16(0x4684), thumb16(0xbc01),
                                             thumb16(0x4760), thumb16(0xbf00), data(R_ARM_ABS32, 0)};
constexpr insn_sequence abs_thumb_to_thumb_v4t[] = {THUMB_BX_PC, arm(0xe59fc000), arm(0xe12fff1c),
                                                    data(R_ARM_ABS32, 0)};
constexpr insn_sequence abs_thumb_to_arm_v4t[] = {THUMB_BX_PC, arm(0xe51ff004), data(R_ARM_ABS32, 0)};
// The ARM branch holds its own displacement and needs no address word, which keeps the stub at 8
// bytes. The addend of -8 makes up for the ARM PC reading 8 ahead.
constexpr insn_sequence near_thumb_to_arm_v4t[] = {THUMB_BX_PC, arm_rel(0xea000000, R_ARM_JUMP24, -8)};
// The data word at 8 holds S - 4 - 8 = S - 12 for a target S, and the ADD at 4 reads PC as 12, so
// the sum is S. Moving either word requires a new addend.
constexpr insn_sequence pic_any_to_arm[] = {arm(0xe59fc000), arm(0xe08ff00c), data(R_ARM_REL32, -4)};
// Here the data word lies at 12, exactly the PC value the ADD at 4 reads, so no correction is
// needed. BX then takes the state from bit 0 of the sum.
constexpr insn_sequence pic_any_to_thumb[] = {arm(0xe59fc004), arm(0xe08fc00c), arm(0xe12fff1c),
                                              data(R_ARM_REL32, 0)};
constexpr insn_sequence pic_thumb_to_thumb_v4t[] = {THUMB_BX_PC, arm(0xe59fc004), arm(0xe08fc00c), arm(0xe12fff1c),
                                                    data(R_ARM_REL32, 0)};
constexpr insn_sequence pic_arm_to_thumb_v4t[] = {arm(0xe59fc004), arm(0xe08fc00c), arm(0xe12fff1c),
                                                  data(R_ARM_REL32, 0)};
constexpr insn_sequence pic_thumb_to_arm_v4t[] = {THUMB_BX_PC, arm(0xe59fc000), arm(0xe08cf00f),
                                                  data(R_ARM_REL32, -4)};
// ip takes PC at offset 4, which reads as 8, and the word at 12 holds S + 4 - 12 = S - 8, so the
// sum is S. r0 is saved around the load as in the absolute form.
constexpr insn_sequence pic_thumb1_only[] = {thumb16(0xb401), thumb16(0x4802), thumb16(0x46fc), thumb16(0x4484),
                                             thumb16(0xbc01), thumb16(0x4760), data(R_ARM_REL32, 4)};
// The same arithmetic as pic_any_to_arm, but the offset is loaded into r1 instead of ip, so the
// two templates are not interchangeable.
constexpr insn_sequence pic_tls_any[] = {arm(0xe59f1000), arm(0xe08ff001), data(R_ARM_REL32, -4)};
constexpr insn_sequence pic_tls_thumb_v4t[] = {THUMB_BX_PC, arm(0xe59f1000), arm(0xe081f00f),
                                               data(R_ARM_REL32, -4)};
// The BIC clears the low four and top two address bits before the BX, so the jump lands on a
// 16-byte boundary. The load at 0 reaches 8 + 12 = 20, the first data word; two zero words fill
// the stub to 32 bytes.
constexpr insn_sequence abs_nacl[] = {arm(0xe59fc00c), arm(0xe3ccc13f), arm(0xe12fff1c), arm(0xe320f000),
                                      arm(0xe125be70), data(R_ARM_ABS32, 0), data(0, 0), data(0, 0)};
// The ADD at 4 reads PC as 12 and the data word at 20 holds S + 8 - 20 = S - 12, giving S before
// the mask is applied.
constexpr insn_sequence pic_nacl[] = {arm(0xe59fc00c), arm(0xe08cc00f), arm(0xe3ccc13f), arm(0xe12fff1c),
                                      arm(0xe125be70), data(R_ARM_REL32, 8), data(0, 0), data(0, 0)};
// The SG instruction must come first, as it is the entry point for calls from the non-secure
// state; the branch after it goes on to the function.
constexpr insn_sequence secure_gateway[] = {thumb32(0xe97fe97f, 0, 0), thumb32(0xf000b800, R_ARM_THM_JUMP24, -4)};
// The addend of 1 on the first word asks for the original condition to be filled in. If it holds,
// the short branch at 0 goes to 0 + 4 + 2 = 6, the second jump, which leads to the target;
// otherwise the jump at 2 returns to the code after the branch.
constexpr insn_sequence a8_cond_branch[] = {{0xd001, WORD_THUMB16, 0, 1},
                                            thumb32(0xf000b800, R_ARM_THM_JUMP24, -4),
                                            thumb32(0xf000b800, R_ARM_THM_JUMP24, -4)};
constexpr insn_sequence a8_branch[] = {thumb32(0xf000b800, R_ARM_THM_JUMP24, -4)};
constexpr insn_sequence a8_branch_link[] = {thumb32(0xf000b800, R_ARM_THM_JUMP24, -4)};
constexpr insn_sequence a8_branch_link_exchange[] = {arm_rel(0xea000000, R_ARM_JUMP24, -8)};
// LDR.W PC, [PC] at 0 reads PC as 4, which is where the address word lies, so no register is
// touched.
constexpr insn_sequence abs_thumb2_only[] = {thumb32(0xf85ff000, 0, 0), data(R_ARM_ABS32, 0)};
// The address is built from two immediates, so nothing is read as data from the code section. This
// is what makes the form fit for pure-code sections.
constexpr insn_sequence movw_movt_thumb2_only[] = {thumb32(0xf2400c00, R_ARM_THM_MOVW_ABS_NC, 0),
                                                   thumb32(0xf2c00c00, R_ARM_THM_MOVT_ABS, 0), thumb16(0x4760),
                                                   thumb16(0xbf00)};

#undef THUMB_BX_PC

// The word count is deduced from the array, so a template can grow or shrink without a separate
// count to keep in step.
template <std::size_t N>
constexpr stub_kind_row row(const insn_sequence (&words)[N]) {
  return {words, static_cast<std::int32_t>(N)};
}

constexpr unsigned kWordSizes[] = {2, 4, 4, 4};

// With no table or output the answer is 0, the same as an attribute of value zero, so the callers
// fall back to the least capable choices.
std::uint32_t cpu_attr(elf32_arm_link_state *table, unsigned tag) {
  if (table == nullptr || table->output == nullptr) return 0;
  return oxl_elf_obj_attr_int_value(table->output, ATTR_VENDOR_CPU, tag);
}

bool is_thumb_only(elf32_arm_link_state *table) {
  return table != nullptr && table->output != nullptr && arm_attributes_thumb_only(table->output);
}


void warn_pure_code(oxl *input, asection *sec) {
  _oxl_emit_message(
      "%pB(%pA): warning: long branch veneers used in section with SHF_ARM_PURECODE section attribute is only "
      "supported for M-profile targets that implement the movw instruction",
      input, sec);
}

// Both ends count as reachable.
bool in_range(std::int64_t offset, std::int64_t low, std::int64_t high) { return offset >= low && offset <= high; }

}  // namespace

// Rows are found by kind, so their order must follow elf32_arm_stub_type. A row too many fails to
// compile, but a missing last one would silently be left zeroed. The first row is the empty one of
// STUB_NONE.
const stub_kind_row stub_kind_table[STUB_KIND_COUNT] = {
    {nullptr, 0},
    row(abs_any_mode),
    row(abs_arm_to_thumb_v4t),
    row(abs_thumb1_only),
    row(abs_thumb_to_thumb_v4t),
    row(abs_thumb_to_arm_v4t),
    row(near_thumb_to_arm_v4t),
    row(pic_any_to_arm),
    row(pic_any_to_thumb),
    row(pic_thumb_to_thumb_v4t),
    row(pic_arm_to_thumb_v4t),
    row(pic_thumb_to_arm_v4t),
    row(pic_thumb1_only),
    row(pic_tls_any),
    row(pic_tls_thumb_v4t),
    row(abs_nacl),
    row(pic_nacl),
    row(secure_gateway),
    row(a8_cond_branch),
    row(a8_branch),
    row(a8_branch_link),
    row(a8_branch_link_exchange),
    row(abs_thumb2_only),
    row(movw_movt_thumb2_only),
};

// Finds the PLT section and offset of a global symbol through h, or of a local one through its
// index in the input's table. A null result means there is no entry to use; the offset is written
// only after the checks for one have passed.
asection *arm_plt_entry_of(elf32_arm_link_state *table, elf32_arm_link_entry *h, oxl *input, std::uint64_t index,
                           std::uint64_t *offset) {
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  if (h != nullptr) {
    if (h->elf.plt_use.offset == kNone) return nullptr;
    *offset = h->elf.plt_use.offset;
    return h->in_iplt ? table->elf.iplt_section : table->elf.plt_section;
  }
  if (!arm_is_arm_elf(input)) return nullptr;
  elf32_arm_file_data *file = elf32_arm_data(input);
  // The index comes straight from a relocation, so it is checked against the symbol count before
  // the table is read.
  if (file->local_iplt_info == nullptr || index >= file->local_symbol_count) return nullptr;
  const arm_local_iplt_info *local = file->local_iplt_info[index];
  if (local == nullptr || local->plt_use.offset == kNone) return nullptr;
  *offset = local->plt_use.offset;
  return table->elf.iplt_section;
}

unsigned arm_stub_word_size(unsigned kind) {
  if (kind < WORD_THUMB16 || kind > WORD_DATA) {
    OXL_ASSERTION_FAILED();
    return 0;
  }
  return kWordSizes[kind - 1];
}

// Adds up plain word sizes without padding: a8_cond_branch gives 2 + 4 + 4 = 10 and
// abs_thumb1_only 6 * 2 + 4 = 16.
std::int32_t arm_stub_template_size(const insn_sequence *words, std::int32_t count) {
  std::int32_t size = 0;
  for (std::int32_t i = 0; i < count; i++) size += static_cast<std::int32_t>(arm_stub_word_size(words[i].kind));
  return size;
}

// An ARM word counts only with R_ARM_JUMP24, so a template using another relocation on an ARM
// instruction would need a change here or it would be written unrelocated. A 16-bit word is
// refused, as its addend is a flag.
bool arm_stub_word_is_relocated(const insn_sequence &word) {
  switch (word.kind) {
    case WORD_DATA: return word.reloc_type != 0;
    case WORD_THUMB32: return word.reloc_type != 0;
    case WORD_ARM: return word.reloc_type == R_ARM_JUMP24;
    default: return false;
  }
}

// Attribute values 0 to 2 settle the question by themselves; a higher one leaves it to the
// architecture, as in the list below.
bool arm_target_has_thumb2(elf32_arm_link_state *table) {
  const std::uint32_t isa = cpu_attr(table, Tag_THUMB_ISA_use);
  if (isa == 2) return true;
  if (isa < 2) return false;
  const std::uint32_t arch = cpu_attr(table, Tag_CPU_arch);
  switch (arch) {
    case 8: case 10: case 13: case 14: case 15: case 17: case 21: case 22:
      return true;
    default:
      if (arch > 22) OXL_ASSERTION_FAILED();
      return false;
  }
}

// Tells whether Thumb BL has the longer reach, about 16 MB instead of 4 MB each way. Architecture
// 9 is left out although 8 and 10 are in.
bool arm_target_has_long_thumb_bl(elf32_arm_link_state *table) {
  const std::uint32_t arch = cpu_attr(table, Tag_CPU_arch);
  if (arch > 22) OXL_ASSERTION_FAILED();
  return arch == 8 || arch > 9;
}

bool arm_read_stub_facts(oxl_link_info *info, arm_stub_facts *facts) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return false;
  const std::uint32_t arch = cpu_attr(table, Tag_CPU_arch);
  const std::uint32_t isa = cpu_attr(table, Tag_THUMB_ISA_use);
  facts->table = table;
  facts->thumb_only = is_thumb_only(table);
  // The asserting readers are not asked here: the count of their reports
  // is kept so that each choice still makes them.
  facts->unknown_arch_reports = static_cast<std::uint8_t>((arch > 22 ? 1 : 0) + (isa > 2 && arch > 22 ? 1 : 0));
  // Both readers would assert for such an architecture, so their answers are worked out here
  // without them. Architecture 23 with ISA value 3 counts two reports, one per reader; with ISA
  // value 2 only the BL reader would report.
  if (facts->unknown_arch_reports != 0) {
    facts->thumb2 = isa == 2;
    facts->long_bl = arch == 8 || arch > 9;
  } else {
    facts->thumb2 = arm_target_has_thumb2(table);
    facts->long_bl = arm_target_has_long_thumb_bl(table);
  }
  // Architecture 16 has MOVW without full Thumb-2, so it must be allowed separately.
  facts->movw = facts->thumb2 || arch == 16;
  facts->pic = arm_output_is_pic(info) || table->pic_veneers != 0;
  facts->blx = table->blx_allowed != 0;
  facts->nacl = table->elf.os_variant == kArmNaClVariant;
  return true;
}

elf32_arm_stub_type arm_select_stub_kind(oxl_link_info *info, asection *input_section, const Elf_Internal_Rela *rel,
                                         unsigned char sym_type, arm_st_branch_type *branch_type,
                                         elf32_arm_link_entry *h, oxl_vma destination, asection *sym_sec,
                                         oxl *input, const char *sym_name) {
  if (elf32_arm_link_table(info) == nullptr || *branch_type == BRANCH_TARGET_LONG) return STUB_NONE;
  arm_stub_facts facts;
  if (!arm_read_stub_facts(info, &facts)) return STUB_NONE;
  return arm_select_stub_kind_with(facts, input_section, rel, sym_type, branch_type, h, destination, sym_sec,
                                   input, sym_name);
}

// Returns STUB_NONE if the branch can go directly or no stub can help. When a stub is chosen,
// branch_type is updated to the state the stub must enter, which may differ from the symbol's own
// after a PLT redirection; on STUB_NONE it is left as it was.
elf32_arm_stub_type arm_select_stub_kind_with(const arm_stub_facts &facts, asection *input_section,
                                              const Elf_Internal_Rela *rel, unsigned char sym_type,
                                              arm_st_branch_type *branch_type, elf32_arm_link_entry *h,
                                              oxl_vma destination, asection *sym_sec, oxl *input,
                                              const char *sym_name) {
  if (*branch_type == BRANCH_TARGET_LONG) return STUB_NONE;
  elf32_arm_link_state *table = facts.table;
  arm_st_branch_type type_of_branch = *branch_type;
  for (unsigned i = 0; i < facts.unknown_arch_reports; i++) OXL_ASSERTION_FAILED();

  const bool thumb_only = facts.thumb_only;
  const bool thumb2 = facts.thumb2;
  const bool long_bl = facts.long_bl;
  const bool movw = facts.movw;
  if (type_of_branch == BRANCH_TARGET_UNKNOWN && thumb_only) return STUB_NONE;

  const bool pic = facts.pic;
  const bool blx = facts.blx;
  const bool nacl = facts.nacl;
  const unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
  // This is the branch's own address, not the PC it reads, so the limits below include the PC
  // bias.
  const oxl_vma location = elf_output_address(input_section) + rel->r_offset;

  // A Thumb-only output has no ARM code to reach, so an ARM target is refused unless its symbol is
  // absolute, in which case it is taken as Thumb.
  if (thumb_only && type_of_branch == BRANCH_TARGET_ARM &&
      (r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19)) {
    if (sym_sec == nullptr || !oxl_is_abs_section(sym_sec)) return STUB_NONE;
    type_of_branch = BRANCH_TARGET_THUMB;
  }

  // Calls to a symbol with a PLT entry go there; the entry is ARM code with
  // a Thumb prefix four bytes before it unless the output runs only Thumb.
  bool use_plt = false;
  // TLS calls go to a trampoline instead of the symbol, so a PLT entry of that symbol must not
  // redirect them.
  if (r_type != R_ARM_TLS_CALL && r_type != R_ARM_THM_TLS_CALL &&
      (table->elf.plt_section != nullptr || table->elf.iplt_section != nullptr)) {
    std::uint64_t plt_offset = 0;
    asection *plt = arm_plt_entry_of(table, h, input, rel->r_info >> 8, &plt_offset);
    if (plt != nullptr) {
      use_plt = true;
      // The low bit of the offset is masked off because it is not part of the entry's address.
      destination = elf_output_address(plt) + (plt_offset & ~std::uint64_t{1});
      // BLX switches state itself and can enter the ARM entry directly. A Thumb jump cannot, and
      // neither can a call without BLX, so these aim at the Thumb prefix.
      if (r_type == R_ARM_THM_CALL && blx && !thumb_only) {
        type_of_branch = BRANCH_TARGET_ARM;
      } else if (r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP24) {
        type_of_branch = BRANCH_TARGET_THUMB;
        if (!thumb_only) destination -= 4;
      } else {
        type_of_branch = BRANCH_TARGET_ARM;
      }
    }
  }
  if (!use_plt && sym_type == STT_GNU_IFUNC) OXL_ASSERTION_FAILED();

  // The unsigned difference is reread as signed, so a branch from 0x9000 to 0x8000 gives -0x1000.
  std::int64_t offset = static_cast<std::int64_t>(destination - location);
  elf32_arm_stub_type kind = STUB_NONE;

  if (arm_is_thumb_branch_type(r_type)) {
    // Thumb PC reads 4 ahead, which shortens the backward reach as seen from the branch:
    // -0x1000000 + 4 = -0xFFFFFC, or -0x400000 + 4 = -0x3FFFFC for the short form.
    const bool out_of_reach =
        long_bl ? !in_range(offset, -0xFFFFFC, 0x1000000) : !in_range(offset, -0x3FFFFC, 0x400000);
    const bool jump19_out = thumb2 && r_type == R_ARM_THM_JUMP19 && !in_range(offset, -0xFFFFC, 0x100002);
    // A target in reach can still need a stub: Thumb jumps cannot enter ARM state, and calls can
    // only where BLX is allowed. PLT destinations are exempt, since their state was settled above.
    const bool changes_state =
        type_of_branch == BRANCH_TARGET_ARM && !use_plt &&
        (r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19 ||
         ((r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_TLS_CALL) && !blx));
    if (!out_of_reach && !jump19_out && !changes_state) return STUB_NONE;

    const bool call_with_blx = r_type == R_ARM_THM_CALL && blx;
    // A stub can switch state by itself, so it skips the Thumb prefix and enters the ARM code 4
    // bytes later, undoing the earlier subtraction.
    if (use_plt && type_of_branch == BRANCH_TARGET_THUMB && !thumb_only) {
      type_of_branch = BRANCH_TARGET_ARM;
      offset += 4;
    }
    if (type_of_branch == BRANCH_TARGET_THUMB && !thumb_only) {
      if (arm_is_pure_code(input_section)) warn_pure_code(input, input_section);
      // With BLX the call arrives in ARM state, so the stub can start with ARM code; otherwise it
      // needs the form that opens with the Thumb prefix.
      if (pic)
        kind = call_with_blx ? STUB_PIC_ANY_TO_THUMB : STUB_PIC_THUMB_TO_THUMB_V4T;
      else
        kind = call_with_blx ? STUB_ABS_ANY_MODE : STUB_ABS_THUMB_TO_THUMB_V4T;
    } else if (type_of_branch == BRANCH_TARGET_THUMB) {
      if (movw && arm_is_pure_code(input_section)) {
        kind = STUB_MOVW_MOVT_THUMB2_ONLY;
      } else {
        if (arm_is_pure_code(input_section)) warn_pure_code(input, input_section);
        // Position-independent output takes the Thumb-1 sequence even where Thumb-2 exists; the
        // short literal load serves absolute output.
        kind = pic ? STUB_PIC_THUMB1_ONLY : thumb2 ? STUB_ABS_THUMB2_ONLY : STUB_ABS_THUMB1_ONLY;
      }
    } else {
      if (arm_is_pure_code(input_section)) warn_pure_code(input, input_section);
      arm_warn_interworking_off(sym_sec, sym_name, input, "Thumb", "ARM");
      if (pic) {
        if (r_type == R_ARM_THM_TLS_CALL)
          kind = blx ? STUB_PIC_TLS_ANY : STUB_PIC_TLS_THUMB_V4T;
        else
          kind = call_with_blx ? STUB_PIC_ANY_TO_ARM : STUB_PIC_THUMB_TO_ARM_V4T;
      } else if (call_with_blx) {
        kind = STUB_ABS_ANY_MODE;
      } else {
        // By now a stub is needed, perhaps only for the change of state. If the target is near, an
        // ARM branch reaches it and the 8-byte form replaces the 12-byte one with an address word.
        kind = in_range(offset, -0x3FFFFC, 0x400000) ? STUB_NEAR_THUMB_TO_ARM_V4T : STUB_ABS_THUMB_TO_ARM_V4T;
      }
    }
  } else if (arm_is_arm_branch_type(r_type)) {
    if (arm_is_pure_code(input_section)) warn_pure_code(input, input_section);
    if (type_of_branch == BRANCH_TARGET_THUMB) {
      arm_warn_interworking_off(sym_sec, sym_name, input, "ARM", "Thumb");
      // A plain jump cannot change state, so it needs a stub at any distance; a call in reach can
      // become BLX. BLX can address halfwords, hence a limit 2 above that of the ARM case below.
      const bool needed = !in_range(offset, -0x1FFFFF8, 0x2000006) || r_type == R_ARM_PLT32 ||
                          r_type == R_ARM_JUMP24 || (r_type == R_ARM_CALL && !blx);
      if (!needed) return STUB_NONE;
      if (pic)
        kind = blx ? STUB_PIC_ANY_TO_THUMB : STUB_PIC_ARM_TO_THUMB_V4T;
      else
        kind = blx ? STUB_ABS_ANY_MODE : STUB_ABS_ARM_TO_THUMB_V4T;
    } else {
      // The forward limit is the largest encodable displacement plus the PC bias: 0x1FFFFFC + 8 =
      // 0x2000004.
      if (in_range(offset, -0x1FFFFF8, 0x2000004)) return STUB_NONE;
      if (pic)
        kind = r_type == R_ARM_TLS_CALL ? STUB_PIC_TLS_ANY : nacl ? STUB_PIC_NACL : STUB_PIC_ANY_TO_ARM;
      else
        kind = nacl ? STUB_ABS_NACL : STUB_ABS_ANY_MODE;
    }
  } else {
    return STUB_NONE;
  }
  *branch_type = type_of_branch;
  return kind;
}

// Builds the key of a stub in the stub table. The leader's id comes first, so that groups get
// stubs of their own, and the addend and kind keep different uses of one symbol apart. The caller
// owns the result and releases it with free; null means memory ran out.
char *arm_make_stub_name(const asection *leader, const asection *sym_sec, const elf32_arm_link_entry *h,
                         const Elf_Internal_Rela *rel, elf32_arm_stub_type kind) {
  // The addend is cut to 32 bits and printed as unsigned, so -4 appears as fffffffc and fits in 8
  // digits.
  const unsigned addend = static_cast<unsigned>(rel->r_addend);
  char *name;
  if (h != nullptr) {
    const char *symbol = h->elf.link_entry.root.key;
    // The 22 covers 8 digits of id, three separators, 8 digits of addend, 2 of kind and the final
    // null. A kind above 99 would no longer fit.
    const std::size_t length = std::strlen(symbol) + 22;
    name = static_cast<char *>(std::malloc(length));
    if (name == nullptr) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return nullptr;
    }
    std::snprintf(name, length, "%08x_%s+%x_%d", leader->id, symbol, addend, static_cast<int>(kind));
    return name;
  }
  // Four numbers of up to 8 hex digits, four separators, 2 digits of kind and the null: 32 + 4 + 2
  // + 1 = 39.
  constexpr std::size_t kLength = 39;
  name = static_cast<char *>(std::malloc(kLength));
  if (name == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  const unsigned r_type = static_cast<unsigned>(rel->r_info & 0xff);
  // TLS calls all go to the one trampoline, whatever their symbol.
  const unsigned index =
      r_type == R_ARM_TLS_CALL || r_type == R_ARM_THM_TLS_CALL ? 0 : static_cast<unsigned>(rel->r_info >> 8);
  std::snprintf(name, kLength, "%08x_%x:%x+%x_%d", leader->id, sym_sec != nullptr ? sym_sec->id : 0u, index,
                addend, static_cast<int>(kind));
  return name;
}

// Makes the name a stub is shown under, which says whether it changes state. It carries no group
// or addend, so it does not identify a stub as the hash key does. The memory comes from the owner
// handle, so it must not be passed to free.
const char *arm_make_stub_symbol_name(oxl *owner, const char *sym_name, unsigned r_type,
                                      arm_st_branch_type branch_type) {
  if (sym_name == nullptr) sym_name = "unnamed";
  const char *pattern = "__%s_veneer";
  if ((r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP19 || r_type == R_ARM_THM_JUMP24) &&
      branch_type == BRANCH_TARGET_ARM)
    pattern = "__%s_from_thumb";
  else if ((r_type == R_ARM_CALL || r_type == R_ARM_JUMP24) && branch_type == BRANCH_TARGET_THUMB)
    pattern = "__%s_from_arm";
  // The longest pattern adds 13 characters, "__" and "_from_thumb", plus the null, so 16 leaves
  // two to spare.
  const std::size_t length = std::strlen(sym_name) + 16;
  char *name = static_cast<char *>(oxl_handle_alloc(owner, length));
  if (name == nullptr) return nullptr;
  std::snprintf(name, length, pattern, sym_name);
  return name;
}
