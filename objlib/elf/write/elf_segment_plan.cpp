// The segment plan of an executable, shared object or core file: which
// segments the file gets and which sections each holds, and how many
// program headers that makes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objlib/elf/write/elf_write.h"
#include "oxl_link.h"

namespace {

// Decides which program headers an output file gets and which sections go into them, as a list of
// plan entries that the file layout later walks. _oxl_elf_build_segment_map keeps a list that
// callers have made, or has build_plan make one from the memory sections sorted by load address;
// it then prunes the list, lets the backend adjust it and records the exact size of the header
// table. build_plan needs that size before the list exists, so get_program_header_size estimates
// it from the sections. The order functions and the coverage test also serve the layout.
std::uint64_t address_mask(oxl *handle) {
  unsigned bits = static_cast<unsigned>(oxl_handle_address_bits(handle));
  if (bits == 0 || bits >= 64) return ~std::uint64_t{0};
  return (std::uint64_t{1} << bits) - 1;
}

bool loadable(const asection *s) { return (s->flags & SEC_LOADABLE) != 0; }
bool per_thread(const asection *s) { return (s->flags & SEC_PER_THREAD) != 0; }
bool is_code(const asection *s) { return (s->flags & SEC_EXECUTABLE) != 0; }
bool read_only(const asection *s) { return (s->flags & SEC_NOT_WRITABLE) != 0; }
const Elf_Internal_Shdr &header_of(const asection *s) { return elf_section_data(s)->own_header; }

// Appends a plan entry holding sections[first, last) to the list.
elf_segment_plan *append(oxl *handle, elf_segment_plan ***tail, std::uint64_t type, asection **sections,
                         unsigned count) {
  // The entry starts zeroed, so flags and addresses count as not given until a caller sets them.
  // Moving tail on keeps the list in the order of the calls.
  elf_segment_plan *m = elf_new_segment_plan_entry(handle, count);
  if (m == nullptr) return nullptr;
  m->type = type;
  m->section_count = count;
  for (unsigned i = 0; i < count; i++) m->sections[i] = sections[i];
  **tail = m;
  *tail = &m->next;
  return m;
}

// The size of a section in a segment walk: a thread-local section without
// contents takes no room of its own.
oxl_vma walk_size(oxl *handle, const asection *s) {
  if (per_thread(s) && !loadable(s)) return 0;
  unsigned opb = oxl_bytes_per_unit(handle, s);
  return s->size / (opb != 0 ? opb : 1);
}

// Tells whether s must start a new PT_LOAD entry after last; writable and executable describe the
// sections gathered so far. The order of the tests matters: the shared-page test precedes the
// permission tests, so a writable section on the same page as read-only data stays in that
// segment.
bool needs_new_segment(oxl *handle, oxl_link_info *info, const asection *last, oxl_vma last_size, const asection *s,
                       std::uint64_t maxpagesize, bool writable, bool executable) {
  bool paged = (handle->flags & OXL_FILE_PAGED) != 0;
  // One program header can express just one distance between virtual and physical addresses.
  if (last->lma - last->vma != s->lma - s->vma) return true;
  oxl_vma last_end = last->lma + last_size;
  if (s->lma < last_end || last_end < last->lma) return true;
  if (paged && (last_end - 1) / maxpagesize == s->lma / maxpagesize) return false;
  // A gap that would leave a whole page unused splits the segment. With last_end 0x1234 and pages
  // of 0x1000, next_page is 0x3000, so a section at 0x2800 passes this test and one at 0x3000
  // starts anew. An overflowing round-up gives all ones.
  std::uint64_t raised = (last_end + maxpagesize - 1) & ~(maxpagesize - 1);
  std::uint64_t next_page = raised < last_end ? ~std::uint64_t{0} : raised + maxpagesize;
  if (next_page > last->lma && next_page <= s->lma) return true;
  // Joining file data to a preceding NOBITS section would force that section's zeros into the
  // file.
  if ((last->flags & (SEC_LOADABLE | SEC_PER_THREAD)) == 0 && (s->flags & (SEC_LOADABLE | SEC_PER_THREAD)) != 0)
    return true;
  if (!paged) return false;
  if (info != nullptr && info->separate_code && is_code(s) != executable) return true;
  if (!writable && !read_only(s)) return true;
  return false;
}

// Sections collected for segments are sorted with their collection order
// held in target_index, the last key of the order.
void sort_sections(asection **secs, std::size_t n) {
  if (n > 1) std::qsort(secs, n, sizeof(asection *), elf_section_order_for_segments);
}

// Collects the entries in a local list and stores it in segment_map at the very end, so a failed
// call leaves the output without a plan. PT_PHDR and PT_INTERP are made first because ELF wants
// them ahead of the loadable segments.
bool build_plan(oxl *handle, oxl_link_info *info) {
  elf_file_data *data = elf_data(handle);
  elf_output_state *out = data->output_state;
  const elf_backend_data *bed = elf_backend_of(handle);
  std::uint64_t mask = address_mask(handle);

  std::vector<asection *> secs;
  oxl_vma wrap_to = 0;
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_OCCUPIES_MEMORY) == 0) continue;
    s->target_index = static_cast<std::int32_t>(secs.size());
    secs.push_back(s);
    // An end below the start means that the section wraps round the address space. With 32-bit
    // addresses, 0xfffff000 plus 0x2000 ends at 0x1000, and the headers must not be placed below
    // that.
    oxl_vma end = (s->lma + walk_size(handle, s)) & mask;
    if (end < (s->lma & mask)) wrap_to = end;
  }
  if (secs.size() > handle->section_count) _oxl_report_assertion("elf", __LINE__);
  sort_sections(secs.data(), secs.size());

  std::uint64_t phdr_size = out->program_header_size == -1 ? get_program_header_size(handle, info)
                                                            : static_cast<std::uint64_t>(out->program_header_size);
  phdr_size += elf_class_of(handle)->ehdr_size;
  std::uint64_t maxpagesize = info != nullptr ? info->max_page_size : bed->page_size_max;
  if (maxpagesize == 0) maxpagesize = 1;

  elf_segment_plan *head = nullptr;
  elf_segment_plan **tail = &head;
  bool headers_in_segment = info != nullptr && info->load_program_headers;
  // Here the first section leaves room for the headers on its own page: 0x2a8 bytes of headers fit
  // before 0x4002a8, whose offset in a page of 0x1000 is 0x2a8.
  if (!secs.empty() && ((secs[0]->lma & mask) % maxpagesize) >= phdr_size % maxpagesize) headers_in_segment = true;

  asection *interp = oxl_find_section(handle, ".interp");
  // The program interpreter works from the program headers in memory, so a usable .interp section
  // asks for them to be loaded. get_program_header_size makes the same tests before it counts
  // these two entries.
  if (interp != nullptr && loadable(interp) && interp->size != 0) {
    elf_segment_plan *m = append(handle, &tail, PT_PHDR, nullptr, 0);
    if (m == nullptr) return false;
    m->flags = PF_R;
    m->flags_given = 1;
    m->holds_program_headers = 1;
    if (append(handle, &tail, PT_INTERP, &interp, 1) == nullptr) return false;
    headers_in_segment = true;
  }
  asection *dynsec = oxl_find_section(handle, ".dynamic");
  if (dynsec != nullptr && !loadable(dynsec)) dynsec = nullptr;

  bool paged = (handle->flags & OXL_FILE_PAGED) != 0;
  headers_in_segment = headers_in_segment && paged && !secs.empty();
  if (headers_in_segment) {
    asection *first = secs[0];
    oxl_vma first_lma = first->lma & mask;
    // The page where the headers would start: a first section at 0x401000 with 0x2a8 header bytes
    // gives 0x400d58, rounded down to 0x400000 for pages of 0x1000.
    std::uint64_t phdr_lma = (first->lma - phdr_size) & mask & ~(maxpagesize - 1);
    bool separate_phdr = false;
    if (info != nullptr && info->separate_code && is_code(first)) {
      separate_phdr = !info->one_rodata_segment;
      // Headers in a segment of their own must not share a page with the code. If they would end
      // on the code's page they move down one page, or stay with the code when there is no lower
      // page.
      if ((phdr_lma + phdr_size - 1) / maxpagesize == first_lma / maxpagesize) {
        if (phdr_lma >= maxpagesize) phdr_lma -= maxpagesize;
        else separate_phdr = false;
      }
    }
    // Rejects a start that wrapped below zero, or one in memory already used by a section that
    // wraps round.
    headers_in_segment = first_lma >= phdr_lma && first_lma >= phdr_size && phdr_lma >= wrap_to;
    if (headers_in_segment && separate_phdr) {
      // This entry has no sections, so its addresses are given in full. Clearing
      // headers_in_segment keeps later entries from claiming the headers again.
      elf_segment_plan *m = append(handle, &tail, PT_LOAD, nullptr, 0);
      if (m == nullptr) return false;
      m->holds_file_header = 1;
      m->holds_program_headers = 1;
      m->paddr_given = 1;
      m->paddr = phdr_lma;
      m->vaddr_bias = (first->vma - phdr_size) & mask & ~(maxpagesize - 1);
      headers_in_segment = false;
    }
  }

  asection *last = nullptr;
  oxl_vma last_size = 0;
  std::size_t first_index = 0;
  bool writable = false, executable = false;
  // secs[first_index, i) is the run for the current segment. When s does not fit, the run becomes
  // an entry and s opens the next one, so the last run is still open after the loop.
  for (std::size_t i = 0; i < secs.size(); i++) {
    asection *s = secs[i];
    bool new_segment = last != nullptr &&
                       needs_new_segment(handle, info, last, last_size, s, maxpagesize, writable, executable);
    if (!new_segment) {
      writable |= !read_only(s);
      executable |= is_code(s);
    } else {
      elf_segment_plan *m =
          append(handle, &tail, PT_LOAD, secs.data() + first_index, static_cast<unsigned>(i - first_index));
      if (m == nullptr) return false;
      // The headers precede the lowest section, so no entry made after the first can hold them.
      if (first_index == 0 && headers_in_segment) m->holds_file_header = m->holds_program_headers = 1;
      writable = !read_only(s);
      executable = is_code(s);
      first_index = i;
      headers_in_segment = false;
    }
    last = s;
    last_size = walk_size(handle, s);
  }
  if (!secs.empty()) {
    std::size_t n = secs.size() - first_index;
    asection *only = secs[first_index];
    // A lone thread-local section without contents takes no room of its own in memory; PT_TLS
    // describes it.
    if (!(n == 1 && per_thread(only) && !loadable(only))) {
      elf_segment_plan *m = append(handle, &tail, PT_LOAD, secs.data() + first_index, static_cast<unsigned>(n));
      if (m == nullptr) return false;
      if (first_index == 0 && headers_in_segment) m->holds_file_header = m->holds_program_headers = 1;
    }
    if (dynsec != nullptr && append(handle, &tail, PT_DYNAMIC, &dynsec, 1) == nullptr) return false;
  }

  asection *first_tls = nullptr, *first_mbind = nullptr;
  unsigned tls_count = 0;
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    // Loadable notes share one PT_NOTE while they have the same alignment and follow each other
    // directly. A note at 0x400338 of 0x1c bytes ends at 0x400354, so with alignment 8 the next
    // must be at 0x400358.
    if (loadable(s) && header_of(s).sh_type == SHT_NOTE) {
      std::vector<asection *> run{s};
      for (asection *t = s->next; t != nullptr; t = t->next) {
        asection *prev = run.back();
        std::uint64_t align = std::uint64_t{1} << t->alignment_power;
        oxl_vma expected = (prev->lma + walk_size(handle, prev) + align - 1) & ~(align - 1);
        if (t->alignment_power != s->alignment_power || !loadable(t) || header_of(t).sh_type != SHT_NOTE ||
            t->lma != expected)
          break;
        run.push_back(t);
      }
      for (asection *r : run)
        if (per_thread(r)) _oxl_report_assertion("elf", __LINE__);
      if (append(handle, &tail, PT_NOTE, run.data(), static_cast<unsigned>(run.size())) == nullptr) return false;
      // Moves to the last note of the run, so the outer loop continues behind it and no note is
      // listed twice.
      for (std::size_t k = 1; k < run.size(); k++) s = s->next;
    }
    if (per_thread(s)) {
      if (first_tls == nullptr) first_tls = s;
      tls_count++;
    }
    if (first_mbind == nullptr && (header_of(s).sh_flags & SHF_GNU_MBIND) != 0) first_mbind = s;
  }

  if (tls_count != 0) {
    std::vector<asection *> tls;
    bool adjacent = true;
    asection *s = first_tls;
    // PT_TLS describes one range, so the tls_count sections from first_tls on must all be
    // thread-local. With .tdata, .data and .tbss the count is 2, the walk meets .data, and the
    // plan fails.
    for (unsigned k = 0; k < tls_count && s != nullptr; k++, s = s->next) {
      if (!per_thread(s)) adjacent = false;
      tls.push_back(s);
    }
    if (!adjacent) {
      _oxl_emit_message("%pB: TLS sections are not adjacent:", handle);
      unsigned listed = 0;
      for (asection *t = first_tls; t != nullptr && listed < tls_count; t = t->next) {
        if (per_thread(t)) {
          _oxl_emit_message("\t    TLS: %pA", t);
          listed++;
        } else {
          _oxl_emit_message("\tnon-TLS: %pA", t);
        }
      }
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    elf_segment_plan *m = append(handle, &tail, PT_TLS, tls.data(), static_cast<unsigned>(tls.size()));
    if (m == nullptr) return false;
    // Fixed here, since flags derived from writable thread-local sections would add write
    // permission.
    m->flags = PF_R;
    m->flags_given = 1;
  }

  bool mbind_feature = (data->elf_flags & (elf_gnu_osabi_mbind << ELF_FLAGS_GNU_OSABI_SHIFT)) != 0;
  if (paged && mbind_feature && first_mbind != nullptr) {
    for (asection *s = first_mbind; s != nullptr; s = s->next) {
      const Elf_Internal_Shdr &h = header_of(s);
      if ((h.sh_flags & SHF_GNU_MBIND) == 0 || h.sh_info > 4096) continue;
      elf_segment_plan *m = append(handle, &tail, 0x6474e555 + h.sh_info, &s, 1);
      if (m == nullptr) return false;
      m->flags_given = 1;
      m->flags = PF_R | (read_only(s) ? 0 : PF_W) | (is_code(s) ? PF_X : 0);
    }
  }
  asection *prop = oxl_find_section(handle, ".note.gnu.property");
  if (prop != nullptr && prop->size != 0) {
    elf_segment_plan *m = append(handle, &tail, PT_GNU_PROPERTY, &prop, 1);
    if (m == nullptr) return false;
    m->flags = PF_R;
    m->flags_given = 1;
  }
  if (info != nullptr && out->eh_frame_hdr != nullptr && out->eh_frame_hdr->output_section != nullptr &&
      loadable(out->eh_frame_hdr->output_section)) {
    asection *o = out->eh_frame_hdr->output_section;
    if (append(handle, &tail, PT_GNU_EH_FRAME, &o, 1) == nullptr) return false;
  }
  if (out->sframe_section != nullptr && out->sframe_section->output_section != nullptr &&
      loadable(out->sframe_section->output_section) && out->sframe_section->size != 0) {
    asection *o = out->sframe_section->output_section;
    if (append(handle, &tail, PT_GNU_SFRAME, &o, 1) == nullptr) return false;
  }
  if (out->stack_flags != 0) {
    elf_segment_plan *m = append(handle, &tail, PT_GNU_STACK, nullptr, 0);
    if (m == nullptr) return false;
    m->flags = out->stack_flags;
    m->flags_given = 1;
    m->align = bed->stack_segment_align;
    m->align_given = bed->stack_segment_align != 0;
    if (info != nullptr && info->stack_size > 0) {
      m->mem_size = static_cast<std::uint64_t>(info->stack_size);
      m->mem_size_given = 1;
    }
  }
  if (info != nullptr && info->relro) {
    for (elf_segment_plan *m = head; m != nullptr; m = m->next) {
      if (m->type != PT_LOAD || m->section_count == 0) continue;
      oxl_vma start = m->sections[0]->vma;
      if (start < info->relro_start || start >= info->relro_end) continue;
      // A PT_GNU_RELRO entry is made if a PT_LOAD begins in the protected range and has bytes in
      // the file. It stays empty, because assign_file_positions_for_non_load_sections looks up its
      // section once positions are known.
      bool has_data = false;
      for (unsigned k = 0; k < m->section_count && !has_data; k++) {
        const asection *s = m->sections[k];
        has_data = s->size != 0 && (s->flags & (SEC_LOADABLE | SEC_FILE_CONTENTS)) == (SEC_LOADABLE | SEC_FILE_CONTENTS);
      }
      if (has_data) {
        if (append(handle, &tail, PT_GNU_RELRO, nullptr, 0) == nullptr) return false;
        break;
      }
    }
  }
  out->segment_map = head;
  return true;
}

