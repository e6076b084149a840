// Stabs line lookup: on first use per handle the .stab and .stabstr
// sections are loaded (relocated in relocatable files) and a sorted index of
// function and file start addresses is built; lookups binary-search it and
// walk the stab entries from the hit, reusing the previous hit's position.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "oxl.h"
#include "oxl_debug_files.h"
#include "util/filenames.h"

namespace {

// The code uses four fields of a stab entry: the string index at byte 0, the type at 4, the line
// number at 6 and the value at 8.
constexpr unsigned kStabSize = 12;
constexpr oxl_byte N_UNDF = 0x00;
constexpr oxl_byte N_FUN = 0x24;
constexpr oxl_byte N_SLINE = 0x44;
constexpr oxl_byte N_DSLINE = 0x46;
constexpr oxl_byte N_BSLINE = 0x48;
constexpr oxl_byte N_SO = 0x64;
constexpr oxl_byte N_SOL = 0x84;

// The start of a function, or of a source file that has no named function. The stab pointer and
// the strings point into the buffers of the cache, so an entry is valid only as long as those are.
struct stab_index_entry {
  oxl_vma address;
  const oxl_byte *stab;
  // Start of this unit's strings, kept because string indexes met later during the walk are
  // relative to it.
  oxl_size_type str_base;
  const char *directory;
  const char *file;
  // Null for a file entry. Not const, because a lookup cuts the type suffix off in place.
  char *function;
  // Order of creation, which breaks ties between equal addresses in the sort.
  std::int32_t ordinal;
};

// One per handle, allocated from the handle's memory, while the index, stabs and strings are
// malloc'd and freed by drop_contents. A null stab_section or index means that there is nothing to
// look up.
struct stab_line_cache {
  asection *stab_section;
  asection *str_section;
  oxl_byte *stabs;
  char *strs;
  stab_index_entry *index;
  // Includes the closing sentinel entry, so a usable index has at least 2.
  std::int32_t count;
  // The cached_ fields describe the last line entry taken: its index entry, start address, stab
  // and source file. A lookup at or after that start in the same entry resumes there.
  const stab_index_entry *cached_entry;
  oxl_vma cached_start;
  const oxl_byte *cached_stab;
  const char *cached_file;
  // The last directory and file joined into one path. It is handle memory, so drop_contents does
  // not free it.
  char *joined;
  oxl_size_type stab_size;
  oxl_size_type str_size;
};

// A string of the unit at BASE, or NULL when it lies outside the strings.
char *string_at(stab_line_cache *c, oxl_size_type base, std::uint64_t index) {
  // Testing base first keeps the subtraction from wrapping. With 100 bytes of strings and base 60,
  // index 39 is the last one accepted.
  if (base >= c->str_size || index >= c->str_size - base) return nullptr;
  return c->strs + base + index;
}

// Frees the index with the buffers it points into and clears the pointers, so a second call does
// no harm and later lookups find nothing.
void drop_contents(stab_line_cache *c) {
  std::free(c->index);
  std::free(c->strs);
  std::free(c->stabs);
  c->index = nullptr;
  c->strs = nullptr;
  c->stabs = nullptr;
  c->count = 0;
  c->stab_section = nullptr;
  c->cached_entry = nullptr;
}

bool fail(stab_line_cache *c) {
  drop_contents(c);
  return false;
}

// Applies the section's relocations directly to the loaded stabs, so that the index and the walk
// can use the values as addresses. No relocations counts as success.
bool relocate_stabs(oxl *handle, asymbol **symbols, stab_line_cache *c) {
  const long size = oxl_section_reloc_array_size(handle, c->stab_section);
  if (size < 0) return false;
  if (size == 0) return true;
  auto **relocs = static_cast<arelent **>(std::malloc(static_cast<std::size_t>(size)));
  if (relocs == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  const long count = oxl_read_section_relocs(handle, c->stab_section, relocs, symbols);
  if (count < 0) {
    std::free(relocs);
    return false;
  }
  const unsigned per_unit = oxl_bytes_per_unit(handle, c->stab_section);
  for (long i = 0; i < count; ++i) {
    const arelent *r = relocs[i];
    // Entries without a howto or with an empty field mask change no bits, so they are skipped
    // instead of being rejected as unsupported.
    if (r == nullptr || r->howto == nullptr || r->howto->field_mask == 0) continue;
    const reloc_howto_type *h = r->howto;
    oxl_size_type octets;
    // The address is scaled to octets with an overflow check, and the whole 4-byte field must lie
    // inside the stabs.
    const bool fits = !__builtin_mul_overflow(r->address, oxl_size_type{per_unit}, &octets) &&
                      c->stab_size >= 4 && octets <= c->stab_size - 4;
    if (h->field_octets != 4 || h->value_bits != 32 || h->value_shift != 0 ||
        h->field_lsb != 0 || h->is_pc_relative || h->field_mask != 0xffffffff || !fits) {
      _oxl_emit_message("unsupported .stab relocation");
      oxl_set_error(OXL_E_BAD_OPERATION);
      std::free(relocs);
      return false;
    }
    const asymbol *sym = r->sym_ptr_ptr != nullptr ? *r->sym_ptr_ptr : nullptr;
    // The mask decides how much of the stored value counts as addend. With a full mask, stored
    // 0x10, symbol value 0x20, section address 0x1000 and r->addend 0 give 0x1030; a zero mask
    // drops the stored value.
    oxl_vma v = handle->xvec->get_u32(c->stabs + octets) & h->contents_addend_mask;
    if (sym != nullptr) v += sym->value + (sym->section != nullptr ? sym->section->vma : 0);
    v += r->addend;
    handle->xvec->put_32(v, c->stabs + octets);
  }
  std::free(relocs);
  return true;
}

// Loads the sections and builds the index; false on failure (the cache then
// answers "nothing found" from now on).
bool build_cache(oxl *handle, asymbol **symbols, stab_line_cache *c) {
  asection *stab = oxl_find_section(handle, ".stab");
  asection *str = oxl_find_section(handle, ".stabstr");
  // Both names are replaced together, so a .stab section is not paired with strings of the other
  // naming. Having neither pair is not an error: stab_section stays null and lookups report
  // nothing found.
  if (stab == nullptr || str == nullptr) {
    stab = oxl_find_section(handle, "$GDB_SYMBOLS$");
    str = oxl_find_section(handle, "$GDB_STRINGS$");
    if (stab == nullptr || str == nullptr) return true;
  }
  if ((stab->flags & SEC_FILE_CONTENTS) == 0 || (str->flags & SEC_FILE_CONTENTS) == 0) return false;
  c->stab_section = stab;
  c->str_section = str;
  // Rounds down to whole entries, so 100 bytes count as 96 and the loops do not read a partial
  // entry.
  c->stab_size = oxl_section_readable_size(handle, stab) / kStabSize * kStabSize;
  c->str_size = oxl_section_readable_size(handle, str);
  if (c->stab_size == 0 || c->str_size == 0) return fail(c);
  oxl_byte *s = nullptr;
  if (!oxl_malloc_and_get_section(handle, stab, &s) || s == nullptr) {
    std::free(s);
    return fail(c);
  }
  c->stabs = s;
  oxl_byte *t = nullptr;
  if (!oxl_malloc_and_get_section(handle, str, &t) || t == nullptr) {
    std::free(t);
    return fail(c);
  }
  c->strs = reinterpret_cast<char *>(t);
  // Forces a terminator at the end, so that each string inside the buffer ends there at the
  // latest. It relies on str_size not being zero.
  c->strs[c->str_size - 1] = '\0';
  // Must come before the passes below, which copy the stab values into the index as addresses.
  if (!relocate_stabs(handle, symbols, c)) return fail(c);

  const oxl_byte *const first = c->stabs;
  const oxl_byte *const end = c->stabs + c->stab_size;
  const oxl_target_ops *tv = handle->xvec;

  // An upper bound of the entries the filling pass makes.
  std::int64_t count = 0;
  bool pending = false;
  // Counts named functions, plus source files that are followed by no named function. For a
  // directory N_SO, a file N_SO, a named N_FUN, an unnamed N_FUN and an unnamed N_SO the count is
  // 1: the function clears pending, and the unnamed entries add nothing.
  for (const oxl_byte *p = first; p < end; p += kStabSize) {
    if (p[4] == N_SO) {
      if (pending) ++count;
      pending = tv->get_u32(p) != 0;
      if (pending && p + kStabSize < end && p[kStabSize + 4] == N_SO) p += kStabSize;
    } else if (p[4] == N_FUN && tv->get_u32(p) != 0) {
      ++count;
      pending = false;
    }
  }
  if (pending) ++count;
  if (count == 0) {
    drop_contents(c);
    return true;
  }
  // Keeps count + 1, with the sentinel, within the 32-bit fields.
  if (count > 0x7ffffffe) return fail(c);
  c->index = static_cast<stab_index_entry *>(
      std::calloc(static_cast<std::size_t>(count) + 1, sizeof(stab_index_entry)));
  if (c->index == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return fail(c);
  }

  std::int32_t made = 0;
  oxl_size_type base = 0, unit_size = 0;
  // Held back until it is known whether the file has a named function; such a function makes the
  // file entry unnecessary.
  stab_index_entry file_entry{};
  bool have_pending = false;
  const char *directory = nullptr;
  const char *file = nullptr;
  const auto add = [&](const stab_index_entry &e) {
    if (made < count) {
      c->index[made] = e;
      c->index[made].ordinal = made;
      ++made;
    }
  };
  for (const oxl_byte *p = first; p < end && made < count; p += kStabSize) {
    const std::uint64_t name = tv->get_u32(p);
    const oxl_vma value = tv->get_u32(p + 8);
    switch (p[4]) {
      case N_UNDF:
        // An N_UNDF entry opens a unit and its value is the size of that unit's strings, so base
        // moves by the previous unit's size. With sizes 200 and 150, base is 0 for the first unit
        // and 200 for the second. The test keeps base from passing str_size.
        if (unit_size <= c->str_size - base) base += unit_size;
        unit_size = value;
        break;
      case N_SO:
        if (have_pending) add(file_entry);
        have_pending = false;
        directory = nullptr;
        if (name == 0) {
          file = nullptr;
          break;
        }
        file = string_at(c, base, name);
        file_entry = {value, p, base, nullptr, file, nullptr, 0};
        // Two N_SO entries in a row mean directory, then file, so the string taken first as the
        // file becomes the directory.
        if (p + kStabSize < end && p[kStabSize + 4] == N_SO) {
          p += kStabSize;
          directory = file;
          file = string_at(c, base, tv->get_u32(p));
          file_entry.directory = directory;
          file_entry.file = file;
        }
        have_pending = true;
        break;
      case N_SOL: file = string_at(c, base, name); break;
      case N_FUN:
        if (name == 0) break;
        add({value, p, base, directory, file, string_at(c, base, name), 0});
        have_pending = false;
        break;
      default: break;
    }
  }
  if (have_pending) add(file_entry);
  // The sentinel gives the last real entry an upper address and a place for the walk to stop, so
  // entry + 1 can be read for any entry a lookup picks.
  c->index[made] = {~oxl_vma{0}, end, 0, nullptr, nullptr, nullptr, made};
  c->count = made + 1;
  // std::sort does not keep the order of equal elements, so the ordinal does. The sentinel has the
  // highest address and ordinal and stays last.
  std::sort(c->index, c->index + c->count, [](const stab_index_entry &a, const stab_index_entry &b) {
    return a.address != b.address ? a.address < b.address : a.ordinal < b.ordinal;
  });
  return true;
}

}  // namespace

bool _oxl_stabs_nearest_line(oxl *handle, asymbol **symbols, asection *section, oxl_vma offset,
                             bool *found, const char **filename, const char **functionname,
                             unsigned int *line, void **cache_word) {
  *found = false;
  *filename = handle->filename;
  *functionname = nullptr;
  *line = 0;
  auto *c = static_cast<stab_line_cache *>(*cache_word);
  if (c == nullptr) {
    c = static_cast<stab_line_cache *>(oxl_handle_alloc_zeroed(handle, sizeof(stab_line_cache)));
    if (c == nullptr) return false;
    *cache_word = c;
    // The cache word is already set at this point, so a failed build is not tried again on the
    // next lookup.
    if (!build_cache(handle, symbols, c)) return false;
  }
  if (c->stab_section == nullptr || c->index == nullptr || c->count < 2) return true;

  const oxl_vma address = offset + section->vma;
  const stab_index_entry *entry = nullptr;
  const oxl_byte *stab;
  const char *file;
  // The hit is reused when the address lies between the last line's start and the next index
  // entry; an earlier address in the same function needs the full search.
  if (c->cached_entry != nullptr && c->cached_start <= address &&
      address < (c->cached_entry + 1)->address) {
    entry = c->cached_entry;
    stab = c->cached_stab;
    file = c->cached_file;
  } else {
    // high starts at the sentinel and mid stays below high, so mid + 1 is a valid index. Of
    // several entries with one address only the last has a non-empty range and can be chosen. An
    // address below the first entry ends with entry null.
    std::int32_t low = 0, high = c->count - 1;
    while (low != high) {
      const std::int32_t mid = low + (high - low) / 2;
      if (c->index[mid].address <= address && address < c->index[mid + 1].address) {
        entry = &c->index[mid];
        break;
      }
      if (c->index[mid].address > address)
        high = mid;
      else
        low = mid + 1;
    }
    if (entry == nullptr) return true;
    stab = entry->stab + kStabSize;
    file = entry->file;
  }

  const oxl_target_ops *tv = handle->xvec;
  const oxl_byte *const stop = (entry + 1)->stab;
  bool saw_line = false, saw_func = false;
  for (; stab < stop; stab += kStabSize) {
    bool done = false;
    switch (stab[4]) {
      case N_SOL:
        // An included file counts only if it starts at or before the address; the line is reset
        // because the one found so far belongs to the previous file.
        if (tv->get_u32(stab + 8) <= address) {
          file = string_at(c, entry->str_base, tv->get_u32(stab));
          *line = 0;
        }
        break;
      case N_SLINE:
      case N_DSLINE:
      case N_BSLINE: {
        // Line values are offsets from the function's start inside a function entry and plain
        // addresses in a file entry. With a function at 0x1000, a value of 0x14 means 0x1014.
        const oxl_vma val = (entry->function != nullptr ? entry->address : 0) + tv->get_u32(stab + 8);
        // The first line is taken even when it starts after the address, so there is some answer.
        // For address 0x1018 and lines at 0x1000, 0x1014 and 0x1020, the second one is kept and
        // the third ends the walk.
        if (!saw_line || val <= address) {
          *line = static_cast<unsigned>(tv->get_u16(stab + 6));
          c->cached_stab = stab;
          c->cached_start = val;
          c->cached_file = file;
          c->cached_entry = entry;
        }
        if (val > address) done = true;
        saw_line = true;
        break;
      }
      case N_FUN:
      case N_SO:
        // The first such entry is only noted when no line was seen yet, because a file entry's
        // walk begins at the second N_SO of its pair. A later one ends the walk.
        if (saw_func || saw_line) done = true;
        saw_func = true;
        break;
      default: break;
    }
    if (done) break;
  }
  *found = true;

  if (file == nullptr || file[0] == '/' || entry->directory == nullptr) {
    *filename = file;
  } else {
    const std::size_t dl = std::strlen(entry->directory), fl = std::strlen(file);
    // The joined path is reused when it matches, so repeated lookups in one file take no more
    // handle memory. A new path gets a new block, leaving names returned earlier intact.
    if (c->joined == nullptr || std::strncmp(c->joined, entry->directory, dl) != 0 ||
        path_name_compare(c->joined + dl, file) != 0) {
      auto *j = static_cast<char *>(oxl_handle_alloc(handle, dl + fl + 1));
      if (j == nullptr) return false;
      std::memcpy(j, entry->directory, dl);
      std::memcpy(j + dl, file, fl + 1);
      c->joined = j;
    }
    *filename = c->joined;
  }
  if (entry->function != nullptr) {
    // A stabs function string has its type after a colon, so "main:F1" is cut to "main". The cut
    // is made in the cached strings, and a later lookup finds no colon and returns the same name.
    char *colon = std::strchr(entry->function, ':');
    if (colon != nullptr) *colon = '\0';
    *functionname = entry->function;
  }
  return true;
}

// Frees the loaded buffers and clears the word, so a later lookup would build a new cache.
// Function names returned before point into those buffers and must not be used afterwards.
void _oxl_stabs_free_cache(oxl *, void **cache_word) {
  auto *c = static_cast<stab_line_cache *>(*cache_word);
  if (c != nullptr) drop_contents(c);
  *cache_word = nullptr;
}
