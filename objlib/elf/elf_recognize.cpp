// Recognising a 32-bit ELF relocatable object, executable or shared object:
// the file header checks, the section and program header tables, and the
// sections built from them.

#include <bit>
#include <cstdio>
#include <cstring>

#include "objlib/elf/elf_support.h"

namespace {

constexpr unsigned kEhdrSize = 52;
constexpr unsigned kShdrSize = 40;
constexpr unsigned kPhdrSize = 32;
constexpr std::uint32_t kMaxSectionCount = 53687091;  // 0x3333333

oxl_cleanup reject() {
  oxl_set_error(OXL_E_WRONG_FORMAT);
  return nullptr;
}

bool read_exact(oxl *handle, void *buf, oxl_size_type count) {
  return oxl_read_bytes(buf, count, handle) == static_cast<file_ptr>(count);
}

// The next count bytes: straight from the mapping of the archive being
// walked when it holds them all (a member's headers then cost no copy and
// no read call), else read into buf. NULL when they are not all there, with
// the error a plain read leaves. The bytes stay valid only until the next
// read, so callers convert them at once.
const unsigned char *read_view(oxl *handle, unsigned char *buf, oxl_size_type count) {
  if (const oxl_byte *in_place = oxl_read_in_place(handle, count)) return in_place;
  return read_exact(handle, buf, count) ? buf : nullptr;
}

// The same for the count bytes at position, as a move there and
// read_view would have them; NULL when the move or the read fails.
const unsigned char *read_view_at(oxl *handle, file_ptr position, unsigned char *buf, oxl_size_type count) {
  if (const oxl_byte *in_place = oxl_read_in_place_at(handle, position, count)) return in_place;
  if (oxl_move_to(handle, position, SEEK_SET) != 0) return nullptr;
  return read_view(handle, buf, count);
}

// The SPARC and x86 families use two reserved sh_link values of their own.
bool machine_allows_reserved_link(std::uint32_t machine, std::uint32_t link) {
  switch (machine) {
    case EM_SPARC:
    case EM_386:
    case EM_486:
    case 11:
    case EM_SPARC32PLUS:
    case EM_SPARCV9:
    case EM_X86_64:
      return link == 0xff00 || link == 0xff01;
    default:
      return false;
  }
}

// What the checks of a table's headers ask of its back end, found once a
// table rather than for every header.
struct header_rules {
  std::uint32_t count;              // headers in the table
  std::uint32_t machine;
  std::uint32_t attributes_type;
  std::uint32_t first_marked_type;  // the lowest type note_marked_type looks for
  std::uint64_t page;
  // A page size that is a power of two (every vector's) gives the
  // remainder below without a division.
  bool page_is_power_of_two;

  header_rules(const elf_backend_data *bed, std::uint32_t n)
      : count(n),
        machine(bed->e_machine_value),
        attributes_type(bed->attributes_section_type != 0 ? bed->attributes_section_type : SHT_GNU_ATTRIBUTES),
        first_marked_type(attributes_type < SHT_GROUP ? attributes_type : SHT_GROUP),
        page(bed->page_size_min),
        page_is_power_of_two(page != 0 && (page & (page - 1)) == 0) {}

  // A link, or an info field that is an index, naming no header of the
  // table (a link the machine reserves aside).
  [[gnu::always_inline]] bool breaks_links(const Elf_Internal_Shdr *s) const {
    if (s->sh_link >= count && !machine_allows_reserved_link(machine, s->sh_link)) return true;
    // Most info fields are small numbers, so the index is checked first.
    return s->sh_info >= count &&
           ((s->sh_flags & SHF_INFO_LINK) != 0 || s->sh_type == SHT_REL || s->sh_type == SHT_RELA);
  }

