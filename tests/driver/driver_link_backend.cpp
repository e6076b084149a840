// The back-end steps of a link.  A back end that needs work of its own
// between the passes (handing over its link options, sizing dynamic
// sections, planning stubs, editing exception indexes once addresses are
// final) gets a row here, found from the output's target vector: its
// flavour and the architecture of its ELF back-end record.  The generic
// row runs none; the passes themselves only ever call through the target
// vectors.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/elf/elf_records.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

struct backend_row {
  oxl_flavour flavour;
  int architecture;   // of the ELF back-end record; OXL_ARCH_UNKNOWN: any
  link_backend_steps steps;
};

constexpr link_backend_steps generic_steps = {nullptr, nullptr, nullptr, nullptr, nullptr};

// ARM: the options go over before any symbol is read; once every input is
// in, the glue sections are made, so that they are placed with the code;
// once dynamic sections are sized (which settles which symbols keep a PLT
// entry), each ARM input's mapping symbols are read into its sections'
// maps, the input is processed before allocation, reserving the glue its
// calls need, and scanned for the instructions the VFP11 and STM32L4XX
// workarounds replace with veneers, unless the sizing did that, all
// before addresses are given, since glue changes section sizes.  Once
// addresses are given, long-branch stubs are planned (laying the output
// out again as they grow); then the exception index is completed over the
// code sections in output order, stub sections included, so that an
// unwinder meeting a return address in a stub finds an EXIDX_CANTUNWIND
// entry there rather than the entry of the function before it; the
// output is laid out again for the index's new size, and the erratum
// veneers are found.  Stubs are built once addresses are final.
struct handle_closer {
  void operator()(oxl *handle) const { oxl_close_handle(handle); }
};
// The import library of an earlier secure link (--in-implib=), read during
// the link (one link per process) from a copy of its bytes taken as the
// link starts: --out-implib= may name the same file, which the link
// replaces.
std::string arm_in_implib_bytes;
std::unique_ptr<oxl, handle_closer> arm_in_implib;

void *in_implib_cookie(oxl *, void *bytes) { return bytes; }

file_ptr in_implib_read(oxl *, void *cookie, void *buf, file_ptr nbytes, file_ptr offset) {
  const auto &bytes = *static_cast<const std::string *>(cookie);
  if (offset < 0 || nbytes < 0) return -1;
  if (static_cast<std::uint64_t>(offset) >= bytes.size()) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(nbytes), bytes.size() - static_cast<std::size_t>(offset));
  std::memcpy(buf, bytes.data() + offset, n);
  return static_cast<file_ptr>(n);
}

int in_implib_close(oxl *, void *) { return 0; }

int in_implib_stat(oxl *, void *cookie, struct stat *sb) {
  sb->st_size = static_cast<off_t>(static_cast<const std::string *>(cookie)->size());
  return 0;
}

bool open_in_implib(const char *path) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    driver_error(path, "%s", std::strerror(errno));
    return false;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) != 0;) arm_in_implib_bytes.append(buffer, n);
  const bool read = std::ferror(f) == 0;
  std::fclose(f);
  if (!read) {
    driver_error(path, "%s", std::strerror(EIO));
    return false;
  }
  arm_in_implib.reset(oxl_open_with_callbacks(path, nullptr, in_implib_cookie, &arm_in_implib_bytes,
                                              in_implib_read, in_implib_close, in_implib_stat));
  if (arm_in_implib != nullptr && oxl_recognize_format(arm_in_implib.get(), OXL_KIND_OBJECT)) return true;
  driver_library_error(path);
  return false;
}

// Whether two paths name one existing file.
bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool arm_hand_over_options(link_state &state) {
  const link_arm_options &arm = state.options->arm;
  elf32_arm_link_options record = arm.record;
  if (!arm.in_implib.empty()) {
    if (!open_in_implib(arm.in_implib.c_str())) return false;
    record.in_implib = arm_in_implib.get();
  }
  if (!arm.out_implib.empty()) {
    // A failed link gives an import library it read back what it held.
    if (!arm.in_implib.empty() && same_file(arm.in_implib, arm.out_implib))
      state.import_library_previous = &arm_in_implib_bytes;
    // Given its format, written and closed by the final link.
    oxl *implib = oxl_open_for_write(arm.out_implib.c_str(), state.output->xvec->name);
    if (implib == nullptr) {
      driver_library_error(arm.out_implib.c_str());
      return false;
    }
    state.info.import_library = implib;
    state.import_library_path = arm.out_implib;
  }
  oxl_elf32_arm_apply_link_options(state.output, &state.info, &record);
  oxl_elf32_arm_set_be8_code(&state.info, arm.be8);
  return true;
}

