// The DWARF 2-5 reader's own records and routines.  Everything here works on
// byte spans handed in through a small table of environment operations, so
// the reader can be driven by an object-file handle (dwarf2_handle.cpp) or
// directly by tests that feed it dumped debug sections.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "objlib/dwarf/dwarf_arena.h"
#include "objlib/dwarf/dwarf_constants.h"
#include "objlib/dwarf/dwarf_section_names.h"

struct dwarf2_debug;
struct dwarf2_debug_file;
struct comp_unit;
struct dwarf2_line_table;

// Rows of the debug-section name table that the reader loads.
enum dwarf2_section_row : unsigned {
  DWARF2_ROW_ABBREV = 0,
  DWARF2_ROW_INFO = 3,
  DWARF2_ROW_ALT_INFO = 4,
  DWARF2_ROW_LINE = 5,
  DWARF2_ROW_RANGES = 11,
  DWARF2_ROW_RNGLISTS = 12,
  DWARF2_ROW_STR = 15,
  DWARF2_ROW_ALT_STR = 16,
  DWARF2_ROW_STR_OFFSETS = 17,
  DWARF2_ROW_ADDR = 18,
  DWARF2_ROW_LINE_STR = 19,
};

// Failures the reader reports; whoever drives it turns them into the
// library's error codes.
enum class dwarf2_failure { invalid_value, no_section_contents, out_of_memory, wrong_format };

// What the reader needs from its surroundings.
struct dwarf2_env_ops {
  // Load one debug section of FILE (row of the name table) into OUT: size
  // + 1 bytes whose last byte is NUL, either a malloc'd buffer or (with
  // map_size set) a private mapping; the reader owns and releases it.  On
  // failure print the message and answer false.
  bool (*load_section)(dwarf2_debug *stash, dwarf2_debug_file *file, unsigned row,
                       struct dwarf2_section_data *out);
  // Make the supplementary (alternate) file available; false when it cannot
  // be found or opened.
  bool (*open_alt_file)(dwarf2_debug *stash);
  // Print one "DWARF error: ..." message.
  void (*message)(dwarf2_debug *stash, const char *fmt, std::va_list ap);
  void (*failure)(dwarf2_debug *stash, dwarf2_failure what);
};

// One loaded debug section: data[size] is always NUL.  A section read into
// the heap has map_size 0; a mapped one is unmapped from map_base.
struct dwarf2_section_data {
  std::uint8_t *data = nullptr;
  std::uint64_t size = 0;
  void *map_base = nullptr;
  std::size_t map_size = 0;
};

struct dwarf2_range {
  dwarf2_range *next;
  std::uint64_t low;
  std::uint64_t high;
};

// One abbreviation: its (attribute, form) pairs live in the table's array.
struct dwarf2_attr_spec {
  std::uint32_t name;
  std::uint32_t form;
  std::int64_t implicit_const;
};

// How a value that nothing reads is stepped over.  A step below
// DWARF2_STEP_OFFSET is that many bytes.
enum : std::uint8_t {
  DWARF2_STEP_OFFSET = 0x40,  // the unit's offset size
  DWARF2_STEP_ADDRESS,        // the unit's address size
  DWARF2_STEP_LEB128,         // one LEB128 number
  DWARF2_STEP_BLOCK1,         // a one-byte length, then that many bytes
  DWARF2_STEP_BLOCK_ULEB,     // a ULEB128 length, then that many bytes
  DWARF2_STEP_STRING,         // up to and with a NUL
  DWARF2_STEP_NONE = 0xff,    // only read_attribute_by_form knows the form
};

