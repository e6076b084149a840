// String tables and symbol tables: strings by section index and offset, raw
// symbols with their SHT_SYMTAB_SHNDX words, and whole symbol tables turned
// into elf_symbol_record arrays for the target vector's symbol slots.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

// Reads [offset, offset + size) of the file for the handle's life: mapped
// when large, else copied into handle memory. The range must lie within
// the file when its size is known, so a corrupt size can not drive a large
// allocation.
unsigned char *read_range_kept(oxl *handle, std::uint64_t offset, std::uint64_t size) {
  // A readable size of zero means the size is unknown, and the range check is then skipped.
  // Comparing size with filesize - offset, once offset is known to fit, avoids the wrap that
  // offset + size could suffer: in a 100-byte file, offset 90 with size 20 fails because 20 > 10.
  oxl_size_type filesize = oxl_readable_size(handle);
  if (filesize != 0 && (offset > filesize || size > filesize - offset)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  if (oxl_move_to(handle, static_cast<file_ptr>(offset), SEEK_SET) != 0) return nullptr;
  return static_cast<unsigned char *>(_oxl_map_range_persistent(handle, size));
}

// The same into a heap buffer the caller frees.
unsigned char *read_range_heap(oxl *handle, std::uint64_t offset, std::uint64_t size) {
  oxl_size_type filesize = oxl_readable_size(handle);
  if (filesize != 0 && (offset > filesize || size > filesize - offset)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  if (oxl_move_to(handle, static_cast<file_ptr>(offset), SEEK_SET) != 0) return nullptr;
  // An empty range still asks for one byte, so a null result here means that memory ran out and
  // not that there was nothing to read.
  auto *buf = static_cast<unsigned char *>(oxl_heap_alloc(size == 0 ? 1 : size));
  if (buf == nullptr) return nullptr;
  if (oxl_read_bytes(buf, size, handle) != static_cast<file_ptr>(size)) {
    // A short read counts as a truncated file, unless a failed system call was already recorded,
    // whose error says more.
    if (oxl_last_error() != OXL_E_SYSCALL) oxl_set_error(OXL_E_TRUNCATED);
    std::free(buf);
    return nullptr;
  }
  return buf;
}

// A string table of an archive member taken where the archive's walk has
// it mapped, when its last byte is the NUL that keeps every name inside
// it. Only a member the archive keeps among its open members takes it:
// the archive closes those before it lets go of its mapping, so the table
// lives as long as the handle. Anything else (a member not read through a
// mapping, a table without its NUL, which the caller mends in a copy) is
// left to the caller's copy.
const unsigned char *string_table_in_place(oxl *handle, std::uint64_t offset, std::uint64_t size) {
  if (handle->member_header == nullptr || handle->member_header->element_cache == nullptr) return nullptr;
  // Unlike the copying readers, this gives up when the file size is unknown, because nothing would
  // then bound the bytes handed out in place.
  oxl_size_type filesize = oxl_readable_size(handle);
  if (filesize == 0 || offset > filesize || size > filesize - offset) return nullptr;
  // The read at a given offset is tried first as it needs no seek; otherwise the position is moved
  // and the in-place read starts from there.
  const oxl_byte *bytes = oxl_read_in_place_at(handle, static_cast<file_ptr>(offset), size);
  if (bytes == nullptr) {
    if (oxl_move_to(handle, static_cast<file_ptr>(offset), SEEK_SET) != 0) return nullptr;
    bytes = oxl_read_in_place(handle, size);
  }
  // The index size - 1 needs a nonzero size, which oxl_elf_load_string_table checks before it
  // calls.
  return bytes != nullptr && bytes[size - 1] == 0 ? bytes : nullptr;
}

// The name of a section header for messages about that header.
const char *header_own_name(oxl *handle, unsigned index, unsigned offset) {
  elf_file_data *data = elf_data(handle);
  const Elf_Internal_Shdr *hdr = data->section_headers[index];
  // This stops a recursion. oxl_elf_string_at calls here to report a bad offset, and looking the
  // name up calls it again; if the section-name table's own name has the bad offset, that lookup
  // would fail the same way forever, so a fixed name ends it.
  if (index == data->header.shstrndx && offset == hdr->sh_name) return ".shstrtab";
  const char *name = oxl_elf_string_at(handle, data->header.shstrndx, hdr->sh_name);
  return name != nullptr ? name : "";
}

}  // namespace

// The header's contents field serves as the cache: the first call fills it and later calls return
// it at once. NULL comes back for a bad index, an empty table or a failed read.
char *oxl_elf_load_string_table(oxl *handle, unsigned index) {
  elf_file_data *data = elf_data(handle);
  if (data->section_headers == nullptr || index >= data->section_count) return nullptr;
  Elf_Internal_Shdr *hdr = data->section_headers[index];
  if (hdr == nullptr) return nullptr;
  if (hdr->contents != nullptr) return reinterpret_cast<char *>(hdr->contents);
  unsigned char *table = nullptr;
  if (hdr->sh_size != 0) {
    // Nothing writes into a table read from a file, so one in place is
    // as good as a copy.
    if (const unsigned char *in_place = string_table_in_place(handle, hdr->sh_offset, hdr->sh_size)) {
      // The const is dropped only to fit the field's type; these bytes belong to the archive's
      // mapping and must be neither written nor freed through the header.
      hdr->contents = const_cast<unsigned char *>(in_place);
      return reinterpret_cast<char *>(hdr->contents);
    }
    table = read_range_kept(handle, hdr->sh_offset, hdr->sh_size);
    if (table != nullptr && table[hdr->sh_size - 1] != 0) {
      _oxl_emit_message("%pB: string table [%u] is corrupt", handle, index);
      // Overwriting the last byte with NUL makes every string end inside the table, at the cost of
      // that one character. The table is still used after the message.
      table[hdr->sh_size - 1] = 0;
    }
  }
  // Clearing the size after a failed read keeps later calls from trying the read again: they find
  // sh_size zero and return NULL directly.
  if (table == nullptr) hdr->sh_size = 0;
  hdr->contents = table;
  return reinterpret_cast<char *>(table);
}

// Offset zero gives the empty string before the index is even looked at, so it succeeds for a
// missing table too. Other failures return NULL, and the result points into the table, so the
// caller must not free it.
const char *oxl_elf_string_at(oxl *handle, unsigned index, unsigned offset) {
  if (offset == 0) return "";
  elf_file_data *data = elf_data(handle);
  if (data->section_headers == nullptr || index >= data->section_count) return nullptr;
  Elf_Internal_Shdr *hdr = data->section_headers[index];
  if (hdr->contents != nullptr) {
    // Contents may have been set by something other than oxl_elf_load_string_table, so the closing
    // NUL is checked again here. Without it a name near the end could run past the buffer.
    if (hdr->sh_size == 0 || hdr->contents[hdr->sh_size - 1] != 0) return nullptr;
  } else {
    // Types from SHT_LOOS up are left to the system, processor or application, so they may hold
    // strings and are let through; below that only SHT_STRTAB is accepted.
    if (hdr->sh_type != SHT_STRTAB && hdr->sh_type < SHT_LOOS) {
      _oxl_emit_message("%pB: attempt to load strings from a non-string section (number %d)", handle,
                        static_cast<int>(index));
      return nullptr;
    }
    if (oxl_elf_load_string_table(handle, index) == nullptr) return nullptr;
  }
  // An offset equal to the size is already outside: a 20-byte table takes offsets up to 19.
  if (offset < hdr->sh_size) return reinterpret_cast<const char *>(hdr->contents) + offset;
  _oxl_emit_message("%pB: invalid string offset %u >= %lu for section `%s'", handle, offset,
                    static_cast<unsigned long>(hdr->sh_size), header_own_name(handle, index, offset));
  return nullptr;
}

std::uint64_t oxl_elf_quiet_string_limit(oxl *handle, unsigned index) {
  // All ones in 64 bits exceeds every 32-bit offset, so the comparison in
  // oxl_elf_string_lookup_is_quiet then holds for any of them.
  constexpr std::uint64_t kAny = ~std::uint64_t{0};
  elf_file_data *data = elf_data(handle);
  if (data->section_headers == nullptr || index >= data->section_count) return kAny;
  // Only a table not loaded yet or an offset past its end makes
  // oxl_elf_string_at load or report anything.
  const Elf_Internal_Shdr *hdr = data->section_headers[index];
  if (hdr->contents == nullptr) return 0;
  // For such a table oxl_elf_string_at returns NULL without a message, so failing lookups are
  // quiet as well. This must stay in step with the checks there.
  if (hdr->sh_size == 0 || hdr->contents[hdr->sh_size - 1] != 0) return kAny;
  return hdr->sh_size;
}

bool oxl_elf_string_lookup_is_quiet(oxl *handle, unsigned index, unsigned offset) {
  // Zero is tested apart because the limit is 0 for a table not loaded yet, while offset zero
  // never touches the table.
  return offset == 0 || offset < oxl_elf_quiet_string_limit(handle, index);
}

namespace {

// The string table and offset of a symbol's name: a nameless section
// symbol is named by its section.
void symbol_name_place(oxl *handle, const Elf_Internal_Shdr *symtab_hdr, const Elf_Internal_Sym *sym,
                       unsigned *table, unsigned *offset) {
  elf_file_data *data = elf_data(handle);
  *table = symtab_hdr->sh_link;
  *offset = sym->st_name;
  // The bound on st_shndx keeps reserved indices from being used to index the header table. They
  // were moved up when converted, 0xfff1 becoming 0xfffffff1, and so lie far above any section
  // count.
  if (sym->st_name == 0 && elf_st_type(sym->st_info) == STT_SECTION && sym->st_shndx < data->section_count) {
    *offset = data->section_headers[sym->st_shndx]->sh_name;
    *table = data->header.shstrndx;
  }
}

}  // namespace

bool oxl_elf_symbol_name_lookup_is_quiet(oxl *handle, const Elf_Internal_Shdr *symtab_hdr, const Elf_Internal_Sym *sym) {
  unsigned table, offset;
  // The table and offset come from the same helper that oxl_elf_name_of_symbol uses, so the answer
  // is about exactly the lookup that function will make.
  symbol_name_place(handle, symtab_hdr, sym, &table, &offset);
  return oxl_elf_string_lookup_is_quiet(handle, table, offset);
}

const char *oxl_elf_name_of_symbol(oxl *handle, Elf_Internal_Shdr *symtab_hdr, Elf_Internal_Sym *sym, asection *sec) {
  unsigned table, offset;
  symbol_name_place(handle, symtab_hdr, sym, &table, &offset);
  const char *name = oxl_elf_string_at(handle, table, offset);
  // A failed lookup becomes a fixed placeholder text, so callers can print or compare the name
  // without testing for NULL.
  if (name == nullptr) return oxl_corrupt_symbol_name;
  // A symbol still without a name takes that of the section passed in; elf32_load_symbol_table
  // passes none and so keeps the empty string.
  if (*name == '\0' && sec != nullptr) return sec->name;
  return name;
}

// Converts COUNT symbols from number FIRST. The result is OUT, or a heap array the caller frees
// when OUT is NULL, or a pointer into the handle's own dynamic symbols, which must not be freed.
// The two buffers are optional scratch space for the raw symbols and index words. NULL means
// failure, except when COUNT is zero and OUT is NULL.
Elf_Internal_Sym *oxl_elf_get_elf_syms(oxl *handle, Elf_Internal_Shdr *symtab_hdr, std::size_t count, std::size_t first,
                                       Elf_Internal_Sym *out, void *extsym_buf, Elf_External_Sym_Shndx *extshndx_buf) {
  if (handle->xvec->flavour != OXL_FLAVOUR_ELF)
    _oxl_fatal_internal_error("elf", __LINE__,
                              "Elf_Internal_Sym *oxl_elf_get_elf_syms(oxl *, Elf_Internal_Shdr *, size_t, size_t, "
                              "Elf_Internal_Sym *, void *, Elf_External_Sym_Shndx *)");
  if (count == 0) return out;
  elf_file_data *data = elf_data(handle);
  // Once the handle holds converted dynamic symbols they answer every request, and OUT is left
  // unfilled. Only a run reaching the end of the array is served: with 50 symbols, first 10 needs
  // count 40, and 39 is refused.
  if (data->dynamic_symbol_count != 0) {
    if (first <= data->dynamic_symbol_count && count == data->dynamic_symbol_count - first)
      return data->dynamic_symbols + first;
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }

  const elf_section_list_node *shndx = nullptr;
  // An index section names its symbol table through sh_link, so the match is made by comparing
  // header pointers.
  for (const elf_section_list_node *n = data->shndx_list; n != nullptr; n = n->next)
    if (n->hdr.sh_link < data->section_count && data->section_headers[n->hdr.sh_link] == symtab_hdr) {
      shndx = n;
      break;
    }
  // The static table's header kept in the file data may not be the one the section table points
  // to, so it falls back to the first index section. Other tables without a match get none.
  if (shndx == nullptr && symtab_hdr == &data->symbol_table_header) shndx = data->shndx_list;

  const elf_class_info *cls = elf_class_of(handle);
  // The product is formed in 128 bits because count can come from a corrupt header; anything above
  // 64 bits is refused before it is used as a size.
  unsigned __int128 bytes = static_cast<unsigned __int128>(count) * cls->sym_size;
  if (bytes >> 64 != 0) {
    oxl_set_error(OXL_E_TOO_BIG);
    return nullptr;
  }
  std::uint64_t amount = static_cast<std::uint64_t>(bytes);
  std::uint64_t start = static_cast<std::uint64_t>(first) * cls->sym_size;
  // Unsigned addition wraps, so a sum smaller than its first operand shows that the start lies
  // beyond the 64-bit range.
  if (symtab_hdr->sh_offset + start < symtab_hdr->sh_offset) {
    oxl_set_error(OXL_E_TOO_BIG);
    return nullptr;
  }

  // The raw bytes of the static and dynamic tables are read once and kept
  // with their headers.
  const unsigned char *esyms = nullptr;
  unsigned char *heap_syms = nullptr;
  bool whole_static = (symtab_hdr == &data->symbol_table_header || symtab_hdr == &data->dynamic_symbols_header) &&
                      extsym_buf == nullptr;
  if (whole_static) {
    if (symtab_hdr->contents == nullptr) {
      // A trailing partial record is dropped: with 16-byte records a size of 100 gives 96 bytes,
      // or six symbols.
      std::uint64_t whole = symtab_hdr->sh_size - symtab_hdr->sh_size % cls->sym_size;
      symtab_hdr->contents = read_range_kept(handle, symtab_hdr->sh_offset, whole);
      if (symtab_hdr->contents == nullptr) return nullptr;
    }
    // The kept bytes end at this rounded size, so the requested part is checked against it on
    // every call, including those that find the table already read.
    std::uint64_t whole = symtab_hdr->sh_size - symtab_hdr->sh_size % cls->sym_size;
    if (start > whole || amount > whole - start) {
      oxl_set_error(OXL_E_TRUNCATED);
      return nullptr;
    }
    esyms = symtab_hdr->contents + start;
  } else if (extsym_buf != nullptr) {
    oxl_size_type filesize = oxl_readable_size(handle);
    std::uint64_t off = symtab_hdr->sh_offset + start;
    if (filesize != 0 && (off > filesize || amount > filesize - off)) {
      oxl_set_error(OXL_E_TRUNCATED);
      return nullptr;
    }
    // The buffer gets the bytes from the file's view where there is one (a
    // section group's signature, one symbol, is read so for every group).
    if (const oxl_byte *in_view = oxl_bytes_in_view(handle, off, amount))
      std::memcpy(extsym_buf, in_view, amount);
    else if (oxl_move_to(handle, static_cast<file_ptr>(off), SEEK_SET) != 0 ||
             oxl_read_bytes(extsym_buf, amount, handle) != static_cast<file_ptr>(amount))
      return nullptr;
    esyms = static_cast<const unsigned char *>(extsym_buf);
  } else {
    // A table other than the two kept ones, asked for without a scratch buffer, is read for this
    // call alone. From here on each exit has to free heap_syms.
    heap_syms = read_range_heap(handle, symtab_hdr->sh_offset + start, amount);
    if (heap_syms == nullptr) return nullptr;
    esyms = heap_syms;
  }

  unsigned char *heap_shndx = nullptr;
  const unsigned char *eshndx = nullptr;
  if (shndx != nullptr && shndx->hdr.sh_size != 0) {
    // This bound keeps count * 4 below from wrapping in 64 bits.
    if (count > (std::uint64_t{1} << 62) - 1) {
      std::free(heap_syms);
      oxl_set_error(OXL_E_TOO_BIG);
      return nullptr;
    }
    // The index words run parallel to the symbols, four bytes each, so symbol 10 has its word at
    // byte 40 of the index section.
    std::uint64_t off = shndx->hdr.sh_offset + static_cast<std::uint64_t>(first) * 4;
    if (extshndx_buf != nullptr) {
      oxl_size_type filesize = oxl_readable_size(handle);
      if ((filesize != 0 && (off > filesize || count * 4 > filesize - off)) ||
          oxl_move_to(handle, static_cast<file_ptr>(off), SEEK_SET) != 0 ||
          oxl_read_bytes(extshndx_buf, count * 4, handle) != static_cast<file_ptr>(count * 4)) {
        std::free(heap_syms);
        return nullptr;
      }
      eshndx = extshndx_buf->est_shndx;
    } else {
      heap_shndx = read_range_heap(handle, off, count * 4);
      if (heap_shndx == nullptr) {
        std::free(heap_syms);
        return nullptr;
      }
      eshndx = heap_shndx;
    }
  }

  Elf_Internal_Sym *result = out;
  bool allocated = false;
  if (result == nullptr) {
    if (count > (std::uint64_t{1} << 59) - 1) {
      std::free(heap_syms);
      std::free(heap_shndx);
      oxl_set_error(OXL_E_TOO_BIG);
      return nullptr;
    }
    result = static_cast<Elf_Internal_Sym *>(oxl_heap_alloc(count * sizeof(Elf_Internal_Sym)));
    if (result == nullptr) {
      std::free(heap_syms);
      std::free(heap_shndx);
      return nullptr;
    }
    // Remembered so that a failed conversion frees only an array made here and never the caller's
    // OUT.
    allocated = true;
  }
  for (std::size_t k = 0; k < count; k++) {
    const void *word = eshndx != nullptr ? eshndx + 4 * k : nullptr;
    // One symbol that can not be converted fails the whole call. The message counts from the start
    // of the table, hence k + first, and the loop is left by break so that the frees below still
    // run.
    if (!cls->read_symbol(handle, esyms + k * cls->sym_size, word, &result[k])) {
      _oxl_emit_message("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", handle,
                        static_cast<unsigned long>(k + first));
      if (allocated) std::free(result);
      result = nullptr;
      break;
    }
  }
  // Both pointers are null unless this call read into the heap, so kept contents and the caller's
  // buffers are untouched.
  std::free(heap_syms);
  std::free(heap_shndx);
  return result;
}

// Builds the records in the handle's memory and returns how many symbols were made, or -1. The
// reserved symbol 0 is left out: a table of 5 entries returns 4 and fills 5 slots of RESULT, the
// last with NULL. RESULT may be NULL when only the count and the side effects are wanted.
long elf32_load_symbol_table(oxl *handle, asymbol **result, bool dynamic) {
  elf_file_data *data = elf_data(handle);
  const elf_backend_data *bed = elf_backend_of(handle);
  const elf_class_info *cls = bed->class_info;
  Elf_Internal_Shdr *hdr;
  Elf_Internal_Shdr *verhdr = nullptr;
  std::uint64_t count;
  // In this case oxl_elf_get_elf_syms returns the handle's own array, so the flag decides below
  // whether isyms is freed, besides where names, sections and versions come from.
  bool from_dynamic = data->dynamic_symbol_count != 0;

  if (!dynamic) {
    hdr = &data->symbol_table_header;
    count = hdr->sh_size / cls->sym_size;
  } else {
    // Version data is pending when a version section exists but its records are not parsed yet, or
    // when the dynamic data supplied definitions or needs and neither has been parsed. Testing
    // this avoids parsing twice.
    bool versions_pending = (data->verdef_section_index != 0 && data->version_definitions == nullptr) ||
                            (data->verneed_section_index != 0 && data->version_needs == nullptr) ||
                            ((data->dynamic_version_definitions != nullptr || data->dynamic_version_needs != nullptr) &&
                             data->version_definitions == nullptr && data->version_needs == nullptr);
    if (versions_pending && !_oxl_elf_read_versions(handle, false)) return -1;
    if (data->versym_section_index != 0) verhdr = &data->version_words_header;
    hdr = &data->dynamic_symbols_header;
    count = data->dynamic_symbol_count;
  }
  // For a dynamic table known only by its section header the count above is zero, so it is taken
  // from the size in 16-byte ELF32 records: 160 bytes give 10.
  if (count == 0) count = hdr->sh_size / 16;

  elf_symbol_record *records = nullptr;
  long made = 0;
  Elf_Internal_Sym *isyms = nullptr;
  unsigned char *versions = nullptr;
  if (count != 0) {
    isyms = oxl_elf_get_elf_syms(handle, hdr, count, 0, nullptr, nullptr, nullptr);
    if (isyms == nullptr) return -1;
    auto release_isyms = [&]() {
      if (!from_dynamic) std::free(isyms);
    };
    unsigned __int128 bytes = static_cast<unsigned __int128>(count) * sizeof(elf_symbol_record);
    if (bytes >> 63 != 0) {
      release_isyms();
      oxl_set_error(OXL_E_TOO_BIG);
      return -1;
    }
    // Zeroed memory leaves the version at 0 where no version words are read. The block belongs to
    // the handle, so the failure paths below do not free it.
    records = static_cast<elf_symbol_record *>(oxl_handle_alloc_zeroed(handle, static_cast<oxl_size_type>(bytes)));
    if (records == nullptr) {
      release_isyms();
      return -1;
    }

    // Version words are read only when the file has a version-symbol table.
    if (dynamic && verhdr != nullptr && !from_dynamic) {
      // Each symbol has one 2-byte version word, so 10 symbols need 20 bytes. A mismatch is only
      // reported, and the symbols are then loaded without versions.
      if (verhdr->sh_size / 2 != count) {
        _oxl_emit_message("%pB: version count (%ld) does not match symbol count (%ld)", handle,
                          static_cast<long>(verhdr->sh_size / 2), static_cast<long>(count));
      } else {
        versions = read_range_heap(handle, verhdr->sh_offset, verhdr->sh_size);
        if (versions == nullptr && verhdr->sh_size != 0) {
          release_isyms();
          return -1;
        }
      }
    }

    elf_symbol_record *rec = records;
    // ELF reserves symbol 0, so k starts at 1 while rec starts at the first record: symbol k lands
    // in records[k - 1].
    for (std::uint64_t k = 1; k < count; k++, rec++) {
      Elf_Internal_Sym *isym = &isyms[k];
      rec->internal_elf_sym = *isym;
      rec->symbol.owner = handle;
      if (from_dynamic)
        rec->symbol.name = data->dynamic_strings + isym->st_name;
      else
        rec->symbol.name = oxl_elf_name_of_symbol(handle, hdr, isym, nullptr);
      rec->symbol.value = isym->st_value;

      asection *sec;
      if (isym->st_shndx == SHN_ABS) {
        sec = oxl_abs_section_ptr;
      } else if (isym->st_shndx == SHN_COMMON) {
        sec = oxl_com_section_ptr;
        // For a common symbol ELF keeps the alignment in st_value, so the size is put in the
        // generic value instead. The alignment remains available in internal_elf_sym.
        rec->symbol.value = isym->st_size;
        if ((handle->flags & OXL_FILE_PLUGIN_INPUT) != 0) {
          // A plugin input gets a real section named COMMON, made for the first such symbol and
          // found again for the rest.
          sec = oxl_find_section(handle, "COMMON");
          if (sec == nullptr)
            sec = oxl_make_new_section_with_flags(
                handle, "COMMON", SEC_OCCUPIES_MEMORY | SEC_COMMON_SYMBOLS | SEC_OMIT_FROM_OUTPUT | SEC_ALWAYS_KEEP);
          if (sec == nullptr) {
            release_isyms();
            std::free(versions);
            return -1;
          }
        }
      } else if (isym->st_shndx == SHN_UNDEF) {
        sec = oxl_und_section_ptr;
      } else if (from_dynamic) {
        sec = elf_dynamic_symbol_section(handle, isym);
        // No section here fails the whole load, whereas an index without a section in the branch
        // below falls back to the absolute section.
        if (sec == nullptr) {
          release_isyms();
          std::free(versions);
          return -1;
        }
      } else {
        sec = oxl_elf_section_of_index(handle, isym->st_shndx);
        if (sec == nullptr) sec = oxl_abs_section_ptr;
      }
      rec->symbol.section = sec;
      // Linked files store addresses in st_value while the generic value is relative to the
      // section: 0x8049010 in a section at 0x8049000 becomes 0x10. Relocatable files already hold
      // section offsets.
      if ((handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0) rec->symbol.value -= sec->vma;

      flagword flags = 0;
      switch (elf_st_bind(isym->st_info)) {
        case STB_LOCAL:
          flags |= SYM_LOCAL;
          break;
        case STB_GLOBAL:
          // Undefined and common globals get no SYM_GLOBAL; the section chosen above already tells
          // what they are.
          if (isym->st_shndx != SHN_UNDEF && isym->st_shndx != SHN_COMMON) flags |= SYM_GLOBAL;
          break;
        case STB_WEAK:
          flags |= SYM_WEAK;
          break;
        case STB_GNU_UNIQUE:
          flags |= SYM_UNIQUE;
          break;
        default:
          break;
      }
      switch (elf_st_type(isym->st_info)) {
        case STT_OBJECT:
          flags |= SYM_OBJECT;
          break;
        case STT_FUNC:
          flags |= SYM_FUNCTION;
          break;
        case STT_SECTION:
          flags |= SYM_SECTION | SYM_DEBUG | SYM_SECTION_USED;
          break;
        case STT_FILE:
          flags |= SYM_FILE | SYM_DEBUG;
          break;
        case STT_COMMON:
          flags |= SYM_OBJECT | SYM_ELF_COMMON;
          break;
        case STT_TLS:
          flags |= SYM_THREAD_LOCAL;
          break;
        case STT_RELC:
          flags |= SYM_COMPLEX_RELOC;
          break;
        case STT_SRELC:
          flags |= SYM_SIGNED_COMPLEX_RELOC;
          break;
        case STT_GNU_IFUNC:
          flags |= SYM_IFUNC;
          break;
        default:
          break;
      }
      if (dynamic) flags |= SYM_DYNAMIC;
      rec->symbol.flags = flags;

      if (from_dynamic) {
        if (data->dynamic_version_words != nullptr) {
          std::uint16_t word;
          // Version words are indexed by the ELF symbol number k and not by the record's position,
          // because the table has a word for symbol 0 as well.
          elf_versym_from_external(handle, data->dynamic_version_words + 2 * k, &word);
          rec->version = word;
        }
      } else if (versions != nullptr) {
        elf_versym_from_external(handle, versions + 2 * k, &rec->version);
      }
      // The back end's hook runs once the name, value, section, flags and version are set, so it
      // can adjust the finished record.
      if (bed->fix_read_symbol != nullptr) bed->fix_read_symbol(handle, rec);
      made++;
    }
    // The count passed here still includes symbol 0, so the last of the allocated records is not
    // filled by the loop and stays zeroed.
    if (bed->fix_read_symbol_table != nullptr) bed->fix_read_symbol_table(handle, records, count);
    release_isyms();
    std::free(versions);
  }

  if (result != nullptr) {
    for (long k = 0; k < made; k++) result[k] = &records[k].symbol;
    // The closing NULL needs one slot beyond the symbols, which is the slot storage_for counts for
    // symbol 0.
    result[made] = nullptr;
  }
  return made;
}

namespace {

// Gives the bytes for N pointers of 8 bytes each. N includes symbol 0, which is never returned, so
// its slot holds the closing NULL.
long storage_for(oxl *handle, std::uint64_t n, std::uint64_t sh_size) {
  const elf_class_info *cls = elf_class_of(handle);
  if (n > static_cast<std::uint64_t>(INT64_MAX) / 8) {
    oxl_set_error(OXL_E_TOO_BIG);
    return -1;
  }
  // A table without even one whole record still needs room for the closing NULL.
  if (sh_size < cls->sym_size) return 8;
  // A handle open only for writing has no finished input to compare with, so the size check is
  // skipped.
  if (oxl_handle_writes(handle) && !oxl_handle_reads(handle)) return static_cast<long>(n * 8);
  oxl_size_type filesize = oxl_readable_size(handle);
  // An ELF32 symbol takes 16 bytes in the file and its pointer 8, so pointers larger than the file
  // prove a corrupt size. A claim of 1000 symbols needs 8000 bytes of pointers and fails for a
  // 6000-byte file, before the caller allocates anything.
  if (filesize != 0 && filesize < n * 8) {
    oxl_set_error(OXL_E_TRUNCATED);
    return -1;
  }
  return static_cast<long>(n * 8);
}

}  // namespace

long _oxl_elf_symtab_storage(oxl *handle) {
  const Elf_Internal_Shdr *hdr = &elf_data(handle)->symbol_table_header;
  return storage_for(handle, hdr->sh_size / elf_class_of(handle)->sym_size, hdr->sh_size);
}

long _oxl_elf_dynsym_storage(oxl *handle) {
  elf_file_data *data = elf_data(handle);
  const elf_class_info *cls = elf_class_of(handle);
  // A dynamic symbol section takes precedence; the count from the dynamic data serves only files
  // without one, and having neither is an invalid operation.
  if (data->dynsym_section_index != 0) {
    const Elf_Internal_Shdr *hdr = &data->dynamic_symbols_header;
    return storage_for(handle, hdr->sh_size / cls->sym_size, hdr->sh_size);
  }
  std::uint64_t n = data->dynamic_symbol_count;
  if (n == 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return -1;
  }
  return storage_for(handle, n, n * cls->sym_size);
}

long _oxl_elf_read_symbols(oxl *handle, asymbol **result) {
  long n = elf_class_of(handle)->load_symbols(handle, result, false);
  // A failed load leaves the earlier count in place.
  if (n >= 0) handle->symcount = static_cast<std::uint32_t>(n);
  return n;
}

long _oxl_elf_read_dynamic_symbols(oxl *handle, asymbol **result) {
  long n = elf_class_of(handle)->load_symbols(handle, result, true);
  // This counts the symbols returned, without symbol 0. It is distinct from dynamic_symbol_count,
  // which includes symbol 0 and steers oxl_elf_get_elf_syms, so the two must not be swapped.
  if (n >= 0) elf_data(handle)->dynamic_symcount = static_cast<std::uint64_t>(n);
  return n;
}

asymbol *_oxl_elf_alloc_symbol(oxl *handle) {
  // The whole ELF record is allocated though only its generic part is returned, so the ELF fields
  // exist for a symbol made this way too.
  auto *rec = static_cast<elf_symbol_record *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_symbol_record)));
  if (rec == nullptr) return nullptr;
  rec->symbol.owner = handle;
  return &rec->symbol;
}

