// Allocation that reports exhaustion through the library error code, the
// handle's arena, the page-size set-up, and the handle's record of lasting
// file mappings.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "util/arena.h"

// Page values worked out at start-up, wrappers round the malloc family, allocation from a handle's
// arena, and a per-handle list of mappings to undo. An allocation that fails sets
// OXL_E_OUT_OF_MEMORY and returns null. Mapping records live in whole pages chained from
// handle->mmap_pages: _oxl_record_mapping fills the newest page, and _oxl_unmap_recorded walks the
// chain and releases both the recorded ranges and the pages.
std::size_t _oxl_pagesize;
std::size_t _oxl_pagesize_mask;
std::size_t _oxl_minimum_mmap_size;

void oxl_init_pagesize() {
  long page = getpagesize();
  if (page <= 0) OXL_INTERNAL_ERROR_AT("oxl", "void oxl_init_pagesize(void)");
  _oxl_pagesize = static_cast<std::size_t>(page);
  // Works as a mask because a page size is a power of two: 4096 gives 0xfff, which picks out the
  // offset inside a page.
  _oxl_pagesize_mask = _oxl_pagesize - 1;
  _oxl_minimum_mmap_size = _oxl_pagesize * 4;
}

namespace {

// Runs before main: every reader of the page values links this file.
[[maybe_unused]] const int pagesize_ready = (oxl_init_pagesize(), 1);

// A size with this bit set does not fit a signed 64-bit integer, as when a negative length was
// converted, so it is refused before it reaches an allocator.
constexpr oxl_size_type TOP_BIT = oxl_size_type{1} << 63;

void *exhausted() {
  oxl_set_error(OXL_E_OUT_OF_MEMORY);
  return nullptr;
}

}  // namespace

void *oxl_heap_alloc(oxl_size_type size) {
  if ((size & TOP_BIT) != 0) return exhausted();
  void *p = std::malloc(size != 0 ? size : 1);
  return p != nullptr ? p : exhausted();
}

// On failure the old block is untouched and still the caller's. Size 0 becomes 1, so realloc is
// not asked to free the block.
void *oxl_heap_resize(void *block, oxl_size_type size) {
  if ((size & TOP_BIT) != 0) return exhausted();
  void *p = std::realloc(block, size != 0 ? size : 1);
  return p != nullptr ? p : exhausted();
}

// Frees the block on size 0 and on each failure, so after a null result the caller must not use or
// free it again. The null for size 0 sets no error.
void *oxl_heap_resize_or_release(void *block, oxl_size_type size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  if ((size & TOP_BIT) != 0) {
    std::free(block);
    return exhausted();
  }
  void *p = std::realloc(block, size);
  if (p == nullptr) {
    std::free(block);
    return exhausted();
  }
  return p;
}

void *oxl_heap_alloc_zeroed(oxl_size_type size) {
  if ((size & TOP_BIT) != 0) return exhausted();
  void *p = std::calloc(size != 0 ? size : 1, 1);
  return p != nullptr ? p : exhausted();
}

void *oxl_handle_alloc(oxl *handle, oxl_size_type size) {
  if (handle->memory == nullptr || (size & TOP_BIT) != 0) return exhausted();
  void *p = chunk_arena_alloc(handle->memory, size);
  if (p == nullptr) return exhausted();
  handle->alloc_size += size;
  return p;
}

void *oxl_handle_alloc_zeroed(oxl *handle, oxl_size_type size) {
  void *p = oxl_handle_alloc(handle, size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void oxl_handle_release_from(oxl *handle, void *block) {
  if (handle->memory != nullptr && block != nullptr) chunk_arena_release_to(handle->memory, block);
}

bool _oxl_record_mapping(oxl *handle, void *addr, std::size_t size) {
  oxl_mmap_page *page = handle->mmap_pages;
  if (page == nullptr || page->count >= page->capacity) {
    void *mem = mmap(nullptr, _oxl_pagesize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (mem == MAP_FAILED) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    page = static_cast<oxl_mmap_page *>(mem);
    page->next = handle->mmap_pages;
    // The header takes the room of one entry: a 4096-byte page with 16-byte entries holds 256 - 1
    // = 255.
    page->capacity = static_cast<std::uint32_t>(_oxl_pagesize / sizeof(oxl_mmap_entry) - 1);
    page->count = 0;
    handle->mmap_pages = page;
  }
  auto *entries = reinterpret_cast<oxl_mmap_entry *>(page + 1);
  entries[page->count].addr = addr;
  entries[page->count].size = size;
  page->count++;
  return true;
}

void _oxl_unmap_recorded(oxl *handle) {
  oxl_mmap_page *page = handle->mmap_pages;
  while (page != nullptr) {
    auto *entries = reinterpret_cast<oxl_mmap_entry *>(page + 1);
    for (std::uint32_t i = 0; i < page->count; i++) munmap(entries[i].addr, entries[i].size);
    // Read before the munmap below, which takes the header away along with the entries.
    oxl_mmap_page *next = page->next;
    munmap(page, _oxl_pagesize);
    page = next;
  }
  handle->mmap_pages = nullptr;
}
