// The per-archive cache of open members by header position: asking for the
// member at a position an open member came from gives that member again,
// and a member leaves the cache when it is closed.
//
// A walk of a library puts every member in and takes it out again a
// moment later, so the cache is a table of its own rather than the
// general hash table: slots of position and member in a power-of-two
// array, found by open addressing, with no record made for an entry and
// no call to hash or compare one. A member taken out leaves its slot
// marked, so that a search goes on past it; the marks go when the table is
// rebuilt, or at once when no search needs them.

#include <cstdint>
#include <cstdlib>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"

namespace {

struct cache_slot {
  file_ptr position;
  oxl *member;  // NULL for a slot never used, kVacated for one given back
};

struct member_cache {
  cache_slot *slots;
  std::size_t capacity;  // a power of two
  std::size_t live;      // slots holding a member
  std::size_t used;      // slots holding a member or marked given back
};

constexpr std::size_t kFirstCapacity = 16;

oxl vacated_mark;
oxl *const kVacated = &vacated_mark;

bool holds_member(const cache_slot &slot) { return slot.member != nullptr && slot.member != kVacated; }

std::size_t first_slot(const member_cache *cache, file_ptr position) {
  // Header positions are even and often evenly spaced: the product's high
  // bits spread them over the table.
  std::uint64_t h = static_cast<std::uint64_t>(position) * 0x9e3779b97f4a7c15u;
  return static_cast<std::size_t>(h >> 32) & (cache->capacity - 1);
}

// The slot holding the member from position, or NULL.
cache_slot *find_slot(member_cache *cache, file_ptr position) {
  std::size_t mask = cache->capacity - 1;
  for (std::size_t i = first_slot(cache, position);; i = (i + 1) & mask) {
    cache_slot &slot = cache->slots[i];
    if (slot.member == nullptr) return nullptr;
    if (slot.member != kVacated && slot.position == position) return &slot;
  }
}

cache_slot *new_slots(std::size_t capacity) {
  auto *slots = static_cast<cache_slot *>(std::malloc(capacity * sizeof(cache_slot)));
  if (slots == nullptr) return nullptr;
  for (std::size_t i = 0; i < capacity; i++) slots[i] = {0, nullptr};
  return slots;
}

// Moves the members to a table of capacity slots, without the marks;
// false, with the table as it was, when memory is short.
bool rebuild(member_cache *cache, std::size_t capacity) {
  cache_slot *slots = new_slots(capacity);
  if (slots == nullptr) return false;
  cache_slot *old = cache->slots;
  std::size_t old_capacity = cache->capacity;
  cache->slots = slots;
  cache->capacity = capacity;
  for (std::size_t i = 0; i < old_capacity; i++) {
    if (!holds_member(old[i])) continue;
    std::size_t mask = capacity - 1;
    std::size_t j = first_slot(cache, old[i].position);
    while (slots[j].member != nullptr) j = (j + 1) & mask;
    slots[j] = old[i];
  }
  cache->used = cache->live;
  std::free(old);
  return true;
}

member_cache *cache_of(const oxl *archive) {
  const archive_private *ar = oxl_archive_data(archive);
  return ar != nullptr ? static_cast<member_cache *>(ar->element_cache) : nullptr;
}

}  // namespace

oxl *_oxl_archive_cache_lookup(oxl *archive, file_ptr position) {
  member_cache *cache = cache_of(archive);
  if (cache == nullptr) return nullptr;
  cache_slot *slot = find_slot(cache, position);
  return slot != nullptr ? slot->member : nullptr;
}

bool _oxl_archive_cache_add(oxl *archive, file_ptr position, oxl *member) {
  archive_private *ar = oxl_archive_data(archive);
  auto *cache = static_cast<member_cache *>(ar->element_cache);
  if (cache == nullptr) {
    cache = static_cast<member_cache *>(std::malloc(sizeof(member_cache)));
    cache_slot *slots = cache != nullptr ? new_slots(kFirstCapacity) : nullptr;
    if (slots == nullptr) {
      std::free(cache);
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    *cache = {slots, kFirstCapacity, 0, 0};
    ar->element_cache = cache;
  }
  // A member already held for the position gives its slot to the new one.
  cache_slot *slot = find_slot(cache, position);
  if (slot == nullptr) {
    // A quarter of the slots stays free, so that searches end soon; a
    // table crowded by marks rather than members keeps its size.
    if ((cache->used + 1) * 4 > cache->capacity * 3) {
      std::size_t capacity = (cache->live + 1) * 2 > cache->capacity ? cache->capacity * 2 : cache->capacity;
      if (capacity == 0 || !rebuild(cache, capacity)) {
        oxl_set_error(OXL_E_OUT_OF_MEMORY);
        return false;
      }
    }
    std::size_t mask = cache->capacity - 1;
    std::size_t i = first_slot(cache, position);
    while (holds_member(cache->slots[i])) i = (i + 1) & mask;
    slot = &cache->slots[i];
    if (slot->member == nullptr) cache->used++;
    cache->live++;
  }
  slot->position = position;
  slot->member = member;
  if (member->member_header != nullptr) {
    member->member_header->element_cache = cache;
    member->member_header->cache_key = position;
  }
  return true;
}

void _oxl_archive_unlink_member(oxl *member) {
  member_header_info *hdr = member->member_header;
  if (hdr == nullptr || hdr->element_cache == nullptr) return;
  auto *cache = static_cast<member_cache *>(hdr->element_cache);
  cache_slot *slot = find_slot(cache, hdr->cache_key);
  if (slot != nullptr) {
    if (slot->member != member) _oxl_report_assertion("archive", __LINE__);
    slot->member = kVacated;
    cache->live--;
    // A mark followed by a slot never used ends no search that another
    // member's needs: it becomes unused again, and so do the marks before
    // it. A walk then finds its table as empty as it began, instead of
    // rebuilding it whenever a dozen members have passed through.
    const std::size_t mask = cache->capacity - 1;
    std::size_t i = static_cast<std::size_t>(slot - cache->slots);
    while (cache->slots[i].member == kVacated && cache->slots[(i + 1) & mask].member == nullptr) {
      cache->slots[i].member = nullptr;
      cache->used--;
      i = (i - 1) & mask;
    }
  }
  hdr->element_cache = nullptr;
}

void _oxl_archive_close_cached_members(oxl *archive) {
  archive_private *ar = oxl_archive_data(archive);
  auto *cache = static_cast<member_cache *>(ar->element_cache);
  if (cache == nullptr) return;
  ar->element_cache = nullptr;
  // Every member lets go of the table before any is closed, so that none
  // finds it; the members are gathered at the front of the slots meanwhile.
  std::size_t count = 0;
  for (std::size_t i = 0; i < cache->capacity; i++) {
    if (!holds_member(cache->slots[i])) continue;
    oxl *member = cache->slots[i].member;
    if (member->member_header != nullptr) member->member_header->element_cache = nullptr;
    cache->slots[count++].member = member;
  }
  for (std::size_t i = 0; i < count; i++) oxl_close_handle_no_write(cache->slots[i].member);
  std::free(cache->slots);
  std::free(cache);
}
