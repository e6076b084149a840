// Symbol versions (.gnu.version_d, .gnu.version_r, .gnu.version) and the
// dynamic symbols of files without section headers, found through
// PT_DYNAMIC and its DT_* entries.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

// Sizes of the version records as stored in the file. They are the same for 32-bit and 64-bit ELF,
// so the readers below need no class test.
constexpr std::uint64_t kVerdefSize = 20;
constexpr std::uint64_t kVerdauxSize = 8;
constexpr std::uint64_t kVerneedSize = 16;
constexpr std::uint64_t kVernauxSize = 16;

// Tests a range without computing off + len, which could wrap. With a size of 100 and an offset of
// 90, a length of 10 fits and 11 does not.
bool fits(std::uint64_t off, std::uint64_t len, std::uint64_t size) { return off <= size && len <= size - off; }

// The raw version data of one kind and how to name its strings.
struct VersionSource {
  // Either a heap copy of a section or a pointer into data the handle already holds; heap tells
  // the two apart.
  unsigned char *bytes = nullptr;
  std::uint64_t size = 0;
  // Upper limit on the records to walk. A chain may end sooner through a next link of 0.
  std::uint64_t count = 0;
  bool heap = false;        // bytes were read here and are freed here
  unsigned strtab = 0;      // section index of the names, when from a section
  bool dynamic = false;     // names come from the dynamic string table
};

// Returns null for a name that cannot be resolved, which callers treat as a damaged entry. The
// dynamic string table is forced to end in a zero byte when it is loaded, so a string starting at
// any offset below its size is terminated.
const char *version_name(oxl *handle, const VersionSource &src, std::uint64_t offset) {
  if (src.dynamic) {
    elf_file_data *data = elf_data(handle);
    if (data->dynamic_strings == nullptr || offset >= data->dynamic_strings_size) return nullptr;
    return data->dynamic_strings + offset;
  }
  // The section string lookup takes a 32-bit offset; a larger one would be cut by the cast and
  // name the wrong string.
  if (offset > 0xffffffffu) return nullptr;
  return oxl_elf_string_at(handle, src.strtab, static_cast<unsigned>(offset));
}

