// Listings of an ELF file's private data for a dumping tool: its program
// headers, its dynamic section and its symbol versions; and one symbol in
// one of three styles.

#include <cstdio>
#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

// Writes an ELF file's program headers, dynamic section and version tables to a stdio stream, and
// single symbols in a chosen style. _oxl_elf_print_file_data runs the listings in that order and
// returns false once the dynamic section or the versions cannot be read, by which time earlier
// text is already out. Version records are loaded on demand before print_versions walks them. The
// code-to-name lookups return null for an unknown value, and their callers then print it in hex.
const char *segment_type_name(std::uint64_t type) {
  switch (type) {
    case PT_NULL: return "NULL";
    case PT_LOAD: return "LOAD";
    case PT_DYNAMIC: return "DYNAMIC";
    case PT_INTERP: return "INTERP";
    case PT_NOTE: return "NOTE";
    case PT_SHLIB: return "SHLIB";
    case PT_PHDR: return "PHDR";
    case PT_TLS: return "TLS";
    case PT_GNU_EH_FRAME: return "EH_FRAME";
    case PT_GNU_STACK: return "STACK";
    case PT_GNU_RELRO: return "RELRO";
    case PT_GNU_SFRAME: return "SFRAME";
    default: return nullptr;
  }
}

// The smallest n with 2 to the n at least align.
unsigned alignment_power(std::uint64_t align) {
  // 0x1000 gives 12, 24 rounds up to 5, and both 0 and 1 give 0. The n < 64 test comes first
  // because shifting a 64-bit value by 64 is undefined; an alignment above 2 to the 63 therefore
  // ends at 64.
  unsigned n = 0;
  while (n < 64 && (std::uint64_t{1} << n) < align) n++;
  return n;
}

// Prints two lines per segment, offset and addresses first, then sizes and flags. The caller has
// checked that the header array exists.
void print_program_headers(oxl *handle, FILE *out) {
  const elf_file_data *data = elf_data(handle);
  std::fputs("\nProgram Header:\n", out);
  for (unsigned i = 0; i < data->header.phnum; i++) {
    const elf_segment_header &p = data->program_headers[i];
    const char *name = segment_type_name(p.p_type);
    // Declared outside the if because name may point into it until the line is printed.
    char buf[32];
    if (name == nullptr) {
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(p.p_type));
      name = buf;
    }
    std::fprintf(out, "%8s off    0x", name);
    oxl_print_address(handle, out, p.p_offset);
    std::fputs(" vaddr 0x", out);
    oxl_print_address(handle, out, p.p_vaddr);
    std::fputs(" paddr 0x", out);
    oxl_print_address(handle, out, p.p_paddr);
    std::fprintf(out, " align 2**%u\n", alignment_power(p.p_align));
    std::fputs("         filesz 0x", out);
    oxl_print_address(handle, out, p.p_filesz);
    std::fputs(" memsz 0x", out);
    oxl_print_address(handle, out, p.p_memsz);
    std::fprintf(out, " flags %c%c%c", (p.p_flags & PF_R) != 0 ? 'r' : '-', (p.p_flags & PF_W) != 0 ? 'w' : '-',
                 (p.p_flags & PF_X) != 0 ? 'x' : '-');
    // The low three bits are the r, w and x already shown, so only other bits are added in hex:
    // flags 0x100005 print as "r-x 100000".
    if ((p.p_flags & ~std::uint64_t{7}) != 0)
      std::fprintf(out, " %lx", static_cast<unsigned long>(p.p_flags & ~std::uint64_t{7}));
    std::fputc('\n', out);
  }
}

// For a string_valued tag, d_val is an offset into the linked string table and is printed as text;
// for the rest it is printed as a number.
struct dynamic_tag_row {
  std::uint64_t tag;
  const char *name;
  bool string_valued;
};

