// The mapping maps of ARM sections: where a section switches between ARM
// code, Thumb code and data, read from an input's "$a", "$t" and "$d"
// symbols, added to as the linker emits its own, and sorted for the walks
// that go span by span.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "objlib/arm/arm_arch.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/link/elf/elf_string_reader.h"

bool arm_add_mapping_entry(asection *sec, std::uint64_t offset, char type) {
  elf32_arm_section_extra *extra = arm_section_extra(sec);
  if (extra == nullptr) return true;
  // A map released after its section was written takes no more (its
  // array is gone, and its count below its capacity).
  if (extra->map_capacity == ARM_MAP_CONSUMED) return true;
  if (extra->map_count >= extra->map_capacity) {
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

namespace {

// Asks for what the entry of local symbol I + 4 reads of its section to
// be fetched, in three steps whose pointers the step before fetched: the
// section header record of symbol I + 12, the section record it names for
// symbol I + 8, and the ARM record that names for symbol I + 4.  The
// symbols of a big input name sections whose records lie apart, and each
// entry would otherwise wait on the three in turn.
void fetch_mapping_sections_ahead(oxl *handle, const Elf_Internal_Sym *syms, std::uint64_t count,
                                  std::uint64_t i) {
  const elf_file_data *data = elf_data(handle);
  if (data->section_headers == nullptr) return;
  const auto header_of = [&](std::uint64_t k) -> const Elf_Internal_Shdr * {
    const unsigned index = syms[k].st_shndx;
    return index < data->section_count ? data->section_headers[index] : nullptr;
  };
  if (i + 12 < count) {
    if (const Elf_Internal_Shdr *hdr = header_of(i + 12)) __builtin_prefetch(&hdr->section);
  }
  if (i + 8 < count) {
    const Elf_Internal_Shdr *hdr = header_of(i + 8);
    if (hdr != nullptr && hdr->section != nullptr) __builtin_prefetch(&hdr->section->format_data);
  }
  if (i + 4 < count) {
    const Elf_Internal_Shdr *hdr = header_of(i + 4);
    if (hdr != nullptr && hdr->section != nullptr && hdr->section->format_data != nullptr) {
      const auto *extra = static_cast<const elf32_arm_section_extra *>(hdr->section->format_data);
      // The section's bit that says whether the record's rest is cleared,
      // which the ARM record's accessor tests, and the ARM fields read.
      __builtin_prefetch(reinterpret_cast<const char *>(hdr->section) + offsetof(asection, flags));
      __builtin_prefetch(&extra->map_count);
    }
  }
}

}  // namespace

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
    fetch_mapping_sections_ahead(handle, syms, count, i);
    const Elf_Internal_Sym &sym = syms[i];
    if (sym.st_info > 15) continue;  // not local
    asection *sec = oxl_elf_section_of_index(handle, sym.st_shndx);
    if (sec == nullptr) continue;
    const char *name = names.at(sym.st_name);
    if (name == nullptr || !oxl_arm_special_symbol_test(name, ARM_SPECIAL_SYM_MAPPING)) continue;
    if (!arm_add_mapping_entry(sec, sym.st_value, name[1])) return;
  }
}
