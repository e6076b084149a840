// The link subcommand: the linker front end over the library.  It runs the
// passes of driver_link.h in order and, between them, the back-end steps
// of the output's target; the output file is removed again unless every
// pass and the final link succeed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "objlib/elf/elf_backend.h"
#include "oxl_targets.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

struct version_script_releaser {
  void operator()(link_version_script *script) const { link_release_version_script(script); }
};

struct output_closer {
  void operator()(oxl *handle) const { oxl_close_handle_no_write(handle); }
};
using output_handle = std::unique_ptr<oxl, output_closer>;

// The NaCl and VxWorks vectors are not registered with the library: their
// emulations reach them directly, and their outputs are opened through the
// plain ARM vector of the same byte order before they take the output over.
constexpr const oxl_target_ops *kUnregisteredTargets[] = {&elf32_littlearm_nacl_vec, &elf32_bigarm_nacl_vec,
                                                          &elf32_littlearm_vxworks_vec, &elf32_bigarm_vxworks_vec};

const oxl_target_ops *emulation_vector(const char *name) {
  for (const oxl_target_ops *vec : kUnregisteredTargets)
    if (std::strcmp(vec->name, name) == 0) return vec;
  return oxl_lookup_target_name(name);
}

const char *opening_name(const oxl_target_ops *target) {
  for (const oxl_target_ops *vec : kUnregisteredTargets)
    if (vec == target) return target->byteorder == OXL_ENDIAN_BIG ? "elf32-bigarm" : "elf32-littlearm";
  return target->name;
}

// An ARM variant output (NaCl, VxWorks, FDPIC) takes the objects and shared
// objects that detection read as plain ARM files of its byte order as its
// own, as a linker configured for the variant reads them; the ELF linker
// scans and links only inputs of the output's own vector.
void adopt_variant_inputs(const oxl_target_ops *target, link_inputs &inputs) {
  const oxl_target_ops *plain = target->byteorder == OXL_ENDIAN_BIG ? &elf32_bigarm_vec : &elf32_littlearm_vec;
  if (target == plain || target->flavour != OXL_FLAVOUR_ELF ||
      static_cast<const elf_backend_data *>(target->format_backend_data)->architecture != OXL_ARCH_ARM)
    return;
  for (link_input &input : inputs.list)
    if ((input.kind == link_input::OBJECT || input.kind == link_input::SHARED) && input.handle != nullptr &&
        input.handle->xvec == plain)
      input.handle->xvec = target;
}

// The output's target: --oformat, else the one -m names, else the first
// input object's (or archive's), turned to the byte order -EB or -EL asks
// for.
const oxl_target_ops *output_target(const link_options &options, const link_inputs &inputs) {
  if (!options.oformat.empty()) return oxl_lookup_target_name(options.oformat.c_str());
  const oxl_target_ops *target =
      options.emulation_target != nullptr ? emulation_vector(options.emulation_target) : nullptr;
  for (const link_input &input : inputs.list)
    if (target == nullptr && input.kind == link_input::OBJECT && input.handle != nullptr) {
      target = input.handle->xvec;
      break;
    }
  if (target == nullptr)
    for (const link_input &input : inputs.list)
      if (input.handle != nullptr) {
        target = input.handle->xvec;
        break;
      }
  if (target == nullptr) return oxl_default_target;
  oxl_byte_order wanted = options.endian == 1 ? OXL_ENDIAN_LITTLE
                          : options.endian == 2 ? OXL_ENDIAN_BIG
                                                : target->byteorder;
  if (target->byteorder != wanted && target->other_endian_target != nullptr)
    target = target->other_endian_target;
  return target;
}

const oxl *first_object(const link_inputs &inputs) {
  for (const link_input &input : inputs.list)
    if (input.kind == link_input::OBJECT) return input.handle;
  return nullptr;
}

