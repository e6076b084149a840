// The link orders: each output section with contents gets one copy order
// per input section placed in it, at the input's output offset, so that
// the final link copies every input's relocated bytes to its place.
// Alignment gaps between inputs are left as the output format fills them.
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

bool build_orders(link_state &state, link_output_section &out) {
  if ((out.section->flags & SEC_FILE_CONTENTS) == 0) return true;
  for (std::size_t i = 0; i < out.inputs.size(); i++) {
    link_fetch_input_ahead(out, i);
    asection *sec = out.inputs[i];
    // Merged sections whose bytes moved to their set's first section, and
    // inputs without bytes, have nothing to copy.
    if ((sec->flags & (SEC_OMIT_FROM_OUTPUT | SEC_FILE_CONTENTS)) != SEC_FILE_CONTENTS) continue;
    oxl_link_order *order = oxl_append_link_order(state.output, out.section);
    if (order == nullptr) {
      driver_library_error(state.options->output.c_str());
      return false;
    }
    order->order_kind = OXL_LINK_ORDER_INDIRECT;
    order->offset = sec->output_offset;
    order->size = sec->size;
    order->input_section = sec;
  }
  return true;
}

}  // namespace

bool link_build_orders(link_state &state) {
  for (link_output_section &out : state.outputs)
    if (!build_orders(state, out)) return false;
  return true;
}
