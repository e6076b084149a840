// ARM hooks that run whenever an ARM ELF file is opened: the per-file and
// per-section records, the machine, ARM section types and flags, the Thumb
// bit of symbol values, mapping symbols, and the small symbol queries of the
// debug readers.  The output-side mirrors of these hooks live here too.
#include <array>
#include <cstring>
#include <iterator>

#include "objlib/arm/arm_arch.h"
#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/elf32_arm.h"

namespace {

constexpr const char kArchNoteSection[] = ".note.gnu.arm.ident";
// Machines whose arch records recognition keeps at hand (all ARM machines).
constexpr std::size_t kCachedMachines = 64;

unsigned symbol_type(const Elf_Internal_Sym &sym) { return sym.st_info & 0xf; }
unsigned symbol_binding(const Elf_Internal_Sym &sym) { return sym.st_info >> 4; }
unsigned char with_type(unsigned char info, unsigned type)
{
  return static_cast<unsigned char>((info & 0xf0) | (type & 0xf));
}

// Machines by Tag_CPU_arch 0 to 22.  Values 18 to 20 (v8.1-A to v8.3-A) are
// valid architectures that the record list has no row of their own for:
// they take the closest record, "armv8-a", rather than no machine at all.
constexpr std::uint64_t cpu_arch_machines[] = {
  4, 5, 6, 8, 9, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
  23, 23, 23,
  27, 28,
};

} // namespace

bool
elf32_arm_init_object_data(oxl *handle)
{
  return oxl_elf_new_private_data(handle, sizeof(elf32_arm_file_data));
}

namespace {

// The ARM part of the new-section hook for a section that may be the
// architecture note or comes without its record.
[[gnu::noinline]] bool
arm_new_section_note_or_bare(oxl *handle, asection *sec)
{
  const char *name = sec->name;
  if (name != nullptr && name[0] == '.' && name[1] == 'n' && std::strcmp(name, kArchNoteSection) == 0
      && arm_is_arm_elf(handle))
    elf32_arm_data(handle)->arch_note_made = true;
  if (sec->format_data == nullptr) {
    void *extra = oxl_handle_alloc_zeroed(handle, sizeof(elf32_arm_section_extra));
    if (extra == nullptr)
      return false;
    sec->format_data = extra;
  }
  return _oxl_elf_on_new_section(handle, sec);
}

}  // namespace

bool
elf32_arm_on_new_section(oxl *handle, asection *sec)
{
  // Most sections (every one a reader makes, with its record, whose name
  // does not start ".n") are the ELF hook's alone; those made for headers
  // are finished here without a call.
  const char *name = sec->name;
  if (name == nullptr || name[0] != '.' || name[1] != 'n') {
    if (_oxl_elf_finish_header_section(handle, sec)) return true;
    if (sec->format_data != nullptr) return _oxl_elf_on_new_section(handle, sec);
  }
  return arm_new_section_note_or_bare(handle, sec);
}

std::uint64_t
elf32_arm_machine_from_cpu_arch(oxl *handle)
{
  const std::uint32_t arch = oxl_elf_obj_attr_int_value(handle, ATTR_VENDOR_CPU, Tag_CPU_arch);
  if (arch >= std::size(cpu_arch_machines))
    return 0;
  if (arch != 4)
    return cpu_arch_machines[arch];

  // v5TE is refined by the processor name, compared exactly.
  const char *name = oxl_elf_obj_attr_string_value(handle, ATTR_VENDOR_CPU, Tag_CPU_name);
  if (name == nullptr)
    return 9;
  if (std::strcmp(name, "IWMMXT2") == 0)
    return 13;
  if (std::strcmp(name, "IWMMXT") == 0)
    return 12;
  if (std::strcmp(name, "XSCALE") == 0) {
    switch (oxl_elf_obj_attr_int_value(handle, ATTR_VENDOR_CPU, Tag_WMMX_arch)) {
    case 1:
      return 12;
    case 2:
      return 13;
    default:
      return 10;
    }
  }
  return 9;
}

bool
elf32_arm_accept_object(oxl *handle)
{
  std::uint64_t machine = 0;
  if (elf32_arm_data(handle)->arch_note_made)
    machine = oxl_arm_machine_from_note(handle, kArchNoteSection);
  if (machine == 0)
    machine = elf32_arm_machine_from_cpu_arch(handle);
  // Every machine chosen above has a record, so this cannot fail; the file
  // is accepted whatever its flags say.  The records of the ARM machines
  // are found once, not searched for every file.
  static const auto records = [] {
    std::array<const oxl_arch_descriptor *, kCachedMachines> found{};
    for (std::uint64_t m = 0; m < found.size(); ++m)
      found[m] = oxl_find_arch_record(OXL_ARCH_ARM, m);
    return found;
  }();
  if (machine < records.size() && records[machine] != nullptr)
    handle->arch_info = records[machine];
  else
    oxl_select_arch_mach(handle, OXL_ARCH_ARM, machine);
  return true;
}

