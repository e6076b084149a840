// Synthetic "@plt" symbols for an ARM program or shared object.  ARM PLT
// entries differ in size (a Thumb prefix, short and long forms), so the
// entries are found by decoding the PLT itself, one per PLT relocation in
// order, and the walk stops at the first entry of a shape it does not know.
#include <cstdlib>
#include <cstring>
#include <new>

#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/elf/elf_support.h"

namespace {

constexpr std::uint32_t EF_ARM_BE8_FLAG = 0x00800000;
constexpr std::uint32_t kThumbOnlyHeader = 0xf8dfb500;
constexpr std::uint16_t kThumbBxPc = 0x4778;

// The code of the PLT: little-endian in BE8 images, else in the file's order.
struct plt_code {
  const oxl_byte *bytes;
  oxl_size_type size;
  bool little;

  std::uint32_t word(oxl_size_type at) const {
    const oxl_byte *p = bytes + at;
    return little ? p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24
                  : static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  }
  std::uint16_t half(oxl_size_type at) const {
    const oxl_byte *p = bytes + at;
    return static_cast<std::uint16_t>(little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
  }
  // The size of the entry at OFFSET, prefix included; 0 for an entry of an
  // unknown shape or one running past the end.
  oxl_size_type entry_size(oxl_size_type offset, bool thumb_only) const {
    if (thumb_only) return 16;
    if (offset > size || size - offset < 2) return 0;
    const oxl_size_type prefix = half(offset) == kThumbBxPc ? 4 : 0;
    if (size - offset < prefix + 4) return 0;
    const std::uint32_t w = word(offset + prefix) & 0xffffff00;
    if (w == 0xe28fc600) return prefix + 12;
    if (w == 0xe28fc200) return prefix + 16;
    return 0;
  }
};

// "+0x" and the addend's 32-bit value in hexadecimal without leading zeros.
std::size_t addend_text(oxl *handle, std::int64_t addend, char *out) {
  char digits[32];
  oxl_format_address(handle, digits, static_cast<std::uint32_t>(addend));
  const char *p = digits;
  while (p[0] == '0' && p[1] != '\0') p++;
  std::memcpy(out, "+0x", 3);
  const std::size_t n = std::strlen(p);
  std::memcpy(out + 3, p, n);
  return 3 + n;
}

const asymbol *target_of(const arelent &r) { return r.sym_ptr_ptr != nullptr ? *r.sym_ptr_ptr : nullptr; }

}  // namespace

long elf32_arm_make_plt_symbols(oxl *handle, long, asymbol **, long dynsymcount, asymbol **dynsyms, asymbol **ret) {
  *ret = nullptr;
  if (dynsymcount <= 0 || (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) == 0) return 0;
  asection *relplt = oxl_find_section(handle, ".rel.plt");
  if (relplt == nullptr || elf_section_data(relplt) == nullptr) return 0;
  const Elf_Internal_Shdr &hdr = elf_section_head_of(relplt)->own_header;
  if (hdr.sh_link != elf_data(handle)->dynsym_section_index || (hdr.sh_type != SHT_REL && hdr.sh_type != SHT_RELA))
    return 0;
  asection *plt = oxl_find_section(handle, ".plt");
  if (plt == nullptr) return 0;

  if (!elf_class_of(handle)->load_relocs(handle, relplt, dynsyms, true)) return -1;
  oxl_byte *contents = nullptr;
  if (!oxl_read_full_section(handle, plt, &contents)) return -1;
  struct contents_releaser {
    oxl_byte *p;
    ~contents_releaser() { std::free(p); }
  } release{contents};

  // The dynamic loading reads one record per sh_entsize bytes (it keeps
  // no count in the section, whose reloc_count stays 0).
  std::uint64_t count = hdr.sh_entsize != 0 ? hdr.sh_size / hdr.sh_entsize : 0;
  if (relplt->relocation == nullptr) count = 0;

  std::size_t size = count * sizeof(asymbol);
  for (std::uint64_t i = 0; i < count; i++) {
    const arelent &r = relplt->relocation[i];
    const asymbol *target = target_of(r);
    char text[40];
    size += (target != nullptr ? std::strlen(target->name) : 0) + sizeof "@plt";
    if (r.addend != 0) size += addend_text(handle, r.addend, text);
  }

  const int header = arm_plt_header_size_probe(handle, contents, plt->size);
  if (header < 0) {
    // No PLT0 this maker knows (an FDPIC or VxWorks PLT read as a plain one).
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return -1;
  }
  auto *block = static_cast<char *>(oxl_heap_alloc(size != 0 ? size : 1));
  if (block == nullptr) return -1;
  *ret = reinterpret_cast<asymbol *>(block);
  if (count == 0) return 0;

  const plt_code code{contents, plt->size,
                      (elf_data(handle)->header.flags & EF_ARM_BE8_FLAG) != 0 ||
                          handle->xvec->byteorder != OXL_ENDIAN_BIG};
  const bool thumb_only = code.word(0) == kThumbOnlyHeader;
  auto *syms = reinterpret_cast<asymbol *>(block);
  char *names = block + count * sizeof(asymbol);
  oxl_size_type offset = static_cast<oxl_size_type>(header);
  long made = 0;
  for (std::uint64_t i = 0; i < count; i++) {
    const oxl_size_type entry = code.entry_size(offset, thumb_only);
    const arelent &r = relplt->relocation[i];
    const asymbol *target = target_of(r);
    if (entry == 0 || target == nullptr) break;
    asymbol *s = new (&syms[made++]) asymbol(*target);
    s->flags |= SYM_SYNTHETIC;
    if ((s->flags & SYM_LOCAL) == 0) s->flags |= SYM_GLOBAL;
    s->section = plt;
    s->value = offset;
    s->udata.p = nullptr;
    s->name = names;
    const std::size_t len = std::strlen(target->name);
    std::memcpy(names, target->name, len);
    names += len;
    if (r.addend != 0) names += addend_text(handle, r.addend, names);
    std::memcpy(names, "@plt", sizeof "@plt");
    names += sizeof "@plt";
    offset += entry;
  }
  return made;
}
