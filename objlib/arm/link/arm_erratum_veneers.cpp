// What the VFP11 and STM32L4XX workarounds share: the stretches of code
// their scans walk, the sections they look at, and the symbols that tie
// a replaced instruction to its veneer until addresses are known.
#include <cstring>

#include "objlib/arm/link/arm_erratum_veneers.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/elf/elf_backend.h"

std::vector<arm_code_run> arm_code_runs(const elf32_arm_section_extra *extra, std::uint64_t size, char type) {
  std::vector<arm_code_run> runs;
  if (extra == nullptr || extra->map == nullptr || extra->map_capacity == ARM_MAP_CONSUMED) return runs;
  for (std::uint32_t i = 0; i < extra->map_count; i++) {
    if (extra->map[i].type != type) continue;
    // Mapping symbols may lie anywhere an input says: a span never reaches
    // past the section's end.
    const std::uint64_t start = extra->map[i].offset;
    std::uint64_t end = i + 1 < extra->map_count ? extra->map[i + 1].offset : size;
    if (end > size) end = size;
    if (start >= end) continue;
    // A span of the same kind right after the last one continues it; any
    // other span in between breaks the code.
    if (!runs.empty() && runs.back().end == start)
      runs.back().end = end;
    else
      runs.push_back({start, end});
  }
  return runs;
}

bool arm_erratum_scans_section(asection *sec, const char *veneer_section_name) {
  if (sec == nullptr) return false;
  // A section made from an executable header is marked executable when it
  // is made, and the mark is never taken away: the section's flags, on the
  // line of the record a walk over the list reads anyway, turn away most
  // sections before the owner, the format data and the header are read.
  if ((sec->flags & SEC_EXECUTABLE) == 0) return false;
  if (sec->owner == nullptr || sec->format_data == nullptr || !arm_is_arm_elf(sec->owner)) return false;
  // The header and the section's own fields first: the ARM part of the
  // record (cleared on its first use) is fetched only for the code
  // sections the scans look at, not for every section of every input.
  const Elf_Internal_Shdr &hdr = elf_section_head_of(sec)->own_header;
  if (hdr.sh_type != SHT_PROGBITS || (hdr.sh_flags & SHF_EXECINSTR) == 0 ||
      (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0 || sec->edit_kind == SEC_EDIT_SYMBOLS_ONLY ||
      sec->output_section == nullptr || oxl_is_abs_section(sec->output_section) ||
      (veneer_section_name != nullptr && std::strcmp(sec->name, veneer_section_name) == 0))
    return false;
  const elf32_arm_section_extra *extra = elf32_arm_section_record(sec);
  return extra->map_count != 0 && extra->map_capacity != ARM_MAP_CONSUMED;
}

bool arm_define_veneer_symbol(oxl_link_info *info, asection *sec, const char *name, oxl_vma value, bool function) {
  if (oxl_find_link_symbol(info->link_symbols, name, false, false, false) != nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  oxl_link_hash_entry *entry = nullptr;
  const flagword flags = function ? SYM_LOCAL | SYM_FUNCTION : SYM_LOCAL;
  if (!_oxl_generic_link_add_one_symbol(info, sec->owner, name, flags, sec, value, nullptr, true, false, &entry) ||
      entry == nullptr)
    return false;
  elf_link_hash_entry *h = elf_entry(entry);
  h->elf_type = function ? STT_FUNC : STT_NOTYPE;
  const elf_backend_data *bed = elf_backend_of(info->output_handle);
  if (bed != nullptr && bed->symbol_make_local != nullptr)
    bed->symbol_make_local(info, h, true);
  else
    _oxl_elf_make_symbol_local(info, h, true);
  return true;
}

bool arm_veneer_symbol_address(oxl_link_info *info, const char *name, std::uint64_t *address) {
  oxl_link_hash_entry *entry = oxl_find_link_symbol(info->link_symbols, name, false, false, true);
  if (entry == nullptr || (entry->kind != OXL_LINK_DEFINED && entry->kind != OXL_LINK_DEFWEAK)) return false;
  asection *sec = entry->ref.section;
  if (sec == nullptr || sec->output_section == nullptr) return false;
  *address = sec->output_section->vma + sec->output_offset + entry->val.value;
  return true;
}

const oxl_byte *arm_scan_contents(oxl *handle, asection *sec, oxl_byte **owned) {
  *owned = nullptr;
  arm_sort_mapping_map(arm_section_extra(sec));
  if (sec->contents != nullptr) return sec->contents;
  return oxl_malloc_and_get_section(handle, sec, owned) ? *owned : nullptr;
}
