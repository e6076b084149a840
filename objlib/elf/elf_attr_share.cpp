// Attribute tables shared between files: the copy of a parse that files
// with the same attribute bytes read instead of tables of their own, the
// holds on it, and the copies a file makes of its tables before it writes.
//
// The members of a library nearly always carry the same attribute bytes;
// a member that only looks at its attributes (a size listing, a link's
// input) then costs a hold on the one copy instead of a table of its own,
// written for each member and never read.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "objlib/elf/elf_support.h"

struct elf_shared_attributes {
  // Every file reading it holds it once, and so does its maker while it
  // may hand it on; the last to let go frees it.
  std::atomic<std::uint32_t> holds;
  elf_attr_value *tables[ATTR_VENDOR_COUNT];
  elf_attr_list_node *lists[ATTR_VENDOR_COUNT];
  // The tables, the list nodes and the texts follow in the same block.
};

namespace {

constexpr std::size_t kTableBytes = sizeof(elf_attr_value) * ATTR_KNOWN_TAGS;

std::size_t text_bytes(const elf_attr_value &attr) {
  return attr.text != nullptr ? std::strlen(attr.text) + 1 : 0;
}

// Copies attr's text to *texts, moving it on; the copy points there.
void move_text(elf_attr_value &attr, char **texts) {
  if (attr.text == nullptr) return;
  std::size_t len = std::strlen(attr.text) + 1;
  std::memcpy(*texts, attr.text, len);
  attr.text = *texts;
  *texts += len;
}

bool table_shared(const elf_file_data *data, unsigned vendor) {
  const elf_shared_attributes *shared = data->shared_attributes;
  return shared != nullptr && data->known_attribute_tables[vendor] != nullptr &&
         data->known_attribute_tables[vendor] == shared->tables[vendor];
}

bool list_shared(const elf_file_data *data, unsigned vendor) {
  const elf_shared_attributes *shared = data->shared_attributes;
  return shared != nullptr && data->other_attributes[vendor] != nullptr &&
         data->other_attributes[vendor] == shared->lists[vendor];
}

}  // namespace

elf_shared_attributes *_oxl_elf_share_attributes(const elf_file_data *data) {
  std::size_t tables = 0, nodes = 0, texts = 0;
  for (unsigned vendor = 0; vendor < ATTR_VENDOR_COUNT; vendor++) {
    if (const elf_attr_value *table = data->known_attribute_tables[vendor]; table != nullptr) {
      tables++;
      for (unsigned tag = 0; tag < ATTR_KNOWN_TAGS; tag++) texts += text_bytes(table[tag]);
    }
    for (const elf_attr_list_node *n = data->other_attributes[vendor]; n != nullptr; n = n->next) {
      nodes++;
      texts += text_bytes(n->attr);
    }
  }
  static_assert(sizeof(elf_shared_attributes) % alignof(elf_attr_list_node) == 0);
  static_assert(kTableBytes % alignof(elf_attr_list_node) == 0);
  const std::size_t size =
      sizeof(elf_shared_attributes) + tables * kTableBytes + nodes * sizeof(elf_attr_list_node) + texts;
  auto *block = static_cast<unsigned char *>(std::malloc(size));
  if (block == nullptr) return nullptr;
  auto *shared = new (block) elf_shared_attributes;
  shared->holds.store(1, std::memory_order_relaxed);
  auto *next_table = reinterpret_cast<elf_attr_value *>(block + sizeof(elf_shared_attributes));
  auto *next_node = reinterpret_cast<elf_attr_list_node *>(next_table + tables * ATTR_KNOWN_TAGS);
  char *next_text = reinterpret_cast<char *>(next_node + nodes);
  for (unsigned vendor = 0; vendor < ATTR_VENDOR_COUNT; vendor++) {
    shared->tables[vendor] = nullptr;
    if (const elf_attr_value *table = data->known_attribute_tables[vendor]; table != nullptr) {
      std::memcpy(next_table, table, kTableBytes);
      for (unsigned tag = 0; tag < ATTR_KNOWN_TAGS; tag++) move_text(next_table[tag], &next_text);
      shared->tables[vendor] = next_table;
      next_table += ATTR_KNOWN_TAGS;
    }
    elf_attr_list_node **link = &shared->lists[vendor];
    for (const elf_attr_list_node *n = data->other_attributes[vendor]; n != nullptr; n = n->next) {
      *next_node = *n;
      move_text(next_node->attr, &next_text);
      *link = next_node;
      link = &next_node->next;
      next_node++;
    }
    *link = nullptr;
  }
  return shared;
}