// The link information from the options; the settings that only later
// steps read (dynamic tags, hash styles, stack requests) are stored here
// for them.
void fill_link_info(const link_options &options, oxl *output, oxl_link_info &info) {
  info.output_kind = options.output_kind;
  info.strip_rule = options.strip_all ? 3 : 0;
  info.discard_rule = options.discard_locals ? 2 : 0;
  info.collect_garbage = options.gc_sections;
  info.emit_relocations = options.emit_relocs;
  bool relocatable = options.output_kind == OXL_OUTPUT_RELOCATABLE;
  info.combine_dynamic_relocs = options.z_combreloc && !relocatable;
  info.relro = options.z_relro && !relocatable;
  info.separate_code = options.z_separate_code;
  info.output_big_endian = output->xvec->byteorder == OXL_ENDIAN_BIG;
  info.eh_frame_hdr_kind = options.eh_frame_hdr ? 1 : 0;
  info.emit_sysv_hash = options.sysv_hash;
  info.emit_gnu_hash = options.gnu_hash;
  info.textrel_check = options.textrel_check;
  info.stack_exec_forced = options.z_execstack;
  info.stack_noexec_forced = options.z_noexecstack;
  info.stack_size = options.z_stack_size;
  // A shared library may leave symbols for the program or the libraries
  // loaded with it to define, unless -z defs asks for every one of its
  // own references to be resolved here; so may the libraries it is linked
  // against.
  const bool shared = options.output_kind == OXL_OUTPUT_SHARED;
  info.unresolved_in_objects = shared && !options.z_defs ? 1 : 2;
  info.unresolved_in_shared = shared ? 1 : 2;
  info.no_interpreter = options.dynamic_linker.empty();
  info.export_all_dynamic = options.export_dynamic;
  info.prefer_runpath_tags = options.new_dtags;
  info.resolve_groups = !relocatable;
  info.indirect_extern_access = -1;
  // Relocations converted for the first pass that reads them stay with
  // their section for the passes after it (stub planning, final link).
  info.keep_relocs_in_memory = 1;
  info.cache_limit = ~std::uint64_t{0};
  if (options.z_now) info.dt_flags |= DF_BIND_NOW, info.dt_flags_1 |= DF_1_NOW;
  if (options.z_origin) info.dt_flags |= DF_ORIGIN, info.dt_flags_1 |= DF_1_ORIGIN;
  if (options.z_nodelete) info.dt_flags_1 |= DF_1_NODELETE;
  // A position-independent program says so, for the dynamic loader refuses
  // to open a program as a library, and linkers refuse to link against one.
  if (options.output_kind == OXL_OUTPUT_PIE) info.dt_flags_1 |= DF_1_PIE;
  info.max_page_size_is_default = options.z_max_page_size == 0;
  info.max_page_size = options.z_max_page_size != 0 ? options.z_max_page_size
                                                     : oxl_target_max_page_size(output->xvec->name);
  info.common_page_size = options.z_common_page_size != 0
                              ? options.z_common_page_size
                              : oxl_target_common_page_size(output->xvec->name);
}

bool run_step(link_state &state, bool (*step)(link_state &)) {
  return step == nullptr || (step(state) && !state.failed);
}

// Target-specific data of each input (flags, attributes) merged into the
// output's, for inputs of the output's own flavour.
bool merge_private_data(link_state &state) {
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next) {
    if (input->xvec->flavour != state.output->xvec->flavour) continue;
    if (!state.output->xvec->merge_private_file_data(input, &state.info)) {
      driver_error(link_handle_name(input).c_str(), "failed to merge target specific data");
      return false;
    }
  }
  return true;
}

// A failed link takes back the import library it began.
void drop_import_library(const link_state &state) {
  const char *path = state.import_library_path.c_str();
  const std::string *previous = state.import_library_previous;
  if (previous == nullptr) {
    driver_remove_output(path);
    return;
  }
  std::FILE *f = std::fopen(path, "wb");
  bool restored = f != nullptr && std::fwrite(previous->data(), 1, previous->size(), f) == previous->size();
  if (f != nullptr && std::fclose(f) != 0) restored = false;
  if (!restored) driver_error(path, "import library not restored: %s", std::strerror(errno));
}

