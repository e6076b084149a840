// The archive subcommand: `archive [--thin] [-D] OUT MEMBER...` writes an
// archive of the named files, in order, with a symbol map of the objects
// among them, through the library's archive writer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "oxl_archive.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

struct archive_options {
  bool thin = false;
  bool deterministic = false;
};

// The heap's first pages are small ones: those below its first huge-page
// boundary, and the 2 MiB after it, where the heap's set-up left the top
// of the heap (in a page faulted in before the heap was marked for huge
// pages). The members' records would fill those first, a fault each. One
// block reaching from the top of the heap to the next boundary past them,
// kept and never written, sends the records to huge pages; it costs
// address space only. (The C library grows a block that borders the top
// of the heap in place, and puts the next block's 16-byte header right
// after it.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRIVER_ARCHIVE_OWN_ALLOCATOR 1
#endif
#endif

void skip_small_heap_pages() {
#if defined(__GLIBC__) && !defined(DRIVER_ARCHIVE_OWN_ALLOCATOR)
  // Kept for the life of the process, and reachable, so that a leak
  // checker does not count it.
  static void *kept;
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  void *block = std::malloc(kHugePage);
  if (block == nullptr) return;
  auto start = reinterpret_cast<std::uintptr_t>(block);
  std::uintptr_t boundary = (start + 2 * kHugePage) & ~(kHugePage - 1);
  // A request of the distance plus 8 puts the next header on the boundary.
  kept = std::realloc(block, boundary - start + 8);
  if (kept == nullptr) std::free(block);
#endif
}

}  // namespace

int driver_archive(int argc, char **argv) {
  // Every member is opened before the archive is written and keeps its
  // handle, its arena and its section table until the archive is closed:
  // for thousands of members, thousands of fresh heap pages. The link's
  // heap set-up backs the heap with huge pages where the system has them.
  link_prepare_heap();
  skip_small_heap_pages();
  archive_options options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
    if (std::strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
    if (std::strcmp(argv[i], "--thin") == 0) {
      options.thin = true;
    } else if (std::strcmp(argv[i], "-D") == 0) {
      options.deterministic = true;
    } else {
      driver_error(nullptr, "archive: unknown option '%s'", argv[i]);
      return 1;
    }
  }
  if (argc - i < 1) {
    driver_error(nullptr, "archive: usage: archive [--thin] [-D] OUT MEMBER...");
    return 1;
  }
  const char *out = argv[i++];

  // The members are opened before the output is made, so that a missing
  // member leaves no file behind, not even an empty one.
  oxl *head = nullptr;
  oxl **link = &head;
  auto close_members = [&head]() {
    while (head != nullptr) {
      oxl *next = head->archive_next;
      oxl_close_handle_no_write(head);
      head = next;
    }
  };
  for (; i < argc; i++) {
    oxl *member = oxl_open_for_read(argv[i], nullptr);
    if (member == nullptr) {
      driver_library_error(argv[i]);
      close_members();
      return 1;
    }
    *link = member;
    link = &member->archive_next;
  }

  driver_output_guard guard(out);
  oxl *archive = oxl_open_for_write(out, nullptr);
  if (archive == nullptr || !oxl_make_format(archive, OXL_KIND_ARCHIVE)) {
    driver_library_error(out);
    if (archive != nullptr) oxl_close_handle_no_write(archive);
    close_members();
    return 1;
  }
  archive->state.has_armap = 1;
  archive->state.is_thin_archive = options.thin ? 1 : 0;
  if (options.deterministic) archive->flags |= OXL_FILE_DETERMINISTIC;
  oxl_set_archive_head(archive, head);
  // The archive owns its members from here and closes them with itself.
  if (!oxl_close_handle(archive)) {
    driver_library_error(out);
    return 1;
  }
  guard.keep();
  return 0;
}
