// Small services of every linker around the link table: moving symbols out
// of excluded output sections, allocating common symbols, defining
// start/stop symbols, the byte-order check of an input, and the default
// relocation-check and symbol-hiding slots.
#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// Membership is decided by identity and not by name, in a walk over the whole list.
bool is_on_section_list(const oxl *output, const asection *s) {
  for (const asection *p = output->sections; p != nullptr; p = p->next)
    if (p == s) return true;
  return false;
}

// Both tests are needed: a section taken off the list can still be reached through a neighbour's
// prev pointer, and one still on the list may be marked for omission.
bool is_kept(const oxl *output, const asection *s) {
  return (s->flags & SEC_OMIT_FROM_OUTPUT) == 0 && is_on_section_list(output, s);
}

bool differ_in(const asection *a, const asection *b, flagword mask) {
  return ((a->flags ^ b->flags) & mask) != 0;
}

struct move_walk {
  oxl *output;
};

bool move_from_excluded(oxl_link_hash_entry *h, void *data) {
  oxl *output = static_cast<move_walk *>(data)->output;
  // Only defined symbols have a section and a value to move.
  if (h->kind != OXL_LINK_DEFINED && h->kind != OXL_LINK_DEFWEAK) return true;
  asection *sec = h->ref.section;
  if (sec == nullptr) return true;
  asection *os = sec->output_section;
  // A symbol moves only if its output section is both marked as omitted and already off the
  // output's list; an omitted section still on the list leaves its symbols alone.
  if (os == nullptr || (os->flags & SEC_OMIT_FROM_OUTPUT) == 0 || is_on_section_list(output, os))
    return true;
  // The symbol keeps its address and changes its section. Value 0x10 at output offset 0x20 in a
  // section at 0x1000 is address 0x1030; relative to a kept section at 0x800 the value becomes
  // 0x830.
  oxl_vma value = h->val.value + sec->output_offset + os->vma;
  asection *kept = _oxl_nearest_kept_section(output, os, value);
  h->val.value = value - kept->vma;
  h->ref.section = kept;
  return true;
}

}  // namespace

asection *_oxl_nearest_kept_section(oxl *output, asection *x, oxl_vma address) {
  // x may be off the list already, but its prev pointer still tells where it was. The forward
  // search starts after the kept predecessor, or at the list's head if there is none.
  asection *prev = x->prev;
  while (prev != nullptr && !is_kept(output, prev)) prev = prev->prev;
  asection *next = prev != nullptr ? prev->next : output->sections;
  while (next != nullptr && !is_kept(output, next)) next = next->next;

  // With nothing kept on either side the absolute section is returned, so the result is never
  // null.
  if (prev == nullptr && next == nullptr) return oxl_abs_section_ptr;
  if (prev == nullptr) return next;
  if (next == nullptr) return prev;

  // The neighbours are compared from the weightiest property down: memory, loading and thread
  // placement, then write protection, then code. The first property in which they differ decides.
  constexpr flagword kPlace = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_PER_THREAD;
  if (differ_in(prev, next, kPlace)) {
    if (differ_in(next, x, SEC_OCCUPIES_MEMORY | SEC_PER_THREAD) ||
        ((prev->flags & SEC_LOADABLE) != 0 && (next->flags & SEC_LOADABLE) == 0))
      return prev;
    return next;
  }
  // The neighbours differ in a single bit here, so exactly one of them agrees with x, and that one
  // is taken.
  if (differ_in(prev, next, SEC_NOT_WRITABLE))
    return differ_in(next, x, SEC_NOT_WRITABLE) ? prev : next;
  if (differ_in(prev, next, SEC_EXECUTABLE))
    return differ_in(next, x, SEC_EXECUTABLE) ? prev : next;
  // With flags alike the address decides: 0x1ff0 goes to prev if next starts at 0x2000, and 0x2000
  // itself goes to next.
  return address < next->vma ? prev : next;
}