// The step of a form, as the plans and the scan's attribute skipping take
// it.
constexpr std::uint8_t dwarf2_form_step_of(std::uint32_t form) {
  switch (form) {
    case DW_FORM_flag_present: case DW_FORM_implicit_const:
      return 0;
    case DW_FORM_data1: case DW_FORM_flag: case DW_FORM_ref1: case DW_FORM_strx1: case DW_FORM_addrx1:
      return 1;
    case DW_FORM_data2: case DW_FORM_ref2: case DW_FORM_strx2: case DW_FORM_addrx2:
      return 2;
    case DW_FORM_strx3: case DW_FORM_addrx3:
      return 3;
    case DW_FORM_data4: case DW_FORM_ref4: case DW_FORM_strx4: case DW_FORM_addrx4:
      return 4;
    case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8:
      return 8;
    case DW_FORM_data16:
      return 16;
    case DW_FORM_sec_offset: case DW_FORM_strp: case DW_FORM_line_strp:
    case DW_FORM_GNU_ref_alt: case DW_FORM_GNU_strp_alt:
      return DWARF2_STEP_OFFSET;
    case DW_FORM_addr:
      return DWARF2_STEP_ADDRESS;
    case DW_FORM_udata: case DW_FORM_sdata: case DW_FORM_ref_udata: case DW_FORM_loclistx:
    case DW_FORM_rnglistx: case DW_FORM_strx: case DW_FORM_addrx:
      return DWARF2_STEP_LEB128;
    case DW_FORM_block1:
      return DWARF2_STEP_BLOCK1;
    case DW_FORM_exprloc: case DW_FORM_block:
      return DWARF2_STEP_BLOCK_ULEB;
    case DW_FORM_string:
      return DWARF2_STEP_STRING;
    default:
      return DWARF2_STEP_NONE;
  }
}

// The same for the forms of DWARF 2-5 by table, as the scan asks it for
// every attribute.
struct dwarf2_form_step_table {
  std::uint8_t step[DW_FORM_addrx4 + 1];
};
inline constexpr dwarf2_form_step_table dwarf2_form_steps = [] {
  dwarf2_form_step_table t{};
  for (std::uint32_t form = 0; form <= DW_FORM_addrx4; form++) t.step[form] = dwarf2_form_step_of(form);
  return t;
}();

inline std::uint8_t dwarf2_form_step(std::uint32_t form) {
  return form <= DW_FORM_addrx4 ? dwarf2_form_steps.step[form] : dwarf2_form_step_of(form);
}

// What the DIE scan makes of a DIE of a tag: a function record, a
// variable record, or nothing.
enum class dwarf2_die_role : std::uint8_t { plain, function, variable };

constexpr dwarf2_die_role dwarf2_role_of_tag(std::uint32_t tag) {
  if (tag == DW_TAG_entry_point || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram)
    return dwarf2_die_role::function;
  if (tag == DW_TAG_member || tag == DW_TAG_variable) return dwarf2_die_role::variable;
  return dwarf2_die_role::plain;
}

// Whether the scan steps over a DIE by its abbreviation's plan: never (it
// makes a record, or has no plan), always, or only once the string
// sections are in (an unseen record named by string indices).
enum class dwarf2_die_step : std::uint8_t { never, always, once_strings_are_in };

// 32 bytes, a power of two: the scan finds the abbreviation of every DIE
// by its number, and the index is then a shift.
struct alignas(32) dwarf2_abbrev {
  std::uint32_t number;
  std::uint32_t tag;
  bool has_children;
  dwarf2_die_role role;
  // Every form of the abbreviation has a step: a DIE of it that nothing
  // reads is stepped over by the plan steps[first_step, +step_count) of
  // the table, runs of fixed sizes joined, instead of form by form.
  bool has_plan;
  // A record of this abbreviation could never be found nor change what is
  // found, and reading what it wants of its attributes does nothing but
  // read: it has no code addresses and follows no reference, a variable
  // cannot be a static one, and no name is looked up in a section that may
  // not be loaded or may refuse the offset.  With a plan, such a DIE is
  // stepped over as if it made no record; a function's record is made after
  // all should an inlined call below it need it as its caller.  When
  // unseen_needs_strings, its names are string indices, which read nothing
  // but the two string sections, and those must be in already.
  bool unseen_record;
  bool unseen_needs_strings;
  // What the scan does with a DIE of this abbreviation, from the four
  // above, so that it asks one thing of most DIEs.
  dwarf2_die_step step_rule;
  std::uint32_t spec_count;
  std::uint32_t first_spec;
  std::uint32_t first_step;
  std::uint32_t step_count;
};
static_assert(sizeof(dwarf2_abbrev) == 32);