// Sections the plan cannot place leave it; so do loadable segments that
// lost every section, unless they carry the program headers.
void prune_plan(oxl *handle, oxl_link_info *info, bool callers_plan) {
  elf_output_state *out = elf_data(handle)->output_state;
  // slot points at the link to the current entry, so an entry is removed by overwriting that link,
  // and slot then stays where it is.
  for (elf_segment_plan **slot = &out->segment_map; *slot != nullptr;) {
    elf_segment_plan *m = *slot;
    unsigned kept = 0;
    for (unsigned i = 0; i < m->section_count; i++) {
      asection *s = m->sections[i];
      if ((s->flags & SEC_OMIT_FROM_OUTPUT) != 0) continue;
      if (m->type == PT_LOAD && (s->flags & SEC_OCCUPIES_MEMORY) == 0) continue;
      m->sections[kept++] = s;
    }
    m->section_count = kept;
    // In a link, a caller's plan keeps its empty entries.
    bool keep_empty = info != nullptr && callers_plan;
    if (!keep_empty && m->type == PT_LOAD && kept == 0 && !m->holds_program_headers) {
      *slot = m->next;
      continue;
    }
    slot = &m->next;
  }
}

unsigned plan_length(const elf_segment_plan *m) {
  unsigned n = 0;
  for (; m != nullptr; m = m->next) n++;
  return n;
}

}  // namespace

