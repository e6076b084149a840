// The output symbol buffer of the final link: every symbol of the output's
// .symtab is added here in .symtab order and in its file form, with its
// name entered in the future .strtab, and the whole buffer is written
// once the string table is finished and the names' offsets are put in.  Also the small services around it: unique local names,
// the section-index limit of dynamic symbols and the move of definitions
// into merged sections.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

// A name copied into the output's memory.
char *output_name_copy(oxl *output, std::size_t length) {
  return static_cast<char *>(oxl_handle_alloc(output, length + 1));
}

// A shared object's versioned name written with one '@' before its
// version however many it was read with: "f@@V2" becomes "f@V2".
const char *single_at_name(oxl *output, const char *name) {
  const char *first = std::strchr(name, '@');
  if (first == nullptr) return name;
  const char *last = std::strrchr(name, '@');
  if (first == last) return name;
  const std::size_t head = static_cast<std::size_t>(first - name);
  const std::size_t tail = std::strlen(last);
  char *copy = output_name_copy(output, head + tail);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, head);
  std::memcpy(copy + head, last, tail + 1);
  return copy;
}

// A local name made unique by a period and a hexadecimal counter kept per
// name: the first x is x.0, the seventeenth x.10.
const char *unique_local_name(elf_final_link_info *flinfo, const char *name) {
  auto *entry = reinterpret_cast<elf_local_name_entry *>(
      oxl_hash_find(&flinfo->local_name_table, name, true, true));
  if (entry == nullptr) return nullptr;
  if (entry->base_length == 0) entry->base_length = std::strlen(name);
  constexpr std::size_t counter_digits = 16;
  char *copy = output_name_copy(flinfo->output, entry->base_length + 1 + counter_digits);
  if (copy == nullptr) return nullptr;
  std::snprintf(copy, entry->base_length + 2 + counter_digits, "%.*s.%lx",
                static_cast<int>(entry->base_length), name,
                static_cast<unsigned long>(entry->counter));
  entry->counter++;
  return copy;
}

void note_osabi_feature(oxl *output, unsigned feature) {
  elf_data(output)->elf_flags |= feature << ELF_FLAGS_GNU_OSABI_SHIFT;
}

// Room for symbol number `count` in the output symbol buffer, and in the
// extended section-index table and the observer's copies when they are
// kept: each grows by doubling, the index table's new words zero.
bool fit_output_symbol(elf_final_link_info *flinfo, elf_link_global_state *htab, std::uint64_t count) {
  const std::uint64_t sym_size = elf_class_of(flinfo->output)->sym_size;
  const bool observed = flinfo->link_info->callbacks->observers.observe_output_symbol != nullptr;
  std::uint64_t capacity = htab->output_symbol_capacity;
  if (count >= capacity) {
    capacity = capacity != 0 ? capacity * 2 : 16;
    void *grown = oxl_heap_resize(htab->output_symbols, capacity * sym_size);
    if (grown == nullptr) return false;
    htab->output_symbols = grown;
    htab->output_symbol_capacity = capacity;
  }
  if (observed && count >= flinfo->observed_capacity) {
    void *grown = oxl_heap_resize(flinfo->observed_symbols, capacity * sizeof(Elf_Internal_Sym));
    if (grown == nullptr) return false;
    flinfo->observed_symbols = static_cast<Elf_Internal_Sym *>(grown);
    flinfo->observed_capacity = capacity;
  }
  if (flinfo->shndx_out != nullptr && count >= flinfo->shndx_capacity) {
    const bool pending = flinfo->shndx_out == ELF_SHNDX_OUT_PENDING;
    void *grown = oxl_heap_resize(pending ? nullptr : flinfo->shndx_out, capacity * sizeof(Elf_External_Sym_Shndx));
    if (grown == nullptr) return false;
    auto *table = static_cast<Elf_External_Sym_Shndx *>(grown);
    std::memset(table + flinfo->shndx_capacity, 0, (capacity - flinfo->shndx_capacity) * sizeof(Elf_External_Sym_Shndx));
    flinfo->shndx_out = table;
    flinfo->shndx_capacity = capacity;
  }
  return true;
}

}  // namespace

