// The ELF link table: its entries, its set-up, creation and release, the
// folding of an indirect symbol into the symbol it now stands for, and the
// two ways a symbol is made local to the output.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"
#include "objlib/link/elf/elf_link_neighbours.h"

namespace {

// Creates and releases the table that holds a link's ELF symbols, fills in its new entries, and
// updates entries when one symbol is folded into another or made local. The casts between table
// types need the generic table to sit at the very start of the ELF one. Initial GOT and PLT values
// are set before the generic set-up, because the entry constructor copies them; the table kind and
// release hook are stamped after it, and the release code checks that kind before it touches ELF
// fields. The ordered walk records entry pointers during one complete traversal and replays them
// while the table's entry count stays the same.
elf_link_global_state *elf_table_of_hash(oxl_hash_table *table) {
  return reinterpret_cast<elf_link_global_state *>(table);
}

// The values new entries start from: reference counts when the back end
// counts references, else the no-offset marker.
void set_initial_uses(elf_link_global_state *table, const oxl *output) {
  const bool counts = elf_backend_flag(elf_backend_of(output), ELF_BE_REFCOUNT_SUPPORTED);
  table->got_initial.refcount = counts ? 0 : -1;
  table->plt_initial.refcount = counts ? 0 : -1;
  // These stay -1 whether or not the back end counts; _oxl_elf_make_symbol_local copies
  // plt_unset_offset into an entry to withdraw its PLT use.
  table->got_unset_offset.refcount = -1;
  table->plt_unset_offset.refcount = -1;
  // Index 0 of an ELF symbol table is the reserved null symbol, so the count starts at 1.
  table->dynsym_count = 1;
}

// Both set-up paths call this after the generic set-up, so that the values written here are the
// ones that remain.
void stamp_elf_table(elf_link_global_state *table, const oxl *output) {
  const elf_backend_data *bed = elf_backend_of(output);
  table->symbol_table.table_kind = OXL_LINK_TABLE_ELF;
  table->target_id = bed->private_data_id;
  table->os_variant = bed->os_variant;
  table->symbol_table.release_hook = _oxl_elf_release_link_hash_table;
}

}  // namespace

