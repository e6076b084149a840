// Archives: the symbol map, the long-name table and every member header of
// normal, thin and BSD archives, each member opened and recognised as the
// size program does it.
#include "fuzz/fuzz_support.h"

#include <cstdlib>

#include "oxl_archive.h"

namespace {

void walk_member(oxl *member) {
  if (oxl_recognize_format(member, OXL_KIND_ARCHIVE)) return;
  char **matching = nullptr;
  if (oxl_recognize_format_listing(member, OXL_KIND_OBJECT, &matching)) {
    fuzz::walk_sizes(member);
    fuzz::walk_loaded_contents(member);
  }
  std::free(matching);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::init_library();
  oxl *handle = fuzz::open_bytes(data, size, "input.a", nullptr);
  if (handle == nullptr) return 0;
  if (oxl_recognize_format(handle, OXL_KIND_ARCHIVE)) {
    // The symbol map, and the member each row names.
    armap_symbol *entry = nullptr;
    long index = -1;
    for (int rows = 0; rows < 64; rows++) {
      index = oxl_next_armap_entry(handle, index, &entry);
      if (index < 0 || entry == nullptr) break;
      oxl *member = _oxl_archive_member_at_position(handle, entry->header_position, nullptr);
      if (member == nullptr) continue;
      walk_member(member);
      oxl_close_handle(member);
    }
    // The member walk, closing each member before the next as `size` does.
    oxl *last = nullptr;
    for (int members = 0; members < 256; members++) {
      oxl *member = oxl_next_archive_member(handle, last);
      if (member == nullptr || member == last) break;
      if (last != nullptr) oxl_close_handle(last);
      walk_member(member);
      last = member;
    }
    if (last != nullptr) oxl_close_handle(last);
  }
  oxl_close_handle(handle);
  return 0;
}
