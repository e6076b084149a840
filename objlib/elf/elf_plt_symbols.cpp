// Synthetic symbols for the entries of a program's or shared object's PLT:
// one per PLT relocation, named after the symbol the entry reaches with
// "@plt" appended, so that listings and disassemblies can name the entries.

#include <cstdlib>
#include <cstring>
#include <new>

#include "objlib/elf/elf_support.h"

namespace {

const char *plt_relocs_name(const elf_backend_data *bed) {
  if (bed->plt_relocs_section_name != nullptr) return bed->plt_relocs_section_name;
  return elf_backend_flag(bed, ELF_BE_RELA_FOR_PLT_AND_COPIES) ? ".rela.plt" : ".rel.plt";
}

// The addend as it follows a name: "+0x" and its hexadecimal digits
// without leading zeros.
std::size_t addend_text(oxl *handle, oxl_vma addend, char *out) {
  char digits[32];
  oxl_format_address(handle, digits, addend);
  const char *p = digits;
  while (p[0] == '0' && p[1] != '\0') p++;
  std::memcpy(out, "+0x", 3);
  std::size_t n = std::strlen(p);
  std::memcpy(out + 3, p, n);
  return 3 + n;
}

}  // namespace

long _oxl_elf_make_plt_symbols(oxl *handle, long, asymbol **, long dynsymcount, asymbol **dynsyms, asymbol **ret) {
  *ret = nullptr;
  const elf_backend_data *bed = elf_backend_of(handle);
  if (dynsymcount <= 0 || (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) == 0 ||
      bed->plt_entry_value == nullptr)
    return 0;

  asection *relplt = oxl_find_section(handle, plt_relocs_name(bed));
  if (relplt == nullptr || elf_section_data(relplt) == nullptr) return 0;
  const Elf_Internal_Shdr &hdr = elf_section_data(relplt)->own_header;
  if (hdr.sh_link != elf_data(handle)->dynsym_section_index || (hdr.sh_type != SHT_REL && hdr.sh_type != SHT_RELA))
    return 0;
  asection *plt = oxl_find_section(handle, ".plt");
  if (plt == nullptr) return 0;

  const elf_class_info *cls = elf_class_of(handle);
  if (!cls->load_relocs(handle, relplt, dynsyms, true)) return -1;
  if (hdr.sh_entsize == 0 || relplt->relocation == nullptr) {
    void *empty = std::malloc(1);
    if (empty == nullptr) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return -1;
    }
    *ret = static_cast<asymbol *>(empty);
    return 0;
  }
  const std::uint64_t count = hdr.sh_size / hdr.sh_entsize;
  const unsigned step = cls->internal_relocs_per_external != 0 ? cls->internal_relocs_per_external : 1;

  // The room for each name is measured with the text written later, so the
  // names cannot outgrow the block whatever width addresses print in.
  std::size_t size = count * sizeof(asymbol);
  for (std::uint64_t i = 0; i < count; i += step) {
    const arelent &r = relplt->relocation[i];
    size += std::strlen((*r.sym_ptr_ptr)->name) + sizeof "@plt";
    char text[40];
    if (r.addend != 0) size += addend_text(handle, r.addend, text);
  }
  auto *block = static_cast<char *>(std::malloc(size != 0 ? size : 1));
  if (block == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return -1;
  }
  auto *syms = reinterpret_cast<asymbol *>(block);
  char *names = block + count * sizeof(asymbol);
  long made = 0;
  for (std::uint64_t i = 0; i < count; i += step) {
    const arelent &r = relplt->relocation[i];
    oxl_vma value = bed->plt_entry_value(i, plt, &r);
    if (value == ~oxl_vma{0}) continue;
    const asymbol *target = *r.sym_ptr_ptr;
    asymbol *s = new (&syms[made++]) asymbol(*target);
    s->flags |= SYM_SYNTHETIC;
    if ((s->flags & SYM_LOCAL) == 0) s->flags |= SYM_GLOBAL;
    s->section = plt;
    s->value = value - plt->vma;
    s->udata.p = nullptr;
    s->name = names;
    std::size_t len = std::strlen(target->name);
    std::memcpy(names, target->name, len);
    names += len;
    if (r.addend != 0) names += addend_text(handle, r.addend, names);
    std::memcpy(names, "@plt", sizeof "@plt");
    names += sizeof "@plt";
  }
  *ret = syms;
  return made;
}
