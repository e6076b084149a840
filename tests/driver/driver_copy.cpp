// The copy subcommand: an object, executable, shared object, core file or
// archive read through the library and written again through it, with its
// sections, symbols, relocations and private data.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

constexpr const char kUsage[] = "usage: oxl-driver copy [--output-target=NAME] [--strip-debug] [--strip-all] IN OUT";

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

bool is_debug_section(const asection *sec) { return (sec->flags & SEC_DEBUG_INFO) != 0; }

// A core's register, auxiliary-vector and other note sections are views
// into the note segment made before them, which the copy carries whole.
bool view_into_core_notes(oxl *ihandle, const asection *sec) {
  constexpr flagword kind_mask = SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS;
  if (oxl_handle_kind(ihandle) != OXL_KIND_CORE || (sec->flags & kind_mask) != SEC_FILE_CONTENTS) return false;
  const auto start = static_cast<std::uint64_t>(sec->filepos);
  for (const asection *n = ihandle->sections; n != nullptr && n != sec; n = n->next) {
    if ((n->flags & kind_mask) != SEC_FILE_CONTENTS) continue;
    const auto n_start = static_cast<std::uint64_t>(n->filepos);
    if (start >= n_start && start - n_start <= n->size && sec->size <= n->size - (start - n_start)) return true;
  }
  return false;
}

// Whether a section of the input stays out of the copy.
bool section_dropped(oxl *ihandle, const asection *sec, const driver_copy_options &options) {
  return ((options.strip_debug || options.strip_all) && is_debug_section(sec)) || view_into_core_notes(ihandle, sec);
}

// The symbols of the copy: debug symbols go with --strip-debug, everything
// but what relocations and section groups need goes with --strip-all.
// The symbols that the kept sections' relocations refer to, and the
// signature symbols that name the kept section groups.
std::unordered_set<const asymbol *> needed_symbols(oxl *ihandle, oxl *ohandle, asymbol **syms) {
  std::unordered_set<const asymbol *> needed;
  for (asection *osec = ohandle->sections; osec != nullptr; osec = osec->next)
    for (unsigned r = 0; r < osec->reloc_count; r++) needed.insert(*osec->orelocation[r]->sym_ptr_ptr);
  for (asection *isec = ihandle->sections; isec != nullptr; isec = isec->next)
    if ((isec->flags & SEC_IS_GROUP) != 0 && isec->output_section != nullptr)
      if (const asymbol *signature = oxl_group_signature_symbol(isec, syms)) needed.insert(signature);
  return needed;
}

// The kept symbols, in the output's memory with a NULL after them.
asymbol **kept_symbols(oxl *ihandle, oxl *ohandle, asymbol **syms, long count, const driver_copy_options &options,
                       unsigned *kept) {
  std::unordered_set<const asymbol *> needed;
  if (options.strip_all || options.strip_debug) needed = needed_symbols(ihandle, ohandle, syms);
  auto **out = static_cast<asymbol **>(oxl_handle_alloc(ohandle, sizeof(asymbol *) * (static_cast<std::size_t>(count) + 1)));
  if (out == nullptr) return nullptr;
  unsigned n = 0;
  for (long i = 0; i < count; i++) {
    asymbol *sym = syms[i];
    bool is_needed = needed.count(sym) != 0;
    if (sym->section != nullptr && sym->section->output_section == nullptr && !oxl_is_const_section(sym->section))
      continue;
    if (options.strip_all && !is_needed) continue;
    if (options.strip_debug && !is_needed && (sym->flags & (SYM_DEBUG | SYM_SECTION)) == SYM_DEBUG) continue;
    out[n++] = sym;
  }
  out[n] = nullptr;
  *kept = n;
  return out;
}