elf_segment_plan *elf_new_segment_plan_entry(oxl *handle, unsigned count) {
  // The type already has room for one section pointer, so the extra space is count - 1 pointers,
  // and none for a count of 0 or 1.
  std::size_t size = sizeof(elf_segment_plan) + (count > 1 ? count - 1 : 0) * sizeof(asection *);
  return static_cast<elf_segment_plan *>(oxl_handle_alloc_zeroed(handle, size));
}

// Produces the final plan, for a link or, without info, for other writers. The order matters: the
// backend sees the pruned list, and program_header_size is set after both steps so that it matches
// the number of entries left.
bool _oxl_elf_build_segment_map(oxl *handle, oxl_link_info *info, bool *needs_relayout) {
  elf_output_state *out = elf_data(handle)->output_state;
  const elf_backend_data *bed = elf_backend_of(handle);
  bool callers_plan = out->segment_map != nullptr;
  if (info != nullptr) info->user_segment_plan = callers_plan;
  if (needs_relayout != nullptr && info != nullptr && info->relr_relocations && bed->relative_relocs_size != nullptr &&
      !bed->relative_relocs_size(info, needs_relayout)) {
    if (info->callbacks != nullptr && info->callbacks->print_error != nullptr)
      info->callbacks->print_error("%F%P: failed to size relative relocations\n");
    return false;
  }
  if (!callers_plan && handle->sections != nullptr && !build_plan(handle, info)) return false;
  prune_plan(handle, info, callers_plan);
  if (bed->segment_map_adjust != nullptr && !bed->segment_map_adjust(handle, info)) return false;
  out->program_header_size = static_cast<long>(plan_length(out->segment_map)) * elf_class_of(handle)->phdr_size;
  return true;
}

