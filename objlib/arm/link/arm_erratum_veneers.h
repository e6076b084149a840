// How the VFP11 and STM32L4XX workarounds make and resolve their veneers:
// the same steps over each one's own records, names and counters.
#pragma once

#include <cstdio>

#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"

// The names and places of one workaround's veneers.
struct arm_erratum_kind {
  const char *label;           // in messages: "VFP11" or "STM32L4XX"
  const char *section;         // the veneer section of the glue owner
  const char *entry_format;    // the veneer's symbol, by number
  const char *return_format;   // the symbol of the place it returns to
  const char *mapping_symbol;  // the kind of code of the veneers
  std::uint32_t veneer_type;   // the record type of a veneer
};

// Where one workaround keeps its records on a section.
template <typename Record>
struct arm_erratum_lists {
  Record *elf32_arm_section_extra::*list;
  std::uint32_t elf32_arm_section_extra::*count;
};

inline constexpr std::uint64_t ARM_ERRATUM_UNRESOLVED = ~std::uint64_t{0};

// The contents of SEC a scan reads, its mapping map sorted: the cached
// ones, or a copy left in *OWNED for the caller to free; NULL when they
// cannot be read.
const oxl_byte *arm_scan_contents(oxl *handle, asection *sec, oxl_byte **owned);

// Makes the veneer of BRANCH (the instruction at OFFSET of SEC): SIZE
// bytes at the end of the veneer section, its entry symbol there, its
// return symbol after the instruction and its record; the first veneer
// also marks the section's kind of code.  BYTES and NUMBER are the
// workaround's veneer bytes and counter.
template <typename Record>
bool arm_record_erratum_veneer(oxl_link_info *info, const arm_erratum_kind &kind, arm_erratum_lists<Record> lists,
                               Record *branch, asection *sec, std::uint64_t offset, std::uint64_t size,
                               std::uint64_t &bytes, std::uint32_t &number) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  asection *veneers =
      htab->glue_owner != nullptr ? oxl_find_linker_made_section(htab->glue_owner, kind.section) : nullptr;
  elf32_arm_section_extra *veneer_extra = arm_section_extra(veneers);
  if (veneer_extra == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  char name[32];
  std::snprintf(name, sizeof name, kind.entry_format, number);
  if (!arm_define_veneer_symbol(info, veneers, name, bytes, true)) return false;
  auto *veneer = static_cast<Record *>(oxl_handle_alloc(htab->glue_owner, sizeof(Record)));
  if (veneer == nullptr) return false;
  *veneer = {veneer_extra->*lists.list, ARM_ERRATUM_UNRESOLVED, branch, number, kind.veneer_type};
  veneer_extra->*lists.list = veneer;
  veneer_extra->*lists.count += 1;
  branch->peer = veneer;

  std::snprintf(name, sizeof name, kind.return_format, number);
  if (!arm_define_veneer_symbol(info, sec, name, offset + 4, true)) return false;
  if (bytes == 0 && (!arm_define_veneer_symbol(info, veneers, kind.mapping_symbol, 0, false) ||
                     !arm_add_mapping_entry(veneers, 0, kind.mapping_symbol[1])))
    return false;
  veneers->size += size;
  bytes += size;
  number += 1;
  return true;
}

// Once addresses are final: every branch of HANDLE learns where its veneer
// is, every veneer where it returns to.  False after a reported error
// when a symbol is missing; that record stays unresolved and unwritten.
// NUMBER is the workaround's veneer counter: while no veneer was made, no
// section holds a record, and the sections are not walked.
template <typename Record>
bool arm_resolve_erratum_veneers(oxl *handle, oxl_link_info *info, const arm_erratum_kind &kind,
                                 arm_erratum_lists<Record> lists, std::uint32_t elf32_arm_link_state::*number) {
  const elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE || htab == nullptr || htab->*number == 0 || !arm_is_arm_elf(handle))
    return true;
  bool ok = true;
  char name[32];
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
    elf32_arm_section_extra *extra = arm_section_extra(sec);
    if (extra == nullptr) continue;
    for (Record *rec = extra->*lists.list; rec != nullptr; rec = rec->next) {
      if (rec->peer == nullptr) continue;
      const bool veneer = rec->type == kind.veneer_type;
      std::snprintf(name, sizeof name, veneer ? kind.return_format : kind.entry_format,
                    veneer ? rec->word : rec->peer->word);
      if (!arm_veneer_symbol_address(info, name, &rec->peer->address)) {
        arm_link_error(info, "%X%pB: unable to find %s veneer `%s'\n", handle, kind.label, name);
        ok = false;
      }
    }
  }
  return ok;
}
