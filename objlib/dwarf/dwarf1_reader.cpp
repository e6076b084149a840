// DWARF 1: compilation units from ".debug", line tables from ".line".
#include "objlib/dwarf/dwarf1_reader.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint16_t TAG_compile_unit = 0x0011;
constexpr std::uint16_t AT_sibling = 0x0012;
constexpr std::uint16_t AT_name = 0x0038;
constexpr std::uint16_t AT_stmt_list = 0x0106;
constexpr std::uint16_t AT_low_pc = 0x0111;
constexpr std::uint16_t AT_high_pc = 0x0121;
// Larger than any offset the section can hold, so it cannot be mistaken for the place of a real
// child.
constexpr std::uint64_t no_child = ~static_cast<std::uint64_t>(0);

// The low four bits of an attribute code give the form of its value: AT_name is 0x0038, and 0x0038
// & 0xf is 8, FORM_STRING. This is how a DIE is walked without abbreviations.
enum : unsigned {
  FORM_ADDR = 1,
  FORM_REF = 2,
  FORM_BLOCK2 = 3,
  FORM_BLOCK4 = 4,
  FORM_DATA2 = 5,
  FORM_DATA4 = 6,
  FORM_DATA8 = 7,
  FORM_STRING = 8,
};

// Does no bounds check, so callers first make sure that size bytes are there. The bytes 12 34 give
// 0x1234 when be is set and 0x3412 otherwise.
std::uint64_t get(bool be, const std::uint8_t *p, unsigned size) {
  std::uint64_t v = 0;
  if (be) {
    for (unsigned i = 0; i < size; i++) v = (v << 8) | p[i];
  } else {
    for (unsigned i = size; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}

bool is_function_tag(std::uint16_t tag) {
  return tag == 0x0003 || tag == 0x0006 || tag == 0x0014 || tag == 0x001d;
}

}  // namespace

// Only the two section buffers come from malloc and need freeing here; units, rows and functions
// live in the arena member.
dwarf1_debug::~dwarf1_debug() {
  std::free(debug_data);
  std::free(line_data);
}

// Fills die from the bytes at offset, leaving zero or null for whatever is absent. False means
// that the length is impossible or a block runs past the DIE, and die may then be partly filled.
bool dwarf1_parse_die(const dwarf1_debug *state, std::uint64_t offset, dwarf1_die *die) {
  *die = dwarf1_die{};
  bool be = state->big_endian;
  // Testing the offset first keeps the subtraction from wrapping below zero.
  if (offset > state->debug_size || state->debug_size - offset < 4) return false;
  const std::uint8_t *start = state->debug_data + offset;
  std::uint64_t left = state->debug_size - offset;
  std::uint32_t length = static_cast<std::uint32_t>(get(be, start, 4));
  // The length counts its own four bytes. Refusing less than 5 also ensures that a walk which adds
  // the length moves forward.
  if (length < 5 || length > left) return false;
  die->length = length;
  if (length == 5) return true;
  die->tag = static_cast<std::uint16_t>(get(be, start + 4, 2));
  // A length of 6 or 7 has room for the tag but not for an attribute code after it.
  if (length < 8) return true;
  const std::uint8_t *p = start + 6;
  const std::uint8_t *end = start + length;
  while (end - p >= 2) {
    std::uint16_t attr = static_cast<std::uint16_t>(get(be, p, 2));
    p += 2;
    switch (attr & 0xf) {
      case FORM_ADDR:
      case FORM_REF:
      case FORM_DATA4:
        if (end - p >= 4) {
          std::uint64_t v = get(be, p, 4);
          if (attr == AT_low_pc) die->low = v;
          else if (attr == AT_high_pc) die->high = v;
          else if (attr == AT_sibling) die->sibling = v;
          else if (attr == AT_stmt_list) {
            die->line_offset = v;
            die->has_line_table = true;
          }
        }
        // A value cut short sets no field and moves p to the end, which finishes the loop without
        // failing the DIE.
        p += end - p >= 4 ? 4 : end - p;
        break;
      case FORM_BLOCK2: {
        if (end - p < 2) return false;
        std::uint64_t n = get(be, p, 2);
        // The count is compared with the bytes left after the count itself, before p moves, so p
        // never passes end.
        if (n > static_cast<std::uint64_t>(end - p - 2)) return false;
        p += 2 + n;
        break;
      }
      case FORM_BLOCK4: {
        if (end - p < 4) return false;
        std::uint64_t n = get(be, p, 4);
        if (n > static_cast<std::uint64_t>(end - p - 4)) return false;
        p += 4 + n;
        break;
      }
      case FORM_DATA2:
        p += end - p >= 2 ? 2 : end - p;
        break;
      case FORM_DATA8:
        p += end - p >= 8 ? 8 : end - p;
        break;
      case FORM_STRING: {
        const void *nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
        // The name is not copied: it points into debug_data and lives as long as that buffer. A
        // string with no NUL inside the DIE is ignored, since reading it would run on into the
        // next one.
        if (attr == AT_name && nul != nullptr) die->name = reinterpret_cast<const char *>(p);
        p = nul == nullptr ? end : static_cast<const std::uint8_t *>(nul) + 1;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Loads ".line" once for all units, then decodes this unit's table into arena rows. False means
// that the section could not be loaded or memory ran out.
static bool read_rows(dwarf1_debug *state, dwarf1_unit *unit) {
  if (state->line_data == nullptr) {
    if (state->env == nullptr || state->env->load_line == nullptr ||
        !state->env->load_line(state, &state->line_data, &state->line_size))
      return false;
  }
  bool be = state->big_endian;
  std::uint64_t off = unit->line_offset;
  // Returning true with no rows still lets dwarf1_unit_lookup search the functions.
  if (off > state->line_size || state->line_size - off < 8) return true;  // tried again next time
  const std::uint8_t *table = state->line_data + off;
  std::uint64_t total = get(be, table, 4);
  std::uint64_t base = get(be, table + 4, 4);
  // The stated length includes the 8-byte header, and each row takes 10 bytes: a total of 38 gives
  // (38 - 8) / 10 = 3 rows.
  std::uint64_t count = total < 8 ? 0 : (total - 8) / 10;
  // The stated length may promise far more rows than the section holds:
  // only rows whose bytes are really there are counted and allocated.
  std::uint64_t present = (state->line_size - off - 8) / 10;
  if (count > present) count = present;
  // At least one row is allocated even for an empty table, because a non-null rows is what marks
  // the table as read.
  unit->rows = state->arena.make_array<dwarf1_row>(count == 0 ? 1 : count);
  if (unit->rows == nullptr) return false;
  for (std::uint64_t i = 0; i < count; i++) {
    const std::uint8_t *e = table + 8 + 10 * i;
    unit->rows[i].line = static_cast<std::uint32_t>(get(be, e, 4));
    // A row is a 4-byte line, two bytes that are skipped, and a 4-byte address relative to the
    // base in the header.
    unit->rows[i].address = base + get(be, e + 6, 4);
  }
  unit->row_count = count;
  return true;
}

// Follows sibling links from the unit's first child, so functions nested inside other DIEs are not
// collected. Each one is put at the head of the list, which leaves the last one read first.
static bool read_functions(dwarf1_debug *state, dwarf1_unit *unit) {
  std::uint64_t pos = unit->first_child;
  while (pos < state->debug_size) {
    dwarf1_die die;
    if (!dwarf1_parse_die(state, pos, &die)) return false;
    if (is_function_tag(die.tag)) {
      dwarf1_function *fn = state->arena.make<dwarf1_function>();
      if (fn == nullptr) return false;
      fn->name = die.name;
      fn->low = die.low;
      fn->high = die.high;
      fn->next = unit->functions;
      unit->functions = fn;
    }
    // A sibling that does not lead forward would revisit DIEs for ever.
    if (die.sibling == 0 || die.sibling <= pos) break;
    pos = die.sibling;
  }
  return true;
}

static bool dwarf1_unit_lookup(dwarf1_debug *state, dwarf1_unit *unit, std::uint64_t address, const char **file,
                               const char **function, unsigned *line) {
  // A unit without a line table answers nothing, not even a function name.
  if (!(unit->low <= address && address < unit->high) || !unit->has_line_table) return false;
  if (unit->rows == nullptr && !read_rows(state, unit)) return false;
  // A separate flag is needed because a unit without functions keeps a null list even after it was
  // read.
  if (!unit->functions_read && unit->first_child != no_child) {
    if (!read_functions(state, unit)) return false;
    unit->functions_read = true;
  }
  bool found_line = false;
  for (std::uint64_t i = 0; i + 1 < unit->row_count; i++) {
    if (unit->rows[i].address <= address && address < unit->rows[i + 1].address) {
      *file = unit->name;
      *line = unit->rows[i].line;
      found_line = true;
      break;
    }
  }
  // A function match alone makes the answer true; file and line then keep the null and 0 set by
  // dwarf1_find_address.
  for (const dwarf1_function *fn = unit->functions; fn != nullptr; fn = fn->next) {
    if (fn->low <= address && address < fn->high) {
      *function = fn->name;
      return true;
    }
  }
  return found_line;
}

// Searches the units already made, then resumes the walk of ".debug" where the last call stopped,
// making units only until one holds the address. The first unit whose range holds it decides the
// answer, even if its lookup finds nothing.
bool dwarf1_find_address(dwarf1_debug *state, std::uint64_t address, const char **file, const char **function,
                         unsigned *line) {
  *file = nullptr;
  *function = nullptr;
  *line = 0;
  if (state->unusable) return false;
  for (dwarf1_unit *unit = state->units; unit != nullptr; unit = unit->next)
    if (unit->low <= address && address < unit->high)
      return dwarf1_unit_lookup(state, unit, address, file, function, line);

  while (state->next_die < state->debug_size) {
    std::uint64_t pos = state->next_die;
    dwarf1_die die;
    // next_die has not moved yet, so later calls stop at this same DIE, while units made before it
    // still answer.
    if (!dwarf1_parse_die(state, pos, &die)) return false;
    std::uint64_t after = pos + die.length;
    // Only a sibling beyond this DIE moves the walk on; anything else would
    // make it go round for ever.
    state->next_die = (die.sibling != 0 && die.sibling > pos) ? die.sibling : after;
    if (die.tag != TAG_compile_unit) continue;
    // The rows, functions and functions_read fields are not set below, yet lookups test them, so
    // the arena must hand out zeroed objects.
    dwarf1_unit *unit = state->arena.make<dwarf1_unit>();
    if (unit == nullptr) return false;
    unit->name = die.name;
    unit->low = die.low;
    unit->high = die.high;
    unit->has_line_table = die.has_line_table;
    unit->line_offset = die.line_offset;
    // Children lie between the end of this DIE and its sibling. For a DIE at 0 with length 0x30
    // and sibling 0x200 they start at 0x30; a sibling at 0x30 would mean that there are none.
    unit->first_child =
        (die.sibling != 0 && after < state->debug_size && die.sibling != after) ? after : no_child;
    unit->next = state->units;
    state->units = unit;
    if (unit->low <= address && address < unit->high)
      return dwarf1_unit_lookup(state, unit, address, file, function, line);
  }
  return false;
}
