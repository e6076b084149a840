// `strings -d`: the operand is opened as an object file and only the
// contents of its loadable sections with file contents are scanned, each at
// its own file offset. Anything that keeps the file from being read this
// way sends it back to the whole-file scan, silently.
#include "tools/strings_object_scan.h"

#include <cstdlib>

#include "oxl.h"
#include "tools/strings_scan.h"
#include "tools/strings_settings.h"
#include "tools/tool_support.h"

namespace {

constexpr flagword SCANNED_SECTION_FLAGS = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS;

strings_object_closer close_object = oxl_close_handle;

}  // namespace

void strings_set_object_closer(strings_object_closer closer) {
  close_object = closer != nullptr ? closer : oxl_close_handle;
}

bool strings_scan_object_sections(const char *path) {
  oxl *abfd = oxl_open_for_read(path, strings_config.target_name);
  if (abfd == nullptr)
    return false;
  if (!oxl_recognize_format(abfd, OXL_KIND_OBJECT)) {
    close_object(abfd);
    return false;
  }
  bool scanned = false;
  for (asection *sec = abfd->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SCANNED_SECTION_FLAGS) != SCANNED_SECTION_FLAGS || sec->size == 0)
      continue;
    oxl_byte *contents = nullptr;
    if (!oxl_malloc_and_get_section(abfd, sec, &contents)) {
      warn_with_message("%s: Reading section %s failed: %s", path, sec->name,
                        oxl_error_text(oxl_last_error()));
      continue;
    }
    strings_scan(path, nullptr, static_cast<std::uint64_t>(sec->filepos), sec->size, contents);
    std::free(contents);
    scanned = true;
  }
  // A failing close is reported, but what was printed stands: scanning the
  // whole file after the sections would print their runs a second time.
  if (!close_object(abfd))
    report_library_error(path);
  return scanned;
}
