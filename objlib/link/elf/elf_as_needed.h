// The copy of the link table taken before an as-needed shared object adds
// its symbols, so that a library nobody needs leaves no trace.
#pragma once

#include "objlib/link/elf/elf_link.h"

struct elf_as_needed_save;

// Saves the table (and keeps it from growing until the save is restored or
// discarded); NULL on failure.
elf_as_needed_save *elf_as_needed_save_table(oxl *handle, oxl_link_info *info,
                                             elf_link_global_state *htab);
// Puts the table back as it was, except for the bits that record references
// from shared objects.
void elf_as_needed_restore_table(elf_as_needed_save *save, oxl_link_info *info,
                                 elf_link_global_state *htab);
void elf_as_needed_discard(elf_as_needed_save *save);
