// An ordered map from word-sized keys to word-sized values kept as a splay
// tree: each lookup moves the node it reaches to the root. Keys and values
// are opaque words (integers or pointers); the caller gives the comparison
// and optional release functions.
#pragma once

#include <cstddef>
#include <cstdint>

using splay_key = std::uintptr_t;
using splay_value = std::uintptr_t;

struct splay_map_node {
  splay_key key;
  splay_value value;
  splay_map_node *left;
  splay_map_node *right;
};

using splay_compare_fn = int (*)(splay_key a, splay_key b);
// Releases a key or a value (both are words).
using splay_release_fn = void (*)(splay_key word);
using splay_allocate_fn = void *(*)(std::size_t size, void *context);
using splay_deallocate_fn = void (*)(void *block, void *context);
// Returns non-zero to stop the walk.
using splay_visit_fn = int (*)(splay_map_node *node, void *data);

struct splay_map {
  splay_map_node *root;
  splay_compare_fn compare;
  splay_release_fn release_key;    // may be NULL
  splay_release_fn release_value;  // may be NULL
  splay_allocate_fn allocate;      // nodes
  splay_deallocate_fn deallocate;  // nodes and the header
  void *context;
};

// Header and nodes from malloc_or_exit, released with free.
splay_map *splay_map_create(splay_compare_fn compare, splay_release_fn release_key,
                            splay_release_fn release_value);
splay_map *splay_map_create_custom(splay_compare_fn compare, splay_release_fn release_key,
                                   splay_release_fn release_value, splay_allocate_fn allocate,
                                   splay_deallocate_fn deallocate, void *context);
splay_map *splay_map_create_split_alloc(splay_compare_fn compare, splay_release_fn release_key,
                                        splay_release_fn release_value,
                                        splay_allocate_fn header_allocate,
                                        splay_allocate_fn node_allocate,
                                        splay_deallocate_fn deallocate, void *context);
void splay_map_destroy(splay_map *map);

// The node now holding key; an existing key has its old key and value
// released and replaced (the node stays the same).
splay_map_node *splay_map_put(splay_map *map, splay_key key, splay_value value);
splay_map_node *splay_map_get(splay_map *map, splay_key key);
void splay_map_erase(splay_map *map, splay_key key);

splay_map_node *splay_map_first(splay_map *map);
splay_map_node *splay_map_last(splay_map *map);
// Greatest key below key / smallest key above key, or NULL.
splay_map_node *splay_map_before(splay_map *map, splay_key key);
splay_map_node *splay_map_after(splay_map *map, splay_key key);

// Calls visitor on every node in key order; the first non-zero result stops
// the walk and is returned, else 0.
int splay_map_visit_in_order(splay_map *map, splay_visit_fn visitor, void *data);

// Moves the node of key, or the last node met looking for it, to the root.
void splay_map_splay_to(splay_map *map, splay_key key);

// Comparators: signed 32-bit ints, unsigned words, strings the keys point to.
int compare_int_keys(splay_key a, splay_key b);
int compare_pointer_keys(splay_key a, splay_key b);
int compare_string_keys(splay_key a, splay_key b);
// free() of the pointer a key or value holds.
void release_key_with_free(splay_key word);

// The default allocator pair (context ignored).
void *splay_map_default_allocate(std::size_t size, void *context);
void splay_map_default_release(void *block, void *context);