// The abbreviations of one offset in .debug_abbrev.  Numbers are normally
// 1, 2, 3 ... in order, so they index the array directly; other numbering
// falls back on a map.
struct dwarf2_abbrev_table {
  std::vector<dwarf2_abbrev> abbrevs;
  std::vector<dwarf2_attr_spec> specs;
  std::vector<std::uint8_t> steps;
  std::unordered_map<std::uint32_t, std::uint32_t> sparse;
  bool dense = true;
  // Asked for every DIE of a unit: the usual numbering is answered inline.
  const dwarf2_abbrev *find(std::uint32_t number) const {
    if (dense) return number - 1u < abbrevs.size() ? &abbrevs[number - 1u] : nullptr;
    return find_sparse(number);
  }
  const dwarf2_abbrev *find_sparse(std::uint32_t number) const;
};

// One decoded attribute value.  Strings and blocks point into section data.
struct dwarf2_attribute {
  std::uint32_t name;
  std::uint32_t form;
  std::uint64_t u;               // integer value (or the index of an unresolved index form)
  const char *str;               // string forms
  const std::uint8_t *block;     // block forms
  std::uint32_t block_len;
};

struct dwarf2_line_row {
  std::uint64_t address;
  std::uint32_t line;
  std::uint32_t discriminator;
  std::uint32_t file;            // file register, or DWARF2_NO_FILE
  std::uint8_t op_index;
  std::uint8_t end_sequence;
};
static_assert(sizeof(dwarf2_line_row) == 24);

inline constexpr std::uint32_t DWARF2_NO_FILE = 0xffffffffu;

struct dwarf2_line_sequence {
  std::uint64_t low;
  std::uint64_t high;            // address of the sequence's last row
  std::uint32_t first_row;       // index into the table's row array
  std::uint32_t row_count;
  std::uint32_t input_position;  // order of appearance, for a stable sort
};

struct dwarf2_file_entry {
  const char *name;
  std::uint32_t dir;
  std::uint32_t mtime;
  std::uint32_t size;
};

struct dwarf2_line_table {
  dwarf2_debug *stash = nullptr;
  bool dwarf5_numbering = false;
  const char *comp_dir = nullptr;
  std::vector<const char *> dirs;
  std::vector<dwarf2_file_entry> files;
  std::vector<dwarf2_line_row> rows;
  std::vector<dwarf2_line_sequence> sequences;
  // Joined paths, made on first use and kept for the table's life.
  std::vector<char *> path_cache;
  ~dwarf2_line_table();
};

struct dwarf2_function_record {
  dwarf2_function_record *caller;
  const char *name;
  dwarf2_line_table *call_table;
  dwarf2_line_table *decl_table;
  std::uint32_t call_file;
  std::uint32_t decl_file;
  std::uint32_t call_line;
  std::uint32_t decl_line;
  std::uint32_t tag;
  bool linkage_name;
  dwarf2_range ranges;
  std::uint64_t die_offset;
};

struct dwarf2_variable_record {
  const char *name;
  dwarf2_line_table *table;
  std::uint32_t file;
  std::uint32_t line;
  std::uint32_t tag;
  bool local;
  std::uint64_t address;
  std::uint64_t die_offset;
};

struct dwarf2_function_lookup_entry {
  dwarf2_function_record *function;
  std::uint64_t low;
  std::uint64_t high;
  std::uint32_t index;
  // The function's own largest high less low (high is made a running
  // maximum), or DWARF2_SPAN_UNKNOWN when that does not fit: an address at
  // or beyond low + span lies in none of its ranges, which is then known
  // without reading the record.
  std::uint32_t span;
};
static_assert(sizeof(dwarf2_function_lookup_entry) == 32);
inline constexpr std::uint32_t DWARF2_SPAN_UNKNOWN = 0xffffffffu;