// Estimates the table size with tests close to those in build_plan. It starts from two entries,
// and the section tests that follow add none for ordinary PT_LOAD segments. It is not a pure
// query: it can raise the alignment of GNU_MBIND sections.
std::uint64_t get_program_header_size(oxl *handle, oxl_link_info *info) {
  const elf_file_data *data = elf_data(handle);
  const elf_output_state *out = data->output_state;
  const elf_backend_data *bed = elf_backend_of(handle);
  std::uint64_t count = 2;
  asection *interp = oxl_find_section(handle, ".interp");
  if (interp != nullptr && loadable(interp) && interp->size != 0) count += 2;
  if (oxl_find_section(handle, ".dynamic") != nullptr) count++;
  if (info != nullptr && info->relro) count++;
  if (info != nullptr && out->eh_frame_hdr != nullptr) count++;
  if (out->sframe_section != nullptr) count++;
  if (out->stack_flags != 0) count++;
  asection *prop = oxl_find_section(handle, ".note.gnu.property");
  if (prop != nullptr && prop->size != 0) count++;
  bool tls = false;
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    if (per_thread(s)) tls = true;
    if (!loadable(s) || header_of(s).sh_type != SHT_NOTE) continue;
    count++;
    // Counts a run of notes with equal alignment once: alignment powers 2, 2 and 3 give two
    // entries.
    while (s->next != nullptr && loadable(s->next) && header_of(s->next).sh_type == SHT_NOTE &&
           s->next->alignment_power == s->alignment_power)
      s = s->next;
  }
  if (tls) count++;
  bool mbind_feature = (data->elf_flags & (elf_gnu_osabi_mbind << ELF_FLAGS_GNU_OSABI_SHIFT)) != 0;
  if ((handle->flags & OXL_FILE_PAGED) != 0 && mbind_feature) {
    std::uint64_t common = info != nullptr ? info->common_page_size : bed->page_size_common;
    unsigned common_log2 = oxl_ceil_log2(common);
    for (asection *s = handle->sections; s != nullptr; s = s->next) {
      const Elf_Internal_Shdr &h = header_of(s);
      if ((h.sh_flags & SHF_GNU_MBIND) == 0) continue;
      if (h.sh_info > 4096) {
        _oxl_emit_message("%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d", handle, s,
                          static_cast<int>(h.sh_info));
        continue;
      }
      // Such a section gets a segment of its own and so needs page alignment: a common page size
      // of 0x1000 raises the power to at least 12.
      if (s->alignment_power < common_log2) s->alignment_power = common_log2;
      count++;
    }
  }
  if (bed->extra_phdr_count != nullptr) {
    int extra = bed->extra_phdr_count(handle, info);
    if (extra == -1) _oxl_fatal_internal_error("elf", __LINE__, "get_program_header_size");
    count += static_cast<std::uint64_t>(extra);
  }
  return count * elf_class_of(handle)->phdr_size;
}