oxl_hash_entry *_oxl_elf_new_link_hash_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                             const char *name) {
  // A constructor for a larger entry type can allocate the entry itself and pass it in; only a
  // null entry is allocated here, at the plain ELF size.
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(elf_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _oxl_new_link_hash_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(entry);
  elf_link_global_state *htab = elf_table_of_hash(table);
  // Everything after the generic part starts cleared.
  std::memset(reinterpret_cast<char *>(h) + sizeof(oxl_link_hash_entry), 0,
              sizeof(elf_link_hash_entry) - sizeof(oxl_link_hash_entry));
  // Both indexes need -1 after the clearing above, since -1 is what other code tests for as "no
  // index".
  h->output_symbol_index = -1;
  h->dynsym_index = -1;
  h->got_use = htab->got_initial;
  h->plt_use = htab->plt_initial;
  h->made_by_non_elf = 1;
  // The filter only remembers h at this point; its hash is read when the next entry is noted or a
  // name is asked about.
  elf_name_filter_note_entry(htab, h);
  return entry;
}

bool _oxl_elf_setup_link_hash_table(elf_link_global_state *table, oxl *output,
                                    oxl_hash_entry_ctor newfunc, unsigned int entsize) {
  set_initial_uses(table, output);
  const bool ok = _oxl_setup_link_hash_table(&table->symbol_table, output, newfunc, entsize);
  // The stamp is applied even when the generic set-up failed. Nothing is freed here, so the
  // storage stays with the caller.
  stamp_elf_table(table, output);
  return ok;
}

oxl_link_hash_table *_oxl_elf_new_link_hash_table(oxl *output) {
  // Zeroed storage makes the optional tables start as null, which is what the release code tests.
  auto *table =
      static_cast<elf_link_global_state *>(oxl_heap_alloc_zeroed(sizeof(elf_link_global_state)));
  if (table == nullptr) return nullptr;
  set_initial_uses(table, output);
  if (!_oxl_setup_link_hash_table(&table->symbol_table, output, _oxl_elf_new_link_hash_entry,
                                  sizeof(elf_link_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  stamp_elf_table(table, output);
  return &table->symbol_table;
}

void _oxl_elf_release_link_hash_table(oxl *output) {
  oxl_link_hash_table *base = output->link_hash;
  // A table of another kind lacks the fields used below, so it goes straight to the generic
  // release.
  if (base != nullptr && base->table_kind == OXL_LINK_TABLE_ELF) {
    auto *table = reinterpret_cast<elf_link_global_state *>(base);
    if (table->dynstr_table != nullptr)
      _oxl_elf_strtab_release(table->dynstr_table);
    table->dynstr_table = nullptr;
    if (table->merge_state != nullptr)
      _oxl_release_merge_sets(table->merge_state);
    table->merge_state = nullptr;
    if (table->dynamic_section != nullptr) {
      // The contents go to std::free, so they must come from malloc or its relatives; the section
      // itself is left in place.
      std::free(table->dynamic_section->contents);
      table->dynamic_section->contents = nullptr;
    }
    if (table->first_definition_table != nullptr) {
      oxl_hash_table_release(table->first_definition_table);
      std::free(table->first_definition_table);
      table->first_definition_table = nullptr;
    }
    std::free(table->walk_order.entries);
    table->walk_order = {};
    elf_name_filter_release(table);
  }
  // The generic release comes last because the steps above still read the table.
  _oxl_release_link_hash_table(output);
}

void _oxl_elf_move_indirect_symbol_data(oxl_link_info *info, elf_link_hash_entry *dir,
                                        elf_link_hash_entry *ind) {
  elf_link_global_state *htab = elf_link_table(info);

  if (ind->dyn_reloc_counts != nullptr) {
    if (dir->dyn_reloc_counts != nullptr) {
      // Counts of a section both lists know join the direct entry's node;
      // the rest of the indirect list goes in front.
      elf_dynamic_reloc_count **pp = &ind->dyn_reloc_counts;
      // Example: ind lists A(2), B(1) and dir lists B(3), C(4). A stays, B is unlinked and raises
      // dir's count to 4, and dir's list is hung on the end, giving A(2), B(4), C(4).
      while (*pp != nullptr) {
        elf_dynamic_reloc_count *p = *pp;
        elf_dynamic_reloc_count *q = dir->dyn_reloc_counts;
        while (q != nullptr && q->section != p->section) q = q->next;
        if (q != nullptr) {
          q->pc_count += p->pc_count;
          q->count += p->count;
          *pp = p->next;
        } else {
          pp = &p->next;
        }
      }
      *pp = dir->dyn_reloc_counts;
    }
    dir->dyn_reloc_counts = ind->dyn_reloc_counts;
    ind->dyn_reloc_counts = nullptr;
  }

  if (dir->version_kind != ELF_VERSION_HIDDEN) dir->ref_by_shared |= ind->ref_by_shared;
  dir->ref_by_object |= ind->ref_by_object;
  dir->strong_ref_by_object |= ind->strong_ref_by_object;
  dir->ref_outside_got |= ind->ref_outside_got;
  dir->plt_needed |= ind->plt_needed;
  dir->address_equality_needed |= ind->address_equality_needed;

  // The settling of weak aliases also comes through here with an entry that is not indirect. Such
  // an entry remains a symbol of its own, so it keeps its GOT and PLT uses and its dynamic index.
  if (ind->link_entry.kind != OXL_LINK_INDIRECT || htab == nullptr) return;

  if (ind->got_use.refcount > htab->got_initial.refcount) {
    // A marker of -1 must not enter the sum: with dir at -1 and ind at 2 the result is 2, not 1.
    if (dir->got_use.refcount < 0) dir->got_use.refcount = 0;
    dir->got_use.refcount += ind->got_use.refcount;
    ind->got_use = htab->got_initial;
  }
  if (ind->plt_use.refcount > htab->plt_initial.refcount) {
    if (dir->plt_use.refcount < 0) dir->plt_use.refcount = 0;
    dir->plt_use.refcount += ind->plt_use.refcount;
    ind->plt_use = htab->plt_initial;
  }
  if (ind->dynsym_index != -1) {
    // The name dir had in the dynamic string table loses a reference before ind's index and name
    // replace it. Clearing ind afterwards leaves a single entry with that index.
    if (dir->dynsym_index != -1) elf_dynstr_unref(htab, dir->dynstr_offset);
    dir->dynsym_index = ind->dynsym_index;
    dir->dynstr_offset = ind->dynstr_offset;
    ind->dynsym_index = -1;
    ind->dynstr_offset = 0;
  }
}

void _oxl_elf_make_symbol_local(oxl_link_info *info, elf_link_hash_entry *h, bool force_local) {
  elf_link_global_state *htab = elf_link_table(info);
  // An indirect function gets its address at run time through a PLT entry, even when it is local,
  // so its PLT use is kept.
  if (h->elf_type != STT_GNU_IFUNC) {
    if (htab != nullptr) h->plt_use = htab->plt_unset_offset;
    else h->plt_use.refcount = -1;
    h->plt_needed = 0;
  }
  // Without force_local only the PLT use goes, and the symbol stays in the dynamic symbol table.
  if (force_local) {
    h->made_local = 1;
    if (h->dynsym_index != -1) {
      if (htab != nullptr) elf_dynstr_unref(htab, h->dynstr_offset);
      h->dynsym_index = -1;
      h->dynstr_offset = 0;
    }
  }
}

void _oxl_elf_hide_symbol_for_script(oxl *output, oxl_link_info *info, oxl_link_hash_entry *h) {
  if (elf_link_table(info) == nullptr) return;
  auto *eh = elf_entry(h);
  const elf_backend_data *bed = elf_backend_of(output);
  if (bed->symbol_make_local != nullptr) bed->symbol_make_local(info, eh, true);
  eh->ref_by_shared = 0;
  eh->def_by_shared = 0;
  eh->dynamic_definition = 0;
}

void elf_walk_link_symbols(elf_link_global_state *table,
                           bool (*function)(elf_link_hash_entry *, void *), void *data) {
  // The generic walk passes on a single data pointer, so the callback and its own data travel
  // together in this struct.
  struct adapter {
    bool (*function)(elf_link_hash_entry *, void *);
    void *data;
  } a{function, data};
  oxl_walk_link_symbols(
      &table->symbol_table,
      [](oxl_link_hash_entry *h, void *p) {
        auto *ad = static_cast<adapter *>(p);
        return ad->function(elf_entry(h), ad->data);
      },
      &a);
}

namespace {

// The number of entries the table holds, entered or deferred.
std::uint64_t entries_held(const elf_link_global_state *table) {
  return std::uint64_t{table->symbol_table.table.count} + table->symbol_table.table.deferred_count;
}

struct listing_walk {
  elf_link_walk_order *order;
  std::uint64_t room;
  bool (*function)(elf_link_hash_entry *, void *);
  void *data;
  bool complete;
};

}  // namespace

void elf_walk_link_symbols_in_order(elf_link_global_state *table,
                                    bool (*function)(elf_link_hash_entry *, void *), void *data) {
  elf_link_walk_order &order = table->walk_order;
  // An entry added since the list was made changes the count, and the table is then walked afresh.
  if (order.listed && order.held == entries_held(table)) {
    table->symbol_table.table.frozen = 1;
    constexpr std::uint64_t kAhead = 8;
    for (std::uint64_t i = 0; i < order.count; i++) {
      // The bound keeps the look-ahead inside the list: with 10 entries, only i = 0 and i = 1
      // prefetch.
      if (i + kAhead < order.count) __builtin_prefetch(order.entries[i + kAhead]);
      if (!function(order.entries[i], data)) return;
    }
    return;
  }
  // A table entered whole visits each of its entries once, so the list
  // needs no more room than it holds; a list that runs out of room (or of
  // memory) is not kept, and the walk goes on without it.
  order.listed = false;
  order.count = 0;
  order.held = entries_held(table);
  std::free(order.entries);
  order.entries = static_cast<elf_link_hash_entry **>(
      order.held != 0 ? std::malloc(order.held * sizeof(elf_link_hash_entry *)) : nullptr);
  listing_walk w{&order, order.entries != nullptr ? order.held : 0, function, data, order.entries != nullptr};
  elf_walk_link_symbols(
      table,
      [](elf_link_hash_entry *h, void *p) {
        auto *w = static_cast<listing_walk *>(p);
        if (w->order->count < w->room)
          w->order->entries[w->order->count++] = h;
        else
          w->complete = false;
        if (w->function(h, w->data)) return true;
        // A walk stopped early has not listed every entry.
        w->complete = false;
        return false;
      },
      &w);
  // The count is compared again because the callback may have added entries during the walk; such
  // a list is not reused.
  order.listed = w.complete && order.held == entries_held(table);
}
