// The configured default target and the lists of targets, architectures
// and matching formats that the programs print.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "tools/tool_support.h"
#include "util/filenames.h"
#include "util/xmalloc.h"

// Selects the default target and prints what the library supports, as plain name lists or as a
// table of targets against architectures. For the table, print_target_arch_matrix hands one
// target_arch_matrix to the library's target walk; probe_target_for_matrix adds a row per target
// by opening a trial output and trying each architecture on it. The table is printed after the
// walk, and only when no probe recorded an error.
void set_configured_default_target() {
  if (!oxl_choose_default_target(CONFIGURED_DEFAULT_TARGET))
    exit_with_message("can't set OXL default target to `%s': %s", CONFIGURED_DEFAULT_TARGET,
                      oxl_error_text(oxl_last_error()));
}

// Takes ownership of the array but not of the strings in it, and accepts NULL, which prints the
// heading alone.
void print_matching_formats(char **list) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: Matching formats:", tool_program_name);
  if (list != nullptr)
    for (char **p = list; *p != nullptr; ++p)
      std::fprintf(stderr, " %s", *p);
  std::fputc('\n', stderr);
  std::free(list);
}

namespace {

// Frees the names array, not the strings, so callers pass a freshly obtained list and must not use
// it again.
void print_name_list(const char *name, const char *label, const char *capital_label,
                     const char **names, std::FILE *stream) {
  if (name != nullptr)
    std::fprintf(stream, "%s: %s:", name, label);
  else
    std::fprintf(stream, "%s:", capital_label);
  if (names != nullptr)
    for (const char **p = names; *p != nullptr; ++p)
      std::fprintf(stream, " %s", *p);
  std::fputc('\n', stream);
  std::free(names);
}

}  // namespace

void print_supported_targets(const char *name, std::FILE *stream) {
  print_name_list(name, "supported targets", "Supported targets", oxl_list_target_names(), stream);
}

void print_supported_architectures(const char *name, std::FILE *stream) {
  print_name_list(name, "supported architectures", "Supported architectures",
                  oxl_list_arch_names(), stream);
}

// ---------------------------------------------------------------------------
// The target and architecture table
// ---------------------------------------------------------------------------

namespace {

constexpr int FIRST_ARCH = 2;
constexpr int LAST_ARCH = 86;
// Both ends count, so there are 86 - 2 + 1 = 85 entries; architecture a is kept at accepts[a -
// FIRST_ARCH].
constexpr int ARCH_COUNT = LAST_ARCH - FIRST_ARCH + 1;

struct target_arch_row {
  const char *name;
  bool accepts[ARCH_COUNT];
};

// Shared by the probes of one walk. Here rows counts the rows in use while capacity_bytes measures
// the allocation in bytes, and row stays NULL until the first probe.
struct target_arch_matrix {
  char *temp_path;
  int error;
  int rows;
  std::size_t capacity_bytes;
  target_arch_row *row;
};

const char *endian_text(oxl_byte_order order) {
  switch (order) {
    case OXL_ENDIAN_BIG:
      return "big endian";
    case OXL_ENDIAN_LITTLE:
      return "little endian";
    default:
      return "endianness unknown";
  }
}

bool probe_target_for_matrix(const oxl_target_ops *target, void *data) {
  auto *m = static_cast<target_arch_matrix *>(data);
  std::size_t need = (static_cast<std::size_t>(m->rows) + 1) * sizeof(target_arch_row);
  if (need > m->capacity_bytes) {
    // The first probe allocates 128 rows; when those are full, the next one asks for 2 * 129 =
    // 258.
    std::size_t rows = m->rows < 63 ? 128 : 2 * (static_cast<std::size_t>(m->rows) + 1);
    std::size_t bytes = rows * sizeof(target_arch_row);
    m->row = static_cast<target_arch_row *>(realloc_or_exit(m->row, bytes));
    // realloc leaves the added part undefined. Zeroing it makes every architecture start as not
    // accepted, since the probe only ever stores true.
    std::memset(reinterpret_cast<char *>(m->row) + m->capacity_bytes, 0, bytes - m->capacity_bytes);
    m->capacity_bytes = bytes;
  }
  // The reference is taken after the possible move of the array. The row counts even if the steps
  // below fail.
  target_arch_row &row = m->row[m->rows++];
  row.name = target->name;
  std::printf("%s\n (header %s, data %s)\n", target->name, endian_text(target->header_byteorder),
              endian_text(target->byteorder));
  oxl *handle = oxl_open_for_write(m->temp_path, target->name);
  if (handle == nullptr) {
    report_library_error(m->temp_path);
    m->error = 1;
    return true;
  }
  // A target that answers OXL_E_BAD_OPERATION here is no error: its row stays all false and prints
  // as dashes.
  if (oxl_make_format(handle, OXL_KIND_OBJECT)) {
    for (int arch = FIRST_ARCH; arch <= LAST_ARCH; ++arch) {
      if (handle->xvec->set_architecture != nullptr && handle->xvec->set_architecture(handle, arch, 0)) {
        std::printf("  %s\n", oxl_arch_mach_label(arch, 0));
        row.accepts[arch - FIRST_ARCH] = true;
      }
    }
  } else if (oxl_last_error() != OXL_E_BAD_OPERATION) {
    report_library_error(target->name);
    m->error = 1;
  }
  oxl_close_handle_no_write(handle);
  return m->error != 0;
}

}  // namespace

