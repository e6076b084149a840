// Merging of ".stab" debugging sections: every input's entries are
// rewritten to index one linker-made ".stabstr", repeated header-file
// inclusions collapse to exclusion entries, entries of discarded functions
// and variables are dropped, and input offsets are mapped to the output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

// Works in phases over one stab_link_info for the link and one stab_section_info for each merged
// input. Merging interns the strings and gives every entry either an offset in the new table or
// kRemoved; stripping may then mark further entries, and both shrink t->size while rawsize keeps
// the input size. Emission relies on those marks to patch and compact the raw contents, and offset
// mapping answers from the same marks. The string table is written last, because writing it frees
// the strings and the include table that the earlier phases use.
constexpr oxl_size_type kEntrySize = 12;
constexpr unsigned kStrOff = 0;
constexpr unsigned kTypeOff = 4;
constexpr unsigned kDescOff = 6;
constexpr unsigned kValueOff = 8;

constexpr std::uint8_t N_UNDF = 0;
constexpr std::uint8_t N_FUN = 0x24;
constexpr std::uint8_t N_STSYM = 0x26;
constexpr std::uint8_t N_LCSYM = 0x28;
constexpr std::uint8_t N_BINCL = 0x82;
constexpr std::uint8_t N_EINCL = 0xa2;
constexpr std::uint8_t N_EXCL = 0xc2;

// Marks a dropped entry in new_string_index. All ones cannot be confused with a string offset or
// with 0, which the merge loop reads as not yet handled.
constexpr oxl_size_type kRemoved = ~oxl_size_type{0};
constexpr std::size_t kChecksumChunk = 32 * 1024;

// One distinct body seen for a header name. A name can have several, since the same header may
// expand differently under other macros; they form a list hanging off the name's
// stab_include_entry.
struct stab_include_copy {
  stab_include_copy *next;
  std::uint64_t checksum;
  std::size_t length;
  const char *characters;
};

// The hash entry must stay the first member: the table hands out oxl_hash_entry pointers that are
// cast to this type.
struct stab_include_entry {
  oxl_hash_entry root;
  stab_include_copy *copies;
};

// Requires a whole number of 12-byte entries, so a section of 30 bytes is left alone instead of
// being cut at 24.
bool stabs_usable(const asection *t) {
  return t != nullptr && t->size != 0 && (t->flags & SEC_FILE_CONTENTS) != 0 &&
         t->size % kEntrySize == 0;
}

// The string table of a unit, read with a terminator after its last byte.
struct string_block {
  oxl_byte *bytes = nullptr;
  oxl_size_type size = 0;
};

bool read_strings(oxl *handle, asection *r, string_block *out) {
  oxl_byte *raw = nullptr;
  if (!oxl_malloc_and_get_section(handle, r, &raw)) return false;
  const oxl_size_type size = oxl_section_readable_size(handle, r);
  // The extra byte ends a last string that lacks its own terminator, so string_at can hand out
  // plain C strings. When realloc fails the old block is still allocated and has to be freed here.
  auto *bytes = static_cast<oxl_byte *>(std::realloc(raw, size + 1));
  if (bytes == nullptr) {
    std::free(raw);
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  bytes[size] = 0;
  out->bytes = bytes;
  out->size = size;
  return true;
}

// The string at unit start + index, or NULL after the invalid-index message.
const char *string_at(oxl *handle, asection *t, const string_block &r, oxl_size_type unit,
                      std::uint64_t index, oxl_size_type entry_offset) {
  oxl_size_type s;
  // The sum is checked for wrap-around before the bound; otherwise a huge index could wrap to a
  // small offset and pass the size test.
  if (__builtin_add_overflow(unit, index, &s) || s >= r.size) {
    _oxl_emit_message("%pB(%pA+%#lx): stabs entry has invalid string index", handle, t,
                      static_cast<unsigned long>(entry_offset));
    oxl_set_error(OXL_E_INVALID_VALUE);
    return nullptr;
  }
  return reinterpret_cast<const char *>(r.bytes + s);
}

struct checksum_text {
  char *buf = nullptr;
  std::size_t length = 0;
  std::size_t alloc = 0;
  std::uint64_t sum = 0;
};

// Grows the buffer by a fixed chunk when it is full and adds the character to the running sum. The
// caller resets length and sum between headers but keeps buf, so one allocation serves many
// headers.
bool append_char(checksum_text *c, char ch) {
  if (c->length >= c->alloc) {
    auto *grown = static_cast<char *>(std::realloc(c->buf, c->alloc + kChecksumChunk));
    if (grown == nullptr) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    c->buf = grown;
    c->alloc += kChecksumChunk;
  }
  c->buf[c->length++] = ch;
  // Going through signed char makes the sum the same on hosts where plain char is unsigned: byte
  // 0xff adds -1 modulo 2^64 everywhere.
  c->sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(ch)));
  return true;
}