// Searched linearly, so the order has no effect. Tag 0 has no row because it ends the listing
// before any lookup.
constexpr dynamic_tag_row kDynamicTags[] = {
    {1, "NEEDED", true},
    {2, "PLTRELSZ", false},
    {3, "PLTGOT", false},
    {4, "HASH", false},
    {5, "STRTAB", false},
    {6, "SYMTAB", false},
    {7, "RELA", false},
    {8, "RELASZ", false},
    {9, "RELAENT", false},
    {10, "STRSZ", false},
    {11, "SYMENT", false},
    {12, "INIT", false},
    {13, "FINI", false},
    {14, "SONAME", true},
    {15, "RPATH", true},
    {16, "SYMBOLIC", false},
    {17, "REL", false},
    {18, "RELSZ", false},
    {19, "RELENT", false},
    {20, "PLTREL", false},
    {21, "DEBUG", false},
    {22, "TEXTREL", false},
    {23, "JMPREL", false},
    {24, "BIND_NOW", false},
    {25, "INIT_ARRAY", false},
    {26, "FINI_ARRAY", false},
    {27, "INIT_ARRAYSZ", false},
    {28, "FINI_ARRAYSZ", false},
    {29, "RUNPATH", true},
    {30, "FLAGS", false},
    {32, "PREINIT_ARRAY", false},
    {33, "PREINIT_ARRAYSZ", false},
    {35, "RELRSZ", false},
    {36, "RELR", false},
    {37, "RELRENT", false},
    {0x6ffffdf8, "CHECKSUM", false},
    {0x6ffffdf9, "PLTPADSZ", false},
    {0x6ffffdfa, "MOVEENT", false},
    {0x6ffffdfb, "MOVESZ", false},
    {0x6ffffdfc, "FEATURE", false},
    {0x6ffffdfd, "POSFLAG_1", false},
    {0x6ffffdfe, "SYMINSZ", false},
    {0x6ffffdff, "SYMINENT", false},
    {0x6ffffef5, "GNU_HASH", false},
    {0x6ffffefa, "CONFIG", true},
    {0x6ffffefb, "DEPAUDIT", true},
    {0x6ffffefc, "AUDIT", true},
    {0x6ffffefd, "PLTPAD", false},
    {0x6ffffefe, "MOVETAB", false},
    {0x6ffffeff, "SYMINFO", false},
    {0x6ffffff0, "VERSYM", false},
    {0x6ffffff9, "RELACOUNT", false},
    {0x6ffffffa, "RELCOUNT", false},
    {0x6ffffffb, "FLAGS_1", false},
    {0x6ffffffc, "VERDEF", false},
    {0x6ffffffd, "VERDEFNUM", false},
    {0x6ffffffe, "VERNEED", false},
    {0x6fffffff, "VERNEEDNUM", false},
    {0x7ffffffd, "AUXILIARY", true},
    {0x7ffffffe, "USED", false},
    {0x7fffffff, "FILTER", true},
};

// The result points into the static table; null sends the caller to the backend hook and then to
// plain hex.
const dynamic_tag_row *known_dynamic_tag(std::uint64_t tag) {
  for (const dynamic_tag_row &row : kDynamicTags)
    if (row.tag == tag) return &row;
  return nullptr;
}