// Sorts by load address, then virtual address. At equal addresses, non-empty sections that are
// neither loadable nor thread-local go last, and smaller loadable sizes go first, so empty
// sections stay in front of the data that starts there. target_index breaks the remaining ties,
// because qsort does not keep the order of equals.
int elf_section_order_for_segments(const void *pa, const void *pb) {
  const asection *a = *static_cast<asection *const *>(pa);
  const asection *b = *static_cast<asection *const *>(pb);
  if (a->lma != b->lma) return a->lma < b->lma ? -1 : 1;
  if (a->vma != b->vma) return a->vma < b->vma ? -1 : 1;
  auto idle = [](const asection *s) {
    return (s->flags & (SEC_LOADABLE | SEC_PER_THREAD)) == 0 && s->size != 0;
  };
  if (idle(a) != idle(b)) return idle(a) ? 1 : -1;
  oxl_size_type sa = loadable(a) ? a->size : 0;
  oxl_size_type sb = loadable(b) ? b->size : 0;
  if (sa != sb) return sa < sb ? -1 : 1;
  return a->target_index < b->target_index ? -1 : (a->target_index > b->target_index ? 1 : 0);
}

// Order in which the layout hands out file space. PT_NULL goes last, so PT_LOAD entries come
// before the other types. Within a type the entry with the file header leads, since that header is
// at offset 0; then come entries with unsorted_lma, then loads by physical address, then list
// position.
int elf_segment_plan_order(const void *pa, const void *pb) {
  const elf_segment_plan *a = *static_cast<elf_segment_plan *const *>(pa);
  const elf_segment_plan *b = *static_cast<elf_segment_plan *const *>(pb);
  if (a->type != b->type) {
    if (a->type == PT_NULL) return 1;
    if (b->type == PT_NULL) return -1;
    return a->type < b->type ? -1 : 1;
  }
  if (a->holds_file_header != b->holds_file_header) return a->holds_file_header ? -1 : 1;
  if (a->unsorted_lma != b->unsorted_lma) return a->unsorted_lma ? -1 : 1;
  if (a->type == PT_LOAD && !a->unsorted_lma) {
    auto lma = [](const elf_segment_plan *m) -> std::uint64_t {
      // Follows the rule by which lay_out_entry first sets p_paddr.
      if (m->paddr_given) return m->paddr;
      if (m->section_count == 0) return 0;
      unsigned opb = oxl_bytes_per_unit(m->sections[0]->owner, m->sections[0]);
      return (m->sections[0]->lma + m->vaddr_bias) * (opb != 0 ? opb : 1);
    };
    std::uint64_t la = lma(a), lb = lma(b);
    if (la != lb) return la < lb ? -1 : 1;
  }
  return a->index < b->index ? -1 : (a->index > b->index ? 1 : 0);
}

