// The e_flags word of ARM files: copying it to an output, merging linked
// inputs into it, setting it on request and printing it.
#include <cstdio>
#include <cstring>

#include "objlib/arm/arm_arch.h"
#include "objlib/arm/elf32_arm.h"

namespace {

// Returns a reference into the ELF header, so assigning to the result changes the file's e_flags.
std::uint64_t &file_flags(oxl *handle) { return oxl_elf_data(handle)->header.flags; }

// The output-side "flags set" mark; a handle only read has none.
bool flags_are_set(const oxl *handle)
{
  const elf_output_state *out = oxl_elf_data(handle)->output_state;
  // Zero is a legal flags word, so "not set yet" needs a mark of its own instead of a test for 0.
  return out != nullptr && out->private_flags_set;
}

void mark_flags_set(oxl *handle)
{
  // Without an output state there is nowhere to keep the mark, and flags_are_set goes on answering
  // false.
  if (elf_output_state *out = oxl_elf_data(handle)->output_state)
    out->private_flags_set = true;
}

bool uses_vxworks_record(const oxl *handle)
{
  return elf_backend_of(handle)->os_variant == kArmVxWorksVariant;
}

// Whether an input's first section, glue sections aside, is loaded code
// with contents: only such inputs have flags worth checking.
bool first_section_is_code(const oxl *handle)
{
  constexpr flagword kCode = SEC_LOADABLE | SEC_EXECUTABLE | SEC_FILE_CONTENTS;
  for (const asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
    if (std::strcmp(sec->name, ".glue_7") == 0 || std::strcmp(sec->name, ".glue_7t") == 0)
      continue;
    // The first section that is not glue decides alone, and it needs the three bits together. With
    // .glue_7 followed by .text, .text is the one looked at.
    return (sec->flags & kCode) == kCode;
  }
  return false;
}

bool eabi_versions_compatible(unsigned in, unsigned out)
{
  // Versions 4 and 5 can be mixed in either direction; other versions must be equal, so 3 against
  // 5 fails.
  return in == out || (in == 4 && out == 5) || (in == 5 && out == 4);
}

} // namespace

// Compares flags words that have no EABI version, where the bits themselves describe the calling
// convention. Each mismatch is reported before returning, so the user sees the full list. Neither
// flags word is changed.
bool
arm_check_legacy_flags(oxl *ihandle, oxl *ohandle, std::uint64_t in_flags, std::uint64_t out_flags)
{
  bool ok = true;
  if ((in_flags & EF_ARM_APCS_26) != (out_flags & EF_ARM_APCS_26)) {
    _oxl_emit_message("error: %pB is compiled for APCS-%d, whereas target %pB uses APCS-%d", ihandle,
                      (in_flags & EF_ARM_APCS_26) ? 26 : 32, ohandle,
                      (out_flags & EF_ARM_APCS_26) ? 26 : 32);
    ok = false;
  }
  if ((in_flags & EF_ARM_APCS_FLOAT) != (out_flags & EF_ARM_APCS_FLOAT)) {
    if (in_flags & EF_ARM_APCS_FLOAT)
      _oxl_emit_message("error: %pB passes floats in float registers, whereas %pB passes them in "
                        "integer registers", ihandle, ohandle);
    else
      _oxl_emit_message("error: %pB passes floats in integer registers, whereas %pB passes them in "
                        "float registers", ihandle, ohandle);
    ok = false;
  }
  if ((in_flags & EF_ARM_VFP_FLOAT) != (out_flags & EF_ARM_VFP_FLOAT)) {
    _oxl_emit_message("error: %pB uses %s instructions, whereas %pB does not", ihandle,
                      (in_flags & EF_ARM_VFP_FLOAT) ? "VFP" : "FPA", ohandle);
    ok = false;
  }
  // VFP code without float-register arguments may mix with software FP.
  const bool vfp_soft_args = (in_flags & EF_ARM_VFP_FLOAT) && !(in_flags & EF_ARM_APCS_FLOAT);
  if ((in_flags & EF_ARM_SOFT_FLOAT) != (out_flags & EF_ARM_SOFT_FLOAT) && !vfp_soft_args) {
    if (in_flags & EF_ARM_SOFT_FLOAT)
      _oxl_emit_message("error: %pB uses software FP, whereas %pB uses hardware FP", ihandle, ohandle);
    else
      _oxl_emit_message("error: %pB uses hardware FP, whereas %pB uses software FP", ihandle, ohandle);
    ok = false;
  }
  // A difference in interworking only warns; ok is left as it is.
  if ((in_flags & EF_ARM_INTERWORK) != (out_flags & EF_ARM_INTERWORK)) {
    if (in_flags & EF_ARM_INTERWORK)
      _oxl_emit_message("warning: %pB supports interworking, whereas %pB does not", ihandle, ohandle);
    else
      _oxl_emit_message("warning: %pB does not support interworking, whereas %pB does", ihandle, ohandle);
  }
  return ok;
}