// Loads a whole version section onto the heap and notes the string table it links to. On failure
// the buffer may already be set, so the caller must still call release.
bool read_section_bytes(oxl *handle, const Elf_Internal_Shdr *hdr, VersionSource *src) {
  oxl_size_type filesize = oxl_readable_size(handle);
  // A file size of 0 is taken as unknown, and the range check is skipped.
  if (filesize != 0 && !fits(hdr->sh_offset, hdr->sh_size, filesize)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  if (oxl_move_to(handle, static_cast<file_ptr>(hdr->sh_offset), SEEK_SET) != 0) return false;
  src->bytes = static_cast<unsigned char *>(oxl_heap_alloc(hdr->sh_size == 0 ? 1 : hdr->sh_size));
  if (src->bytes == nullptr) return false;
  // Set before the read, so that release frees the buffer after a short read too.
  src->heap = true;
  src->size = hdr->sh_size;
  if (oxl_read_bytes(src->bytes, hdr->sh_size, handle) != static_cast<file_ptr>(hdr->sh_size)) return false;
  src->strtab = hdr->sh_link;
  return true;
}

// May be called more than once. Bytes borrowed from the handle are just forgotten, not freed.
void release(VersionSource *src) {
  if (src->heap) std::free(src->bytes);
  src->bytes = nullptr;
  src->heap = false;
}

// A damaged entry in the named version section: none of its records are
// kept.
template <typename Record>
bool version_invalid(oxl *handle, VersionSource *src, const char *section, Record **records,
                     std::uint32_t *count) {
  // The records were allocated from handle memory, so dropping the pointer is enough. The raw
  // bytes are released too, which lets callers return this result directly.
  _oxl_emit_message("%pB: %s invalid entry", handle, section);
  oxl_set_error(OXL_E_INVALID_VALUE);
  *records = nullptr;
  *count = 0;
  release(src);
  return false;
}

bool need_invalid(oxl *handle, VersionSource *src) {
  elf_file_data *data = elf_data(handle);
  return version_invalid(handle, src, ".gnu.version_r", &data->version_needs, &data->need_count);
}

bool def_invalid(oxl *handle, VersionSource *src) {
  elf_file_data *data = elf_data(handle);
  return version_invalid(handle, src, ".gnu.version_d", &data->version_definitions, &data->definition_count);
}

// How many auxiliary entries the walks below read for one record before they
// stop (a next link of 0, or the stated count) or fail (an entry or a link
// past the data). The arrays are made that long rather than as long as the
// stated count, which a damaged file can set to 65535 on every record of
// overlapping chains. At least one, so that a record whose first entry is
// already past the data still fails as an invalid entry.
template <typename Aux>
unsigned aux_present(oxl *handle, const VersionSource &src, std::uint64_t aoff, unsigned count,
                     std::uint64_t entry_size, void (*from_external)(oxl *, const unsigned char *, Aux *),
                     std::uint64_t Aux::*next) {
  // For a stated count of 5 where the third record has a next link of 0, the result is 3. The
  // later walk stops at the same places, so it stays within the array.
  unsigned n = 0;
  for (unsigned j = 0; j < count && fits(aoff, entry_size, src.size); j++) {
    n = j + 1;
    Aux a{};
    from_external(handle, src.bytes + aoff, &a);
    // Compared with the bytes left from here, so the addition below cannot move past the end of
    // the data.
    if (a.*next == 0 || a.*next > src.size - aoff) break;
    aoff += a.*next;
  }
  return n > 0 ? n : 1;
}

unsigned verdaux_present(oxl *handle, const VersionSource &src, std::uint64_t aoff, unsigned count) {
  return aux_present(handle, src, aoff, count, kVerdauxSize, elf_verdaux_from_external,
                     &elf_verdaux_record::vda_next);
}

unsigned vernaux_present(oxl *handle, const VersionSource &src, std::uint64_t aoff, unsigned count) {
  return aux_present(handle, src, aoff, count, kVernauxSize, elf_vernaux_from_external,
                     &elf_vernaux_record::vna_next);
}

// Reads the version needs; the largest vna_other seen goes to *freeidx.
bool read_needs(oxl *handle, unsigned *freeidx) {
  elf_file_data *data = elf_data(handle);
  VersionSource src;
  // Data found through PT_DYNAMIC takes precedence over the section. Its count is derived from the
  // bytes up to the end of the segment, so the end of the chain, not the count, normally stops the
  // walk.
  if (data->dynamic_version_needs != nullptr) {
    src.bytes = data->dynamic_version_needs;
    src.count = data->dynamic_need_count;
    src.size = src.count * kVerneedSize;
    src.dynamic = true;
    if (src.count > (std::uint64_t{1} << 58) - 1) {
      oxl_set_error(OXL_E_TOO_BIG);
      return false;
    }
  } else {
    const Elf_Internal_Shdr *hdr = &data->version_needs_header;
    // Dividing avoids an overflow in the product. A section of 40 bytes holds two whole records,
    // so an sh_info of 3 is refused.
    if (hdr->sh_size / kVerneedSize < hdr->sh_info) {
      _oxl_emit_message("%pB: .gnu.version_r invalid entry", handle);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    if (!read_section_bytes(handle, hdr, &src)) {
      release(&src);
      return false;
    }
    src.count = hdr->sh_info;
  }
  // No records is reported as failure, not as an empty table.
  if (src.count == 0) {
    release(&src);
    return false;
  }
  // Zeroed, so slots after an early end of the chain hold no stray pointers.
  auto *needs = static_cast<elf_verneed_record *>(oxl_handle_alloc_zeroed(handle, src.count * sizeof(elf_verneed_record)));
  if (needs == nullptr) {
    release(&src);
    return false;
  }
  // Stored before the records are parsed; need_invalid takes the pointer back if an entry turns
  // out to be damaged.
  data->version_needs = needs;

  std::uint64_t off = 0;
  std::uint64_t read = 0;
  for (std::uint64_t i = 0; i < src.count; i++) {
    if (!fits(off, kVerneedSize, src.size)) return need_invalid(handle, &src);
    elf_verneed_record *vn = &needs[i];
    elf_verneed_from_external(handle, src.bytes + off, vn);
    vn->vn_owner = handle;
    vn->vn_filename = version_name(handle, src, vn->vn_file);
    if (vn->vn_filename == nullptr) return need_invalid(handle, &src);
    read++;
    if (vn->vn_cnt != 0) {
      // An auxiliary offset beyond the data gets a placeholder count of 1, and the check after the
      // allocation then rejects the record.
      const unsigned present = vn->vn_aux > src.size - off ? 1 : vernaux_present(handle, src, off + vn->vn_aux, vn->vn_cnt);
      auto *aux = static_cast<elf_vernaux_record *>(oxl_handle_alloc_zeroed(handle, present * sizeof(elf_vernaux_record)));
      if (aux == nullptr) {
        release(&src);
        return false;
      }
      vn->vn_auxptr = aux;
      std::uint64_t aoff = off + vn->vn_aux;
      if (vn->vn_aux > src.size - off || !fits(aoff, kVernauxSize, src.size)) return need_invalid(handle, &src);
      // The walk stops after the stated count; every record read must fit.
      for (unsigned j = 0; j < vn->vn_cnt; j++) {
        if (!fits(aoff, kVernauxSize, src.size)) return need_invalid(handle, &src);
        elf_vernaux_record *a = &aux[j];
        elf_vernaux_from_external(handle, src.bytes + aoff, a);
        a->vna_nodename = version_name(handle, src, a->vna_name);
        if (a->vna_nodename == nullptr) return need_invalid(handle, &src);
        // The mask removes the hidden bit. The highest index in use is kept so that a default
        // definition can be given a number above it.
        if ((a->vna_other & VERSYM_VERSION) > *freeidx) *freeidx = a->vna_other & VERSYM_VERSION;
        // The chain ended before the stated count, so the count is cut to the records read. A
        // stated 4 with a zero link on the second record becomes 2, and later loops over vn_auxptr
        // stay in bounds.
        if (a->vna_next == 0) {
          vn->vn_cnt = static_cast<std::uint16_t>(j + 1);
          break;
        }
        // The link of the last stated record is neither checked nor followed, so junk there does
        // not fail the file.
        if (j + 1 < vn->vn_cnt) {
          if (a->vna_next > src.size - aoff) return need_invalid(handle, &src);
          a->vna_nextptr = a + 1;
          aoff += a->vna_next;
        }
      }
    }
    if (vn->vn_next == 0) break;
    // The last slot has no successor in the array, so it gets no reference. The advance below then
    // has no effect, as the loop ends.
    if (i + 1 < src.count) {
      if (vn->vn_next > src.size - off) return need_invalid(handle, &src);
      vn->vn_nextref = &needs[i + 1];
    }
    off += vn->vn_next;
  }
  // Counts the records actually parsed: with an sh_info of 5 and a chain that ends after two,
  // need_count is 2.
  data->need_count = static_cast<std::uint32_t>(read);
  release(&src);
  return true;
}

// Walks the definitions twice. The first pass finds the highest version index, which sizes the
// array; the second stores each record at its index minus one, whatever its order in the file.
// With add_default, one more slot is reserved at the end for add_default_definition.
bool read_definitions(oxl *handle, bool add_default, unsigned freeidx) {
  elf_file_data *data = elf_data(handle);
  VersionSource src;
  if (data->dynamic_version_definitions != nullptr) {
    src.bytes = data->dynamic_version_definitions;
    src.count = data->dynamic_definition_count;
    src.size = src.count * kVerdefSize;
    src.dynamic = true;
  } else {
    const Elf_Internal_Shdr *hdr = &data->version_definitions_header;
    // At least one record must be present. The stated count is not compared with the size here,
    // because the walk checks that each record fits.
    if (hdr->sh_size < kVerdefSize) {
      _oxl_emit_message("%pB: .gnu.version_d invalid entry", handle);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    if (!read_section_bytes(handle, hdr, &src)) {
      release(&src);
      return false;
    }
    src.count = hdr->sh_info;
  }

  unsigned maxidx = 0;
  std::uint64_t off = 0;
  for (std::uint64_t i = 0; i < src.count; i++) {
    if (!fits(off, kVerdefSize, src.size)) return def_invalid(handle, &src);
    elf_verdef_record vd{};
    elf_verdef_from_external(handle, src.bytes + off, &vd);
    unsigned ndx = vd.vd_ndx & VERSYM_VERSION;
    // Index 0 is reserved for local symbols and would have no slot, as slots start at index 1.
    if (ndx == 0) return def_invalid(handle, &src);
    if (ndx > maxidx) maxidx = ndx;
    if (vd.vd_next == 0) break;
    if (vd.vd_next > src.size - off) return def_invalid(handle, &src);
    off += vd.vd_next;
  }
  // The extra slot must lie above the needed versions as well as the definitions. With definitions
  // up to 2 and needs up to 4, maxidx becomes 5 and the default version gets index 5.
  if (add_default) {
    if (freeidx > maxidx) maxidx = freeidx;
    maxidx++;
  }
  if (maxidx == 0) {
    release(&src);
    return false;
  }
  // Zeroed, because version indices may have gaps. An unused slot keeps a null vd_nodename, by
  // which _oxl_elf_symbol_version_text recognises it.
  auto *defs = static_cast<elf_verdef_record *>(oxl_handle_alloc_zeroed(handle, maxidx * sizeof(elf_verdef_record)));
  if (defs == nullptr) {
    release(&src);
    return false;
  }
  data->version_definitions = defs;
  data->definition_count = maxidx;

  off = 0;
  for (std::uint64_t i = 0; i < src.count; i++) {
    if (!fits(off, kVerdefSize, src.size)) return def_invalid(handle, &src);
    elf_verdef_record vd{};
    elf_verdef_from_external(handle, src.bytes + off, &vd);
    unsigned ndx = vd.vd_ndx & VERSYM_VERSION;
    if (ndx == 0 || ndx > maxidx) return def_invalid(handle, &src);
    // If two records carry the same index, the later one replaces the earlier.
    elf_verdef_record *d = &defs[ndx - 1];
    *d = vd;
    d->vd_owner = handle;
    d->vd_auxptr = nullptr;
    d->vd_nodename = nullptr;
    if (vd.vd_cnt != 0) {
      const unsigned present = vd.vd_aux > src.size - off ? 1 : verdaux_present(handle, src, off + vd.vd_aux, vd.vd_cnt);
      auto *aux = static_cast<elf_verdaux_record *>(oxl_handle_alloc_zeroed(handle, present * sizeof(elf_verdaux_record)));
      if (aux == nullptr) {
        release(&src);
        return false;
      }
      d->vd_auxptr = aux;
      if (vd.vd_aux > src.size - off) return def_invalid(handle, &src);
      std::uint64_t aoff = off + vd.vd_aux;
      for (unsigned j = 0; j < vd.vd_cnt; j++) {
        if (!fits(aoff, kVerdauxSize, src.size)) return def_invalid(handle, &src);
        elf_verdaux_record *a = &aux[j];
        elf_verdaux_from_external(handle, src.bytes + aoff, a);
        a->vda_nodename = version_name(handle, src, a->vda_name);
        if (a->vda_nodename == nullptr) return def_invalid(handle, &src);
        if (a->vda_next == 0) {
          // The shortened count goes to the stored record; vd is a local copy that is dropped
          // after this round.
          d->vd_cnt = static_cast<std::uint16_t>(j + 1);
          break;
        }
        if (j + 1 < vd.vd_cnt) {
          if (a->vda_next > src.size - aoff) return def_invalid(handle, &src);
          a->vda_nextptr = a + 1;
          aoff += a->vda_next;
        }
      }
      // The first auxiliary entry names the version itself; further entries name the versions it
      // depends on. A nonzero vd_cnt means the loop has filled entry 0 by now.
      d->vd_nodename = aux[0].vda_nodename;
    }
    // Links run in index order, not file order, and may lead to an empty slot in a gap or to the
    // slot reserved for the default version.
    d->vd_nextdef = ndx < maxidx ? &defs[ndx] : nullptr;
    if (vd.vd_next == 0) break;
    // Needs no range check here, since the first pass checked the same links in the same bytes.
    off += vd.vd_next;
  }
  release(&src);
  return true;
}

// Fills the last slot with a version named after the library's soname. The caller must have
// allocated the array and set definition_count to at least 1. It fails when there is no soname, as
// the version would have no name.
bool add_default_definition(oxl *handle) {
  elf_file_data *data = elf_data(handle);
  elf_verdef_record *d = &data->version_definitions[data->definition_count - 1];
  const char *soname = oxl_elf_library_soname(handle);
  if (soname == nullptr) return false;
  auto *aux = static_cast<elf_verdaux_record *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_verdaux_record)));
  if (aux == nullptr) return false;
  d->vd_version = 1;
  d->vd_flags = 0;
  d->vd_ndx = static_cast<std::uint16_t>(data->definition_count);
  d->vd_cnt = 1;
  d->vd_owner = handle;
  d->vd_nodename = soname;
  d->vd_nextdef = nullptr;
  d->vd_auxptr = aux;
  aux->vda_nodename = soname;
  return true;
}

}  // namespace

