// Line-number programs of DWARF 2-5: header, directory and file tables, the
// state machine, and the sorted sequences of rows the lookups search.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/dwarf/dwarf2_reader.h"

// Decodes a unit's line program on first demand and keeps the table for later calls.
// comp_unit_ensure_line_table takes the table shared at offset 0 or calls decode_line_info, which
// reads the header and name tables and lets run_program feed rows to line_table_add_row.
// close_sequence turns each finished run of rows into a sequence that refers to them by index, and
// line_table_sort_sequences then orders and trims the sequences. Rows hold file numbers only;
// line_table_file_path builds and caches a path when asked. A failed decode sets the unit's error
// flag, which stops further attempts.
static const char unknown_file[] = "<unknown>";

// Returns a malloc'd string, or null when memory runs out. Each part brings its length plus one,
// for its slash or, with the name, for the final NUL: "/a", "b" and "c.c" need 3 + 2 + 4 = 9 bytes
// for "/a/b/c.c".
static char *join_path(const char *dir, const char *subdir, const char *name) {
  std::size_t len = std::strlen(name) + 1;
  if (dir != nullptr) len += std::strlen(dir) + 1;
  if (subdir != nullptr) len += std::strlen(subdir) + 1;
  char *out = static_cast<char *>(std::malloc(len));
  if (out == nullptr) return nullptr;
  if (dir != nullptr && subdir != nullptr)
    std::snprintf(out, len, "%s/%s/%s", dir, subdir, name);
  else if (dir != nullptr || subdir != nullptr)
    std::snprintf(out, len, "%s/%s", dir != nullptr ? dir : subdir, name);
  else
    std::snprintf(out, len, "%s", name);
  return out;
}

// Turns a file number from a row or record into a path. The result belongs to the table's cache or
// is the static placeholder, so a caller must not free it. Null means that no file was named or
// that memory ran out.
const char *line_table_file_path(dwarf2_line_table *table, std::uint32_t file) {
  if (file == DWARF2_NO_FILE) return nullptr;
  std::uint32_t raw = file;
  // Before DWARF 5 files count from 1, so number 1 is files[0] and 0 names no file; it has to
  // leave here before the decrement wraps it. DWARF 5 counts from 0 and uses the number as the
  // index.
  if (!table->dwarf5_numbering) {
    if (file == 0) return unknown_file;
    file--;
  }
  if (file >= table->files.size()) {
    // Reported when a row or record naming it is looked at, not while the
    // program runs: DWARF 5 producers start every sequence with the
    // default file 1 and then select file 0, which is no fault.  No error
    // code: one bad row should not stop the other lookups.
    if (table->stash != nullptr) dwarf2_error(table->stash, "DWARF error: mangled line number section (bad file number)");
    return unknown_file;
  }
  // The cache is keyed by the number as given, not by the index derived from it, so the lookup
  // here and the store at the end must both use raw.
  if (raw < table->path_cache.size() && table->path_cache[raw] != nullptr) return table->path_cache[raw];
  const dwarf2_file_entry &entry = table->files[file];
  if (entry.name == nullptr) return unknown_file;

  char *path;
  if (entry.name[0] == '/') {
    path = join_path(nullptr, nullptr, entry.name);
  } else {
    const char *dir = nullptr;
    const char *subdir = nullptr;
    std::uint32_t d = entry.dir;
    bool exists;
    // Directory numbers follow the same split. Before DWARF 5, directory 2 is dirs[1] and 0 stands
    // for the compilation directory; the decrement then wraps d, which does no harm because exists
    // is false and d is not used as an index.
    if (table->dwarf5_numbering) {
      exists = d < table->dirs.size();
    } else {
      exists = d != 0 && d - 1 < table->dirs.size();
      d--;
    }
    // With comp_dir "/src", a relative entry "inc" and the name "a.h" give "/src/inc/a.h", while
    // an absolute entry such as "/usr/include" stands without comp_dir. An entry that exists but
    // has a null name adds nothing, and the bare file name is used.
    if (exists && table->dirs[d] != nullptr) {
      subdir = table->dirs[d];
      // DWARF 5, 6.2.4: directory entry 0 is the compilation directory
      // itself, so it is not joined to the compilation directory again.
      bool is_comp_dir = table->dwarf5_numbering && d == 0;
      if (subdir[0] != '/' && !is_comp_dir) dir = table->comp_dir;
    } else if (!exists) {
      dir = table->comp_dir;
    }
    path = join_path(dir, subdir, entry.name);
  }
  // Nothing is cached on failure, so a later call tries again.
  if (path == nullptr) return nullptr;
  if (raw >= table->path_cache.size()) table->path_cache.resize(static_cast<std::size_t>(raw) + 1, nullptr);
  table->path_cache[raw] = path;
  return path;
}