bool is_arm_elf(const oxl *input) {
  return input->xvec->flavour == OXL_FLAVOUR_ELF &&
         static_cast<const elf_backend_data *>(input->xvec->format_backend_data)->architecture == OXL_ARCH_ARM;
}

bool names_entry_function(oxl_link_hash_entry *entry, void *found) {
  if (std::strncmp(entry->root.key, "__acle_se_", 10) != 0) return true;
  *static_cast<bool *>(found) = true;
  return false;
}

// Secure code for ARMv8-M puts its entry functions' veneers in an output
// section of their own; an empty input section of the glue owner makes it.
bool arm_make_veneer_section(link_state &state, oxl *owner) {
  if (state.info.output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  const std::uint64_t arch = oxl_elf_obj_attr_int_value(state.output, ATTR_VENDOR_CPU, Tag_CPU_arch);
  const std::uint64_t profile = oxl_elf_obj_attr_int_value(state.output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile);
  bool found = false;
  if (arch >= 16 && profile == 'M') oxl_walk_link_symbols(state.info.link_symbols, names_entry_function, &found);
  if (!found) return true;
  asection *sec = oxl_make_section_always_with_flags(
      owner, ".gnu.sgstubs", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_NOT_WRITABLE | SEC_EXECUTABLE |
                                 SEC_FILE_CONTENTS | SEC_MADE_BY_LINKER);
  if (sec == nullptr) return false;
  sec->alignment_power = 5;
  sec->gc_mark = 1;
  return true;
}

// The first ARM object keeps the glue sections; they go into .text after
// its own code.  The erratum workarounds are settled for the output's
// architecture first.
bool arm_before_allocation(link_state &state) {
  oxl_elf32_arm_check_vfp11_fix_setting(state.output, &state.info);
  oxl_elf32_arm_check_stm32l4xx_fix_setting(state.output, &state.info);
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next) {
    if (!is_arm_elf(input) || (input->flags & OXL_FILE_DYNAMIC) != 0) continue;
    if (oxl_elf32_arm_create_glue_sections(input, &state.info) &&
        oxl_elf32_arm_choose_glue_owner(input, &state.info) && arm_make_veneer_section(state, input))
      return true;
    driver_library_error(link_handle_name(input).c_str());
    return false;
  }
  return true;
}

// Mapping symbols, glue, BX veneers and erratum veneers of every ARM input,
// then the glue sections' contents.
bool arm_reserve_glue(link_state &state) {
  // A link whose relocations gave the back end a dynamic-sections owner
  // has these run by the back end's late sizing of dynamic sections.
  const elf_link_global_state *htab = elf_link_table(&state.info);
  if (htab != nullptr && htab->dynamic_owner != nullptr && state.info.output_kind != OXL_OUTPUT_RELOCATABLE)
    return true;
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next) {
    if (!is_arm_elf(input)) continue;
    oxl_elf32_arm_read_mapping_symbols(input);
    if (!oxl_elf32_arm_process_before_allocation(input, &state.info) ||
        !oxl_elf32_arm_find_vfp11_hazards(input, &state.info) ||
        !oxl_elf32_arm_find_stm32l4xx_hazards(input, &state.info)) {
      driver_error(link_handle_name(input).c_str(), "errors encountered processing file");
      return false;
    }
  }
  if (oxl_elf32_arm_allocate_glue_contents(&state.info)) return true;
  driver_library_error(state.options->output.c_str());
  return false;
}

// The code sections go over in address order, which the layout order
// is not when an output section was placed by its address.
bool arm_complete_exception_index(link_state &state) {
  std::vector<asection *> code;
  for (const link_output_section &out : state.outputs) {
    if ((out.section->flags & SEC_EXECUTABLE) == 0) continue;
    code.insert(code.end(), out.inputs.begin(), out.inputs.end());
  }
  const auto lower = [](const asection *a, const asection *b) {
    return a->output_section->vma + a->output_offset < b->output_section->vma + b->output_offset;
  };
  // Nearly always the layout order is the address order already, and one
  // look at each section's address confirms it.
  if (!std::is_sorted(code.begin(), code.end(), lower)) std::stable_sort(code.begin(), code.end(), lower);
  if (oxl_elf32_arm_complete_exidx_coverage(code.data(), static_cast<unsigned>(code.size()), &state.info,
                                            state.options->arm.record.merge_exidx_entries != 0))
    return true;
  driver_library_error(state.options->output.c_str());
  return false;
}

