// Output relocations once every symbol has its .symtab index: the
// relocations written against global symbols get those indices and each
// block is sorted by offset; and the dynamic relocation section is sorted
// so that the relative relocations come first, for DT_RELCOUNT, and the
// others are grouped by symbol.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

// Scratch space for moving a run past the entries before it. Just the smaller of the two sides is
// copied here, so the memory stays bounded however large the block is. With 24-byte entries it
// holds 4096 of them.
constexpr std::uint64_t SORT_BUFFER_BYTES = 98304;

// The reading and writing of one external relocation of a block.
struct reloc_io {
  std::uint64_t entry_size;
  void (*read)(oxl *, const unsigned char *, Elf_Internal_Rela *);
  void (*write)(oxl *, const Elf_Internal_Rela *, unsigned char *);
};

// The entry size alone decides between the REL and RELA forms. A size that matches neither is an
// internal error, reported under the caller's name.
reloc_io block_io(const elf_class_info *cls, std::uint64_t entry_size, const char *function) {
  if (entry_size == cls->rel_size) return {entry_size, cls->read_rel, cls->write_rel};
  if (entry_size == cls->rela_size) return {entry_size, cls->read_rela, cls->write_rela};
  OXL_INTERNAL_ERROR(function);
}

// The offset of an external relocation: its first word, in the output's
// header byte order, read as the host holds it or byte-swapped.
struct offset_reader {
  // Width and byte order are settled once, when the reader is made, so the many comparisons of a
  // sort pay for one indirect call and no tests.
  std::uint64_t (*read)(const void *);
  oxl_vma operator()(const oxl_byte *p) const { return read(p); }
};

offset_reader offset_reader_for(bool big_endian, bool wide) {
  const bool swapped = big_endian != (std::endian::native == std::endian::big);
  if (wide) return {swapped ? elf_read_word64_swapped : elf_read_word64};
  return {swapped ? elf_read_word32_swapped : elf_read_word32};
}

// A stable insertion sort of the block by offset that moves runs of
// entries at once through a bounded buffer.
bool sort_block_by_offset(oxl_byte *base, std::uint64_t count, std::uint64_t size,
                          const offset_reader &offset_of) {
  oxl_byte *end = base + count * size;
  // The first entry of the smallest offset goes to the front; those
  // before it move up by one.
  oxl_byte *lowest = base;
  // The strict comparison keeps the earliest of several equal offsets, which the stability of the
  // sort depends on.
  for (oxl_byte *p = base + size; p < end; p += size)
    if (offset_of(p) < offset_of(lowest)) lowest = p;
  if (lowest != base) {
    // Room for the largest entry accepted: elf_link_adjust_relocs refuses entries over 24 bytes
    // before it sorts.
    oxl_byte first[24];
    std::memcpy(first, lowest, size);
    std::memmove(base + size, base, static_cast<std::size_t>(lowest - base));
    std::memcpy(base, first, size);
  }

  // Allocated at the first move, so a block already in order needs no memory and cannot fail.
  oxl_byte *buffer = nullptr;
  // With the smallest entry in front, the first two entries are in order whatever the second one
  // is, so the scan starts at the third. Blocks of one or two entries skip the loop.
  for (oxl_byte *p = base + 2 * size; p < end;) {
    // The search backwards stops at an entry with an equal offset, so this one lands after its
    // equals and keeps their order.
    const oxl_vma at = offset_of(p);
    oxl_byte *insert = p;
    while (insert > base && offset_of(insert - size) > at) insert -= size;
    if (insert == p) {
      p += size;
      continue;
    }
    // Grow a run from p while its entries keep their order and still
    // belong before the entry at the insertion point.
    const oxl_vma limit = offset_of(insert);
    oxl_byte *run_end = p + size;
    oxl_vma last = at;
    while (run_end < end) {
      const std::uint64_t run_bytes = static_cast<std::uint64_t>(run_end - p);
      const std::uint64_t gap_bytes = static_cast<std::uint64_t>(p - insert);
      // Growth may go on while either side would still fit the buffer. A short gap therefore
      // allows a run of any length, and a long gap limits the run to the buffer's size.
      if (!(gap_bytes <= SORT_BUFFER_BYTES || run_bytes + size <= SORT_BUFFER_BYTES)) break;
      const oxl_vma next = offset_of(run_end);
      // An entry equal to the limit must stay behind the entry at the insertion point, and one
      // below its predecessor needs an insertion of its own.
      if (!(next < limit) || next < last) break;
      last = next;
      run_end += size;
    }
    const std::uint64_t run_bytes = static_cast<std::uint64_t>(run_end - p);
    const std::uint64_t gap_bytes = static_cast<std::uint64_t>(p - insert);
    if (buffer == nullptr) {
      buffer = static_cast<oxl_byte *>(oxl_heap_alloc(SORT_BUFFER_BYTES));
      if (buffer == nullptr) return false;
    }
    // The run growth keeps the smaller of the two sides within the buffer.
    if (run_bytes < gap_bytes) {
      // The run is the shorter side: it is saved, the gap slides up by the run's length, and the
      // run fills the hole. The slide may overlap itself, hence memmove.
      std::memcpy(buffer, p, run_bytes);
      std::memmove(insert + run_bytes, insert, gap_bytes);
      std::memcpy(insert, buffer, run_bytes);
    } else {
      std::memcpy(buffer, insert, gap_bytes);
      std::memmove(insert, p, run_bytes);
      std::memcpy(insert + run_bytes, buffer, gap_bytes);
    }
    // Everything before the end of the run is now in order, so none of the moved entries is looked
    // at again.
    p = run_end;
  }
  std::free(buffer);
  return true;
}