int print_target_arch_matrix() {
  std::printf("OXL header file version %s\n", OXL_RELEASE_TEXT);
  target_arch_matrix m{};
  m.temp_path = temp_file_create(nullptr);
  oxl_each_target(probe_target_for_matrix, &m);
  // The trial file is needed only during the walk, so it is removed before the error check and
  // goes on both paths.
  if (m.temp_path != nullptr) {
    unlink(m.temp_path);
    std::free(m.temp_path);
  }
  if (m.error != 0) {
    std::free(m.row);
    return m.error;
  }
  int label_width = 0;
  // Labels of "UNKNOWN!" count towards the width too, although their lines are skipped below.
  for (int arch = FIRST_ARCH; arch <= LAST_ARCH; ++arch)
    label_width = std::max(label_width, static_cast<int>(std::strlen(oxl_arch_mach_label(arch, 0))));
  int columns = 0;
  if (const char *env = std::getenv("COLUMNS"))
    columns = std::atoi(env);
  // An unset COLUMNS, a zero and text that is not a number all end up as 80.
  if (columns == 0)
    columns = 80;
  for (int first = 0; first < m.rows;) {
    int space = columns - label_width - 1;
    int last = first;
    // Testing after the first name puts at least one target in each block, so the outer loop
    // advances even on a very narrow terminal. With 80 columns and labels 20 wide, space starts at
    // 59; names of 12 characters take 13 each, so four fit and leave 7.
    do {
      space -= static_cast<int>(std::strlen(m.row[last].name)) + 1;
      ++last;
    } while (last < m.rows &&
             space - static_cast<int>(std::strlen(m.row[last].name)) - 1 >= 0);
    // Pads by the label width plus its following blank, so that the names start above their
    // columns.
    std::printf("\n%*s", label_width + 1, " ");
    for (int r = first; r < last; ++r)
      std::printf("%s ", m.row[r].name);
    std::putchar('\n');
    for (int arch = FIRST_ARCH; arch <= LAST_ARCH; ++arch) {
      const char *label = oxl_arch_mach_label(arch, 0);
      if (std::strcmp(label, "UNKNOWN!") == 0)
        continue;
      std::printf("%*s ", label_width, label);
      for (int r = first; r < last; ++r) {
        // Dashes as long as the name keep the later columns aligned.
        if (m.row[r].accepts[arch - FIRST_ARCH])
          std::fputs(m.row[r].name, stdout);
        else
          for (std::size_t i = std::strlen(m.row[r].name); i > 0; --i)
            std::putchar('-');
        if (r + 1 < last)
          std::putchar(' ');
      }
      std::putchar('\n');
    }
    first = last;
  }
  std::free(m.row);
  return m.error;
}
