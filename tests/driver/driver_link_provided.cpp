// Symbols the link itself defines for a program that refers to them and
// does not define them, as a linker's built-in layout does: the bounds of
// the init, fini and pre-init arrays, of the exception index and of the
// IRELATIVE relocations of a static program (all hidden); the ends of
// code, data and the image and the start of zero-initialised data; and
// __start_NAME / __stop_NAME around every output section whose name is a
// C identifier.  Each is tied to an input section at its start (value 0)
// or its end (value = its size), so it moves with the section.
//
// Start and stop symbols are entered before garbage collection, so that
// the sections they bound stay; the others are entered once sections are
// placed and before dynamic sizing, which must see them defined; every
// value is settled again once addresses are final, as sizes may change
// until then.
#include <cstring>
#include <string>

#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

// Where a symbol goes: at the start or end of an output section, or of
// the group of output sections of some classes.
enum anchor_kind {
  SECTION_START,    // the named output section's start
  SECTION_END,      // the named output section's end
  INPUT_START,      // the named input section's start
  INPUT_END,        // the named input section's end
  CODE_END,         // the end of the last code section
  DATA_END,         // the end of the last initialised writable section
  BSS_START,        // the start of the first zero-initialised section
  IMAGE_END,        // the end of the last loaded section
};

struct provided_symbol {
  const char *name;
  bool hidden;
  anchor_kind anchor;
  const char *section;  // for SECTION_* and INPUT_*
};

constexpr provided_symbol kProvided[] = {
    {"__preinit_array_start", true, SECTION_START, ".preinit_array"},
    {"__preinit_array_end", true, SECTION_END, ".preinit_array"},
    {"__init_array_start", true, SECTION_START, ".init_array"},
    {"__init_array_end", true, SECTION_END, ".init_array"},
    {"__fini_array_start", true, SECTION_START, ".fini_array"},
    {"__fini_array_end", true, SECTION_END, ".fini_array"},
    {"__exidx_start", true, SECTION_START, ".ARM.exidx"},
    {"__exidx_end", true, SECTION_END, ".ARM.exidx"},
    {"__rel_iplt_start", true, INPUT_START, ".rel.iplt"},
    {"__rel_iplt_end", true, INPUT_END, ".rel.iplt"},
    {"etext", false, CODE_END, nullptr},
    {"_etext", false, CODE_END, nullptr},
    {"__etext", false, CODE_END, nullptr},
    {"edata", false, DATA_END, nullptr},
    {"_edata", false, DATA_END, nullptr},
    {"__bss_start", false, BSS_START, nullptr},
    {"__bss_start__", false, BSS_START, nullptr},
    {"_bss_end__", false, IMAGE_END, nullptr},
    {"__bss_end__", false, IMAGE_END, nullptr},
    {"end", false, IMAGE_END, nullptr},
    {"_end", false, IMAGE_END, nullptr},
    {"__end__", false, IMAGE_END, nullptr},
};

struct place {
  asection *section = nullptr;
  oxl_vma value = 0;
};

place start_of(const link_output_section &out) { return {out.inputs.front(), 0}; }
place end_of(const link_output_section &out) { return {out.inputs.back(), out.inputs.back()->size}; }

bool loaded(const link_output_section &out) {
  return !out.inputs.empty() && out.segment_class != LINK_CLASS_UNLOADED;
}

// The end of the last loaded output section whose class is at most LAST,
// or the start of the first loaded one when there is none.
place end_of_classes(const link_state &state, link_segment_class last) {
  place found;
  for (const link_output_section &out : state.outputs)
    if (loaded(out) && out.segment_class <= last) found = end_of(out);
  if (found.section == nullptr)
    for (const link_output_section &out : state.outputs)
      if (loaded(out)) return start_of(out);
  return found;
}

// An empty array's start and end are one place: anywhere does, as long as
// both agree, and the start of the writable data is where they would be.
place where(const link_state &state, const provided_symbol &symbol) {
  switch (symbol.anchor) {
    case SECTION_START:
    case SECTION_END:
      for (const link_output_section &out : state.outputs)
        if (!out.inputs.empty() && std::strcmp(out.section->name, symbol.section) == 0)
          return symbol.anchor == SECTION_START ? start_of(out) : end_of(out);
      return end_of_classes(state, LINK_CLASS_READONLY);
    case INPUT_START:
    case INPUT_END:
      for (const link_output_section &out : state.outputs)
        for (asection *sec : out.inputs)
          if (std::strcmp(sec->name, symbol.section) == 0)
            return symbol.anchor == INPUT_START ? place{sec, 0} : place{sec, sec->size};
      return end_of_classes(state, LINK_CLASS_READONLY);
    case CODE_END: return end_of_classes(state, LINK_CLASS_CODE);
    case DATA_END: return end_of_classes(state, LINK_CLASS_DATA);
    case BSS_START:
      for (const link_output_section &out : state.outputs)
        if (loaded(out) && out.segment_class == LINK_CLASS_BSS) return start_of(out);
      return end_of_classes(state, LINK_CLASS_DATA);
    case IMAGE_END: return end_of_classes(state, LINK_CLASS_BSS);
  }
  return {};
}