// Loads the needs before the definitions, because the highest needed index decides where a default
// definition may go. A file with neither table succeeds without storing anything unless
// add_default is set.
bool _oxl_elf_read_versions(oxl *handle, bool add_default) {
  elf_file_data *data = elf_data(handle);
  unsigned freeidx = 0;
  if (data->verneed_section_index != 0 || data->dynamic_version_needs != nullptr) {
    if (!read_needs(handle, &freeidx)) return false;
  }
  bool have_defs = data->verdef_section_index != 0 || data->dynamic_version_definitions != nullptr;
  if (have_defs) {
    if (!read_definitions(handle, add_default, freeidx)) return false;
    if (add_default) return add_default_definition(handle);
    return true;
  }
  if (!add_default) return true;
  // Without definitions, an array is made just to hold the default one in its last slot. The
  // default gets index 3 or higher: with no needs n is 3, and with needs up to index 5 it is 6.
  // The slots before it stay empty.
  unsigned n = freeidx + 1 > 3 ? freeidx + 1 : 3;
  auto *defs = static_cast<elf_verdef_record *>(oxl_handle_alloc_zeroed(handle, n * sizeof(elf_verdef_record)));
  if (defs == nullptr) return false;
  data->version_definitions = defs;
  data->definition_count = n;
  return add_default_definition(handle);
}