oxl_hash_entry *elf_new_local_name_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                         const char *name) {
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(elf_local_name_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = oxl_hash_base_entry_new(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *local = reinterpret_cast<elf_local_name_entry *>(entry);
  local->base_length = 0;
  local->counter = 0;
  return entry;
}

bool elf_relocate_symbol_into_merged_section(elf_link_hash_entry *h, void *output) {
  oxl_link_hash_entry *e = &h->link_entry;
  if (e->kind != OXL_LINK_DEFINED && e->kind != OXL_LINK_DEFWEAK) return true;
  asection *sec = e->ref.section;
  if (sec == nullptr || (sec->flags & SEC_MERGE) == 0 || sec->edit_kind != SEC_EDIT_MERGE ||
      elf_section_data(sec) == nullptr)
    return true;
  e->val.value = _oxl_map_offset_into_merged_section(static_cast<oxl *>(output), &sec,
                                                     elf_section_data(sec)->sec_info,
                                                     e->val.value);
  e->ref.section = sec;
  return true;
}

int elf_buffer_output_symbol(elf_final_link_info *flinfo, const char *name, Elf_Internal_Sym *sym,
                             asection *sec, elf_link_hash_entry *h) {
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  const elf_backend_data *bed = elf_backend_of(output);
  elf_link_global_state *htab = elf_link_table(info);
  OXL_ASSERT(elf_data(output)->symtab_section_index != 0);
  if (htab == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return 0;
  }

  if (bed->link_symbol_output != nullptr) {
    const int answer = bed->link_symbol_output(info, name, sym, sec, h);
    if (answer != 1) return answer;
  }

  if (elf_st_type(sym->st_info) == STT_GNU_IFUNC) note_osabi_feature(output, elf_gnu_osabi_ifunc);
  if (elf_st_bind(sym->st_info) == STB_GNU_UNIQUE) note_osabi_feature(output, elf_gnu_osabi_unique);

  std::uint32_t name_index = ELF_NO_SYMBOL_NAME;
  if (name != nullptr && *name != '\0') {
    if (h != nullptr && h->def_by_shared && h->version_kind == ELF_VERSION_VERSIONED) {
      name = single_at_name(output, name);
    } else if (h == nullptr && info->unique_local_names &&
               elf_st_bind(sym->st_info) == STB_LOCAL &&
               elf_st_type(sym->st_info) != STT_SECTION &&
               elf_st_type(sym->st_info) != STT_FILE) {
      name = unique_local_name(flinfo, name);
    }
    if (name == nullptr) return 0;
    const std::uint64_t index = _oxl_elf_strtab_insert(flinfo->symbol_names, name, false);
    if (index == ELF_STRTAB_FAILED) return 0;
    if (index >= ELF_NO_SYMBOL_NAME) {
      oxl_set_error(OXL_E_TOO_BIG);
      return 0;
    }
    name_index = static_cast<std::uint32_t>(index);
  }

  const std::uint64_t count = output->symcount;
  if (count >= 0xffffffffu) {
    oxl_set_error(OXL_E_TOO_BIG);
    return 0;
  }
  if (!fit_output_symbol(flinfo, htab, count)) return 0;
  Elf_Internal_Sym named = *sym;
  named.st_name = name_index;
  if (flinfo->observed_symbols != nullptr) flinfo->observed_symbols[count] = named;
  const elf_class_info *cls = elf_class_of(output);
  cls->write_symbol(output, &named, static_cast<oxl_byte *>(htab->output_symbols) + count * cls->sym_size,
                    flinfo->shndx_out != nullptr ? flinfo->shndx_out + count : nullptr);
  output->symcount = static_cast<std::uint32_t>(count + 1);
  return 1;
}

bool elf_check_section_index_limit(oxl *output, const Elf_Internal_Sym *sym) {
  if (sym->st_shndx < SHN_LORESERVE_16 || sym->st_shndx >= SHN_LORESERVE) return true;
  _oxl_emit_message("%pB: too many sections: %d (>= %d)", output,
                    static_cast<int>(output->section_count), static_cast<int>(SHN_LORESERVE_16));
  oxl_set_error(OXL_E_UNREPRESENTABLE);
  return false;
}

bool elf_flush_output_symbols(elf_final_link_info *flinfo) {
  oxl *output = flinfo->output;
  const std::uint64_t count = output->symcount;
  if (count == 0) return true;
  elf_file_data *data = elf_data(output);
  OXL_ASSERT(data->symtab_section_index != 0);
  elf_link_global_state *htab = elf_link_table(flinfo->link_info);
  if (htab == nullptr || htab->output_symbols == nullptr || count > htab->output_symbol_capacity) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  // Name offsets that would not fit a 32-bit st_name are refused rather
  // than written wrapped.
  if (!elf_strtab_fits_name_fields(flinfo->symbol_names)) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }

  // The symbols wait in their file form; only their names are settled now.
  const elf_class_info *cls = elf_class_of(output);
  const std::uint64_t bytes = count * cls->sym_size;
  auto *symbols = static_cast<oxl_byte *>(htab->output_symbols);
  const auto observe = flinfo->link_info->callbacks->observers.observe_output_symbol;
  const oxl_target_ops *t = output->xvec;
  for (std::uint64_t i = 0; i < count; i++) {
    oxl_byte *name_field = symbols + i * cls->sym_size;   // st_name leads in either class
    const auto index = static_cast<std::uint32_t>(t->hdr_get_u32(name_field));
    const auto offset =
        index == ELF_NO_SYMBOL_NAME
            ? 0
            : static_cast<std::uint32_t>(_oxl_elf_strtab_offset_of(flinfo->symbol_names, index));
    t->hdr_put_32(offset, name_field);
    if (observe != nullptr && flinfo->observed_symbols != nullptr) {
      Elf_Internal_Sym sym = flinfo->observed_symbols[i];
      sym.st_name = offset;
      observe(i, &sym);
    }
  }

  Elf_Internal_Shdr *hdr = &data->symbol_table_header;
  const bool written =
      oxl_move_to(output, static_cast<file_ptr>(hdr->sh_offset + hdr->sh_size), SEEK_SET) == 0 &&
      oxl_write_bytes(symbols, bytes, output) == static_cast<file_ptr>(bytes);
  if (written) hdr->sh_size += bytes;
  return written;
}
