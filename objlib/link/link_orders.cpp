// Link orders: the pieces of an output section's contents (a copied input
// section, a fill pattern, a relocation to emit) and the operations that
// carry each of them out into the output handle.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// Position of an order's bytes in the output section, in octets; false when
// it does not fit the address type.
bool octet_offset(oxl *output, asection *os, oxl_vma offset, file_ptr *where) {
  // A unit size of zero counts as one. With two octets to the unit, offset 0x10 becomes octet
  // 0x20.
  const unsigned units = oxl_bytes_per_unit(output, os);
  oxl_vma octets;
  // Two things can fail: the product may wrap around, or it may fit the unsigned type and still be
  // too large for the signed file_ptr.
  if (__builtin_mul_overflow(offset, static_cast<oxl_vma>(units == 0 ? 1 : units), &octets) ||
      octets > static_cast<oxl_vma>(INT64_MAX)) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  *where = static_cast<file_ptr>(octets);
  return true;
}

bool fill_order(oxl *output, oxl_link_info *info, asection *os, oxl_link_order *order) {
  OXL_ASSERT_AT("linker.c", (os->flags & SEC_FILE_CONTENTS) != 0);
  const oxl_size_type size = order->size;
  if (size == 0) return true;
  file_ptr where;
  if (!octet_offset(output, os, order->offset, &where)) return false;

  // made remains null when the order's own pattern is long enough to be written directly, and the
  // free at the end then does nothing.
  oxl_byte *made = nullptr;
  const oxl_byte *bytes = order->fill_bytes;
  // An order without a pattern gets the architecture's filler, or zeros if it has none. The filler
  // is told the byte order and whether the section is code, since padding in code may have to be
  // instructions.
  if (order->fill_size == 0) {
    auto fill = output->arch_info != nullptr && output->arch_info->fill != nullptr
                    ? output->arch_info->fill
                    : oxl_arch_zero_fill;
    made = static_cast<oxl_byte *>(
        fill(size, info->output_big_endian, (os->flags & SEC_EXECUTABLE) != 0));
    if (made == nullptr) return false;
    bytes = made;
  } else if (order->fill_size < size) {
    made = static_cast<oxl_byte *>(oxl_heap_alloc(size));
    if (made == nullptr) return false;
    const oxl_size_type n = order->fill_size;
    if (n == 1) {
      std::memset(made, order->fill_bytes[0], size);
    } else {
      // Whole copies come first, then the part that still fits. A 3-byte pattern over 8 bytes is
      // copied at 0 and 3, and its first 2 bytes at 6.
      oxl_size_type done = 0;
      for (; size - done >= n; done += n) std::memcpy(made + done, order->fill_bytes, n);
      if (done < size) std::memcpy(made + done, order->fill_bytes, size - done);
    }
    bytes = made;
  }
  const bool ok = oxl_store_section_contents(output, os, bytes, where, size);
  std::free(made);
  return ok;
}

// Gives the input symbols that stand for link entries the entries' values
// (the copy of an input section outside the generic linker).
bool refresh_input_symbols(oxl *input, oxl_link_info *info) {
  // The loop below runs over outsymbols, so the symbols have to be loaded first.
  if (!oxl_load_link_symbols(input)) return false;
  constexpr flagword kLinked = SYM_GLOBAL | SYM_WEAK | SYM_INDIRECT | SYM_WARNING | SYM_CONSTRUCTOR;
  for (std::uint32_t i = 0; i < input->symcount; ++i) {
    asymbol *sym = input->outsymbols[i];
    if (sym == nullptr) continue;
    // Symbols with none of these flags take part only if they sit in the undefined, common or
    // indirect section; the rest are private to the input and keep their values.
    if ((sym->flags & kLinked) == 0 && !oxl_is_und_section(sym->section) &&
        !oxl_is_com_section(sym->section) && !oxl_is_ind_section(sym->section))
      continue;
    // An entry already stored in udata.p is used directly. Otherwise only undefined symbols are
    // looked up with wrapping, because it is references that get redirected, while a definition is
    // found under its own name. A constructor symbol without a stored entry is left alone.
    oxl_link_hash_entry *h;
    if (sym->udata.p != nullptr)
      h = static_cast<oxl_link_hash_entry *>(sym->udata.p);
    else if ((sym->flags & SYM_CONSTRUCTOR) != 0)
      h = nullptr;
    else if (oxl_is_und_section(sym->section))
      h = oxl_find_link_symbol_with_wrap(input, info, sym->name, false, false, true);
    else
      h = oxl_find_link_symbol(info->link_symbols, sym->name, false, false, true);
    if (h != nullptr) set_symbol_from_hash(sym, h);
  }
  return true;
}

}  // namespace