// Returns null when the symbol has no version information, an empty string when there is no
// version worth showing, and "<corrupt>" for an index that leads nowhere. The result points into
// the handle's data and must not be freed. On a null return, hidden is left unwritten.
const char *_oxl_elf_symbol_version_text(oxl *handle, asymbol *sym, bool base, bool *hidden) {
  elf_file_data *data = elf_data(handle);
  bool have_defs_or_needs = data->version_definitions != nullptr || data->version_needs != nullptr;
  bool have_words = data->versym_section_index != 0 || data->dynamic_version_words != nullptr;
  if (!have_words || !have_defs_or_needs) return nullptr;
  if (sym->owner == nullptr || sym->owner->xvec->flavour != OXL_FLAVOUR_ELF) return nullptr;
  std::uint16_t word = elf_symbol_of(sym)->version;
  *hidden = (word & VERSYM_HIDDEN) != 0;
  unsigned index = word & VERSYM_VERSION;
  // Index 0 marks a local symbol and has no version name.
  if (index == 0) return "";
  // Index 1 stands for the file itself when there are no definitions or the first one carries the
  // base flag. Testing the count first avoids reading a missing array.
  if (index == 1 && (data->definition_count == 0 || (data->version_definitions[0].vd_flags & VER_FLG_BASE) != 0))
    return base ? "Base" : "";
  // Indices beyond the definitions belong to versions needed from other libraries. These are
  // reported as hidden whatever the bit in the word says, since such a symbol does not define the
  // default version here.
  if (index > data->definition_count) {
    for (unsigned i = 0; i < data->need_count; i++) {
      const elf_verneed_record *vn = &data->version_needs[i];
      for (unsigned j = 0; j < vn->vn_cnt && vn->vn_auxptr != nullptr; j++)
        if (vn->vn_auxptr[j].vna_other == index) {
          *hidden = true;
          return vn->vn_auxptr[j].vna_nodename;
        }
    }
    return "<corrupt>";
  }
  // Definition indices may have gaps; an index with no definition is corrupt.
  const char *name = data->version_definitions[index - 1].vd_nodename;
  if (name == nullptr) return "<corrupt>";
  // The symbol that stands for a version has the same name as the version; repeating it would add
  // nothing unless the caller asked for base names.
  if (!base && sym->name != nullptr && std::strcmp(name, sym->name) == 0) return "";
  return name;
}

