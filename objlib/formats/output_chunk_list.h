// The address-sorted list of section data that the text writers (Intel hex,
// S-records, Verilog hex) collect while sections are written and emit when
// the handle is finished. Chunks live in the handle's memory.
#pragma once

#include <cstring>

#include "oxl.h"

struct output_chunk {
  output_chunk *next;
  oxl_byte *data;
  oxl_vma address;
  oxl_size_type size;
};

struct output_chunk_list {
  output_chunk *head;
  output_chunk *tail;
};

// Links a chunk in address order. Writes in ascending order append in
// constant time; a chunk goes before the first one at the same or a higher
// address, so a later write for an address comes out before an earlier one.
inline void output_chunk_insert(output_chunk_list *list, output_chunk *chunk) {
  chunk->next = nullptr;
  if (list->tail != nullptr && chunk->address >= list->tail->address) {
    list->tail->next = chunk;
    list->tail = chunk;
    return;
  }
  output_chunk **link = &list->head;
  while (*link != nullptr && (*link)->address < chunk->address) link = &(*link)->next;
  chunk->next = *link;
  *link = chunk;
  if (chunk->next == nullptr) list->tail = chunk;
}

// Copies count bytes into handle memory and makes a chunk at address;
// NULL when memory is exhausted.
inline output_chunk *output_chunk_make(oxl *handle, const void *bytes, oxl_size_type count,
                                       oxl_vma address) {
  auto *chunk = static_cast<output_chunk *>(oxl_handle_alloc(handle, sizeof(output_chunk)));
  if (chunk == nullptr) return nullptr;
  auto *copy = static_cast<oxl_byte *>(oxl_handle_alloc(handle, count));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, bytes, count);
  *chunk = output_chunk{nullptr, copy, address, count};
  return chunk;
}
