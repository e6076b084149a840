// The NaCl flavour of the ARM back end: executable segments end on a page
// filled with code fill, the file and program headers move into a
// read-only data segment placed first in the program-header table, and
// PLT entries sit at fixed places after a 64-byte header.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "objlib/arm/arm_arch.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"

namespace {

// The section flags of a NaCl code fill: alloc, load, read-only, code,
// made by the linker.
constexpr flagword kFillFlags =
    SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_NOT_WRITABLE | SEC_EXECUTABLE | SEC_MADE_BY_LINKER;
static_assert(kFillFlags == 0x10001b);

bool is_executable_segment(const elf_segment_plan *m) {
  if (m->flags_given) return (m->flags & PF_X) != 0;
  for (unsigned i = 0; i < m->section_count; i++)
    if ((m->sections[i]->flags & SEC_EXECUTABLE) != 0) return true;
  return false;
}

bool holds_only_read_only_data(const elf_segment_plan *m) {
  for (unsigned i = 0; i < m->section_count; i++) {
    const flagword f = m->sections[i]->flags;
    if ((f & SEC_NOT_WRITABLE) == 0 || (f & SEC_EXECUTABLE) != 0) return false;
  }
  return m->section_count > 0;
}

// A code-fill section from END to the next page boundary, which the final
// write fills with the architecture's code fill.
asection *make_code_fill(oxl *handle, const asection *last, std::uint64_t end, std::uint64_t bytes) {
  auto *fill = static_cast<asection *>(oxl_handle_alloc_zeroed(handle, sizeof(asection)));
  auto *data = static_cast<elf_section_private *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_section_private)));
  if (fill == nullptr || data == nullptr) return nullptr;
  fill->name = "";
  fill->vma = end;
  fill->lma = last->lma + last->size;
  fill->size = bytes;
  fill->flags = kFillFlags;
  fill->format_data = data;
  data->own_header.sh_type = SHT_PROGBITS;
  data->own_header.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  data->own_header.sh_addr = end;
  data->own_header.sh_size = bytes;
  return fill;
}

// Pads an executable segment that starts on a page and ends inside one, so
// that no data can follow its code on the page; false when memory runs out.
bool pad_code_segment(oxl *handle, elf_segment_plan **slot, std::uint64_t page) {
  elf_segment_plan *m = *slot;
  if (m->type != PT_LOAD || m->section_count == 0 || !is_executable_segment(m)) return true;
  const asection *first = m->sections[0];
  const asection *last = m->sections[m->section_count - 1];
  const std::uint64_t end = last->vma + last->size;
  if (page == 0 || first->vma % page != 0 || end % page == 0) return true;
  // A size the plan fixed cannot take the fill.
  if (m->mem_size_given) OXL_ASSERTION_FAILED();
  asection *fill = make_code_fill(handle, last, end, page - end % page);
  elf_segment_plan *copy = elf_new_segment_plan_entry(handle, m->section_count + 1);
  if (fill == nullptr || copy == nullptr) return false;
  const unsigned count = m->section_count;
  std::memcpy(copy, m, offsetof(elf_segment_plan, sections));
  std::memcpy(copy->sections, m->sections, count * sizeof(asection *));
  copy->sections[count] = fill;
  copy->section_count = count + 1;
  *slot = copy;
  return true;
}

