// What the relocation of ARM sections writes into the interworking glue
// and BX veneers the link reserved before allocation: each entry is
// written on its first use, and the branch that needs it is sent there.
#include <cstdio>
#include <cstring>
#include <memory>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/core/core_internal.h"

namespace {

// ARM-to-Thumb glue entries, word by word.
constexpr std::uint32_t kLdrIpPc4 = 0xe59fc004;     // ldr ip, [pc, #4]
constexpr std::uint32_t kAddIpIpPc = 0xe08cc00f;    // add ip, ip, pc
constexpr std::uint32_t kBxIp = 0xe12fff1c;         // bx ip
constexpr std::uint32_t kLdrPcPcM4 = 0xe51ff004;    // ldr pc, [pc, #-4]
constexpr std::uint32_t kLdrIpPc0 = 0xe59fc000;     // ldr ip, [pc]
// BX veneer words; the register goes into each.
constexpr std::uint32_t kTstRegOne = 0xe3100001;    // tst rN, #1
constexpr std::uint32_t kMoveqPcReg = 0x01a0f000;   // moveq pc, rN
constexpr std::uint32_t kBxReg = 0xe12fff10;        // bx rN

// A glue section of the owner that can be written: it exists, has its
// contents and an output section.
asection *writable_glue_section(elf32_arm_link_state *htab, const char *name) {
  if (htab->glue_owner == nullptr) {
    OXL_ASSERTION_FAILED();
    return nullptr;
  }
  asection *sec = oxl_find_linker_made_section(htab->glue_owner, name);
  if (sec == nullptr || sec->contents == nullptr || sec->output_section == nullptr) {
    OXL_ASSERTION_FAILED();
    return nullptr;
  }
  return sec;
}

}  // namespace

bool arm_target_has_arm_nop(elf32_arm_link_state *table) {
  if (table == nullptr || table->output == nullptr) return false;
  const std::uint64_t arch = oxl_elf_obj_attr_int_value(table->output, ATTR_VENDOR_CPU, Tag_CPU_arch);
  if (arch > 22) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  return arch == 8 || arch == 9 || arch == 10 || arch == 14 || arch == 15 || arch == 22;
}

bool arm_interworking_is_off(const asection *sym_sec) {
  if (sym_sec == nullptr || sym_sec->owner == nullptr) return false;
  const oxl *owner = sym_sec->owner;
  if ((owner->flags & OXL_FILE_LINKER_MADE) != 0 || owner->xvec->flavour != OXL_FLAVOUR_ELF ||
      owner->format_data == nullptr)
    return false;
  // Only old-ABI objects (no EABI version) say whether they interwork.
  const std::uint64_t flags = elf_data(owner)->header.flags;
  return (flags & 0xfc000000u) == 0 && (flags & EF_ARM_INTERWORK) == 0;
}

void arm_warn_interworking_off(asection *sym_sec, const char *name, oxl *input, const char *from, const char *to) {
  if (!arm_interworking_is_off(sym_sec)) return;
  _oxl_emit_message("%pB(%s): warning: interworking not enabled; first occurrence: %pB: %s call to %s",
                    sym_sec->owner, name, input, from, to);
}