void define(elf_link_hash_entry *h, place at) {
  h->link_entry.kind = OXL_LINK_DEFINED;
  h->link_entry.ref.section = at.section;
  h->link_entry.val.value = at.value;
}

// The entry of NAME when the program refers to it and nothing but a
// shared object defines it.
elf_link_hash_entry *wanted(link_state &state, const char *name) {
  oxl_link_hash_entry *entry = oxl_find_link_symbol(state.info.link_symbols, name, false, false, false);
  if (entry == nullptr) return nullptr;
  elf_link_hash_entry *h = elf_entry(entry);
  const unsigned kind = h->link_entry.kind;
  bool undefined = kind == OXL_LINK_UNDEFINED || kind == OXL_LINK_UNDEFWEAK;
  bool only_shared = (kind == OXL_LINK_DEFINED || kind == OXL_LINK_DEFWEAK) && h->def_by_shared && !h->def_by_object;
  return undefined || only_shared ? h : nullptr;
}

bool is_elf_final_link(const link_state &state) {
  return state.info.output_kind != OXL_OUTPUT_RELOCATABLE && state.output->xvec->flavour == OXL_FLAVOUR_ELF &&
         elf_link_table(const_cast<oxl_link_info *>(&state.info)) != nullptr;
}

}  // namespace

bool link_provide_start_stop_symbols(link_state &state) {
  if (!is_elf_final_link(state)) return true;
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next) {
    if ((input->flags & OXL_FILE_DYNAMIC) != 0 || !elf_may_hold_identifier_sections(input)) continue;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      if ((sec->flags & SEC_OCCUPIES_MEMORY) == 0 || !elf_is_c_identifier(sec->name)) continue;
      for (const char *prefix : {"__start_", "__stop_"}) {
        std::string name = std::string(prefix) + sec->name;
        if (oxl_link_hash_entry *h = state.output->xvec->provide_start_stop_symbol(&state.info, name.c_str(), sec))
          state.start_stop_symbols.push_back(h);
      }
    }
  }
  return true;
}

bool link_provide_layout_symbols(link_state &state) {
  if (!is_elf_final_link(state)) return true;
  // The first loaded segment's start; the layout gives it its value.
  const char *header_start = "__ehdr_start";
  if (wanted(state, header_start) != nullptr &&
      !oxl_elf_note_script_assignment(state.output, &state.info, header_start, true, true)) {
    driver_library_error(state.options->output.c_str());
    return false;
  }
  for (const provided_symbol &symbol : kProvided) {
    elf_link_hash_entry *h = wanted(state, symbol.name);
    if (h == nullptr) continue;
    if (!oxl_elf_note_script_assignment(state.output, &state.info, symbol.name, true, symbol.hidden)) {
      driver_library_error(state.options->output.c_str());
      return false;
    }
    place at = where(state, symbol);
    if (at.section == nullptr) continue;
    define(h, at);
    state.provided_symbols.push_back({&h->link_entry, static_cast<unsigned>(&symbol - kProvided)});
  }
  link_settle_provided_symbols(state);
  return true;
}

void link_settle_provided_symbols(link_state &state) {
  for (const link_state::provided &p : state.provided_symbols)
    define(elf_entry(p.entry), where(state, kProvided[p.row]));
  // A stop symbol ends its output section: the last input section placed
  // there, which need not be the one it was first given.
  for (oxl_link_hash_entry *h : state.start_stop_symbols) {
    asection *sec = h->ref.section;
    if (sec == nullptr || sec->output_section == nullptr) continue;
    for (const link_output_section &out : state.outputs) {
      if (out.section != sec->output_section || out.inputs.empty()) continue;
      bool stop = std::strncmp(h->root.key, "__stop_", 7) == 0;
      define(elf_entry(h), stop ? end_of(out) : start_of(out));
    }
  }
}