// Translates a virtual address into a file offset through the PT_LOAD headers; the first segment
// holding the whole range wins. With p_vaddr 0x400000 and p_offset 0x1000, address 0x400200 gives
// 0x1200. If left is given, it receives the bytes from the address to the end of the segment's
// file data. On failure the result is -1.
std::int64_t elf_segment_offset_of_address(const elf_segment_header *phdrs, unsigned phnum, oxl_vma addr,
                                           std::uint64_t size, std::uint64_t *left) {
  for (unsigned i = 0; i < phnum; i++) {
    const elf_segment_header *p = &phdrs[i];
    if (p->p_type != PT_LOAD) continue;
    std::uint64_t start = p->p_align > 1 ? p->p_vaddr & ~(p->p_align - 1) : p->p_vaddr;
    if (start > addr) continue;
    // The first test catches a range that wraps around the address space. The second compares with
    // p_filesz and not the memory size, because the zero-filled tail of a segment has no bytes in
    // the file.
    if (addr + size < addr || p->p_vaddr + p->p_filesz < addr + size) continue;
    if (addr < p->p_vaddr) continue;
    if (left != nullptr) *left = p->p_vaddr + p->p_filesz - addr;
    return static_cast<std::int64_t>(addr - p->p_vaddr + p->p_offset);
  }
  if (left != nullptr) *left = 0;
  oxl_set_error(OXL_E_BAD_OPERATION);
  return -1;
}

