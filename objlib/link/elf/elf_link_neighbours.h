// What the symbol side and the frame editor use of the dynamic sections:
// dropping a reference to a dynamic string, which a link without a dynamic
// string table has no use for.
#pragma once

#include <cstdint>

#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "objlib/link/elf/elf_link.h"

inline void elf_dynstr_unref(elf_link_global_state *table, std::uint64_t idx) {
  if (table->dynstr_table != nullptr)
    _oxl_elf_strtab_unref(table->dynstr_table, idx);
}