bool
elf32_arm_make_section_for_header(oxl *handle, Elf_Internal_Shdr *hdr, const char *name, unsigned index)
{
  switch (hdr->sh_type) {
  case SHT_ARM_EXIDX: {
    // A header whose section was made already (for another header that
    // names it) is not noted twice.
    const bool made_before = hdr->section != nullptr;
    if (!_oxl_elf_section_from_header(handle, hdr, name, index)) return false;
    if (!made_before && hdr->section != nullptr && arm_is_arm_elf(handle))
      elf_note_section(handle, &elf32_arm_data(handle)->exidx_sections, hdr->section);
    return true;
  }
  case SHT_ARM_PREEMPTMAP:
  case SHT_ARM_ATTRIBUTES:
    return _oxl_elf_section_from_header(handle, hdr, name, index);
  default:
    return false;
  }
}

bool
elf32_arm_translate_section_flags(const Elf_Internal_Shdr *hdr)
{
  if ((hdr->sh_flags & SHF_ARM_PURECODE) != 0 && hdr->section != nullptr)
    hdr->section->flags |= SEC_PURE_CODE;
  return true;
}

bool
elf32_arm_fill_section_header(oxl *, Elf_Internal_Shdr *hdr, asection *sec)
{
  if (elf_name_has_prefix(sec->name, ".ARM.exidx")
      || elf_name_has_prefix(sec->name, ".gnu.linkonce.armexidx.")) {
    hdr->sh_type = SHT_ARM_EXIDX;
    hdr->sh_flags |= SHF_LINK_ORDER;
  }
  if ((sec->flags & SEC_PURE_CODE) != 0)
    hdr->sh_flags |= SHF_ARM_PURECODE;
  return true;
}

namespace {

// The branch type of a symbol just read, and its address without the
// Thumb bit.
inline void
settle_read_branch_type(Elf_Internal_Sym *dst)
{
  switch (symbol_type(*dst)) {
  case STT_FUNC:
  case STT_GNU_IFUNC:
    // The low bit of a function's address says it is Thumb code; the
    // address itself is even.
    if ((dst->st_value & 1) != 0) {
      dst->st_value &= ~oxl_vma{1};
      dst->st_target_internal = BRANCH_TARGET_THUMB;
    } else {
      dst->st_target_internal = BRANCH_TARGET_ARM;
    }
    break;
  case STT_SECTION:
    dst->st_target_internal = BRANCH_TARGET_LONG;
    break;
  case STT_ARM_TFUNC:
    dst->st_info = with_type(dst->st_info, STT_FUNC);
    dst->st_target_internal = BRANCH_TARGET_THUMB;
    break;
  default:
    dst->st_target_internal = BRANCH_TARGET_UNKNOWN;
    break;
  }
}

} // namespace

bool
elf32_arm_read_symbol(oxl *handle, const void *src, const void *shndx, Elf_Internal_Sym *dst)
{
  // A link reads every symbol of every input through here: the usual
  // record is converted in place, without a second call.
  const bool whole = elf32_symbols_plain_le(handle)
                     && elf32_plain_le_symbol_whole(static_cast<const unsigned char *>(src), dst);
  if (!whole && !oxl_elf32_symbol_from_external(handle, src, shndx, dst))
    return false;
  settle_read_branch_type(dst);
  return true;
}

void
elf32_arm_write_symbol(oxl *handle, const Elf_Internal_Sym *src, void *dst, void *shndx)
{
  if (src->st_target_internal != BRANCH_TARGET_THUMB) {
    oxl_elf32_swap_symbol_out(handle, src, dst, shndx);
    return;
  }
  Elf_Internal_Sym copy = *src;
  if (symbol_type(copy) != STT_GNU_IFUNC)
    copy.st_info = with_type(copy.st_info, STT_FUNC);
  if (copy.st_shndx != SHN_UNDEF)
    copy.st_value |= 1;
  oxl_elf32_swap_symbol_out(handle, &copy, dst, shndx);
}