// Copies e_flags to an output that may already have some. The refusals come before the store, so a
// failed copy leaves the output's flags as they were.
bool
elf32_arm_copy_file_flags(oxl *ihandle, oxl *ohandle)
{
  if (!arm_is_arm_elf(ihandle) || !arm_is_arm_elf(ohandle))
    return true;

  std::uint64_t in_flags = file_flags(ihandle);
  const std::uint64_t out_flags = file_flags(ohandle);
  // Only words without an EABI version need reconciling, and only if the output was set before to
  // something else. In other cases the input's word replaces the output's directly.
  if (flags_are_set(ohandle) && arm_eabi_version(out_flags) == 0 && in_flags != out_flags) {
    if ((in_flags & EF_ARM_APCS_26) != (out_flags & EF_ARM_APCS_26))
      return false;
    if ((in_flags & EF_ARM_APCS_FLOAT) != (out_flags & EF_ARM_APCS_FLOAT))
      return false;
    if ((in_flags & EF_ARM_INTERWORK) != (out_flags & EF_ARM_INTERWORK)) {
      if (out_flags & EF_ARM_INTERWORK)
        _oxl_emit_message("warning: clearing the interworking flag of %pB because "
                          "non-interworking code in %pB has been linked with it", ohandle, ihandle);
      // The result may claim interworking only if both sides have it. The bit is dropped from the
      // local copy, which is what gets stored below; the warning is for the case where the output
      // loses it.
      in_flags &= ~EF_ARM_INTERWORK;
    }
    // Position independence follows the same rule: one side without it removes it from the result.
    if ((in_flags & EF_ARM_PIC) != (out_flags & EF_ARM_PIC))
      in_flags &= ~EF_ARM_PIC;
  }
  file_flags(ohandle) = in_flags;
  mark_flags_set(ohandle);
  return _oxl_elf_copy_file_data(ihandle, ohandle);
}

