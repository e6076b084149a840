// File names, paths, the current directory and temporary files.
#include "util/filenames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/argv.h"
#include "util/char_class.h"
#include "util/xmalloc.h"

// Names are compared, hashed, split and resolved here, and directories and temporary files are
// located. relative_prefix_worker draws on most of the helpers: it finds the program, optionally
// resolves links, splits three paths into components and builds a route from what they share. The
// current and temporary directories are kept in file-level variables after the first lookup, so
// later changes to the environment or working directory do not show. Returned strings belong to
// the caller, except base names, which point into the argument, and the two cached directories.
int path_name_compare(const char *a, const char *b) { return std::strcmp(a, b); }

int path_name_compare_prefix(const char *a, const char *b, std::size_t n) {
  return std::strncmp(a, b, n);
}

int path_name_equal(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Folds more than path_name_equal does, so equal names always hash alike, while "Dir\A" and
// "dir/a" share a hash and still compare unequal. The arithmetic wraps modulo 2^32.
std::uint32_t path_name_hash(const void *name) {
  std::uint32_t r = 0;
  for (const auto *p = static_cast<const unsigned char *>(name); *p != '\0'; ++p) {
    unsigned char c = *p == '\\' ? '/' : *p;
    r = r * 67 + to_lower_map[c] - 113;
  }
  return r;
}

char *canonical_path_dup(const char *path) {
  // The allocating form of realpath: a fixed buffer would be too small for
  // the longest paths the host allows.
  char *resolved = realpath(path, nullptr);
  if (resolved != nullptr)
    return resolved;
  return strdup(path);
}

// A name that realpath cannot resolve is compared as written, so for a missing file "x" and "./x"
// count as different.
int path_name_equal_canonical(const char *a, const char *b) {
  char *ca = canonical_path_dup(a);
  char *cb = canonical_path_dup(b);
  int equal = ca != nullptr && cb != nullptr && std::strcmp(ca, cb) == 0;
  std::free(ca);
  std::free(cb);
  return equal;
}

const char *base_name_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

const char *base_name_slash_only(const char *path) { return base_name_of(path); }

const char *base_name_drive_aware(const char *path) {
  // Drops the drive even when no separator follows: "c:foo" gives "foo".
  if (cc_is_alpha(path[0]) && path[1] == ':')
    path += 2;
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\')
      base = p + 1;
  return base;
}

namespace {

const char *cached_directory = nullptr;
// Zero means that no failure has been recorded; otherwise it is the errno value repeated to later
// callers.
int cached_directory_error = 0;
char *cached_temp_directory = nullptr;

}  // namespace

const char *current_directory_cached() {
  if (cached_directory != nullptr)
    return cached_directory;
  errno = cached_directory_error;
  if (cached_directory_error != 0)
    return nullptr;
  // $PWD keeps the name the user sees (symbolic links and all), but only
  // when it really names the current directory.
  const char *pwd = std::getenv("PWD");
  struct stat pwd_st, dot_st;
  // Device and inode must both match, because inode numbers are unique only within one file
  // system.
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &pwd_st) == 0 && stat(".", &dot_st) == 0 &&
      pwd_st.st_dev == dot_st.st_dev && pwd_st.st_ino == dot_st.st_ino) {
    cached_directory = pwd;
    return cached_directory;
  }
  for (std::size_t size = 1025;; size *= 2) {
    char *buffer = static_cast<char *>(malloc_or_exit(size));
    if (getcwd(buffer, size) != nullptr) {
      cached_directory = buffer;
      return cached_directory;
    }
    // Saved before free, which may change errno. Only ERANGE, a buffer that is too small, leads to
    // another round with twice the size.
    int error = errno;
    std::free(buffer);
    if (error != ERANGE) {
      cached_directory_error = error;
      errno = error;
      return nullptr;
    }
  }
}

