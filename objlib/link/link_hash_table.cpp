// The link symbol table: creating and releasing it on the output handle,
// the entry constructor, lookups with and without the rewriting of wrapped
// names, walks, and the list of undefined names.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

constexpr char kWrapPrefix[] = "__wrap_";
constexpr char kRealPrefix[] = "__real_";
// sizeof counts the terminating zero, so one is taken off: both prefixes come to 7, the number of
// bytes strncmp compares and the number skipped to reach the bare name.
constexpr std::size_t kWrapLen = sizeof kWrapPrefix - 1;
constexpr std::size_t kRealLen = sizeof kRealPrefix - 1;

bool follows_on(const oxl_link_hash_entry *h) {
  return h->kind == OXL_LINK_INDIRECT || h->kind == OXL_LINK_WARNING;
}

// The prefix character a wrapped name keeps in front: the target's symbol
// leading character or the link's own one.
char wrap_prefix_of(const oxl *handle, const oxl_link_info *info, const char *name) {
  const char c = name[0];
  // The result '\0' means "no prefix character"; callers test for it before skipping a byte, so an
  // empty name is never stepped past its end.
  if (c == '\0') return '\0';
  // The handle may be null here, in which case just the link's own prefix character is considered.
  if (handle != nullptr && handle->xvec != nullptr && handle->xvec->symbol_leading_char != '\0' &&
      c == handle->xvec->symbol_leading_char)
    return c;
  if (info->wrap_prefix_char != '\0' && c == info->wrap_prefix_char) return c;
  return '\0';
}

// A pure query: nothing is created in the name table. info->wrap_names must not be null, which
// both callers check first.
bool in_wrap_names(const oxl_link_info *info, const char *name) {
  return oxl_hash_find(info->wrap_names, name, false, false) != nullptr;
}

// c (when present) followed by the pieces, in a new heap buffer.
char *join_name(char c, const char *a, const char *b) {
  // The two extra bytes are for the optional character and the terminator. With c '_', "__wrap_"
  // and "foo", 7 + 3 + 2 = 12 bytes hold "___wrap_foo" and its zero. The second copy takes lb + 1
  // bytes and so brings the terminator along. The caller owns the buffer and frees it.
  const std::size_t la = std::strlen(a), lb = std::strlen(b);
  auto *buf = static_cast<char *>(oxl_heap_alloc(la + lb + 2));
  if (buf == nullptr) return nullptr;
  char *p = buf;
  if (c != '\0') *p++ = c;
  std::memcpy(p, a, la);
  std::memcpy(p + la, b, lb + 1);
  return buf;
}

}  // namespace

// Returns the first entry that is neither indirect nor a warning. The result is null for a null
// argument, for a chain that ends in a null target and for one that loops.
oxl_link_hash_entry *oxl_follow_link_chain(oxl_link_hash_entry *h) {
  // Brent's cycle search: a chain of indirect and warning entries that
  // loops back on itself, however long, ends the walk instead of spinning.
  oxl_link_hash_entry *tortoise = h;
  // The remembered entry moves up to h after 1, 2, 4, ... steps, so that in the end it lies inside
  // the loop with enough steps left to go once round it. For A to B to C to A, starting at A, it
  // moves to B after one step and back to A after three, and the sixth step meets it there.
  std::size_t power = 1, steps = 0;
  while (h != nullptr && follows_on(h)) {
    h = h->ref.target;
    if (h == tortoise) return nullptr;
    if (++steps == power) {
      tortoise = h;
      power *= 2;
      steps = 0;
    }
  }
  return h;
}

