// The final link's pass over .dynamic.  The sizing pass wrote the entries
// with the tags the output needs; the values that depend on the finished
// layout are filled in here, and spare DT_NULL entries take the relative
// relocation count and the packed relative relocations.
#include "objlib/link/elf/final/elf_dynamic_final_values.h"

#include <cstring>

#include "objlib/core/core_internal.h"

namespace {

namespace tag {
// The trailing underscore is needed because NULL is a standard macro.
constexpr std::uint64_t NULL_ = 0;
constexpr std::uint64_t HASH = 4;
constexpr std::uint64_t STRTAB = 5;
constexpr std::uint64_t SYMTAB = 6;
constexpr std::uint64_t RELA = 7;
constexpr std::uint64_t RELASZ = 8;
constexpr std::uint64_t INIT = 12;
constexpr std::uint64_t FINI = 13;
constexpr std::uint64_t REL = 17;
constexpr std::uint64_t RELSZ = 18;
constexpr std::uint64_t INIT_ARRAY = 25;
constexpr std::uint64_t FINI_ARRAY = 26;
constexpr std::uint64_t INIT_ARRAYSZ = 27;
constexpr std::uint64_t FINI_ARRAYSZ = 28;
constexpr std::uint64_t PREINIT_ARRAY = 32;
constexpr std::uint64_t PREINIT_ARRAYSZ = 33;
constexpr std::uint64_t RELRSZ = 35;
constexpr std::uint64_t RELR = 36;
constexpr std::uint64_t RELRENT = 37;
constexpr std::uint64_t GNU_HASH = 0x6ffffef5u;
constexpr std::uint64_t VERSYM = 0x6ffffff0u;
constexpr std::uint64_t RELACOUNT = 0x6ffffff9u;
constexpr std::uint64_t RELCOUNT = 0x6ffffffau;
constexpr std::uint64_t VERDEF = 0x6ffffffcu;
constexpr std::uint64_t VERNEED = 0x6ffffffeu;
}  // namespace tag

// Where an entry's value comes from.
enum class source : std::uint8_t { owner_section, output_section, output_size };

// Ties a dynamic tag to the section that supplies its value. The array sections appear twice, once
// for the address and once for the size.
struct section_tag {
  std::uint64_t d_tag;
  const char *name;
  source from;
};

constexpr section_tag kSectionTags[] = {
    {tag::HASH, ".hash", source::owner_section},
    {tag::STRTAB, ".dynstr", source::owner_section},
    {tag::SYMTAB, ".dynsym", source::owner_section},
    {tag::GNU_HASH, ".gnu.hash", source::owner_section},
    {tag::VERSYM, ".gnu.version", source::owner_section},
    {tag::VERDEF, ".gnu.version_d", source::owner_section},
    {tag::VERNEED, ".gnu.version_r", source::owner_section},
    {tag::INIT_ARRAY, ".init_array", source::output_section},
    {tag::FINI_ARRAY, ".fini_array", source::output_section},
    {tag::PREINIT_ARRAY, ".preinit_array", source::output_section},
    {tag::INIT_ARRAYSZ, ".init_array", source::output_size},
    {tag::FINI_ARRAYSZ, ".fini_array", source::output_size},
    {tag::PREINIT_ARRAYSZ, ".preinit_array", source::output_size},
};

// Returns false so that section_value() can report and fail in one statement.
bool missing_section(const char *name) {
  _oxl_emit_message("could not find section %s", name);
  oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

// The value of an entry that names a section: its address, or for the
// array sizes the size of the output section.
bool section_value(oxl *output, elf_link_global_state *table, const section_tag &row,
                   std::uint64_t *value) {
  if (row.from == source::output_size) {
    asection *o = oxl_find_section(output, row.name);
    if (o == nullptr) return missing_section(row.name);
    // An empty array only draws a warning; the zero is still stored and the link goes on.
    if (o->size == 0) _oxl_emit_message("warning: %s section has zero size", row.name);
    *value = o->size;
    return true;
  }
  // Linker-made sections are looked up in the object that owns them and may lie at an offset
  // inside their output section, so their address comes from elf_output_address(). The arrays are
  // looked up in the output itself, and the vma of the section found is the answer.
  asection *sec = row.from == source::owner_section
                      ? oxl_find_linker_made_section(table->dynamic_owner, row.name)
                      : oxl_find_section(output, row.name);
  asection *o = sec != nullptr ? sec->output_section : nullptr;
  // Here sec already is the output section, so it is used directly instead of following its
  // output_section.
  if (row.from == source::output_section && sec != nullptr) o = sec;
  // A section that was found but has no real output section counts as missing, since it has no
  // address to record.
  if (o == nullptr || oxl_is_abs_section(o)) return missing_section(row.name);
  // format_data is tested first because the ELF header is read through it.
  if (o->format_data != nullptr && elf_section_data(o)->own_header.sh_type == SHT_NOTE) {
    _oxl_emit_message("warning: section '%s' is being made into a note", row.name);
    oxl_set_error(OXL_E_UNREPRESENTABLE);
    return false;
  }
  *value = row.from == source::owner_section ? elf_output_address(sec) : o->vma;
  return true;
}

// DT_INIT and DT_FINI: the address of the named function when it is
// defined; otherwise the entry keeps its value.
void function_value(elf_link_global_state *table, const char *name, std::uint64_t *value) {
  if (name == nullptr) return;
  oxl_link_hash_entry *h = oxl_find_link_symbol(&table->symbol_table, name, false, false, true);
  // Returning without a store is what leaves the value written by the sizing pass in place.
  if (h == nullptr || (h->kind != OXL_LINK_DEFINED && h->kind != OXL_LINK_DEFWEAK)) return;
  asection *sec = h->ref.section;
  // A defined function whose section did not reach the output has no address, so the entry becomes
  // 0 instead of keeping its value.
  if (sec == nullptr || sec->output_section == nullptr) {
    *value = 0;
    return;
  }
  *value = h->val.value + sec->output_offset + sec->output_section->vma;
}

// DT_REL/DT_RELSZ and DT_RELA/DT_RELASZ: the lowest address and the total
// size of the output's loaded relocation sections of that type, without
// the PLT relocations where the back end keeps those apart.
void reloc_value(oxl *output, elf_link_global_state *table, std::uint64_t d_tag,
                 std::uint64_t *value) {
  // The address tag and the size tag of a type run the same scan, so the pair stays consistent;
  // only the last statement tells them apart.
  const bool rela = d_tag == tag::RELA || d_tag == tag::RELASZ;
  const std::uint32_t type = rela ? SHT_RELA : SHT_REL;
  elf_file_data *odata = elf_data(output);
  std::uint64_t size = 0;
  oxl_vma address = 0;
  // Index 0 is the reserved null section header in ELF.
  for (std::uint32_t i = 1; i < odata->section_count; i++) {
    const Elf_Internal_Shdr *hdr = odata->section_headers[i];
    if (hdr == nullptr || hdr->sh_type != type || (hdr->sh_flags & SHF_ALLOC) == 0) continue;
    size += hdr->sh_size;
    // Zero means that no address has been taken yet, so the first header sets it and later ones
    // can only lower it.
    if (address == 0 || address > hdr->sh_addr) address = hdr->sh_addr;
  }
  asection *plt_relocs = table->plt_reloc_section;
  if (elf_backend_flag(elf_backend_of(output), ELF_BE_DYNAMIC_RELSIZE_WITHOUT_PLT) &&
      plt_relocs != nullptr) {
    // With .rela.plt at 0x400, size 0x60, and .rela.dyn at 0x460, size 0x90, the scan gives 0x400
    // and 0xf0. Taking the PLT part out leaves size 0x90, and the start moves up to 0x460. If
    // nothing is left, the address becomes 0 as well.
    size -= plt_relocs->size;
    if (size == 0) address = 0;
    else if (plt_relocs->output_section != nullptr && address == elf_output_address(plt_relocs))
      address += plt_relocs->size;
  }
  *value = d_tag == tag::RELSZ || d_tag == tag::RELASZ ? size : address;
}

}  // namespace

// Returns false with an error set when the contents are absent or a named section cannot supply
// its value; entries before the failing one have already been rewritten by then.
bool elf_rewrite_dynamic_entries(oxl *output, oxl_link_info *info, elf_link_global_state *table,
                                 std::uint64_t relative_count, asection *sorted,
                                 std::uint64_t relr_entsize) {
  asection *dyn = table->dynamic_section;
  // An empty .dynamic is a success with nothing to do, and is tested first because it needs no
  // contents.
  if (dyn->size == 0) return true;
  if (dyn->contents == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  const elf_class_info *cls = elf_class_of(output);
  const oxl_size_type step = cls->dyn_size;
  // SHT_NULL stands for no usable type, and keeps the relative count from being written below.
  unsigned sorted_type = sorted != nullptr && sorted->format_data != nullptr
                             ? elf_section_data(sorted)->own_header.sh_type
                             : SHT_NULL;
  // off never exceeds the size, so the unsigned subtraction cannot wrap, and a tail shorter than
  // one entry is ignored. A zero step would loop forever and divide by zero below.
  for (oxl_size_type off = 0; step != 0 && dyn->size - off >= step; off += step) {
    oxl_byte *place = dyn->contents + off;
    elf_dyn_entry entry{};
    cls->read_dynamic_entry(output, place, &entry);
    switch (entry.d_tag) {
      case tag::NULL_:
        // The relative count has first claim on a spare entry. With five spare entries and both
        // features in use, the first takes the count, the next three take the packed relocation
        // entries and the fifth stays DT_NULL.
        if (relative_count != 0 && (sorted_type == SHT_REL || sorted_type == SHT_RELA)) {
          entry.d_tag = sorted_type == SHT_REL ? tag::RELCOUNT : tag::RELACOUNT;
          entry.d_val = relative_count;
          // Cleared so that the next DT_NULL does not receive the count again.
          relative_count = 0;
        } else if (relr_entsize != 0 && (dyn->size - off) / step >= 3) {
          asection *relr = table->relr_section;
          // The address, size and entry size are written together or not at all, which is why
          // three entries must remain from this one on.
          const elf_dyn_entry triple[3] = {{tag::RELR, elf_output_address(relr)},
                                           {tag::RELRSZ, relr->size},
                                           {tag::RELRENT, relr_entsize}};
          cls->write_dynamic_entry(output, &triple[0], place);
          cls->write_dynamic_entry(output, &triple[1], place + step);
          cls->write_dynamic_entry(output, &triple[2], place + 2 * step);
          relr_entsize = 0;
          // Two steps are added here and the loop adds the third, so the entries just written are
          // not read back and processed again.
          off += 2 * step;
          continue;
        } else {
          // A spare entry that could take neither ends the attempts: with both values zero, later
          // DT_NULL entries are left unchanged.
          relative_count = 0;
          relr_entsize = 0;
          continue;
        }
        break;
      case tag::INIT:
        // The current value is passed in and out, so writing the entry back changes nothing when
        // the function is not defined.
        function_value(table, info->init_function_name, &entry.d_val);
        break;
      case tag::FINI:
        function_value(table, info->fini_function_name, &entry.d_val);
        break;
      case tag::REL:
      case tag::RELSZ:
      case tag::RELA:
      case tag::RELASZ:
        reloc_value(output, table, entry.d_tag, &entry.d_val);
        break;
      default: {
        const section_tag *row = nullptr;
        for (const section_tag &r : kSectionTags)
          if (r.d_tag == entry.d_tag) row = &r;
        // Tags that no case or table row covers keep the bytes from the sizing pass; continue
        // skips the write.
        if (row == nullptr) continue;
        if (!section_value(output, table, *row, &entry.d_val)) return false;
        break;
      }
    }
    // Reached by the cases that break out of the switch; the entry goes back to the slot it was
    // read from, in the format of the output's ELF class.
    cls->write_dynamic_entry(output, &entry, place);
  }
  return true;
}
