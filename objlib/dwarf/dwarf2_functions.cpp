// Functions, variables and address ranges of a unit: the DIE scan, the
// following of references to abstract instances and declarations, and range
// lists of DWARF 2-4 (.debug_ranges) and DWARF 5 (.debug_rnglists).
#include <cstring>

#include "objlib/dwarf/dwarf2_reader.h"

std::uint32_t language_mangling_style(std::uint32_t language) {
  switch (language) {
    case 0x04: case 0x19: case 0x1a: case 0x21: case 0x2a: case 0x2b: case 0x3a:
      return 0x4000;
    case 0x03: case 0x0d: case 0x2e: case 0x2f:
      return 0x8000;
    case 0x0b:
      return 0x4;
    case 0x13:
      return 0x10000;
    case 0x1c: case 0x9000:
      return 0x20000;
    case 0x01: case 0x02: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0c: case 0x0f:
    case 0x12: case 0x1d: case 0x2c: case 0x2d: case 0x31: case 0x3e: case 0x3f: case 0x8001:
    case 0x8004: case 0x8006: case 0x8007: case 0x8765:
      return 0;
    default:
      return 0x100;
  }
}

const char *dwarf2_function_call_file(const dwarf2_function_record *fn) {
  if (fn->call_table == nullptr) return nullptr;
  return line_table_file_path(fn->call_table, fn->call_file);
}

const char *dwarf2_function_decl_file(const dwarf2_function_record *fn) {
  if (fn->decl_table == nullptr) return nullptr;
  return line_table_file_path(fn->decl_table, fn->decl_file);
}

// ---- ranges ------------------------------------------------------------------

static bool add_to_range_list(comp_unit *unit, dwarf2_range *list, address_trie_node **trie, std::uint64_t low,
                              std::uint64_t high) {
  dwarf_arena *arena = &unit->stash->arena;
  if (trie != nullptr) {
    address_trie_node *root = address_trie_insert(arena, *trie, 0, 0, unit, low, high);
    if (root == nullptr) {
      dwarf2_fail(unit->stash, dwarf2_failure::out_of_memory);
      return false;
    }
    *trie = root;
  }
  if (list->high == 0) {
    list->low = low;
    list->high = high;
    return true;
  }
  for (dwarf2_range *r = list; r != nullptr; r = r->next) {
    if (r->high == low) {
      r->high = high;
      return true;
    }
  }
  for (dwarf2_range *r = list; r != nullptr; r = r->next) {
    if (r->low == high) {
      r->low = low;
      return true;
    }
  }
  dwarf2_range *node = arena->make<dwarf2_range>();
  if (node == nullptr) {
    dwarf2_fail(unit->stash, dwarf2_failure::out_of_memory);
    return false;
  }
  node->low = low;
  node->high = high;
  node->next = list->next;
  list->next = node;
  return true;
}

bool comp_unit_add_range(comp_unit *unit, dwarf2_range *list, address_trie_node **trie, std::uint64_t low,
                         std::uint64_t high) {
  if (low == high) return true;
  return add_to_range_list(unit, list, trie, low, high);
}

bool dwarf2_ranges_offset(comp_unit *unit, const dwarf2_attribute *attr, std::uint64_t *offset) {
  if (attr->form != DW_FORM_rnglistx) {
    *offset = attr->u;
    return true;
  }
  // DWARF 5, 7.29: a range-list index selects an entry of the offset table
  // that follows the .debug_rnglists header; its value is relative to the
  // unit's DW_AT_rnglists_base, which by default points just past the
  // first header.
  dwarf2_section_data *sec = nullptr;
  if (!dwarf2_load_section(unit->stash, unit->file, DWARF2_ROW_RNGLISTS, 0, &sec)) return false;
  std::uint64_t base = unit->has_rnglists_base ? unit->rnglists_base : (unit->offset_size == 8 ? 20 : 12);
  std::uint64_t scaled;
  std::uint64_t pos;
  if (__builtin_mul_overflow(attr->u, static_cast<std::uint64_t>(unit->offset_size), &scaled) ||
      __builtin_add_overflow(base, scaled, &pos) || pos > sec->size || sec->size - pos < unit->offset_size)
    return false;
  const std::uint8_t *p = sec->data + pos;
  std::uint64_t rel = dwarf2_read_fixed(unit->stash->big_endian, unit->offset_size, &p, sec->data + sec->size);
  if (__builtin_add_overflow(base, rel, offset)) return false;
  return true;
}