namespace {

// Working state of one decode: the read position, the header values that the opcodes depend on,
// and the bookkeeping for the sequence whose rows are now being appended to the table.
struct line_program {
  comp_unit *unit;
  dwarf2_line_table *table;
  bool be;
  const std::uint8_t *p;
  const std::uint8_t *end;
  unsigned min_inst_length;
  // Operations per instruction, at least 1: decode_line_info refuses 0 because advance divides by
  // it.
  unsigned max_ops;
  int line_base;
  unsigned line_range;
  unsigned opcode_base;
  const std::uint8_t *opcode_lengths;  // opcode_base - 1 entries, for opcodes 1 ..
  // What each special opcode adds to the operation and line registers,
  // worked out once from the header instead of divided out for every row.
  struct special_step {
    // The widths cover the extremes: an advance is at most 255, and a delta lies between -128 and
    // 127 + 254 = 381, which would not fit in 8 bits.
    std::uint8_t op_advance;
    std::int16_t line_delta;
  } specials[256];
  // The sequence being built.
  bool open = false;
  // Indexes are kept instead of pointers because the row array may move when it grows.
  std::size_t seq_start = 0;
  std::size_t top = 0;        // index of the highest row of the open sequence
  // Set once a row of the open sequence arrives out of order; close_sequence sorts only then.
  bool unsorted = false;
  std::uint32_t input_position = 0;
  std::uint32_t last_bad_file = DWARF2_NO_FILE;
};

}  // namespace

// Makes a sequence of the rows from seq_start to the end of the array. It does nothing when no
// sequence is open, so run_program can call it once more after its loop.
static void close_sequence(line_program *lp) {
  if (!lp->open) return;
  dwarf2_line_table *t = lp->table;
  auto first = t->rows.begin() + static_cast<std::ptrdiff_t>(lp->seq_start);
  // Rows at 0x10, 0x30 and 0x20 with no end row have their top at index 1. The swap gives 0x10,
  // 0x20, 0x30, and the sort then covers all but the last.
  if (lp->unsorted) {
    // Keep the highest row (the end of the sequence) last, and put the
    // others in address order under it.
    std::iter_swap(t->rows.begin() + static_cast<std::ptrdiff_t>(lp->top), t->rows.end() - 1);
    std::stable_sort(first, t->rows.end() - 1, [](const dwarf2_line_row &a, const dwarf2_line_row &b) {
      return a.address != b.address ? a.address < b.address : a.op_index < b.op_index;
    });
  }
  dwarf2_line_sequence seq{};
  seq.low = first->address;
  // The last row is left out of the sort and an end row counts as highest whatever its address, so
  // the minimum is taken over every row and low cannot exceed high.
  for (auto it = first; it != t->rows.end(); ++it) seq.low = std::min(seq.low, it->address);
  seq.high = t->rows.back().address;
  seq.first_row = static_cast<std::uint32_t>(lp->seq_start);
  seq.row_count = static_cast<std::uint32_t>(t->rows.size() - lp->seq_start);
  seq.input_position = lp->input_position++;
  t->sequences.push_back(seq);
  lp->open = false;
  lp->unsorted = false;
}

// Appends a row and tracks the highest one, so that a program already in address order needs no
// sorting.
static void line_table_add_row(line_program *lp, const dwarf2_line_row &row) {
  dwarf2_line_table *t = lp->table;
  if (lp->open) {
    dwarf2_line_row &top = t->rows[lp->top];
    if (top.address == row.address && top.op_index == row.op_index && top.end_sequence == row.end_sequence) {
      top = row;
      return;
    }
    bool above = row.end_sequence || row.address > top.address ||
                 (row.address == top.address && row.op_index > top.op_index);
    // A new top leaves the order intact only if the old top was the last row. After 0x10, 0x30,
    // 0x20, a row at 0x40 is the highest, yet the rows before it still need sorting.
    if (above) {
      if (lp->top != t->rows.size() - 1) lp->unsorted = true;
      lp->top = t->rows.size();
    } else {
      lp->unsorted = true;
    }
    t->rows.push_back(row);
    return;
  }
  lp->open = true;
  lp->seq_start = t->rows.size();
  lp->top = lp->seq_start;
  lp->unsorted = false;
  t->rows.push_back(row);
}

