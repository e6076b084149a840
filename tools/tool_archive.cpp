// Archive members as the programs show them: "archive(member)" names and
// the verbose member line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "tools/tool_support.h"
#include "util/xmalloc.h"

namespace {

// Builds the text under which an archive member is shown: a combined "archive(member)" name, or a
// listing line written straight to a stream. The combined name lives in one static buffer that
// grows on demand and is reused, so a returned pointer to it holds only until the next call that
// builds such a name.
char *name_buffer = nullptr;
std::size_t name_capacity = 0;

}  // namespace

const char *oxl_get_archive_filename(const oxl *handle) {
  // A programming error, not bad input: reported and fatal in every build,
  // with or without NDEBUG.
  if (handle == nullptr) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s:%d: %s: Assertion `handle != NULL' failed.\n", tool_program_name,
                 __FILE__, __LINE__, __func__);
    std::abort();
  }
  const oxl *parent = handle->my_archive;
  // These cases return the handle's own string, which may be NULL; the path below replaces a NULL
  // name with "".
  if (parent == nullptr || parent->state.is_thin_archive)
    return handle->filename;
  const char *archive = parent->filename != nullptr ? parent->filename : "";
  const char *member = handle->filename != nullptr ? handle->filename : "";
  // The 3 covers two parentheses and the terminating NUL: "lib.a" and "x.o" need 5 + 3 + 3 = 11
  // bytes.
  std::size_t need = std::strlen(archive) + std::strlen(member) + 3;
  if (need > name_capacity) {
    std::free(name_buffer);
    name_capacity = need + need / 2;
    name_buffer = static_cast<char *>(malloc_or_exit(name_capacity));
  }
  std::snprintf(name_buffer, name_capacity, "%s(%s)", archive, member);
  return name_buffer;
}

void print_archive_member_line(std::FILE *stream, oxl *member, int verbose, bool show_offset) {
  if (verbose) {
    const oxl *owner = member->my_archive != nullptr ? member->my_archive : member;
    struct stat st;
    if (owner->xvec != nullptr && owner->xvec->stat_member != nullptr &&
        owner->xvec->stat_member(member, &st) == 0) {
      char date[32];
      time_t when = st.st_mtime;
      const char *text = std::ctime(&when);
      if (text != nullptr)
        std::snprintf(date, sizeof date, "%.12s %.4s", text + 4, text + 20);
      else
        std::snprintf(date, sizeof date, "<time data corrupt>");
      char mode[10];
      format_mode_string(st.st_mode, mode);
      // format_mode_string fills all ten bytes and adds no NUL, so the precision of 9 is what
      // stops the read; starting at mode + 1 drops the file type letter.
      std::fprintf(stream, "%.9s %ld/%ld %6lu %s ", mode + 1, static_cast<long>(st.st_uid),
                   static_cast<long>(st.st_gid), static_cast<unsigned long>(st.st_size), date);
    }
  }
  std::fputs(member->filename != nullptr ? member->filename : "", stream);
  if (show_offset) {
    // An offset of 0 is left out of the line.
    std::uint64_t where = member->state.is_thin_archive ? member->proxy_origin : member->origin;
    if (where != 0)
      std::fprintf(stream, " 0x%lx", static_cast<unsigned long>(where));
  }
  std::fputc('\n', stream);
}