// Tests whether segment p may hold the section by type and contains it in the file and, if asked,
// in memory. strict also refuses a start exactly at the segment's end, which a section of size 0
// can otherwise have.
bool elf_segment_covers_section(const Elf_Internal_Shdr *h, const elf_segment_header *p, bool check_address,
                                bool strict) {
  bool tls = (h->sh_flags & SHF_TLS) != 0;
  bool alloc = (h->sh_flags & SHF_ALLOC) != 0;
  bool nobits = h->sh_type == SHT_NOBITS;
  std::uint64_t size = (nobits && tls && p->p_type != PT_TLS) ? 0 : h->sh_size;
  std::uint64_t t = p->p_type;
  if (tls && t != PT_TLS && t != PT_GNU_RELRO && t != PT_LOAD) return false;
  if (!tls && (t == PT_TLS || t == PT_PHDR)) return false;
  if (!alloc && (t == PT_LOAD || t == PT_DYNAMIC || t == PT_GNU_EH_FRAME || t == PT_GNU_STACK ||
                 t == PT_GNU_RELRO || t == PT_GNU_SFRAME || (t >= 0x6474e555 && t <= 0x6474f554)))
    return false;
  if (!nobits) {
    if (h->sh_offset < p->p_offset) return false;
    std::uint64_t rel = h->sh_offset - p->p_offset;
    if (strict && (p->p_filesz == 0 || rel > p->p_filesz - 1)) return false;
    // Comparing the size with what is left after rel avoids an overflowing sum. In a segment of
    // 0x200 bytes, a section that starts 0x180 in may have up to 0x80 bytes.
    if (rel > p->p_filesz || size > p->p_filesz - rel) return false;
  }
  if (check_address && alloc) {
    if (h->sh_addr < p->p_vaddr) return false;
    std::uint64_t rel = h->sh_addr - p->p_vaddr;
    if (strict && (p->p_memsz == 0 || rel > p->p_memsz - 1)) return false;
    if (rel > p->p_memsz || size > p->p_memsz - rel) return false;
  }
  // An empty section on the edge of a PT_DYNAMIC or PT_NOTE segment is refused, as it could
  // equally belong to what lies next to it.
  if ((t == PT_DYNAMIC || t == PT_NOTE) && p->p_memsz != 0 && h->sh_size == 0) {
    bool in_file = nobits || (h->sh_offset > p->p_offset && h->sh_offset - p->p_offset < p->p_filesz);
    bool in_memory = !alloc || (h->sh_addr > p->p_vaddr && h->sh_addr - p->p_vaddr < p->p_memsz);
    if (!in_file || !in_memory) return false;
  }
  return true;
}

