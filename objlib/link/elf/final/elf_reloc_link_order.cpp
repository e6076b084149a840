// Relocations a link caller asks for that no input holds: each relocation
// order of an output section becomes one relocation appended to that
// section's REL or RELA block, against a section's symbol or a symbol of
// the link table.  For a type that keeps its addend in the contents the
// addend is stored there too.
#include <cstdlib>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

// The symbol index of a symbol order; an entry that is not defined here
// goes into *hash so that its .symtab index replaces 0 later.
std::uint64_t symbol_order_index(oxl *output, oxl_link_info *info, const char *name,
                                 oxl_vma *addend, elf_link_hash_entry **hash) {
  *hash = nullptr;
  elf_link_hash_entry *h =
      elf_entry(oxl_find_link_symbol_with_wrap(output, info, name, false, false, true));
  if (h == nullptr) {
    info->callbacks->report_reloc_without_symbol(info, name, nullptr, nullptr, 0);
    return 0;
  }
  const oxl_link_hash_entry *e = &h->link_entry;
  if ((e->kind == OXL_LINK_DEFINED || e->kind == OXL_LINK_DEFWEAK) && e->ref.section != nullptr &&
      e->ref.section->output_section != nullptr) {
    asection *os = e->ref.section->output_section;
    // The symbol's own value is expected in the addend already.
    *addend += os->vma + e->ref.section->output_offset;
    return static_cast<std::uint64_t>(os->target_index);
  }
  // It must reach .symtab even when stripping would drop it.
  h->output_symbol_index = -2;
  h->in_output_reloc = 1;
  *hash = h;
  return 0;
}

// Stores an in-place addend in the output section's contents.
bool store_contents_addend(oxl *output, oxl_link_info *info, asection *os, oxl_link_order *order,
                           const reloc_howto_type *howto, const char *name, oxl_vma addend) {
  const oxl_size_type size = howto->field_octets;
  auto *buffer = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(size));
  if (buffer == nullptr && size != 0) return false;
  switch (_oxl_relocate_contents(howto, output, addend, buffer)) {
    case OXL_RS_DONE: break;
    case OXL_RS_FIELD_OVERFLOW:
      info->callbacks->report_field_overflow(info, nullptr, name, howto->reloc_name, addend,
                                             nullptr, nullptr, 0);
      break;
    default:
      std::free(buffer);
      OXL_INTERNAL_ERROR("elf_reloc_link_order");
  }
  const unsigned units = oxl_bytes_per_unit(output, os);
  const bool stored = oxl_store_section_contents(
      output, os, buffer, static_cast<file_ptr>(order->offset * (units == 0 ? 1 : units)), size);
  std::free(buffer);
  return stored;
}

}  // namespace

bool elf_reloc_link_order(oxl *output, oxl_link_info *info, asection *output_section,
                          oxl_link_order *order) {
  link_order_reloc *request = order->reloc_request;
  const reloc_howto_type *howto =
      request != nullptr ? oxl_howto_for_code(output, request->code) : nullptr;
  if (howto == nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  oxl_vma addend = request->addend;

  elf_section_private *esd = elf_section_data(output_section);
  oxl_elf_section_reloc_data *block = esd->rel_block.hdr != nullptr ? &esd->rel_block : &esd->rela_block;
  if (block->hdr == nullptr) {
    // The counting pass gives every section with relocation orders a
    // block; without one there is nowhere to put the relocation.
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  const elf_class_info *cls = elf_class_of(output);
  const bool rel = block->hdr->sh_type == SHT_REL;
  const std::uint64_t entry_size = rel ? cls->rel_size : cls->rela_size;
  if (block->hdr->contents == nullptr ||
      !oxl_range_within(std::uint64_t{block->count} * entry_size, entry_size, block->hdr->sh_size)) {
    // More relocations than the counting pass made room for.
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }

  std::uint64_t index;
  elf_link_hash_entry *hash = nullptr;
  const char *name;
  if (order->order_kind == OXL_LINK_ORDER_SECTION_RELOC) {
    asection *target = request->target.section;
    name = target != nullptr ? target->name : "";
    index = target != nullptr ? static_cast<std::uint64_t>(target->target_index) : 0;
    OXL_ASSERT(index != 0);
  } else {
    name = request->target.name;
    index = symbol_order_index(output, info, name, &addend, &hash);
  }
  if (block->hashes != nullptr) block->hashes[block->count] = hash;

  if (howto->addend_in_contents && addend != 0 &&
      !store_contents_addend(output, info, output_section, order, howto, name, addend))
    return false;

  oxl_vma offset = order->offset;
  if (info->output_kind != OXL_OUTPUT_RELOCATABLE) offset += output_section->vma;
  Elf_Internal_Rela records[3] = {};
  const unsigned per_external = cls->internal_relocs_per_external;
  for (unsigned i = 0; i < per_external && i < 3; i++) records[i].r_offset = offset;
  const unsigned shift = cls->address_bits == 32 ? 8 : 32;
  records[0].r_info = (index << shift) | howto->reloc_number;

  oxl_byte *slot = block->hdr->contents + std::uint64_t{block->count} * entry_size;
  if (rel) {
    cls->write_rel(output, records, slot);
  } else {
    records[0].r_addend = static_cast<std::int64_t>(addend);
    cls->write_rela(output, records, slot);
  }
  block->count++;
  return true;
}
