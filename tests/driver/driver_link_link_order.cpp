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

// The sections that may describe others: those the reader of each input
// saw with SHF_LINK_ORDER, the only ones given the section they describe.
// An input is asked about its records only when it is one of them, which
// this set of addresses tells without reading any. Every input placed is
// a section of one of the link's inputs.
class describing_candidates {
 public:
  // False when an input's list is not whole: every input is then asked.
  bool gather(const oxl_link_info &info) {
    std::uint64_t total = 0;
    for (const oxl *input = info.input_handles; input != nullptr; input = input->link_next) {
      if (input->xvec->flavour != OXL_FLAVOUR_ELF) continue;
      if (input->format_data == nullptr || elf_data(input)->link_order_sections.incomplete) return false;
      total += elf_data(input)->link_order_sections.count;
    }
    std::size_t size = 16;
    while (size < total * 2) size *= 2;
    slots_.assign(size, nullptr);
    for (const oxl *input = info.input_handles; input != nullptr; input = input->link_next) {
      if (input->xvec->flavour != OXL_FLAVOUR_ELF) continue;
      const elf_noted_sections &noted = elf_data(input)->link_order_sections;
      for (std::uint32_t i = 0; i < noted.count; i++) {
        const asection *sec = noted.sections[i];
        std::size_t at = slot_of(sec);
        while (slots_[at] != nullptr && slots_[at] != sec) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = sec;
      }
    }
    return true;
  }
  bool may_describe(const asection *sec) const {
    for (std::size_t at = slot_of(sec);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == sec) return true;
      if (slots_[at] == nullptr) return false;
    }
  }

 private:
  std::size_t slot_of(const asection *sec) const {
    const std::uint64_t bits = reinterpret_cast<std::uintptr_t>(sec);
    return static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15ull) >> 32) & (slots_.size() - 1);
  }
  std::vector<const asection *> slots_;
};

// Sorts the describing inputs of OUT; true when any moved.  Each address
// is worked out once: the sort compares every input many times, and an
// address is three records away from the input. CANDIDATES, when not
// null, holds every input that may describe another.
bool sort_describing_inputs(link_output_section &out, const describing_candidates *candidates) {
  std::vector<std::size_t> places;
  std::vector<describing_input> describing;
  for (std::size_t i = 0; i < out.inputs.size(); i++) {
    if (candidates != nullptr) {
      if (!candidates->may_describe(out.inputs[i])) continue;
    } else {
      fetch_describing_ahead(out, i);
    }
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
  describing_candidates candidates;
  const bool known = candidates.gather(state.info);
  for (std::size_t i = 0; i < state.outputs.size(); i++) {
    moved[i] = sort_describing_inputs(state.outputs[i], known ? &candidates : nullptr);
    any = any || moved[i];
  }
  return !any || link_reassign_addresses(state, moved);
}
