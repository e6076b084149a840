// Finding the source position of an address (or of a symbol) in the parsed
// DWARF 2-5 data, parsing further units only as far as needed.
#include <algorithm>
#include <cstring>

#include "objlib/dwarf/dwarf2_reader.h"

// Answers which line and function cover an address, and where a named symbol at an address was
// declared. Both searches try units already parsed, then have next_unit_to_try parse more, one at
// a time, until one answers or none is left. Within a unit, functions are found through a sorted
// table built on first use. An address lookup also leaves the innermost inlined call in
// stash->inliner_chain, from which dwarf2_inliner_step walks outward, so the steps must follow the
// lookup they belong to.
static bool range_list_contains(const dwarf2_range *list, std::uint64_t address) {
  if (list->high == 0) return false;
  for (const dwarf2_range *r = list; r != nullptr; r = r->next)
    if (r->low <= address && address < r->high) return true;
  return false;
}

// The size of the smallest range of LIST holding ADDRESS, or 0.
static std::uint64_t smallest_range_holding(const dwarf2_range *list, std::uint64_t address) {
  std::uint64_t best = 0;
  if (list->high == 0) return 0;
  for (const dwarf2_range *r = list; r != nullptr; r = r->next) {
    if (r->low <= address && address < r->high) {
      std::uint64_t size = r->high - r->low;
      if (best == 0 || size < best) best = size;
    }
  }
  return best;
}

// Each function with ranges gets one entry, from its lowest low to its highest high. Sorting by
// low and turning high into a running maximum lets find_function bisect even though inlined calls
// nest inside other functions.
static void build_function_lookup(comp_unit *unit) {
  auto &table = unit->function_lookup;
  table.reserve(unit->functions.size());
  for (std::uint32_t i = 0; i < unit->functions.size(); i++) {
    dwarf2_function_record *fn = unit->functions[i];
    if (fn->ranges.high == 0) continue;
    dwarf2_function_lookup_entry e{fn, fn->ranges.low, fn->ranges.high, i, DWARF2_SPAN_UNKNOWN};
    for (const dwarf2_range *r = fn->ranges.next; r != nullptr; r = r->next) {
      e.low = std::min(e.low, r->low);
      e.high = std::max(e.high, r->high);
    }
    // The span must be taken here, before the running maximum overwrites high. Wider functions
    // keep DWARF2_SPAN_UNKNOWN and are judged by their ranges alone.
    if (e.high >= e.low && e.high - e.low < DWARF2_SPAN_UNKNOWN) e.span = static_cast<std::uint32_t>(e.high - e.low);
    table.push_back(e);
  }
  std::sort(table.begin(), table.end(), [](const dwarf2_function_lookup_entry &a, const dwarf2_function_lookup_entry &b) {
    if (a.low != b.low) return a.low < b.low;
    if (a.high != b.high) return a.high < b.high;
    return a.index < b.index;
  });
  // Entries [0x100,0x400), [0x120,0x140) and [0x500,0x520) end up with highs 0x400, 0x400 and
  // 0x520: never falling, as the bisection needs.
  std::uint64_t running = 0;
  for (auto &e : table) {
    running = std::max(running, e.high);
    e.high = running;
  }
}

static dwarf2_function_record *find_function(comp_unit *unit, std::uint64_t address) {
  if (unit->functions.empty()) return nullptr;
  if (unit->function_lookup.empty()) build_function_lookup(unit);
  const auto &table = unit->function_lookup;
  if (table.empty() || table.back().high <= address) return nullptr;
  // Every entry before this one ends at or below ADDRESS. With highs 0x400, 0x400 and 0x520,
  // address 0x450 lands on the third entry, whose low of 0x500 ends the loop at once.
  auto it = std::upper_bound(table.begin(), table.end(), address,
                             [](std::uint64_t a, const dwarf2_function_lookup_entry &e) { return a < e.high; });
  dwarf2_function_record *best = nullptr;
  std::uint64_t best_size = 0;
  std::uint32_t best_index = 0;
  for (; it != table.end() && it->low <= address; ++it) {
    // For 0x300, an entry at 0x120 with span 0x20 is passed over, as the distance is 0x1e0. The
    // loop condition keeps the subtraction from wrapping.
    if (it->span != DWARF2_SPAN_UNKNOWN && address - it->low >= it->span) continue;
    std::uint64_t size = smallest_range_holding(&it->function->ranges, address);
    // The entry may span gaps between the function's ranges, and ADDRESS may fall in one.
    if (size == 0) continue;
    // On equal sizes the later DIE (the more deeply inlined call) wins.
    if (best == nullptr || size < best_size || (size == best_size && it->index > best_index)) {
      best = it->function;
      best_size = size;
      best_index = it->index;
    }
  }
  return best;
}

