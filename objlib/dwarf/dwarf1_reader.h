// The DWARF 1 reader: ".debug" DIEs and ".line" tables of older
// toolchains, read lazily.  The core works on the two section buffers; the
// handle-facing entry points live in dwarf1_handle.cpp.
#pragma once

#include <cstdint>

#include "objlib/dwarf/dwarf_arena.h"

struct dwarf1_row {
  std::uint64_t address;
  std::uint32_t line;
};

struct dwarf1_function {
  dwarf1_function *next;
  const char *name;
  std::uint64_t low;
  std::uint64_t high;
};

struct dwarf1_unit {
  dwarf1_unit *next;
  const char *name;
  std::uint64_t low;
  std::uint64_t high;
  bool has_line_table;
  bool functions_read;
  std::uint64_t line_offset;
  std::uint64_t first_child;   // offset in .debug, or ~0 for none
  std::uint64_t row_count;
  dwarf1_row *rows;
  dwarf1_function *functions;
};

struct dwarf1_debug;

struct dwarf1_env_ops {
  // Reads ".line" into a malloc'd buffer; false when it is missing or
  // cannot be read.
  bool (*load_line)(dwarf1_debug *state, std::uint8_t **data, std::uint64_t *size);
};

struct dwarf1_debug {
  const dwarf1_env_ops *env = nullptr;
  void *handle = nullptr;
  void *symbols = nullptr;
  bool big_endian = false;
  bool unusable = false;          // no ".debug": every lookup answers false
  dwarf1_unit *units = nullptr;   // newest first
  std::uint8_t *debug_data = nullptr;
  std::uint64_t debug_size = 0;
  std::uint8_t *line_data = nullptr;
  std::uint64_t line_size = 0;
  std::uint64_t next_die = 0;
  dwarf_arena arena;

  dwarf1_debug() = default;
  dwarf1_debug(const dwarf1_debug &) = delete;
  dwarf1_debug &operator=(const dwarf1_debug &) = delete;
  ~dwarf1_debug();
};

// A parsed DIE.
struct dwarf1_die {
  std::uint32_t length;
  std::uint64_t sibling;
  std::uint64_t low;
  std::uint64_t high;
  std::uint64_t line_offset;
  const char *name;
  bool has_line_table;
  std::uint16_t tag;
};

bool dwarf1_parse_die(const dwarf1_debug *state, std::uint64_t offset, dwarf1_die *die);
bool dwarf1_find_address(dwarf1_debug *state, std::uint64_t address, const char **file, const char **function,
                         unsigned *line);