// Orders by start, then puts the wider range first so that trimming meets a containing sequence
// before those inside it. Input positions differ within a table, so no two sequences tie and the
// result of std::sort is fixed.
static bool line_sequence_order(const dwarf2_line_table *t, const dwarf2_line_sequence &a,
                                const dwarf2_line_sequence &b) {
  if (a.low != b.low) return a.low < b.low;
  if (a.high != b.high) return a.high > b.high;
  std::uint8_t aop = t->rows[a.first_row + a.row_count - 1].op_index;
  std::uint8_t bop = t->rows[b.first_row + b.row_count - 1].op_index;
  if (aop != bop) return aop > bop;
  // The newest sequence first.
  return a.input_position > b.input_position;
}

static void line_table_sort_sequences(dwarf2_line_table *t) {
  auto &seqs = t->sequences;
  if (seqs.empty()) return;
  std::sort(seqs.begin(), seqs.end(),
            [t](const dwarf2_line_sequence &a, const dwarf2_line_sequence &b) { return line_sequence_order(t, a, b); });
  // Trim overlaps: a sequence inside an earlier one goes, one that starts
  // inside and reaches beyond starts where the earlier one ends.
  std::size_t kept = 1;
  std::uint64_t running_end = seqs[0].high;
  // Ranges 0x10-0x50, 0x20-0x30 and 0x40-0x60 become 0x10-0x50 and 0x50-0x60: the second is
  // dropped and the third is cut. Only low changes; first_row and row_count still cover all of the
  // sequence's rows.
  for (std::size_t i = 1; i < seqs.size(); i++) {
    dwarf2_line_sequence s = seqs[i];
    if (s.low < running_end) {
      if (s.high <= running_end) continue;
      s.low = running_end;
    }
    seqs[kept++] = s;
    running_end = s.high;
  }
  seqs.resize(kept);
  seqs.shrink_to_fit();
}

// Moves the address by whole instructions and keeps the leftover operations in op_index. With
// max_ops 3, op_index 2 and an advance of 5, n is 7: the address moves by two instructions and
// op_index becomes 1.
static void advance(line_program *lp, std::uint64_t op_advance, std::uint64_t *address, unsigned *op_index) {
  if (lp->max_ops == 1) {
    *address += op_advance * lp->min_inst_length;
  } else {
    std::uint64_t n = *op_index + op_advance;
    *address += (n / lp->max_ops) * lp->min_inst_length;
    *op_index = static_cast<unsigned>(n % lp->max_ops);
  }
}

// Returns false so that run_program can report the error, record the failure and leave in one
// statement.
static bool mangled(dwarf2_debug *stash) {
  dwarf2_error(stash, "DWARF error: mangled line number section");
  dwarf2_fail(stash, dwarf2_failure::invalid_value);
  return false;
}

