// The archive subcommand: `archive [--thin] [-D] OUT MEMBER...` writes an
// archive of the named files, in order, with a symbol map of the objects
// among them, through the library's archive writer.
#include <cstring>

#include "oxl_archive.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

struct archive_options {
  bool thin = false;
  bool deterministic = false;
};

}  // namespace

int driver_archive(int argc, char **argv) {
  // Every member is opened before the archive is written and keeps its
  // handle, its arena and its section table until the archive is closed:
  // for thousands of members, thousands of fresh heap pages. The link's
  // heap set-up backs the heap with huge pages where the system has them.
  link_prepare_heap();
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
