// The copy subcommand: an object, executable, shared object, core file or
// archive read through the library and written again through it, with its
// sections, symbols, relocations and private data.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "tests/driver/driver.h"

namespace {

constexpr const char kUsage[] = "usage: oxl-driver copy [--output-target=NAME] [--strip-debug] [--strip-all] IN OUT";

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

bool is_debug_section(const asection *sec) { return (sec->flags & SEC_DEBUG_INFO) != 0; }

// A core's register, auxiliary-vector and other note sections are views
// into the note segment made before them, which the copy carries whole.
bool view_into_core_notes(oxl *ibfd, const asection *sec) {
  constexpr flagword kind_mask = SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS;
  if (oxl_handle_kind(ibfd) != OXL_KIND_CORE || (sec->flags & kind_mask) != SEC_FILE_CONTENTS) return false;
  const auto start = static_cast<std::uint64_t>(sec->filepos);
  for (const asection *n = ibfd->sections; n != nullptr && n != sec; n = n->next) {
    if ((n->flags & kind_mask) != SEC_FILE_CONTENTS) continue;
    const auto n_start = static_cast<std::uint64_t>(n->filepos);
    if (start >= n_start && start - n_start <= n->size && sec->size <= n->size - (start - n_start)) return true;
  }
  return false;
}

// Whether a section of the input stays out of the copy.
bool section_dropped(oxl *ibfd, const asection *sec, const driver_copy_options &options) {
  return ((options.strip_debug || options.strip_all) && is_debug_section(sec)) || view_into_core_notes(ibfd, sec);
}

// The symbols of the copy: debug symbols go with --strip-debug, everything
// but what relocations need goes with --strip-all.
// The symbols that the kept sections' relocations refer to.
std::unordered_set<const asymbol *> needed_symbols(oxl *obfd) {
  std::unordered_set<const asymbol *> needed;
  for (asection *osec = obfd->sections; osec != nullptr; osec = osec->next)
    for (unsigned r = 0; r < osec->reloc_count; r++) needed.insert(*osec->orelocation[r]->sym_ptr_ptr);
  return needed;
}

// The kept symbols, in the output's memory with a NULL after them.
asymbol **kept_symbols(oxl *obfd, asymbol **syms, long count, const driver_copy_options &options, unsigned *kept) {
  std::unordered_set<const asymbol *> needed;
  if (options.strip_all || options.strip_debug) needed = needed_symbols(obfd);
  auto **out = static_cast<asymbol **>(oxl_handle_alloc(obfd, sizeof(asymbol *) * (static_cast<std::size_t>(count) + 1)));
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

bool make_output_section(oxl *ibfd, asection *isec, oxl *obfd, asymbol **syms) {
  asection *osec = oxl_make_section_always_with_flags(obfd, isec->name, isec->flags);
  if (osec == nullptr) return false;
  if (!oxl_assign_section_size(osec, oxl_section_readable_size(ibfd, isec))) return false;
  osec->vma = isec->vma;
  osec->lma = isec->lma;
  osec->alignment_power = isec->alignment_power;
  osec->entsize = isec->entsize;
  isec->output_section = osec;
  isec->output_offset = 0;
  if (!obfd->xvec->copy_private_section_fields(ibfd, isec, obfd, osec)) return false;
  if ((isec->flags & SEC_IS_GROUP) != 0) oxl_set_group_signature_symbol(osec, oxl_group_signature_symbol(isec, syms));
  return true;
}

// The relocation array lives in the output's memory: the output is
// written when it is closed.
bool copy_relocations(oxl *ibfd, asection *isec, oxl *obfd, asymbol **syms) {
  asection *osec = isec->output_section;
  long size = oxl_section_reloc_array_size(ibfd, isec);
  if (size < 0) return false;
  long count = 0;
  arelent **relocs = nullptr;
  if (size > static_cast<long>(sizeof(arelent *))) {
    relocs = static_cast<arelent **>(oxl_handle_alloc(obfd, static_cast<oxl_size_type>(size)));
    if (relocs == nullptr) return false;
    count = oxl_read_section_relocs(ibfd, isec, relocs, syms);
    if (count < 0) return false;
  }
  if (count == 0) osec->flags &= ~SEC_HAS_RELOCS;
  obfd->xvec->set_section_relocs(obfd, osec, count != 0 ? relocs : nullptr, static_cast<unsigned>(count));
  return true;
}

bool copy_contents(oxl *ibfd, asection *isec, oxl *obfd) {
  asection *osec = isec->output_section;
  if ((isec->flags & SEC_FILE_CONTENTS) == 0 || (isec->flags & SEC_IS_GROUP) != 0 || osec->size == 0) return true;
  oxl_byte *buf = nullptr;
  if (!oxl_malloc_and_get_section(ibfd, isec, &buf)) return false;
  std::unique_ptr<oxl_byte, free_deleter> owner(buf);
  return oxl_store_section_contents(obfd, osec, buf, 0, osec->size);
}


}  // namespace

bool driver_copy_object(oxl *ibfd, oxl *obfd, const driver_copy_options &options) {
  bool object = oxl_handle_kind(ibfd) == OXL_KIND_OBJECT;
  // A core file's flags are its writer's own.
  if (object && !oxl_change_file_flags(obfd, ibfd->flags & obfd->xvec->object_flags)) return false;
  if (!oxl_store_entry_address(obfd, ibfd->start_address)) return false;
  if (!obfd->xvec->set_architecture(obfd, oxl_handle_arch(ibfd), oxl_handle_mach(ibfd))) return false;

  // The relocations copied refer into this array, so it lives as long as
  // the output.
  asymbol **syms = nullptr;
  long symcount = 0;
  if (object) {
    long storage = ibfd->xvec->symtab_storage_size(ibfd);
    if (storage < 0) return false;
    if (storage > 0) {
      syms = static_cast<asymbol **>(oxl_handle_alloc(obfd, static_cast<oxl_size_type>(storage)));
      if (syms == nullptr) return false;
      symcount = ibfd->xvec->read_symbol_table(ibfd, syms);
      if (symcount < 0) return false;
    }
  }

  // Group sections are made first: the writer numbers them before every
  // other section, and making them first enters their names first in the
  // section-name table too, so that a copy of the copy, whose sections are
  // listed in that order, names them alike.
  for (bool groups : {true, false})
    for (asection *isec = ibfd->sections; isec != nullptr; isec = isec->next)
      if (((isec->flags & SEC_IS_GROUP) != 0) == groups && !section_dropped(ibfd, isec, options) &&
          !make_output_section(ibfd, isec, obfd, syms))
        return false;

  if (object) {
    for (asection *isec = ibfd->sections; isec != nullptr; isec = isec->next)
      if (isec->output_section != nullptr && !copy_relocations(ibfd, isec, obfd, syms)) return false;
    unsigned kept = 0;
    asymbol **osyms = kept_symbols(obfd, syms, symcount, options, &kept);
    if (osyms == nullptr) return false;
    for (unsigned i = 0; i < kept; i++)
      if (!obfd->xvec->copy_private_symbol_fields(ibfd, osyms[i], obfd, osyms[i])) return false;
    if (!oxl_assign_output_symbols(obfd, osyms, kept)) return false;
  }

  if (!obfd->xvec->copy_private_headers(ibfd, obfd)) return false;
  // The file data is copied before the first contents lay the output out,
  // so that the header's flags and attributes are known to the layout, and
  // again after it for what needs the output's section headers.
  if (!obfd->xvec->copy_private_file_data(ibfd, obfd)) return false;
  for (asection *isec = ibfd->sections; isec != nullptr; isec = isec->next)
    if (isec->output_section != nullptr && !copy_contents(ibfd, isec, obfd)) return false;
  return obfd->xvec->copy_private_file_data(ibfd, obfd);
}

int driver_copy(int argc, char **argv) {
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

  oxl *ibfd = oxl_open_for_read(in, nullptr);
  if (ibfd == nullptr) {
    driver_library_error(in);
    return 1;
  }
  std::unique_ptr<oxl, bool (*)(oxl *)> input(ibfd, oxl_close_handle);
  if (oxl_recognize_format(ibfd, OXL_KIND_ARCHIVE)) return driver_copy_archive(ibfd, out, options);
  oxl_file_kind kind = OXL_KIND_OBJECT;
  if (!oxl_recognize_format(ibfd, OXL_KIND_OBJECT)) {
    if (!oxl_recognize_format(ibfd, OXL_KIND_CORE)) {
      driver_library_error(in);
      return 1;
    }
    kind = OXL_KIND_CORE;
  }

  driver_output_guard guard(out);
  const char *target = options.output_target != nullptr ? options.output_target : ibfd->xvec->name;
  oxl *obfd = oxl_open_for_write(out, target);
  if (obfd == nullptr) {
    driver_library_error(out);
    return 1;
  }
  if (!oxl_make_format(obfd, kind)) {
    driver_library_error(out);
    oxl_close_handle_no_write(obfd);
    return 1;
  }
  if (!driver_copy_object(ibfd, obfd, options)) {
    driver_library_error(in);
    oxl_close_handle_no_write(obfd);
    return 1;
  }
  if (!oxl_close_handle(obfd)) {
    driver_library_error(out);
    return 1;
  }
  guard.keep();
  return 0;
}