oxl_link_order *oxl_append_link_order(oxl *output, asection *sec) {
  // The order lives in the output handle's memory and is not freed on its own. All fields but the
  // kind start as zero, and the caller fills in kind, offset and size; an order left undefined
  // ends in the internal error of _oxl_default_link_order.
  auto *order = static_cast<oxl_link_order *>(oxl_handle_alloc_zeroed(output, sizeof(oxl_link_order)));
  if (order == nullptr) return nullptr;
  order->order_kind = OXL_LINK_ORDER_UNDEFINED;
  if (sec->link_order_tail != nullptr)
    sec->link_order_tail->next = order;
  else
    sec->link_order_head = order;
  sec->link_order_tail = order;
  return order;
}

// The total is the number of orelocation slots these orders use up, as
// _oxl_generic_reloc_link_order fills one slot for each order it completes.
unsigned int _oxl_reloc_link_order_total(const oxl_link_order *first) {
  unsigned int n = 0;
  for (const oxl_link_order *o = first; o != nullptr; o = o->next)
    if (o->order_kind == OXL_LINK_ORDER_SECTION_RELOC ||
        o->order_kind == OXL_LINK_ORDER_SYMBOL_RELOC)
      ++n;
  return n;
}

bool _oxl_generic_may_split_section(oxl *, asection *) { return false; }

bool _oxl_generic_reloc_link_order(oxl *output, oxl_link_info *info, asection *os,
                                   oxl_link_order *order) {
  // A relocation can be emitted only into a relocatable output whose section already has its array
  // of relocation pointers. The caller must have made that array large enough, as no bound is
  // tested here.
  if (info->output_kind != OXL_OUTPUT_RELOCATABLE)
    OXL_INTERNAL_ERROR_AT("linker.c", "_oxl_generic_reloc_link_order");
  if (os->orelocation == nullptr) OXL_INTERNAL_ERROR_AT("linker.c", "_oxl_generic_reloc_link_order");
  link_order_reloc *req = order->reloc_request;
  if (req == nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }

  // The relocation is taken from the output's memory because os->orelocation keeps the pointer
  // after this call returns.
  auto *r = static_cast<arelent *>(oxl_handle_alloc(output, sizeof(arelent)));
  if (r == nullptr) return false;
  r->address = order->offset;
  r->howto = oxl_howto_for_code(output, req->code);
  if (r->howto == nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }

  const char *target_name;
  // A section target is expressed through that section's own symbol, while a named target goes
  // through the link table, wrapping included.
  if (order->order_kind == OXL_LINK_ORDER_SECTION_RELOC) {
    target_name = req->target.section != nullptr ? req->target.section->name : "";
    r->sym_ptr_ptr = req->target.section != nullptr ? oxl_section_symbol_ptr(req->target.section) : nullptr;
  } else {
    target_name = req->target.name;
    // The cast requires a link table whose entries are oxl_generic_link_entry.
    auto *h = reinterpret_cast<oxl_generic_link_entry *>(
        oxl_find_link_symbol_with_wrap(output, info, req->target.name, false, false, true));
    // Only an entry whose symbol has been put out already can be referred to. The address of its
    // output_symbol field is kept, so the entry must live as long as the relocation does.
    r->sym_ptr_ptr = h != nullptr && h->output_done ? &h->output_symbol : nullptr;
  }
  if (r->sym_ptr_ptr == nullptr) {
    if (info->callbacks != nullptr && info->callbacks->report_reloc_without_symbol != nullptr)
      info->callbacks->report_reloc_without_symbol(info, target_name != nullptr ? target_name : "",
                                                   nullptr, nullptr, 0);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }

  // Formats that keep the addend in the section's bytes get it encoded into a zeroed field and
  // written at the order's place. The relocation's own addend is then zero, so that the value is
  // not applied twice.
  if (r->howto->addend_in_contents) {
    const oxl_size_type n = r->howto->field_octets;
    oxl_byte *buf = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(n));
    if (buf == nullptr && n != 0) return false;
    const oxl_reloc_status_type status = _oxl_relocate_contents(r->howto, output, req->addend, buf);
    switch (status) {
      case OXL_RS_DONE: break;
      // Overflow is reported through the callback but does not stop the link: the field is still
      // written and the relocation recorded.
      case OXL_RS_FIELD_OVERFLOW:
        if (info->callbacks != nullptr && info->callbacks->report_field_overflow != nullptr)
          info->callbacks->report_field_overflow(info, nullptr, target_name, r->howto->reloc_name,
                                                 req->addend, nullptr, nullptr, 0);
        break;
      default:
        std::free(buf);
        OXL_INTERNAL_ERROR_AT("linker.c", "_oxl_generic_reloc_link_order");
    }
    file_ptr where;
    const bool ok = octet_offset(output, os, order->offset, &where) &&
                    oxl_store_section_contents(output, os, buf, where, n);
    std::free(buf);
    if (!ok) return false;
    r->addend = 0;
  } else {
    r->addend = req->addend;
  }
  // The slot is filled and counted as the last step, so a failure on the way leaves reloc_count as
  // it was.
  os->orelocation[os->reloc_count] = r;
  os->reloc_count++;
  return true;
}

