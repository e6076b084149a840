// Virtual-table refinement of garbage collection.  VTINHERIT relocations
// name a table's parent and VTENTRY relocations the slots code uses; once
// all are gathered, a table inherits the used slots of its parents and the
// relocations of its unused slots are cleared, so that the virtual
// functions only they name can be collected.
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

bool is_defined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
}

elf_vtable_info *vtable_of(oxl *handle, elf_link_hash_entry *h) {
  if (h->extra_info.vtable == nullptr)
    h->extra_info.vtable = oxl_handle_alloc_zeroed(handle, sizeof(elf_vtable_info));
  return static_cast<elf_vtable_info *>(h->extra_info.vtable);
}

bool has_parent(const elf_vtable_info *v) {
  return v != nullptr && v->parent != nullptr && v->parent != ELF_VTABLE_NO_PARENT;
}

bool inherited(const elf_vtable_info *v) { return v->used != nullptr && v->used[-1]; }

// Copies the parent's used slots into H's table (H's parent is done).
void inherit_from_parent(elf_link_hash_entry *h, unsigned log_align) {
  auto *v = static_cast<elf_vtable_info *>(h->extra_info.vtable);
  auto *pv = static_cast<elf_vtable_info *>(v->parent->extra_info.vtable);
  if (pv == nullptr) return;
  if (v->used == nullptr) {
    // Nothing of its own is used: the parent's slots are the table's.
    v->used = pv->used;
    v->size = pv->size;
    return;
  }
  v->used[-1] = true;
  if (pv->used == nullptr) return;
  std::uint64_t n = pv->size >> log_align;
  const std::uint64_t own = v->size >> log_align;
  if (n > own) n = own;
  for (std::uint64_t i = 0; i < n; i++)
    if (pv->used[i]) v->used[i] = true;
}

bool spread_done(const elf_link_hash_entry *h) {
  auto *v = static_cast<const elf_vtable_info *>(h->extra_info.vtable);
  return h->start_stop_symbol || !has_parent(v) || inherited(v);
}

// Parents are handled first.  Parents named by hostile input may form a
// loop, so the walk up the chain stops at a fixed depth.
constexpr unsigned kMaxVtableDepth = 1024;

void spread_from_parents(elf_link_hash_entry *h, unsigned log_align, unsigned depth) {
  if (spread_done(h) || depth > kMaxVtableDepth) return;
  auto *v = static_cast<elf_vtable_info *>(h->extra_info.vtable);
  spread_from_parents(v->parent, log_align, depth + 1);
  inherit_from_parent(h, log_align);
}

}  // namespace

bool oxl_elf_note_vtable_parent(oxl *handle, asection *sec, elf_link_hash_entry *parent,
                                oxl_vma offset) {
  elf_file_data *ed = elf_data(handle);
  const unsigned sym_size = elf_class_of(handle)->sym_size;
  std::uint64_t count = sym_size == 0 ? 0 : ed->symbol_table_header.sh_size / sym_size;
  if ((ed->elf_flags & ELF_FLAGS_BAD_SYMBOL_TABLE) == 0)
    count = ed->symbol_table_header.sh_info < count ? count - ed->symbol_table_header.sh_info : 0;
  elf_link_hash_entry *child = nullptr;
  for (std::uint64_t i = 0; ed->sym_hashes != nullptr && i < count; i++) {
    elf_link_hash_entry *h = ed->sym_hashes[i];
    if (h != nullptr && is_defined(h) && h->link_entry.ref.section == sec &&
        h->link_entry.val.value == offset) {
      child = h;
      break;
    }
  }
  if (child == nullptr) {
    _oxl_emit_message("%pB: %pA+%#lx: no symbol found for INHERIT", handle, sec,
                      static_cast<unsigned long>(offset));
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  elf_vtable_info *v = vtable_of(handle, child);
  if (v == nullptr) return false;
  v->parent = parent != nullptr ? parent : ELF_VTABLE_NO_PARENT;
  return true;
}

bool oxl_elf_note_vtable_slot_use(oxl *handle, asection *sec, elf_link_hash_entry *h,
                                  std::int64_t addend) {
  // A slot lies within the table: a negative addend names none, and one
  // beyond the input's own size cannot be a slot of any table it uses.
  const oxl_size_type limit = oxl_readable_size(handle);
  if (h == nullptr || addend < 0 ||
      (limit != 0 && static_cast<std::uint64_t>(addend) >= limit)) {
    _oxl_emit_message("%pB: section '%pA': corrupt VTENTRY entry", handle, sec);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  elf_vtable_info *v = vtable_of(handle, h);
  if (v == nullptr) return false;
  const unsigned log_align = elf_class_of(handle)->file_align_log2;
  const std::uint64_t a = std::uint64_t{1} << log_align;
  const auto offset = static_cast<std::uint64_t>(addend);
  if (offset >= v->size) {
    std::uint64_t size = offset + a;
    if (h->link_entry.kind != OXL_LINK_UNDEFINED && h->link_entry.kind != OXL_LINK_UNDEFWEAK &&
        offset < h->symbol_size)
      size = h->symbol_size;
    size = (size + a - 1) & ~(a - 1);
    const std::uint64_t slots = (size >> log_align) + 1;
    // The flags live in the input's memory, as the record does; a grown
    // array leaves the old one there.
    auto *grown = static_cast<bool *>(oxl_handle_alloc_zeroed(handle, slots * sizeof(bool)));
    if (grown == nullptr) return false;
    if (v->used != nullptr) std::memcpy(grown, v->used - 1, ((v->size >> log_align) + 1) * sizeof(bool));
    v->used = grown + 1;
    v->size = size;
  }
  v->used[offset >> log_align] = true;
  return true;
}

bool elf_vtable_spread_used_entries(elf_link_hash_entry *h, void *data) {
  auto *info = static_cast<oxl_link_info *>(data);
  spread_from_parents(h, elf_class_of(info->output_handle)->file_align_log2, 0);
  return true;
}

bool elf_vtable_clear_unused_relocs(elf_link_hash_entry *h, void *data) {
  auto *state = static_cast<elf_vtable_clear_state *>(data);
  auto *v = static_cast<elf_vtable_info *>(h->extra_info.vtable);
  if (h->start_stop_symbol || !has_parent(v)) return true;
  if (!is_defined(h)) {
    _oxl_report_assertion("elflink.c", 14468);
    return true;
  }
  asection *sec = h->link_entry.ref.section;
  if (sec == nullptr || oxl_is_const_section(sec) || sec->owner == nullptr ||
      sec->owner->xvec->flavour != OXL_FLAVOUR_ELF || sec->reloc_count == 0)
    return true;
  oxl *handle = sec->owner;
  Elf_Internal_Rela *relstart =
      _oxl_elf_read_section_relocs(handle, state->info, sec, nullptr, nullptr, true);
  if (relstart == nullptr) {
    state->ok = false;
    return false;
  }
  const unsigned log_align = elf_class_of(handle)->file_align_log2;
  const std::uint64_t count =
      std::uint64_t{sec->reloc_count} * elf_class_of(handle)->internal_relocs_per_external;
  const oxl_vma start = h->link_entry.val.value;
  const oxl_vma end = start + h->symbol_size;
  for (Elf_Internal_Rela *rel = relstart; rel < relstart + count; rel++) {
    if (rel->r_offset < start || rel->r_offset >= end) continue;
    const std::uint64_t entry = rel->r_offset - start;
    if (v->used != nullptr && entry < v->size && v->used[entry >> log_align]) continue;
    rel->r_offset = rel->r_info = 0;
    rel->r_addend = 0;
  }
  return true;
}
