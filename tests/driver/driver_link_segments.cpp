// Segments: an ELF program's or shared object's sections are mapped to
// segments once their addresses are known.  The addresses left room for
// an estimated number of program headers; a plan that needs more moves the
// sections, so they get their addresses again and the plan is made anew.
#include "objlib/elf/write/elf_write.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

// A plan settles after one re-layout; a third try would only repeat it.
constexpr int kPlanTries = 3;

}  // namespace

bool link_plan_segments(link_state &state) {
  oxl *output = state.output;
  oxl_link_info &info = state.info;
  if (info.output_kind == OXL_OUTPUT_RELOCATABLE || output->xvec->flavour != OXL_FLAVOUR_ELF)
    return true;
  elf_output_state *out = elf_data(output)->output_state;
  for (int tries = 0; tries < kPlanTries; tries++) {
    const int reserved = output->xvec->header_size(output, &info);
    out->segment_map = nullptr;
    bool relayout = false;
    if (!_oxl_elf_build_segment_map(output, &info, &relayout)) {
      driver_library_error(state.options->output.c_str());
      return false;
    }
    if (!relayout && output->xvec->header_size(output, &info) <= reserved) return true;
    if (!link_assign_addresses(state)) return false;
  }
  return true;
}