bool make_output_section(oxl *ihandle, asection *isec, oxl *ohandle, asymbol **syms) {
  asection *osec = oxl_make_section_always_with_flags(ohandle, isec->name, isec->flags);
  if (osec == nullptr) return false;
  if (!oxl_assign_section_size(osec, oxl_section_readable_size(ihandle, isec))) return false;
  osec->vma = isec->vma;
  osec->lma = isec->lma;
  osec->alignment_power = isec->alignment_power;
  osec->entsize = isec->entsize;
  isec->output_section = osec;
  isec->output_offset = 0;
  if (!ohandle->xvec->copy_private_section_fields(ihandle, isec, ohandle, osec)) return false;
  if ((isec->flags & SEC_IS_GROUP) != 0) oxl_set_group_signature_symbol(osec, oxl_group_signature_symbol(isec, syms));
  return true;
}

// The relocation array lives in the output's memory: the output is
// written when it is closed.
bool copy_relocations(oxl *ihandle, asection *isec, oxl *ohandle, asymbol **syms) {
  asection *osec = isec->output_section;
  long size = oxl_section_reloc_array_size(ihandle, isec);
  if (size < 0) return false;
  long count = 0;
  arelent **relocs = nullptr;
  if (size > static_cast<long>(sizeof(arelent *))) {
    relocs = static_cast<arelent **>(oxl_handle_alloc(ohandle, static_cast<oxl_size_type>(size)));
    if (relocs == nullptr) return false;
    count = oxl_read_section_relocs(ihandle, isec, relocs, syms);
    if (count < 0) return false;
  }
  if (count == 0) osec->flags &= ~SEC_HAS_RELOCS;
  ohandle->xvec->set_section_relocs(ohandle, osec, count != 0 ? relocs : nullptr, static_cast<unsigned>(count));
  return true;
}

bool copy_contents(oxl *ihandle, asection *isec, oxl *ohandle) {
  asection *osec = isec->output_section;
  if ((isec->flags & SEC_FILE_CONTENTS) == 0 || (isec->flags & SEC_IS_GROUP) != 0 || osec->size == 0) return true;
  // Bytes stored as they are in the input are written from the input's
  // view of its file, not from a heap copy of them.
  if (const oxl_byte *stored = oxl_section_bytes_in_view(ihandle, isec))
    return oxl_store_section_contents(ohandle, osec, stored, 0, osec->size);
  oxl_byte *buf = nullptr;
  if (!oxl_malloc_and_get_section(ihandle, isec, &buf)) return false;
  std::unique_ptr<oxl_byte, free_deleter> owner(buf);
  return oxl_store_section_contents(ohandle, osec, buf, 0, osec->size);
}


}  // namespace

bool driver_copy_object(oxl *ihandle, oxl *ohandle, const driver_copy_options &options) {
  bool object = oxl_handle_kind(ihandle) == OXL_KIND_OBJECT;
  // A core file's flags are its writer's own.
  if (object && !oxl_change_file_flags(ohandle, ihandle->flags & ohandle->xvec->object_flags)) return false;
  if (!oxl_store_entry_address(ohandle, ihandle->start_address)) return false;
  // A file of a machine that no architecture here describes (read by the
  // generic ELF vectors) cannot have its architecture set: the output
  // keeps the unknown one, which is the input's.
  if (!ohandle->xvec->set_architecture(ohandle, oxl_handle_arch(ihandle), oxl_handle_mach(ihandle)) &&
      (oxl_handle_arch(ihandle) != OXL_ARCH_UNKNOWN || oxl_handle_arch(ohandle) != OXL_ARCH_UNKNOWN))
    return false;

  // The relocations copied refer into this array, so it lives as long as
  // the output.
  asymbol **syms = nullptr;
  long symcount = 0;
  if (object) {
    long storage = ihandle->xvec->symtab_storage_size(ihandle);
    if (storage < 0) return false;
    if (storage > 0) {
      syms = static_cast<asymbol **>(oxl_handle_alloc(ohandle, static_cast<oxl_size_type>(storage)));
      if (syms == nullptr) return false;
      symcount = ihandle->xvec->read_symbol_table(ihandle, syms);
      if (symcount < 0) return false;
    }
  }

  // Group sections are made first: the writer numbers them before every
  // other section, and making them first enters their names first in the
  // section-name table too, so that a copy of the copy, whose sections are
  // listed in that order, names them alike.
  for (bool groups : {true, false})
    for (asection *isec = ihandle->sections; isec != nullptr; isec = isec->next)
      if (((isec->flags & SEC_IS_GROUP) != 0) == groups && !section_dropped(ihandle, isec, options) &&
          !make_output_section(ihandle, isec, ohandle, syms))
        return false;

  if (object) {
    for (asection *isec = ihandle->sections; isec != nullptr; isec = isec->next)
      if (isec->output_section != nullptr && !copy_relocations(ihandle, isec, ohandle, syms)) return false;
    unsigned kept = 0;
    asymbol **osyms = kept_symbols(ihandle, ohandle, syms, symcount, options, &kept);
    if (osyms == nullptr) return false;
    for (unsigned i = 0; i < kept; i++)
      if (!ohandle->xvec->copy_private_symbol_fields(ihandle, osyms[i], ohandle, osyms[i])) return false;
    if (!oxl_assign_output_symbols(ohandle, osyms, kept)) return false;
  }

  if (!ohandle->xvec->copy_private_headers(ihandle, ohandle)) return false;
  // The file data is copied before the first contents lay the output out,
  // so that the header's flags and attributes are known to the layout, and
  // again after it for what needs the output's section headers.
  if (!ohandle->xvec->copy_private_file_data(ihandle, ohandle)) return false;
  for (asection *isec = ihandle->sections; isec != nullptr; isec = isec->next)
    if (isec->output_section != nullptr && !copy_contents(ihandle, isec, ohandle)) return false;
  return ohandle->xvec->copy_private_file_data(ihandle, ohandle);
}