namespace {

// Reads [offset, offset + size) of the file into a heap buffer.
unsigned char *read_file_range(oxl *handle, std::int64_t offset, std::uint64_t size, std::uint64_t filesize) {
  // Callers pass the result of elf_segment_offset_of_address unchecked, so its -1 is caught here;
  // the error is already set by then.
  if (offset < 0) return nullptr;
  if (filesize != 0 && !fits(static_cast<std::uint64_t>(offset), size, filesize)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  if (oxl_move_to(handle, offset, SEEK_SET) != 0) return nullptr;
  // At least one byte is requested, so an empty range gives a non-null buffer and null means
  // failure.
  auto *buf = static_cast<unsigned char *>(oxl_heap_alloc(size == 0 ? 1 : size));
  if (buf == nullptr) return nullptr;
  if (oxl_read_bytes(buf, size, handle) != static_cast<file_ptr>(size)) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}

// The same into handle memory, kept for the handle's life.
unsigned char *read_file_range_kept(oxl *handle, std::int64_t offset, std::uint64_t size, std::uint64_t filesize) {
  if (offset < 0) return nullptr;
  if (filesize != 0 && !fits(static_cast<std::uint64_t>(offset), size, filesize)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return nullptr;
  }
  if (oxl_move_to(handle, offset, SEEK_SET) != 0) return nullptr;
  auto *buf = static_cast<unsigned char *>(oxl_handle_alloc(handle, size == 0 ? 1 : size));
  if (buf == nullptr) return nullptr;
  // Nothing is freed on a short read: the buffer belongs to the handle's memory and goes away with
  // it.
  if (oxl_read_bytes(buf, size, handle) != static_cast<file_ptr>(size)) return nullptr;
  return buf;
}

// Values collected from the dynamic entries. Presence is tracked separately because 0 is a
// possible value; when a tag is repeated, the last one counts.
struct DynamicTags {
  std::uint64_t hash = 0, strtab = 0, symtab = 0, strsz = 0, gnu_hash = 0, versym = 0, verdef = 0, verneed = 0,
                xhash = 0;
  bool has_hash = false, has_strtab = false, has_symtab = false, has_strsz = false, has_gnu_hash = false,
       has_versym = false, has_verdef = false, has_verneed = false, has_xhash = false;
};

// The symbol count from DT_GNU_HASH: one more than the highest symbol index
// any bucket's chain reaches.
bool gnu_hash_symbol_count(oxl *handle, const elf_segment_header *phdrs, unsigned phnum, std::uint64_t filesize,
                           std::uint64_t addr, bool xhash, std::uint64_t *count) {
  // The table consists of a 16-byte header, the bloom filter words, the buckets and then the chain
  // words. It states no symbol count, so the chains have to be walked.
  std::uint64_t left = 0;
  std::int64_t off = elf_segment_offset_of_address(phdrs, phnum, addr, 16, &left);
  unsigned char *head = read_file_range(handle, off, 16, filesize);
  if (head == nullptr) return false;
  const oxl_target_ops *t = handle->xvec;
  std::uint64_t nbuckets = t->get_u32(head);
  // Index of the first symbol the table covers. The chain word of symbol s is therefore at
  // position s - symoffset.
  std::uint64_t symoffset = t->get_u32(head + 4);
  std::uint64_t bloom = t->get_u32(head + 8);
  std::free(head);
  std::uint64_t word = elf_class_of(handle)->class_code == ELFCLASS64 ? 8 : 4;
  *count = 0;
  if (nbuckets == 0) return true;
  // Filter words are as wide as an address. For a 64-bit file with the table at 0x300 and two
  // filter words, the buckets start at 0x300 + 16 + 2 * 8 = 0x320.
  std::uint64_t bucket_off = static_cast<std::uint64_t>(off) + 16 + bloom * word;
  if (bloom > filesize || bucket_off < static_cast<std::uint64_t>(off)) {
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  if (oxl_move_to(handle, static_cast<file_ptr>(bucket_off), SEEK_SET) != 0) return false;
  std::uint64_t *buckets = elf_read_hash_words(handle, nbuckets, filesize);
  if (buckets == nullptr) return false;
  std::uint64_t maxchain = 0;
  for (std::uint64_t i = 0; i < nbuckets; i++)
    if (buckets[i] != 0) {
      // A bucket holds the first symbol of its chain, with 0 for an empty one. A lower index than
      // symoffset would make the unsigned chain position wrap.
      if (buckets[i] < symoffset) {
        std::free(buckets);
        oxl_set_error(OXL_E_BAD_OPERATION);
        return false;
      }
      if (buckets[i] > maxchain) maxchain = buckets[i];
    }
  // All buckets are empty, so no chain exists to measure and the count stays 0.
  if (maxchain == 0) {
    std::free(buckets);
    return true;
  }
  // Follow the chain of the highest bucket to its end to learn the chain
  // array's length.
  std::uint64_t chain_off = bucket_off + nbuckets * 4;
  // With symoffset 5 and maxchain 9, the search starts at the fifth chain word, 16 bytes in. If
  // the chain ends at symbol 11, nchains is 11 - 5 + 1 = 7.
  std::uint64_t pos = chain_off + (maxchain - symoffset) * 4;
  std::uint64_t end = maxchain;
  for (;;) {
    if (filesize != 0 && !fits(pos, 4, filesize)) {
      std::free(buckets);
      oxl_set_error(OXL_E_TRUNCATED);
      return false;
    }
    unsigned char w[4];
    if (oxl_move_to(handle, static_cast<file_ptr>(pos), SEEK_SET) != 0 || oxl_read_bytes(w, 4, handle) != 4) {
      std::free(buckets);
      return false;
    }
    // The low bit of a chain word marks the last symbol of its chain.
    if ((t->get_u32(w) & 1) != 0) break;
    pos += 4;
    end++;
  }
  std::uint64_t nchains = end - symoffset + 1;
  if (oxl_move_to(handle, static_cast<file_ptr>(chain_off), SEEK_SET) != 0) {
    std::free(buckets);
    return false;
  }
  std::uint64_t *chains = elf_read_hash_words(handle, nchains, filesize);
  std::uint64_t *xlat = nullptr;
  // The translation table directly follows the chain words, so it is read from where the previous
  // read left the file position. No other read or seek may come between the two.
  if (chains != nullptr && xhash) xlat = elf_read_hash_words(handle, nchains, filesize);
  if (chains == nullptr || (xhash && xlat == nullptr)) {
    std::free(buckets);
    std::free(chains);
    return false;
  }
  std::uint64_t highest = 0;
  for (std::uint64_t b = 0; b < nbuckets; b++) {
    if (buckets[b] == 0) continue;
    // The bound on nchains stops a chain that lacks its end bit.
    for (std::uint64_t s = buckets[b]; s - symoffset < nchains; s++) {
      // In the xhash form the chain position is not the symbol index but is looked up in xlat. The
      // highest position need not give the highest symbol, which is why all chains are walked.
      std::uint64_t symidx = xhash ? xlat[s - symoffset] : s;
      if (symidx + 1 > highest) highest = symidx + 1;
      if ((chains[s - symoffset] & 1) != 0) break;
    }
  }
  std::free(buckets);
  std::free(chains);
  std::free(xlat);
  *count = highest;
  return true;
}

}  // namespace

// Reads count 32-bit words in the file's byte order from the current file position and widens them
// to 64 bits. The caller must seek first and free the result.
std::uint64_t *elf_read_hash_words(oxl *handle, std::uint64_t count, std::uint64_t filesize) {
  // A table larger than the whole file is refused before any memory is requested for it.
  if ((filesize != 0 && filesize < count * 4) || count > (std::uint64_t{1} << 61) - 2) {
    oxl_set_error(OXL_E_TOO_BIG);
    return nullptr;
  }
  // The extra byte, like the extra word further down, keeps the request nonzero for a count of 0,
  // so null means failure.
  auto *raw = static_cast<unsigned char *>(oxl_heap_alloc(count * 4 + 1));
  if (raw == nullptr) return nullptr;
  if (oxl_read_bytes(raw, count * 4, handle) != static_cast<file_ptr>(count * 4)) {
    std::free(raw);
    return nullptr;
  }
  auto *words = static_cast<std::uint64_t *>(oxl_heap_alloc(count * 8 + 8));
  if (words != nullptr)
    for (std::uint64_t i = 0; i < count; i++) words[i] = handle->xvec->get_u32(raw + 4 * i);
  std::free(raw);
  return words;
}

// Loads the dynamic symbols, their strings and the raw version tables using just the program
// headers. Results are stored in the handle's ELF data after all the pieces have been read, so a
// failure while reading leaves those fields as they were. The version tables are parsed later by
// _oxl_elf_read_versions.
bool elf_read_dynamic_without_sections(oxl *handle, const elf_segment_header *dyn, const elf_segment_header *phdrs,
                                       unsigned phnum, std::uint64_t filesize) {
  elf_file_data *data = elf_data(handle);
  // A non-null dynamic_strings shows that an earlier call succeeded, and a symbol table marked as
  // bad is not tried again. Both count as success.
  if ((data->elf_flags & ELF_FLAGS_BAD_SYMBOL_TABLE) != 0 || data->dynamic_strings != nullptr) return true;
  const elf_backend_data *bed = elf_backend_of(handle);
  const elf_class_info *cls = bed->class_info;
  file_ptr saved = oxl_position(handle);
  bool ok = false;
  unsigned char *dynbuf = nullptr;
  unsigned char *esyms = nullptr;
  DynamicTags tags;
  bool mips = bed->e_machine_value == EM_MIPS || bed->e_machine_value == EM_MIPS_RS3_LE;
  std::uint64_t count = 0;

  // Runs once; a break anywhere leads to the shared cleanup below with ok still false.
  do {
    dynbuf = read_file_range(handle, static_cast<std::int64_t>(dyn->p_offset), dyn->p_filesz, filesize);
    if (dynbuf == nullptr) break;
    if (dyn->p_filesz < cls->dyn_size) break;
    bool bad_syment = false;
    // Stops at DT_NULL or at the last whole entry, so a trailing partial entry is ignored.
    for (std::uint64_t off = 0; off + cls->dyn_size <= dyn->p_filesz; off += cls->dyn_size) {
      elf_dyn_entry e;
      cls->read_dynamic_entry(handle, dynbuf + off, &e);
      if (e.d_tag == DT_NULL) break;
      switch (e.d_tag) {
        case DT_HASH: tags.hash = e.d_val; tags.has_hash = true; break;
        case DT_STRTAB: tags.strtab = e.d_val; tags.has_strtab = true; break;
        case DT_SYMTAB: tags.symtab = e.d_val; tags.has_symtab = true; break;
        case DT_STRSZ: tags.strsz = e.d_val; tags.has_strsz = true; break;
        case DT_SYMENT: if (e.d_val != cls->sym_size) bad_syment = true; break;
        // On MIPS the plain GNU hash tag is ignored and DT_MIPS_XHASH is used instead. That case
        // fills gnu_hash as well, so both forms share the code below and has_xhash selects the
        // extra translation table.
        case DT_GNU_HASH:
          if (!mips) { tags.gnu_hash = e.d_val; tags.has_gnu_hash = true; }
          break;
        case DT_VERSYM: tags.versym = e.d_val; tags.has_versym = true; break;
        case DT_VERDEF: tags.verdef = e.d_val; tags.has_verdef = true; break;
        case DT_VERNEED: tags.verneed = e.d_val; tags.has_verneed = true; break;
        case DT_MIPS_XHASH:
          if (mips) { tags.xhash = e.d_val; tags.has_xhash = true; tags.gnu_hash = e.d_val; tags.has_gnu_hash = true; }
          break;
        default: break;
      }
    }
    if (bad_syment) break;
    // Either hash table will do, since one is needed to learn the number of symbols, which no
    // dynamic tag states.
    if ((!tags.has_hash && !tags.has_gnu_hash) || !tags.has_strtab || !tags.has_symtab || !tags.has_strsz) break;

    std::int64_t stroff = elf_segment_offset_of_address(phdrs, phnum, tags.strtab, tags.strsz, nullptr);
    if (stroff < 0) break;
    // Kept in handle memory, because version names are handed out as pointers into this table.
    auto *strings = reinterpret_cast<char *>(read_file_range_kept(handle, stroff, tags.strsz, filesize));
    if (strings == nullptr) break;
    if (tags.strsz == 0) {
      strings[0] = 0;
    } else if (strings[tags.strsz - 1] != 0) {
      _oxl_emit_message("%pB: DT_STRTAB table is corrupt", handle);
      strings[tags.strsz - 1] = 0;
    }

    if (tags.has_hash) {
      std::int64_t hoff = elf_segment_offset_of_address(phdrs, phnum, tags.hash, 8, nullptr);
      unsigned char *h = read_file_range(handle, hoff, 8, filesize);
      if (h == nullptr) break;
      // The second word of DT_HASH is the chain count, which equals the number of symbols. This
      // makes it the cheaper source, so it is preferred over walking the GNU chains.
      count = handle->xvec->get_u32(h + 4);
      std::free(h);
    } else if (!gnu_hash_symbol_count(handle, phdrs, phnum, filesize, tags.gnu_hash, tags.has_xhash, &count)) {
      break;
    }

    // Computed in 128 bits so the product cannot wrap. Refusing anything from 2^63 up keeps the
    // later conversions to 64-bit sizes and offsets exact.
    unsigned __int128 bytes = static_cast<unsigned __int128>(count) * cls->sym_size;
    if (bytes >> 63 != 0) {
      oxl_set_error(OXL_E_TOO_BIG);
      break;
    }
    Elf_Internal_Sym *isyms = nullptr;
    if (count != 0) {
      std::int64_t symoff = elf_segment_offset_of_address(phdrs, phnum, tags.symtab,
                                                          static_cast<std::uint64_t>(bytes), nullptr);
      if (symoff < 0) break;
      esyms = read_file_range(handle, symoff, static_cast<std::uint64_t>(bytes), filesize);
      if (esyms == nullptr) break;
      isyms = static_cast<Elf_Internal_Sym *>(oxl_handle_alloc(handle, count * sizeof(Elf_Internal_Sym)));
      if (isyms == nullptr) break;
      bool good = true;
      for (std::uint64_t k = 0; k < count && good; k++) {
        // A name offset must fall inside the string table. One bad symbol rejects the whole table.
        if (!cls->read_symbol(handle, esyms + k * cls->sym_size, nullptr, &isyms[k]) || isyms[k].st_name >= tags.strsz)
          good = false;
      }
      if (!good) {
        oxl_set_error(OXL_E_BAD_OPERATION);
        break;
      }
    }

    unsigned char *versym = nullptr;
    // The version words run parallel to the symbols, two bytes for each, so their size follows
    // from the count. They are kept raw.
    if (tags.has_versym && count != 0) {
      std::int64_t off = elf_segment_offset_of_address(phdrs, phnum, tags.versym, count * 2, nullptr);
      versym = read_file_range_kept(handle, off, count * 2, filesize);
      if (versym == nullptr) break;
    }
    unsigned char *verdef = nullptr;
    std::uint64_t verdef_bytes = 0;
    if (tags.has_verdef) {
      // The size of this table is not known from the tags, so a length of 0 is looked up and the
      // bytes up to the end of the segment's file data are taken. The needs are handled in the
      // same way.
      std::int64_t off = elf_segment_offset_of_address(phdrs, phnum, tags.verdef, 0, &verdef_bytes);
      verdef = read_file_range_kept(handle, off, verdef_bytes, filesize);
      if (verdef == nullptr) break;
    }
    unsigned char *verneed = nullptr;
    std::uint64_t verneed_bytes = 0;
    if (tags.has_verneed) {
      std::int64_t off = elf_segment_offset_of_address(phdrs, phnum, tags.verneed, 0, &verneed_bytes);
      verneed = read_file_range_kept(handle, off, verneed_bytes, filesize);
      if (verneed == nullptr) break;
    }

    // From here on nothing can break out, so the fields are set together.
    data->dynamic_strings = strings;
    data->dynamic_strings_size = tags.strsz;
    data->dynamic_symbols = isyms;
    data->dynamic_symbol_count = count;
    data->dynamic_version_words = versym;
    data->dynamic_version_definitions = verdef;
    // An upper bound, not the real number: bytes after the table are included. With 100 bytes
    // left, it is 5 definitions, and the chain's zero link marks the true end.
    data->dynamic_definition_count = verdef_bytes / kVerdefSize;
    data->dynamic_version_needs = verneed;
    data->dynamic_need_count = verneed_bytes / kVerneedSize;
    ok = true;
  } while (false);

  std::free(dynbuf);
  std::free(esyms);
  // The caller's file position is restored on success and failure alike, and a failed seek turns
  // the result into false.
  if (oxl_move_to(handle, saved, SEEK_SET) != 0) ok = false;
  return ok;
}

// Supplies a section for a dynamic symbol when the file has no section headers to look it up in.
// The choice rests on the symbol type alone, so the section tells the kind of symbol, not its real
// place. Returns null if no dynamic symbols were loaded this way.
asection *elf_dynamic_symbol_section(oxl *handle, const Elf_Internal_Sym *sym) {
  if (elf_data(handle)->dynamic_symbol_count == 0) return nullptr;
  const char *name;
  flagword flags;
  switch (elf_st_type(sym->st_info)) {
    case STT_OBJECT:
      name = ".data";
      flags = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_INIT_DATA;
      break;
    case STT_FUNC:
    case STT_GNU_IFUNC:
      name = ".text";
      flags = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_EXECUTABLE;
      break;
    case STT_TLS:
      name = ".tdata";
      flags = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_INIT_DATA | SEC_PER_THREAD;
      break;
    case STT_COMMON:
      return oxl_com_section_ptr;
    default:
      return oxl_abs_section_ptr;
  }
  // Looks for an existing section first, so symbols of the same kind share one. The result is null
  // if a new section cannot be made.
  asection *sec = oxl_find_section(handle, name);
  if (sec == nullptr) sec = oxl_make_new_section_with_flags(handle, name, flags);
  return sec;
}