// The text and checksum of the header file whose N_BINCL is at FIRST: the
// strings of its own entries, with the file numbers of type references
// left out so that the same header seen from two units compares equal.
bool header_checksum(oxl *handle, asection *t, const oxl_byte *stabs, oxl_size_type count,
                     oxl_size_type first, const string_block &r, oxl_size_type unit,
                     checksum_text *c) {
  unsigned depth = 0;
  for (oxl_size_type j = first + 1; j < count; ++j) {
    const oxl_byte *e = stabs + j * kEntrySize;
    const std::uint8_t type = e[kTypeOff];
    // A unit header means the inclusion was never closed; the text collected so far stands for it.
    if (type == N_UNDF) break;
    if (type == N_EXCL) continue;
    if (type == N_EINCL) {
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (type == N_BINCL) {
      ++depth;
      continue;
    }
    // Entries of nested headers are left out, since each nested N_BINCL is compared on its own.
    if (depth != 0) continue;
    const char *str = string_at(handle, t, r, unit, handle->xvec->get_u32(e + kStrOff), j * kEntrySize);
    if (str == nullptr) return false;
    for (; *str != '\0'; ++str) {
      if (!append_char(c, *str)) return false;
      // The parenthesis is kept and the digits after it are skipped, so "(12,3)" and "(4,3)" both
      // contribute "(,3)".
      if (*str == '(')
        while (str[1] >= '0' && str[1] <= '9') ++str;
    }
  }
  return true;
}

// Marks the entries of a repeated inclusion removed; returns how many.
oxl_size_type remove_inclusion(const oxl_byte *stabs, oxl_size_type count, oxl_size_type first,
                               oxl_size_type *index) {
  // The N_BINCL at first is not touched, because it becomes the exclusion entry. With it at 3,
  // plain entries at 4 and 5 and its N_EINCL at 6, entries 4 to 6 are marked and 3 is returned.
  // Nested inclusions keep their entries, which the merge loop judges when it reaches them.
  oxl_size_type removed = 0;
  unsigned depth = 0;
  const auto remove = [&](oxl_size_type j) {
    // Counts an entry only once, so the caller's total stays equal to the number of marks.
    if (index[j] != kRemoved) {
      index[j] = kRemoved;
      ++removed;
    }
  };
  for (oxl_size_type j = first + 1; j < count; ++j) {
    const std::uint8_t type = stabs[j * kEntrySize + kTypeOff];
    if (type == N_EINCL) {
      if (depth == 0) {
        remove(j);
        break;
      }
      --depth;
    } else if (type == N_BINCL) {
      ++depth;
    } else if (type != N_EXCL && depth == 0) {
      remove(j);
    }
  }
  return removed;
}

// Builds running totals of removed bytes: with entries 1 and 2 of four removed, the array becomes
// 0, 0, 12, 24. A later call reuses the array and recomputes it from all marks, so it must run
// after every pass that adds some.
bool fill_removed_before(oxl *handle, stab_section_info *info, oxl_size_type count) {
  if (info->removed_before == nullptr) {
    info->removed_before =
        static_cast<oxl_size_type *>(oxl_handle_alloc(handle, count * sizeof(oxl_size_type)));
    if (info->removed_before == nullptr) return false;
  }
  oxl_size_type total = 0;
  for (oxl_size_type i = 0; i < count; ++i) {
    info->removed_before[i] = total;
    if (info->new_string_index[i] == kRemoved) total += kEntrySize;
  }
  OXL_ASSERT(total != 0);
  return true;
}

void omit_section(asection *s) { s->flags |= SEC_OMIT_FROM_OUTPUT | SEC_ALWAYS_KEEP; }

// The merged strings in one buffer, for outputs written section by section.
oxl_byte *strings_image(const oxl_strtab *table, oxl_size_type size) {
  // An empty table still gets one byte, so that a null result can only mean a failed allocation.
  auto *buf = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(size == 0 ? 1 : size));
  if (buf == nullptr) return nullptr;
  for (const strtab_entry *e = table->first; e != nullptr; e = e->next) {
    const std::size_t len = std::strlen(e->root.key) + 1;
    if (e->offset >= 0 && oxl_range_within(static_cast<std::uint64_t>(e->offset), len, size))
      std::memcpy(buf + e->offset, e->root.key, len);
  }
  return buf;
}

}  // namespace