void _oxl_elf_take_shared_attributes(elf_file_data *data, elf_shared_attributes *shared) {
  shared->holds.fetch_add(1, std::memory_order_relaxed);
  data->shared_attributes = shared;
  for (unsigned vendor = 0; vendor < ATTR_VENDOR_COUNT; vendor++) {
    data->known_attribute_tables[vendor] = shared->tables[vendor];
    data->other_attributes[vendor] = shared->lists[vendor];
  }
}

std::uint32_t _oxl_elf_shared_attributes_holds(const elf_shared_attributes *shared) {
  return shared->holds.load(std::memory_order_relaxed);
}

void _oxl_elf_drop_shared_attributes(elf_shared_attributes *shared) {
  if (shared == nullptr || shared->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  shared->~elf_shared_attributes();
  std::free(shared);
}

// Called with the ELF data a recognition made, whatever the vector now in
// the handle, and with a closing file's: it looks at nothing else.
void _oxl_elf_release_shared_attributes(oxl *handle) {
  auto *data = static_cast<elf_file_data *>(handle->format_data);
  if (data == nullptr || data->shared_attributes == nullptr) return;
  for (unsigned vendor = 0; vendor < ATTR_VENDOR_COUNT; vendor++) {
    if (table_shared(data, vendor)) data->known_attribute_tables[vendor] = nullptr;
    if (list_shared(data, vendor)) data->other_attributes[vendor] = nullptr;
  }
  elf_shared_attributes *shared = data->shared_attributes;
  data->shared_attributes = nullptr;
  _oxl_elf_drop_shared_attributes(shared);
}

namespace {

// Lets go of the copy a thread keeps for its next parse when the thread
// ends. The slot lies in an object without a destructor, so it is still
// there then; once the guard has run, no copy is kept.
thread_local bool thread_ending = false;
struct kept_copy_guard {
  elf_shared_attributes **slot = nullptr;
  ~kept_copy_guard() {
    thread_ending = true;
    if (slot == nullptr) return;
    _oxl_elf_drop_shared_attributes(*slot);
    *slot = nullptr;
  }
};
thread_local kept_copy_guard kept_copy;

}  // namespace

bool _oxl_elf_hold_until_thread_end(elf_shared_attributes **slot) {
  if (thread_ending) return false;
  kept_copy.slot = slot;
  return true;
}

elf_attr_value *_oxl_elf_own_known_table(oxl *handle, unsigned vendor) {
  elf_file_data *data = elf_data(handle);
  elf_attr_value *&table = data->known_attribute_tables[vendor];
  if (!table_shared(data, vendor)) return table;
  auto *own = static_cast<elf_attr_value *>(oxl_handle_alloc(handle, kTableBytes));
  if (own == nullptr) return nullptr;
  // Its texts still point into the shared copy, which the file holds on to.
  std::memcpy(own, table, kTableBytes);
  table = own;
  return own;
}

elf_attr_list_node **elf_other_attributes_to_set(oxl *handle, unsigned vendor) {
  elf_file_data *data = elf_data(handle);
  if (data == nullptr || vendor >= ATTR_VENDOR_COUNT) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  elf_attr_list_node **head = &data->other_attributes[vendor];
  if (!list_shared(data, vendor)) return head;
  std::size_t count = 0;
  for (const elf_attr_list_node *n = *head; n != nullptr; n = n->next) count++;
  auto *own = static_cast<elf_attr_list_node *>(oxl_handle_alloc(handle, sizeof(elf_attr_list_node) * count));
  if (own == nullptr) return nullptr;
  elf_attr_list_node *n = *head;
  for (std::size_t i = 0; i < count; i++, n = n->next) {
    own[i] = *n;
    own[i].next = i + 1 < count ? &own[i + 1] : nullptr;
  }
  *head = own;
  return head;
}
