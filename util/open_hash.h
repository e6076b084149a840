// A hash table of caller pointers with open addressing and double hashing
// over a prime-sized slot array, and the string, pointer and block hash
// functions that callers give it.
//
// A slot holds OPEN_HASH_EMPTY (0), OPEN_HASH_DELETED (1) or an element, so
// 0 and 1 cannot be stored. To insert, ask open_hash_slot_for for a slot in
// OPEN_HASH_INSERT mode and store a non-NULL element into it before the next
// operation on the table.
#pragma once

#include <cstddef>
#include <cstdint>

using open_hash_hash_fn = std::uint32_t (*)(const void *element);
using open_hash_equal_fn = int (*)(const void *stored, const void *probe);
using open_hash_dispose_fn = void (*)(void *element);
using open_hash_alloc_fn = void *(*)(std::size_t count, std::size_t size);
using open_hash_release_fn = void (*)(void *block);
using open_hash_ctx_alloc_fn = void *(*)(void *context, std::size_t count, std::size_t size);
using open_hash_ctx_release_fn = void (*)(void *context, void *block);
// Returns 0 to stop the walk.
using open_hash_visit_fn = int (*)(void **slot, void *context);

// Modes of open_hash_slot_for.
constexpr int OPEN_HASH_FIND = 0;
constexpr int OPEN_HASH_INSERT = 1;

#define OPEN_HASH_EMPTY (static_cast<void *>(nullptr))
#define OPEN_HASH_DELETED (reinterpret_cast<void *>(std::uintptr_t{1}))

struct open_hash_table {
  open_hash_hash_fn hash;
  open_hash_equal_fn equal;
  open_hash_dispose_fn dispose;  // NULL: elements are not disposed of
  void **slots;
  std::size_t slot_count;     // always a prime of the table's prime list
  std::size_t element_count;  // occupied slots, deleted markers included
  std::size_t deleted_count;
  std::uint32_t searches;
  std::uint32_t collisions;
  open_hash_alloc_fn allocate;  // calloc-like
  open_hash_release_fn release;
  void *alloc_context;
  open_hash_ctx_alloc_fn allocate_with_context;
  open_hash_ctx_release_fn release_with_context;
  std::uint32_t prime_index;
};

// Creation; size is the wanted number of slots, rounded up to a prime.
open_hash_table *open_hash_create_custom(std::size_t size, open_hash_hash_fn hash,
                                         open_hash_equal_fn equal, open_hash_dispose_fn dispose,
                                         open_hash_alloc_fn allocate, open_hash_release_fn release);
open_hash_table *open_hash_create_split_alloc(std::size_t size, open_hash_hash_fn hash,
                                              open_hash_equal_fn equal,
                                              open_hash_dispose_fn dispose,
                                              open_hash_alloc_fn header_allocate,
                                              open_hash_alloc_fn slot_allocate,
                                              open_hash_release_fn release);
open_hash_table *open_hash_create_with_context(std::size_t size, open_hash_hash_fn hash,
                                               open_hash_equal_fn equal,
                                               open_hash_dispose_fn dispose, void *context,
                                               open_hash_ctx_alloc_fn allocate,
                                               open_hash_ctx_release_fn release);
void open_hash_set_callbacks(open_hash_table *table, open_hash_hash_fn hash,
                             open_hash_equal_fn equal, open_hash_dispose_fn dispose,
                             void *context, open_hash_ctx_alloc_fn allocate,
                             open_hash_ctx_release_fn release);
// Exits on exhaustion (calloc_or_exit).
open_hash_table *open_hash_create_default(std::size_t size, open_hash_hash_fn hash,
                                          open_hash_equal_fn equal, open_hash_dispose_fn dispose);
// NULL on exhaustion (plain calloc and free).
open_hash_table *open_hash_create_or_null(std::size_t size, open_hash_hash_fn hash,
                                          open_hash_equal_fn equal, open_hash_dispose_fn dispose);

void open_hash_destroy(open_hash_table *table);
void open_hash_clear(open_hash_table *table);

void *open_hash_find(open_hash_table *table, const void *probe);
void *open_hash_find_hashed(open_hash_table *table, const void *probe, std::uint32_t hash);

// The slot holding an element equal to probe, or in OPEN_HASH_INSERT mode an
// empty slot for it; NULL when absent (find mode) or when the table cannot
// grow (insert mode, table unchanged).
void **open_hash_slot_for(open_hash_table *table, const void *probe, int mode);
void **open_hash_slot_for_hashed(open_hash_table *table, const void *probe, std::uint32_t hash,
                                 int mode);

void open_hash_remove(open_hash_table *table, const void *probe);
void open_hash_remove_hashed(open_hash_table *table, const void *probe, std::uint32_t hash);
// Disposes of the element in slot and marks it deleted; aborts for a slot
// outside the table or one holding no element.
void open_hash_vacate_slot(open_hash_table *table, void **slot);

// Rebuilds the slot array for the live elements; false when allocation
// fails (table unchanged).
bool open_hash_resize(open_hash_table *table);

// Visit every element in array order; open_hash_walk may shrink a sparse
// table first.
void open_hash_walk(open_hash_table *table, open_hash_visit_fn visitor, void *context);
void open_hash_walk_no_resize(open_hash_table *table, open_hash_visit_fn visitor, void *context);

std::size_t open_hash_slot_count(const open_hash_table *table);
std::size_t open_hash_live_count(const open_hash_table *table);
double open_hash_collision_ratio(const open_hash_table *table);

// The prime-table row for a wanted size (aborts when none is big enough).
std::uint32_t open_hash_prime_index_for(std::uint64_t wanted);
// The prime of a row.
std::uint32_t open_hash_prime_at(std::uint32_t index);

// Callbacks for tables keyed by NUL-terminated strings.
std::uint32_t string_hash_default(const void *string);
int string_equal_default(const void *a, const void *b);
// Callbacks for tables keyed by pointer identity.
std::uint32_t pointer_hash_default(const void *pointer);
int pointer_equal_default(const void *a, const void *b);
// The two above, published for callers that take them by variable.
extern open_hash_hash_fn open_hash_pointer_hash;
extern open_hash_equal_fn open_hash_pointer_equal;

// Hash of length bytes chained from seed (Bob Jenkins' lookup2).
std::uint32_t block_hash_mix(const void *bytes, std::size_t length, std::uint32_t seed);