// Runs the state machine over the bytes from lp->p to lp->end. Each turn of the outer loop starts
// a sequence with fresh registers; the inner loop leaves after DW_LNE_end_sequence or at the end
// of the data. False means the whole table is to be dropped.
static bool run_program(line_program *lp) {
  dwarf2_debug *stash = lp->unit->stash;
  dwarf2_line_table *t = lp->table;
  const std::uint8_t *p = lp->p;
  const std::uint8_t *end = lp->end;

  while (p < end) {
    std::uint64_t address = 0;
    unsigned op_index = 0;
    // The default of 1 applies under both numberings: it is files[0] before DWARF 5 and files[1]
    // from DWARF 5 on.
    std::uint32_t file = t->files.empty() ? DWARF2_NO_FILE : 1;
    // Rows keep the low 32 bits; the register wraps, so that hostile
    // advances of any size are plain modular arithmetic.
    std::uint64_t line = 1;
    std::uint32_t discriminator = 0;
    std::uint64_t lowest = ~static_cast<std::uint64_t>(0);
    std::uint64_t highest = 0;
    bool end_seq = false;

    auto emit = [&](bool ends) {
      dwarf2_line_row row{};
      row.address = address;
      row.line = static_cast<std::uint32_t>(line);
      row.discriminator = discriminator;
      row.file = file;
      row.op_index = static_cast<std::uint8_t>(op_index);
      row.end_sequence = ends ? 1 : 0;
      line_table_add_row(lp, row);
      // A discriminator describes one row only and must not carry over to the next.
      discriminator = 0;
      if (address < lowest) lowest = address;
      if (address > highest) highest = address;
    };

    while (p < end && !end_seq) {
      unsigned op = *p++;
      // This test must come before the switch. The header sets where special opcodes begin, so
      // with an opcode_base of 10, the values 10 to 12 are special opcodes and not the standard
      // ones of those numbers.
      if (op >= lp->opcode_base) {
        // With a line_range of 0 the step table was never filled. The failure waits until an
        // opcode needs it, so a program without such opcodes still decodes.
        if (lp->line_range == 0) return mangled(stash);
        const line_program::special_step &step = lp->specials[op];
        advance(lp, step.op_advance, &address, &op_index);
        line += static_cast<int>(step.line_delta);
        emit(false);
        continue;
      }
      switch (op) {
        case 0: {
          std::uint64_t len = dwarf2_read_uleb(&p, end);
          if (p >= end) return mangled(stash);
          unsigned sub = *p++;
          switch (sub) {
            case DW_LNE_end_sequence: {
              emit(true);
              std::uint64_t lo = std::min(lowest, address);
              std::uint64_t hi = std::max(highest, address);
              // Passes on the span from the lowest to the highest address emitted in this
              // sequence, which need not be its first and last rows.
              if (!comp_unit_add_range(lp->unit, &lp->unit->ranges, &lp->unit->file->trie_root, lo, hi))
                return false;
              close_sequence(lp);
              end_seq = true;
              break;
            }
            case DW_LNE_set_address:
              address = read_address(lp->unit, &p, end);
              op_index = 0;
              break;
            case DW_LNE_define_file: {
              const void *nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
              const char *name = nullptr;
              if (nul == nullptr) {
                p = end;
              } else {
                // The name points into the section data and is not copied, so that data must
                // outlive the table. An empty name is stored as null, which line_table_file_path
                // shows as the placeholder.
                if (*p != 0) name = reinterpret_cast<const char *>(p);
                p = static_cast<const std::uint8_t *>(nul) + 1;
              }
              dwarf2_file_entry entry{};
              entry.name = name;
              entry.dir = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
              entry.mtime = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
              entry.size = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
              // The entry takes the next free number: with three files before DWARF 5, it becomes
              // file 4.
              t->files.push_back(entry);
              break;
            }
            case DW_LNE_set_discriminator:
              discriminator = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
              break;
            case DW_LNE_HP_source_file_correlation: {
              // The skip is clamped to the program: a huge length must not
              // carry the position past the end.
              std::uint64_t skip = len == 0 ? 0 : len - 1;
              std::uint64_t left = static_cast<std::uint64_t>(end - p);
              p += skip < left ? skip : left;
              break;
            }
            default:
              return mangled(stash);
          }
          break;
        }
        case DW_LNS_copy:
          emit(false);
          break;
        case DW_LNS_advance_pc:
          advance(lp, dwarf2_read_uleb(&p, end), &address, &op_index);
          break;
        case DW_LNS_advance_line:
          line += dwarf2_read_sleb(&p, end);
          break;
        case DW_LNS_set_file:
          file = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
          // A number read from the program must not look like the "no file" marker. One lower, it
          // is looked up as an ordinary number and reported if out of range.
          if (file == DWARF2_NO_FILE) file--;
          break;
        case DW_LNS_set_column:
          dwarf2_read_uleb(&p, end);
          break;
        case DW_LNS_negate_stmt:
        case DW_LNS_set_basic_block:
          break;
        case DW_LNS_const_add_pc: {
          if (lp->line_range == 0) return mangled(stash);
          // Advances as special opcode 255 would, but leaves the line alone and emits no row. With
          // opcode_base 13 and line_range 14, that is 242 / 14 = 17 operations.
          unsigned adjusted = 255 - lp->opcode_base;
          advance(lp, adjusted / lp->line_range, &address, &op_index);
          break;
        }
        case DW_LNS_fixed_advance_pc:
          // The operand is a plain 2-byte amount, added without the scaling by min_inst_length
          // that advance applies.
          address += dwarf2_read_fixed(lp->be, 2, &p, end);
          op_index = 0;
          break;
        default:
          // The header gives the operand count of each standard opcode, so one not handled above
          // can be stepped over. Here op is at least 1 and below opcode_base, which keeps op - 1
          // inside the array.
          for (unsigned i = 0; i < lp->opcode_lengths[op - 1] && p < end; i++) dwarf2_read_uleb(&p, end);
          break;
      }
    }
  }
  // A program without a final DW_LNE_end_sequence keeps what it built.
  close_sequence(lp);
  return true;
}