void elf_print_segment_plan(const elf_segment_plan *m) {
  std::fflush(stdout);
  char buf[32];
  const char *name = nullptr;
  switch (m->type) {
    case PT_NULL: name = "NULL"; break;
    case PT_LOAD: name = "LOAD"; break;
    case PT_DYNAMIC: name = "DYNAMIC"; break;
    case PT_INTERP: name = "INTERP"; break;
    case PT_NOTE: name = "NOTE"; break;
    case PT_SHLIB: name = "SHLIB"; break;
    case PT_PHDR: name = "PHDR"; break;
    case PT_TLS: name = "TLS"; break;
    case PT_GNU_EH_FRAME: name = "EH_FRAME"; break;
    case PT_GNU_STACK: name = "STACK"; break;
    case PT_GNU_RELRO: name = "RELRO"; break;
    case PT_GNU_SFRAME: name = "SFRAME"; break;
    default:
      // Unnamed types in the two reserved ranges are shown by their distance from the start of the
      // range, so 0x6474e553 prints as LOOS+474e553.
      if (m->type >= 0x60000000 && m->type <= 0x6fffffff)
        std::snprintf(buf, sizeof buf, "LOOS+%7.7lx", static_cast<unsigned long>(m->type - 0x60000000));
      else if (m->type >= 0x70000000 && m->type <= 0x7fffffff)
        std::snprintf(buf, sizeof buf, "LOPROC+%7.7lx", static_cast<unsigned long>(m->type - 0x70000000));
      else
        std::snprintf(buf, sizeof buf, "%8.8lx", static_cast<unsigned long>(m->type));
      name = buf;
  }
  std::fprintf(stderr, "%s:", name);
  for (unsigned i = 0; i < m->section_count; i++) std::fprintf(stderr, " %s", m->sections[i]->name);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Walks the plan and the header table in step, which works because header i belongs to the entry
// at list position i. Returns the first match, or null when there is no table or no entry lists s.
elf_segment_header *_oxl_elf_segment_holding_section(oxl *handle, const asection *s) {
  elf_file_data *data = elf_data(handle);
  if (data->program_headers == nullptr) return nullptr;
  unsigned i = 0;
  for (const elf_segment_plan *m = data->output_state->segment_map; m != nullptr && i < data->header.phnum;
       m = m->next, i++)
    for (unsigned k = m->section_count; k-- > 0;)
      if (m->sections[k] == s) return &data->program_headers[i];
  return nullptr;
}

// The new entry is not linked into a plan; that is left to the caller.
elf_segment_plan *_oxl_elf_new_dynamic_segment(oxl *handle, asection *s) {
  elf_segment_plan *m = elf_new_segment_plan_entry(handle, 1);
  if (m == nullptr) return nullptr;
  m->type = PT_DYNAMIC;
  m->section_count = 1;
  m->sections[0] = s;
  return m;
}

// True when the allocated sections are just notes or NOBITS, which also holds if there are none.
// The layout uses it to suppress its warning about allocated sections outside the segments.
bool elf_output_is_debug_only(oxl *handle) {
  if (handle->xvec->flavour != OXL_FLAVOUR_ELF || handle->format_data == nullptr) return false;
  const elf_file_data *data = elf_data(handle);
  for (unsigned i = 1; i < data->section_count; i++) {
    const Elf_Internal_Shdr *h = data->section_headers[i];
    if (h != nullptr && (h->sh_flags & SHF_ALLOC) != 0 && h->sh_type != SHT_NOTE && h->sh_type != SHT_NOBITS)
      return false;
  }
  return true;
}

// Adds an entry of the caller's own at the end of the list, so program headers follow the order of
// the calls. Once the list is not empty, _oxl_elf_build_segment_map no longer makes a plan itself.
bool _oxl_elf_append_segment_record(oxl *handle, unsigned long type, bool flags_valid, flagword flags, bool at_valid,
                                    oxl_vma at, bool includes_filehdr, bool includes_phdrs, unsigned int count,
                                    asection **secs) {
  elf_segment_plan *m = elf_new_segment_plan_entry(handle, count);
  if (m == nullptr) return false;
  m->type = type;
  m->flags = flags;
  m->flags_given = flags_valid;
  // at counts in address units, while paddr is in bytes.
  m->paddr = at * (count != 0 ? oxl_bytes_per_unit(handle, secs[0]) : oxl_bytes_per_unit(handle, nullptr));
  m->paddr_given = at_valid;
  m->holds_file_header = includes_filehdr;
  m->holds_program_headers = includes_phdrs;
  m->section_count = count;
  for (unsigned i = 0; i < count; i++) m->sections[i] = secs[i];
  elf_segment_plan **tail = &elf_data(handle)->output_state->segment_map;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = m;
  return true;
}
