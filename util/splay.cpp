// The splay tree of word-sized keys and values.
#include "util/splay.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "util/xmalloc.h"

namespace {

// Rotates x, the left child of p, above p; *where pointed to p.
void rotate_up_from_left(splay_map_node **where, splay_map_node *p, splay_map_node *x) {
  // The keys in x's right subtree lie between x and p, so that subtree becomes p's left child and
  // key order survives. It must be read before the next line overwrites x->right with p.
  p->left = x->right;
  x->right = p;
  *where = x;
}

// Rotates x, the right child of p, above p.
void rotate_up_from_right(splay_map_node **where, splay_map_node *p, splay_map_node *x) {
  p->right = x->left;
  x->left = p;
  *where = x;
}

// Both callbacks are optional. The words stay in the node afterwards, so callers must overwrite
// the fields or deallocate the node before anything compares its key again.
void release_contents(splay_map *map, splay_map_node *node) {
  if (map->release_key != nullptr)
    map->release_key(node->key);
  if (map->release_value != nullptr)
    map->release_value(node->value);
}

splay_map *make_map(splay_compare_fn compare, splay_release_fn release_key,
                    splay_release_fn release_value, splay_allocate_fn header_allocate,
                    splay_allocate_fn node_allocate, splay_deallocate_fn deallocate,
                    void *context) {
  // The header and the nodes may come from different allocators, but one deallocate function frees
  // both, so it must suit either kind of block.
  auto *map = static_cast<splay_map *>(header_allocate(sizeof(splay_map), context));
  map->root = nullptr;
  map->compare = compare;
  map->release_key = release_key;
  map->release_value = release_value;
  map->allocate = node_allocate;
  map->deallocate = deallocate;
  map->context = context;
  return map;
}

}  // namespace

void *splay_map_default_allocate(std::size_t size, void *) { return malloc_or_exit(size); }

void splay_map_default_release(void *block, void *) { std::free(block); }

splay_map *splay_map_create(splay_compare_fn compare, splay_release_fn release_key,
                            splay_release_fn release_value) {
  return make_map(compare, release_key, release_value, splay_map_default_allocate,
                  splay_map_default_allocate, splay_map_default_release, nullptr);
}

splay_map *splay_map_create_custom(splay_compare_fn compare, splay_release_fn release_key,
                                   splay_release_fn release_value, splay_allocate_fn allocate,
                                   splay_deallocate_fn deallocate, void *context) {
  return make_map(compare, release_key, release_value, allocate, allocate, deallocate, context);
}

splay_map *splay_map_create_split_alloc(splay_compare_fn compare, splay_release_fn release_key,
                                        splay_release_fn release_value,
                                        splay_allocate_fn header_allocate,
                                        splay_allocate_fn node_allocate,
                                        splay_deallocate_fn deallocate, void *context) {
  return make_map(compare, release_key, release_value, header_allocate, node_allocate, deallocate,
                  context);
}

// Works from the top down: each pass looks at the root and up to two levels below it, then rotates
// the node nearer to key up to the root. When key is absent, the root ends up as a direct
// neighbour of key in sort order, which put, before and after depend on. An empty map is left
// alone.
void splay_map_splay_to(splay_map *map, splay_key key) {
  while (map->root != nullptr) {
    splay_map_node *n = map->root;
    int c1 = map->compare(key, n->key);
    if (c1 == 0)
      return;
    splay_map_node *c = c1 < 0 ? n->left : n->right;
    if (c == nullptr)
      return;
    int c2 = map->compare(key, c->key);
    // The search ends at c, either on a match or because the next step would leave the tree, so
    // one rotation puts c at the root.
    if (c2 == 0 || (c2 < 0 && c->left == nullptr) || (c2 > 0 && c->right == nullptr)) {
      if (c1 < 0)
        rotate_up_from_left(&map->root, n, c);
      else
        rotate_up_from_right(&map->root, n, c);
      return;
    }
    // With 3 at the root, 2 as its left child and 1 below that, a search for 1 first lifts 1 above
    // 2, then above 3. The root is then 1, with 3 on its right and 2 as the left child of 3.
    if (c1 < 0 && c2 < 0) {  // zig-zig on the left
      rotate_up_from_left(&n->left, c, c->left);
      // n->left is read again here because the rotation above has just put the former grandchild
      // there.
      rotate_up_from_left(&map->root, n, n->left);
    } else if (c1 > 0 && c2 > 0) {  // zig-zig on the right
      rotate_up_from_right(&n->right, c, c->right);
      rotate_up_from_right(&map->root, n, n->right);
    } else if (c1 < 0) {  // zig-zag: left, then right
      rotate_up_from_right(&n->left, c, c->right);
      rotate_up_from_left(&map->root, n, n->left);
    } else {  // zig-zag: right, then left
      rotate_up_from_left(&n->right, c, c->left);
      rotate_up_from_right(&map->root, n, n->right);
    }
  }
}

// Splays first, so an equal key can only be at the root; otherwise the tree is split around the
// root and the new node goes on top.
splay_map_node *splay_map_put(splay_map *map, splay_key key, splay_value value) {
  splay_map_splay_to(map, key);
  splay_map_node *root = map->root;
  // The arguments are in the opposite order to those in splay_map_splay_to: a negative result
  // means the root sorts below key.
  int order = root != nullptr ? map->compare(root->key, key) : 0;
  if (root != nullptr && order == 0) {
    // A caller that stores the very same key or value word again must not
    // have it released under the map's feet.
    if (map->release_key != nullptr && root->key != key)
      map->release_key(root->key);
    if (map->release_value != nullptr && root->value != value)
      map->release_value(root->value);
    root->key = key;
    root->value = value;
    return root;
  }
  auto *node = static_cast<splay_map_node *>(map->allocate(sizeof(splay_map_node), map->context));
  node->key = key;
  node->value = value;
  if (root == nullptr) {
    node->left = node->right = nullptr;
  } else if (order < 0) {
    node->left = root;
    node->right = root->right;
    root->right = nullptr;
  } else {
    node->right = root;
    node->left = root->left;
    root->left = nullptr;
  }
  map->root = node;
  return node;
}

