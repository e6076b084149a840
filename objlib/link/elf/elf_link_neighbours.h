// Services of other parts of the linker that the symbol side calls and
// that this build may not hold yet.  Each is weak: a caller tests its
// address and goes without it when it is absent.
#pragma once

#include <cstdint>

#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "objlib/link/elf/elf_link.h"

inline void elf_dynstr_unref(elf_link_global_state *table, std::uint64_t idx) {
  if (table->dynstr_table != nullptr)
    _oxl_elf_strtab_unref(table->dynstr_table, idx);
}