// "/usr//lib/x" gives "/", "usr//", "lib/" and "x", so joining the components restores the path
// exactly. On a NULL result *count is left untouched.
char **path_split_components(const char *path, int *count) {
  if (path == nullptr || *path == '\0')
    return nullptr;
  int slots = 0;
  for (const char *p = path; *p != '\0';) {
    if (*p++ == '/') {
      ++slots;
      while (*p == '/')
        ++p;
    }
  }
  // There is one slot per run of slashes, plus one for a last component without a slash and one
  // for the terminating NULL.
  auto **components = static_cast<char **>(std::malloc((slots + 2) * sizeof(char *)));
  if (components == nullptr)
    return nullptr;
  int n = 0;
  const char *start = path;
  const char *p = path;
  while (*p != '\0') {
    if (*p++ != '/')
      continue;
    while (*p == '/')
      ++p;
    components[n] = strndup(start, static_cast<std::size_t>(p - start));
    if (components[n] == nullptr) {
      argv_free_all(components);
      return nullptr;
    }
    // The array is terminated after every addition, so argv_free_all can release a partly filled
    // one if a later strndup fails.
    components[++n] = nullptr;
    start = p;
  }
  components[n] = nullptr;
  // False when the path ends in "/", as the loop has already stored the last component.
  if (p > start) {
    components[n] = strndup(start, static_cast<std::size_t>(p - start));
    if (components[n] == nullptr) {
      argv_free_all(components);
      return nullptr;
    }
    components[++n] = nullptr;
  }
  if (count != nullptr)
    *count = n;
  return components;
}

namespace {

// The first executable regular file named name along $PATH (an empty entry
// is the current directory), malloc'd; or a copy of name when none is.
char *search_program_path(const char *name) {
  const char *path = std::getenv("PATH");
  std::size_t name_len = std::strlen(name);
  if (path != nullptr) {
    // The 4 spare bytes cover the "./" of an empty entry or an added "/", and the terminator.
    char *candidate = static_cast<char *>(std::malloc(std::strlen(path) + name_len + 4));
    if (candidate == nullptr)
      return nullptr;
    for (const char *entry = path;;) {
      const char *end = std::strchr(entry, ':');
      std::size_t len = end != nullptr ? static_cast<std::size_t>(end - entry) : std::strlen(entry);
      if (len == 0) {
        std::strcpy(candidate, "./");
      } else {
        std::memcpy(candidate, entry, len);
        candidate[len] = '\0';
        if (entry[len - 1] != '/')
          std::strcat(candidate, "/");
      }
      std::strcat(candidate, name);
      struct stat st;
      // Directories can pass the X_OK test too, so the file type is checked as well.
      if (access(candidate, X_OK) == 0 && stat(candidate, &st) == 0 && S_ISREG(st.st_mode))
        return candidate;
      if (end == nullptr)
        break;
      entry = end + 1;
    }
    std::free(candidate);
  }
  return strdup(name);
}

std::size_t joined_length(char *const *components, int from, int to) {
  std::size_t len = 0;
  for (int i = from; i < to; ++i)
    len += std::strlen(components[i]);
  return len;
}

}  // namespace

// With program "/opt/t/bin/cc", bin_dir "/usr/bin/" and target_dir "/usr/lib/", the last two share
// "/" and "usr/". The result is the program's directory, one "../" for "bin/", then "lib/":
// "/opt/t/bin/../lib/".
char *relative_prefix_worker(const char *program, const char *bin_dir, const char *target_dir,
                             bool resolve_links) {
  if (program == nullptr || bin_dir == nullptr || target_dir == nullptr)
    return nullptr;
  char *found = std::strchr(program, '/') == nullptr ? search_program_path(program) : strdup(program);
  if (found == nullptr)
    return nullptr;
  char *full = found;
  if (resolve_links) {
    full = canonical_path_dup(found);
    std::free(found);
    if (full == nullptr)
      return nullptr;
  }
  int prog_count = 0, bin_count = 0, target_count = 0;
  char **prog_dirs = path_split_components(full, &prog_count);
  std::free(full);
  char **bin_dirs = path_split_components(bin_dir, &bin_count);
  // Set to null before the first goto, so the cleanup at done can free all three vectors whichever
  // exit is taken.
  char **target_dirs = nullptr;
  char *result = nullptr;
  if (prog_dirs == nullptr || bin_dirs == nullptr)
    goto done;
  --prog_count;  // the program's own name is not a directory
  if (prog_count == bin_count) {
    int i = 0;
    // Components are compared with their slashes, so bin_dir must end in "/" to match the
    // program's directory: "bin" differs from "bin/".
    while (i < bin_count && std::strcmp(prog_dirs[i], bin_dirs[i]) == 0)
      ++i;
    // Installed where configured, or no directory to relocate from.
    if (prog_count <= 0 || i == bin_count)
      goto done;
  }
  target_dirs = path_split_components(target_dir, &target_count);
  if (target_dirs == nullptr)
    goto done;
  {
    int limit = target_count < bin_count ? target_count : bin_count;
    int common = 0;
    while (common < limit && std::strcmp(bin_dirs[common], target_dirs[common]) == 0)
      ++common;
    // Without even a shared root, no number of "../" steps leads from bin_dir to target_dir.
    if (common == 0)
      goto done;
    // Each "../" takes 3 bytes and the terminator 1; the example above needs 11 + 3 + 4 + 1 = 19.
    std::size_t len = joined_length(prog_dirs, 0, prog_count) +
                      3 * static_cast<std::size_t>(bin_count - common) +
                      joined_length(target_dirs, common, target_count) + 1;
    result = static_cast<char *>(std::malloc(len));
    if (result == nullptr)
      goto done;
    char *out = result;
    // stpcpy returns the address of the terminator it wrote, so each piece continues where the
    // last one ended.
    for (int i = 0; i < prog_count; ++i)
      out = stpcpy(out, prog_dirs[i]);
    for (int i = common; i < bin_count; ++i)
      out = stpcpy(out, "../");
    for (int i = common; i < target_count; ++i)
      out = stpcpy(out, target_dirs[i]);
  }
done:
  argv_free_all(prog_dirs);
  argv_free_all(bin_dirs);
  argv_free_all(target_dirs);
  return result;
}

