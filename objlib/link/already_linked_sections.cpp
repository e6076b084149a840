// The process-wide table of link-once and group names, and the rules that
// decide what happens to a section whose name was already linked.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

oxl_hash_table already_linked_table;
bool table_ready = false;

template <typename... Args>
void print_error(const oxl_link_info *info, const char *format, Args... args) {
  if (info != nullptr && info->callbacks != nullptr && info->callbacks->print_error != nullptr)
    info->callbacks->print_error(format, args...);
}

bool is_plugin_input(const asection *s) {
  return s->owner != nullptr && (s->owner->flags & OXL_FILE_PLUGIN_INPUT) != 0;
}

// The same-contents rule: a message when the two sections' bytes differ or
// one of them cannot be read.
void compare_contents(asection *sec, asection *kept, oxl_link_info *info) {
  if ((sec->flags & SEC_FILE_CONTENTS) == 0 && (kept->flags & SEC_FILE_CONTENTS) == 0) return;
  oxl_byte *a = nullptr;
  oxl_byte *b = nullptr;
  if ((sec->flags & SEC_FILE_CONTENTS) == 0 || !oxl_malloc_and_get_section(sec->owner, sec, &a)) {
    print_error(info, "%pB: could not read contents of section `%pA'\n", sec->owner, sec);
  } else if ((kept->flags & SEC_FILE_CONTENTS) == 0 ||
             !oxl_malloc_and_get_section(kept->owner, kept, &b)) {
    print_error(info, "%pB: could not read contents of section `%pA'\n", kept->owner, kept);
  } else if (std::memcmp(a, b, sec->size) != 0) {
    print_error(info, "%pB: duplicate section `%pA' has different contents\n", sec->owner, sec);
  }
  std::free(a);
  std::free(b);
}

}  // namespace

oxl_hash_entry *already_linked_entry_new(oxl_hash_entry *entry, oxl_hash_table *table,
                                         const char *name) {
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(already_linked_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = oxl_hash_base_entry_new(entry, table, name);
  if (entry != nullptr) reinterpret_cast<already_linked_entry *>(entry)->linked_sections = nullptr;
  return entry;
}

bool oxl_setup_already_linked_table() {
  if (table_ready) return true;
  if (!oxl_hash_table_setup_sized(&already_linked_table, already_linked_entry_new,
                                  sizeof(already_linked_entry), 42))
    return false;
  table_ready = true;
  return true;
}

already_linked_entry *oxl_find_already_linked(const char *name) {
  if (!table_ready && !oxl_setup_already_linked_table()) return nullptr;
  // Nothing walks the table and every name comes this way: the group
  // signatures of C++ inputs run past a hundred characters, which the word
  // hash takes eight at a time.  (A null name is reported by the find.)
  const std::uint64_t hash = name != nullptr ? _oxl_word_hash(name, std::strlen(name)) : 0;
  return reinterpret_cast<already_linked_entry *>(
      _oxl_hash_find_hashed(&already_linked_table, name, hash, true, false));
}

bool oxl_add_already_linked(already_linked_entry *entry, asection *sec) {
  auto *node = static_cast<already_linked_node *>(
      oxl_hash_alloc(&already_linked_table, sizeof(already_linked_node)));
  if (node == nullptr) return false;
  node->section = sec;
  node->next = entry->linked_sections;
  entry->linked_sections = node;
  return true;
}

// The walk's order is that of the word hash's buckets.
void oxl_walk_already_linked_table(bool (*function)(oxl_hash_entry *, void *), void *data) {
  if (table_ready) oxl_hash_walk(&already_linked_table, function, data);
}

void oxl_release_already_linked_table() {
  if (!table_ready) return;
  oxl_hash_table_release(&already_linked_table);
  table_ready = false;
}

bool _oxl_resolve_duplicate_section(asection *sec, already_linked_node *first,
                                    oxl_link_info *info) {
  asection *kept = first->section;
  switch (sec->flags & SEC_DUPLICATE_RULE_MASK) {
    case SEC_DUPLICATE_DISCARD:
      // The output of link-time optimisation replaces the plugin's stand-in.
      if (sec->owner != nullptr && sec->owner->state.lto_output && is_plugin_input(kept)) {
        first->section = sec;
        return false;
      }
      break;
    case SEC_DUPLICATE_ONE_ONLY:
      print_error(info, "%pB: ignoring duplicate section `%pA'\n", sec->owner, sec);
      break;
    case SEC_DUPLICATE_SAME_SIZE:
      if (!is_plugin_input(kept) && sec->size != kept->size)
        print_error(info, "%pB: duplicate section `%pA' has different size\n", sec->owner, sec);
      break;
    default:
      if (is_plugin_input(kept)) break;
      if (sec->size != kept->size)
        print_error(info, "%pB: duplicate section `%pA' has different size\n", sec->owner, sec);
      else if (sec->size != 0)
        compare_contents(sec, kept, info);
      break;
  }
  sec->output_section = oxl_abs_section_ptr;
  sec->kept_section = kept;
  return true;
}

bool _oxl_generic_handle_duplicate_section(oxl *, asection *sec, oxl_link_info *info) {
  if ((sec->flags & SEC_ONE_COPY) == 0 || (sec->flags & SEC_IS_GROUP) != 0) return false;
  already_linked_entry *entry = oxl_find_already_linked(sec->name);
  if (entry == nullptr) {
    print_error(info, "%F%P: already_linked_table: %E\n");
    return false;
  }
  if (entry->linked_sections != nullptr)
    return _oxl_resolve_duplicate_section(sec, entry->linked_sections, info);
  if (!oxl_add_already_linked(entry, sec)) print_error(info, "%F%P: already_linked_table: %E\n");
  return false;
}