void
elf32_arm_mark_mapping_symbol(oxl *handle, elf_symbol_record *sym)
{
  // Linked images keep their mapping symbols as ordinary symbols.
  if ((handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0)
    return;
  asymbol &s = sym->symbol;
  if (s.section == nullptr || oxl_is_abs_section(s.section) || s.name == nullptr)
    return;
  const char *name = s.name;
  if (name[0] != '$')
    return;
  if (name[1] != 'a' && name[1] != 'd' && name[1] != 't' && name[1] != 'x')
    return;
  if (name[2] == '\0' || name[2] == '.')
    s.flags |= SYM_MAPPING;
}

int
elf32_arm_output_symbol_type(Elf_Internal_Sym *sym, int proposed)
{
  const unsigned own = symbol_type(*sym);
  if (own == STT_ARM_TFUNC)
    return STT_ARM_TFUNC;
  if (own == STT_ARM_16BIT && proposed != static_cast<int>(STT_OBJECT)
      && proposed != static_cast<int>(STT_TLS))
    return STT_ARM_16BIT;
  return proposed;
}

bool
elf32_arm_is_special_symbol(oxl *, asymbol *sym)
{
  return oxl_arm_special_symbol_test(sym->name, ARM_SPECIAL_SYM_ANY);
}

bool
elf32_arm_inlining_caller_info(oxl *handle, const char **file, const char **function, unsigned *line)
{
  return _oxl_elf_inliner_info(handle, file, function, line);
}

oxl_size_type
elf32_arm_function_symbol_size(const asymbol *sym, const asection *sec, oxl_vma *code_off)
{
  constexpr flagword kNotCode = SYM_SECTION | SYM_FILE | SYM_OBJECT | SYM_THREAD_LOCAL
                                | SYM_COMPLEX_RELOC | SYM_SIGNED_COMPLEX_RELOC;
  if ((sym->flags & kNotCode) != 0 || sym->section != sec)
    return 0;

  oxl_size_type size = 0;
  // Synthetic symbols are not ELF symbols: they carry no ELF type or size.
  if ((sym->flags & SYM_SYNTHETIC) == 0) {
    const Elf_Internal_Sym &esym =
        reinterpret_cast<const elf_symbol_record *>(sym)->internal_elf_sym;
    size = esym.st_size;
    switch (symbol_type(esym)) {
    case STT_FUNC:
    case STT_ARM_TFUNC:
      break;
    case STT_NOTYPE:
      if (symbol_binding(esym) == STB_LOCAL && size == 0 && (esym.st_other & 3) == STV_HIDDEN)
        return 0;
      break;
    default:
      return 0;
    }
  }

  if ((sym->flags & SYM_LOCAL) != 0 && oxl_arm_special_symbol_test(sym->name, ARM_SPECIAL_SYM_ANY))
    return 0;

  *code_off = sym->value;
  return size != 0 ? size : 1;
}

unsigned
elf32_arm_extra_reloc_count(asection *sec)
{
  if (sec == nullptr || !arm_is_arm_elf(sec->owner) || sec->format_data == nullptr)
    return 0;
  return elf32_arm_section_record(sec)->extra_reloc_count;
}

namespace {

// The output header whose section is `target`: the one the section records
// as its own, else searched from the last.
unsigned
output_header_of_section(const elf_file_data *out, const asection *target)
{
  if (const elf_section_private *data = elf_section_data(target)) {
    unsigned own = data->elf_index;
    if (own < out->section_count && out->section_headers[own] != nullptr
        && out->section_headers[own]->section == target)
      return own;
  }
  for (unsigned i = out->section_count; i-- > 0;)
    if (out->section_headers[i] != nullptr && out->section_headers[i]->section == target)
      return i;
  return 0;
}

// The linked text section of an input ".ARM.exidx", as an output header index.
unsigned
exidx_link_from_input(const oxl *ihandle, const elf_file_data *out, const Elf_Internal_Shdr *ihdr,
                      const Elf_Internal_Shdr *ohdr)
{
  if (ihdr == nullptr || ihdr->section == nullptr || ohdr->section == nullptr)
    return 0;
  if (ihdr->section->output_section != ohdr->section)
    return 0;
  if (!arm_is_arm_elf(ihandle))
    return 0;
  const elf_file_data *in = oxl_elf_data(ihandle);
  if (in->section_headers == nullptr || ihdr->sh_link == 0 || ihdr->sh_link >= in->section_count)
    return 0;
  const Elf_Internal_Shdr *linked = in->section_headers[ihdr->sh_link];
  if (linked == nullptr || linked->section == nullptr || linked->section->output_section == nullptr)
    return 0;
  return output_header_of_section(out, linked->section->output_section);
}

} // namespace

bool
elf32_arm_copy_os_section_fields(const oxl *ihandle, oxl *ohandle, const Elf_Internal_Shdr *ihdr,
                                 Elf_Internal_Shdr *ohdr)
{
  constexpr std::uint64_t kAlloc = 0x2;
  if (ohdr->sh_type == SHT_ARM_PREEMPTMAP) {
    ohdr->sh_flags = kAlloc;
    return false;
  }
  if (ohdr->sh_type != SHT_ARM_EXIDX)
    return false;

  ohdr->sh_flags = kAlloc | SHF_LINK_ORDER;
  ohdr->sh_info = 0;

  const elf_file_data *out = oxl_elf_data(ohandle);
  if (out == nullptr || out->section_headers == nullptr)
    return false;
  unsigned link = exidx_link_from_input(ihandle, out, ihdr, ohdr);
  if (link == 0) {
    // Fall back to the nearest executable PROGBITS header before this one.
    unsigned self = 0;
    for (unsigned i = out->section_count; i-- > 0;)
      if (out->section_headers[i] == ohdr) {
        self = i;
        break;
      }
    if (self == 0)
      return false;
    for (unsigned i = self - 1; i > 0; --i) {
      const Elf_Internal_Shdr *h = out->section_headers[i];
      if (h != nullptr && h->sh_type == SHT_PROGBITS
          && (h->sh_flags & (kAlloc | SHF_EXECINSTR)) == (kAlloc | SHF_EXECINSTR)) {
        link = i;
        break;
      }
    }
    if (link == 0)
      return false;
  }
  ohdr->sh_link = link;
  if ((out->section_headers[link]->sh_flags & SHF_GROUP) != 0)
    ohdr->sh_flags |= SHF_GROUP;
  return true;
}
