// Addresses: every input section gets its offset in its output section,
// and every output section its size and address.  Loaded output
// sections follow one another in layout order, each at the next address
// its alignment allows, unless -Ttext=, -Tdata= or --section-start= names
// its address; the sections after a placed one follow it.  In an ELF
// output each change between the read-only, code and writable segments
// starts a new page, and the RELRO range is recorded for the back end.
#include <algorithm>

#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

// Where a position-dependent ELF executable starts when no address is
// given: the first page above the lowest 64 KiB, which stays unmapped.
constexpr oxl_vma kExecutableBase = 0x10000;

oxl_vma align_up(oxl_vma value, oxl_vma alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) & ~(alignment - 1);
}

oxl_vma alignment_of(const asection *sec) {
  return sec->alignment_power >= 63 ? oxl_vma{1} << 62 : oxl_vma{1} << sec->alignment_power;
}

const link_section_start *start_for(const link_options &options, const asection *sec) {
  for (const link_section_start &start : options.section_starts)
    if (start.section == sec->name) return &start;
  return nullptr;
}

// Zero-initialised thread-local data is laid out for each thread by the
// loader and takes no room in the image.
bool takes_no_room(const asection *sec) {
  return (sec->flags & SEC_PER_THREAD) != 0 && (sec->flags & SEC_FILE_CONTENTS) == 0;
}

// The offsets of the inputs and the size of the output section; false when
// the section would wrap around the address space.
bool size_output_section(link_output_section &out) {
  oxl_vma offset = 0;
  for (std::size_t i = 0; i < out.inputs.size(); i++) {
    link_fetch_input_ahead(out, i);
    asection *sec = out.inputs[i];
    // A merged section's bytes now live in the first section of its set.
    if ((sec->flags & SEC_OMIT_FROM_OUTPUT) != 0) continue;
    offset = align_up(offset, alignment_of(sec));
    sec->output_offset = offset;
    if (offset + sec->size < offset) return false;
    offset += sec->size;
  }
  out.section->size = offset;
  return true;
}

bool is_loaded(const link_output_section &out) {
  return (out.section->flags & SEC_OCCUPIES_MEMORY) != 0;
}

// The entry address: the -e symbol's (or a number given with -e), else
// _start's, else the start of the first code section.
void set_entry(link_state &state) {
  bool given = !state.options->entry.empty();
  std::string name = given ? state.options->entry : std::string("_start");
  oxl_link_hash_entry *entry =
      oxl_find_link_symbol(state.info.link_symbols, name.c_str(), false, false, true);
  if (entry != nullptr && (entry->kind == OXL_LINK_DEFINED || entry->kind == OXL_LINK_DEFWEAK)) {
    asection *sec = entry->ref.section;
    oxl_vma base = sec->output_section != nullptr ? sec->output_section->vma + sec->output_offset
                                                  : sec->vma;
    oxl_vma address = base + entry->val.value;
    // Thumb code is entered with bit 0 of its address set, as the symbol
    // table writes the address of a Thumb function.
    if (elf_link_table(&state.info) != nullptr && state.output->arch_info != nullptr &&
        state.output->arch_info->arch == OXL_ARCH_ARM &&
        elf_entry(entry)->target_extra == BRANCH_TARGET_THUMB)
      address |= 1;
    oxl_store_entry_address(state.output, address);
    return;
  }
  oxl_vma address = 0;
  if (given && link_parse_address(name.c_str(), &address)) {
    oxl_store_entry_address(state.output, address);
    return;
  }
  if (given && !state.entry_warned) {
    driver_error(state.options->output.c_str(), "warning: cannot find entry symbol %s",
                 name.c_str());
    state.entry_warned = true;
  }
  for (const link_output_section &out : state.outputs)
    if (out.segment_class == LINK_CLASS_CODE && is_loaded(out)) {
      oxl_store_entry_address(state.output, out.section->vma);
      return;
    }
}

// RESIZE: which output sections' inputs are measured; NULL for all.
bool assign_addresses(link_state &state, const std::vector<bool> *resize) {
  oxl_link_info &info = state.info;
  bool relocatable = info.output_kind == OXL_OUTPUT_RELOCATABLE;
  bool segments = !relocatable && state.output->xvec->flavour == OXL_FLAVOUR_ELF;
  oxl_vma page = info.max_page_size != 0 ? info.max_page_size : 1;

  oxl_vma dot = 0;
  if (segments) {
    if (info.output_kind == OXL_OUTPUT_EXECUTABLE) dot = kExecutableBase;
    int headers = state.output->xvec->header_size(state.output, &info);
    if (headers > 0) dot += static_cast<oxl_vma>(headers);
  }
  bool have_previous = false;
  link_segment_class previous = LINK_CLASS_READONLY_HEAD;
  bool relro_seen = false;
  for (std::size_t i = 0; i < state.outputs.size(); i++) {
    link_output_section &out = state.outputs[i];
    asection *osec = out.section;
    const bool measured = resize == nullptr || (i < resize->size() && (*resize)[i]);
    if (measured && !size_output_section(out)) {
      driver_error(state.options->output.c_str(), "section %s is too large", osec->name);
      return false;
    }
    if (!is_loaded(out) || relocatable) {
      osec->vma = osec->lma = 0;
      continue;
    }
    const link_section_start *start = start_for(*state.options, osec);
    if (start != nullptr) {
      dot = start->address;
      osec->vma_set = 1;
    } else {
      // The code and the writable data start pages of their own.
      bool new_segment = have_previous && out.segment_class != previous &&
                         (out.segment_class == LINK_CLASS_CODE ||
                          previous == LINK_CLASS_CODE ||
                          (out.segment_class >= LINK_CLASS_RELRO && previous < LINK_CLASS_RELRO) ||
                          (out.segment_class >= LINK_CLASS_DATA && previous == LINK_CLASS_RELRO &&
                           info.relro));
      if (segments && new_segment) dot = align_up(dot, page);
      dot = align_up(dot, alignment_of(osec));
    }
    osec->vma = osec->lma = dot;
    if (segments && out.segment_class == LINK_CLASS_RELRO && info.relro) {
      if (!relro_seen) info.relro_start = dot;
      relro_seen = true;
      info.relro_end = dot + osec->size;
    }
    if (!takes_no_room(osec)) {
      if (dot + osec->size < dot) {
        driver_error(state.options->output.c_str(), "section %s wraps around the address space",
                     osec->name);
        return false;
      }
      dot += osec->size;
    }
    previous = out.segment_class;
    have_previous = true;
  }

  set_entry(state);
  return true;
}

}  // namespace

bool link_assign_addresses(link_state &state) { return assign_addresses(state, nullptr); }

bool link_reassign_addresses(link_state &state, const std::vector<bool> &resize) {
  return assign_addresses(state, &resize);
}