int run_link(link_state &state, output_handle &output, driver_output_guard &guard) {
  const link_backend_steps &steps = link_backend_for(output.get());
  if (!run_step(state, steps.before_symbols) || !link_add_symbols(state) ||
      !merge_private_data(state) || !link_provide_start_stop_symbols(state) || !link_scan_relocations(state) ||
      !link_collect_garbage(state) ||
      !run_step(state, steps.after_symbols) || !link_make_frame_sections(state) ||
      !link_make_build_id_section(state) || !link_place_sections(state) || !link_provide_layout_symbols(state) ||
      !link_size_dynamic_sections(state) || !link_edit_frames(state) ||
      !run_step(state, steps.before_addresses) ||
      !link_assign_addresses(state) || !link_order_describing_sections(state) ||
      !run_step(state, steps.after_addresses) ||
      !link_plan_segments(state) || !run_step(state, steps.after_segments) || !link_build_orders(state))
    return 1;
  link_settle_provided_symbols(state);
  oxl_clear_thread_error();
  bool linked = output->xvec->perform_final_link(output.get(), &state.info);
  if (!linked && !state.failed) driver_library_error(state.options->output.c_str());
  if (!linked || state.failed) return 1;
  const asection *note = state.build_id_note;
  const file_ptr note_position =
      note != nullptr && note->output_section != nullptr ? note->output_section->filepos + note->output_offset : 0;
  if (!link_hold_build_id(state, note_position)) return 1;
  if (!oxl_close_handle(output.release())) {
    if (!state.build_id_failed) driver_library_error(state.options->output.c_str());
    return 1;
  }
  guard.keep();
  return 0;
}

}  // namespace

int driver_link(int argc, char **argv) {
  link_prepare_heap();
  link_options options;
  if (!link_parse_options(argc, argv, options)) return 1;
  std::unique_ptr<link_version_script, version_script_releaser> version_script;
  if (!options.version_script.empty()) {
    version_script.reset(link_read_version_script(options.version_script.c_str()));
    if (version_script == nullptr) return 1;
  }
  std::unique_ptr<link_version_script, version_script_releaser> dynamic_list;
  if (!options.dynamic_list.empty()) {
    dynamic_list.reset(link_read_dynamic_list(options.dynamic_list.c_str()));
    if (dynamic_list == nullptr) return 1;
  }
  link_inputs inputs;
  if (!link_open_inputs(options, inputs)) return 1;

  const oxl_target_ops *target = output_target(options, inputs);
  if (target == nullptr) {
    driver_error(options.oformat.c_str(), "invalid output format");
    return 1;
  }
  adopt_variant_inputs(target, inputs);
  oxl_clear_thread_error();
  output_handle output(oxl_open_for_write(options.output.c_str(), opening_name(target)));
  if (output == nullptr) {
    driver_library_error(options.output.c_str());
    return 1;
  }
  output->xvec = target;
  driver_output_guard guard(options.output.c_str());
  // The final link writes its output in many scattered pieces; in memory
  // they are copies, and the file is written whole when it is closed.
  if (!oxl_hold_output_until_close(output.get())) {
    driver_library_error(options.output.c_str());
    return 1;
  }
  if (!oxl_make_format(output.get(), OXL_KIND_OBJECT)) {
    driver_library_error(options.output.c_str());
    return 1;
  }
  // An ELF program or shared object is executable and demand-paged: its
  // layout gets program headers and page-aligned segments.
  if (options.output_kind != OXL_OUTPUT_RELOCATABLE && output->xvec->flavour == OXL_FLAVOUR_ELF)
    output->flags |= OXL_FILE_EXECUTABLE | OXL_FILE_PAGED;
  if (const oxl *first = first_object(inputs))
    output->xvec->set_architecture(output.get(), oxl_handle_arch(first), oxl_handle_mach(first));

  link_state state;
  state.options = &options;
  state.inputs = &inputs;
  state.output = output.get();
  fill_link_info(options, output.get(), state.info);
  state.info.version_script = link_version_script_info(version_script.get());
  if (dynamic_list != nullptr) {
    state.info.dynamic_list = link_dynamic_list_node(dynamic_list.get());
    state.info.dynamic_list_given = 1;
  }
  state.info.callbacks = link_callbacks();
  state.info.output_handle = output.get();
  state.info.input_handles = nullptr;
  state.info.input_tail = &state.info.input_handles;
  link_callbacks_bind(&state);
  state.info.link_symbols = output->xvec->new_link_hash_table(output.get());
  if (state.info.link_symbols == nullptr) {
    driver_library_error(options.output.c_str());
    link_callbacks_bind(nullptr);
    return 1;
  }
  int status = run_link(state, output, guard);
  if (state.info.import_library != nullptr) oxl_close_handle_no_write(state.info.import_library);
  if (status != 0) drop_import_library(state);
  link_callbacks_bind(nullptr);
  inputs.keep_until_exit();
  return status;
}
