// File positions of a file with program headers: the loaded segments and
// their sections first, page-aligned to their addresses, then every other
// section, then the program headers that describe them.

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/elf_link.h"
#include "oxl_link.h"

namespace {

// Gives the segments, sections and program headers of an ELF output file their offsets, sizes and
// addresses. elf_place_load_segments runs first: it numbers the plan entries in list order, sorts
// a copy of the list and passes the entries through lay_out_entry, which advances one running
// offset in load_layout and fills the header at the entry's own index. The offset travels through
// next_file_pos to assign_file_positions_for_non_load_sections, which places the remaining
// sections and completes the headers that depend on them. elf_check_segment_permissions reads the
// finished headers, so it belongs after the layout.
constexpr std::uint64_t kNotPlaced = static_cast<std::uint64_t>(-1);

bool is_core(oxl *handle) { return oxl_handle_kind(handle) == OXL_KIND_CORE; }
bool paged(oxl *handle) { return (handle->flags & OXL_FILE_PAGED) != 0; }
Elf_Internal_Shdr &header_of(asection *s) { return elf_section_data(s)->own_header; }

// Isolates the lowest set bit, so 24 becomes 8. Values 0 and 1 give 0, which congruent_adjust and
// raise_to both take as no alignment.
std::uint64_t lowest_alignment(std::uint64_t addralign) {
  return addralign >= 2 ? addralign & (~addralign + 1) : 0;
}

// off raised so that off and addr agree modulo align; align 0 counts as 1.
std::uint64_t congruent_adjust(std::uint64_t addr, std::uint64_t off, std::uint64_t align) {
  if (align == 0) align = 1;
  // This is the amount to add to off, not the new offset. With addr 0x402e10, off 0x1234 and align
  // 0x1000 it is 0xbdc, and 0x1234 + 0xbdc = 0x1e10. If addr is below off the subtraction wraps,
  // which is harmless for a power of two.
  return (addr - off) % align;
}

std::uint64_t raise_to(std::uint64_t off, std::uint64_t align) {
  if (align <= 1) return off;
  std::uint64_t raised = (off + align - 1) & ~(align - 1);
  // A sum that wraps yields all ones rather than a small offset that would look valid.
  return raised < off ? ~std::uint64_t{0} : raised;
}

std::uint64_t max_page_size(oxl *handle, oxl_link_info *info) {
  std::uint64_t m = info != nullptr ? info->max_page_size : elf_backend_of(handle)->page_size_max;
  return m != 0 ? m : 1;
}

bool per_thread_nobits(const asection *s) {
  return (s->flags & SEC_PER_THREAD) != 0 && (s->flags & SEC_LOADABLE) == 0;
}

void place_section(asection *s, std::uint64_t off) {
  header_of(s).sh_offset = off;
  s->filepos = static_cast<file_ptr>(off);
}

// The layout of one plan entry and its program header.
struct load_layout {
  oxl *handle;
  oxl_link_info *info;
  elf_file_data *data;
  std::uint64_t off;
  std::uint64_t maxpagesize;
  std::uint64_t header_bytes;   // actual program headers × 32
  // First PT_LOAD entry in sorted order that carries the program headers; if null, the table
  // directly follows the file header.
  elf_segment_plan *load_with_headers;
  elf_segment_plan *first_sorted;
};

// Fills the header of one entry and advances L.off past its file bytes. Entries must come in
// sorted order, since a PT_PHDR entry copies addresses from the PT_LOAD header that holds the
// table, which has to be complete by then. On false the error is already set.
bool lay_out_entry(load_layout &L, elf_segment_plan *m, bool first_entry) {
  oxl *handle = L.handle;
  const elf_backend_data *bed = elf_backend_of(handle);
  elf_segment_header *p = &L.data->program_headers[m->index];
  unsigned opb = 1;
  std::uint64_t maxpagesize = L.maxpagesize;
  std::uint64_t reported_align = 0;
  // Padding that is taken back from L.off at the end if the entry puts no bytes in the file.
  std::uint64_t off_adjust = 0;
  bool no_contents = false;
  asection *first = m->section_count != 0 ? m->sections[0] : nullptr;

  p->p_type = m->type;
  p->p_flags = m->flags;
  // For an entry without sections vaddr_bias is the whole address; build_plan passes the address
  // of a header-only segment this way.
  p->p_vaddr = first != nullptr ? (first->vma + m->vaddr_bias) * opb : m->vaddr_bias * opb;
  p->p_paddr = m->paddr_given ? m->paddr : (first != nullptr ? (first->lma + m->vaddr_bias) * opb : 0);

  if (p->p_type == PT_LOAD && paged(handle)) {
    if (m->align_given) maxpagesize = m->align;
    else if (bed->load_align != 0 && (L.info == nullptr || L.info->max_page_size_is_default)) reported_align = bed->load_align;
    p->p_align = maxpagesize;
  } else if (m->align_given) {
    p->p_align = m->align;
  } else if (m->section_count == 0) {
    p->p_align = std::uint64_t{1} << elf_class_of(handle)->file_align_log2;
  }
  if (m == L.load_with_headers) L.off += L.header_bytes;

  if (p->p_type == PT_LOAD && m->section_count != 0) {
    std::uint64_t align;
    if (m->align_given) {
      align = p->p_align;
    } else {
      unsigned power = 0;
      // The strictest section decides. In a paged file with pages of 0x10000 and load_align
      // 0x1000, a section aligned to 0x4000 clears reported_align and p_align stays 0x10000; one
      // aligned to 0x20000 is published as 0x20000.
      for (unsigned i = 0; i < m->section_count; i++) power = std::max(power, m->sections[i]->alignment_power);
      std::uint64_t a = std::uint64_t{1} << power;
      if (a < maxpagesize) {
        align = maxpagesize;
        if (a > reported_align) reported_align = 0;
      } else {
        align = a;
        reported_align = a;
      }
    }
    no_contents = true;
    for (unsigned i = 0; i < m->section_count; i++) {
      asection *s = m->sections[i];
      if ((s->flags & (SEC_LOADABLE | SEC_FILE_CONTENTS)) == 0) header_of(s).sh_type = SHT_NOBITS;
      if (header_of(s).sh_type != SHT_NOBITS) no_contents = false;
    }
    off_adjust = congruent_adjust(p->p_vaddr, L.off, align * opb);
    // On such backends two segments may not share a file page. If offset 0x1234 was raised to
    // 0x1e10, both lie in the same page of 0x1000, so another 0x1000 is added and the segment
    // starts at 0x2e10. An old offset on a page boundary leaves no partly used page to avoid.
    if (elf_backend_flag(bed, ELF_BE_PAGES_NEVER_SHARED) && paged(handle) && !first_entry &&
        L.off % maxpagesize != 0 && L.off / maxpagesize == (L.off + off_adjust) / maxpagesize)
      off_adjust += maxpagesize;
    L.off += off_adjust;
    if (!no_contents) off_adjust = 0;
  }

  if (p->p_type == PT_DYNAMIC && m->section_count >= 2 && std::strcmp(first->name, ".dynamic") != 0) {
    _oxl_emit_message("%pB: The first section in the PT_DYNAMIC segment is not the .dynamic section", handle);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  if (p->p_type == PT_NOTE)
    for (unsigned i = 0; i < m->section_count; i++) header_of(m->sections[i]).sh_type = SHT_NOTE;

  std::uint32_t ehsize = L.data->header.ehsize;
  if (m->holds_file_header) {
    if (!m->flags_given) p->p_flags |= PF_R;
    p->p_filesz = p->p_memsz = ehsize;
    if (p->p_type == PT_LOAD && m->section_count != 0) {
      // Moving back by L.off below would wrap past address 0 if the first section sits too low.
      if (p->p_vaddr < L.off || (!m->paddr_given && p->p_paddr < L.off)) {
        _oxl_emit_message("%pB: not enough room for program headers, try linking with -N", handle);
        oxl_set_error(OXL_E_INVALID_VALUE);
        return false;
      }
      // File offset 0 must map to p_vaddr, so the address moves back over everything before the
      // first section: a section at 0x4002a8 with offset 0x2a8 gives 0x400000. p_offset stays 0
      // from the zeroed table.
      p->p_vaddr -= L.off;
      if (!m->paddr_given) p->p_paddr -= L.off;
    } else if (p->p_type != PT_LOAD && L.first_sorted != nullptr && L.first_sorted->holds_file_header) {
      const elf_segment_header &fp = L.data->program_headers[L.first_sorted->index];
      p->p_vaddr = fp.p_vaddr;
      if (!m->paddr_given) p->p_paddr = fp.p_paddr;
    }
  }
  if (m->holds_program_headers) {
    if (!m->flags_given) p->p_flags |= PF_R;
    p->p_filesz += L.header_bytes;
    p->p_memsz += L.header_bytes;
    if (!m->holds_file_header) {
      if (p->p_type == PT_LOAD) {
        // The table goes right before the first section, behind any alignment padding, so phoff in
        // the file header has to follow it and the addresses go back by the table's size.
        p->p_offset = L.off - L.header_bytes;
        L.data->header.phoff = p->p_offset;
        if (m->section_count != 0) {
          std::uint64_t back = L.off - p->p_offset;
          p->p_vaddr -= back;
          if (!m->paddr_given) p->p_paddr -= back;
        }
      } else if (L.load_with_headers == nullptr) {
        p->p_offset = ehsize;
      } else {
        const elf_segment_header &lp = L.data->program_headers[L.load_with_headers->index];
        // The table starts one file header into a segment that also holds the file header,
        // otherwise at its very start.
        std::uint64_t extra = L.load_with_headers->holds_file_header ? ehsize : 0;
        p->p_vaddr = lp.p_vaddr + extra;
        if (!m->paddr_given) p->p_paddr = lp.p_paddr + extra;
        p->p_offset = lp.p_offset + extra;
      }
    }
  }

  bool core_note = p->p_type == PT_NOTE && is_core(handle);
  if (p->p_type == PT_LOAD || core_note) {
    if (!m->holds_file_header && !m->holds_program_headers) {
      p->p_offset = L.off;
      // Such an entry reads nothing from the file, so the offset is cut to its remainder within a
      // page: 0x3e10 becomes 0xe10 with pages of 0x1000, which still agrees with the address.
      if (no_contents) p->p_offset = L.off % std::max<std::uint64_t>({maxpagesize, p->p_align, 1});
    } else {
      std::uint64_t adjust = L.off - (p->p_offset + p->p_filesz);
      if (!no_contents) p->p_filesz += adjust;
      p->p_memsz += adjust;
    }
  }

  bool tls_entry = p->p_type == PT_TLS;
  bool seen_nobits = false;
  for (unsigned i = 0; i < m->section_count; i++) {
    asection *s = m->sections[i];
    Elf_Internal_Shdr &h = header_of(s);
    std::uint64_t A = std::uint64_t{1} << s->alignment_power;
    bool nobits = h.sh_type == SHT_NOBITS;
    if (p->p_type == PT_LOAD || tls_entry) {
      // Thread-local NOBITS data takes memory in PT_TLS but none in PT_LOAD, where it leaves the
      // running size unchanged.
      if (!nobits || ((h.sh_flags & SHF_ALLOC) != 0 && ((h.sh_flags & SHF_TLS) == 0 || tls_entry))) {
        std::uint64_t p_start = p->p_paddr, p_end = p->p_paddr + p->p_memsz;
        std::uint64_t s_start = s->lma * opb;
        std::uint64_t adjust;
        // p_end is the address reached so far. A section starting below it, or an end that
        // wrapped, does not fit one contiguous range, so the section's load address is moved to
        // p_end and reported.
        if (s_start != p_end && (s_start < p_end || p_end < p_start)) {
          _oxl_emit_message("%pB: section %pA lma %#lx adjusted to %#lx", handle, s,
                            static_cast<unsigned long>(s_start / opb), static_cast<unsigned long>(p_end / opb));
          s->lma = p_end / opb;
          adjust = 0;
        } else {
          adjust = s_start - p_end;
        }
        p->p_memsz += adjust;
        // Only the first NOBITS section's gap moves the file offset; a
        // later one is still placed, sized and counted in p_memsz below.
        if (p->p_type == PT_LOAD) {
          if (!nobits) {
            off_adjust = 0;
            // File bytes behind NOBITS data force the file to catch up with memory. With p_filesz
            // 0x100, a NOBITS section of 0x200 directly behind and then a gap of 0x10, p_memsz is
            // 0x310, so adjust becomes 0x210 and p_filesz reaches 0x310 as well.
            if (p->p_filesz + adjust < p->p_memsz) adjust = p->p_memsz - p->p_filesz;
            L.off += adjust;
          } else if (!seen_nobits) {
            off_adjust += adjust;
            L.off += adjust;
          }
        }
        if (!nobits) p->p_filesz += adjust;
      }
      if (nobits) seen_nobits = true;
    }
    if (p->p_type == PT_LOAD) {
      place_section(s, L.off);
      if (!nobits) L.off += h.sh_size;
    } else if (core_note) {
      // In a core note entry the first section alone is placed and the others are emptied. The
      // continue skips the sums below, which would count the first one twice.
      if (i == 0) {
        place_section(s, L.off);
        p->p_filesz = h.sh_size;
        p->p_memsz = 0;
        p->p_align = 1;
        L.off += h.sh_size;
      } else {
        s->filepos = 0;
        s->size = 0;
        s->flags = 0;
      }
      continue;
    } else if (nobits && (h.sh_flags & SHF_TLS) != 0 && h.sh_offset == 0) {
      place_section(s, L.off + congruent_adjust(h.sh_addr, L.off, A));
    }
    if (!nobits) {
      p->p_filesz += h.sh_size;
      if ((h.sh_flags & SHF_ALLOC) != 0) p->p_memsz += h.sh_size;
    } else if ((h.sh_flags & SHF_ALLOC) != 0 && (tls_entry || (h.sh_flags & SHF_TLS) == 0)) {
      p->p_memsz += h.sh_size;
    }
    if (A > p->p_align && !m->align_given && !(p->p_type == PT_LOAD && paged(handle))) p->p_align = A;
    if (!m->flags_given) {
      p->p_flags |= PF_R;
      if ((h.sh_flags & SHF_EXECINSTR) != 0) p->p_flags |= PF_X;
      if ((h.sh_flags & SHF_WRITE) != 0) p->p_flags |= PF_W;
    }
  }

  // A PT_PHDR entry says that the table is in memory, which needs a PT_LOAD carrying it. Unless
  // the backend accepts this, the call fails without link info, while a link reports it and goes
  // on.
  if (p->p_type == PT_PHDR && L.load_with_headers == nullptr) {
    bool allowed = bed->non_load_phdr_allowed != nullptr &&
                   bed->non_load_phdr_allowed(handle, L.data->program_headers, L.data->header.phnum);
    if (!allowed) {
      _oxl_emit_message("%pB: error: PHDR segment not covered by LOAD segment", handle);
      if (L.info == nullptr) {
        oxl_set_error(OXL_E_INVALID_VALUE);
        return false;
      }
      if (L.info->callbacks != nullptr && L.info->callbacks->print_info != nullptr)
        L.info->callbacks->print_info("%X");
    }
  }

  if (p->p_type == PT_LOAD && !is_core(handle)) {
    // Neighbouring non-empty sections at one address, as overlays have, cannot all match the
    // segment's address range, so then the file range alone is checked. A miss is reported but
    // does not fail the layout.
    bool check_address = true;
    for (unsigned i = 1; i < m->section_count && check_address; i++) {
      asection *a = m->sections[i - 1], *b = m->sections[i];
      auto size_of = [](asection *s) {
        const Elf_Internal_Shdr &h = header_of(s);
        return (h.sh_type == SHT_NOBITS && (h.sh_flags & SHF_TLS) != 0) ? 0 : h.sh_size;
      };
      if (a->vma == b->vma && size_of(a) != 0 && size_of(b) != 0) check_address = false;
    }
    for (unsigned i = 0; i < m->section_count; i++) {
      Elf_Internal_Shdr &h = header_of(m->sections[i]);
      if (elf_segment_covers_section(&h, p, check_address, false)) continue;
      if (h.sh_type == SHT_NOBITS && (h.sh_flags & SHF_TLS) != 0) continue;
      _oxl_emit_message("%pB: section `%pA' can't be allocated in segment %u", handle, m->sections[i], m->index);
      elf_print_segment_plan(m);
    }
  }
  if (reported_align != 0) p->p_align = reported_align;
  // Takes back the padding of an entry without file bytes, so that no empty stretch is left in the
  // file.
  L.off -= off_adjust;
  return true;
}

// "__ehdr_start", when the program refers to it and nothing defines it:
// the address of the file header, in the segment that loads it.
void define_file_header_symbol(const load_layout &L, const std::vector<elf_segment_plan *> &sorted) {
  if (L.info->link_symbols == nullptr) return;
  oxl_link_hash_entry *h = oxl_find_link_symbol(L.info->link_symbols, "__ehdr_start", false, false, true);
  if (h == nullptr || (h->kind != OXL_LINK_NEW && h->kind != OXL_LINK_UNDEFINED && h->kind != OXL_LINK_UNDEFWEAK &&
                       h->kind != OXL_LINK_COMMON))
    return;
  const unsigned opb = 1;   // as the layout of the entries counts
  const elf_segment_header &p = L.data->program_headers[L.load_with_headers->index];
  const elf_segment_plan *holder = L.load_with_headers;
  // A segment with headers alone has no section to tie the symbol to, so the first PT_LOAD entry
  // with sections lends one.
  if (holder->section_count == 0)
    for (const elf_segment_plan *m : sorted)
      if (m->type == PT_LOAD && m->section_count != 0) {
        holder = m;
        break;
      }
  asection *sec = holder->section_count != 0 ? holder->sections[0] : oxl_abs_section_ptr;
  h->kind = OXL_LINK_DEFINED;
  h->ref.section = sec;
  // The value is relative to its section and may wrap: p_vaddr 0x400000 with a section at 0x401000
  // stores -0x1000, and adding the section address gives 0x400000 again. In the absolute section
  // it is the address itself.
  h->val.value = p.p_vaddr / opb - (sec == oxl_abs_section_ptr ? 0 : sec->vma);
  elf_link_hash_entry *e = elf_entry(h);
  e->def_by_object = 1;
  e->made_by_non_elf = 0;
}

}  // namespace

bool elf_place_load_segments(oxl *handle, oxl_link_info *info) {
  elf_file_data *data = elf_data(handle);
  elf_output_state *out = data->output_state;
  const elf_class_info *cls = elf_class_of(handle);
  if (info == nullptr && !_oxl_elf_build_segment_map(handle, nullptr, nullptr)) return false;
  unsigned alloc = 0;
  // The index is fixed before sorting, so program headers come out in plan order while file space
  // is handed out in sorted order.
  for (elf_segment_plan *m = out->segment_map; m != nullptr; m = m->next) m->index = alloc++;
  data->header.phoff = alloc != 0 ? cls->ehdr_size : 0;
  data->header.phentsize = alloc != 0 ? cls->phdr_size : 0;
  data->header.phnum = alloc;
  unsigned actual = alloc;
  // -1 means that no size is settled yet. A settled size is kept even with slots to spare, while
  // phnum counts the real entries.
  if (out->program_header_size == -1) {
    out->program_header_size = static_cast<long>(alloc) * cls->phdr_size;
  } else {
    actual = static_cast<unsigned>(out->program_header_size / cls->phdr_size);
    if (out->program_header_size % cls->phdr_size != 0 || actual < alloc) _oxl_report_assertion("elf", __LINE__);
    actual = std::max(actual, alloc);
  }
  if (alloc == 0) {
    out->next_file_pos = cls->ehdr_size;
    return true;
  }
  // lay_out_entry leaves p_offset and the sizes untouched on some paths and relies on their being
  // 0.
  auto *phdrs = static_cast<elf_segment_header *>(oxl_handle_alloc_zeroed(handle, sizeof(elf_segment_header) * actual));
  if (phdrs == nullptr) return false;
  data->program_headers = phdrs;
  std::vector<elf_segment_plan *> sorted;
  for (elf_segment_plan *m = out->segment_map; m != nullptr; m = m->next) {
    sorted.push_back(m);
    // qsort is not stable, so target_index holds the current place as last sort key. Core notes
    // keep their order, because the layout places just their first section.
    if (m->section_count > 1 && !(data->header.type == ET_CORE && m->type == PT_NOTE)) {
      for (unsigned i = 0; i < m->section_count; i++) m->sections[i]->target_index = static_cast<std::int32_t>(i);
      std::qsort(m->sections, m->section_count, sizeof(asection *), elf_section_order_for_segments);
    }
  }
  if (alloc != 1) std::qsort(sorted.data(), sorted.size(), sizeof(elf_segment_plan *), elf_segment_plan_order);

  load_layout L{handle, info, data, cls->ehdr_size, paged(handle) ? max_page_size(handle, info) : 1,
                std::uint64_t{actual} * cls->phdr_size, nullptr, sorted.front()};
  for (elf_segment_plan *m : sorted) {
    if (m->type != PT_LOAD) break;
    if (m->holds_program_headers) {
      L.load_with_headers = m;
      break;
    }
  }
  if (L.load_with_headers == nullptr) L.off += L.header_bytes;
  for (std::size_t i = 0; i < sorted.size(); i++)
    if (!lay_out_entry(L, sorted[i], i == 0)) return false;
  out->next_file_pos = static_cast<file_ptr>(L.off);
  if (info != nullptr && L.load_with_headers != nullptr && L.load_with_headers->holds_file_header)
    define_file_header_symbol(L, sorted);
  return true;
}

// Second pass, for use after elf_place_load_segments. Sections are placed before the non-load
// headers are completed, because those headers copy section positions, some of which are set here.
bool assign_file_positions_for_non_load_sections(oxl *handle, oxl_link_info *info) {
  elf_file_data *data = elf_data(handle);
  elf_output_state *out = data->output_state;
  const elf_class_info *cls = elf_class_of(handle);
  std::uint64_t off = static_cast<std::uint64_t>(out->next_file_pos);
  std::uint64_t maxpagesize = max_page_size(handle, info);
  for (unsigned i = 1; i < data->section_count; i++) {
    Elf_Internal_Shdr *h = data->section_headers[i];
    asection *s = h->section;
    if (s != nullptr && (s->filepos != 0 || (h->sh_type == SHT_NOBITS && s->contents == nullptr))) {
      if (h->sh_offset != static_cast<std::uint64_t>(s->filepos)) _oxl_report_assertion("elf", __LINE__);
      continue;
    }
    // An allocated section outside the segments is still placed congruent to its address, modulo a
    // page if it has a size and the file is paged.
    if ((h->sh_flags & SHF_ALLOC) != 0) {
      if (h->sh_size != 0 && !elf_output_is_debug_only(handle))
        _oxl_emit_message("%pB: warning: allocated section `%s' not in segment", handle,
                          s != nullptr ? s->name : "*unknown*");
      std::uint64_t M = (paged(handle) && h->sh_size != 0) ? maxpagesize : lowest_alignment(h->sh_addralign);
      off += congruent_adjust(h->sh_addr, off, M);
      if (h->sh_addralign >= 2 && cls->file_align_log2 != 0)
        off = raise_to(off, std::min(lowest_alignment(h->sh_addralign), std::uint64_t{1} << cls->file_align_log2));
      h->sh_offset = off;
      if (s != nullptr) s->filepos = static_cast<file_ptr>(off);
      if (h->sh_type != SHT_NOBITS) off += h->sh_size;
      continue;
    }
    if (elf_header_placed_late(handle, h)) {
      // The all-ones offset marks a header whose position is left to a later stage.
      h->sh_offset = kNotPlaced;
      continue;
    }
    off = raise_to(off, lowest_alignment(h->sh_addralign));
    h->sh_offset = off;
    if (s != nullptr) s->filepos = static_cast<file_ptr>(off);
    if (h->sh_type != SHT_NOBITS) off += h->sh_size;
  }
  if (off > static_cast<std::uint64_t>(INT64_MAX)) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  out->next_file_pos = static_cast<file_ptr>(off);

  unsigned i = 0;
  for (elf_segment_plan *m = out->segment_map; m != nullptr; m = m->next, i++) {
    elf_segment_header *p = &data->program_headers[i];
    if (m->type == PT_GNU_RELRO) {
      oxl_vma start = 0, end = 0;
      // A link supplies the protected address range. Without link info it is rebuilt from the
      // entry's first section and mem_size, so a missing mem_size is fatal.
      if (info != nullptr) {
        start = info->relro_start;
        end = info->relro_end;
      } else if (m->section_count != 0) {
        if (!m->mem_size_given) _oxl_fatal_internal_error("elf", __LINE__, "assign_file_positions_for_non_load_sections");
        start = m->sections[0]->vma;
        end = start + m->mem_size;
      }
      const elf_segment_header *found_load = nullptr;
      asection *found = nullptr;
      if (start < end) {
        unsigned k = 0;
        for (elf_segment_plan *lm = out->segment_map; lm != nullptr && found == nullptr; lm = lm->next, k++) {
          if (lm->type != PT_LOAD || lm->section_count == 0) continue;
          asection *last = lm->sections[lm->section_count - 1];
          oxl_vma last_end = last->vma + ((per_thread_nobits(last)) ? 0 : last->size);
          // Skips segments that do not touch the range. The first one that does decides: if no
          // non-empty section of it starts inside the range, the search ends with nothing found.
          if (last_end <= start || lm->sections[0]->vma >= end) continue;
          for (unsigned n = 0; n < lm->section_count; n++) {
            asection *s = lm->sections[n];
            if (s->vma >= start && s->vma < end && s->size != 0) {
              found = s;
              found_load = &data->program_headers[k];
              break;
            }
          }
          if (found == nullptr) break;
        }
      }
      if (found != nullptr) {
        p->p_vaddr = found->vma;
        p->p_paddr = found->lma;
        p->p_offset = static_cast<std::uint64_t>(found->filepos);
        p->p_memsz = end - p->p_vaddr;
        // The range may run past the file bytes of its segment, so p_filesz is cut where those
        // end. A section at 0x3df0 and a range end of 0x5000 give p_memsz 0x1210; file bytes up to
        // 0x4010 limit p_filesz to 0x220.
        p->p_filesz = std::min(p->p_memsz, found_load->p_vaddr + found_load->p_filesz - p->p_vaddr);
        if (!m->align_given) p->p_align = 1;
        if (!m->flags_given) p->p_flags = PF_R;
      } else {
        // The entry is then cleared to zeros, which makes it PT_NULL, so the header count need not
        // change.
        if (info != nullptr) _oxl_emit_message("%pB: warning: unable to allocate any sections to PT_GNU_RELRO segment", handle);
        *p = elf_segment_header{};
      }
      continue;
    }
    if (m->type == PT_GNU_STACK) {
      if (m->mem_size_given) p->p_memsz = m->mem_size;
      continue;
    }
    if (m->section_count == 0 || m->type == PT_LOAD || (m->type == PT_NOTE && is_core(handle))) continue;
    if (m->type == PT_PHDR) {
      // A PT_PHDR entry describes the header table, as set in lay_out_entry; sections listed in it
      // must not replace that range.
      m->section_count = 0;
      continue;
    }
    if (m->holds_file_header || m->holds_program_headers) {
      _oxl_emit_message("%pB: error: non-load segment %d includes file header and/or program header", handle,
                        static_cast<int>(i));
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    p->p_offset = static_cast<std::uint64_t>(m->sections[0]->filepos);
    p->p_filesz = 0;
    asection *last_with_bytes = nullptr;
    // Trailing NOBITS sections have no file bytes, so the size ends at the last section that has
    // some. For .tdata at 0x2df0 with size 0x10 followed by .tbss, p_filesz is 0x10.
    for (unsigned n = m->section_count; n-- > 0;) {
      if (header_of(m->sections[n]).sh_type != SHT_NOBITS) {
        last_with_bytes = m->sections[n];
        break;
      }
    }
    if (last_with_bytes != nullptr) {
      const Elf_Internal_Shdr &lh = header_of(last_with_bytes);
      p->p_filesz = lh.sh_offset + lh.sh_size - p->p_offset;
      // Includes the gaps between the notes, which the sum made in lay_out_entry leaves out.
      if (m->type == PT_NOTE && (lh.sh_flags & SHF_ALLOC) != 0) p->p_memsz = p->p_filesz;
    }
  }
  return true;
}

// Reports at most one executable PT_TLS and one PT_LOAD that is readable, writable and executable.
// If warnings count as errors, the first finding ends the check with false.
bool elf_check_segment_permissions(oxl *handle, oxl_link_info *info) {
  if (info == nullptr || info->no_rwx_warnings) return true;
  elf_file_data *data = elf_data(handle);
  bool tls_seen = false, rwx_seen = false;
  for (unsigned i = 0; i < data->header.phnum && !(tls_seen && rwx_seen); i++) {
    const elf_segment_header &p = data->program_headers[i];
    if (p.p_memsz == 0) continue;
    const char *what = nullptr;
    if (!tls_seen && p.p_type == PT_TLS && (p.p_flags & PF_X) != 0) {
      tls_seen = true;
      what = "TLS segment with execute permission";
    } else if (!rwx_seen && p.p_type == PT_LOAD && (p.p_flags & (PF_R | PF_W | PF_X)) == (PF_R | PF_W | PF_X)) {
      rwx_seen = true;
      what = "LOAD segment with RWX permissions";
    }
    if (what == nullptr) continue;
    if (info->rwx_warnings_are_errors) {
      _oxl_emit_message("error: %pB has a %s", handle, what);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    _oxl_emit_message("warning: %pB has a %s", handle, what);
  }
  return true;
}
