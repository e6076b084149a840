// Section contents of the text formats (Intel hex, S-records) that are
// decoded from the file's records on the first read of the section, kept in
// handle memory behind the section's format data, and copied out from there
// on every read.
#pragma once

#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

// decode fills all sec->size bytes; false with the error set.
using section_decoder = bool (*)(oxl *handle, asection *sec, oxl_byte *contents);

inline bool decoded_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                     oxl_size_type count, section_decoder decode) {
  if (count == 0) return true;
  if (offset < 0 || !oxl_range_within(static_cast<std::uint64_t>(offset), count, sec->size)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (sec->format_data == nullptr) {
    auto *contents = static_cast<oxl_byte *>(oxl_handle_alloc(handle, sec->size));
    if (contents == nullptr) return false;
    if (!decode(handle, sec, contents)) return false;
    sec->format_data = contents;
  }
  std::memcpy(buffer, static_cast<oxl_byte *>(sec->format_data) + offset, count);
  return true;
}