// A lookup reshapes the tree even when it fails, so it is not a read-only operation; node
// addresses stay valid.
splay_map_node *splay_map_get(splay_map *map, splay_key key) {
  splay_map_splay_to(map, key);
  if (map->root != nullptr && map->compare(map->root->key, key) == 0)
    return map->root;
  return nullptr;
}

void splay_map_erase(splay_map *map, splay_key key) {
  splay_map_splay_to(map, key);
  splay_map_node *root = map->root;
  if (root == nullptr || map->compare(root->key, key) != 0)
    return;
  // The children are saved before the node is given back. After the release below, key is not
  // compared again, so it may be the same word that the map held.
  splay_map_node *left = root->left, *right = root->right;
  release_contents(map, root);
  map->deallocate(root, map->context);
  if (left == nullptr) {
    map->root = right;
    return;
  }
  map->root = left;
  if (right != nullptr) {
    // Every key on the left sorts below every key on the right, so the right subtree can hang from
    // the largest left node, whose right link is empty.
    while (left->right != nullptr)
      left = left->right;
    left->right = right;
  }
}

// Walks down without splaying, so the shape of the tree is unchanged; an empty map gives NULL.
splay_map_node *splay_map_first(splay_map *map) {
  splay_map_node *n = map->root;
  if (n != nullptr)
    while (n->left != nullptr)
      n = n->left;
  return n;
}

splay_map_node *splay_map_last(splay_map *map) {
  splay_map_node *n = map->root;
  if (n != nullptr)
    while (n->right != nullptr)
      n = n->right;
  return n;
}

splay_map_node *splay_map_before(splay_map *map, splay_key key) {
  if (map->root == nullptr)
    return nullptr;
  splay_map_splay_to(map, key);
  // key itself need not be stored. If the root sorts below it after the splay, the root is already
  // the answer; otherwise the answer is the largest node of the left subtree, or NULL if that is
  // empty.
  if (map->compare(map->root->key, key) < 0)
    return map->root;
  splay_map_node *n = map->root->left;
  if (n != nullptr)
    while (n->right != nullptr)
      n = n->right;
  return n;
}

splay_map_node *splay_map_after(splay_map *map, splay_key key) {
  if (map->root == nullptr)
    return nullptr;
  splay_map_splay_to(map, key);
  // Mirror of splay_map_before: a root above key is the answer, else the smallest node of the
  // right subtree.
  if (map->compare(map->root->key, key) > 0)
    return map->root;
  splay_map_node *n = map->root->right;
  if (n != nullptr)
    while (n->left != nullptr)
      n = n->left;
  return n;
}

int splay_map_visit_in_order(splay_map *map, splay_visit_fn visitor, void *data) {
  // An explicit stack: a tree built from sorted keys is a long chain.
  std::size_t capacity = 100, depth = 0;
  auto **stack = static_cast<splay_map_node **>(malloc_or_exit(capacity * sizeof(splay_map_node *)));
  splay_map_node *n = map->root;
  int result = 0;
  for (;;) {
    for (; n != nullptr; n = n->left) {
      if (depth == capacity) {
        capacity *= 2;
        stack = static_cast<splay_map_node **>(
            realloc_or_exit(stack, capacity * sizeof(splay_map_node *)));
      }
      // The stack holds nodes whose left side is being walked; each is visited when popped, before
      // its right side.
      stack[depth++] = n;
    }
    if (depth == 0)
      break;
    n = stack[--depth];
    result = visitor(n, data);
    if (result != 0)
      break;
    // Read after the visitor returns, so the visitor must not free this node or reshape the tree,
    // which even splay_map_get does.
    n = n->right;
  }
  std::free(stack);
  return result;
}

void splay_map_destroy(splay_map *map) {
  if (map == nullptr)
    return;
  // Level by level, with each node's key field (already released) linking
  // the pending list, so that deep trees need no stack.
  splay_map_node *pending = nullptr;
  if (map->root != nullptr) {
    release_contents(map, map->root);
    // Zero ends the linked list, since it converts back to a null pointer below.
    map->root->key = 0;
    pending = map->root;
  }
  while (pending != nullptr) {
    splay_map_node *active = pending;
    pending = nullptr;
    while (active != nullptr) {
      splay_map_node *node = active;
      for (splay_map_node *child : {node->left, node->right}) {
        if (child == nullptr)
          continue;
        release_contents(map, child);
        child->key = reinterpret_cast<splay_key>(pending);
        pending = child;
      }
      // The link must be fetched before the node that holds it is deallocated.
      active = reinterpret_cast<splay_map_node *>(node->key);
      map->deallocate(node, map->context);
    }
  }
  map->deallocate(map, map->context);
}

// Only the low 32 bits of each word count. Comparing instead of subtracting avoids signed overflow
// for operands far apart.
int compare_int_keys(splay_key a, splay_key b) {
  auto x = static_cast<std::int32_t>(a), y = static_cast<std::int32_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int compare_pointer_keys(splay_key a, splay_key b) { return a < b ? -1 : a > b ? 1 : 0; }

// Orders by the characters pointed to, so a stored string must stay alive and unchanged while its
// node is in the map.
int compare_string_keys(splay_key a, splay_key b) {
  return std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b));
}

void release_key_with_free(splay_key word) { std::free(reinterpret_cast<void *>(word)); }