static bool read_ranges_v2(comp_unit *unit, dwarf2_range *list, address_trie_node **trie, std::uint64_t offset) {
  dwarf2_section_data *sec = nullptr;
  if (!dwarf2_load_section(unit->stash, unit->file, DWARF2_ROW_RANGES, 0, &sec)) return false;
  std::uint64_t base = unit->base_address;
  unsigned asize = unit->addr_size;
  if (offset > sec->size || sec->size - offset < 2u * asize) return false;
  const std::uint8_t *p = sec->data + offset;
  const std::uint8_t *end = sec->data + sec->size;
  const std::uint64_t all_ones = asize == 8 ? ~static_cast<std::uint64_t>(0) : (static_cast<std::uint64_t>(1) << (8 * asize)) - 1;
  for (;;) {
    if (static_cast<std::size_t>(end - p) < 2u * asize) return false;
    std::uint64_t first = read_address(unit, &p, end);
    std::uint64_t second = read_address(unit, &p, end);
    if (first == 0 && second == 0) return true;
    // A base-address selection entry: the largest address, then the base.
    if (first == all_ones && second != all_ones) {
      base = second;
      continue;
    }
    if (first == second) continue;
    if (!add_to_range_list(unit, list, trie, first + base, second + base)) return false;
  }
}