// Returns false if the contents, the section header or a string cannot be obtained. Once the
// contents are mapped, every way out has to unmap them.
bool print_dynamic_section(oxl *handle, asection *sec, FILE *out) {
  std::fputs("\nDynamic Section:\n", out);
  oxl_byte *contents = nullptr;
  if (!elf_mmap_section_contents(handle, sec, &contents)) return false;
  std::uint32_t index = _oxl_elf_section_index_of(handle, sec);
  const elf_file_data *data = elf_data(handle);
  // The header is needed for its link to the string table, so the index is checked against the
  // header array before it is used.
  if (index == SHN_BAD || index >= data->section_count || data->section_headers == nullptr ||
      data->section_headers[index] == nullptr) {
    oxl_set_error(OXL_E_UNREPRESENTABLE);
    _oxl_elf_munmap_section_contents(sec, contents);
    return false;
  }
  // For a dynamic section, sh_link is the index of the string table that its names are offsets
  // into.
  unsigned strtab = data->section_headers[index]->sh_link;
  const elf_class_info *cls = elf_class_of(handle);
  const std::uint64_t entry_size = cls->dyn_size;
  // Testing the end of the entry ignores a partial one at the tail: with 16-byte entries and a
  // size of 40, offsets 0 and 16 are read and 32 is not.
  for (std::uint64_t off = 0; off + entry_size <= sec->size; off += entry_size) {
    elf_dyn_entry dyn;
    cls->read_dynamic_entry(handle, contents + off, &dyn);
    // The first null tag ends the table, even if the section has room after it.
    if (dyn.d_tag == DT_NULL) break;
    const dynamic_tag_row *row = known_dynamic_tag(dyn.d_tag);
    char buf[32];
    const char *name = row != nullptr ? row->name : nullptr;
    if (name == nullptr) {
      const elf_backend_data *bed = elf_backend_of(handle);
      // The backend is asked only about tags that have no row, so it cannot rename a generic one.
      // A null or empty answer falls back to the hex value.
      if (bed->dynamic_tag_text != nullptr) name = bed->dynamic_tag_text(handle, &dyn);
      if (name == nullptr || name[0] == '\0') {
        std::snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(dyn.d_tag));
        name = buf;
      }
    }
    std::fprintf(out, "  %-20s ", name);
    if (row != nullptr && row->string_valued) {
      // The string lookup takes an unsigned offset. Without the range test a larger d_val would be
      // cut down and could name an unrelated string.
      const char *text = dyn.d_val <= UINT32_MAX ? oxl_elf_string_at(handle, strtab, static_cast<unsigned>(dyn.d_val))
                                                 : nullptr;
      // One unreadable string abandons the whole listing, after the tag's name has already been
      // printed.
      if (text == nullptr) {
        _oxl_elf_munmap_section_contents(sec, contents);
        return false;
      }
      std::fputs(text, out);
    } else {
      std::fputs("0x", out);
      oxl_print_address(handle, out, dyn.d_val);
    }
    std::fputc('\n', out);
  }
  _oxl_elf_munmap_section_contents(sec, contents);
  return true;
}

// Passing null to a %s conversion is undefined, so version names go through here first.
const char *or_corrupt(const char *name) { return name != nullptr ? name : "<corrupt>"; }

// A section index of 0 means the file has no such table, and its heading is then left out.
void print_versions(oxl *handle, FILE *out) {
  const elf_file_data *data = elf_data(handle);
  if (data->verdef_section_index != 0) {
    std::fputs("\nVersion definitions:\n", out);
    for (const elf_verdef_record *d = data->version_definitions; d != nullptr; d = d->vd_nextdef) {
      std::fprintf(out, "%d 0x%2.2x 0x%8.8lx %s\n", d->vd_ndx, d->vd_flags, static_cast<unsigned long>(d->vd_hash),
                   or_corrupt(d->vd_nodename));
      // The first auxiliary record names the version itself, already printed from vd_nodename, so
      // the indented line starts with the second and lists only the parents.
      if (d->vd_auxptr != nullptr && d->vd_auxptr->vda_nextptr != nullptr) {
        std::fputc('\t', out);
        for (const elf_verdaux_record *a = d->vd_auxptr->vda_nextptr; a != nullptr; a = a->vda_nextptr)
          std::fprintf(out, "%s ", or_corrupt(a->vda_nodename));
        std::fputc('\n', out);
      }
    }
  }
  if (data->verneed_section_index != 0) {
    std::fputs("\nVersion References:\n", out);
    for (const elf_verneed_record *n = data->version_needs; n != nullptr; n = n->vn_nextref) {
      std::fprintf(out, "  required from %s:\n", or_corrupt(n->vn_filename));
      for (const elf_vernaux_record *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        std::fprintf(out, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->vna_hash), a->vna_flags,
                     a->vna_other, or_corrupt(a->vna_nodename));
    }
  }
}

}  // namespace

