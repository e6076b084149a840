// Long-branch stubs of an ARM link.  Once addresses are first given, the
// code input sections are reported to the back end in output order and the
// back end plans its stubs: each stub section it asks for is made in the
// first ARM input and placed right after its group's last code section,
// and the addresses are given again each time stubs grew, until they
// settle.  Once segments are planned and addresses are final, the stubs
// are built.
#include <algorithm>
#include <cstring>
#include <vector>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/elf/elf_backend.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

// The back end's callbacks carry no context; one link runs at a time.
link_state *planning = nullptr;
oxl *stub_owner = nullptr;

bool is_arm_input(const oxl *input) {
  return input->xvec->flavour == OXL_FLAVOUR_ELF && (input->flags & OXL_FILE_DYNAMIC) == 0 &&
         input->format_data != nullptr &&
         static_cast<const elf_backend_data *>(input->xvec->format_backend_data)->architecture == OXL_ARCH_ARM;
}

asection *add_stub_section(const char *name, asection *leader, asection *output, unsigned align_power) {
  if (planning == nullptr || stub_owner == nullptr) return nullptr;
  auto out = std::find_if(planning->outputs.begin(), planning->outputs.end(),
                          [&](const link_output_section &o) { return o.section == output; });
  if (out == planning->outputs.end()) return nullptr;
  asection *sec = oxl_make_section_always_with_flags(
      stub_owner, name,
      SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_NOT_WRITABLE | SEC_EXECUTABLE | SEC_FILE_CONTENTS |
          SEC_CONTENTS_IN_MEMORY | SEC_MADE_BY_LINKER);
  if (sec == nullptr) return nullptr;
  sec->alignment_power = align_power;
  sec->output_section = output;
  sec->output_offset = 0;
  output->alignment_power = std::max(output->alignment_power, align_power);

  // After the leader; a stub section of no group goes last.
  auto at = std::find(out->inputs.begin(), out->inputs.end(), leader);
  at = at == out->inputs.end() ? out->inputs.end() : at + 1;
  asection *before = at == out->inputs.begin() ? nullptr : *(at - 1);
  asection *after = at == out->inputs.end() ? nullptr : *at;
  out->inputs.insert(at, sec);
  sec->map_tail = before;
  sec->map_head = after;
  if (before != nullptr) before->map_head = sec;
  else output->map_head = sec;
  if (after != nullptr) after->map_tail = sec;
  else output->map_tail = sec;
  return sec;
}

// Marks the output section OSEC holds in RESIZE; false when it is not one
// of the layout's.
bool mark_output(const link_state &state, const asection *osec, std::vector<bool> &resize) {
  if (osec == nullptr || osec->owner != state.output || osec->index >= state.outputs.size() ||
      state.outputs[osec->index].section != osec)
    return false;
  resize[osec->index] = true;
  return true;
}

// Planning changes the sizes of the stub sections only (every section of
// the stub owner named like one, which it empties and measures again, and
// the secure-gateway veneers'), so only their output sections are measured
// again; the addresses of all are given again.  An output the layout does
// not know sends it back to the whole assignment.
void relayout() {
  if (planning == nullptr) return;
  link_state &state = *planning;
  std::vector<bool> resize(state.outputs.size(), false);
  bool known = true;
  for (asection *sec = stub_owner != nullptr ? stub_owner->sections : nullptr; sec != nullptr; sec = sec->next)
    if (std::strstr(sec->name, ".__stub") != nullptr && sec->output_section != nullptr)
      known = mark_output(state, sec->output_section, resize) && known;
  const elf32_arm_link_state *table = elf32_arm_link_table(&state.info);
  if (table != nullptr && table->sg_stub_section != nullptr && table->sg_stub_section->output_section != nullptr)
    known = mark_output(state, table->sg_stub_section->output_section, resize) && known;
  const bool assigned = known ? link_reassign_addresses(state, resize) : link_assign_addresses(state);
  if (!assigned) state.failed = true;
}

}  // namespace

bool link_arm_plan_stubs(link_state &state) {
  oxl_link_info &info = state.info;
  elf32_arm_link_state *table = elf32_arm_link_table(&info);
  if (table == nullptr || info.output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  oxl_elf32_arm_default_cortex_a8_fix(state.output, &info);

  stub_owner = nullptr;
  for (oxl *input = info.input_handles; input != nullptr && stub_owner == nullptr; input = input->link_next)
    if (is_arm_input(input)) stub_owner = input;
  if (stub_owner == nullptr) return true;

  oxl_clear_thread_error();
  const int prepared = oxl_elf32_arm_prepare_stub_groups(state.output, &info);
  if (prepared <= 0) {
    if (prepared < 0) driver_library_error(state.options->output.c_str());
    return prepared == 0;
  }
  for (const link_output_section &out : state.outputs)
    for (std::size_t i = 0; i < out.inputs.size(); i++) {
      link_fetch_input_ahead(out, i);
      oxl_elf32_arm_note_input_section(&info, out.inputs[i]);
    }

  // 1 asks for the back end's own group size.
  const long group_size = state.options->arm.stub_group_size != 0 ? state.options->arm.stub_group_size : 1;
  planning = &state;
  const bool planned =
      oxl_elf32_arm_plan_stubs(state.output, stub_owner, &info, group_size, add_stub_section, relayout);
  planning = nullptr;
  if (!planned) {
    driver_error(state.options->output.c_str(), "could not plan the long-branch stubs");
    return false;
  }
  return !state.failed;
}

bool link_arm_build_stubs(link_state &state) {
  elf32_arm_link_state *table = elf32_arm_link_table(&state.info);
  if (table == nullptr || table->stub_owner == nullptr) return true;
  oxl_clear_thread_error();
  if (oxl_elf32_arm_emit_stubs(&state.info)) return true;
  driver_error(state.options->output.c_str(), "could not build the long-branch stubs");
  return false;
}