// The checks run from general to specific: byte order, attributes, then flags. The attributes are
// merged before the flags are looked at, so inputs that return early further down have still
// contributed theirs.
bool
arm_merge_file_flags_into(oxl *ihandle, oxl *ohandle, oxl_link_info *info)
{
  if (info != nullptr && !arm_link_byte_order_matches(ihandle, info))
    return false;
  if (!arm_is_arm_elf(ihandle) || !arm_is_arm_elf(ohandle))
    return true;
  if (!arm_merge_attributes_into(ihandle, ohandle, info))
    return false;

  const std::uint64_t in_flags = file_flags(ihandle);
  const std::uint64_t out_flags = file_flags(ohandle);
  const bool input_shared = (ihandle->flags & OXL_FILE_DYNAMIC) != 0;
  // BE8 marks a finished image whose code is already byte-swapped, so it cannot be linked again as
  // an object. Shared libraries are exempt because their code is not copied into the output.
  if (arm_eabi_version(in_flags) >= 4 && (in_flags & EF_ARM_BE8) != 0 && !input_shared) {
    _oxl_emit_message("error: %pB is already in final BE8 format", ihandle);
    return false;
  }

  if (!flags_are_set(ohandle)) {
    // An all-zero word does not claim the output, so a later input can still set it: 0 followed by
    // 0x5000000 gives 0x5000000.
    if (in_flags == 0)
      return true;
    file_flags(ohandle) = in_flags;
    mark_flags_set(ohandle);
    // The machine is taken over only while the output still has the default one of the same
    // architecture, so a more exact choice is not overwritten.
    if (oxl_handle_arch(ohandle) == oxl_handle_arch(ihandle) && ohandle->arch_info != nullptr
        && ohandle->arch_info->is_default)
      return ohandle->xvec->set_architecture(ohandle, oxl_handle_arch(ihandle), oxl_handle_mach(ihandle));
    return true;
  }

  // Comes before the equality test, so inputs with identical flags also get their machine
  // considered.
  oxl_arm_adopt_input_machine(ihandle, ohandle);

  if (in_flags == out_flags)
    return true;
  // An input that holds only data makes no calls that could disagree with the output. Shared
  // libraries are checked regardless.
  if (!input_shared && !first_section_is_code(ihandle))
    return true;

  const unsigned in_version = arm_eabi_version(in_flags);
  const unsigned out_version = arm_eabi_version(out_flags);
  if (!eabi_versions_compatible(in_version, out_version)) {
    _oxl_emit_message("error: source object %pB has EABI version %d, but target %pB has EABI "
                      "version %d", ihandle, static_cast<int>(in_version), ohandle,
                      static_cast<int>(out_version));
    return false;
  }
  // With an EABI version the attributes carry these details, so the old bits are compared only for
  // version 0. The test above means the output is then version 0 as well.
  if (in_version != 0 || uses_vxworks_record(ihandle) || uses_vxworks_record(ohandle))
    return true;
  return arm_check_legacy_flags(ihandle, ohandle, in_flags, out_flags);
}

// The first request decides. A later request for a different word leaves the stored flags as they
// are and still returns true; for version 0 it also prints a warning.
bool
elf32_arm_set_file_flags(oxl *handle, flagword flags)
{
  if (!arm_is_arm_elf(handle))
    return true;
  if (!flags_are_set(handle) || file_flags(handle) == flags) {
    file_flags(handle) = flags;
    mark_flags_set(handle);
    return true;
  }
  if (arm_eabi_version(flags) == 0) {
    if (flags & EF_ARM_INTERWORK)
      _oxl_emit_message("warning: not setting interworking flag of %pB since it has already been "
                        "specified as non-interworking", handle);
    else
      _oxl_emit_message("warning: clearing the interworking flag of %pB due to outside request",
                        handle);
  }
  return true;
}