// The stream must be a FILE pointer. A missing table is not an error, only one that cannot be
// read.
bool _oxl_elf_print_file_data(oxl *handle, void *stream) {
  FILE *out = static_cast<FILE *>(stream);
  const elf_file_data *data = elf_data(handle);
  if (data->program_headers != nullptr) print_program_headers(handle, out);

  asection *dynamic = oxl_find_section(handle, ".dynamic");
  // A .dynamic section without bytes in the file, as in a stripped-out debug file, is skipped, not
  // treated as a failure.
  if (dynamic != nullptr && (dynamic->flags & SEC_FILE_CONTENTS) != 0 && !print_dynamic_section(handle, dynamic, out))
    return false;

  // Reads only when a table is present but its records are not loaded yet, so versions that were
  // read earlier are reused.
  if ((data->verdef_section_index != 0 && data->version_definitions == nullptr) ||
      (data->verneed_section_index != 0 && data->version_needs == nullptr)) {
    if (!_oxl_elf_read_versions(handle, false)) return false;
  }
  print_versions(handle, out);
  return true;
}

// Style 0 prints the name, 1 a short form with value and flags, 2 the full listing line; other
// values print nothing.
void _oxl_elf_print_symbol_entry(oxl *handle, void *stream, asymbol *symbol, int how) {
  FILE *out = static_cast<FILE *>(stream);
  // Compares the pointer, not the text: the corrupt marker is one particular string object.
  const char *name = symbol->name == oxl_corrupt_symbol_name ? "<corrupt>" : symbol->name;
  switch (how) {
    case 0:
      std::fputs(name, out);
      break;
    case 1:
      std::fputs("elf ", out);
      oxl_print_address(handle, out, symbol->value);
      std::fprintf(out, " %x", static_cast<unsigned>(symbol->flags));
      break;
    case 2: {
      const elf_backend_data *bed = elf_backend_of(handle);
      // A name returned by the backend replaces the symbol's own and also suppresses the default
      // value and flags.
      const char *hook_name = bed->symbol_print_full != nullptr ? bed->symbol_print_full(handle, stream, symbol) : nullptr;
      if (hook_name != nullptr)
        name = hook_name;
      else
        oxl_print_symbol_value_and_flags(handle, stream, symbol);
      std::fprintf(out, " %s\t", symbol->section != nullptr ? symbol->section->name : "(*none*)");
      const Elf_Internal_Sym &isym = elf_symbol_of(symbol)->internal_elf_sym;
      // In ELF a common symbol keeps its alignment in st_value, so that is shown where other
      // symbols show their size.
      bool common = symbol->section != nullptr && oxl_is_com_section(symbol->section);
      oxl_print_address(handle, out, common ? isym.st_value : isym.st_size);
      bool hidden = false;
      const char *version = _oxl_elf_symbol_version_text(handle, symbol, true, &hidden);
      if (version != nullptr) {
        if (hidden) {
          std::fprintf(out, " (%s)", version);
          // Keeps the next column in line with the form below. For a 9-character version, 2 + 9 +
          // 1 characters and one pad make 13, the same as two spaces and an 11-wide field.
          for (int pad = 10 - static_cast<int>(std::strlen(version)); pad > 0; pad--) std::fputc(' ', out);
        } else {
          std::fprintf(out, "  %-11s", version);
        }
      }
      // The whole byte is compared, not only the visibility bits, so 0x82 prints as 0x82 and not
      // as .hidden.
      switch (isym.st_other) {
        case 0: break;
        case 1: std::fputs(" .internal", out); break;
        case 2: std::fputs(" .hidden", out); break;
        case 3: std::fputs(" .protected", out); break;
        default: std::fprintf(out, " 0x%02x", isym.st_other); break;
      }
      std::fprintf(out, " %s", name);
      break;
    }
    default:
      break;
  }
}
