// Saving and restoring the link table around an as-needed shared object.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_as_needed.h"
#include "objlib/link/elf/elf_link_neighbours.h"
#include "util/arena.h"

struct elf_as_needed_save {
  oxl_hash_table *table;
  std::uint32_t was_frozen;
  std::vector<oxl_hash_entry *> buckets;
  std::uint32_t count;
  oxl_link_hash_entry *undef_head;
  oxl_link_hash_entry *undef_tail;
  elf_strtab_snapshot_record *dynstr;
  elf_string_table_builder *dynstr_table;
  void *mark;
  // Every saved record: where it lives and its bytes, in walk order.
  std::vector<std::pair<void *, std::size_t>> places;
  std::unique_ptr<unsigned char[]> bytes;
};

namespace {

// Calls record(where, size) for every record the save keeps: each entry of
// the table whole, and the second record of a warning or a common symbol.
template <typename Record>
void each_record(oxl_hash_table *t, Record record) {
  for (std::uint32_t i = 0; i < t->size; ++i) {
    for (oxl_hash_entry *e = t->buckets[i]; e != nullptr; e = e->next) {
      auto *h = reinterpret_cast<oxl_link_hash_entry *>(e);
      record(static_cast<void *>(h), std::size_t{t->entsize});
      if (h->kind == OXL_LINK_WARNING && h->ref.target != nullptr)
        record(static_cast<void *>(h->ref.target), std::size_t{t->entsize});
      else if (h->kind == OXL_LINK_COMMON && h->ref.common != nullptr)
        record(static_cast<void *>(h->ref.common), sizeof(oxl_link_common_info));
    }
  }
}

}  // namespace

elf_as_needed_save *elf_as_needed_save_table(oxl *handle, oxl_link_info *info,
                                             elf_link_global_state *htab) {
  auto *s = new (std::nothrow) elf_as_needed_save();
  if (s == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  oxl_hash_table *t = &htab->symbol_table.table;
  s->table = t;
  // Every entry made from here on goes with the library if it is given
  // back; none of them may wait in the name filter then.
  elf_name_filter_settle(htab);
  // Made before the mark, so that giving back what the library added
  // keeps it.
  if (_oxl_hash_bucket_array(t) == nullptr) {
    delete s;
    return nullptr;
  }
  s->mark = oxl_hash_alloc(t, 1);
  if (s->mark == nullptr) {
    delete s;
    return nullptr;
  }
  const elf_backend_data *bed = elf_backend_of(handle);
  if (bed->as_needed_event != nullptr && !bed->as_needed_event(handle, info, 0)) {
    chunk_arena_release_to(t->memory, s->mark);
    delete s;
    return nullptr;
  }
  // The bucket array must stay where it is until the library is decided.
  s->was_frozen = t->frozen;
  t->frozen = 1;
  s->buckets.assign(t->buckets, t->buckets + t->size);
  s->count = t->count;
  s->undef_head = htab->symbol_table.undef_head;
  s->undef_tail = htab->symbol_table.undef_tail;
  s->dynstr_table = htab->dynstr_table;
  if (htab->dynstr_table != nullptr) {
    s->dynstr = _oxl_elf_strtab_snapshot(htab->dynstr_table);
    if (s->dynstr == nullptr) {
      elf_as_needed_discard(s);
      return nullptr;
    }
  }
  // The records are counted first and copied into one block of their
  // total size: a table of thousands of entries is copied once, not moved
  // again each time a growing copy runs out of room.
  std::size_t records = 0, total = 0;
  each_record(t, [&](void *, std::size_t size) {
    records++;
    total += size;
  });
  s->bytes.reset(new (std::nothrow) unsigned char[total != 0 ? total : 1]);
  if (s->bytes == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    elf_as_needed_discard(s);
    return nullptr;
  }
  s->places.reserve(records);
  unsigned char *to = s->bytes.get();
  each_record(t, [&](void *where, std::size_t size) {
    s->places.emplace_back(where, size);
    std::memcpy(to, where, size);
    to += size;
  });
  return s;
}

void elf_as_needed_restore_table(elf_as_needed_save *s, oxl_link_info *,
                                 elf_link_global_state *htab) {
  oxl_hash_table *t = s->table;
  std::memcpy(t->buckets, s->buckets.data(), s->buckets.size() * sizeof(oxl_hash_entry *));
  t->count = s->count;
  htab->symbol_table.undef_head = s->undef_head;
  htab->symbol_table.undef_tail = s->undef_tail;
  std::size_t off = 0;
  for (const auto &[where, size] : s->places) {
    auto *h = static_cast<oxl_link_hash_entry *>(where);
    // Only whole entries carry the bit; common records are smaller.
    const bool entry = size == t->entsize;
    const unsigned keep = entry ? h->ref_from_shared : 0;
    std::memcpy(where, s->bytes.get() + off, size);
    if (entry) h->ref_from_shared = keep;
    off += size;
  }
  // A table made while the library was read holds only its names: the
  // rollback without a snapshot empties it.
  if (htab->dynstr_table != nullptr && (s->dynstr_table == nullptr || htab->dynstr_table == s->dynstr_table))
    _oxl_elf_strtab_rollback(htab->dynstr_table, s->dynstr);
  chunk_arena_release_to(t->memory, s->mark);
  s->mark = nullptr;
  elf_name_filter_drop_pending(htab);
}

void elf_as_needed_discard(elf_as_needed_save *s) {
  if (s == nullptr) return;
  s->table->frozen = s->was_frozen;
  std::free(s->dynstr);
  delete s;
}
