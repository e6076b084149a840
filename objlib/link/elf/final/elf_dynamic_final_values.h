// The final link's pass over .dynamic: entries whose values only the
// finished layout knows (addresses and sizes of sections, DT_INIT and
// DT_FINI, relative-relocation counts and packed relative relocations).
#pragma once

#include <cstdint>

#include "objlib/link/elf/elf_link.h"

// Rewrites the entries of the link's .dynamic in place.  RELATIVE_COUNT
// and SORTED come from the ordering of dynamic relocations; RELR_ENTSIZE
// is the entry size of the packed relative relocations, 0 without them.
bool elf_rewrite_dynamic_entries(oxl *output, oxl_link_info *info, elf_link_global_state *table,
                                 std::uint64_t relative_count, asection *sorted,
                                 std::uint64_t relr_entsize);