void oxl_move_symbols_from_excluded_sections(oxl *output, oxl_link_info *info) {
  if (info->link_symbols == nullptr) return;
  move_walk walk{output};
  oxl_walk_link_symbols(info->link_symbols, move_from_excluded, &walk);
}

bool _oxl_generic_allocate_common_symbol(oxl *output, oxl_link_info *, oxl_link_hash_entry *h) {
  OXL_ASSERT_AT("linker.c", h->kind == OXL_LINK_COMMON);
  if (h->kind != OXL_LINK_COMMON || h->ref.common == nullptr || h->ref.common->section == nullptr)
    return true;
  // Size, alignment and section are read out before h->ref and h->val are rewritten as a
  // definition below.
  const oxl_size_type size = h->val.size;
  const std::uint32_t power = h->ref.common->align_power;
  asection *sec = h->ref.common->section;

  const oxl_size_type units = oxl_bytes_per_unit(output, sec);
  oxl_size_type align = 1;
  // The alignment in octets: one octet to the unit and power 3 give 8. Powers of 63 and up would
  // not fit the shift and give 0, which is replaced by 1 below.
  if (power != 0) align = power < 63 ? units << power : 0;
  OXL_ASSERT_AT("linker.c", align != 0 && (align & (align - 1)) == 0);
  if (align == 0 || (align & (align - 1)) != 0) align = 1;

  // The section end is rounded up before the symbol is placed. At size 13 with alignment 8 the
  // symbol gets value 16, and if it is 20 long the section grows to 36.
  sec->size = (sec->size + align - 1) & ~(align - 1);
  if (power > sec->alignment_power) sec->alignment_power = power;

  h->kind = OXL_LINK_DEFINED;
  h->ref.section = sec;
  h->val.value = sec->size;
  sec->size += size;

  // The section now takes up memory but has no bytes in the file.
  sec->flags |= SEC_OCCUPIES_MEMORY;
  sec->flags &= ~(SEC_COMMON_SYMBOLS | SEC_FILE_CONTENTS);
  return true;
}

void _oxl_generic_hide_link_symbol(oxl *, oxl_link_info *, oxl_link_hash_entry *) {}

oxl_link_hash_entry *_oxl_generic_provide_start_stop_symbol(oxl_link_info *info,
                                                            const char *name, asection *sec) {
  // Nothing is created, so a start or stop symbol comes into being only if something has already
  // mentioned it.
  oxl_link_hash_entry *h = oxl_find_link_symbol(info->link_symbols, name, false, false, true);
  // A definition from an input or a script has precedence; null tells the caller that nothing was
  // defined.
  if (h == nullptr || h->script_provided ||
      (h->kind != OXL_LINK_UNDEFINED && h->kind != OXL_LINK_UNDEFWEAK))
    return nullptr;
  h->kind = OXL_LINK_DEFINED;
  h->ref.section = sec;
  // The symbol stands at the start of sec. A caller that wants another place, such as the end, has
  // to change the returned entry.
  h->val.value = 0;
  return h;
}

bool oxl_call_check_link_relocs(oxl *handle, oxl_link_info *info) {
  return handle->xvec->check_link_relocs(handle, info);
}

bool _oxl_generic_check_link_relocs(oxl *, oxl_link_info *) { return true; }

bool _oxl_check_byte_order_match(oxl *input, oxl_link_info *info) {
  const oxl_byte_order in = input->xvec->byteorder;
  const oxl *output = info->output_handle;
  const oxl_byte_order out = output != nullptr ? output->xvec->byteorder : OXL_ENDIAN_UNKNOWN;
  // Unknown byte order on either side matches anything, and a link without an output handle counts
  // as unknown.
  if (in == out || in == OXL_ENDIAN_UNKNOWN || out == OXL_ENDIAN_UNKNOWN) return true;
  if (in == OXL_ENDIAN_BIG)
    _oxl_emit_message("%pB: compiled for a big endian system and target is little endian", input);
  else
    _oxl_emit_message("%pB: compiled for a little endian system and target is big endian", input);
  oxl_set_error(OXL_E_WRONG_FORMAT);
  return false;
}