// Needs the sequences sorted by low and the rows of each sorted by address. ANSWER is written only
// on success.
static bool find_line(dwarf2_line_table *table, std::uint64_t address, dwarf2_line_answer *answer) {
  const auto &seqs = table->sequences;
  auto sit = std::upper_bound(seqs.begin(), seqs.end(), address,
                              [](std::uint64_t a, const dwarf2_line_sequence &s) { return a < s.low; });
  if (sit == seqs.begin()) return false;
  const dwarf2_line_sequence &seq = *std::prev(sit);
  if (!(seq.low <= address && address < seq.high)) return false;
  const dwarf2_line_row *first = table->rows.data() + seq.first_row;
  const dwarf2_line_row *last = first + seq.row_count;
  // Stepping back from here gives the last row at or below ADDRESS: among rows at 0x10, 0x14, 0x14
  // and 0x20, address 0x16 gets the second 0x14.
  const dwarf2_line_row *r = std::upper_bound(first, last, address,
                                              [](std::uint64_t a, const dwarf2_line_row &row) { return a < row.address; });
  if (r == first) return false;
  --r;
  // A row covers the bytes up to the next row's address, so the sequence's final row covers none.
  if (r == last - 1 || r->end_sequence) return false;
  answer->file = line_table_file_path(table, r->file);
  answer->line = r->line;
  answer->discriminator = r->discriminator;
  return true;
}

// A type unit describes types only; its DW_AT_stmt_list names the line
// program of the code units, which must answer for the code themselves.
static bool is_type_unit(const comp_unit *unit) {
  return unit->unit_type == DW_UT_type || unit->unit_type == DW_UT_split_type;
}

// Either a line or a function counts as an answer; the missing half is left null or zero. Decoding
// comes first because both searches read what it fills in.
bool comp_unit_address_lookup(comp_unit *unit, std::uint64_t address, dwarf2_line_answer *answer) {
  if (is_type_unit(unit) || !comp_unit_ensure_decoded(unit)) return false;
  dwarf2_function_record *fn = find_function(unit, address);
  answer->function = fn;
  if (fn != nullptr && fn->tag == DW_TAG_inlined_subroutine) unit->stash->inliner_chain = fn;
  bool line = find_line(unit->line_table, address, answer);
  if (!line) {
    answer->file = nullptr;
    answer->line = 0;
    answer->discriminator = 0;
  }
  return line || fn != nullptr;
}

// Units whose own ranges (from the unit DIE) exclude the address need not be
// decoded; units that had no ranges must be, since only their line program
// tells what they cover.
static bool unit_may_hold(const comp_unit *unit, std::uint64_t address) {
  return unit->ranges.high == 0 || range_list_contains(&unit->ranges, address);
}

// The unit after CHECKED in parse order.  Decoding one unit may parse
// others (to follow a cross-unit reference); those come next, before the
// cursor moves on.
static comp_unit *next_unit_to_try(dwarf2_debug *stash, dwarf2_debug_file *file, comp_unit *checked) {
  // all_units runs newest first, so previous leads to the next newer unit. A null CHECKED means
  // that no unit had been parsed when the caller's loop began.
  comp_unit *unit = checked != nullptr ? checked->previous : file->oldest_unit;
  return unit != nullptr ? unit : stash_comp_unit(stash, file);
}