// Constructor callback for the include table. It allocates the larger derived entry when none is
// passed in, lets the base constructor fill the root, then starts with an empty list of copies.
oxl_hash_entry *stab_include_entry_new(oxl_hash_entry *entry, oxl_hash_table *table,
                                       const char *name) {
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(stab_include_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = oxl_hash_base_entry_new(entry, table, name);
  if (entry != nullptr) reinterpret_cast<stab_include_entry *>(entry)->copies = nullptr;
  return entry;
}

bool _oxl_merge_section_stabs(oxl *handle, stab_link_info *sinfo, asection *t, asection *r,
                              void **psecinfo, oxl_size_type *pstring_offset) {
  if (!stabs_usable(t) || r == nullptr || r->size == 0 || (r->flags & SEC_FILE_CONTENTS) == 0 ||
      (r->flags & SEC_HAS_RELOCS) != 0 ||
      (t->output_section != nullptr && oxl_is_abs_section(t->output_section)) ||
      (r->output_section != nullptr && oxl_is_abs_section(r->output_section)))
    return true;

  // Stays true until the first unit header of the section that creates the shared state has been
  // kept; for later sections it starts false, so all their headers are dropped.
  bool first = sinfo->stabstr == nullptr;
  if (first) {
    sinfo->strings = _oxl_strtab_new();
    if (sinfo->strings == nullptr) return false;
    // Interned before any other string, while the table is still empty.
    if (_oxl_strtab_intern(sinfo->strings, "", true, true) < 0) return false;
    sinfo->includes = static_cast<oxl_hash_table *>(oxl_heap_alloc_zeroed(sizeof(oxl_hash_table)));
    if (sinfo->includes == nullptr ||
        !oxl_hash_table_setup(sinfo->includes, stab_include_entry_new, sizeof(stab_include_entry)))
      return false;
    sinfo->stabstr = oxl_make_section_always_with_flags(
        handle, ".stabstr", SEC_FILE_CONTENTS | SEC_NOT_WRITABLE | SEC_DEBUG_INFO | SEC_MADE_BY_LINKER);
    if (sinfo->stabstr == nullptr) return false;
  }

  const oxl_size_type count = t->size / kEntrySize;
  // Allocated from the handle rather than the heap, because the strip, emit and mapping steps read
  // it long after this call. The zeroed index array is also what marks every entry as unhandled.
  auto *info = static_cast<stab_section_info *>(oxl_handle_alloc_zeroed(handle, sizeof(stab_section_info)));
  if (info == nullptr) return false;
  info->new_string_index =
      static_cast<oxl_size_type *>(oxl_handle_alloc_zeroed(handle, count * sizeof(oxl_size_type)));
  if (info->new_string_index == nullptr) return false;
  *psecinfo = info;
  // Later steps count entries and check offsets against this input size, since t->size shrinks
  // below.
  t->rawsize = t->size;

  oxl_byte *stabs = nullptr;
  string_block strs;
  if (!oxl_malloc_and_get_section(handle, t, &stabs) || !read_strings(handle, r, &strs)) {
    std::free(stabs);
    return false;
  }
  checksum_text text;
  const auto fail = [&]() {
    std::free(stabs);
    std::free(strs.bytes);
    std::free(text.buf);
    return false;
  };

  oxl_size_type unit = 0;
  // A caller whose stab sections share one string section passes the base on through
  // pstring_offset, so this section's first unit starts where the previous section's last one
  // ended.
  oxl_size_type next_unit = pstring_offset != nullptr ? *pstring_offset : 0;
  oxl_size_type removed = 0;
  oxl_size_type *index = info->new_string_index;
  for (oxl_size_type i = 0; i < count; ++i) {
    // Already marked by remove_inclusion for an earlier repeated header.
    if (index[i] != 0) continue;
    const oxl_byte *e = stabs + i * kEntrySize;
    const std::uint8_t type = e[kTypeOff];
    if (type == N_UNDF) {
      // String indices are relative to their unit, and the header's value field holds the unit's
      // string size. Units of 100 and 60 bytes get bases 0 and 100, leaving 160 for the next. This
      // must happen even for headers that are then dropped.
      unit = next_unit;
      next_unit += handle->xvec->get_u32(e + kValueOff);
      if (pstring_offset != nullptr) *pstring_offset = next_unit;
      // One unit header survives in the whole link; the emitter rewrites it.
      if (!first) {
        index[i] = kRemoved;
        ++removed;
        continue;
      }
      first = false;
    }
    const char *str = string_at(handle, t, strs, unit, handle->xvec->get_u32(e + kStrOff), i * kEntrySize);
    if (str == nullptr) return fail();
    const std::int64_t w = _oxl_strtab_intern(sinfo->strings, str, true, true);
    if (w < 0) return fail();
    index[i] = static_cast<oxl_size_type>(w);
    if (type != N_BINCL) continue;

    text.length = 0;
    text.sum = 0;
    if (!header_checksum(handle, t, stabs, count, i, strs, unit, &text)) return fail();
    auto *inc = reinterpret_cast<stab_include_entry *>(oxl_hash_find(sinfo->includes, str, true, true));
    if (inc == nullptr) return fail();
    stab_include_copy *copy = inc->copies;
    // Sum and length are cheap filters; only the full comparison decides, as different texts can
    // share both.
    for (; copy != nullptr; copy = copy->next)
      if (copy->checksum == text.sum && copy->length == text.length &&
          (text.length == 0 || std::memcmp(copy->characters, text.buf, text.length) == 0))
        break;

    // Recorded for first inclusions as well as repeats: both get the checksum as their value,
    // which ties an N_EXCL to the N_BINCL it refers to. The offset counts in the raw section,
    // before compaction.
    auto *ex = static_cast<stab_exclusion *>(oxl_handle_alloc_zeroed(handle, sizeof(stab_exclusion)));
    if (ex == nullptr) return fail();
    ex->offset = i * kEntrySize;
    ex->value = text.sum;
    ex->type = N_BINCL;
    ex->next = info->exclusions;
    info->exclusions = ex;

    if (copy == nullptr) {
      // The characters live in the table's memory, released with it.
      copy = static_cast<stab_include_copy *>(oxl_hash_alloc(sinfo->includes, sizeof(stab_include_copy)));
      char *chars = text.length == 0 ? nullptr
                                     : static_cast<char *>(oxl_hash_alloc(
                                           sinfo->includes, static_cast<unsigned>(text.length)));
      if (copy == nullptr || (text.length != 0 && chars == nullptr)) return fail();
      if (text.length != 0) std::memcpy(chars, text.buf, text.length);
      copy->checksum = text.sum;
      copy->length = text.length;
      copy->characters = chars;
      copy->next = inc->copies;
      inc->copies = copy;
    } else {
      ex->type = N_EXCL;
      removed += remove_inclusion(stabs, count, i, index);
    }
  }
  std::free(stabs);
  std::free(strs.bytes);
  std::free(text.buf);

  // Ten entries with three removed leave 84 bytes.
  t->size = (count - removed) * kEntrySize;
  if (t->size == 0) omit_section(t);
  omit_section(r);
  // Refreshed after each merged section, so layout sees the total over all inputs so far.
  sinfo->stabstr->size = _oxl_strtab_total_size(sinfo->strings);
  if (removed != 0 && !fill_removed_before(handle, info, count)) return false;
  return true;
}

// Returns true only when entries were dropped and the offset table was rebuilt; false covers both
// nothing to do and failure. The deleted callback is given the raw offset of an entry's value
// field, and cookie is passed through to it.
bool _oxl_strip_section_stabs(oxl *handle, asection *t, void *psecinfo,
                              bool (*deleted)(oxl_vma, void *), void *cookie) {
  auto *info = static_cast<stab_section_info *>(psecinfo);
  if (!stabs_usable(t) || info == nullptr ||
      (t->output_section != nullptr && oxl_is_abs_section(t->output_section)))
    return false;
  const oxl_size_type count = t->rawsize / kEntrySize;
  oxl_byte *stabs = nullptr;
  if (!oxl_malloc_and_get_section(handle, t, &stabs)) return false;
  // The loop walks the raw entry count, which can exceed the already reduced t->size, so the bytes
  // read must cover it.
  if (oxl_section_readable_size(handle, t) < count * kEntrySize) {
    std::free(stabs);
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }

  int state = -1;  // -1 outside a function, 0 keeping it, 1 deleting it
  oxl_size_type removed = 0;
  oxl_size_type *index = info->new_string_index;
  for (oxl_size_type i = 0; i < count; ++i) {
    if (index[i] == kRemoved) continue;
    const oxl_byte *e = stabs + i * kEntrySize;
    const std::uint8_t type = e[kTypeOff];
    bool remove = false;
    // An N_FUN without a name closes a function. It goes with a deleted function, and also when no
    // function is open, but stays when the function is kept.
    if (type == N_FUN && handle->xvec->get_u32(e + kStrOff) == 0) {
      remove = state != 0;
      state = -1;
    } else {
      // The answer for the opening N_FUN holds for each entry up to the closing one. Static
      // variables are asked about individually only outside functions.
      if (type == N_FUN) state = deleted(i * kEntrySize + kValueOff, cookie) ? 1 : 0;
      if (state == 1)
        remove = true;
      else if (state == -1 && (type == N_STSYM || type == N_LCSYM))
        remove = deleted(i * kEntrySize + kValueOff, cookie);
    }
    if (remove) {
      index[i] = kRemoved;
      ++removed;
    }
  }
  std::free(stabs);
  // Subtracts from the size the merge left, since entries it had already removed are skipped above
  // and not counted again.
  t->size -= removed * kEntrySize;
  if (t->size == 0) omit_section(t);
  if (removed == 0) return false;
  return fill_removed_before(handle, info, count);
}

bool _oxl_emit_section_stabs(oxl *output, stab_link_info *sinfo, asection *t, void **psecinfo,
                             oxl_byte *contents) {
  asection *os = t->output_section;
  if (os == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  auto *info = psecinfo != nullptr ? static_cast<stab_section_info *>(*psecinfo) : nullptr;
  if (info == nullptr)
    return oxl_store_section_contents(output, os, contents, static_cast<file_ptr>(t->output_offset),
                                      t->size);

  const oxl_size_type raw = t->rawsize;
  // Patches go in before compaction, while entries still sit at their raw offsets.
  for (stab_exclusion *ex = info->exclusions; ex != nullptr; ex = ex->next) {
    OXL_ASSERT(ex->offset < raw);
    if (ex->offset + kEntrySize > raw) continue;
    output->xvec->put_32(ex->value, contents + ex->offset + kValueOff);
    contents[ex->offset + kTypeOff] = ex->type;
  }

  const oxl_size_type count = raw / kEntrySize;
  oxl_size_type kept = 0;
  for (oxl_size_type i = 0; i < count; ++i) {
    if (info->new_string_index[i] == kRemoved) continue;
    // Kept entries only move towards the start, so going forward never overwrites one that is
    // still to be read.
    oxl_byte *to = contents + kept;
    if (to != contents + i * kEntrySize) std::memmove(to, contents + i * kEntrySize, kEntrySize);
    output->xvec->put_32(info->new_string_index[i], to + kStrOff);
    if (to[kTypeOff] == N_UNDF) {
      OXL_ASSERT(i == 0);
      // The one surviving header describes the whole output: the full string size, and the number
      // of entries besides itself. An output section of 1200 bytes gives 99.
      output->xvec->put_32(_oxl_strtab_total_size(sinfo->strings), to + kValueOff);
      output->xvec->put_16(os->size / kEntrySize - 1, to + kDescOff);
    }
    kept += kEntrySize;
  }
  OXL_ASSERT(kept == t->size);
  return oxl_store_section_contents(output, os, contents, static_cast<file_ptr>(t->output_offset),
                                    t->size);
}

bool _oxl_emit_stab_string_table(oxl *output, stab_link_info *sinfo) {
  asection *s = sinfo->stabstr;
  if (s == nullptr || sinfo->strings == nullptr) return true;
  asection *os = s->output_section;
  if (os == nullptr || oxl_is_abs_section(os)) return true;
  const oxl_size_type size = _oxl_strtab_total_size(sinfo->strings);
  OXL_ASSERT(s->output_offset + size <= os->size);
  bool ok;
  // For ELF the table is streamed straight to its file position; other formats store section
  // contents through an image in memory.
  if (output->xvec->flavour == OXL_FLAVOUR_ELF) {
    ok = oxl_move_to(output, os->filepos + static_cast<file_ptr>(s->output_offset), SEEK_SET) == 0 &&
         _oxl_strtab_write_out(output, sinfo->strings);
  } else {
    oxl_byte *image = strings_image(sinfo->strings, size);
    ok = image != nullptr &&
         oxl_store_section_contents(output, os, image, static_cast<file_ptr>(s->output_offset), size);
    std::free(image);
  }
  if (!ok) return false;
  // Released only after a successful write. The cleared strings pointer makes a repeated call
  // return true at once.
  _oxl_strtab_release(sinfo->strings);
  sinfo->strings = nullptr;
  oxl_hash_table_release(sinfo->includes);
  std::free(sinfo->includes);
  sinfo->includes = nullptr;
  return true;
}

// Maps an input offset to its place after removal, or -1 inside a dropped entry. With entries 1
// and 2 gone, offset 44 lies in entry 3 and becomes 44 - 24 = 20. Offsets at or past the raw end
// keep their distance from the end.
oxl_vma _oxl_map_stab_offset(asection *t, void *psecinfo, oxl_vma offset) {
  auto *info = static_cast<stab_section_info *>(psecinfo);
  if (info == nullptr) return offset;
  if (offset >= t->rawsize) return offset - t->rawsize + t->size;
  if (info->removed_before != nullptr) {
    const oxl_size_type i = offset / kEntrySize;
    if (info->new_string_index[i] == kRemoved) return static_cast<oxl_vma>(-1);
    return offset - info->removed_before[i];
  }
  return offset;
}
