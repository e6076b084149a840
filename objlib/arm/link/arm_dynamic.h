// What the ARM dynamic sizing and finishing share: the variant numbers and
// flags they test, the -2 GOT offset of a symbol whose only slot is a TLS
// descriptor, and the reservations of relocation records, fix-ups and PLT
// entries.
#pragma once

#include <cstdint>

#include "objlib/arm/link/arm_link.h"

// The GOT offset of a symbol whose TLS slot is a descriptor in .got.plt.
inline constexpr std::uint64_t kTlsDescOffset = static_cast<std::uint64_t>(-2);

// The size of one dynamic relocation record of the link: REL or RELA.
inline std::uint64_t arm_reloc_record_bytes(const elf32_arm_link_state *htab) { return htab->uses_rel ? 8 : 12; }

// COUNT records in a dynamic relocation section (an assertion report when
// the section is missing).
void arm_reserve_dynrelocs(oxl_link_info *info, asection *sreloc, std::uint64_t count);
// COUNT FDPIC fix-up words.
void arm_add_rofixups(elf32_arm_link_state *htab, std::uint64_t count);
// One PLT (or IPLT) entry with its GOT slot and relocation.
void arm_reserve_plt_slot(oxl_link_info *info, bool iplt, std::uint64_t *offset, arm_plt_info *arm_plt);
// The per-symbol step of the late sizing, and its walk over the link table.
bool allocate_dynrelocs_for_symbol(elf_link_hash_entry *h, oxl_link_info *info);
bool arm_allocate_dynrelocs_for_symbols(oxl_link_info *info);