// A DWARF 5 directory or file-name table: entry formats, then entries.
static bool read_entry_formats(comp_unit *unit, const std::uint8_t **pos, const std::uint8_t *end,
                               dwarf2_line_table *table, bool directories) {
  dwarf2_debug *stash = unit->stash;
  const std::uint8_t *p = *pos;
  unsigned format_count = p < end ? *p++ : 0;
  const std::uint8_t *formats = p;
  // The first pass only finds where the formats end; they are read again from the start for every
  // entry. A table with no formats is accepted if it has no entries either.
  for (unsigned i = 0; i < format_count; i++) {
    dwarf2_read_uleb(&p, end);
    dwarf2_read_uleb(&p, end);
  }
  std::uint64_t count = dwarf2_read_uleb(&p, end);
  if (format_count == 0 && count != 0) {
    dwarf2_error(stash, "DWARF error: zero format count");
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return false;
  }
  // Bounds the loop before it starts: a damaged count of 100 with 60 bytes left is refused here.
  if (count > static_cast<std::uint64_t>(end - p)) {
    dwarf2_error(stash, "DWARF error: data count (%lx) larger than buffer size", static_cast<unsigned long>(count));
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return false;
  }
  for (std::uint64_t e = 0; e < count; e++) {
    dwarf2_file_entry entry{};
    const std::uint8_t *fp = formats;
    for (unsigned i = 0; i < format_count; i++) {
      std::uint64_t content = dwarf2_read_uleb(&fp, end);
      std::uint32_t form = static_cast<std::uint32_t>(dwarf2_read_uleb(&fp, end));
      dwarf2_attribute a{};
      p = read_attribute_by_form(&a, form, 0, unit, p, end);
      if (p == nullptr) return false;
      // A value whose form does not suit its field is still read, to keep the position right, but
      // the field stays null or zero.
      bool is_string = form_holds_string(a.form) && a.form != DW_FORM_GNU_strp_alt;
      bool is_number = a.form == DW_FORM_data1 || a.form == DW_FORM_data2 || a.form == DW_FORM_data4 ||
                       a.form == DW_FORM_data8 || a.form == DW_FORM_udata;
      switch (content) {
        case DW_LNCT_path:
          if (is_string) entry.name = a.str;
          break;
        case DW_LNCT_directory_index:
          if (is_number) entry.dir = static_cast<std::uint32_t>(a.u);
          break;
        case DW_LNCT_timestamp:
          if (is_number) entry.mtime = static_cast<std::uint32_t>(a.u);
          break;
        case DW_LNCT_size:
          if (is_number) entry.size = static_cast<std::uint32_t>(a.u);
          break;
        case DW_LNCT_MD5:
          break;
        default:
          dwarf2_error(stash, "DWARF error: unknown format content type %lu", static_cast<unsigned long>(content));
          dwarf2_fail(stash, dwarf2_failure::invalid_value);
          return false;
      }
    }
    if (directories)
      table->dirs.push_back(entry.name);
    else
      table->files.push_back(entry);
  }
  *pos = p;
  return true;
}

