// `strings -d`: the operand is opened as an object file and only the
// contents of its loadable sections with file contents are scanned, each at
// its own file offset. Anything that keeps the file from being read this
// way sends it back to the whole-file scan, silently.
#include "tools/strings_object_scan.h"

#include <cstdlib>
#include <memory>

#include "oxl.h"
#include "tools/strings_scan.h"
#include "tools/strings_settings.h"
#include "tools/tool_support.h"

namespace {

constexpr flagword SCANNED_SECTION_FLAGS = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS;

strings_object_closer close_object = oxl_close_handle;

struct free_deleter {
  void operator()(oxl_byte *p) const { std::free(p); }
};

// Section contents are read into one buffer that lives for the whole run
// and only grows: a fresh allocation per section costs a page fault for
// every page of every section, which made this mode slower than scanning
// the whole file.
std::unique_ptr<oxl_byte, free_deleter> section_buffer;
oxl_size_type section_buffer_size = 0;

// Reads the contents of `sec` into the shared buffer. The library checks a
// section claiming more bytes than the file holds only when it allocates
// the buffer itself, so such a section (or a buffer that cannot grow) goes
// through oxl_malloc_and_get_section, which reports it as it always does;
// `*owned` then receives memory the caller frees.
bool read_section(oxl *handle, asection *sec, oxl_byte **contents, oxl_byte **owned) {
  *owned = nullptr;
  oxl_size_type wanted = sec->rawsize > sec->size ? sec->rawsize : sec->size;
  bool checked = !sec->mmapped_p &&
                 (sec->compress_status == OXL_SECTION_COMPRESSED || !oxl_section_size_exceeds_file(handle, sec));
  if (checked && wanted > section_buffer_size) {
    auto *grown = static_cast<oxl_byte *>(std::malloc(wanted));
    if (grown != nullptr) {
      section_buffer.reset(grown);
      section_buffer_size = wanted;
    }
  }
  if (!checked || wanted > section_buffer_size) {
    if (!oxl_malloc_and_get_section(handle, sec, owned))
      return false;
    *contents = *owned;
    return true;
  }
  oxl_byte *buffer = section_buffer.get();
  if (!oxl_read_full_section(handle, sec, &buffer))
    return false;
  *contents = buffer;
  return true;
}

struct section_source {
  oxl *handle;
  asection *sec;
  std::uint64_t delivered;  // bytes read so far
};

bool read_section_chunk(void *context, std::uint64_t offset, oxl_byte *dst, std::size_t count) {
  auto *src = static_cast<section_source *>(context);
  if (!oxl_fetch_section_contents(src->handle, src->sec, dst, static_cast<file_ptr>(offset), count))
    return false;
  src->delivered += count;
  return true;
}

// A plain section that lies wholly within the file is read a block at a
// time straight into the scanner's buffer, the way the whole-file scan
// reads: reading a large section whole first would copy it once more
// through memory that no longer fits the cache.
bool streamable(oxl *handle, asection *sec) {
  return sec->compress_status == OXL_SECTION_PLAIN && !sec->mmapped_p &&
         (sec->flags & SEC_CONTENTS_IN_MEMORY) == 0 && sec->rawsize <= sec->size &&
         !oxl_section_size_exceeds_file(handle, sec);
}

}  // namespace

void strings_set_object_closer(strings_object_closer closer) {
  close_object = closer != nullptr ? closer : oxl_close_handle;
}

bool strings_scan_object_sections(const char *path) {
  oxl *handle = oxl_open_for_read(path, strings_config.target_name);
  if (handle == nullptr)
    return false;
  if (!oxl_recognize_format(handle, OXL_KIND_OBJECT)) {
    close_object(handle);
    return false;
  }
  bool scanned = false;
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SCANNED_SECTION_FLAGS) != SCANNED_SECTION_FLAGS || sec->size == 0)
      continue;
    if (streamable(handle, sec)) {
      // The runs of the sections of one file go out together: the output
      // is flushed once per file (and before any message), not once per
      // section.
      section_source src{handle, sec, 0};
      if (!strings_scan_chunks(path, static_cast<std::uint64_t>(sec->filepos), sec->size,
                               read_section_chunk, &src)) {
        strings_flush_output();
        warn_with_message("%s: Reading section %s failed: %s", path, sec->name,
                          oxl_error_text(oxl_last_error()));
      }
      // Once any of its bytes were scanned the section counts as scanned,
      // so that the whole file is not scanned again after it.
      if (src.delivered > 0)
        scanned = true;
      continue;
    }
    strings_flush_output();
    oxl_byte *contents = nullptr;
    oxl_byte *owned = nullptr;
    if (!read_section(handle, sec, &contents, &owned)) {
      warn_with_message("%s: Reading section %s failed: %s", path, sec->name,
                        oxl_error_text(oxl_last_error()));
      continue;
    }
    strings_scan(path, nullptr, static_cast<std::uint64_t>(sec->filepos), sec->size, contents);
    std::free(owned);
    scanned = true;
  }
  strings_flush_output();
  // A failing close is reported, but what was printed stands: scanning the
  // whole file after the sections would print their runs a second time.
  if (!close_object(handle))
    report_library_error(path);
  return scanned;
}