void
arm_print_flags_text(FILE *out, std::uint64_t flags, unsigned osabi)
{
  // Collects the bits that the chosen version has explained. What is left after the switch is
  // described by the common part or reported as unrecognised, so a new flag printed in a case must
  // be added to that case's mask.
  std::uint64_t done = 0;
  const auto flag = [&](std::uint64_t bit, const char *text) {
    if (flags & bit)
      std::fputs(text, out);
  };
  // For bits where the clear state means something too, so one of the two texts is printed in
  // either case.
  const auto either = [&](std::uint64_t bit, const char *set, const char *clear) {
    std::fputs((flags & bit) ? set : clear, out);
  };

  std::fprintf(out, "private flags = 0x%lx:", static_cast<unsigned long>(flags));
  switch (arm_eabi_version(flags)) {
  case 0:
    flag(EF_ARM_INTERWORK, " [interworking enabled]");
    either(EF_ARM_APCS_26, " [APCS-26]", " [APCS-32]");
    either(EF_ARM_VFP_FLOAT, " [VFP float format]", " [FPA float format]");
    flag(EF_ARM_APCS_FLOAT, " [floats passed in float registers]");
    flag(EF_ARM_PIC, " [position independent]");
    flag(EF_ARM_NEW_ABI, " [new ABI]");
    flag(EF_ARM_OLD_ABI, " [old ABI]");
    flag(EF_ARM_SOFT_FLOAT, " [software FP]");
    // The sum of the eight bits tested above. It includes the position independent bit, which
    // keeps the common part from printing it a second time.
    done = 0x7bc;
    break;
  case 1:
    std::fputs(" [Version1 EABI]", out);
    either(EF_ARM_SYMSARESORTED, " [sorted symbol table]", " [unsorted symbol table]");
    done = 0x4;
    break;
  case 2:
    std::fputs(" [Version2 EABI]", out);
    either(EF_ARM_SYMSARESORTED, " [sorted symbol table]", " [unsorted symbol table]");
    flag(EF_ARM_DYNSYMSUSESEGIDX, " [dynamic symbols use segment index]");
    flag(EF_ARM_MAPSYMSFIRST, " [mapping symbols precede others]");
    // Bits 0x4, 0x8 and 0x10. The same bits have other meanings in version 0, which is why each
    // case has its own mask.
    done = 0x1c;
    break;
  case 3:
    // This version explains no bits of its own, so the mask stays 0.
    std::fputs(" [Version3 EABI]", out);
    break;
  case 4:
    std::fputs(" [Version4 EABI]", out);
    flag(EF_ARM_BE8, " [BE8]");
    flag(EF_ARM_LE8, " [LE8]");
    done = 0xc00000;
    break;
  case 5:
    std::fputs(" [Version5 EABI]", out);
    flag(EF_ARM_ABI_FLOAT_SOFT, " [soft-float ABI]");
    flag(EF_ARM_ABI_FLOAT_HARD, " [hard-float ABI]");
    flag(EF_ARM_BE8, " [BE8]");
    flag(EF_ARM_LE8, " [LE8]");
    // 0xc00000 for BE8 and LE8, plus 0x200 and 0x400 for the two float ABIs.
    done = 0xc00600;
    break;
  default:
    std::fputs(" <EABI version unrecognised>", out);
    break;
  }

  const std::uint64_t rest = flags & ~done;
  if (rest & EF_ARM_RELEXEC)
    std::fputs(" [relocatable executable]", out);
  if (rest & EF_ARM_PIC)
    std::fputs(" [position independent]", out);
  // FDPIC is marked in the OS ABI byte of the ELF header, not in e_flags.
  if (osabi == ELFOSABI_ARM_FDPIC)
    std::fputs(" [FDPIC ABI supplement]", out);
  // The mask leaves out the version byte at the top and the two bits just handled, 0x1 and 0x20.
  // For 0x5000240 the version 5 case explains 0x200, and the remaining 0x40 is reported.
  if (rest & 0xffffde)
    std::fputs(" <Unrecognised flag bits set>", out);
  std::fputc('\n', out);
}

bool
elf32_arm_print_file_flags(oxl *handle, void *stream)
{
  if (!arm_is_arm_elf(handle))
    return true;
  // The flags are listed even when the generic part stopped early, but
  // its failure is the answer: a dynamic string that cannot be found is
  // not a complete listing.
  const bool listed = _oxl_elf_print_file_data(handle, stream);
  const elf_file_header &hdr = oxl_elf_data(handle)->header;
  // The stream must be a FILE pointer, as the cast cannot check it.
  arm_print_flags_text(static_cast<FILE *>(stream), hdr.flags, hdr.ident[EI_OSABI]);
  return listed;
}

bool
elf32_arm_merge_file_flags(oxl *ihandle, oxl_link_info *info)
{
  // The output handle of a link is held by the link information record,
  // which only a linker driving the library fills; without one there is no
  // output to merge into.
  oxl *ohandle = arm_link_output_handle(info);
  if (ohandle == nullptr)
    return true;
  // The attributes are merged inside this call as well, so one call covers both.
  return arm_merge_file_flags_into(ihandle, ohandle, info);
}

// Merges the attributes alone, without the byte order and e_flags checks of
// elf32_arm_merge_file_flags. With no output handle it succeeds and does nothing.
bool
elf32_arm_merge_attributes(oxl *ihandle, oxl_link_info *info)
{
  oxl *ohandle = arm_link_output_handle(info);
  if (ohandle == nullptr)
    return true;
  return arm_merge_attributes_into(ihandle, ohandle, info);
}
