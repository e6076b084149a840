// Loading the relocation cursor of one input section: the input's local
// symbols in host form and the section's relocations.  Both are kept on
// the input when the caller asks for it or the link's memory budget
// allows, so that garbage collection, which visits an input's sections
// one by one, converts its symbols once.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

void print_error(const oxl_link_info *info, const char *format) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format);
}

}  // namespace

std::uint64_t elf_cookie_symbol_count(const elf_reloc_cookie *cookie) {
  const elf_file_data *ed = elf_data(cookie->handle);
  const unsigned size = elf_class_of(cookie->handle)->sym_size;
  return size == 0 ? 0 : ed->symbol_table_header.sh_size / size;
}

bool elf_cookie_load_symbols(elf_reloc_cookie *cookie, oxl_link_info *info, oxl *handle,
                             bool keep_memory) {
  elf_file_data *ed = elf_data(handle);
  Elf_Internal_Shdr *symtab_hdr = &ed->symbol_table_header;
  cookie->handle = handle;
  cookie->sym_hashes = ed->sym_hashes;
  cookie->bad_symtab = (ed->elf_flags & ELF_FLAGS_BAD_SYMBOL_TABLE) != 0;
  const std::uint64_t count = elf_cookie_symbol_count(cookie);
  if (cookie->bad_symtab) {
    cookie->locsymcount = count;
    cookie->extsymoff = 0;
  } else {
    // A header that claims more locals than the table holds cannot name
    // them all: only the symbols really there are read.
    cookie->locsymcount = symtab_hdr->sh_info < count ? symtab_hdr->sh_info : count;
    cookie->extsymoff = cookie->locsymcount;
  }
  cookie->r_sym_shift = elf_class_of(handle)->address_bits == 32 ? 8 : 32;
  cookie->locsyms = ed->link_local_symbols;
  cookie->rels = cookie->rel = cookie->relend = nullptr;
  if (cookie->locsyms == nullptr && cookie->locsymcount != 0) {
    Elf_Internal_Sym *syms =
        oxl_elf_get_elf_syms(handle, symtab_hdr, cookie->locsymcount, 0, nullptr, nullptr, nullptr);
    if (syms == nullptr) {
      print_error(info, "%P%X: can not read symbols: %E\n");
      return false;
    }
    if (keep_memory || (info != nullptr && elf_keep_relocs_cached(info))) {
      const oxl_size_type bytes = cookie->locsymcount * sizeof(Elf_Internal_Sym);
      auto *kept = static_cast<Elf_Internal_Sym *>(oxl_handle_alloc(handle, bytes));
      if (kept != nullptr) {
        std::memcpy(kept, syms, bytes);
        ed->link_local_symbols = kept;
        if (info != nullptr) info->cache_bytes += 32 * cookie->locsymcount;
        std::free(syms);
        syms = kept;
      }
    }
    cookie->locsyms = syms;
  }
  return true;
}

bool elf_cookie_load_relocs(elf_reloc_cookie *cookie, oxl_link_info *info, asection *sec,
                            bool keep_memory) {
  if (!elf_cookie_load_symbols(cookie, info, sec->owner, keep_memory)) return false;
  if (sec->reloc_count == 0) return true;
  const bool keep = keep_memory || (info != nullptr && elf_keep_relocs_cached(info));
  Elf_Internal_Rela *rels =
      _oxl_elf_read_section_relocs(sec->owner, info, sec, nullptr, nullptr, keep);
  if (rels == nullptr) {
    elf_cookie_release(cookie, nullptr);
    return false;
  }
  cookie->rels = cookie->rel = rels;
  cookie->relend =
      rels + std::uint64_t{sec->reloc_count} * elf_class_of(sec->owner)->internal_relocs_per_external;
  return true;
}

void elf_cookie_release(elf_reloc_cookie *cookie, asection *sec) {
  if (sec != nullptr && cookie->rels != nullptr &&
      elf_section_data(sec)->cached_relocs != cookie->rels)
    std::free(cookie->rels);
  cookie->rels = cookie->rel = cookie->relend = nullptr;
  if (cookie->locsyms != nullptr && cookie->handle != nullptr &&
      elf_data(cookie->handle)->link_local_symbols != cookie->locsyms)
    std::free(cookie->locsyms);
  cookie->locsyms = nullptr;
}
