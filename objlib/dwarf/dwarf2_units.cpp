// Compilation units: abbreviation tables (parsed once per offset) and the
// lazy, one-unit-at-a-time parsing of .debug_info unit headers and unit DIEs.
#include <algorithm>
#include <cstring>

#include "objlib/dwarf/dwarf2_reader.h"

// Turns .debug_info into comp_unit objects, one per call. stash_comp_unit reads the header at
// file->cursor, gets the abbreviation table through read_abbrevs, decodes the unit DIE, records
// its address ranges, links the unit into the file's lists and moves the cursor to the next
// header. The info section must be loaded beforehand, while .debug_abbrev is loaded on demand. A
// unit that cannot be parsed sends the cursor to the section's end, so units parsed earlier stay
// available but no more are read.
const dwarf2_abbrev *dwarf2_abbrev_table::find_sparse(std::uint32_t number) const {
  auto it = sparse.find(number);
  return it == sparse.end() ? nullptr : &abbrevs[it->second];
}

static bool abbrev_table_has(const dwarf2_abbrev_table *table, std::uint32_t number) {
  return table->find(number) != nullptr;
}

// In a dense table number N sits at index N - 1, so no map is needed. With 1, 2 and then 5, the
// third call sees 5 != 3, maps 1 and 2 to indexes 0 and 1, and from then on every addition goes
// into the map too. The caller checks for duplicates first.
static void abbrev_table_add(dwarf2_abbrev_table *table, const dwarf2_abbrev &abbrev) {
  if (table->dense && abbrev.number != table->abbrevs.size() + 1) {
    // Numbering is not 1, 2, 3 ...: index the ones so far by number.
    table->dense = false;
    for (std::uint32_t i = 0; i < table->abbrevs.size(); i++) table->sparse.emplace(table->abbrevs[i].number, i);
  }
  if (!table->dense) table->sparse.emplace(abbrev.number, static_cast<std::uint32_t>(table->abbrevs.size()));
  table->abbrevs.push_back(abbrev);
}

// Writes the plan by which a DIE of ABBREV is stepped over when nothing
// reads it, when every one of its forms has a step; runs of fixed sizes
// become one step each.  An abbreviation without a plan has none written.
static void add_step_plan(dwarf2_abbrev_table *table, dwarf2_abbrev *abbrev) {
  abbrev->has_plan = false;
  for (std::uint32_t i = 0; i < abbrev->spec_count; i++)
    if (dwarf2_form_step(table->specs[abbrev->first_spec + i].form) == DWARF2_STEP_NONE) return;
  std::vector<std::uint8_t> &steps = table->steps;
  abbrev->first_step = static_cast<std::uint32_t>(steps.size());
  // Starts closed so that this plan's first size is not added to the last step of the previous
  // abbreviation, which sits just before it in the same array.
  bool run_open = false;
  for (std::uint32_t i = 0; i < abbrev->spec_count; i++) {
    std::uint8_t step = dwarf2_form_step(table->specs[abbrev->first_spec + i].form);
    // Values below DWARF2_STEP_OFFSET are byte counts; from there up they are codes that need a
    // step of their own and end the run.
    if (step >= DWARF2_STEP_OFFSET) {
      steps.push_back(step);
      run_open = false;
    } else if (run_open && steps.back() + step < DWARF2_STEP_OFFSET) {
      // Sizes 4, 2 and 8 become a single 14, as long as the sum stays below DWARF2_STEP_OFFSET; a
      // larger sum would read as a code, so a new step is begun instead. Zero-size forms add
      // nothing.
      steps.back() = static_cast<std::uint8_t>(steps.back() + step);
    } else if (step != 0) {
      steps.push_back(step);
      run_open = true;
    }
  }
  abbrev->step_count = static_cast<std::uint32_t>(steps.size()) - abbrev->first_step;
  abbrev->has_plan = true;
}