// Reads the unit's line header and tables, runs the program and hands the table to the stash.
// Returns null after any failure.
static dwarf2_line_table *decode_line_info(comp_unit *unit) {
  dwarf2_debug *stash = unit->stash;
  bool be = stash->big_endian;
  dwarf2_section_data *sec = nullptr;
  if (!dwarf2_load_section(stash, unit->file, DWARF2_ROW_LINE, unit->line_offset, &sec)) return nullptr;
  if (sec->size <= 15) {
    dwarf2_error(stash, "DWARF error: line info section is too small (%ld)", static_cast<long>(sec->size));
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return nullptr;
  }
  const std::uint8_t *sec_end = sec->data + sec->size;
  const std::uint8_t *p = sec->data + unit->line_offset;

  unsigned offset_size = 4;
  std::uint64_t length = dwarf2_read_fixed(be, 4, &p, sec_end);
  // An all-ones first word announces an 8-byte length. A zero first word in a unit with 8-byte
  // addresses is taken as the upper half of a bare 8-byte length: big-endian 00 00 00 00 00 00 01
  // 20 gives 0x120. Both make later offsets 8 bytes wide.
  if (length == 0xffffffff) {
    length = dwarf2_read_fixed(be, 8, &p, sec_end);
    offset_size = 8;
  } else if (length == 0 && unit->addr_size == 8) {
    length = dwarf2_read_fixed(be, 4, &p, sec_end);
    offset_size = 8;
  }
  std::uint64_t remaining = static_cast<std::uint64_t>(sec_end - p);
  if (length > remaining) {
    dwarf2_error(stash, "DWARF error: line info data is bigger (%#lx) than the space remaining in the section (%#lx)",
                 static_cast<unsigned long>(length), static_cast<unsigned long>(remaining));
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return nullptr;
  }
  if (length < 2) {
    dwarf2_error(stash, "DWARF error: unhandled .debug_line version %d", 0);
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return nullptr;
  }
  const std::uint8_t *end = p + length;
  const std::uint8_t *version_pos = p;
  int version = static_cast<int>(dwarf2_read_fixed(be, 2, &p, end));
  if (version < 2 || version > 5) {
    dwarf2_error(stash, "DWARF error: unhandled .debug_line version %d", version);
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return nullptr;
  }
  // Counts the one-byte header fields: five up to version 3, the operation count added in version
  // 4, and the address and segment selector sizes in version 5. A version 4 header with 4-byte
  // offsets needs more than 6 + 4 + 2 = 12 bytes from the version field on.
  std::uint64_t fixed = version <= 3 ? 5 : version == 4 ? 6 : 8;
  if (static_cast<std::uint64_t>(end - version_pos) <= fixed + offset_size + 2) {
    dwarf2_error(stash, "DWARF error: ran out of room reading prologue");
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return nullptr;
  }
  if (version >= 5) {
    dwarf2_read_fixed(be, 1, &p, end);  // address size
    unsigned seg = static_cast<unsigned>(dwarf2_read_fixed(be, 1, &p, end));
    if (seg != 0) {
      dwarf2_error(stash, "DWARF error: line info unsupported segment selector size %u", seg);
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return nullptr;
    }
  }
  dwarf2_read_fixed(be, offset_size, &p, end);  // header length

  line_program lp{};
  lp.unit = unit;
  lp.be = be;
  lp.min_inst_length = static_cast<unsigned>(dwarf2_read_fixed(be, 1, &p, end));
  lp.max_ops = 1;
  if (version >= 4) {
    lp.max_ops = static_cast<unsigned>(dwarf2_read_fixed(be, 1, &p, end));
    if (lp.max_ops == 0) {
      dwarf2_error(stash, "DWARF error: invalid maximum operations per instruction");
      dwarf2_fail(stash, dwarf2_failure::invalid_value);
      return nullptr;
    }
  }
  dwarf2_read_fixed(be, 1, &p, end);  // default is_stmt
  // The byte is signed: 0xfb means -5.
  lp.line_base = static_cast<std::int8_t>(dwarf2_read_fixed(be, 1, &p, end));
  lp.line_range = static_cast<unsigned>(dwarf2_read_fixed(be, 1, &p, end));
  lp.opcode_base = static_cast<unsigned>(dwarf2_read_fixed(be, 1, &p, end));
  unsigned nlengths = lp.opcode_base > 0 ? lp.opcode_base - 1 : 0;
  if (static_cast<std::uint64_t>(end - p) < nlengths || p >= end) {
    dwarf2_error(stash, "DWARF error: ran out of room reading opcodes");
    dwarf2_fail(stash, dwarf2_failure::invalid_value);
    return nullptr;
  }
  lp.opcode_lengths = p;
  p += nlengths;
  if (lp.line_range != 0) {
    for (unsigned op = lp.opcode_base; op < 256; op++) {
      // With opcode_base 13, line_base -5 and line_range 14, opcode 75 gives adjusted 62: an
      // advance of 62 / 14 = 4 and a line change of -5 + 62 % 14 = 1.
      const unsigned adjusted = op - lp.opcode_base;
      lp.specials[op].op_advance = static_cast<std::uint8_t>(adjusted / lp.line_range);
      lp.specials[op].line_delta = static_cast<std::int16_t>(lp.line_base + static_cast<int>(adjusted % lp.line_range));
    }
  }

  // Until it goes to the stash the table belongs to this function, so every early return frees it.
  auto owned = std::make_unique<dwarf2_line_table>();
  dwarf2_line_table *table = owned.get();
  table->comp_dir = unit->comp_dir;
  table->stash = stash;
  lp.table = table;

  if (version < 5) {
    // An empty string ends each of the two lists. A string with no NUL before the end uses up the
    // rest of the data, which leaves no program to run and gives a table without rows.
    while (p < end) {
      const void *nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (nul == nullptr) {
        p = end;
        break;
      }
      if (*p == 0) {
        p++;
        break;
      }
      table->dirs.push_back(reinterpret_cast<const char *>(p));
      p = static_cast<const std::uint8_t *>(nul) + 1;
    }
    while (p < end) {
      const void *nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (nul == nullptr) {
        p = end;
        break;
      }
      if (*p == 0) {
        p++;
        break;
      }
      dwarf2_file_entry entry{};
      entry.name = reinterpret_cast<const char *>(p);
      p = static_cast<const std::uint8_t *>(nul) + 1;
      entry.dir = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
      entry.mtime = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
      entry.size = static_cast<std::uint32_t>(dwarf2_read_uleb(&p, end));
      table->files.push_back(entry);
    }
  } else {
    table->dwarf5_numbering = true;
    if (!read_entry_formats(unit, &p, end, table, true) || !read_entry_formats(unit, &p, end, table, false))
      return nullptr;
  }

  // The program is taken to begin where the file table ended; the header length was only stepped
  // over.
  lp.p = p;
  lp.end = end;
  // Compilers spend about five bytes of line program on a row; room for a
  // row per four bytes spares the row array most of its regrowth.
  table->rows.reserve(static_cast<std::size_t>(end - p) / 4 + 16);
  // The ranges of the sequences go to the unit while the program runs.
  if (!run_program(&lp)) return nullptr;
  line_table_sort_sequences(table);
  // The row array keeps its room: the reservation above is close to the
  // need, and trimming it would copy every row once more.
  if (table->rows.capacity() / 2 > table->rows.size()) table->rows.shrink_to_fit();
  // Moving the owner does not move the table, so the plain pointer stays valid for the unit and
  // for sharing.
  stash->line_tables.push_back(std::move(owned));
  if (unit->line_offset == 0 && unit->file->shared_line_table == nullptr) unit->file->shared_line_table = table;
  return table;
}