struct comp_unit {
  comp_unit *next = nullptr;                 // next older unit
  comp_unit *next_without_ranges = nullptr;
  comp_unit *previous = nullptr;             // next newer unit
  dwarf2_range ranges{};
  const char *name = nullptr;
  const dwarf2_abbrev_table *abbrevs = nullptr;
  std::uint32_t language = 0;
  bool error = false;
  const char *comp_dir = nullptr;
  bool has_line_program = false;
  bool scanned = false;
  std::uint64_t start = 0;                   // offsets in the .debug_info data
  std::uint64_t line_offset = 0;
  std::uint64_t first_child = 0;
  std::uint64_t end = 0;
  dwarf2_line_table *line_table = nullptr;
  std::vector<dwarf2_function_record *> functions;   // DIE order
  std::vector<dwarf2_function_lookup_entry> function_lookup;
  std::vector<dwarf2_variable_record *> variables;   // DIE order
  dwarf2_debug *stash = nullptr;
  dwarf2_debug_file *file = nullptr;
  int version = 0;
  std::uint8_t unit_type = 0;
  std::uint8_t addr_size = 0;
  std::uint8_t offset_size = 0;
  std::uint64_t base_address = 0;
  bool hashed = false;
  bool visited = false;
  bool has_addr_base = false;
  bool has_str_offsets_base = false;
  bool has_rnglists_base = false;
  std::uint64_t addr_base = 0;
  std::uint64_t str_offsets_base = 0;
  std::uint64_t rnglists_base = 0;
};

// A node of the per-file address trie.  A leaf (children NULL) lists
// (unit, range) entries.  An interior node has 256 children, each covering
// 8 bits less of the address; ranges that span three or more of its
// children are listed on the interior node itself instead of in every
// child, so that one wide range costs a few entries, not thousands.
struct address_trie_entry {
  comp_unit *unit;
  std::uint64_t low;
  std::uint64_t high;
};

struct address_trie_node {
  std::uint32_t room;   // capacity of entries
  std::uint32_t count;
  address_trie_entry *entries;
  address_trie_node **children;  // NULL for a leaf
};

struct dwarf2_debug_file {
  void *handle = nullptr;          // the object-file handle, opaque here
  void *symbols = nullptr;
  bool is_alt = false;
  std::uint64_t cursor = 0;        // offset of the next unit header in info
  dwarf2_section_data info, abbrev, line, str, str_offsets, addr, line_str, ranges, rnglists;
  comp_unit *all_units = nullptr;  // newest first
  comp_unit *units_without_ranges = nullptr;
  comp_unit *oldest_unit = nullptr;
  std::vector<std::unique_ptr<comp_unit>> units;  // parse order = ascending start
  std::vector<std::unique_ptr<comp_unit>> failed_units;
  dwarf2_line_table *shared_line_table = nullptr;
  std::unordered_map<std::uint64_t, std::unique_ptr<dwarf2_abbrev_table>> abbrev_cache;
  address_trie_node *trie_root = nullptr;
};

// Per-handle reader state.
struct dwarf2_debug {
  const dwarf2_env_ops *env = nullptr;
  void *env_context = nullptr;
  const dwarf_debug_section *section_names = dwarf_debug_section_names;
  bool big_endian = false;
  dwarf2_debug_file f;
  dwarf2_debug_file alt_f;
  bool alt_tried = false;
  dwarf2_function_record *inliner_chain = nullptr;
  dwarf_arena arena;
  std::vector<std::unique_ptr<dwarf2_line_table>> line_tables;
  // Name tables for repeated lookups by symbol.
  int symbol_lookup_count = 0;
  unsigned name_table_state = 0;   // 0 not built, 1 built, 2 disabled
  comp_unit *last_hashed_unit = nullptr;
  std::unordered_map<std::string_view, std::vector<dwarf2_function_record *>> function_table;
  std::unordered_map<std::string_view, std::vector<dwarf2_variable_record *>> variable_table;
  // Handle-side bookkeeping kept by dwarf2_handle.cpp.
  std::vector<std::uint64_t> saved_section_vma;
  int adjusted_count = 0;
  struct adjusted_section {
    void *section;
    std::uint64_t assigned;
    std::uint64_t own;
  };
  std::vector<adjusted_section> adjusted_sections;
  std::uint32_t file_id = 0;
  bool close_main_file = false;