// The abbreviation table at OFFSET of the file's .debug_abbrev, shared by
// every unit that names that offset.
static const dwarf2_abbrev_table *read_abbrevs(dwarf2_debug *stash, dwarf2_debug_file *file, std::uint64_t offset) {
  auto it = file->abbrev_cache.find(offset);
  if (it != file->abbrev_cache.end()) return it->second.get();

  dwarf2_section_data *sec = nullptr;
  if (!dwarf2_load_section(stash, file, DWARF2_ROW_ABBREV, offset, &sec)) return nullptr;
  auto table = std::make_unique<dwarf2_abbrev_table>();
  // Room for a typical unit's table, so that it is not regrown many times.
  table->abbrevs.reserve(128);
  table->specs.reserve(512);
  table->steps.reserve(256);
  const std::uint8_t *end = sec->data + sec->size;
  const std::uint8_t *p = sec->data + offset;
  std::uint64_t number = dwarf2_read_uleb(&p, end);
  while (number != 0) {
    dwarf2_abbrev abbrev{};
    abbrev.number = static_cast<std::uint32_t>(number);
    abbrev.tag = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
    abbrev.role = dwarf2_role_of_tag(abbrev.tag);
    abbrev.has_children = p < end ? *p++ != 0 : false;
    abbrev.first_spec = static_cast<std::uint32_t>(table->specs.size());
    for (;;) {
      std::uint64_t name = dwarf2_read_uleb(&p, end);
      std::uint64_t form = dwarf2_read_uleb(&p, end);
      std::int64_t implicit_const = -1;
      // The constant lies in the abbreviation itself, so it must be consumed here, or the next
      // name would be read from its bytes.
      if (form == DW_FORM_implicit_const) implicit_const = dwarf2_read_sleb(&p, end);
      if (name == 0) break;
      table->specs.push_back(dwarf2_attr_spec{static_cast<std::uint32_t>(name), static_cast<std::uint32_t>(form),
                                              implicit_const});
      if (p >= end) break;
    }
    abbrev.spec_count = static_cast<std::uint32_t>(table->specs.size()) - abbrev.first_spec;
    add_step_plan(table.get(), &abbrev);
    dwarf2_mark_unseen_record(table.get(), &abbrev);
    // The first of two entries with the same number wins; the later one's specs stay in the array
    // without an entry pointing at them.
    if (!abbrev_table_has(table.get(), abbrev.number)) abbrev_table_add(table.get(), abbrev);
    if (p >= end) break;
    number = dwarf2_read_uleb(&p, end);
    // The table of another unit may follow without a terminator.
    if (abbrev_table_has(table.get(), static_cast<std::uint32_t>(number))) break;
  }
  const dwarf2_abbrev_table *result = table.get();
  file->abbrev_cache.emplace(offset, std::move(table));
  return result;
}

// Finds the last unit starting at or before the offset, then checks its end. With units [0, 0x50)
// and [0x50, 0x90), offset 0x50 gives the second and 0x90 gives null. Only units parsed so far are
// searched, so null can also mean that the offset lies further on.
comp_unit *dwarf2_unit_holding(dwarf2_debug_file *file, std::uint64_t info_offset) {
  // Units are parsed in .debug_info order, so the array is sorted by start.
  auto &units = file->units;
  auto it = std::upper_bound(units.begin(), units.end(), info_offset,
                             [](std::uint64_t off, const std::unique_ptr<comp_unit> &u) { return off < u->start; });
  if (it == units.begin()) return nullptr;
  comp_unit *unit = std::prev(it)->get();
  return info_offset < unit->end ? unit : nullptr;
}

// "host.:/dir" names a directory on a remote host; keep only the path.
static const char *strip_host_prefix(const char *dir) {
  const char *colon = std::strchr(dir, ':');
  // "build.:/src" gives "/src", while "C:/src" has no dot before its colon and is kept whole.
  // Testing colon != dir first keeps colon[-1] inside the string.
  if (colon != nullptr && colon != dir && colon[-1] == '.' && colon[1] == '/') return colon + 1;
  return dir;
}

