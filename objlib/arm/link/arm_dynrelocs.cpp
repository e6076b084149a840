// The run-time fix-ups every ARM relocation family records: a dynamic
// relocation appended to a relocation section the sizing reserved, an FDPIC
// .rofixup word, and an FDPIC function descriptor filled the first time a
// relocation reaches it.  Sizing counts every record; a record beyond the
// room it left means the count was wrong, and nothing is written past a
// section's end.
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"

namespace {

// The value of _GLOBAL_OFFSET_TABLE_ in the output, 0 without it.
oxl_vma got_symbol_value(const elf32_arm_link_state *table) {
  const elf_link_hash_entry *h = table->elf.got_symbol;
  if (h == nullptr) return 0;
  const asection *sec = h->link_entry.ref.section;
  if (sec == nullptr) return h->link_entry.val.value;
  return h->link_entry.val.value + elf_output_address(sec);
}

}  // namespace

bool arm_put_linker_word(oxl *output, asection *sec, std::uint64_t offset, std::uint32_t value) {
  if (sec->contents == nullptr || !oxl_range_within(offset, 4, sec->size)) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  output->xvec->put_32(value, sec->contents + offset);
  return true;
}

bool elf32_arm_add_dynreloc(oxl *output, oxl_link_info *info, asection *sreloc, const Elf_Internal_Rela *rel) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return false;
  // A static executable keeps its IFUNC relocations with the IPLT.
  if (!table->elf.dynamic_sections_made && (rel->r_info & 0xff) == R_ARM_IRELATIVE)
    sreloc = table->elf.iplt_reloc_section;
  const std::uint64_t entry = table->uses_rel ? 8 : 12;
  const std::uint64_t at = sreloc != nullptr ? std::uint64_t{sreloc->reloc_count} * entry : 0;
  if (sreloc == nullptr || sreloc->contents == nullptr || !oxl_range_within(at, entry, sreloc->size)) {
    _oxl_emit_message("%pB: internal error: %s has no room for a dynamic relocation", output,
                      "elf32_arm_add_dynreloc");
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (table->uses_rel)
    elf32_rel_to_external(output, rel, sreloc->contents + at);
  else
    elf32_rela_to_external(output, rel, sreloc->contents + at);
  sreloc->reloc_count++;
  return true;
}

bool arm_append_rofixup(oxl *output, asection *rofixup, oxl_vma address) {
  const std::uint64_t at = rofixup != nullptr ? std::uint64_t{rofixup->reloc_count} * 4 : 0;
  if (rofixup == nullptr || rofixup->contents == nullptr || !oxl_range_within(at, 4, rofixup->size)) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  output->xvec->put_32(address, rofixup->contents + at);
  rofixup->reloc_count++;
  return true;
}

bool arm_fdpic_write_funcdesc(oxl *output, oxl_link_info *info, std::int32_t *written, std::int64_t dynindx,
                              std::uint64_t offset, oxl_vma section_relative, oxl_vma entry) {
  if ((*written & 1) != 0) return true;
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return false;
  asection *got = table->elf.got_section;
  if (got == nullptr || got->contents == nullptr || !oxl_range_within(offset, 8, got->size)) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  const oxl_vma address = elf_output_address(got) + offset;
  std::uint32_t first, second;
  if (arm_output_is_pic(info)) {
    Elf_Internal_Rela rel{address, (static_cast<std::uint64_t>(dynindx) << 8) | R_ARM_FUNCDESC_VALUE, 0};
    if (!elf32_arm_add_dynreloc(output, info, table->elf.got_reloc_section, &rel)) return false;
    first = static_cast<std::uint32_t>(section_relative);
    second = 0xffffffffu;
  } else {
    if (!arm_append_rofixup(output, table->rofixup_section, address) ||
        !arm_append_rofixup(output, table->rofixup_section, address + 4))
      return false;
    first = static_cast<std::uint32_t>(entry);
    second = static_cast<std::uint32_t>(got_symbol_value(table));
  }
  if (!arm_put_linker_word(output, got, offset, first) || !arm_put_linker_word(output, got, offset + 4, second))
    return false;
  *written |= 1;
  return true;
}