static bool read_ranges_v5(comp_unit *unit, dwarf2_range *list, address_trie_node **trie, std::uint64_t offset) {
  dwarf2_section_data *sec = nullptr;
  if (!dwarf2_load_section(unit->stash, unit->file, DWARF2_ROW_RNGLISTS, 0, &sec)) return false;
  if (offset >= sec->size) return false;
  std::uint64_t base = unit->base_address;
  unsigned asize = unit->addr_size;
  const std::uint8_t *p = sec->data + offset;
  const std::uint8_t *end = sec->data + sec->size;
  while (p < end) {
    std::uint8_t kind = *p++;
    switch (kind) {
      case DW_RLE_end_of_list:
        return true;
      // DWARF 5 producers name addresses through .debug_addr indices;
      // clang writes these kinds for every linked program.
      case DW_RLE_base_addressx:
        base = dwarf2_address_at_index(unit, dwarf2_read_uleb(&p, end));
        break;
      case DW_RLE_startx_endx: {
        std::uint64_t a = dwarf2_address_at_index(unit, dwarf2_read_uleb(&p, end));
        std::uint64_t b = dwarf2_address_at_index(unit, dwarf2_read_uleb(&p, end));
        if (a < b && !add_to_range_list(unit, list, trie, a, b)) return false;
        break;
      }
      case DW_RLE_startx_length: {
        std::uint64_t a = dwarf2_address_at_index(unit, dwarf2_read_uleb(&p, end));
        std::uint64_t len = dwarf2_read_uleb(&p, end);
        if (len != 0 && !add_to_range_list(unit, list, trie, a, a + len)) return false;
        break;
      }
      case DW_RLE_offset_pair: {
        std::uint64_t a = dwarf2_read_uleb(&p, end);
        std::uint64_t b = dwarf2_read_uleb(&p, end);
        if (a != b && !add_to_range_list(unit, list, trie, base + a, base + b)) return false;
        break;
      }
      case DW_RLE_base_address:
        if (static_cast<std::size_t>(end - p) < asize) return false;
        base = read_address(unit, &p, end);
        break;
      case DW_RLE_start_end: {
        if (static_cast<std::size_t>(end - p) < 2u * asize) return false;
        std::uint64_t a = read_address(unit, &p, end);
        std::uint64_t b = read_address(unit, &p, end);
        if (a != b && !add_to_range_list(unit, list, trie, a, b)) return false;
        break;
      }
      case DW_RLE_start_length: {
        if (static_cast<std::size_t>(end - p) < asize) return false;
        std::uint64_t a = read_address(unit, &p, end);
        std::uint64_t len = dwarf2_read_uleb(&p, end);
        if (len != 0 && !add_to_range_list(unit, list, trie, a, a + len)) return false;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

bool dwarf2_read_range_list(comp_unit *unit, dwarf2_range *list, address_trie_node **trie, std::uint64_t offset) {
  if (unit->version <= 4) return read_ranges_v2(unit, list, trie, offset);
  return read_ranges_v5(unit, list, trie, offset);
}

// ---- stepping over values -----------------------------------------------------------

// Takes one step over a value that nothing reads, when all of it lies
// before END.  NULL sends the value to read_attribute_by_form, which also
// reports every fault; most DIEs of a program (enumerators, parameters,
// types) are only stepped over, so this is the reader's innermost loop.
static inline const std::uint8_t *take_step(std::uint8_t step, const comp_unit *unit, const std::uint8_t *p,
                                            const std::uint8_t *end) {
  std::size_t n;
  if (step < DWARF2_STEP_OFFSET) {
    n = step;
  } else {
    switch (step) {
      case DWARF2_STEP_OFFSET:
        n = unit->offset_size;
        break;
      case DWARF2_STEP_ADDRESS:
        n = unit->addr_size;
        break;
      case DWARF2_STEP_LEB128:
        for (const std::uint8_t *q = p; q < end; ++q)
          if ((*q & 0x80) == 0) return q + 1;
        return nullptr;
      case DWARF2_STEP_BLOCK1:
        if (p >= end) return nullptr;
        n = std::size_t{1} + *p;
        break;
      case DWARF2_STEP_BLOCK_ULEB: {
        std::uint64_t len = 0;
        unsigned shift = 0;
        const std::uint8_t *q = p;
        for (;; ++q) {
          if (q >= end || shift > 56) return nullptr;
          len |= static_cast<std::uint64_t>(*q & 0x7f) << shift;
          shift += 7;
          if ((*q & 0x80) == 0) break;
        }
        ++q;
        if (len > static_cast<std::uint64_t>(end - q)) return nullptr;
        return q + len;
      }
      case DWARF2_STEP_STRING: {
        if (p >= end) return nullptr;
        const void *nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
        return nul == nullptr ? nullptr : static_cast<const std::uint8_t *>(nul) + 1;
      }
      default:
        return nullptr;
    }
  }
  if (n > static_cast<std::size_t>(end - p)) return nullptr;
  return p + n;
}

// Steps over a whole DIE of ABBREV by its plan; NULL when some value does
// not lie wholly before END, for the form by form walk to report.  Nothing
// is read on the way, so that walk may start again from the DIE's start.
static inline const std::uint8_t *step_over_die(const std::uint8_t *steps, const dwarf2_abbrev *abbrev,
                                                const comp_unit *unit, const std::uint8_t *p,
                                                const std::uint8_t *end) {
  const std::uint8_t *step = steps + abbrev->first_step;
  const std::uint8_t *last = step + abbrev->step_count;
  for (; step < last && p != nullptr; ++step) p = take_step(*step, unit, p, end);
  return p;
}

// Reads the value of one attribute into *A when it is WANTED; otherwise
// steps over it, through the form reader (which reports faults) only when
// its step does not reach.  The position after it, or NULL when it could
// not be read.  Always inline: as a call of its own it costs the scan of a
// record's attributes about a twentieth of its instructions.
static inline __attribute__((always_inline)) const std::uint8_t *pass_attribute(
    const dwarf2_attr_spec &spec, bool wanted, comp_unit *unit, const std::uint8_t *p, const std::uint8_t *end,
    dwarf2_attribute *a) {
  if (!wanted) {
    const std::uint8_t *after = take_step(dwarf2_form_step(spec.form), unit, p, end);
    if (after != nullptr) return after;
  }
  *a = dwarf2_attribute{};
  a->name = spec.name;
  return read_attribute_by_form(a, spec.form, spec.implicit_const, unit, p, end, wanted);
}

// ---- references ------------------------------------------------------------------

struct origin_result {
  const char **name;
  bool *linkage;
  dwarf2_line_table **decl_table;
  std::uint32_t *decl_file;
  std::uint32_t *decl_line;
};

static comp_unit *unit_for_offset(dwarf2_debug *stash, dwarf2_debug_file *file, std::uint64_t offset) {
  comp_unit *unit = dwarf2_unit_holding(file, offset);
  while (unit == nullptr) {
    comp_unit *next = stash_comp_unit(stash, file);
    if (next == nullptr) return nullptr;
    if (offset >= next->start && offset < next->end) unit = next;
  }
  return unit;
}

static bool follow_abstract_origin(comp_unit *unit, const dwarf2_attribute *attr, int recursion,
                                   const origin_result &out) {
  dwarf2_debug *stash = unit->stash;
  if (recursion >= 100) {
    dwarf2_error(stash, "DWARF error: abstract instance recursion detected");
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return false;
  }
  comp_unit *target = unit;
  std::uint64_t die_offset;  // in the target file's .debug_info
  const std::uint8_t *info;
  if (attr->form == DW_FORM_ref_addr) {
    if (attr->u == 0) return true;
    if (attr->u >= unit->file->info.size) {
      dwarf2_error(stash, "DWARF error: invalid abstract instance DIE ref");
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return false;
    }
    die_offset = attr->u;
    if (die_offset < unit->start || die_offset >= unit->end) {
      target = unit_for_offset(stash, unit->file, die_offset);
      if (target == nullptr) {
        dwarf2_error(stash, "DWARF error: unable to locate abstract instance DIE ref %lu",
                     static_cast<unsigned long>(attr->u));
        dwarf2_fail(stash, dwarf2_failure::invalid_value);
        return false;
      }
    }
  } else if (attr->form == DW_FORM_GNU_ref_alt) {
    dwarf2_debug_file *alt = &stash->alt_f;
    dwarf2_section_data *sec = nullptr;
    bool ok = (alt->handle != nullptr || alt->info.data != nullptr ||
               (stash->env->open_alt_file != nullptr && stash->env->open_alt_file(stash))) &&
              dwarf2_load_section(stash, alt, DWARF2_ROW_ALT_INFO, attr->u, &sec);
    if (!ok) {
      dwarf2_error(stash, "DWARF error: unable to read alt ref %lu", static_cast<unsigned long>(attr->u));
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return false;
    }
    die_offset = attr->u;
    target = unit_for_offset(stash, alt, die_offset);
    if (target == nullptr) {
      dwarf2_error(stash, "DWARF error: unable to locate abstract instance DIE ref %lu",
                   static_cast<unsigned long>(attr->u));
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return false;
    }
  } else {
    if (attr->u == 0 || attr->u >= unit->end - unit->start) {
      dwarf2_error(stash, "DWARF error: invalid abstract instance DIE ref");
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return false;
    }
    die_offset = unit->start + attr->u;
  }

  info = target->file->info.data;
  const std::uint8_t *p = info + die_offset;
  const std::uint8_t *end = info + target->end;
  std::uint32_t number = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
  if (number == 0) return true;
  const dwarf2_abbrev *abbrev = target->abbrevs->find(number);
  if (abbrev == nullptr) {
    dwarf2_error(stash, "DWARF error: could not find abbrev number %u", number);
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return false;
  }
  for (std::uint32_t i = 0; i < abbrev->spec_count; i++) {
    const dwarf2_attr_spec &spec = target->abbrevs->specs[abbrev->first_spec + i];
    bool wanted = spec.name == DW_AT_name || spec.name == DW_AT_specification || spec.name == DW_AT_linkage_name ||
                  spec.name == DW_AT_MIPS_linkage_name || spec.name == DW_AT_decl_file ||
                  spec.name == DW_AT_decl_line;
    dwarf2_attribute a;
    p = pass_attribute(spec, wanted, target, p, end, &a);
    if (p == nullptr) return true;
    if (!wanted) continue;
    switch (a.name) {
      case DW_AT_name:
        if (*out.name == nullptr && form_holds_string(a.form) && a.str != nullptr) {
          *out.name = a.str;
          if (language_mangling_style(target->language) == 0) *out.linkage = true;
        }
        break;
      case DW_AT_specification:
        if (form_holds_integer(a.form) && !follow_abstract_origin(target, &a, recursion + 1, out)) return false;
        break;
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        if (form_holds_string(a.form) && a.str != nullptr) {
          *out.name = a.str;
          *out.linkage = true;
        }
        break;
      case DW_AT_decl_file:
        if (!comp_unit_ensure_line_table(target)) return false;
        if (form_holds_integer(a.form)) {
          *out.decl_table = target->line_table;
          *out.decl_file = static_cast<std::uint32_t>(a.u);
        }
        break;
      case DW_AT_decl_line:
        if (form_holds_integer(a.form)) *out.decl_line = static_cast<std::uint32_t>(a.u);
        break;
      default:
        break;
    }
  }
  return true;
}

// The last abbreviation number reported as unknown, so that a unit full of
// one bad number does not print the same message for every DIE.
static thread_local std::uint32_t last_unknown_abbrev = 0xffffffffu;


static bool function_wants(std::uint32_t name) {
  switch (name) {
    case DW_AT_name: case DW_AT_low_pc: case DW_AT_high_pc: case DW_AT_abstract_origin:
    case DW_AT_specification: case DW_AT_decl_file: case DW_AT_decl_line: case DW_AT_ranges:
    case DW_AT_call_file: case DW_AT_call_line: case DW_AT_linkage_name: case DW_AT_MIPS_linkage_name:
      return true;
    default:
      return false;
  }
}

static bool variable_wants(std::uint32_t name) {
  switch (name) {
    case DW_AT_name: case DW_AT_location: case DW_AT_decl_file: case DW_AT_decl_line:
    case DW_AT_external: case DW_AT_specification:
      return true;
    default:
      return false;
  }
}

static bool apply_function_attribute(comp_unit *unit, dwarf2_function_record *fn, const dwarf2_attribute &a,
                                     std::uint64_t *low, std::uint64_t *high, bool *high_absolute) {
  bool integer = form_holds_integer(a.form);
  switch (a.name) {
    case DW_AT_name:
      if (fn->name == nullptr && form_holds_string(a.form) && a.str != nullptr) {
        fn->name = a.str;
        if (language_mangling_style(unit->language) == 0) fn->linkage_name = true;
      }
      break;
    case DW_AT_low_pc:
      if (integer) *low = a.u;
      break;
    case DW_AT_high_pc:
      if (integer) {
        *high = a.u;
        *high_absolute = a.form == DW_FORM_addr || form_is_address_index(a.form);
      }
      break;
    case DW_AT_abstract_origin:
    case DW_AT_specification:
      if (integer) {
        origin_result out{&fn->name, &fn->linkage_name, &fn->decl_table, &fn->decl_file, &fn->decl_line};
        if (!follow_abstract_origin(unit, &a, 0, out)) return false;
      }
      break;
    case DW_AT_decl_file:
      if (integer) {
        fn->decl_table = unit->line_table;
        fn->decl_file = static_cast<std::uint32_t>(a.u);
      }
      break;
    case DW_AT_decl_line:
      if (integer) fn->decl_line = static_cast<std::uint32_t>(a.u);
      break;
    case DW_AT_ranges:
      if (integer || a.form == DW_FORM_rnglistx) {
        std::uint64_t offset = 0;
        if (!dwarf2_ranges_offset(unit, &a, &offset) ||
            !dwarf2_read_range_list(unit, &fn->ranges, &unit->file->trie_root, offset))
          return false;
      }
      break;
    case DW_AT_call_file:
      if (integer) {
        fn->call_table = unit->line_table;
        fn->call_file = static_cast<std::uint32_t>(a.u);
      }
      break;
    case DW_AT_call_line:
      if (integer) fn->call_line = static_cast<std::uint32_t>(a.u);
      break;
    case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name:
      if (form_holds_string(a.form) && a.str != nullptr) {
        fn->name = a.str;
        fn->linkage_name = true;
      }
      break;
    default:
      break;
  }
  return true;
}

static void apply_variable_attribute(comp_unit *unit, dwarf2_variable_record *var, const dwarf2_attribute &a) {
  dwarf2_debug *stash = unit->stash;
  bool integer = form_holds_integer(a.form);
  switch (a.name) {
    case DW_AT_name:
      if (form_holds_string(a.form)) var->name = a.str;
      break;
    case DW_AT_location:
      if ((a.form == DW_FORM_block1 || a.form == DW_FORM_block2 || a.form == DW_FORM_block4 ||
           a.form == DW_FORM_block || a.form == DW_FORM_exprloc) &&
          a.block != nullptr && a.block_len > 0) {
        const std::uint8_t *p = a.block + 1;
        const std::uint8_t *end = a.block + a.block_len;
        if (a.block[0] == DW_OP_addr) {
          var->local = false;
          if (a.block_len == static_cast<std::uint32_t>(unit->addr_size) + 1)
            var->address = dwarf2_read_fixed(stash->big_endian, unit->addr_size, &p, end);
        } else if (a.block[0] == DW_OP_addrx || a.block[0] == DW_OP_GNU_addr_index) {
          // DWARF 5 producers name static addresses through .debug_addr.
          var->local = false;
          std::uint64_t index = dwarf2_read_uleb(&p, end);
          if (p == end && unit->has_addr_base) var->address = dwarf2_address_at_index(unit, index);
        }
      }
      break;
    case DW_AT_decl_file:
      if (integer) {
        var->table = unit->line_table;
        var->file = static_cast<std::uint32_t>(a.u);
      }
      break;
    case DW_AT_decl_line:
      if (integer) var->line = static_cast<std::uint32_t>(a.u);
      break;
    case DW_AT_external:
      if (integer && a.u != 0) var->local = false;
      break;
    case DW_AT_specification:
      if (integer && a.u != 0) {
        bool scratch = false;
        origin_result out{&var->name, &scratch, &var->table, &var->file, &var->line};
        if (!follow_abstract_origin(unit, &a, 0, out))
          dwarf2_error(stash, "DWARF error: could not find variable specification at offset 0x%lx",
                       static_cast<unsigned long>(a.u));
      }
      break;
    default:
      break;
  }
}

// ---- records nobody sees -----------------------------------------------------------

// Whether the value of one wanted attribute is read without touching
// anything but the DIE: the offset string forms and the address indices
// load a section at an offset that may be refused, with a message.
static bool wanted_form_only_reads(std::uint32_t form, bool *needs_strings) {
  switch (form) {
    case DW_FORM_strp: case DW_FORM_line_strp: case DW_FORM_GNU_strp_alt: case DW_FORM_indirect:
    case DW_FORM_addrx: case DW_FORM_addrx1: case DW_FORM_addrx2: case DW_FORM_addrx3: case DW_FORM_addrx4:
      return false;
    case DW_FORM_strx: case DW_FORM_strx1: case DW_FORM_strx2: case DW_FORM_strx3: case DW_FORM_strx4:
      *needs_strings = true;
      return true;
    default:
      return true;
  }
}

static bool is_block_form(std::uint32_t form) {
  return form == DW_FORM_block1 || form == DW_FORM_block2 || form == DW_FORM_block4 || form == DW_FORM_block ||
         form == DW_FORM_exprloc;
}

void dwarf2_mark_unseen_record(const dwarf2_abbrev_table *table, dwarf2_abbrev *abbrev) {
  abbrev->unseen_record = false;
  abbrev->unseen_needs_strings = false;
  abbrev->step_rule = abbrev->has_plan && abbrev->role == dwarf2_die_role::plain ? dwarf2_die_step::always
                                                                                 : dwarf2_die_step::never;
  // A function record is found only by its code addresses, and names its
  // caller; an inlined call always has one.  A variable record is asked
  // for only when it is a static one, which its location or its external
  // flag makes it.
  bool function = abbrev->tag == DW_TAG_subprogram || abbrev->tag == DW_TAG_entry_point;
  bool variable = abbrev->role == dwarf2_die_role::variable;
  if (!abbrev->has_plan || (!function && !variable)) return;
  bool needs_strings = false;
  for (std::uint32_t i = 0; i < abbrev->spec_count; i++) {
    const dwarf2_attr_spec &spec = table->specs[abbrev->first_spec + i];
    if (function) {
      switch (spec.name) {
        case DW_AT_low_pc: case DW_AT_high_pc: case DW_AT_ranges: case DW_AT_abstract_origin:
        case DW_AT_specification:
          return;
        default:
          break;
      }
      if (function_wants(spec.name) && !wanted_form_only_reads(spec.form, &needs_strings)) return;
    } else {
      if (spec.name == DW_AT_external || spec.name == DW_AT_specification) return;
      if (spec.name == DW_AT_location && is_block_form(spec.form)) return;
      if (variable_wants(spec.name) && !wanted_form_only_reads(spec.form, &needs_strings)) return;
    }
  }
  abbrev->unseen_record = true;
  abbrev->unseen_needs_strings = needs_strings;
  abbrev->step_rule = needs_strings ? dwarf2_die_step::once_strings_are_in : dwarf2_die_step::always;
}

// ---- the DIE scan ------------------------------------------------------------------

// Reads the DIE at DIE_START of ABBREV, whose attributes begin at P, into a
// record as ROLE says (none for a plain DIE walked form by form); the
// function record is put in *MADE.  The position after the DIE, or NULL
// when the scan must stop.
static const std::uint8_t *read_record_die(comp_unit *unit, const dwarf2_abbrev *abbrev, dwarf2_die_role role,
                                           const std::uint8_t *die_start, const std::uint8_t *p,
                                           const std::uint8_t *end, dwarf2_function_record *caller,
                                           dwarf2_function_record **made) {
  dwarf_arena *arena = &unit->stash->arena;
  std::uint64_t die_offset = static_cast<std::uint64_t>(die_start - unit->file->info.data) - unit->start;
  dwarf2_function_record *fn = nullptr;
  dwarf2_variable_record *var = nullptr;
  if (role == dwarf2_die_role::function) {
    fn = arena->make<dwarf2_function_record>();
    if (fn == nullptr) return nullptr;
    fn->tag = abbrev->tag;
    fn->die_offset = die_offset;
    fn->call_file = DWARF2_NO_FILE;
    fn->decl_file = DWARF2_NO_FILE;
    fn->caller = caller;
    unit->functions.push_back(fn);
  } else if (role == dwarf2_die_role::variable) {
    var = arena->make<dwarf2_variable_record>();
    if (var == nullptr) return nullptr;
    var->tag = abbrev->tag;
    var->die_offset = die_offset;
    var->local = true;
    var->file = DWARF2_NO_FILE;
    unit->variables.push_back(var);
  }
  *made = fn;

  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool high_absolute = false;
  for (std::uint32_t i = 0; i < abbrev->spec_count; i++) {
    const dwarf2_attr_spec &spec = unit->abbrevs->specs[abbrev->first_spec + i];
    bool wanted = (fn != nullptr && function_wants(spec.name)) || (var != nullptr && variable_wants(spec.name));
    dwarf2_attribute a;
    p = pass_attribute(spec, wanted, unit, p, end, &a);
    if (p == nullptr) return nullptr;
    if (!wanted) continue;
    if (fn != nullptr) {
      if (!apply_function_attribute(unit, fn, a, &low, &high, &high_absolute)) return nullptr;
    } else {
      apply_variable_attribute(unit, var, a);
    }
  }
  if (fn != nullptr) {
    if (!high_absolute) high += low;
    if (high != 0 && !comp_unit_add_range(unit, &fn->ranges, &unit->file->trie_root, low, high)) return nullptr;
  }
  return p;
}

// The innermost function open around the children of a DIE: its record,
// or the start of an unseen function DIE whose record is not made yet.
struct open_function {
  dwarf2_function_record *record;
  const std::uint8_t *unmade;
};

// The record of the function open around the DIEs at DEPTH + 1, made now if
// it was unseen so far; every depth at which the same DIE is open gets the
// record.  NULL with *FAILED set when it cannot be made.
static dwarf2_function_record *record_open_at(comp_unit *unit, std::vector<open_function> &open,
                                              std::size_t depth, bool *failed) {
  const std::uint8_t *start = open[depth].unmade;
  if (start == nullptr) return open[depth].record;
  const std::uint8_t *end = unit->file->info.data + unit->end;
  const std::uint8_t *p = start;
  const dwarf2_abbrev *abbrev = unit->abbrevs->find(static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end)));
  dwarf2_function_record *fn = nullptr;
  if (abbrev == nullptr ||
      read_record_die(unit, abbrev, dwarf2_die_role::function, start, p, end, nullptr, &fn) == nullptr) {
    *failed = true;
    return nullptr;
  }
  for (std::size_t d = depth + 1; d-- > 0 && open[d].unmade == start;) open[d] = open_function{fn, nullptr};
  return fn;
}

bool scan_unit_for_symbols(comp_unit *unit) {
  dwarf2_debug *stash = unit->stash;
  const std::uint8_t *info = unit->file->info.data;
  const std::uint8_t *p = info + unit->first_child;
  const std::uint8_t *end = info + unit->end;
  const dwarf2_debug_file *file = unit->file;
  // The table is complete and never changes once made (reading a record
  // may parse other units, with tables of their own): its arrays are
  // looked at once here rather than for every DIE.
  const dwarf2_abbrev_table *table = unit->abbrevs;
  const dwarf2_abbrev *dense = table->dense ? table->abbrevs.data() : nullptr;
  const std::size_t dense_count = table->abbrevs.size();
  const std::uint8_t *steps = table->steps.data();
  // open[d]: the innermost function open around the children of the DIE
  // at depth d whose children are being read.  A DIE without children
  // leaves it alone.
  std::vector<open_function> open;
  open.reserve(32);
  std::size_t depth = 0;

  for (;;) {
    if (p >= end) return false;
    const std::uint8_t *die_start = p;
    std::uint32_t number = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
    if (number == 0) {
      if (depth == 0) break;
      depth--;
      continue;
    }
    const dwarf2_abbrev *abbrev;
    if (dense != nullptr)
      abbrev = number - 1u < dense_count ? dense + (number - 1u) : nullptr;
    else
      abbrev = table->find_sparse(number);
    if (abbrev == nullptr) {
      if (number != last_unknown_abbrev) {
        last_unknown_abbrev = number;
        dwarf2_error(stash, "DWARF error: could not find abbrev number %u", number);
      }
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return false;
    }
    // Nothing of a DIE that makes no record is read: one with a plan is
    // stepped over whole.  One that runs out goes the form by form way,
    // which reports where, and makes the record it would have made.
    bool step = abbrev->step_rule == dwarf2_die_step::always ||
                (abbrev->step_rule == dwarf2_die_step::once_strings_are_in &&
                 (!unit->has_str_offsets_base || (file->str.data != nullptr && file->str_offsets.data != nullptr)));
    const std::uint8_t *next = step ? step_over_die(steps, abbrev, unit, p, end) : nullptr;
    open_function here{nullptr, nullptr};
    if (next != nullptr) {
      p = next;
      if (!abbrev->has_children) continue;
      if (abbrev->role == dwarf2_die_role::function) here.unmade = die_start;
    } else {
      dwarf2_function_record *caller = nullptr;
      if (abbrev->tag == DW_TAG_inlined_subroutine && depth > 0 && abbrev->role == dwarf2_die_role::function) {
        bool failed = false;
        caller = record_open_at(unit, open, depth - 1, &failed);
        if (failed) return false;
      }
      p = read_record_die(unit, abbrev, abbrev->role, die_start, p, end, caller, &here.record);
      if (p == nullptr) return false;
      if (!abbrev->has_children) continue;
    }
    if (here.record == nullptr && here.unmade == nullptr && depth > 0) here = open[depth - 1];
    if (depth >= open.size()) open.resize(depth + 1);
    open[depth] = here;
    depth++;
  }
  return true;
}
