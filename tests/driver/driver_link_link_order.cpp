// Sections that describe other sections (SHF_LINK_ORDER: an ARM exception
// index describes the code it follows) must lie in their output section in
// the address order of the sections they describe: an unwinder searches
// the exception index by address.  Inputs are placed in the order they are
// read, while the code they describe may go to other output sections, at
// other addresses; once addresses are given, the describing inputs of each
// output section are put in order among the places they hold, the others
// stay where they are, and the output is laid out again when any moved.
#include <algorithm>

#include "objlib/elf/elf_backend.h"
#include "objlib/elf/elf_constants.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

// The section SEC describes, when it describes one.
const asection *described_by(const asection *sec) {
  if (sec->owner == nullptr || sec->owner->xvec->flavour != OXL_FLAVOUR_ELF || sec->format_data == nullptr)
    return nullptr;
  const elf_section_head *data = elf_section_head_of(sec);
  if ((data->own_header.sh_flags & SHF_LINK_ORDER) == 0) return nullptr;
  return data->linked_section;
}

// Where the described section lies; one that is not output sorts last.
oxl_vma described_address(const asection *sec) {
  const asection *linked = described_by(sec);
  if (linked->output_section == nullptr || oxl_is_abs_section(linked->output_section)) return ~oxl_vma{0};
  return linked->output_section->vma + linked->output_offset;
}

// A describing input with the address of what it describes.
struct describing_input {
  oxl_vma address;
  asection *section;
};

// Asks for the records that tell whether an input describes another to be
// fetched a few inputs ahead: the input's line of its owner and format
// data eight on, and the format data that line names four on.
void fetch_describing_ahead(const link_output_section &out, std::size_t i) {
  const std::size_t n = out.inputs.size();
  if (i + 8 < n) __builtin_prefetch(&out.inputs[i + 8]->format_data);
  if (i + 4 < n) {
    const asection *ahead = out.inputs[i + 4];
    if (ahead->format_data != nullptr) __builtin_prefetch(ahead->format_data);
  }
}

// Sorts the describing inputs of OUT; true when any moved.  Each address
// is worked out once: the sort compares every input many times, and an
// address is three records away from the input.
bool sort_describing_inputs(link_output_section &out) {
  std::vector<std::size_t> places;
  std::vector<describing_input> describing;
  for (std::size_t i = 0; i < out.inputs.size(); i++) {
    fetch_describing_ahead(out, i);
    if (described_by(out.inputs[i]) == nullptr) continue;
    places.push_back(i);
    describing.push_back({described_address(out.inputs[i]), out.inputs[i]});
  }
  if (describing.size() < 2) return false;
  std::stable_sort(describing.begin(), describing.end(),
                   [](const describing_input &a, const describing_input &b) { return a.address < b.address; });
  bool moved = false;
  for (std::size_t k = 0; k < places.size(); k++) {
    moved = moved || out.inputs[places[k]] != describing[k].section;
    out.inputs[places[k]] = describing[k].section;
  }
  if (moved) link_chain_inputs(out);
  return moved;
}

}  // namespace

bool link_order_describing_sections(link_state &state) {
  // Only the output sections whose inputs moved are measured again: the
  // others keep what the assignment just before gave them.
  std::vector<bool> moved(state.outputs.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < state.outputs.size(); i++) {
    moved[i] = sort_describing_inputs(state.outputs[i]);
    any = any || moved[i];
  }
  return !any || link_reassign_addresses(state, moved);
}