bool _oxl_copy_input_section_link_order(oxl *output, oxl_link_info *info, asection *os,
                                        oxl_link_order *order, bool generic_linker) {
  OXL_ASSERT_AT("linker.c", (os->flags & SEC_FILE_CONTENTS) != 0);
  asection *is = order->input_section;
  if (is == nullptr || is->owner == nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  // An empty input section has nothing to copy and returns before the placement checks below.
  if (is->size == 0) return true;
  // The order and the input section describe the same placement twice; output section, offset and
  // size must agree, because later steps use either one.
  OXL_ASSERT_AT("linker.c", is->output_section == os);
  OXL_ASSERT_AT("linker.c", is->output_offset == order->offset);
  OXL_ASSERT_AT("linker.c", is->size == order->size);
  oxl *input = is->owner;

  // Relocations of the input can be carried over only if the output section has an array for them.
  // It has none when the two formats do not go together, hence the wrong-format error.
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE && is->reloc_count > 0 &&
      os->orelocation == nullptr) {
    _oxl_emit_message("attempt to do relocatable link with %s input and %s output",
                      input->xvec->name, output->xvec->name);
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  // This must come before the contents are fetched, since relocating them uses the values held in
  // the input's symbols.
  if (!generic_linker && !refresh_input_symbols(input, info)) return false;

  file_ptr where;
  if (!octet_offset(output, os, is->output_offset, &where)) return false;

  if ((os->flags & SEC_IS_GROUP) != 0 && (os->flags & SEC_MADE_BY_LINKER) == 0) {
    // A group section's contents are the output's own member list.
    if (!output->state.output_begun && !oxl_store_section_contents(output, os, "", 0, 1))
      return false;
    // The output's section contents must exist by now, which is why a single byte is stored first
    // when output has not begun. That byte lies at offset 0, where the real member list then goes
    // over it.
    OXL_ASSERT_AT("linker.c", os->contents != nullptr);
    OXL_ASSERT_AT("linker.c", is->output_offset == 0);
    if (os->contents == nullptr) {
      oxl_set_error(OXL_E_NO_SECTION_CONTENTS);
      return false;
    }
    return oxl_store_section_contents(output, os, os->contents, where, is->size);
  }

  // When generic_linker is set the refresh above was skipped, so the symbols handed to the
  // relocation step may not have been loaded yet.
  if (!oxl_load_link_symbols(input)) return false;
  // No buffer is passed in, so one is allocated for the result; it belongs to this function and is
  // freed once the section is written.
  oxl_byte *contents =
      oxl_fetch_relocated_contents(output, info, order, nullptr,
                                   info->output_kind == OXL_OUTPUT_RELOCATABLE, input->outsymbols);
  if (contents == nullptr) return false;
  const bool ok = oxl_store_section_contents(output, os, contents, where, is->size);
  std::free(contents);
  return ok;
}

bool _oxl_default_link_order(oxl *output, oxl_link_info *info, asection *os,
                             oxl_link_order *order) {
  // Only section copies and fills are carried out here. Relocation orders reach the internal
  // error, so the caller has to deal with them before coming here.
  switch (order->order_kind) {
    case OXL_LINK_ORDER_INDIRECT:
      return _oxl_copy_input_section_link_order(output, info, os, order, false);
    case OXL_LINK_ORDER_DATA: return fill_order(output, info, os, order);
    default: OXL_INTERNAL_ERROR_AT("linker.c", "_oxl_default_link_order");
  }
}
