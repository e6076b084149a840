// Checks and helpers about files and paths: the size of an input that must
// be a regular file, temporary files next to a path, number parsing, the
// safety of archive member paths and the `ls -l` mode string.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/tool_support.h"
#include "util/xmalloc.h"

std::int64_t query_regular_file_size(const char *path) {
  if (path == nullptr)
    return -1;
  struct stat st;
  if (stat(path, &st) < 0) {
    if (errno == ENOENT)
      warn_with_message("'%s': No such file", path);
    else
      warn_with_message("Warning: could not locate '%s'.  reason: %s", path, std::strerror(errno));
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_size < 0) {
      warn_with_message("Warning: '%s' has negative size, probably it is too large", path);
      return -1;
    }
    return st.st_size;
  }
  if (S_ISDIR(st.st_mode))
    warn_with_message("Warning: '%s' is a directory", path);
  else
    warn_with_message("Warning: '%s' is not an ordinary file", path);
  return -1;
}

namespace {

// "<directory of path>/stXXXXXX", the directory part kept with its "/".
char *template_near(const char *path) {
  const char *slash = std::strrchr(path, '/');
  std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
  char *name = static_cast<char *>(malloc_or_exit(dir_len + 9));
  std::memcpy(name, path, dir_len);
  std::memcpy(name + dir_len, "stXXXXXX", 9);
  return name;
}

}  // namespace

char *make_temp_file_near(const char *path, int *descriptor) {
  char *name = template_near(path);
  int fd = mkstemp(name);
  if (fd < 0) {
    std::free(name);
    oxl_set_error(OXL_E_SYSCALL);
    return nullptr;
  }
  *descriptor = fd;
  return name;
}

char *make_temp_dir_near(const char *path) {
  char *name = template_near(path);
  if (mkdtemp(name) == nullptr) {
    std::free(name);
    oxl_set_error(OXL_E_SYSCALL);
    return nullptr;
  }
  return name;
}

std::uint64_t parse_number_or_exit(const char *text, const char *what) {
  char *end;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (*end != '\0')
    exit_with_message("%s: bad number: %s", what, text);
  return value;
}

bool is_safe_member_path(const char *path) {
  if (path[0] == '/')
    return false;
  const char *p = path;
  while (*p != '\0') {
    while (*p == '/')
      ++p;
    const char *start = p;
    while (*p != '\0' && *p != '/')
      ++p;
    if (p - start == 2 && start[0] == '.' && start[1] == '.')
      return false;
  }
  return true;
}

void format_mode_string(unsigned long mode, char *buffer) {
  switch (mode & 0xF000) {
    case 0x1000:
      buffer[0] = 'p';
      break;
    case 0x2000:
      buffer[0] = 'c';
      break;
    case 0x4000:
      buffer[0] = 'd';
      break;
    case 0x6000:
      buffer[0] = 'b';
      break;
    case 0xA000:
      buffer[0] = 'l';
      break;
    case 0xC000:
      buffer[0] = 's';
      break;
    default:
      buffer[0] = '-';
      break;
  }
  static const char letters[] = "rwx";
  for (int i = 0; i < 9; ++i)
    buffer[1 + i] = (mode & (0x100ul >> i)) != 0 ? letters[i % 3] : '-';
  // Set-id and sticky bits take the execute positions: lower case when the
  // execute bit is there as well.
  if (mode & 0x800)
    buffer[3] = (mode & 0x40) ? 's' : 'S';
  if (mode & 0x400)
    buffer[6] = (mode & 0x8) ? 's' : 'S';
  if (mode & 0x200)
    buffer[9] = (mode & 0x1) ? 't' : 'T';
}