oxl_hash_entry *_oxl_new_link_hash_entry(oxl_hash_entry *entry, oxl_hash_table *table,
                                         const char *name) {
  // An outer constructor with a larger entry type can pass in storage it has already obtained, and
  // then only the initialisation runs. With null, the entry is taken from the table's own memory.
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(oxl_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = oxl_hash_base_entry_new(entry, table, name);
  if (entry == nullptr) return nullptr;
  // The base entry sits at the front of the link entry, which is what makes this cast valid.
  auto *h = reinterpret_cast<oxl_link_hash_entry *>(entry);
  h->kind = OXL_LINK_NEW;
  h->ref_from_object = 0;
  h->ref_from_shared = 0;
  h->real_name_used = 0;
  h->is_wrapper = 0;
  h->linker_provided = 0;
  h->script_provided = 0;
  // A null link goes with an entry that is not on the undefined list; oxl_append_undefined_symbol
  // asserts it.
  h->undef_next = nullptr;
  h->ref.handle = nullptr;
  h->val.value = 0;
  return entry;
}

bool _oxl_setup_link_hash_table(oxl_link_hash_table *table, oxl *output,
                                oxl_hash_entry_ctor newfunc, unsigned int entsize) {
  // An output handle carries one link table at a time, so the previous one has to be released
  // before another is set up.
  OXL_ASSERT_AT("linker.c", !output->state.link_output && output->link_hash == nullptr);
  table->table_kind = OXL_LINK_TABLE_GENERIC;
  table->undef_head = nullptr;
  table->undef_tail = nullptr;
  // A failure returns before the output is touched: the handle has no table attached and the
  // memory of the table structure stays with the caller.
  if (!oxl_hash_table_setup(&table->table, newfunc, entsize)) return false;
  table->release_hook = _oxl_release_link_hash_table;
  output->link_hash = table;
  output->state.link_output = 1;
  return true;
}

// The table structure itself goes to std::free, so it must be a heap block of its own and not part
// of another object.
void _oxl_release_link_hash_table(oxl *output) {
  oxl_link_hash_table *table = output->link_hash;
  OXL_ASSERT_AT("linker.c", output->state.link_output && table != nullptr);
  if (table != nullptr) {
    // The base table lies inside the structure, so its memory has to be released before the
    // structure is.
    oxl_hash_table_release(&table->table);
    std::free(table);
  }
  // Clearing both fields lets a later _oxl_setup_link_hash_table on this handle pass its
  // assertion.
  output->link_hash = nullptr;
  output->state.link_output = 0;
}

oxl_link_hash_entry *oxl_find_link_symbol(oxl_link_hash_table *table, const char *name,
                                          bool create, bool copy, bool follow) {
  if (table == nullptr || name == nullptr) return nullptr;
  auto *h = reinterpret_cast<oxl_link_hash_entry *>(
      oxl_hash_find(&table->table, name, create, copy));
  if (h != nullptr && follow) h = oxl_follow_link_entry(h);
  return h;
}

// With "foo" among the wrapped names, "foo" is looked up as "__wrap_foo" and "__real_foo" as
// "foo"; other names go through unchanged. A prefix character is set aside for the test and put
// back in front, so with '_' the name "_foo" becomes "___wrap_foo".
oxl_link_hash_entry *oxl_find_link_symbol_with_wrap(oxl *handle, oxl_link_info *info,
                                                    const char *name, bool create, bool copy,
                                                    bool follow) {
  if (name == nullptr) return nullptr;
  if (info->wrap_names != nullptr) {
    const char c = wrap_prefix_of(handle, info, name);
    const char *l = c != '\0' ? name + 1 : name;
    if (in_wrap_names(info, l)) {
      if (info->link_symbols == nullptr) return nullptr;
      char *n = join_name(c, kWrapPrefix, l);
      if (n == nullptr) return nullptr;
      // The caller's copy flag is overridden with true: n is freed a few lines down, so a newly
      // created entry must have a key of its own.
      oxl_link_hash_entry *h = oxl_find_link_symbol(info->link_symbols, n, create, true, follow);
      if (h != nullptr) h->is_wrapper = 1;
      std::free(n);
      return h;
    }
    if (std::strncmp(l, kRealPrefix, kRealLen) == 0 && in_wrap_names(info, l + kRealLen)) {
      if (info->link_symbols == nullptr) return nullptr;
      // The empty second piece leaves join_name with just the prefix character and the bare name:
      // "___real_foo" with '_' turns into "_foo".
      char *n = join_name(c, l + kRealLen, "");
      if (n == nullptr) return nullptr;
      oxl_link_hash_entry *h = oxl_find_link_symbol(info->link_symbols, n, create, true, follow);
      if (h != nullptr) h->real_name_used = 1;
      std::free(n);
      return h;
    }
  }
  return oxl_find_link_symbol(info->link_symbols, name, create, copy, follow);
}

// The reverse of the wrapping lookup: from the entry of "__wrap_foo" to that of "foo". An entry
// whose name is not a wrapper's comes back as it is. Null means that h was null, the name could
// not be built, or the real symbol has no entry, since none is created here.
oxl_link_hash_entry *oxl_find_real_of_wrapper(oxl_link_info *info, oxl *input,
                                              oxl_link_hash_entry *h) {
  if (info->wrap_names == nullptr || h == nullptr || h->root.key == nullptr) return h;
  const char *name = h->root.key;
  const char c = wrap_prefix_of(input, info, name);
  const char *l = c != '\0' ? name + 1 : name;
  if (std::strncmp(l, kWrapPrefix, kWrapLen) != 0 || !in_wrap_names(info, l + kWrapLen)) return h;
  // The real name is the wrapped one with the prefix character in front;
  // built in a buffer of its own rather than patching the entry's key.
  char *n = join_name(c, l + kWrapLen, "");
  if (n == nullptr) return nullptr;
  oxl_link_hash_entry *real = oxl_find_link_symbol(info->link_symbols, n, false, false, false);
  std::free(n);
  return real;
}

void oxl_walk_link_symbols(oxl_link_hash_table *table,
                           bool (*function)(oxl_link_hash_entry *, void *), void *data) {
  struct walk {
    bool (*function)(oxl_link_hash_entry *, void *);
    void *data;
  } w{function, data};
  // The flag covers the whole visit and is dropped unconditionally after it. Walks of one table
  // therefore must not be nested, as the inner one would clear it while the outer is still
  // running.
  table->table.frozen = 1;
  _oxl_hash_visit(
      &table->table,
      [](oxl_hash_entry *p, void *v) {
        // At most one step is taken through a warning, so the callback can still be handed an
        // indirect entry and has to cope with that kind.
        auto *h = reinterpret_cast<oxl_link_hash_entry *>(p);
        // A warning entry stands in the chain for the entry it guards.
        if (h->kind == OXL_LINK_WARNING && h->ref.target != nullptr) h = h->ref.target;
        auto *walk_state = static_cast<walk *>(v);
        return walk_state->function(h, walk_state->data);
      },
      &w);
  table->table.frozen = 0;
}

void oxl_append_undefined_symbol(oxl_link_hash_table *table, oxl_link_hash_entry *h) {
  // The entry must not be on the list yet. The current tail has a null undef_next as well, so it
  // is for the caller to rule out appending the tail a second time.
  OXL_ASSERT_AT("linker.c", h->undef_next == nullptr);
  if (table->undef_tail != nullptr)
    table->undef_tail->undef_next = h;
  else
    table->undef_head = h;
  table->undef_tail = h;
}

void oxl_prune_undefined_list(oxl_link_hash_table *table) {
  // pun points at the link that leads to the current entry, either the head or some undef_next, so
  // removing the first entry needs no case of its own. Entries of kinds other than the two tested
  // stay on the list, even when they have been defined since.
  oxl_link_hash_entry **pun = &table->undef_head;
  oxl_link_hash_entry *prev = nullptr;
  while (*pun != nullptr) {
    oxl_link_hash_entry *h = *pun;
    if (h->kind == OXL_LINK_NEW || h->kind == OXL_LINK_UNDEFWEAK) {
      *pun = h->undef_next;
      // Clearing the link allows the entry to be appended again later.
      h->undef_next = nullptr;
      if (h == table->undef_tail) {
        // prev is the last entry kept, or null when none was, in which case the head is null by
        // now too. With A weak, B undefined and C new, A and C go and B ends up as both head and
        // tail.
        table->undef_tail = prev;
        break;
      }
    } else {
      prev = h;
      pun = &h->undef_next;
    }
  }
}