int driver_copy(int argc, char **argv) {
  // A copy holds every section, symbol and relocation of its input and
  // of its output at once: for a large object, tens of thousands of fresh
  // heap pages. The link's heap set-up backs the heap with huge pages
  // where the system has them.
  link_prepare_heap();
  driver_copy_options options;
  std::vector<const char *> operands;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (std::strncmp(arg, "--output-target=", 16) == 0) {
      options.output_target = arg + 16;
    } else if (std::strcmp(arg, "--strip-debug") == 0) {
      options.strip_debug = true;
    } else if (std::strcmp(arg, "--strip-all") == 0) {
      options.strip_all = true;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      driver_error(nullptr, "copy: unknown option '%s'", arg);
      driver_error(nullptr, "%s", kUsage);
      return 1;
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() != 2) {
    driver_error(nullptr, "%s", kUsage);
    return 1;
  }
  const char *in = operands[0];
  const char *out = operands[1];

  oxl *ihandle = oxl_open_for_read(in, nullptr);
  if (ihandle == nullptr) {
    driver_library_error(in);
    return 1;
  }
  std::unique_ptr<oxl, bool (*)(oxl *)> input(ihandle, oxl_close_handle);
  if (oxl_recognize_format(ihandle, OXL_KIND_ARCHIVE)) return driver_copy_archive(ihandle, out, options);
  oxl_file_kind kind = OXL_KIND_OBJECT;
  if (!oxl_recognize_format(ihandle, OXL_KIND_OBJECT)) {
    if (!oxl_recognize_format(ihandle, OXL_KIND_CORE)) {
      driver_library_error(in);
      return 1;
    }
    kind = OXL_KIND_CORE;
  }

  driver_output_guard guard(out);
  const char *target = options.output_target != nullptr ? options.output_target : ihandle->xvec->name;
  oxl *ohandle = oxl_open_for_write(out, target);
  if (ohandle == nullptr) {
    driver_library_error(out);
    return 1;
  }
  if (!oxl_make_format(ohandle, kind)) {
    driver_library_error(out);
    oxl_close_handle_no_write(ohandle);
    return 1;
  }
  // The copy's large sections are copied from the input's file by the
  // kernel.
  oxl_set_contents_source(ohandle, ihandle);
  if (!driver_copy_object(ihandle, ohandle, options)) {
    driver_library_error(in);
    oxl_close_handle_no_write(ohandle);
    return 1;
  }
  if (!oxl_close_handle(ohandle)) {
    driver_library_error(out);
    return 1;
  }
  guard.keep();
  return 0;
}
