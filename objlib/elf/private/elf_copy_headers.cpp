// The program headers of a copied executable, shared object or core file:
// when every section kept its place, the input's segments are copied one for
// one into the output's segment plan; when sections moved or went away, the
// plan is rebuilt from the input's segments around the sections that are
// left.  The layout then places the output's sections by that plan.

#include <algorithm>
#include <string_view>
#include <vector>

#include "objlib/elf/write/elf_write.h"

namespace {

bool both_elf(const oxl *ihandle, const oxl *ohandle) {
  return ihandle->xvec->flavour == OXL_FLAVOUR_ELF && ohandle->xvec->flavour == OXL_FLAVOUR_ELF;
}

const Elf_Internal_Shdr &header_of(const asection *s) { return elf_section_data(s)->own_header; }

bool allocated(const asection *s) { return (s->flags & SEC_OCCUPIES_MEMORY) != 0; }
bool loadable(const asection *s) { return (s->flags & SEC_LOADABLE) != 0; }
bool per_thread(const asection *s) { return (s->flags & SEC_PER_THREAD) != 0; }

bool paddr_written_as_zero(oxl *ohandle) { return elf_backend_flag(elf_backend_of(ohandle), ELF_BE_PADDR_ZEROED); }

// Whether the input's sections sit where its program headers say, with
// the address check and without the strict one.
bool covered(const asection *isec, const elf_segment_header &p) {
  return elf_section_data(isec) != nullptr && elf_segment_covers_section(&header_of(isec), &p, true, false);
}

std::uint64_t table_bytes(const elf_file_header &h) { return std::uint64_t{h.phnum} * h.phentsize; }

bool holds_table(const elf_segment_header &p, const elf_file_header &h) {
  return p.p_offset <= h.phoff && p.p_offset + p.p_filesz >= h.phoff + table_bytes(h);
}

std::uint64_t header_bytes(const elf_segment_plan *m, const elf_file_header &h) {
  return (m->holds_file_header ? h.ehsize : 0) + (m->holds_program_headers ? table_bytes(h) : 0);
}

bool some_paddr(const elf_segment_header *ph, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (ph[i].p_paddr != 0) return true;
  return false;
}

void append(elf_segment_plan ***tail, elf_segment_plan *m) {
  **tail = m;
  *tail = &m->next;
}

// A section fits a segment when it is wholly inside [start, start + span),
// reckoned without overflow.
bool inside(std::uint64_t addr, std::uint64_t size, std::uint64_t start, std::uint64_t span) {
  return addr >= start && addr - start <= span && size <= span - (addr - start);
}

bool note_in_note_segment(const asection *s, const elf_segment_header &p) {
  if (p.p_type != PT_NOTE || header_of(s).sh_type != SHT_NOTE) return false;
  std::uint64_t pos = static_cast<std::uint64_t>(s->filepos);
  return inside(pos, s->size, p.p_offset, p.p_filesz);
}

// The size a section takes in a segment: a per-thread section without
// contents takes none outside PT_TLS.
std::uint64_t size_in(const asection *s, const elf_segment_header &p) {
  return per_thread(s) && (s->flags & SEC_FILE_CONTENTS) == 0 && p.p_type != PT_TLS ? 0 : s->size;
}

// ---------------------------------------------------------------------------
// Copying the input's plan
// ---------------------------------------------------------------------------

// Whether the input's segments can be copied as they are: every section
// in a segment has an output section just like it, and every output
// section comes from the input.
bool plan_copies_as_is(oxl *ihandle, oxl *ohandle) {
  const elf_file_data *in = elf_data(ihandle);
  for (asection *o = ohandle->sections; o != nullptr; o = o->next) o->segment_mark = 0;
  bool same = true;
  for (unsigned i = 0; i < in->header.phnum && same; i++) {
    const elf_segment_header &p = in->program_headers[i];
    if ((p.p_type == PT_INTERP || p.p_type == PT_DYNAMIC) && p.p_paddr == 0 && p.p_memsz == 0) {
      same = false;
      break;
    }
    const asection *prev = nullptr;
    for (asection *s = ihandle->sections; s != nullptr && same; s = s->next) {
      asection *o = s->output_section;
      if (o != nullptr) o->segment_mark = 1;
      if (!covered(s, p)) continue;
      if (o == nullptr || o->flags != s->flags || o->lma != s->lma || o->vma != s->vma || o->size != s->size ||
          o->rawsize != s->rawsize || o->alignment_power != s->alignment_power) {
        same = false;
        break;
      }
      if (!allocated(s)) continue;
      if (prev != nullptr && prev->output_section->lma - prev->output_section->vma != o->lma - o->vma) same = false;
      prev = s;
    }
  }
  bool all_marked = true;
  for (asection *o = ohandle->sections; o != nullptr; o = o->next) {
    if (o->segment_mark == 0) all_marked = false;
    o->segment_mark = 0;
  }
  return same && all_marked;
}

bool plan_from_input(oxl *ihandle, oxl *ohandle) {
  const elf_file_data *in = elf_data(ihandle);
  const elf_file_header &eh = in->header;
  const elf_segment_header *ph = in->program_headers;
  const elf_backend_data *ibed = elf_backend_of(ihandle);
  const bool paddr_valid = some_paddr(ph, eh.phnum);

  bool align_kept = true;
  if (ibed->load_align != 0 && ibed->page_size_max != ibed->page_size_min) {
    const std::uint64_t page = ibed->page_size_max != 0 ? ibed->page_size_max : 1;
    bool all_load_aligned = true;
    for (unsigned i = 0; i < eh.phnum; i++)
      if (ph[i].p_type == PT_LOAD && (ph[i].p_align != ibed->load_align || (ph[i].p_vaddr - ph[i].p_offset) % page != 0))
        all_load_aligned = false;
    align_kept = !all_load_aligned;
  }

  elf_segment_plan *head = nullptr;
  elf_segment_plan **tail = &head;
  bool load_holds_table = false;
  for (unsigned i = 0; i < eh.phnum; i++) {
    const elf_segment_header &p = ph[i];
    unsigned count = 0;
    for (asection *s = ihandle->sections; s != nullptr; s = s->next)
      if (s->output_section != nullptr && covered(s, p)) count++;
    elf_segment_plan *m = elf_new_segment_plan_entry(ohandle, count);
    if (m == nullptr) return false;
    for (asection *s = ihandle->sections; s != nullptr; s = s->next)
      if (s->output_section != nullptr && covered(s, p)) m->sections[m->section_count++] = s->output_section;

    m->type = p.p_type;
    m->flags = p.p_flags;
    m->flags_given = 1;
    m->paddr = p.p_paddr;
    m->paddr_given = paddr_valid;
    m->align = p.p_align;
    m->align_given = align_kept || p.p_type == PT_GNU_STACK;
    if (p.p_type == PT_GNU_STACK || p.p_type == PT_GNU_RELRO) {
      m->mem_size = p.p_memsz;
      m->mem_size_given = 1;
    }
    m->holds_file_header = p.p_offset == 0 && p.p_filesz >= eh.ehsize;
    // Only the first loaded segment that covers the table carries it.
    if (holds_table(p, eh) && !(p.p_type == PT_LOAD && load_holds_table)) {
      m->holds_program_headers = 1;
      if (p.p_type == PT_LOAD) load_holds_table = true;
    }

    const asection *lowest = nullptr;
    for (asection *s = ihandle->sections; s != nullptr; s = s->next) {
      if (s->output_section == nullptr || !allocated(s) || !covered(s, p)) continue;
      if (lowest == nullptr || s->lma < lowest->lma) lowest = s;
      const Elf_Internal_Shdr &h = header_of(s);
      std::uint64_t in_segment = loadable(s) ? h.sh_offset - p.p_offset : h.sh_addr - p.p_vaddr;
      if (s->lma - p.p_paddr != in_segment) m->paddr_given = 0;
    }
    if (m->section_count == 0)
      m->vaddr_bias = p.p_vaddr;
    else if (m->paddr_given && lowest != nullptr)
      m->vaddr_bias = p.p_paddr + header_bytes(m, eh) - lowest->lma;
    append(&tail, m);
  }
  elf_data(ohandle)->output_state->segment_map = head;
  return true;
}

// ---------------------------------------------------------------------------
// Rebuilding the plan
// ---------------------------------------------------------------------------

struct rebuild_state {
  oxl *ihandle;
  oxl *ohandle;
  const elf_file_header &eh;
  std::uint64_t maxpagesize;
  bool paddr_valid;
};

// Loaded segments that overlap both in addresses and in physical addresses
// become one; returns the index to go on from.
bool loads_overlap(const elf_segment_header &a, const elf_segment_header &b) {
  auto end_of = [](const elf_segment_header &p, std::uint64_t start) {
    return start + std::max(p.p_filesz, p.p_memsz);
  };
  bool virt = a.p_vaddr < end_of(b, b.p_vaddr) && b.p_vaddr < end_of(a, a.p_vaddr);
  bool phys = a.p_paddr < end_of(b, b.p_paddr) && b.p_paddr < end_of(a, a.p_paddr);
  return virt && phys;
}

void merge_into(elf_segment_header &keep, elf_segment_header &gone) {
  std::uint64_t keep_file_end = keep.p_vaddr + keep.p_filesz, gone_file_end = gone.p_vaddr + gone.p_filesz;
  std::uint64_t keep_mem_end = keep.p_vaddr + keep.p_memsz, gone_mem_end = gone.p_vaddr + gone.p_memsz;
  if (gone_file_end > keep_file_end) keep.p_filesz += gone_file_end - keep_file_end;
  if (gone_mem_end > keep_mem_end) keep.p_memsz += gone_mem_end - keep_mem_end;
  gone.p_type = PT_NULL;
}

void first_scan(oxl *ihandle, std::vector<elf_segment_header> &ph) {
  for (std::size_t i = 0; i < ph.size(); i++) {
    elf_segment_header &p = ph[i];
    if (p.p_type == PT_INTERP && p.p_vaddr == 0 && p.p_paddr == 0 && p.p_memsz == 0 && p.p_filesz != 0) {
      for (asection *s = ihandle->sections; s != nullptr; s = s->next)
        if ((s->flags & SEC_FILE_CONTENTS) != 0 && s->size != 0 &&
            inside(static_cast<std::uint64_t>(s->filepos), s->size, p.p_offset, p.p_filesz)) {
          p.p_vaddr = s->vma;
          break;
        }
    }
    if (p.p_type == PT_GNU_RELRO) p.p_type = PT_NULL;
    if (p.p_type != PT_LOAD) continue;
    bool restart = false;
    for (std::size_t j = 0; j < i; j++) {
      elf_segment_header &q = ph[j];
      if (q.p_type != PT_LOAD || !loads_overlap(p, q)) continue;
      if (p.p_vaddr >= q.p_vaddr) {
        merge_into(q, p);
        restart = true;
        break;
      }
      merge_into(p, q);
    }
    // Every restart removes a loaded segment, so the scan ends.
    if (restart) i = static_cast<std::size_t>(-1);
  }
}

// Whether an input section belongs to a rebuilt segment.
bool in_rebuilt_segment(const rebuild_state &R, const asection *s, const elf_segment_header &p) {
  const std::uint64_t span = std::max(p.p_filesz, p.p_memsz);
  bool placed = false;
  if (allocated(s)) {
    std::uint64_t addr = R.paddr_valid ? s->lma : s->vma;
    std::uint64_t start = R.paddr_valid ? p.p_paddr : p.p_vaddr;
    placed = inside(addr, size_in(s, p), start, span);
  }
  if (!placed && !note_in_note_segment(s, p)) return false;
  if (p.p_type == PT_GNU_STACK) return false;
  if (p.p_type == PT_TLS && !per_thread(s)) return false;
  if (per_thread(s) && p.p_type != PT_LOAD && p.p_type != PT_TLS) return false;
  if (p.p_type == PT_DYNAMIC && s->size == 0 && std::string_view(s->name) != ".dynamic") {
    bool at_start = p.p_paddr != 0 ? s->lma == p.p_paddr : s->vma == p.p_vaddr;
    if (at_start) return false;
  }
  if (p.p_type == PT_LOAD && s->segment_mark != 0) return false;
  return true;
}

// Whether an output section lies inside the entry by load address.
bool fits_entry(const asection *o, const asection *s, const elf_segment_plan *m, const elf_segment_header &p) {
  return inside(o->lma, size_in(o, p), m->paddr, std::max(p.p_filesz, p.p_memsz)) || note_in_note_segment(s, p);
}

std::uint64_t raise_to(std::uint64_t v, std::uint64_t align) {
  if (align <= 1) return v;
  std::uint64_t r = (v + align - 1) & ~(align - 1);
  return r < v ? ~std::uint64_t{0} : r;
}

elf_segment_plan *new_entry(const rebuild_state &R, const elf_segment_header &p, unsigned room) {
  elf_segment_plan *m = elf_new_segment_plan_entry(R.ohandle, room);
  if (m == nullptr) return nullptr;
  m->type = p.p_type;
  m->flags = p.p_flags;
  m->flags_given = 1;
  return m;
}

// Splits the sections of one input segment over as many entries as their
// places need.
bool split_segment(const rebuild_state &R, const elf_segment_header &p, elf_segment_plan *m,
                   std::vector<asection *> &left, asection *suggested, elf_segment_plan ***tail) {
  const unsigned room = static_cast<unsigned>(left.size());
  for (;;) {
    asection *prev = nullptr;
    std::vector<asection *> rest;
    asection *next_suggested = nullptr;
    for (asection *s : left) {
      asection *o = s->output_section;
      bool take = fits_entry(o, s, m, p);
      if (take && prev == nullptr) {
        std::uint64_t want = raise_to(m->paddr + header_bytes(m, R.eh), std::uint64_t{1} << o->alignment_power);
        if (o->lma != want) {
          oxl_set_error(OXL_E_UNSUPPORTED);
          return false;
        }
      } else if (take) {
        const asection *po = prev->output_section;
        std::uint64_t prev_end = po->lma + size_in(po, p);
        if (raise_to(o->lma, R.maxpagesize) > raise_to(prev_end, R.maxpagesize) || o->lma < prev_end) take = false;
      }
      if (!take) {
        rest.push_back(s);
        if (next_suggested == nullptr) next_suggested = s;
        continue;
      }
      m->sections[m->section_count++] = o;
      if (p.p_type == PT_LOAD) s->segment_mark = 1;
      prev = s;
    }
    append(tail, m);
    // A pass that places nothing would start new entries without end.
    if (rest.empty()) return true;
    if (rest.size() == left.size()) {
      oxl_set_error(OXL_E_UNSUPPORTED);
      return false;
    }
    left.swap(rest);
    suggested = next_suggested;
    m = new_entry(R, p, room);
    if (m == nullptr) return false;
    m->paddr = suggested->output_section->lma;
    m->paddr_given = R.paddr_valid;
  }
}

bool rebuild_plan(oxl *ihandle, oxl *ohandle, std::uint64_t maxpagesize) {
  const elf_file_data *in = elf_data(ihandle);
  const elf_file_header &eh = in->header;
  const bool zero_paddr = paddr_written_as_zero(ohandle);
  for (asection *s = ihandle->sections; s != nullptr; s = s->next) {
    if (s->output_section != nullptr && s->output_section->alignment_power >= 63) s->output_section->alignment_power = 0;
    s->segment_mark = 0;
  }
  // The scans edit a copy: the input's own headers stay as read.
  std::vector<elf_segment_header> ph(in->program_headers, in->program_headers + eh.phnum);
  const rebuild_state R{ihandle, ohandle, eh, maxpagesize, some_paddr(ph.data(), eh.phnum)};
  first_scan(ihandle, ph);

  elf_segment_plan *head = nullptr;
  elf_segment_plan **tail = &head;
  unsigned entries = 0;
  bool load_holds_table = false;
  // The entry started over below its sections with the header table.
  elf_segment_plan *holder = nullptr;
  // The entry whose address bias counts the input's header table.
  elf_segment_plan *biased_by_table = nullptr;
  for (const elf_segment_header &p : ph) {
    if (p.p_type == PT_NULL) continue;
    std::vector<asection *> listed;
    asection *first = nullptr;
    for (asection *s = ihandle->sections; s != nullptr; s = s->next) {
      if (!in_rebuilt_segment(R, s, p)) continue;
      if (first == nullptr) first = s;
      if (s->output_section != nullptr) listed.push_back(s);
    }
    elf_segment_plan *m = new_entry(R, p, static_cast<unsigned>(listed.size()));
    if (m == nullptr) return false;
    if (p.p_type == PT_LOAD && (ihandle->flags & OXL_FILE_PAGED) != 0 && maxpagesize > 1 && p.p_align > 1) {
      m->align = std::min(p.p_align, maxpagesize);
      m->align_given = 1;
    }
    m->paddr = p.p_paddr;
    m->paddr_given = R.paddr_valid && !(first != nullptr && first->output_section == nullptr);
    m->holds_file_header = p.p_offset == 0 && p.p_filesz >= eh.ehsize;
    if (holds_table(p, eh) && !(p.p_type == PT_LOAD && load_holds_table)) {
      m->holds_program_headers = 1;
      if (p.p_type == PT_LOAD) load_holds_table = true;
    }

    if (listed.empty()) {
      if (p.p_type == PT_LOAD && !m->holds_program_headers && (p.p_filesz > 0 || p.p_memsz == 0))
        _oxl_emit_message("%pB: warning: empty loadable segment detected at vaddr=%#lx, is this intentional?", ihandle,
                          static_cast<unsigned long>(p.p_vaddr));
      m->vaddr_bias = p.p_vaddr;
      append(&tail, m);
      entries++;
      continue;
    }

    asection *matching = nullptr, *suggested = nullptr;
    bool all_fit = true;
    for (asection *s : listed) {
      asection *o = s->output_section;
      if (!R.paddr_valid && p.p_vaddr != 0 && !zero_paddr && m->section_count == 0 && o->lma != 0 &&
          raise_to(p.p_vaddr + header_bytes(m, eh), std::uint64_t{1} << o->alignment_power) == o->vma)
        m->paddr = p.p_vaddr;
      if (fits_entry(o, s, m, p)) {
        m->sections[m->section_count++] = o;
        if (matching == nullptr || o->lma < matching->output_section->lma) matching = s;
      } else {
        all_fit = false;
        if (suggested == nullptr) suggested = s;
      }
    }
    if (all_fit) {
      if (R.paddr_valid && !zero_paddr) {
        m->vaddr_bias = m->paddr + header_bytes(m, eh) - matching->output_section->lma;
        if (m->holds_program_headers) biased_by_table = m;
      }
      append(&tail, m);
      entries++;
      continue;
    }

    // The sections no longer fit where the segment was: start it over at
    // the lowest of them, the headers before it.
    asection *anchor = matching != nullptr ? matching : suggested;
    m->section_count = 0;
    m->paddr = anchor->output_section->lma;
    if (m->holds_program_headers) {
      m->paddr -= table_bytes(eh);
      holder = m;
    }
    if (m->holds_file_header) {
      m->paddr -= eh.ehsize;
      std::uint64_t a = std::uint64_t{1} << anchor->output_section->alignment_power;
      if (p.p_align != 0 && p.p_align < a) a = p.p_align;
      m->paddr &= ~(a - 1);
    }
    elf_segment_plan **before = tail;
    if (!split_segment(R, p, m, listed, suggested, &tail)) return false;
    for (elf_segment_plan *e = *before; e != nullptr; e = e->next) entries++;
  }

  // The output's table has one header per entry.  Where the plan has fewer
  // entries than the input had headers (a dropped PT_GNU_RELRO), the
  // segment holding the table moves just as it does for more, or its
  // address bias follows the smaller table: either way its addresses
  // keep agreeing with its sections' file positions.
  const std::int64_t grown = (static_cast<std::int64_t>(entries) - eh.phnum) * eh.phentsize;
  if (biased_by_table != nullptr) biased_by_table->vaddr_bias += static_cast<std::uint64_t>(grown);
  if (holder != nullptr) {
    holder->paddr -= static_cast<std::uint64_t>(grown);
    for (elf_segment_plan *e = head; e != nullptr; e = e->next)
      if (e->type == PT_PHDR) {
        e->paddr = holder->paddr + (holder->holds_file_header ? eh.ehsize : 0);
        break;
      }
  }
  elf_data(ohandle)->output_state->segment_map = head;
  return true;
}

// The largest alignment of the input's loaded segments, when the output
// is of the same kind; the back end's page size otherwise.
std::uint64_t rebuild_page_size(oxl *ihandle, oxl *ohandle) {
  std::uint64_t maxpagesize = 0;
  if (ihandle->xvec == ohandle->xvec) {
    const elf_file_data *in = elf_data(ihandle);
    for (unsigned i = 0; i < in->header.phnum; i++) {
      const elf_segment_header &p = in->program_headers[i];
      if (p.p_type != PT_LOAD) continue;
      if (p.p_align > 0x4000000000000000ull) {
        _oxl_emit_message("%pB: warning: segment alignment of %#lx is too large", ihandle,
                          static_cast<unsigned long>(p.p_align));
        continue;
      }
      maxpagesize = std::max(maxpagesize, p.p_align);
    }
  }
  return maxpagesize != 0 ? maxpagesize : elf_backend_of(ohandle)->page_size_max;
}

}  // namespace

bool elf_segment_plan_from_input(oxl *ihandle, oxl *ohandle) { return plan_from_input(ihandle, ohandle); }

bool _oxl_elf_copy_headers(oxl *ihandle, oxl *ohandle) {
  if (!both_elf(ihandle, ohandle)) return true;
  const elf_file_data *in = elf_data(ihandle);
  elf_output_state *out = elf_data(ohandle)->output_state;
  if (out != nullptr && out->segment_map == nullptr && in->program_headers != nullptr && in->header.phnum != 0) {
    bool copy = ihandle->xvec == ohandle->xvec && !paddr_written_as_zero(ohandle) && plan_copies_as_is(ihandle, ohandle);
    if (copy ? !plan_from_input(ihandle, ohandle) : !rebuild_plan(ihandle, ohandle, rebuild_page_size(ihandle, ohandle)))
      return false;
  }
  return _oxl_elf_trim_groups(ihandle, nullptr);
}
