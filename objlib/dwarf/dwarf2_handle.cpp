// The DWARF 2-5 reader bound to object-file handles: the per-handle state,
// debug sections found in the file itself or in a separate debug file,
// section addresses made distinct in relocatable objects, and the entry
// points the ELF support calls.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "objlib/dwarf/dwarf2_reader.h"
#include "objlib/dwarf/dwarf_readers.h"
#include "objlib/elf/elf_support.h"

#include "oxl_debug_files.h"
#include "oxl_link.h"

namespace {

// Root directory handed to all three searches for separate files: by build ID, by debug link, and
// for the alternate debug file.
constexpr const char debug_dir[] = "/usr/local/lib/debug";

// The one place the reader gets the bytes of a debug section: relocatable
// objects get their relocations applied, everything else is read as stored.
oxl_byte *fetch_debug_section(oxl *handle, asection *sec, asymbol **symbols, oxl_size_type size) {
  // One byte more than the section, so the data can end in a NUL. A zero-sized section still gets
  // a one-byte buffer. On success the caller owns the buffer and releases it with free.
  auto *buf = static_cast<oxl_byte *>(std::malloc(size + 1));
  if (buf == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  if (oxl_read_section_relocated(handle, sec, buf, symbols) == nullptr) {
    std::free(buf);
    return nullptr;
  }
  buf[size] = 0;
  return buf;
}

// Large plain sections of a file that needs no relocating are mapped
// rather than read: the bytes come straight from the page cache instead of
// being copied into fresh heap pages, which is most of the cost of loading
// them. The mapping covers one byte more than the section, and that byte
// becomes the NUL the reader relies on (the mapping is private, so the file
// is untouched); a section that ends the file, or any other case, is read.
bool map_debug_section(oxl *handle, asection *sec, oxl_size_type size, dwarf2_section_data *out) {
  // Only a file with relocations that is neither executable nor dynamic counts as a relocatable
  // object. An executable that kept its relocations can therefore still be mapped, while an
  // object's section with relocations has to go through the reading path that applies them.
  constexpr flagword kKindBits = OXL_FILE_HAS_RELOCS | OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC;
  // Each test rules out a case where the bytes on disk are not the bytes wanted, or where mapping
  // does not pay. The SIZE_MAX test keeps size + 1 from wrapping to 0. Returning false is not an
  // error: the caller then reads the section instead.
  if (size < _oxl_minimum_mmap_size || size >= SIZE_MAX || sec->compress_status != OXL_SECTION_PLAIN ||
      sec->mmapped_p || (sec->flags & (SEC_CONTENTS_IN_MEMORY | SEC_ZERO_READ)) != 0 || sec->filepos < 0 ||
      ((handle->flags & kKindBits) == OXL_FILE_HAS_RELOCS && (sec->flags & SEC_HAS_RELOCS) != 0) ||
      (handle->flags & OXL_FILE_IN_MEMORY) != 0 || handle->my_archive != nullptr)
    return false;
  // A failed mapping only means falling back to a read, so the error it may have set must not
  // replace the one the library already had.
  const oxl_error_type saved_error = oxl_last_error();
  void *base = nullptr;
  std::size_t len = 0;
  void *mem = nullptr;
  if (oxl_move_to(handle, sec->filepos, SEEK_SET) == 0) mem = map_file_range(handle, size + 1, &base, &len);
  // The all-ones pointer is the value mmap uses for failure. It is tested along with null and an
  // empty length, because any of them means there is nothing to write the NUL into.
  if (mem == nullptr || mem == reinterpret_cast<void *>(~std::uintptr_t{0}) || len == 0) {
    oxl_set_error(saved_error);
    return false;
  }
#if defined(MADV_POPULATE_READ)
  // The reader touches most pages of a debugging section, one fault each
  // (a few neighbours at a time); one call maps them all. A system without
  // the advice faults them in as before.
  const int saved_errno = errno;
  // The result is ignored and errno put back, since a kernel that rejects the advice changes only
  // the speed, not the outcome.
  madvise(base, len, MADV_POPULATE_READ);
  errno = saved_errno;
#endif
  out->data = static_cast<std::uint8_t *>(mem);
  out->size = size;
  out->data[size] = 0;
  // The section rarely starts on a page boundary, so the start of the mapping is kept apart from
  // the start of the data. Unmapping needs the base and full length, not data and size.
  out->map_base = base;
  out->map_size = len;
  return true;
}

// A section already assigned to an output section lives at that section's address plus its offset
// there: output at 0x1000 with offset 0x40 gives 0x1040. Its own vma counts only when no output
// section is set, so temporary placement does not alter the result for assigned sections.
oxl_vma section_address(const asection *sec) {
  if (sec->output_section != nullptr) return sec->output_section->vma + sec->output_offset;
  return sec->vma;
}

// Supplies one section to the reader, named by its row in the name table. The plain name is tried
// before the compressed one. On success out holds either a private mapping or a malloc buffer, and
// both end in a NUL just past size.
bool handle_load_section(dwarf2_debug *stash, dwarf2_debug_file *file, unsigned row,
                         dwarf2_section_data *out) {
  auto *handle = static_cast<oxl *>(file->handle);
  if (handle == nullptr) return false;
  const dwarf_debug_section &names = stash->section_names[row];
  asection *sec = oxl_find_section(handle, names.uncompressed_name);
  if (sec == nullptr) sec = oxl_find_section(handle, names.compressed_name);
  if (sec == nullptr) {
    _oxl_emit_message("DWARF error: can't find %s section.", names.uncompressed_name);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  if ((sec->flags & SEC_FILE_CONTENTS) == 0) {
    _oxl_emit_message("DWARF error: section %s has no contents", sec->name);
    oxl_set_error(OXL_E_NO_SECTION_CONTENTS);
    return false;
  }
  if (oxl_section_size_exceeds_file(handle, sec)) {
    _oxl_emit_message("DWARF error: section %s is too big", sec->name);
    return false;
  }
  oxl_size_type amt = oxl_section_readable_size(handle, sec);
  // All ones is refused before any allocation: adding the byte for the NUL would wrap the request
  // to 0.
  if (amt == ~static_cast<oxl_size_type>(0)) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  // Mapping comes first and copying is the fallback. The symbols are needed only for the copy,
  // since a mapped section has no relocations to apply.
  if (map_debug_section(handle, sec, amt, out)) return true;
  oxl_byte *buf = fetch_debug_section(handle, sec, static_cast<asymbol **>(file->symbols), amt);
  if (buf == nullptr) return false;
  out->data = buf;
  out->size = amt;
  return true;
}

// Opens a path and accepts it only if it is an object file. The caller owns the returned handle; a
// file of another kind is closed again here and yields null.
oxl *open_object(const char *path) {
  oxl *h = oxl_open_for_read(path, nullptr);
  if (h == nullptr) return nullptr;
  if (!oxl_recognize_format(h, OXL_KIND_OBJECT)) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    oxl_close_handle(h);
    return nullptr;
  }
  return h;
}

// Opens the alternate debug file on first demand. A handle already present, including one the
// lookup opened from an explicit name, is used as it is.
bool handle_open_alt_file(dwarf2_debug *stash) {
  if (stash->alt_f.handle != nullptr) return true;
  if (stash->alt_tried) return false;
  // Set before the search, so a missing or unreadable file is looked for once and not again on
  // each later reference to it.
  stash->alt_tried = true;
  char *path = oxl_find_alt_debug_file(static_cast<oxl *>(stash->f.handle), debug_dir);
  if (path == nullptr) return false;
  oxl *h = open_object(path);
  std::free(path);
  if (h == nullptr) return false;
  stash->alt_f.handle = h;
  stash->alt_f.cursor = 0;
  return true;
}

void handle_message(dwarf2_debug *, const char *fmt, std::va_list ap) {
  char text[1024];
  // Text beyond 1023 characters is cut off. The finished text is then passed through "%s", so a
  // percent sign in it is not taken as a new format directive.
  std::vsnprintf(text, sizeof text, fmt, ap);
  _oxl_emit_message("%s", text);
}

// Translates the reader's own failure codes into the library's last error. There is no default
// case, so a newly added code leaves the last error unchanged until it gets a case here.
void handle_failure(dwarf2_debug *, dwarf2_failure what) {
  switch (what) {
    case dwarf2_failure::invalid_value: oxl_set_error(OXL_E_INVALID_VALUE); break;
    case dwarf2_failure::no_section_contents: oxl_set_error(OXL_E_NO_SECTION_CONTENTS); break;
    case dwarf2_failure::out_of_memory: oxl_set_error(OXL_E_OUT_OF_MEMORY); break;
    case dwarf2_failure::wrong_format: oxl_set_error(OXL_E_WRONG_FORMAT); break;
  }
}

// The entries are matched by position, so their order must follow the member order of
// dwarf2_env_ops.
const dwarf2_env_ops handle_env = {handle_load_section, handle_open_alt_file, handle_message, handle_failure};

// The prefix test compares 17 characters, the full length of the linkonce prefix without its NUL,
// so whatever follows it is accepted.
bool is_info_section_name(const char *name) {
  return std::strcmp(name, ".debug_info") == 0 || std::strcmp(name, ".zdebug_info") == 0 ||
         std::strncmp(name, ".gnu.linkonce.wi.", 17) == 0;
}

// The section holding .debug_info (or the first of several linkonce ones).
asection *dwarf2_find_info_section(oxl *handle, const dwarf_debug_section *names, asection *after) {
  // The first search goes by preference, not by position: the plain section, then the compressed
  // one, then the first linkonce piece. Sections without contents in the file are passed over.
  if (after == nullptr) {
    asection *sec = oxl_find_section(handle, names[DWARF2_ROW_INFO].uncompressed_name);
    if (sec != nullptr && (sec->flags & SEC_FILE_CONTENTS) != 0) return sec;
    sec = oxl_find_section(handle, names[DWARF2_ROW_INFO].compressed_name);
    if (sec != nullptr && (sec->flags & SEC_FILE_CONTENTS) != 0) return sec;
    for (sec = handle->sections; sec != nullptr; sec = sec->next)
      if ((sec->flags & SEC_FILE_CONTENTS) != 0 && std::strncmp(sec->name, ".gnu.linkonce.wi.", 17) == 0)
        return sec;
    return nullptr;
  }
  // Continuing searches go by position and look only behind the previous hit, so repeating the
  // call with its own result ends with null.
  for (asection *sec = after->next; sec != nullptr; sec = sec->next)
    if ((sec->flags & SEC_FILE_CONTENTS) != 0 && is_info_section_name(sec->name)) return sec;
  return nullptr;
}

// Undoes the temporary placement. A count of 0 means it was never worked out and -1 that nothing
// had to move, so both return at once. The list is kept, which lets the next lookup reapply the
// same addresses.
void restore_section_addresses(dwarf2_debug *stash) {
  if (stash->adjusted_count <= 0) return;
  for (const auto &a : stash->adjusted_sections) static_cast<asection *>(a.section)->vma = a.own;
}

bool is_debug_info_name(const char *name) {
  return std::strcmp(name, ".debug_info") == 0 || std::strncmp(name, ".gnu.linkonce.wi.", 17) == 0;
}

// Chooses the sections that take part in the placement. A section already assigned to another
// output section has its final address and is left out unless it holds debugging data. Loadable
// sections count only in the file itself; from a separate debug file only the debug info pieces
// do.
bool is_address_candidate(const oxl *owner, const oxl *handle, const asection *sec) {
  if (sec->output_section != nullptr && sec->output_section != sec && (sec->flags & SEC_DEBUG_INFO) == 0)
    return false;
  return std::strcmp(sec->name, ".debug_info") == 0 ||
         ((sec->flags & SEC_OCCUPIES_MEMORY) != 0 && owner == handle) ||
         std::strncmp(sec->name, ".gnu.linkonce.wi.", 17) == 0;
}

// In a relocatable object every section starts at address 0, so addresses
// alone cannot tell functions of different sections apart: lay the
// sections out one after another for the time of a lookup.
bool dwarf2_assign_section_addresses(oxl *handle, dwarf2_debug *stash) {
  // The layout is computed once per state. Later calls write the remembered addresses back, and a
  // count of -1 records that no layout was needed.
  if (stash->adjusted_count != 0) {
    if (stash->adjusted_count > 0)
      for (const auto &a : stash->adjusted_sections) static_cast<asection *>(a.section)->vma = a.assigned;
    return true;
  }
  auto *debug = static_cast<oxl *>(stash->f.handle);
  oxl *owners[2] = {handle, debug != handle ? debug : nullptr};
  std::size_t count = 0;
  for (oxl *owner : owners) {
    if (owner == nullptr) continue;
    for (asection *sec = owner->sections; sec != nullptr; sec = sec->next)
      if (is_address_candidate(owner, handle, sec)) count++;
  }
  // With one candidate or none there is nothing to tell apart, so the original addresses stay.
  if (count <= 1) {
    stash->adjusted_count = -1;
  } else {
    stash->adjusted_sections.clear();
    stash->adjusted_sections.reserve(count);
    oxl_vma last_info = 0;
    oxl_vma last_other = 0;
    for (oxl *owner : owners) {
      if (owner == nullptr) continue;
      for (asection *sec = owner->sections; sec != nullptr; sec = sec->next) {
        if (!is_address_candidate(owner, handle, sec)) continue;
        oxl_size_type size = sec->rawsize != 0 ? sec->rawsize : sec->size;
        // Debug info pieces and all other sections are counted separately. Each sequence begins at
        // 0, so the amount of debug info does not shift the code addresses.
        oxl_vma *running = is_debug_info_name(sec->name) ? &last_info : &last_other;
        // An exponent of 64 or more cannot be shifted into a 64-bit value. It becomes 0, which the
        // next step treats as no alignment.
        oxl_vma align = sec->alignment_power < 64 ? static_cast<oxl_vma>(1) << sec->alignment_power : 0;
        // Rounds up to the alignment. With the running address at 0x13 and alignment 16, (0x13 +
        // 15) & ~15 gives 0x20; a section of size 0x30 then moves the running address to 0x50.
        oxl_vma placed = align > 1 ? (*running + align - 1) & ~(align - 1) : *running;
        *running = placed + size;
        // The original address has to be recorded before it is overwritten on the next line, since
        // restoring depends on it.
        stash->adjusted_sections.push_back({sec, placed, sec->vma});
        sec->vma = placed;
      }
    }
    stash->adjusted_count = static_cast<int>(count);
  }
  if (debug != nullptr && debug != handle) {
    // A separate debug file describes the sections of the file: give its
    // sections the file's placement.
    asection *s = handle->sections;
    asection *d = debug->sections;
    // Both lists are walked in step and end at the debug file's first debugging section. Only
    // pairs at the same position with the same name are matched.
    for (; s != nullptr && d != nullptr && (d->flags & SEC_DEBUG_INFO) == 0; s = s->next, d = d->next) {
      if (std::strcmp(s->name, d->name) != 0) continue;
      d->output_section = s->output_section;
      d->output_offset = s->output_offset;
      d->vma = s->vma;
    }
  }
  return true;
}

// Tells whether a cached state still fits the handle: same id, same number of sections, same
// addresses. The comparison is against addresses taken before placement, so it holds only if every
// placement was undone after use.
bool state_reusable(oxl *handle, const dwarf2_debug *stash) {
  if (stash->file_id != handle->id || handle->section_count != stash->saved_section_vma.size()) return false;
  std::size_t i = 0;
  for (asection *sec = handle->sections; sec != nullptr && i < stash->saved_section_vma.size(); sec = sec->next, i++)
    if (section_address(sec) != stash->saved_section_vma[i]) return false;
  return true;
}

// The main debug handle is closed only if it was opened here; otherwise it is the caller's own
// file. Clearing the pointers keeps a second call from closing them twice.
void close_debug_files(dwarf2_debug *stash) {
  if (stash->close_main_file && stash->f.handle != nullptr) oxl_close_handle(static_cast<oxl *>(stash->f.handle));
  if (stash->alt_f.handle != nullptr) oxl_close_handle(static_cast<oxl *>(stash->alt_f.handle));
  stash->f.handle = nullptr;
  stash->alt_f.handle = nullptr;
  stash->close_main_file = false;
}

// Loads the file's .debug_info: one section, or several linkonce pieces
// joined in section order.
bool load_info(dwarf2_debug *stash, oxl *debug, asection *info) {
  asection *next = dwarf2_find_info_section(debug, stash->section_names, info);
  // A single section takes the ordinary loading path, which can map it. Only several pieces need a
  // joined heap copy.
  if (next == nullptr) {
    dwarf2_section_data *sec = nullptr;
    return dwarf2_load_section(stash, &stash->f, DWARF2_ROW_INFO, 0, &sec);
  }
  oxl_size_type total = 0;
  for (asection *s = info; s != nullptr; s = dwarf2_find_info_section(debug, stash->section_names, s)) {
    if (oxl_section_size_exceeds_file(debug, s)) return false;
    // The pieces are measured first so one buffer fits them all. Sizes 0x40 and 0x25 give a total
    // of 0x65: the second piece lands at 0x40 and the NUL at 0x65.
    if (__builtin_add_overflow(total, oxl_section_readable_size(debug, s), &total)) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
  }
  auto *buf = static_cast<oxl_byte *>(std::malloc(total + 1));
  if (buf == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  oxl_size_type at = 0;
  for (asection *s = info; s != nullptr; s = dwarf2_find_info_section(debug, stash->section_names, s)) {
    oxl_size_type size = oxl_section_readable_size(debug, s);
    if (size == 0) continue;
    oxl_byte *piece = fetch_debug_section(debug, s, static_cast<asymbol **>(stash->f.symbols), size);
    if (piece == nullptr) {
      std::free(buf);
      return false;
    }
    std::memcpy(buf + at, piece, size);
    std::free(piece);
    at += size;
  }
  buf[total] = 0;
  stash->f.info.data = buf;
  stash->f.info.size = total;
  return true;
}

dwarf2_debug *state_of(void **slot) { return slot == nullptr ? nullptr : static_cast<dwarf2_debug *>(*slot); }

}  // namespace

// Finds and loads the debug info for a handle and keeps the state in the slot. When it succeeds
// with place_sections set, the sections still carry their temporary addresses, and the caller must
// restore them when done.
bool _oxl_dwarf2_prepare_file(oxl *handle, oxl *debug_handle, const dwarf_debug_section *debug_sections,
                              asymbol **symbols, void **slot, bool place_sections) {
  if (debug_handle != nullptr && debug_handle != handle) return false;
  dwarf2_debug *stash = state_of(slot);
  if (stash != nullptr) {
    if (state_reusable(handle, stash)) {
      // An empty info section in a state that still fits means an earlier attempt failed. That
      // failure is remembered, so the file system is not searched again for each address.
      if (stash->f.info.size == 0) return false;
      return !place_sections || dwarf2_assign_section_addresses(handle, stash);
    }
    _oxl_dwarf2_release_info(handle, slot);
  }
  stash = new (std::nothrow) dwarf2_debug;
  if (stash == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return false;
  }
  *slot = stash;
  stash->env = &handle_env;
  stash->section_names = debug_sections != nullptr ? debug_sections : dwarf_debug_section_names;
  stash->big_endian = handle->xvec->byteorder == OXL_ENDIAN_BIG;
  stash->file_id = handle->id;
  stash->f.symbols = symbols;
  // Taken before any placement, as these are the addresses later calls compare against.
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next)
    stash->saved_section_vma.push_back(section_address(sec));
  if (!dwarf2_init_state(stash)) return false;

  asection *info = dwarf2_find_info_section(handle, stash->section_names, nullptr);
  oxl *debug = handle;
  if (info == nullptr) {
    char *path = nullptr;
    // The build ID is tried before the debug link. Both are needed only when the file has no debug
    // info of its own.
    path = oxl_find_build_id_debug_file(handle, debug_dir);
    if (path == nullptr) path = oxl_find_debuglink_file(handle, debug_dir);
    if (path == nullptr) return false;
    debug = oxl_open_for_read(path, nullptr);
    std::free(path);
    if (debug == nullptr) return false;
    debug->flags |= OXL_FILE_DECOMPRESS;
    if (!oxl_recognize_format(debug, OXL_KIND_OBJECT) ||
        (info = dwarf2_find_info_section(debug, stash->section_names, nullptr)) == nullptr ||
        !oxl_load_link_symbols(debug)) {
      oxl_close_handle(debug);
      return false;
    }
    // From here the state owns the debug handle. Until this point each failure closes it directly,
    // so it is never closed twice.
    stash->f.symbols = debug->outsymbols;
    stash->close_main_file = true;
  }
  stash->f.handle = debug;

  // Placement precedes loading, because relocations are applied as the sections are read and
  // should see distinct addresses.
  if (place_sections && !dwarf2_assign_section_addresses(handle, stash)) return false;
  if (!load_info(stash, debug, info)) {
    // The lookup returns at once when preparation fails and never reaches its own restore, so the
    // addresses are put back here.
    restore_section_addresses(stash);
    return false;
  }
  stash->f.cursor = 0;
  return true;
}

void _oxl_dwarf2_release_info(oxl *, void **slot) {
  dwarf2_debug *stash = state_of(slot);
  if (stash == nullptr) return;
  close_debug_files(stash);
  delete stash;
  *slot = nullptr;
}

// Answers either a symbol's declaration or the source line of an address. The result is 0 for
// nothing found, 1 for an answer from the debug info, and 2 when only the symbol table supplied a
// function name.
int _oxl_dwarf2_lookup_source_line_alt(oxl *handle, const char *alt_filename, asymbol **symbols, asymbol *symbol,
                                       asection *section, oxl_vma offset, const char **filename,
                                       const char **functionname, unsigned int *line, unsigned int *discriminator,
                                       const dwarf_debug_section *debug_sections, void **slot) {
  *filename = nullptr;
  if (functionname != nullptr) *functionname = nullptr;
  *line = 0;
  if (discriminator != nullptr) *discriminator = 0;
  // Two forms of call are expected: a symbol alone, without function name, section or offset, or a
  // section and offset together with a place for the function name.
  if (symbol != nullptr ? (functionname != nullptr || section != nullptr || offset != 0)
                        : (functionname == nullptr || section == nullptr))
    _oxl_report_assertion("./dwarf2.c", __LINE__);

  // Linked files already have distinct addresses, so only other files need the temporary layout.
  bool place = (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) == 0;
  if (!_oxl_dwarf2_prepare_file(handle, nullptr, debug_sections, symbols, slot, place)) return 0;
  dwarf2_debug *stash = state_of(slot);
  int answer = 0;
  // The loop runs once and exists for its breaks. Leaving by return would skip the restore below
  // and leave the sections at their temporary addresses.
  do {
    if (alt_filename != nullptr && stash->alt_f.handle == nullptr) {
      oxl *alt = oxl_open_for_read(alt_filename, nullptr);
      if (alt == nullptr) break;
      if (!oxl_recognize_format(alt, OXL_KIND_OBJECT)) {
        oxl_set_error(OXL_E_WRONG_FORMAT);
        oxl_close_handle(alt);
        break;
      }
      stash->alt_f.handle = alt;
    }

    asection *sec = section;
    oxl_vma off = offset;
    asymbol *sym = symbol;
    if (sym != nullptr) {
      off = sym->value;
      sec = sym->section;
    } else if (symbols != nullptr && section != nullptr && (section->flags & SEC_EXECUTABLE) == 0) {
      // Data addresses that are exactly a symbol's value are answered with
      // that symbol's declaration.
      asymbol *local = nullptr;
      for (asymbol **p = symbols; *p != nullptr; p++) {
        asymbol *s = *p;
        if (s->owner != handle || s->section != section || s->value != offset || (s->flags & SYM_SECTION) != 0)
          continue;
        // A global symbol at the exact address ends the search. Otherwise the last matching local
        // one is used.
        if ((s->flags & SYM_GLOBAL) != 0) {
          sym = s;
          break;
        }
        local = s;
      }
      if (sym == nullptr) sym = local;
    }
    if (sec == nullptr) break;
    // For an unassigned section placed at 0x50, offset 0x8 becomes 0x58, the number the reader
    // searches for.
    oxl_vma address = off + section_address(sec);
    stash->inliner_chain = nullptr;

    dwarf2_function_record *function = nullptr;
    bool found;
    if (sym != nullptr) {
      const char *file = nullptr;
      std::uint32_t decl_line = 0;
      found = sym->name != nullptr &&
              dwarf2_find_symbol(stash, sym->name, (sym->flags & SYM_FUNCTION) != 0, address, &file, &decl_line);
      if (found) {
        *filename = file;
        *line = decl_line;
      }
    } else {
      dwarf2_line_answer a{};
      found = dwarf2_find_address(stash, address, &a);
      if (found) {
        *filename = a.file;
        *line = a.line;
        if (discriminator != nullptr) *discriminator = a.discriminator;
        function = a.function;
      }
    }

    if (functionname == nullptr) {
      answer = found ? 1 : 0;
      break;
    }
    // The flag says the name was already settled by an earlier lookup, so the symbol table need
    // not be searched again.
    if (function != nullptr && function->linkage_name) {
      *functionname = function->name;
      answer = 1;
      break;
    }
    answer = found ? 1 : 0;
    if (*functionname == nullptr || function != nullptr) {
      asection *fsec = section;
      asymbol **fsyms = symbols;
      auto *debug = static_cast<oxl *>(stash->f.handle);
      if (stash->close_main_file && debug != nullptr) {
        // Symbols of the separate debug file name its own sections.
        asection *s = handle->sections;
        asection *d = debug->sections;
        // The section is paired by position and name. The offset is relative to the section, so it
        // remains usable with the counterpart.
        for (; s != nullptr && d != nullptr && (d->flags & SEC_DEBUG_INFO) == 0; s = s->next, d = d->next) {
          if (s == section && std::strcmp(s->name, d->name) == 0) {
            fsec = d;
            fsyms = static_cast<asymbol **>(stash->f.symbols);
            break;
          }
        }
      }
      // The symbol table may supply the file name only if the debug info gave none.
      asymbol *fsym = _oxl_elf_function_from_symbols(handle, fsyms, fsec, offset,
                                                     *filename == nullptr ? filename : nullptr, functionname);
      if (!found && fsym != nullptr) answer = 2;
      if (function != nullptr) {
        if (fsym == nullptr) {
          *functionname = function->name;
        } else if (function->ranges.high != 0 &&
                   fsym->value + section_address(fsym->section) == function->ranges.low) {
          // The record takes the symbol's name only if both start at the same address. A function
          // at 0x1040 does not take the name of a symbol at 0x1000 that merely precedes it.
          function->name = fsym->name;
        }
        // Set even when no symbol was found, so the search is not repeated for this function.
        function->linkage_name = true;
      }
    }
  } while (false);
  restore_section_addresses(stash);
  return answer;
}

int _oxl_dwarf2_lookup_source_line(oxl *handle, asymbol **symbols, asymbol *symbol, asection *section,
                                   oxl_vma offset, const char **filename, const char **functionname,
                                   unsigned int *line, unsigned int *discriminator,
                                   const dwarf_debug_section *debug_sections, void **slot) {
  return _oxl_dwarf2_lookup_source_line_alt(handle, nullptr, symbols, symbol, section, offset, filename,
                                            functionname, line, discriminator, debug_sections, slot);
}

// Works on the state left in the slot by an earlier lookup and loads nothing itself. The line is
// written only on success.
bool _oxl_dwarf2_inliner_info(oxl *, const char **filename, const char **functionname, unsigned int *line,
                              void **slot) {
  dwarf2_debug *stash = state_of(slot);
  if (stash == nullptr) return false;
  std::uint32_t l = 0;
  if (!dwarf2_inliner_step(stash, filename, functionname, &l)) return false;
  *line = l;
  return true;
}

// Returns the distance from the symbol table's addresses to those in the debug info, taken from
// the first function known to both by name. Zero is also the answer when there is no state or no
// common function. It relies on a state prepared beforehand.
oxl_signed_vma _oxl_dwarf2_symbol_bias(asymbol **symbols, void **slot) {
  dwarf2_debug *stash = state_of(slot);
  if (symbols == nullptr || stash == nullptr) return 0;
  std::unordered_map<std::string_view, asymbol *> functions;
  // Where several function symbols share a name, the last one replaces the others.
  for (asymbol **p = symbols; *p != nullptr; p++)
    if (((*p)->flags & SYM_FUNCTION) != 0 && (*p)->section != nullptr && (*p)->name != nullptr)
      functions[(*p)->name] = *p;
  for (comp_unit *unit = stash->f.all_units; unit != nullptr; unit = unit->next) {
    // A unit's function list is read only after the unit has been decoded.
    comp_unit_ensure_decoded(unit);
    for (const dwarf2_function_record *fn : unit->functions) {
      if (fn->name == nullptr || fn->ranges.high == 0 || fn->ranges.low == 0) continue;
      auto it = functions.find(fn->name);
      if (it == functions.end()) continue;
      // A function at 0x401040 whose symbol has value 0x40 in a section at 0x1000 gives 0x400000.
      // The subtraction is unsigned, and the cast turns a wrapped result into a negative bias.
      return static_cast<oxl_signed_vma>(fn->ranges.low - (it->second->value + it->second->section->vma));
    }
  }
  return 0;
}