void _oxl_elf_symbol_info(oxl *handle, asymbol *sym, oxl_symbol_info *info) { oxl_fill_symbol_info(handle, sym, info); }

bool _oxl_elf_is_local_label(oxl *, const char *name) {
  // The tests run left to right and stop at the first mismatch, so a name as short as "." is never
  // read past its NUL.
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (name[0] == '_' && name[1] == '.' && name[2] == 'L' && name[3] == '_') return true;
  // Exactly one digit must stand before the \x01 byte: L1 followed by it matches, L12 followed by
  // it does not.
  if (name[0] == 'L' && name[1] >= '0' && name[1] <= '9' && name[2] == '\x01') return true;
  return false;
}

Elf_Internal_Sym *oxl_elf_cached_local_symbol(elf_local_symbol_cache *cache, oxl *handle, std::uint64_t index) {
  // The low five bits choose one of 32 slots, so symbols 5 and 37 share a slot and replace each
  // other.
  unsigned slot = static_cast<unsigned>(index & 31);
  if (cache->owner == handle && cache->indx[slot] == index) return &cache->sym[slot];
  // Passing a buffer for one 16-byte ELF32 symbol makes oxl_elf_get_elf_syms read just that record
  // instead of loading and keeping the whole table.
  unsigned char esym[16];
  Elf_External_Sym_Shndx eshndx;
  Elf_Internal_Sym sym;
  if (oxl_elf_get_elf_syms(handle, &elf_data(handle)->symbol_table_header, 1, index, &sym, esym, &eshndx) == nullptr)
    return nullptr;
  // All slots are emptied when the cache changes to another handle, else an index left from the
  // old one would match with the wrong symbol. This waits until the read has succeeded, so a
  // failure leaves the cache as it was.
  if (cache->owner != handle) {
    for (auto &v : cache->indx) v = ~std::uint64_t{0};
    cache->owner = handle;
  }
  cache->indx[slot] = index;
  cache->sym[slot] = sym;
  // The pointer stays good only until another index with the same low five bits, or another
  // handle, reuses the slot.
  return &cache->sym[slot];
}