// Gives the unit its line table, decoding at most once. A unit without a line program is marked as
// failed as well.
bool comp_unit_ensure_line_table(comp_unit *unit) {
  if (unit->error) return false;
  if (unit->line_table != nullptr) return true;
  if (!unit->has_line_program) {
    unit->error = true;
    return false;
  }
  // The first successful decode at offset 0 leaves its table with the file, and later units at
  // that offset use the same object.
  if (unit->line_offset == 0 && unit->file->shared_line_table != nullptr) {
    unit->line_table = unit->file->shared_line_table;
    return true;
  }
  dwarf2_line_table *table = decode_line_info(unit);
  if (table == nullptr) {
    unit->error = true;
    return false;
  }
  unit->line_table = table;
  return true;
}

// Needs the line table first, then scans the unit's entries for symbols once. A unit with no
// children has nothing to scan and succeeds.
bool comp_unit_ensure_decoded(comp_unit *unit) {
  if (!comp_unit_ensure_line_table(unit)) return false;
  if (unit->scanned) return !unit->error;
  // Set before the scan, so that a call arriving here again, even during the scan, does not start
  // a second one.
  unit->scanned = true;
  if (unit->first_child < unit->end && !scan_unit_for_symbols(unit)) {
    unit->error = true;
    return false;
  }
  return true;
}