// Makes the next stash_comp_unit call return null at its first test; units already parsed are left
// alone.
static void stop_parsing(dwarf2_debug_file *file) { file->cursor = file->info.size; }

// Applies one attribute of the unit DIE.  DEFERRED says it comes from the
// second round (index forms resolved once the whole DIE was read).
static bool apply_unit_attribute(comp_unit *unit, std::uint32_t tag, const dwarf2_attribute &attr, bool deferred,
                                 std::uint64_t *low, std::uint64_t *high, bool *high_absolute) {
  dwarf2_debug *stash = unit->stash;
  bool integer = deferred || form_holds_integer(attr.form);
  switch (attr.name) {
    case DW_AT_name:
      if (form_holds_string(attr.form)) unit->name = attr.str;
      break;
    case DW_AT_stmt_list:
      if (integer) {
        unit->has_line_program = true;
        unit->line_offset = attr.u;
      }
      break;
    case DW_AT_low_pc:
      if (integer) {
        *low = attr.u;
        if (tag == DW_TAG_compile_unit) unit->base_address = attr.u;
      }
      break;
    case DW_AT_high_pc:
      // An address form gives the end itself; other integer forms give a length, which
      // stash_comp_unit adds to low once both are known.
      if (integer) {
        *high = attr.u;
        *high_absolute = attr.form == DW_FORM_addr || form_is_address_index(attr.form);
      }
      break;
    case DW_AT_language:
      if (integer) unit->language = static_cast<std::uint32_t>(attr.u);
      break;
    case DW_AT_comp_dir:
      if (form_holds_string(attr.form)) {
        unit->comp_dir = attr.str == nullptr ? nullptr : strip_host_prefix(attr.str);
      } else {
        dwarf2_error(stash, "DWARF error: DW_AT_comp_dir attribute encountered with a non-string form");
        unit->comp_dir = nullptr;
      }
      break;
    case DW_AT_str_offsets_base:
      unit->str_offsets_base = attr.u;
      unit->has_str_offsets_base = true;
      break;
    case DW_AT_addr_base:
      unit->addr_base = attr.u;
      unit->has_addr_base = true;
      break;
    case DW_AT_rnglists_base:
      unit->rnglists_base = attr.u;
      unit->has_rnglists_base = true;
      break;
    default:
      break;
  }
  return true;
}