  // An allocated section with contents whose address and file offset
  // differ by no whole number of pages.
  [[gnu::always_inline]] bool unaligned_in_pages(const Elf_Internal_Shdr *s) const {
    if ((s->sh_flags & SHF_ALLOC) == 0 || s->sh_size == 0 || s->sh_type == SHT_NOBITS || page == 0) return false;
    std::uint64_t skew = s->sh_addr - s->sh_offset;
    return (page_is_power_of_two ? skew & (page - 1) : skew % page) != 0;
  }
};

// The header types the recogniser notes as it checks the headers (groups,
// extended section indexes, attributes), all at or above
// first_marked_type, which most headers' types lie below.
void note_marked_type(oxl *handle, elf_file_data *data, const header_rules &rules, const Elf_Internal_Shdr *s,
                      elf_header_kinds *kinds) {
  if (s->sh_type == SHT_GROUP) kinds->group = true;
  if (s->sh_type == SHT_SYMTAB_SHNDX) data->has_shndx_headers = true;
  // The attributes are the one section whose contents are read while
  // the sections are made, in the middle of the file where nothing
  // else is read: their fetch starts now, to overlap the sections made
  // before them.
  if (s->sh_type == rules.attributes_type || s->sh_type == SHT_GNU_ATTRIBUTES)
    oxl_prefetch_in_place_at(handle, static_cast<file_ptr>(s->sh_offset), s->sh_size);
}

void warn_once(oxl *handle, const char *message) {
  if (handle->state.warned) return;
  _oxl_emit_message(message, handle);
  handle->state.warned = 1;
}

}  // namespace

namespace {

// The file header's fields from its bytes, through the given loads of a
// 16-bit and a 32-bit field and of the entry address.
template <typename Load16, typename Load32, typename LoadAddress>
void file_header_fields(const unsigned char *ehdr, elf_file_header *h, Load16 u16, Load32 u32,
                        LoadAddress address) {
  std::memcpy(h->ident, ehdr, EI_NIDENT);
  h->type = static_cast<std::uint16_t>(u16(ehdr + 16));
  h->machine = static_cast<std::uint16_t>(u16(ehdr + 18));
  h->version = u32(ehdr + 20);
  h->entry = address(ehdr + 24);
  h->phoff = u32(ehdr + 28);
  h->shoff = u32(ehdr + 32);
  h->flags = u32(ehdr + 36);
  h->ehsize = static_cast<std::uint32_t>(u16(ehdr + 40));
  h->phentsize = static_cast<std::uint32_t>(u16(ehdr + 42));
  h->phnum = static_cast<std::uint32_t>(u16(ehdr + 44));
  h->shentsize = static_cast<std::uint32_t>(u16(ehdr + 46));
  h->shnum = static_cast<std::uint32_t>(u16(ehdr + 48));
  h->shstrndx = static_cast<std::uint32_t>(u16(ehdr + 50));
}

// A field in the given byte order, loaded straight rather than through
// the vector's call.
template <bool Little, typename Word>
Word plain_load(const unsigned char *p) {
  static_assert(sizeof(Word) == 2 || sizeof(Word) == 4);
  Word v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (Little != (std::endian::native == std::endian::little)) {
    if constexpr (sizeof(Word) == 2)
      v = __builtin_bswap16(v);
    else
      v = __builtin_bswap32(v);
  }
  return v;
}

}  // namespace

void elf32_read_file_header(oxl *handle, const unsigned char *ehdr, elf_file_header *h) {
  const oxl_target_ops *vec = handle->xvec;
  const bool sign_extends = elf_backend_flag(elf_backend_of(handle), ELF_BE_ADDRESSES_SIGN_EXTEND);
  // Every archive member's header is read: the plain byte orders of the
  // ELF vectors go without a call a field.
  if (!sign_extends) {
    if (vec->hdr_get_u32 == oxl_load_le32 && vec->hdr_get_u16 == oxl_load_le16)
      return file_header_fields(ehdr, h, plain_load<true, std::uint16_t>, plain_load<true, std::uint32_t>,
                                plain_load<true, std::uint32_t>);
    if (vec->hdr_get_u32 == oxl_load_be32 && vec->hdr_get_u16 == oxl_load_be16)
      return file_header_fields(ehdr, h, plain_load<false, std::uint16_t>, plain_load<false, std::uint32_t>,
                                plain_load<false, std::uint32_t>);
  }
  file_header_fields(
      ehdr, h, [vec](const unsigned char *p) { return vec->hdr_get_u16(p); },
      [vec](const unsigned char *p) { return vec->hdr_get_u32(p); },
      [vec, sign_extends](const unsigned char *p) {
        return sign_extends ? static_cast<oxl_vma>(vec->hdr_get_s32(p)) : vec->hdr_get_u32(p);
      });
}