elf_link_hash_entry *arm_route_arm_call_via_glue(oxl_link_info *info, const char *name, oxl *input, oxl *output,
                                                 asection *sym_sec, oxl_vma value, asection *glue,
                                                 char **error_message) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr || glue == nullptr) return nullptr;
  std::unique_ptr<char[]> glue_symbol = arm_glue_name(name, "_from_arm");
  if (glue_symbol == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  oxl_link_hash_entry *found =
      oxl_find_link_symbol(&htab->elf.symbol_table, glue_symbol.get(), false, false, true);
  if (found == nullptr) {
    char *text = oxl_format_thread_message("unable to find %s glue '%s' for '%s'", "ARM", glue_symbol.get(), name);
    if (error_message != nullptr)
      *error_message = text != nullptr ? text : const_cast<char *>(oxl_error_text(OXL_E_SYSCALL));
    return nullptr;
  }
  elf_link_hash_entry *h = elf_entry(found);
  oxl_vma &offset = found->val.value;
  if ((offset & 1) != 0) {
    arm_warn_interworking_off(sym_sec, name, input, "ARM", "Thumb");
    offset &= ~oxl_vma{1};
    const bool pic = arm_output_is_pic(info) || htab->pic_veneers;
    const oxl_vma bytes = pic ? 16 : htab->blx_allowed ? 8 : 12;
    // The entry was reserved before allocation; it must lie inside the
    // section even when the reservation and the section disagree.
    if (!oxl_range_within(offset, bytes, glue->size) || offset + bytes > htab->arm_to_thumb_glue_bytes) {
      OXL_ASSERTION_FAILED();
      return h;
    }
    oxl_byte *at = glue->contents + offset;
    const oxl_vma glue_address = elf_output_address(glue) + offset;
    if (pic) {
      arm_store_insn32(htab, output, kLdrIpPc4, at);
      arm_store_insn32(htab, output, kAddIpIpPc, at + 4);
      arm_store_insn32(htab, output, kBxIp, at + 8);
      output->xvec->put_32((value - (glue_address + 12)) | 1, at + 12);
    } else if (htab->blx_allowed) {
      arm_store_insn32(htab, output, kLdrPcPcM4, at);
      output->xvec->put_32(value | 1, at + 4);
    } else {
      arm_store_insn32(htab, output, kLdrIpPc0, at);
      arm_store_insn32(htab, output, kBxIp, at + 4);
      output->xvec->put_32(value | 1, at + 8);
    }
  }
  return h;
}

bool arm_branch_to_arm_to_thumb_glue(oxl_link_info *info, const char *name, oxl *input, oxl *output,
                                     asection *input_section, oxl_byte *field, asection *sym_sec, oxl_vma offset,
                                     std::int64_t signed_addend, oxl_vma value, char **error_message) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  asection *glue = writable_glue_section(htab, ".glue_7");
  if (glue == nullptr) return false;
  elf_link_hash_entry *h =
      arm_route_arm_call_via_glue(info, name, input, output, sym_sec, value, glue, error_message);
  if (h == nullptr) return false;

  const oxl_vma glue_address = elf_output_address(glue) + h->link_entry.val.value;
  const oxl_vma place = elf_output_address(input_section) + offset;
  // The addend is in bytes and already holds the pipeline's 8 (-8 for a
  // plain call), as for every other ARM branch.
  const std::int64_t distance = static_cast<std::int64_t>(glue_address - place) + signed_addend;
  const std::uint32_t insn = static_cast<std::uint32_t>(input->xvec->get_u32(field));
  const std::uint32_t branch = (insn & 0xff000000u) | (static_cast<std::uint32_t>(distance >> 2) & 0x00ffffffu);
  output->xvec->put_32(branch, field);
  return true;
}

bool arm_v4bx_veneer_lookup(oxl_link_info *info, int reg, oxl_vma *address) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr || reg < 0 || reg > 14) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  asection *veneers = writable_glue_section(htab, ".v4_bx");
  if (veneers == nullptr) return false;
  std::uint64_t &slot = htab->bx_veneer_offsets[reg];
  const oxl_vma offset = slot & ~std::uint64_t{3};
  if ((slot & 2) == 0 || !oxl_range_within(offset, 12, veneers->size)) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  if ((slot & 1) == 0) {
    const std::uint32_t r = static_cast<std::uint32_t>(reg);
    oxl_byte *at = veneers->contents + offset;
    oxl *output = htab->output;
    // Code byte order, as the glue: the BE8 byte swap passes over both.
    arm_store_insn32(htab, output, kTstRegOne | (r << 16), at);
    arm_store_insn32(htab, output, kMoveqPcReg | r, at + 4);
    arm_store_insn32(htab, output, kBxReg | r, at + 8);
    slot |= 1;
  }
  *address = elf_output_address(veneers) + offset;
  return true;
}

oxl_vma arm_v4bx_veneer_address(oxl_link_info *info, int reg) {
  oxl_vma address = 0;
  return arm_v4bx_veneer_lookup(info, reg, &address) ? address : 0;
}