// One external dynamic relocation while .rel(a).dyn is sorted.
struct dynamic_sort_record {
  std::uint64_t key;   // the symbol mask, then the offset of the symbol's group
  // The back end's classification, or DYNRELOC_NORMAL when it has no hook for it.
  int reloc_class;
  // One external entry may expand to as many as three internal records. The comparisons use the
  // first, but all are carried along so that the entry can be written back whole.
  Elf_Internal_Rela rela[3];
};

}  // namespace

// The order of steps matters: hashes[i] describes entry i just as long as nothing has moved, so
// the indices go in first, then the back end rewrites the block, and the sort comes last. On false
// the block may already be partly updated.
bool elf_link_adjust_relocs(oxl *output, asection *output_section,
                            oxl_elf_section_reloc_data *block, bool sort, oxl_link_info *info) {
  const elf_class_info *cls = elf_class_of(output);
  Elf_Internal_Shdr *hdr = block->hdr;
  const reloc_io io = block_io(cls, hdr->sh_entsize, "elf_link_adjust_relocs");
  const unsigned per_external = cls->internal_relocs_per_external;
  if (per_external > 3) OXL_INTERNAL_ERROR("elf_link_adjust_relocs");
  // The symbol index sits above the relocation type in r_info: above 8 bits in the 32-bit class,
  // above 32 in the 64-bit one. Symbol 5 with type 1 becomes 0x501 or 0x500000001.
  const unsigned shift = cls->address_bits == 32 ? 8 : 32;
  const std::uint64_t type_mask = cls->address_bits == 32 ? 0xff : 0xffffffffu;
  const std::uint64_t count = block->count;
  // The loop below writes straight into the contents, so all counted entries must lie within the
  // section first. An empty block may have no contents.
  if (count != 0 && (hdr->contents == nullptr || !oxl_range_within(0, count * io.entry_size, hdr->sh_size))) {
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }

  for (std::uint64_t i = 0; block->hashes != nullptr && i < count; i++) {
    elf_link_hash_entry *h = block->hashes[i];
    // An empty slot means the entry keeps the index it was written with, as elf_reloc_link_order
    // arranges for section symbols.
    if (h == nullptr) continue;
    // The value -2 asks for a .symtab entry; finding it here means that none was assigned. When
    // exported symbols may be collected, this is reported as a user error with advice, not as an
    // assertion.
    if (h->output_symbol_index == -2 && info->collect_garbage && !info->keep_exported_on_gc) {
      _oxl_emit_message(
          "%pB:%pA: error: relocation references symbol %s which was removed by garbage "
          "collection",
          output, output_section, h->link_entry.root.key);
      _oxl_emit_message("%pB:%pA: error: try relinking with --gc-keep-exported enabled", output,
                        output_section);
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    if (h->output_symbol_index < 0) {
      // Left as written (symbol index 0).
      OXL_ASSERTION_FAILED();
      continue;
    }
    oxl_byte *p = hdr->contents + i * io.entry_size;
    Elf_Internal_Rela records[3];
    // The entry is read and written back whole, so its offset, type and any addend survive and the
    // symbol bits alone change.
    io.read(output, p, records);
    for (unsigned j = 0; j < per_external; j++)
      records[j].r_info = (static_cast<std::uint64_t>(h->output_symbol_index) << shift) |
                          (records[j].r_info & type_mask);
    io.write(output, records, p);
  }

  // The back end may drop, move or add records of the block.
  const elf_backend_data *bed = elf_backend_of(output);
  if (bed->relocs_rewrite != nullptr && !bed->relocs_rewrite(output, output_section, block)) return false;

  // The count is taken from the block again, because the hook above may have changed it since the
  // local copy was made.
  if (sort && block->count != 0) {
    if (io.entry_size > 24) OXL_INTERNAL_ERROR("elf_link_adjust_relocs");
    if (output->xvec->header_byteorder != OXL_ENDIAN_LITTLE &&
        output->xvec->header_byteorder != OXL_ENDIAN_BIG)
      OXL_INTERNAL_ERROR("elf_link_adjust_relocs");
    const offset_reader offset_of =
        offset_reader_for(output->xvec->header_byteorder == OXL_ENDIAN_BIG, cls->address_bits != 32);
    if (!sort_block_by_offset(hdr->contents, block->count, io.entry_size, offset_of)) return false;
    // The symbol slots no longer match the entries.
    std::free(block->hashes);
    // The block owned this array. Clearing the pointer also makes the index loop skip the block
    // should it come through here again.
    block->hashes = nullptr;
  }
  return true;
}

// Puts relative relocations first, then orders by symbol and offset. The key must still hold the
// symbol mask, which is what brings the entries of one symbol together.
int elf_compare_dynrelocs_first_pass(const void *a, const void *b) {
  const auto *x = static_cast<const dynamic_sort_record *>(a);
  const auto *y = static_cast<const dynamic_sort_record *>(b);
  const bool x_relative = x->reloc_class == DYNRELOC_RELATIVE;
  const bool y_relative = y->reloc_class == DYNRELOC_RELATIVE;
  if (x_relative != y_relative) return x_relative ? -1 : 1;
  const std::uint64_t xs = x->rela[0].r_info & x->key, ys = y->rela[0].r_info & y->key;
  if (xs != ys) return xs < ys ? -1 : 1;
  if (x->rela[0].r_offset != y->rela[0].r_offset) return x->rela[0].r_offset < y->rela[0].r_offset ? -1 : 1;
  return 0;
}

// Needs the key to hold the lowest offset of the entry's symbol group. Within a class, groups then
// follow one another by where they begin, and entries within a group by their own offset.
int elf_compare_dynrelocs_second_pass(const void *a, const void *b) {
  const auto *x = static_cast<const dynamic_sort_record *>(a);
  const auto *y = static_cast<const dynamic_sort_record *>(b);
  if (x->reloc_class != y->reloc_class) return x->reloc_class < y->reloc_class ? -1 : 1;
  if (x->key != y->key) return x->key < y->key ? -1 : 1;
  if (x->rela[0].r_offset != y->rela[0].r_offset) return x->rela[0].r_offset < y->rela[0].r_offset ? -1 : 1;
  return 0;
}

namespace {

// Which of .rela.dyn and .rel.dyn holds the dynamic relocations, from the
// sizes of their inputs when both are there; NULL when nothing is sorted.
asection *choose_dynamic_reloc_section(oxl *output, const elf_class_info *cls, bool *rela) {
  asection *rela_dyn = oxl_find_section(output, ".rela.dyn");
  asection *rel_dyn = oxl_find_section(output, ".rel.dyn");
  // An empty section counts as absent, so it cannot force the choice between two forms.
  const bool has_rela = rela_dyn != nullptr && rela_dyn->size != 0;
  const bool has_rel = rel_dyn != nullptr && rel_dyn->size != 0;
  if (has_rela && has_rel) {
    enum { none, chose_rela, chose_rel } choice = none;
    for (asection *o : {rela_dyn, rel_dyn})
      for (oxl_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
        if (p->order_kind != OXL_LINK_ORDER_INDIRECT || p->input_section == nullptr) continue;
        const oxl_size_type size = p->input_section->size;
        const bool fits_rela = size % cls->rela_size == 0;
        const bool fits_rel = size % cls->rel_size == 0;
        // A size that is a multiple of both entry sizes proves nothing. With entries of 16 and 24
        // bytes, 48 fits both, 24 just RELA and 32 just REL.
        if (fits_rela && fits_rel) continue;
        const char *problem = nullptr;
        if (fits_rela) {
          if (choice == chose_rel) problem = "%pB: unable to sort relocs - they are in more than one size";
          choice = chose_rela;
        } else if (fits_rel) {
          if (choice == chose_rela) problem = "%pB: unable to sort relocs - they are in more than one size";
          choice = chose_rel;
        } else {
          problem = "%pB: unable to sort relocs - they are of an unknown size";
        }
        if (problem != nullptr) {
          _oxl_emit_message(problem, output);
          oxl_set_error(OXL_E_BAD_OPERATION);
          return nullptr;
        }
      }
    *rela = choice != chose_rel;
    // If no input was decisive, .rela.dyn is taken.
    return *rela ? rela_dyn : rel_dyn;
  }
  if (has_rela) {
    *rela = true;
    return rela_dyn;
  }
  if (has_rel) {
    *rela = false;
    return rel_dyn;
  }
  return nullptr;
}

// Moves the PLT relocations' link order to the end of the section's list,
// so that their output offset, set afterwards, is what DT_JMPREL names.
void move_plt_relocs_last(asection *sorted, asection *plt_relocs) {
  // Walking the address of each link lets the head be unlinked in the same way as a later order.
  oxl_link_order **link = &sorted->link_order_head;
  while (*link != nullptr && !((*link)->order_kind == OXL_LINK_ORDER_INDIRECT &&
                               (*link)->input_section == plt_relocs))
    link = &(*link)->next;
  oxl_link_order *order = *link;
  // Nothing to do when the order is absent or already last. Past this point the tail is a
  // different order, so appending to it is sound.
  if (order == nullptr || order->next == nullptr) return;
  *link = order->next;
  order->next = nullptr;
  sorted->link_order_tail->next = order;
  sorted->link_order_tail = order;
}

}  // namespace

// Reads the relocations of all inputs into one array, sorts it twice and spreads it back over the
// inputs. Returns the number of relative relocations; 0 can also mean that nothing was sorted, and
// *sorted is set just when the sort was carried out.
std::uint64_t elf_order_dynamic_relocs(oxl *output, oxl_link_info *info, asection **sorted) {
  const elf_class_info *cls = elf_class_of(output);
  const elf_backend_data *bed = elf_backend_of(output);
  bool rela = true;
  asection *dynamic_relocs = choose_dynamic_reloc_section(output, cls, &rela);
  if (dynamic_relocs == nullptr) return 0;
  const std::uint64_t entry_size = rela ? cls->rela_size : cls->rel_size;
  const reloc_io io = block_io(cls, entry_size, "elf_order_dynamic_relocs");
  const unsigned per_external = cls->internal_relocs_per_external;
  if (per_external == 0 || per_external > 3) return 0;
  const unsigned units_raw = oxl_bytes_per_unit(output, dynamic_relocs);
  const std::uint64_t units = units_raw == 0 ? 1 : units_raw;

  oxl_size_type total = 0;
  for (oxl_link_order *p = dynamic_relocs->link_order_head; p != nullptr; p = p->next)
    if (p->order_kind == OXL_LINK_ORDER_INDIRECT && p->input_section != nullptr)
      total += p->input_section->size;
  // The inputs must account for the whole section; otherwise some of its bytes come from elsewhere
  // and the relocations stay in their present order.
  if (total != dynamic_relocs->size) return 0;
  const std::uint64_t count = total / entry_size;
  if (count == 0) return 0;

  auto *records =
      static_cast<dynamic_sort_record *>(oxl_heap_alloc_zeroed(count * sizeof(dynamic_sort_record)));
  // Sorting is optional, so lack of memory gives a warning and leaves the relocations as they
  // were.
  if (records == nullptr) {
    info->callbacks->report_symbol_warning(info, "not enough memory to sort relocations", nullptr,
                                           output, nullptr, 0);
    return 0;
  }
  const std::uint64_t symbol_mask = cls->address_bits == 32 ? ~std::uint64_t{0xff}
                                                            : ~std::uint64_t{0xffffffffu};
  for (oxl_link_order *p = dynamic_relocs->link_order_head; p != nullptr; p = p->next) {
    if (p->order_kind != OXL_LINK_ORDER_INDIRECT || p->input_section == nullptr) continue;
    asection *in = p->input_section;
    if (in->contents == nullptr) {
      if (in->size == 0) continue;
      // A relocation section handled as ordinary data.
      std::free(records);
      return 0;
    }
    // Records go where the input lies in the output, not in list order: an input at byte 48 with
    // 24-byte entries starts at record 2.
    const std::uint64_t first = in->output_offset * units / entry_size;
    const std::uint64_t n = in->size / entry_size;
    // Compared by subtraction so that a huge offset cannot wrap the sum and pass the test.
    if (first > count || n > count - first) {
      std::free(records);
      return 0;
    }
    for (std::uint64_t k = 0; k < n; k++) {
      dynamic_sort_record &r = records[first + k];
      io.read(output, in->contents + k * entry_size, r.rela);
      r.reloc_class = bed->dynamic_reloc_class != nullptr
                          ? bed->dynamic_reloc_class(info, in, r.rela)
                          : DYNRELOC_NORMAL;
      r.key = symbol_mask;
    }
  }

  std::qsort(records, count, sizeof *records, elf_compare_dynrelocs_first_pass);
  std::uint64_t relative = 0;
  while (relative < count && records[relative].reloc_class == DYNRELOC_RELATIVE) relative++;
  // Each symbol's entries are adjacent with the lowest offset first, and that offset replaces the
  // mask in their keys. Symbol 7 at 0x30 and 0x50 gets 0x30, symbol 9 at 0x10 gets 0x10, so within
  // one class symbol 9 now comes first.
  for (std::uint64_t i = relative; i < count;) {
    const std::uint64_t symbol = records[i].rela[0].r_info & records[i].key;
    const oxl_vma group_offset = records[i].rela[0].r_offset;
    std::uint64_t j = i;
    while (j < count && (records[j].rela[0].r_info & records[j].key) == symbol) records[j++].key = group_offset;
    i = j;
  }
  // The relative relocations are left out: they are already in place and their keys still hold the
  // mask.
  std::qsort(records + relative, count - relative, sizeof *records,
             elf_compare_dynrelocs_second_pass);

  elf_link_global_state *htab = elf_link_table(info);
  asection *plt_relocs = htab != nullptr ? htab->plt_reloc_section : nullptr;
  if (plt_relocs != nullptr && plt_relocs->output_section == dynamic_relocs) {
    std::uint64_t plt_count = 0;
    while (plt_count < count && records[count - 1 - plt_count].reloc_class == DYNRELOC_PLT)
      plt_count++;
    // The move is made just when the PLT entries at the end of the array fill the PLT section
    // exactly, so that the write below puts precisely those entries into it.
    if (plt_count != 0 && plt_count * entry_size == plt_relocs->size)
      move_plt_relocs_last(dynamic_relocs, plt_relocs);
  }

  std::uint64_t next = 0;
  for (oxl_link_order *p = dynamic_relocs->link_order_head; p != nullptr; p = p->next) {
    if (p->order_kind != OXL_LINK_ORDER_INDIRECT || p->input_section == nullptr) continue;
    asection *in = p->input_section;
    if (in->contents == nullptr) continue;
    // Offsets are assigned afresh in list order, which may have changed above. An input's contents
    // now receive whichever sorted records fall in its range, including ones that came from other
    // inputs.
    in->output_offset = next * entry_size / units;
    const std::uint64_t n = in->size / entry_size;
    for (std::uint64_t k = 0; k < n && next < count; k++)
      io.write(output, records[next++].rela, in->contents + k * entry_size);
  }
  std::free(records);
  *sorted = dynamic_relocs;
  return relative;
}