comp_unit *stash_comp_unit(dwarf2_debug *stash, dwarf2_debug_file *file) {
  if (file->info.data == nullptr || file->cursor >= file->info.size) return nullptr;
  bool be = stash->big_endian;
  const std::uint8_t *info = file->info.data;
  const std::uint8_t *info_end = info + file->info.size;
  const std::uint64_t header_start = file->cursor;
  const std::uint8_t *p = info + header_start;

  unsigned offset_size = 4;
  std::uint64_t length = dwarf2_read_fixed(be, 4, &p, info_end);
  // 0xffffffff announces a 64-bit unit: the real length follows in 8 bytes, and offsets inside the
  // unit are 8 bytes wide as well.
  if (length == 0xffffffff) {
    if (info_end - p < 8) {
      stop_parsing(file);
      return nullptr;
    }
    length = dwarf2_read_fixed(be, 8, &p, info_end);
    offset_size = 8;
  } else if (length == 0) {
    // IRIX-style 64-bit units put a zero word before the real length.
    length = dwarf2_read_fixed(be, 4, &p, info_end);
    offset_size = 8;
  }
  std::uint64_t remaining = static_cast<std::uint64_t>(info_end - p);
  // The length is compared with the bytes left before unit_end is formed, so that pointer cannot
  // run past the section. Two bytes are the least that can hold the version.
  if (length == 0 || length > remaining || length < 2) {
    stop_parsing(file);
    return nullptr;
  }
  // The length counts from after the length field: a unit at 0x100 with a 4-byte length of 0x7c
  // ends at 0x180, where the next header is expected.
  const std::uint8_t *unit_end = p + length;
  std::uint64_t end_offset = static_cast<std::uint64_t>(unit_end - info);

  unsigned version = static_cast<unsigned>(dwarf2_read_fixed(be, 2, &p, unit_end));
  if (version < 2 || version > 5) {
    // Version 0 ends parsing quietly; other unsupported numbers are reported.
    if (version != 0) {
      dwarf2_error(stash,
                   "DWARF error: found dwarf version '%u', this reader only handles version 2, 3, 4 and 5 "
                   "information",
                   version);
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
    }
    stop_parsing(file);
    return nullptr;
  }

  std::uint64_t abbrev_offset = 0;
  unsigned addr_size = 0;
  std::uint8_t unit_type = DW_UT_compile;
  if (version < 5) {
    abbrev_offset = dwarf2_read_fixed(be, offset_size, &p, unit_end);
    addr_size = static_cast<unsigned>(dwarf2_read_fixed(be, 1, &p, unit_end));
  } else {
    unit_type = static_cast<std::uint8_t>(dwarf2_read_fixed(be, 1, &p, unit_end));
    addr_size = static_cast<unsigned>(dwarf2_read_fixed(be, 1, &p, unit_end));
    abbrev_offset = dwarf2_read_fixed(be, offset_size, &p, unit_end);
    if (unit_type == DW_UT_type) {
      // These reads only step over the type signature and type offset, so that p reaches the unit
      // DIE.
      dwarf2_read_fixed(be, 8, &p, unit_end);
      dwarf2_read_fixed(be, offset_size, &p, unit_end);
    } else if (unit_type == DW_UT_skeleton) {
      dwarf2_read_fixed(be, 8, &p, unit_end);
    }
  }

  if (addr_size > 8) {
    dwarf2_error(stash, "DWARF error: found address size '%u', this reader can not handle sizes greater than '%u'",
                 addr_size, 8u);
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    stop_parsing(file);
    return nullptr;
  }
  if (addr_size != 2 && addr_size != 4 && addr_size != 8) {
    dwarf2_error(stash,
                 "DWARF error: found address size '%u', this reader can only handle address sizes '2', '4' and "
                 "'8'",
                 addr_size);
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    stop_parsing(file);
    return nullptr;
  }

  const dwarf2_abbrev_table *abbrevs = read_abbrevs(stash, file, abbrev_offset);
  if (abbrevs == nullptr) {
    stop_parsing(file);
    return nullptr;
  }

  std::uint32_t number = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, unit_end));
  if (number == 0) {
    stop_parsing(file);
    return nullptr;
  }
  const dwarf2_abbrev *abbrev = abbrevs->find(number);
  if (abbrev == nullptr) {
    dwarf2_error(stash, "DWARF error: could not find abbrev number %u", number);
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    stop_parsing(file);
    return nullptr;
  }

  auto owned = std::make_unique<comp_unit>();
  comp_unit *unit = owned.get();
  // A unit given up after some of its ranges reached the address trie must
  // outlive the trie's references: it is kept, marked as failed.
  auto give_up = [&]() -> comp_unit * {
    unit->error = true;
    file->failed_units.push_back(std::move(owned));
    stop_parsing(file);
    return nullptr;
  };
  // Set before the attributes are read, because read_attribute_by_form is given the unit, and the
  // width of a form such as DW_FORM_addr depends on it.
  unit->version = static_cast<int>(version);
  unit->unit_type = unit_type;
  unit->addr_size = static_cast<std::uint8_t>(addr_size);
  unit->offset_size = static_cast<std::uint8_t>(offset_size);
  unit->abbrevs = abbrevs;
  unit->end = end_offset;
  unit->stash = stash;
  unit->file = file;
  unit->start = header_start;

  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool high_absolute = false;
  bool have_ranges = false;
  dwarf2_attribute ranges_attr{};
  std::vector<dwarf2_attribute> deferred;
  for (std::uint32_t i = 0; i < abbrev->spec_count; i++) {
    const dwarf2_attr_spec &spec = abbrevs->specs[abbrev->first_spec + i];
    dwarf2_attribute attr{};
    attr.name = spec.name;
    p = read_attribute_by_form(&attr, spec.form, spec.implicit_const, unit, p, unit_end);
    if (p == nullptr) {
      return give_up();
    }
    // A DIE may put an index form ahead of the base it needs, say DW_AT_name before
    // DW_AT_str_offsets_base. Such attributes wait until the loop has seen every attribute.
    if ((form_is_string_index(attr.form) && !unit->has_str_offsets_base) ||
        (form_is_address_index(attr.form) && !unit->has_addr_base)) {
      deferred.push_back(attr);
      continue;
    }
    if (attr.name == DW_AT_ranges) {
      // Read once the whole DIE is known: the list's base address and
      // DW_AT_rnglists_base may come after it.
      if (form_holds_integer(attr.form) || attr.form == DW_FORM_rnglistx) {
        ranges_attr = attr;
        have_ranges = true;
      }
      continue;
    }
    apply_unit_attribute(unit, abbrev->tag, attr, false, &low, &high, &high_absolute);
  }
  for (dwarf2_attribute &attr : deferred) {
    if (form_is_address_index(attr.form)) {
      // With no base in the whole DIE, an address becomes 0 and a string becomes null.
      attr.u = unit->has_addr_base ? dwarf2_address_at_index(unit, attr.u) : 0;
    } else {
      attr.str = unit->has_str_offsets_base ? dwarf2_string_at_index(unit, attr.u) : nullptr;
    }
    if (attr.name == DW_AT_ranges) continue;
    apply_unit_attribute(unit, abbrev->tag, attr, true, &low, &high, &high_absolute);
  }

  if (have_ranges) {
    std::uint64_t offset = 0;
    // An offset that cannot be worked out just leaves the list out; a list that fails to read
    // abandons the unit.
    if (dwarf2_ranges_offset(unit, &ranges_attr, &offset) &&
        !dwarf2_read_range_list(unit, &unit->ranges, &file->trie_root, offset)) {
      return give_up();
    }
  }
  // A low of 0x1000 with a length of 0x40 gives a high of 0x1040; an absolute 0x1040 stays as it
  // is. This must follow the deferred round, which may still supply low.
  if (!high_absolute) high += low;
  if (high != 0 && !comp_unit_add_range(unit, &unit->ranges, &file->trie_root, low, high)) {
    return give_up();
  }

  unit->first_child = static_cast<std::uint64_t>(p - info);

  if (!file->units.empty() && file->units.back()->end > unit->start) {
    // Units are read strictly in sequence; an overlap would be our bug.
    return give_up();
  }
  // The all_units list runs from newest to oldest. After A and then B, it points to B, B->next is
  // A, A->previous is B and oldest_unit is still A.
  if (file->all_units != nullptr)
    file->all_units->previous = unit;
  else
    file->oldest_unit = unit;
  unit->next = file->all_units;
  file->all_units = unit;
  // A high of 0 is taken to mean that no range was recorded, and puts the unit on a second list as
  // well.
  if (unit->ranges.high == 0) {
    unit->next_without_ranges = file->units_without_ranges;
    file->units_without_ranges = unit;
  }
  // Appending only after the overlap test keeps the array sorted for the search in
  // dwarf2_unit_holding. Moving the owner leaves the comp_unit itself in place, so the list links
  // and the returned pointer stay valid.
  file->units.push_back(std::move(owned));
  file->cursor = end_offset;
  return unit;
}
