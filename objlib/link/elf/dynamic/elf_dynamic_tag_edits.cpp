// The edits of .dynamic while dynamic sections are sized: appending an
// entry, adding a DT_NEEDED library, and dropping the empty dynamic
// relocation sections with the PLT tags that would point at them.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// Entries reach .dynamic through one appender, which grows the section by one record per call; the
// library step calls it once the name has a .dynstr index and the dynamic sections exist. The
// dropping step works on the output's section list when sizes are known: it unlinks empty
// sections, squeezes the PLT tags out of the .dynamic bytes, and has the segment map built again.
// They share the link's global state, where dynamic_owner supplies the entry size and the byte
// layout.
void omit(asection *sec) {
  sec->flags |= SEC_OMIT_FROM_OUTPUT;
  sec->output_section = oxl_abs_section_ptr;
}

}  // namespace

bool _oxl_elf_append_dynamic_tag(oxl_link_info *info, std::uint64_t tag, std::uint64_t value) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (tag == elf_link_tag::REL || tag == elf_link_tag::RELA) htab->dynamic_relocs_present = 1;
  asection *dyn = htab->dynamic_section;
  if (dyn == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
    return false;
  }
  const elf_class_info *ci = elf_class_of(htab->dynamic_owner);
  const std::uint64_t old = dyn->size;
  // The block may move, so contents is replaced at once, while size grows after the entry is
  // written at the old end. With 16-byte entries and a size of 32, the block becomes 48 bytes and
  // the entry lands at offset 32. If realloc fails, the old block is still valid and attached.
  auto *grown = static_cast<oxl_byte *>(std::realloc(dyn->contents, old + ci->dyn_size));
  if (grown == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  dyn->contents = grown;
  const elf_dyn_entry entry{tag, value};
  ci->write_dynamic_entry(htab->dynamic_owner, &entry, grown + old);
  dyn->size = old + ci->dyn_size;
  return true;
}

// Returns 0 when a new entry was appended, 1 when the library was already listed, and -1 on
// failure.
int oxl_elf_add_needed_library(oxl *input, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr || !elf_choose_dynamic_owner(input, info)) return -1;
  const char *name = elf_data(input)->dt_needed_name;
  if (name == nullptr) name = input->filename;
  const std::uint64_t index = _oxl_elf_strtab_insert(htab->dynstr_table, name, false);
  if (index == static_cast<std::uint64_t>(-1)) return -1;
  // The insert above took one reference, so a count of 1 means a new string that no entry can name
  // yet. A higher count may come from another use of the same string, hence the search; finding no
  // match falls through to the append.
  if (_oxl_elf_strtab_refs_of(htab->dynstr_table, index) != 1 && htab->dynamic_section != nullptr &&
      htab->dynamic_section->contents != nullptr) {
    asection *dyn = htab->dynamic_section;
    const elf_class_info *ci = elf_class_of(htab->dynamic_owner);
    for (std::uint64_t off = 0; off + ci->dyn_size <= dyn->size; off += ci->dyn_size) {
      elf_dyn_entry e{};
      ci->read_dynamic_entry(htab->dynamic_owner, dyn->contents + off, &e);
      if (e.d_tag == DT_NEEDED && e.d_val == index) {
        // Gives back the reference the insert took, since no second entry will use it.
        _oxl_elf_strtab_unref(htab->dynstr_table, index);
        return 1;
      }
    }
  }
  if (!_oxl_elf_make_dynamic_link_sections(htab->dynamic_owner, info) ||
      !_oxl_elf_append_dynamic_tag(info, DT_NEEDED, index))
    return -1;
  return 0;
}

bool _oxl_elf_drop_empty_dynamic_relocs(oxl_link_info *info) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->dynamic_owner == nullptr || htab->dynamic_section == nullptr) return true;
  oxl *output = info->output_handle;
  // Both output sections are fetched before the loop because omit() repoints output_section at the
  // absolute section.
  asection *plt_out = htab->plt_section != nullptr ? htab->plt_section->output_section : nullptr;
  asection *pltrel_out =
      htab->plt_reloc_section != nullptr ? htab->plt_reloc_section->output_section : nullptr;
  bool stripped = false;
  bool plt_dropped = false;
  for (asection *sec = output->sections, *next = nullptr; sec != nullptr; sec = next) {
    // Read before the section can be unlinked from the list being walked.
    next = sec->next;
    if (sec->size != 0) continue;
    const bool reldyn = std::strcmp(sec->name, ".rela.dyn") == 0 || std::strcmp(sec->name, ".rel.dyn") == 0;
    const bool is_plt = plt_out != nullptr && sec == plt_out;
    const bool is_pltrel = pltrel_out != nullptr && sec == pltrel_out;
    if (!reldyn && !is_plt && !is_pltrel) continue;
    oxl_unlink_section(output, sec);
    stripped = true;
    if (reldyn) omit(sec);
    if (is_plt) {
      omit(htab->plt_section);
      plt_dropped = true;
    }
    if (is_pltrel) omit(htab->plt_reloc_section);
  }
  asection *dyn = htab->dynamic_section;
  if (plt_dropped && dyn->size != 0 && dyn->contents != nullptr) {
    const elf_class_info *ci = elf_class_of(htab->dynamic_owner);
    const std::uint64_t step = ci->dyn_size;
    // The size stays: what lies past END repeats the last entry.
    std::uint64_t end = dyn->size - dyn->size % step;
    for (std::uint64_t off = 0; off + step <= end;) {
      elf_dyn_entry e{};
      ci->read_dynamic_entry(htab->dynamic_owner, dyn->contents + off, &e);
      if (e.d_tag == elf_link_tag::PLTRELSZ || e.d_tag == elf_link_tag::PLTREL ||
          e.d_tag == elf_link_tag::JMPREL) {
        // With 16-byte entries, end 64 and a match at 16, the 32 bytes from 32 move down to 16 and
        // end becomes 48. The offset stays, because that slot now holds an entry not yet examined.
        std::memmove(dyn->contents + off, dyn->contents + off + step, end - off - step);
        end -= step;
        continue;
      }
      off += step;
    }
  }
  if (!stripped) return true;
  elf_output_state *os = elf_data(output)->output_state;
  // The existing map may still list an unlinked section, so it is discarded before the rebuild.
  if (os != nullptr) os->segment_map = nullptr;
  bool relayout = false;
  return _oxl_elf_build_segment_map(output, info, &relayout);
}