// Tries the units the trie lists for ADDRESS, then those listed as having no ranges, then newly
// parsed ones; the first to answer ends the search.
bool dwarf2_find_address(dwarf2_debug *stash, std::uint64_t address, dwarf2_line_answer *answer) {
  *answer = dwarf2_line_answer{};
  // Otherwise a lookup that finds no inlined call would leave dwarf2_inliner_step on the chain of
  // an earlier address.
  stash->inliner_chain = nullptr;
  dwarf2_debug_file *file = &stash->f;

  // Each interior node uses up 8 of the 64 address bits, so a path has at most 8 of them and a
  // leaf.
  const address_trie_node *lists[9];
  unsigned nlists = address_trie_lists(file->trie_root, address, lists);
  // All marks are cleared before the search starts, as a unit may be listed under several nodes or
  // with several ranges but should be searched only once.
  for (unsigned l = 0; l < nlists; l++)
    for (std::uint32_t i = 0; i < lists[l]->count; i++) lists[l]->entries[i].unit->visited = false;
  for (unsigned l = 0; l < nlists; l++) {
    for (std::uint32_t i = 0; i < lists[l]->count; i++) {
      const address_trie_entry &e = lists[l]->entries[i];
      if (e.unit->visited || !(e.low <= address && address < e.high)) continue;
      e.unit->visited = true;
      if (comp_unit_address_lookup(e.unit, address, answer)) return true;
    }
  }

  for (comp_unit **link = &file->units_without_ranges; *link != nullptr;) {
    comp_unit *unit = *link;
    // A unit that has gained ranges since it was listed is unlinked. LINK itself stays put, since
    // it now leads to the following unit.
    if (unit->ranges.high != 0) {
      *link = unit->next_without_ranges;
      continue;
    }
    if (comp_unit_address_lookup(unit, address, answer)) return true;
    link = &unit->next_without_ranges;
  }

  for (comp_unit *checked = file->all_units;;) {
    comp_unit *unit = next_unit_to_try(stash, file, checked);
    if (unit == nullptr) break;
    // Set before the continue below, or the same unit would come back forever.
    checked = unit;
    if (unit->error || !unit_may_hold(unit, address)) continue;
    if (comp_unit_address_lookup(unit, address, answer)) return true;
  }
  *answer = dwarf2_line_answer{};
  return false;
}

// For a function, the match with the smallest range holding ADDRESS wins. For a variable it is the
// first match at exactly ADDRESS, so an address inside an array does not find the array.
static bool comp_unit_symbol_lookup(comp_unit *unit, const char *symbol_name, bool is_function,
                                    std::uint64_t address, const char **file, std::uint32_t *line) {
  if (!comp_unit_ensure_decoded(unit)) return false;
  if (is_function) {
    const dwarf2_function_record *best = nullptr;
    std::uint64_t best_size = 0;
    for (const dwarf2_function_record *fn : unit->functions) {
      // The record's name need only occur within the symbol's: "bar" matches "_ZN3foo3barEv".
      if (fn->decl_table == nullptr || fn->name == nullptr || std::strstr(symbol_name, fn->name) == nullptr) continue;
      std::uint64_t size = smallest_range_holding(&fn->ranges, address);
      if (size != 0 && (best == nullptr || size < best_size)) {
        best = fn;
        best_size = size;
      }
    }
    if (best == nullptr) return false;
    *file = dwarf2_function_decl_file(best);
    *line = best->decl_line;
    return true;
  }
  for (const dwarf2_variable_record *var : unit->variables) {
    if (var->address != address || var->local || var->table == nullptr || var->name == nullptr ||
        std::strstr(symbol_name, var->name) == nullptr)
      continue;
    *file = line_table_file_path(var->table, var->file);
    *line = var->line;
    return true;
  }
  return false;
}

// Adds the units parsed since the last call, oldest first, and returns at once when there are
// none. The tables' keys are views of the records' names, so those strings must outlive the
// tables.
static bool fill_name_tables(dwarf2_debug *stash) {
  dwarf2_debug_file *file = &stash->f;
  if (file->all_units == nullptr || file->all_units == stash->last_hashed_unit) return true;
  comp_unit *unit = stash->last_hashed_unit != nullptr ? stash->last_hashed_unit->previous : file->oldest_unit;
  for (; unit != nullptr; unit = unit->previous) {
    // One undecodable unit turns the tables off, as they would be incomplete; dwarf2_find_symbol
    // then walks the units instead.
    if (!comp_unit_ensure_decoded(unit)) {
      stash->name_table_state = 2;
      return false;
    }
    for (dwarf2_function_record *fn : unit->functions)
      if (fn->name != nullptr) stash->function_table[fn->name].push_back(fn);
    for (dwarf2_variable_record *var : unit->variables)
      if (!var->local && var->table != nullptr && var->name != nullptr) stash->variable_table[var->name].push_back(var);
    unit->hashed = true;
  }
  stash->last_hashed_unit = file->all_units;
  return true;
}