namespace {

oxl_cleanup recognize_object(oxl *handle) {
  unsigned char ehdr[kEhdrSize];
  if (const oxl_byte *in_place = oxl_read_in_place(handle, sizeof ehdr)) {
    std::memcpy(ehdr, in_place, sizeof ehdr);
  } else if (oxl_read_bytes(ehdr, sizeof ehdr, handle) != static_cast<file_ptr>(sizeof ehdr)) {
    if (oxl_last_error() == OXL_E_SYSCALL) return nullptr;
    return reject();
  }
  if (ehdr[0] != 0x7f || ehdr[1] != 'E' || ehdr[2] != 'L' || ehdr[3] != 'F') return reject();
  if (ehdr[EI_VERSION] != EV_CURRENT) return reject();
  if (ehdr[EI_CLASS] != ELFCLASS32) return reject();
  const oxl_target_ops *vec = handle->xvec;
  if (ehdr[EI_DATA] == ELFDATA2LSB) {
    if (vec->header_byteorder != OXL_ENDIAN_LITTLE) return reject();
  } else if (ehdr[EI_DATA] == ELFDATA2MSB) {
    if (vec->header_byteorder != OXL_ENDIAN_BIG) return reject();
  } else {
    return reject();
  }

  if (!vec->init_format_data[OXL_KIND_OBJECT](handle)) return nullptr;

  elf_file_data *data = elf_data(handle);
  const elf_backend_data *bed = elf_backend_of(handle);
  elf_file_header *h = &data->header;
  elf32_read_file_header(handle, ehdr, h);

  if (h->type == ET_CORE) return reject();
  if (h->type == ET_REL && h->shoff < kEhdrSize) return reject();
  if (h->shentsize != kShdrSize && h->shnum != 0) return reject();
  if (h->shoff < kEhdrSize && h->shnum != 0) return reject();
  if (bed->class_info->address_bits != 32) return reject();

  if (!(h->machine == bed->e_machine_value || (bed->e_machine_alt_1 != 0 && h->machine == bed->e_machine_alt_1) ||
        (bed->e_machine_alt_2 != 0 && h->machine == bed->e_machine_alt_2) || bed->e_machine_value == 0))
    return reject();

  if (h->type == ET_EXEC) handle->flags |= OXL_FILE_EXECUTABLE;
  else if (h->type == ET_DYN) handle->flags |= OXL_FILE_DYNAMIC;
  if (h->phnum != 0) handle->flags |= OXL_FILE_PAGED;

  if (!oxl_select_arch_mach(handle, static_cast<int>(bed->architecture), 0)) {
    if (bed->e_machine_value != 0) return nullptr;
  } else if (bed->e_machine_value != 0) {
    if (bed->ei_osabi_value != 0 && bed->ei_osabi_value != ehdr[EI_OSABI]) return reject();
  }

  elf_header_kinds kinds{false, false};
  if (h->shoff >= kEhdrSize) {
    // The headers are read in batches: one read per header costs more than
    // converting it. A table of one batch is read whole, which also shows
    // that it lies in the file; a longer one has its last header read first,
    // since the whole table must lie in the file before it is allocated.
    // A member's table of one batch that the archive's walk shows in place
    // is had in one view with the first header, without two reads.
    constexpr std::uint32_t kBatch = 64;
    const unsigned char *table_in_place = nullptr;
    if (h->shnum >= 2 && h->shnum - 1 <= kBatch)
      table_in_place = oxl_read_in_place_at(handle, static_cast<file_ptr>(h->shoff), std::uint64_t{h->shnum} * kShdrSize);
    unsigned char raw[kShdrSize];
    const unsigned char *first_bytes =
        table_in_place != nullptr ? table_in_place
                                  : read_view_at(handle, static_cast<file_ptr>(h->shoff), raw, sizeof raw);
    if (first_bytes == nullptr) return nullptr;
    Elf_Internal_Shdr first{};
    // The readable size, asked for by the first header that needs it, is
    // kept for every header of the table.
    elf_readable_size_memo filesize;
    elf32_shdrs_from_external(handle, first_bytes, &first, 1);
    elf32_note_shdr_extent(handle, &first, &filesize);

    if (h->shnum == 0) {
      if (first.sh_size == 0 || (first.sh_size >> 32) != 0 || first.sh_size > 0xfffffeffu) return reject();
      h->shnum = static_cast<std::uint32_t>(first.sh_size);
    }
    if (h->shstrndx == 0xffff) h->shstrndx = first.sh_link;
    if (h->phnum == 0xffff && first.sh_info != 0) h->phnum = first.sh_info;

    unsigned char batch[kBatch * kShdrSize];
    const unsigned char *batch_bytes = nullptr;  // batch, or the same bytes in place
    std::uint32_t batch_left = 0;
    if (h->shnum != 1) {
      if (h->shnum > kMaxSectionCount) return reject();
      std::uint64_t last = h->shoff + static_cast<std::uint64_t>(h->shnum - 1) * kShdrSize;
      if (last <= h->shoff) return reject();
      if (h->shnum - 1 <= kBatch) {
        batch_left = h->shnum - 1;
        batch_bytes = table_in_place != nullptr ? table_in_place + kShdrSize
                                                : read_view(handle, batch, std::uint64_t{batch_left} * kShdrSize);
        if (batch_bytes == nullptr) return nullptr;
      } else {
        if (oxl_move_to(handle, static_cast<file_ptr>(last), SEEK_SET) != 0) return nullptr;
        if (read_view(handle, raw, sizeof raw) == nullptr) return nullptr;
        if (oxl_move_to(handle, static_cast<file_ptr>(h->shoff + kShdrSize), SEEK_SET) != 0) return nullptr;
      }
    }

    // The headers, the pointers to them and the guards against circular
    // header references come from one block. Every header is written whole
    // by its conversion and every pointer by the loop below, so only the
    // guards are cleared up front; headers a failed read or a rejected
    // header leaves unconverted are cleared on the way out, as nothing
    // that looks at the table may see stale bytes.
    std::uint32_t n = h->shnum;
    std::size_t headers_bytes = sizeof(Elf_Internal_Shdr) * std::size_t{n};
    std::size_t pointers_bytes = sizeof(Elf_Internal_Shdr *) * std::size_t{n};
    static_assert(alignof(Elf_Internal_Shdr) >= alignof(Elf_Internal_Shdr *));
    auto *block = static_cast<unsigned char *>(oxl_handle_alloc(handle, headers_bytes + pointers_bytes + n));
    if (block == nullptr) return nullptr;
    auto *headers = reinterpret_cast<Elf_Internal_Shdr *>(block);
    auto *pointers = reinterpret_cast<Elf_Internal_Shdr **>(block + headers_bytes);
    unsigned char *guard = block + headers_bytes + pointers_bytes;
    std::memset(guard, 0, n);
    data->section_headers = pointers;
    data->header_in_progress = guard;
    data->section_count = n;
    headers[0] = first;
    pointers[0] = &headers[0];

    // A batch is converted as a whole, and its headers are then checked in
    // order, each as it would be had it been converted alone.
    // Each header's pointer is set as the header is checked, and those of
    // the headers after a refused one or a failed read when they are
    // cleared.
    auto clear_from = [&](std::uint32_t unconverted) {
      std::memset(static_cast<void *>(headers + unconverted), 0, sizeof(Elf_Internal_Shdr) * (n - unconverted));
      for (std::uint32_t k = unconverted; k < n; k++) pointers[k] = &headers[k];
    };
    header_rules rules(bed, n);
    const bool plain_le = elf32_shdrs_in_plain_le(handle);
    std::uint64_t flags_seen = 0;  // every header's flags, or-ed
    for (std::uint32_t i = 1; i < n;) {
      if (batch_left == 0) {
        batch_left = n - i < kBatch ? n - i : kBatch;
        batch_bytes = read_view(handle, batch, std::uint64_t{batch_left} * kShdrSize);
        if (batch_bytes == nullptr) {
          clear_from(i);
          return nullptr;
        }
      }
      // The usual little-endian table is converted header by header in the
      // loop below, whose checks then read what the conversion just wrote.
      // The batch's bytes stay valid only until the next read of the file
      // (see read_view): nothing in that loop may read it (the size it asks
      // comes from the file's status, the attributes' fetch reads nothing).
      if (!plain_le) elf32_shdrs_from_external(handle, batch_bytes, &headers[i], batch_left);
      const std::uint32_t batch_first = i;
      const std::uint32_t end = i + batch_left;
      batch_left = 0;
      // The readable size once known and not zero, else 0: held apart from
      // the memo, whose address the slow step takes, so that it stays in a
      // register through the loop.
      std::uint64_t known_size = filesize.known ? filesize.size : 0;
      for (; i < end; i++) {
        Elf_Internal_Shdr *s = &headers[i];
        if (plain_le) elf32_shdr_from_words<true>(batch_bytes + std::size_t{i - batch_first} * kShdrSize, s);
        pointers[i] = s;
        if (known_size == 0 || s->sh_offset > known_size || s->sh_size > known_size - s->sh_offset) {
          elf32_note_shdr_extent_slowly(handle, s, &filesize);
          known_size = filesize.known ? filesize.size : 0;
        }
        flags_seen |= s->sh_flags;
        if (s->sh_type >= rules.first_marked_type) note_marked_type(handle, data, rules, s, &kinds);
        if (rules.breaks_links(s)) {
          clear_from(i + 1);
          return reject();
        }
        if (rules.unaligned_in_pages(s)) handle->flags &= ~OXL_FILE_PAGED;
      }
    }
    if ((flags_seen & SHF_LINK_ORDER) != 0) kinds.link_order = true;

    if (h->shstrndx >= data->section_count || pointers[h->shstrndx]->sh_type != SHT_STRTAB) {
      h->shstrndx = 0;
      warn_once(handle, "warning: %pB has a corrupt string table index");
    }
  } else {
    h->shnum = 0;
    if (h->shstrndx != 0) return reject();
  }

  bool segments_fit = true;
  if (h->phnum != 0) {
    oxl_size_type filesize = oxl_readable_size(handle);
    if (filesize != 0 && filesize / kPhdrSize < h->phnum) return reject();
    auto *phdrs =
        static_cast<elf_segment_header *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_segment_header) * h->phnum));
    if (phdrs == nullptr) return nullptr;
    data->program_headers = phdrs;
    if (oxl_move_to(handle, static_cast<file_ptr>(h->phoff), SEEK_SET) != 0) return nullptr;
    for (std::uint32_t i = 0; i < h->phnum; i++) {
      unsigned char raw[kPhdrSize];
      const unsigned char *bytes = read_view(handle, raw, sizeof raw);
      if (bytes == nullptr) return nullptr;
      elf32_phdr_from_external(handle, bytes, &phdrs[i]);
      std::uint64_t align = phdrs[i].p_align;
      std::uint64_t lowest = align & (~align + 1);
      if (align != lowest) {
        phdrs[i].p_align = lowest;
        warn_once(handle, "warning: %pB has a program header with invalid alignment");
      }
      if (phdrs[i].p_filesz != 0 &&
          (filesize == 0 || phdrs[i].p_filesz > filesize || phdrs[i].p_offset > filesize - phdrs[i].p_filesz))
        segments_fit = false;
    }
  }

  if (h->shoff == 0 && h->phnum != 0 && segments_fit) {
    for (std::uint32_t i = 0; i < h->phnum; i++) {
      const elf_segment_header *p = &data->program_headers[i];
      if (p->p_type != PT_DYNAMIC) continue;
      if (p->p_filesz != 0 &&
          !elf_read_dynamic_without_sections(handle, p, data->program_headers, h->phnum, oxl_readable_size(handle)))
        return nullptr;
      break;
    }
  }

  if (h->shstrndx != 0 && h->shoff >= kEhdrSize) {
    if (!elf_sections_from_headers(handle)) return nullptr;
    if (!elf_finish_section_links(handle, kinds)) return reject();
  }

  if (bed->accept_object != nullptr && !bed->accept_object(handle)) return reject();

  handle->start_address = h->entry;

  // Relocations of debugging information are debugging information too.
  for (asection *s = data->has_info_reloc_sections ? handle->sections : nullptr; s != nullptr; s = s->next) {
    const Elf_Internal_Shdr *own = &elf_section_head_of(s)->own_header;
    if ((own->sh_type != SHT_REL && own->sh_type != SHT_RELA) || own->sh_info == 0) continue;
    asection *target = oxl_elf_section_of_index(handle, own->sh_info);
    if (target != nullptr && (target->flags & SEC_DEBUG_INFO) != 0) s->flags |= SEC_DEBUG_INFO;
  }
  // The file may read attributes it shares with others, which a recognition
  // thrown away lets go of.
  return _oxl_elf_release_shared_attributes;
}

}  // namespace

oxl_cleanup oxl_elf32_recognize_object(oxl *handle) {
  void *before = handle->format_data;
  oxl_cleanup cleanup = recognize_object(handle);
  // A file refused after its sections were made lets go of the attributes
  // it shared at once: nothing cleans up after a refusal.
  if (cleanup == nullptr && handle->format_data != before) _oxl_elf_release_shared_attributes(handle);
  return cleanup;
}
