// The mapping maps of ARM sections: where a section switches between ARM
// code, Thumb code and data, read from an input's "$a", "$t" and "$d"
// symbols, added to as the linker emits its own, and sorted for the walks
// that go span by span.
#include <algorithm>
#include <cstring>
#include <memory>

#include "objlib/arm/arm_arch.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/link/elf/elf_string_reader.h"

bool arm_add_mapping_entry(asection *sec, std::uint64_t offset, char type) {
  elf32_arm_section_extra *extra = arm_section_extra(sec);
  if (extra == nullptr) return true;
  if (extra->map_count >= extra->map_capacity) {
    // A map released after its section was written takes no more.
    if (extra->map_capacity == ARM_MAP_CONSUMED) return true;
    const std::uint64_t capacity = extra->map_capacity == 0 ? 1 : std::uint64_t{extra->map_capacity} * 2;
    if (capacity >= ARM_MAP_CONSUMED) return false;
    // The map lives as long as the section's owner; growth leaves the old
    // array behind in the same memory.
    auto *grown = static_cast<arm_mapping_span *>(oxl_handle_alloc(sec->owner, capacity * sizeof(arm_mapping_span)));
    if (grown == nullptr) return false;
    if (extra->map_count != 0) std::memcpy(grown, extra->map, extra->map_count * sizeof(arm_mapping_span));
    extra->map = grown;
    extra->map_capacity = static_cast<std::uint32_t>(capacity);
  }
  extra->map[extra->map_count++] = {offset, type};
  return true;
}

void arm_sort_mapping_map(elf32_arm_section_extra *extra) {
  if (extra->map == nullptr) return;
  std::sort(extra->map, extra->map + extra->map_count, [](const arm_mapping_span &a, const arm_mapping_span &b) {
    return a.offset != b.offset ? a.offset < b.offset : a.type < b.type;
  });
}

void arm_release_mapping_map(elf32_arm_section_extra *extra) {
  extra->map = nullptr;
  extra->map_count = 0;
  extra->map_capacity = ARM_MAP_CONSUMED;
}

void oxl_elf32_arm_read_mapping_symbols(oxl *handle) {
  if (handle == nullptr || !arm_is_arm_elf(handle) || (handle->flags & OXL_FILE_DYNAMIC) != 0) return;
  Elf_Internal_Shdr *hdr = &elf_data(handle)->symbol_table_header;
  const std::uint64_t count = hdr->sh_info;
  if (count == 0) return;
  std::unique_ptr<Elf_Internal_Sym, decltype(&std::free)> owned(nullptr, &std::free);
  const Elf_Internal_Sym *syms = arm_input_local_symbols(handle);
  if (syms == nullptr) {
    owned.reset(oxl_elf_get_elf_syms(handle, hdr, count, 0, nullptr, nullptr, nullptr));
    syms = owned.get();
  }
  if (syms == nullptr) return;
  elf_string_reader names(handle, hdr->sh_link);
  for (std::uint64_t i = 0; i < count; i++) {
    const Elf_Internal_Sym &sym = syms[i];
    if (sym.st_info > 15) continue;  // not local
    asection *sec = oxl_elf_section_of_index(handle, sym.st_shndx);
    if (sec == nullptr) continue;
    const char *name = names.at(sym.st_name);
    if (name == nullptr || !oxl_arm_special_symbol_test(name, ARM_SPECIAL_SYM_MAPPING)) continue;
    if (!arm_add_mapping_entry(sec, sym.st_value, name[1])) return;
  }
}