char *relative_prefix_resolving_links(const char *program, const char *bin_dir,
                                      const char *target_dir) {
  return relative_prefix_worker(program, bin_dir, target_dir, true);
}

char *relative_prefix_keeping_links(const char *program, const char *bin_dir,
                                    const char *target_dir) {
  return relative_prefix_worker(program, bin_dir, target_dir, false);
}

namespace {

// An unset environment variable arrives as null and is simply not usable. Creating files in a
// directory needs both write and search permission.
bool usable_directory(const char *dir) {
  struct stat st;
  return dir != nullptr && access(dir, R_OK | W_OK | X_OK) == 0 && stat(dir, &st) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

const char *temp_directory_path() {
  if (cached_temp_directory != nullptr)
    return cached_temp_directory;
  const char *candidates[] = {std::getenv("TMPDIR"), std::getenv("TMP"), std::getenv("TEMP"),
                              "/tmp/", "/var/tmp", "/tmp"};
  const char *chosen = ".";
  for (const char *dir : candidates) {
    if (usable_directory(dir)) {
      chosen = dir;
      break;
    }
  }
  // Two extra bytes hold the slash and the terminator. The slash is added even after an existing
  // one: "/tmp/" becomes "/tmp//", which names the same directory.
  std::size_t len = std::strlen(chosen);
  cached_temp_directory = static_cast<char *>(malloc_or_exit(len + 2));
  std::memcpy(cached_temp_directory, chosen, len);
  cached_temp_directory[len] = '/';
  cached_temp_directory[len + 1] = '\0';
  return cached_temp_directory;
}

char *temp_file_create_named(const char *prefix, const char *suffix) {
  const char *dir = temp_directory_path();
  if (prefix == nullptr)
    prefix = "cc";
  if (suffix == nullptr)
    suffix = "";
  std::size_t suffix_len = std::strlen(suffix);
  std::size_t len = std::strlen(dir) + std::strlen(prefix) + 6 + suffix_len + 1;
  char *name = static_cast<char *>(malloc_or_exit(len));
  std::snprintf(name, len, "%s%sXXXXXX%s", dir, prefix, suffix);
  // mkstemps replaces the six X characters inside name, and needs the suffix length to find them.
  // It creates the file as well, so the name stays taken after the descriptor is closed.
  int fd = mkstemps(name, static_cast<int>(suffix_len));
  if (fd == -1) {
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, error_text_of(errno));
    std::abort();
  }
  if (close(fd) != 0)
    std::abort();
  return name;
}

char *temp_file_create(const char *suffix) { return temp_file_create_named(nullptr, suffix); }

int unlink_regular_or_symlink(const char *path) {
  struct stat st;
  // lstat looks at a link itself rather than its target, matching unlink, which removes the link
  // and leaves the target alone. Devices such as /dev/null are left in place.
  if (lstat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return unlink(path);
  return 1;
}