bool arm_before_addresses(link_state &state) {
  oxl_elf32_arm_keep_veneer_output_section(&state.info);
  return arm_reserve_glue(state);
}

// Every erratum branch and veneer learns where its other half lies.
bool arm_locate_erratum_veneers(link_state &state) {
  bool ok = true;
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next) {
    if (!is_arm_elf(input)) continue;
    ok = oxl_elf32_arm_vfp11_fix_veneer_locations(input, &state.info) && ok;
    ok = oxl_elf32_arm_stm32l4xx_fix_veneer_locations(input, &state.info) && ok;
  }
  return ok;
}

bool arm_after_addresses(link_state &state) {
  return link_arm_plan_stubs(state) && arm_complete_exception_index(state) && link_assign_addresses(state) &&
         arm_locate_erratum_veneers(state);
}

// Where SEC lies in the output, as [start, end); false when it is not
// output or empty.
bool output_extent(const asection *sec, oxl_vma *start, oxl_vma *end) {
  if (sec == nullptr || sec->size == 0 || sec->output_section == nullptr || oxl_is_abs_section(sec->output_section))
    return false;
  *start = sec->output_section->vma + sec->output_offset;
  *end = *start + sec->size;
  return true;
}

// A short ARM PLT entry reaches its GOT slot by two additions of 8 bits
// each and a 12-bit offset to the entry's address: no more than 256 MiB
// forward, never back.  The link chose between short and long entries
// when it sized the PLT, before any address was known; a layout that put
// the PLT and its GOT further apart (an output section placed far away by
// its address) is refused here, with the way out, rather than at the
// first entry the final link cannot write.
bool plt_reaches_got(const link_state &state, const asection *plt, const asection *got) {
  oxl_vma plt_start, plt_end, got_start, got_end;
  if (!output_extent(plt, &plt_start, &plt_end) || !output_extent(got, &got_start, &got_end)) return true;
  constexpr oxl_vma kShortReach = 0x0fffffff;
  if (got_start >= plt_end + 8 && got_end - (plt_start + 8) <= kShortReach) return true;
  driver_error(state.options->output.c_str(),
               "PLT at %#llx is too far from its GOT at %#llx for short PLT entries; link with --long-plt",
               static_cast<unsigned long long>(plt_start), static_cast<unsigned long long>(got_start));
  return false;
}

bool arm_after_segments(link_state &state) {
  const elf32_arm_link_state *table = elf32_arm_link_table(&state.info);
  if (table != nullptr && table->plt_entry_bytes == 12 &&
      (!plt_reaches_got(state, table->elf.plt_section, table->elf.got_plt_section) ||
       !plt_reaches_got(state, table->elf.iplt_section, table->elf.igot_plt_section)))
    return false;
  return link_arm_build_stubs(state);
}

constexpr link_backend_steps arm_steps = {arm_hand_over_options, arm_before_allocation, arm_before_addresses,
                                          arm_after_addresses, arm_after_segments};

// Rows in lookup order; the first whose flavour and architecture match the
// output is taken.
constexpr backend_row backend_rows[] = {
    {OXL_FLAVOUR_ELF, OXL_ARCH_ARM, arm_steps},
    {OXL_FLAVOUR_UNKNOWN, OXL_ARCH_UNKNOWN, generic_steps},
};

int backend_architecture(const oxl *output) {
  if (output->xvec->flavour != OXL_FLAVOUR_ELF || output->xvec->format_backend_data == nullptr)
    return OXL_ARCH_UNKNOWN;
  return static_cast<const elf_backend_data *>(output->xvec->format_backend_data)->architecture;
}

}  // namespace

const link_backend_steps &link_backend_for(const oxl *output) {
  int architecture = backend_architecture(output);
  for (const backend_row &row : backend_rows) {
    bool flavour_matches = row.flavour == OXL_FLAVOUR_UNKNOWN || row.flavour == output->xvec->flavour;
    bool arch_matches = row.architecture == OXL_ARCH_UNKNOWN || row.architecture == architecture;
    if (flavour_matches && arch_matches) return row.steps;
  }
  return generic_steps;
}

void link_mark_as_needed(oxl *input) {
  if (input->xvec->flavour == OXL_FLAVOUR_ELF && input->format_data != nullptr)
    elf_data(input)->elf_flags |= DYN_AS_NEEDED;
}