// The bytes of every code fill of the output, at its file position.
bool write_code_fills(oxl *handle) {
  const bool big = handle->xvec->byteorder == OXL_ENDIAN_BIG;
  for (elf_segment_plan *m = elf_data(handle)->output_state->segment_map; m != nullptr; m = m->next) {
    if (m->type != PT_LOAD || m->section_count < 2) continue;
    asection *fill = m->sections[m->section_count - 1];
    if (fill->owner != nullptr) continue;
    if ((fill->flags & SEC_MADE_BY_LINKER) == 0 || (fill->flags & SEC_EXECUTABLE) == 0 || fill->size == 0) {
      OXL_ASSERTION_FAILED();
      continue;
    }
    auto make = handle->arch_info != nullptr && handle->arch_info->fill != nullptr ? handle->arch_info->fill
                                                                                 : oxl_arch_zero_fill;
    auto *bytes = static_cast<oxl_byte *>(make(fill->size, big, true));
    const bool ok = bytes != nullptr && oxl_move_to(handle, fill->filepos, SEEK_SET) == 0 &&
                    oxl_write_bytes(bytes, fill->size, handle) == static_cast<file_ptr>(fill->size);
    std::free(bytes);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool nacl_pad_code_segments(oxl *handle, oxl_link_info *info) {
  if (info != nullptr && info->user_segment_plan) return true;
  elf_output_state *out = elf_data(handle)->output_state;
  if (out == nullptr) return true;
  const elf_backend_data *bed = elf_backend_of(handle);
  std::uint64_t header_size;
  if (info != nullptr) {
    header_size = static_cast<std::uint64_t>(handle->xvec->header_size(handle, info));
  } else {
    std::uint64_t segments = 0;
    for (const elf_segment_plan *m = out->segment_map; m != nullptr; m = m->next) segments++;
    header_size = bed->class_info->ehdr_size + segments * bed->class_info->phdr_size;
  }
  const std::uint64_t page = bed->page_size_min;

  elf_segment_plan *first_load = nullptr;
  elf_segment_plan *header_segment = nullptr;
  for (elf_segment_plan **slot = &out->segment_map; *slot != nullptr; slot = &(*slot)->next) {
    if (!pad_code_segment(handle, slot, page)) return false;
    elf_segment_plan *m = *slot;
    if (m->type != PT_LOAD) continue;
    if (first_load == nullptr) {
      first_load = m;
    } else if (header_segment == nullptr && holds_only_read_only_data(m) && page != 0 &&
               m->sections[0]->lma % page >= header_size) {
      header_segment = m;
    }
  }
  if (header_segment == nullptr) return true;

  // The headers move out of the code into the read-only data segment;
  // segments stay in the order the plan gives them.
  elf_segment_plan *last_with_sections = nullptr;
  bool first_kept = false;
  for (elf_segment_plan **slot = &out->segment_map; *slot != nullptr;) {
    elf_segment_plan *m = *slot;
    if (m->type != PT_LOAD) {
      slot = &m->next;
      continue;
    }
    if (m->section_count == 0) {
      *slot = m->next;
      continue;
    }
    m->holds_file_header = 0;
    m->holds_program_headers = 0;
    m->unsorted_lma = 1;
    if (m == first_load) first_kept = true;
    last_with_sections = m;
    slot = &m->next;
  }
  header_segment->holds_file_header = 1;
  header_segment->holds_program_headers = 1;

  if (first_kept && last_with_sections != first_load && header_segment != first_load) {
    elf_segment_plan **slot = &out->segment_map;
    while (*slot != first_load) slot = &(*slot)->next;
    *slot = first_load->next;
    first_load->next = last_with_sections->next;
    last_with_sections->next = first_load;
  }
  return true;
}

bool elf32_arm_nacl_segment_map_adjust(oxl *handle, oxl_link_info *info) {
  return elf32_arm_add_exidx_segment(handle, info) && nacl_pad_code_segments(handle, info);
}

bool nacl_write_finish(oxl *handle) {
  if (!write_code_fills(handle)) {
    // The section headers cannot be written after a lost fill.
    elf_data(handle)->header.shoff = static_cast<std::uint64_t>(-1);
    return false;
  }
  return _oxl_elf_write_finish_default(handle);
}

bool elf32_arm_nacl_write_finish(oxl *handle) {
  oxl_arm_refresh_arch_note(handle, ".note.gnu.arm.ident");
  return nacl_write_finish(handle);
}

oxl_vma elf32_arm_plt_entry_value(oxl_vma index, const asection *plt, const arelent *) {
  return plt->vma + 64 + 16 * index;
}

bool nacl_headers_adjust(oxl *handle, oxl_link_info *info) {
  elf_file_data *data = elf_data(handle);
  bool user_plan = info != nullptr && info->user_segment_plan;
  if (!user_plan && data->program_headers != nullptr) {
    elf_segment_plan **head_slot = nullptr;
    unsigned head_index = 0;
    unsigned i = 0;
    for (elf_segment_plan **slot = &data->output_state->segment_map; *slot != nullptr; slot = &(*slot)->next, i++) {
      if (head_slot == nullptr) {
        if (data->program_headers[i].p_type == PT_LOAD && (*slot)->holds_file_header) {
          head_slot = slot;
          head_index = i;
        }
        continue;
      }
      const elf_segment_header &p = data->program_headers[i];
      if (p.p_type != PT_LOAD || p.p_vaddr >= data->program_headers[head_index].p_vaddr) continue;
      // The lower segment goes first, in the plan and in the table alike.
      elf_segment_plan *head = *head_slot, *found = *slot;
      elf_segment_plan *after_found = found->next;
      if (head->next == found) {
        *head_slot = found;
        found->next = head;
        head->next = after_found;
      } else {
        elf_segment_plan *after_head = head->next;
        *slot = head;
        head->next = after_found;
        *head_slot = found;
        found->next = after_head;
      }
      elf_segment_header moved = p;
      for (unsigned k = i; k > head_index; k--) data->program_headers[k] = data->program_headers[k - 1];
      data->program_headers[head_index] = moved;
      break;
    }
  }
  return _oxl_elf_adjust_headers_default(handle, info);
}