// The name must match in full here, unlike the substring test of comp_unit_symbol_lookup.
static bool lookup_in_name_tables(dwarf2_debug *stash, const char *symbol_name, bool is_function,
                                  std::uint64_t address, const char **file, std::uint32_t *line) {
  if (is_function) {
    auto it = stash->function_table.find(symbol_name);
    if (it == stash->function_table.end()) return false;
    const dwarf2_function_record *best = nullptr;
    std::uint64_t best_size = 0;
    for (const dwarf2_function_record *fn : it->second) {
      std::uint64_t size = smallest_range_holding(&fn->ranges, address);
      if (size != 0 && (best == nullptr || size < best_size)) {
        best = fn;
        best_size = size;
      }
    }
    if (best == nullptr) return false;
    *file = dwarf2_function_decl_file(best);
    *line = best->decl_line;
    return true;
  }
  auto it = stash->variable_table.find(symbol_name);
  if (it == stash->variable_table.end()) return false;
  for (const dwarf2_variable_record *var : it->second) {
    if (var->address != address) continue;
    *file = line_table_file_path(var->table, var->file);
    *line = var->line;
    return true;
  }
  return false;
}

// Lookups by symbol first walk the units; after this many of them the name
// tables pay for themselves.
static constexpr int name_table_threshold = 100;

bool dwarf2_find_symbol(dwarf2_debug *stash, const char *symbol_name, bool is_function, std::uint64_t address,
                        const char **file, std::uint32_t *line) {
  *file = nullptr;
  *line = 0;
  if (stash->name_table_state == 0) {
    // The first 100 lookups raise the count from 0 to 100, and the next one builds the tables.
    // State 1 is set before the fill so that a failure can change it to 2.
    if (stash->symbol_lookup_count >= name_table_threshold) {
      stash->name_table_state = 1;
      fill_name_tables(stash);
    } else {
      stash->symbol_lookup_count++;
    }
  }
  if (stash->name_table_state == 1) {
    // Units may have been parsed since the last lookup. The state is tested again because a failed
    // fill sets it to 2, and the walk below then serves this same call.
    fill_name_tables(stash);
    if (stash->name_table_state == 1 && lookup_in_name_tables(stash, symbol_name, is_function, address, file, line))
      return true;
  }
  if (stash->name_table_state != 1) {
    for (comp_unit *unit = stash->f.all_units; unit != nullptr; unit = unit->next) {
      if (is_function && unit->error) continue;
      // Unit ranges describe code, so they can rule out a function but say nothing about where a
      // variable lies.
      if (is_function && unit->ranges.high != 0 && unit->line_table != nullptr &&
          !range_list_contains(&unit->ranges, address))
        continue;
      if (comp_unit_symbol_lookup(unit, symbol_name, is_function, address, file, line)) return true;
    }
  }
  for (comp_unit *checked = stash->f.all_units;;) {
    comp_unit *unit = next_unit_to_try(stash, &stash->f, checked);
    if (unit == nullptr) break;
    checked = unit;
    if (is_function && (unit->error || !unit_may_hold(unit, address))) continue;
    if (comp_unit_symbol_lookup(unit, symbol_name, is_function, address, file, line)) return true;
  }
  *file = nullptr;
  *line = 0;
  return false;
}

// With g inlined into f and f into main, starting at g, the first step reports f and the line of
// the call to g, the second main and the call to f, and the third returns false.
bool dwarf2_inliner_step(dwarf2_debug *stash, const char **file, const char **function, std::uint32_t *line) {
  dwarf2_function_record *fn = stash->inliner_chain;
  if (fn == nullptr || fn->caller == nullptr) return false;
  *file = dwarf2_function_call_file(fn);
  *function = fn->caller->name;
  *line = fn->call_line;
  stash->inliner_chain = fn->caller;
  return true;
}
