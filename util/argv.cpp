// Argument vectors and "@<file>" response-file expansion.
#include "util/argv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/char_class.h"
#include "util/xmalloc.h"

int argv_count_entries(const char *const *vector) {
  int count = 0;
  if (vector != nullptr)
    while (vector[count] != nullptr)
      ++count;
  return count;
}

char **argv_duplicate(const char *const *vector) {
  if (vector == nullptr)
    return nullptr;
  int count = argv_count_entries(vector);
  char **copy = static_cast<char **>(malloc_or_exit((count + 1) * sizeof(char *)));
  for (int i = 0; i < count; ++i)
    copy[i] = strdup_or_exit(vector[i]);
  copy[count] = nullptr;
  return copy;
}

void argv_free_all(char **vector) {
  if (vector == nullptr)
    return;
  for (char **p = vector; *p != nullptr; ++p)
    std::free(*p);
  std::free(vector);
}

namespace {

const char *skip_white_space(const char *p) {
  while (*p != '\0' && cc_is_space(*p))
    ++p;
  return p;
}

// Inside double quotes a backslash escapes only these (the end of the text
// included); before anything else it is an ordinary character.
bool escapable_in_double_quotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n' || c == '\0';
}

// Reads one word at p into out (terminated); returns the position after it.
const char *read_word(const char *p, char *out) {
  bool after_backslash = false, in_single = false, in_double = false;
  for (; *p != '\0'; ++p) {
    char c = *p;
    if (cc_is_space(c) && !in_single && !in_double && !after_backslash)
      break;
    if (after_backslash) {
      after_backslash = false;
      if (c != '\n')  // backslash-newline joins lines
        *out++ = c;
    } else if (c == '\\' && !in_single) {
      if (!in_double || escapable_in_double_quotes(p[1]))
        after_backslash = true;
      else
        *out++ = c;
    } else if (in_single) {
      if (c == '\'')
        in_single = false;
      else
        *out++ = c;
    } else if (in_double) {
      if (c == '"')
        in_double = false;
      else
        *out++ = c;
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '"') {
      in_double = true;
    } else {
      *out++ = c;
    }
  }
  *out = '\0';
  return p;
}

}  // namespace

char **argv_split_words(const char *text) {
  if (text == nullptr)
    return nullptr;
  char *word = static_cast<char *>(malloc_or_exit(std::strlen(text) + 1));
  std::size_t slots = 8, count = 0;
  char **vector = static_cast<char **>(malloc_or_exit(slots * sizeof(char *)));
  vector[0] = nullptr;
  const char *p = skip_white_space(text);
  while (*p != '\0') {
    p = read_word(p, word);
    if (count + 2 > slots) {
      slots *= 2;
      vector = static_cast<char **>(realloc_or_exit(vector, slots * sizeof(char *)));
    }
    vector[count++] = strdup_or_exit(word);
    vector[count] = nullptr;
    p = skip_white_space(p);
  }
  std::free(word);
  return vector;
}

int argv_write_quoted(const char *const *vector, std::FILE *stream) {
  if (stream == nullptr)
    return 1;
  for (; *vector != nullptr; ++vector) {
    const char *word = *vector;
    if (*word == '\0' && std::fputs("\"\"", stream) == EOF)
      return 1;
    for (; *word != '\0'; ++word) {
      char c = *word;
      if ((cc_is_space(c) || c == '\'' || c == '"' || c == '\\') && std::fputc('\\', stream) == EOF)
        return 1;
      if (std::fputc(c, stream) == EOF)
        return 1;
    }
    if (std::fputc('\n', stream) == EOF)
      return 1;
  }
  return 0;
}

namespace {

[[noreturn]] void response_file_fatal(const char *program, const char *what) {
  std::fprintf(stderr, "%s: error: %s\n", program, what);
  exit_with_cleanup(1);
}

// The whole contents of a response file, terminated, or NULL when it cannot
// be read (the argument then stays as it is). A directory is fatal.
char *read_response_file(const char *name, const char *program) {
  struct stat st;
  if (stat(name, &st) != 0)
    return nullptr;
  if (S_ISDIR(st.st_mode))
    response_file_fatal(program, "@-file refers to a directory");
  // Non-blocking, so that a FIFO without a writer cannot stall the program:
  // it then fails the seek below and stays a literal argument.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  std::FILE *file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  char *buffer = nullptr;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0 && (size = std::ftell(file)) >= 0 &&
      std::fseek(file, 0, SEEK_SET) == 0) {
    buffer = static_cast<char *>(malloc_or_exit(static_cast<std::size_t>(size) + 1));
    std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), file);
    if (got != static_cast<std::size_t>(size) && std::ferror(file)) {
      std::free(buffer);
      buffer = nullptr;
    } else {
      buffer[got] = '\0';
    }
  }
  std::fclose(file);
  return buffer;
}

}  // namespace

void argv_expand_response_files(int *argcp, char ***argvp) {
  int argc = *argcp;
  char **argv = *argvp;
  bool copied = false;
  int at_arguments = 0;
  for (int i = 1; i < argc;) {
    const char *arg = argv[i];
    if (arg[0] != '@') {
      ++i;
      continue;
    }
    // Bounds files that include themselves.
    if (++at_arguments >= RESPONSE_FILE_LIMIT)
      response_file_fatal(argv[0], "too many @-files encountered");
    char *contents = read_response_file(arg + 1, argv[0]);
    if (contents == nullptr) {
      ++i;
      continue;
    }
    char **words = argv_split_words(contents);
    std::free(contents);
    // The caller's array is never modified.
    if (!copied) {
      argv = argv_duplicate(argv);
      copied = true;
    }
    int nwords = argv_count_entries(words);
    if (static_cast<long long>(argc) + nwords >= INT_MAX)
      report_alloc_failure_and_exit((static_cast<std::uint64_t>(argc) + nwords) * sizeof(char *));
    std::free(argv[i]);
    argv = static_cast<char **>(realloc_or_exit(argv, (argc + nwords + 1) * sizeof(char *)));
    std::memmove(argv + i + nwords, argv + i + 1, (argc - i - 1) * sizeof(char *));
    std::memcpy(argv + i, words, nwords * sizeof(char *));
    argc += nwords - 1;
    argv[argc] = nullptr;
    std::free(words);
    // The scan goes on at i, so that the file's first word is examined next.
  }
  *argcp = argc;
  *argvp = argv;
}