  dwarf2_debug();
  ~dwarf2_debug();
  dwarf2_debug(const dwarf2_debug &) = delete;
  dwarf2_debug &operator=(const dwarf2_debug &) = delete;
};

// ---- reporting -------------------------------------------------------------
void dwarf2_error(dwarf2_debug *stash, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dwarf2_fail(dwarf2_debug *stash, dwarf2_failure what);

// ---- state (dwarf2_state.cpp) ------------------------------------------------
// Sets up the files' tries; the caller fills in info data afterwards.
bool dwarf2_init_state(dwarf2_debug *stash);
// Frees what the files cached (sections, units, tables); the record stays.
void dwarf2_release_files(dwarf2_debug *stash);
dwarf2_section_data *dwarf2_section_slot(dwarf2_debug_file *file, unsigned row);
bool dwarf2_load_section(dwarf2_debug *stash, dwarf2_debug_file *file, unsigned row,
                         std::uint64_t offset, dwarf2_section_data **out);

// ---- forms (dwarf2_forms.cpp) -------------------------------------------------
std::uint64_t read_address(const comp_unit *unit, const std::uint8_t **pos, const std::uint8_t *end);
std::uint64_t read_uint24(bool big_endian, const std::uint8_t **pos, const std::uint8_t *end);
std::uint64_t dwarf2_read_fixed(bool big_endian, unsigned size, const std::uint8_t **pos, const std::uint8_t *end);
// LEB128 numbers of any length; the readers below take the usual one-byte
// numbers inline and hand the others to these.
std::uint64_t dwarf2_read_uleb_long(const std::uint8_t **pos, const std::uint8_t *end);
std::int64_t dwarf2_read_sleb_long(const std::uint8_t **pos, const std::uint8_t *end);
inline std::uint64_t dwarf2_read_uleb(const std::uint8_t **pos, const std::uint8_t *end) {
  const std::uint8_t *p = *pos;
  if (p < end && *p < 0x80) {
    *pos = p + 1;
    return *p;
  }
  return dwarf2_read_uleb_long(pos, end);
}
inline std::int64_t dwarf2_read_sleb(const std::uint8_t **pos, const std::uint8_t *end) {
  const std::uint8_t *p = *pos;
  if (p < end && *p < 0x80) {
    *pos = p + 1;
    // Bit 6 is the sign of a one-byte number.
    return (*p & 0x40) != 0 ? static_cast<std::int64_t>(*p) - 0x80 : *p;
  }
  return dwarf2_read_sleb_long(pos, end);
}
// With resolve false, strings and index forms are only stepped over.
const std::uint8_t *read_attribute_by_form(dwarf2_attribute *attr, std::uint32_t form, std::int64_t implicit_const,
                                           comp_unit *unit, const std::uint8_t *pos, const std::uint8_t *end,
                                           bool resolve = true);
const char *dwarf2_string_at_index(comp_unit *unit, std::uint64_t index);
std::uint64_t dwarf2_address_at_index(comp_unit *unit, std::uint64_t index);
// Asked of every attribute value a reader applies: inline.
inline bool form_holds_integer(std::uint32_t form) {
  switch (form) {
    case DW_FORM_addr: case DW_FORM_data2: case DW_FORM_data4: case DW_FORM_data8:
    case DW_FORM_data1: case DW_FORM_flag: case DW_FORM_sdata: case DW_FORM_udata:
    case DW_FORM_ref_addr: case DW_FORM_ref1: case DW_FORM_ref2: case DW_FORM_ref4:
    case DW_FORM_ref8: case DW_FORM_ref_udata: case DW_FORM_sec_offset:
    case DW_FORM_flag_present: case DW_FORM_addrx: case DW_FORM_ref_sig8:
    case DW_FORM_implicit_const: case DW_FORM_addrx1: case DW_FORM_addrx2:
    case DW_FORM_addrx3: case DW_FORM_addrx4: case DW_FORM_GNU_ref_alt:
      return true;
    default:
      return false;
  }
}

inline bool form_holds_string(std::uint32_t form) {
  switch (form) {
    case DW_FORM_string: case DW_FORM_strp: case DW_FORM_strx: case DW_FORM_line_strp:
    case DW_FORM_strx1: case DW_FORM_strx2: case DW_FORM_strx3: case DW_FORM_strx4:
    case DW_FORM_GNU_strp_alt:
      return true;
    default:
      return false;
  }
}

inline bool form_is_string_index(std::uint32_t form) {
  return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
}

inline bool form_is_address_index(std::uint32_t form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}

// Sets ABBREV's unseen_record and unseen_needs_strings from its tag, its
// attributes and their forms (dwarf2_functions.cpp, beside what the scan
// reads of each record).
void dwarf2_mark_unseen_record(const dwarf2_abbrev_table *table, dwarf2_abbrev *abbrev);

// ---- units (dwarf2_units.cpp) ------------------------------------------------
comp_unit *stash_comp_unit(dwarf2_debug *stash, dwarf2_debug_file *file);
comp_unit *dwarf2_unit_holding(dwarf2_debug_file *file, std::uint64_t info_offset);

// ---- line programs (dwarf2_lines.cpp) ------------------------------------------
bool comp_unit_ensure_line_table(comp_unit *unit);
bool comp_unit_ensure_decoded(comp_unit *unit);
// The joined path of a file number; "<unknown>" for a bad number.  The
// string belongs to the table.
const char *line_table_file_path(dwarf2_line_table *table, std::uint32_t file);

// ---- functions, variables, ranges (dwarf2_functions.cpp) -----------------------
bool scan_unit_for_symbols(comp_unit *unit);
std::uint32_t language_mangling_style(std::uint32_t language);
bool dwarf2_read_range_list(comp_unit *unit, dwarf2_range *list, address_trie_node **trie,
                            std::uint64_t offset);
bool comp_unit_add_range(comp_unit *unit, dwarf2_range *list, address_trie_node **trie,
                         std::uint64_t low, std::uint64_t high);
// Offset in .debug_rnglists of a DW_AT_ranges value of the given form.
bool dwarf2_ranges_offset(comp_unit *unit, const dwarf2_attribute *attr, std::uint64_t *offset);
const char *dwarf2_function_call_file(const dwarf2_function_record *fn);
const char *dwarf2_function_decl_file(const dwarf2_function_record *fn);

// ---- address trie (dwarf2_address_trie.cpp) ------------------------------------
address_trie_node *address_trie_new_leaf(dwarf_arena *arena, std::uint32_t room);
address_trie_node *address_trie_insert(dwarf_arena *arena, address_trie_node *node, std::uint64_t base,
                                       unsigned depth, comp_unit *unit, std::uint64_t low, std::uint64_t high);
// The entry lists that may hold ADDRESS: the leaf's first, then those of
// the interior nodes above it, deepest first.  Answers how many it stored.
unsigned address_trie_lists(const address_trie_node *root, std::uint64_t address,
                            const address_trie_node *out[9]);

// ---- lookups (dwarf2_lookup.cpp) -------------------------------------------------
struct dwarf2_line_answer {
  const char *file;
  std::uint32_t line;
  std::uint32_t discriminator;
  dwarf2_function_record *function;
};
bool comp_unit_address_lookup(comp_unit *unit, std::uint64_t address, dwarf2_line_answer *answer);
// Address mode: find the position of ADDRESS in the main file, parsing
// further units as needed.  Sets the inline chain.
bool dwarf2_find_address(dwarf2_debug *stash, std::uint64_t address, dwarf2_line_answer *answer);
// Symbol mode: the declaration position of a symbol at ADDRESS.
bool dwarf2_find_symbol(dwarf2_debug *stash, const char *symbol_name, bool is_function, std::uint64_t address,
                        const char **file, std::uint32_t *line);
// One step up the inline chain of the last address lookup.
bool dwarf2_inliner_step(dwarf2_debug *stash, const char **file, const char **function, std::uint32_t *line);
