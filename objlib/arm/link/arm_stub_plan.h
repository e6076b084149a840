// What the stub planner and the Cortex-A8 erratum scan share while stubs
// are planned: the Thumb-2 branches of one input that sit at the last
// halfword of a page, and the veneers the scan asks for.
#pragma once

#include <cstdint>
#include <vector>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"

// A branch relocation at page offset 0xffe, as the planner saw it.
struct a8_branch_candidate {
  oxl_vma address;
  oxl_vma destination;
  elf32_arm_link_entry *h;
  const char *name;
  unsigned r_type;
  arm_st_branch_type branch_type;  // as the stub choice left it
  bool stubbed;                    // a long-branch or interworking stub serves it
};

// A branch the scan wants to go through a veneer.
struct a8_fix_plan {
  oxl *input;
  asection *section;
  std::uint64_t offset;
  std::uint64_t target_offset;
  std::uint32_t branch_insn;
  elf32_arm_stub_type kind;
  arm_st_branch_type branch_type;
};

// A 32-bit Thumb-2 branch that follows a 32-bit instruction which is not a
// branch: the erratum hits it when the layout puts it at the end of a page.
struct a8_branch_site {
  std::uint64_t offset;  // in its section
  std::uint32_t insn;    // both halfwords, the first in the high half
};
// The sites of one Thumb span of a section (between two of its mapping
// symbols), decoded the first time a layout makes the span cross a page.
struct a8_span_sites {
  bool decoded = false;
  std::vector<a8_branch_site> sites;
};
// A section the scan looks at, with its spans in the order of its mapping
// symbols.
struct a8_section_sites {
  asection *sec;
  std::vector<a8_span_sites> spans;
};
// The sections of one input the scan looks at, listed (and their mapping
// symbols sorted) on its first scan and kept from one layout stub planning
// tries to the next: neither the sections nor their code move within the
// input while stubs are planned.
struct a8_input_sites {
  bool listed = false;
  std::vector<a8_section_sites> sections;
};

// Whether a relocation of this type at ADDRESS is a candidate.
bool arm_a8_is_candidate(unsigned r_type, oxl_vma address);
// Scans the code of INPUT for branches the erratum hits, with the
// input's candidates sorted by address; false when contents cannot be read.
// SITES, which belongs to INPUT alone, keeps what the scan listed and
// decoded for the passes after it.
bool arm_a8_scan_input(oxl *input, oxl_link_info *info, std::vector<a8_branch_candidate> &candidates,
                       std::vector<a8_fix_plan> &fixes, a8_input_sites &sites);
// The key of a fix's veneer in the stub table.
void arm_a8_stub_key(const a8_fix_plan &fix, char (&key)[18]);
