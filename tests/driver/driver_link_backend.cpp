// The back-end steps of a link.  A back end that needs work of its own
// between the passes (handing over its link options, sizing dynamic
// sections, planning stubs, editing exception indexes once addresses are
// final) gets a row here, found from the output's target vector: its
// flavour and the architecture of its ELF back-end record.  The generic
// row runs none; the passes themselves only ever call through the target
// vectors.
#include "objlib/elf/elf_backend.h"
#include "objlib/elf/elf_records.h"
#include "tests/driver/driver_link.h"

namespace {

struct backend_row {
  oxl_flavour flavour;
  int architecture;   // of the ELF back-end record; OXL_ARCH_UNKNOWN: any
  link_backend_steps steps;
};

constexpr link_backend_steps generic_steps = {nullptr, nullptr, nullptr, nullptr};

// Rows in lookup order; the first whose flavour and architecture match the
// output is taken.
constexpr backend_row backend_rows[] = {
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
