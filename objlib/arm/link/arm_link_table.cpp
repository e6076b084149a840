// The ARM link table of each ARM vector family, its entry and stub-entry
// constructors, and its release.
#include <cstdlib>
#include <cstring>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"

namespace {

// Set by a linker that wants 16-byte PLT entries (a full 32-bit GOT offset)
// for the tables made after it.
bool long_plt_requested = false;

// Relies on the generic table sitting at the very start of the ARM state, so both share one
// address; use it only on tables made by elf32_arm_new_link_table.
elf32_arm_link_state *arm_state_of(oxl_link_hash_table *table) {
  return reinterpret_cast<elf32_arm_link_state *>(table);
}

}  // namespace

void oxl_elf32_arm_request_long_plt() { long_plt_requested = true; }

// A null entry asks for memory from the table, sized for the ARM entry; a non-null one is already
// allocated and is only initialised. The ELF constructor runs first, then the ARM fields are set.
oxl_hash_entry *elf32_arm_link_entry_ctor(oxl_hash_entry *entry, oxl_hash_table *table, const char *name) {
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(elf32_arm_link_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _oxl_elf_new_link_hash_entry(entry, table, name);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<elf32_arm_link_entry *>(entry);
  h->plt_thumb_refs = 0;
  h->plt_maybe_thumb_refs = 0;
  h->plt_noncall_refs = 0;
  // All ones means no slot, since zero is a valid offset.
  h->plt_got_offset = static_cast<std::uint64_t>(-1);
  h->got_tls_kind = GOT_UNKNOWN;
  h->in_iplt = 0;
  h->tlsdesc_got_offset = static_cast<std::uint64_t>(-1);
  h->export_glue_entry = nullptr;
  h->last_stub = nullptr;
  h->fdpic_gotofffuncdesc_refs = 0;
  h->fdpic_gotfuncdesc_refs = 0;
  h->fdpic_funcdesc_refs = 0;
  h->fdpic_funcdesc_offset = -1;
  h->fdpic_gotfuncdesc_offset = -1;
  return entry;
}

oxl_hash_entry *arm_stub_entry_ctor(oxl_hash_entry *entry, oxl_hash_table *table, const char *name) {
  if (entry == nullptr) {
    entry = static_cast<oxl_hash_entry *>(oxl_hash_alloc(table, sizeof(arm_stub_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = oxl_hash_base_entry_new(entry, table, name);
  if (entry == nullptr) return nullptr;
  arm_stub_entry *stub = arm_stub_of(entry);
  stub->home_section = nullptr;
  // Marks a stub that has no place yet; stub_symbols passes over such stubs.
  stub->home_offset = static_cast<std::uint64_t>(-1);
  stub->target_value = 0;
  stub->target_section = nullptr;
  stub->branch_source = 0;
  stub->branch_insn = 0;
  stub->kind = STUB_NONE;
  stub->byte_size = 0;
  stub->stub_template = nullptr;
  // Minus one tells an unfilled stub from an intentionally empty one, which has a null template
  // and zero words; stub_symbols accepts the second and fails on the first.
  stub->template_words = -1;
  stub->symbol_entry = nullptr;
  stub->group_section = nullptr;
  stub->local_symbol_name = nullptr;
  return entry;
}

// The stub table is embedded in the ARM state, so it must be released before the ELF release takes
// the state down. The kind and target checks keep the cast away from tables that have no stub
// table.
void elf32_arm_free_link_table(oxl *output) {
  oxl_link_hash_table *base = output->link_hash;
  if (base != nullptr && base->table_kind == OXL_LINK_TABLE_ELF &&
      reinterpret_cast<elf_link_global_state *>(base)->target_id == ARM_ELF_DATA)
    oxl_hash_table_release(&arm_state_of(base)->stub_table);
  _oxl_elf_release_link_hash_table(output);
}

oxl_link_hash_table *elf32_arm_new_link_table(oxl *output) {
  // Zeroed memory gives every field not set below its start value, such as empty glue sizes and
  // null section pointers.
  auto *htab = static_cast<elf32_arm_link_state *>(oxl_heap_alloc_zeroed(sizeof(elf32_arm_link_state)));
  if (htab == nullptr) return nullptr;
  if (!_oxl_elf_setup_link_hash_table(&htab->elf, output, elf32_arm_link_entry_ctor,
                                      sizeof(elf32_arm_link_entry))) {
    // The ELF setup failed, so the block is still plain heap memory and is freed directly.
    std::free(htab);
    return nullptr;
  }
  htab->vfp11_mode = VFP11_FIX_NONE;
  htab->stm32l4xx_mode = STM32L4XX_FIX_NONE;
  htab->plt_header_bytes = 20;
  htab->plt_entry_bytes = long_plt_requested ? 16 : 12;
  htab->uses_rel = 1;
  htab->output = output;
  htab->fdpic = 0;
  if (!oxl_hash_table_setup(&htab->stub_table, arm_stub_entry_ctor, sizeof(arm_stub_entry))) {
    // The release hook is not installed yet, so the ELF release is called directly and the stub
    // table that failed to set up is left alone.
    _oxl_elf_release_link_hash_table(output);
    return nullptr;
  }
  htab->elf.symbol_table.release_hook = elf32_arm_free_link_table;
  return &htab->elf.symbol_table;
}

oxl_link_hash_table *elf32_arm_nacl_new_link_table(oxl *output) {
  oxl_link_hash_table *table = elf32_arm_new_link_table(output);
  if (table != nullptr) {
    // These replace the common sizes, so a long-PLT request makes no difference here.
    arm_state_of(table)->plt_header_bytes = 64;
    arm_state_of(table)->plt_entry_bytes = 16;
  }
  return table;
}

oxl_link_hash_table *elf32_arm_fdpic_new_link_table(oxl *output) {
  oxl_link_hash_table *table = elf32_arm_new_link_table(output);
  // Has to be set before the link options are applied, since they read it to choose the TARGET2
  // type and force PIC veneers.
  if (table != nullptr) arm_state_of(table)->fdpic = 1;
  return table;
}

oxl_link_hash_table *elf32_arm_vxworks_new_link_table(oxl *output) {
  oxl_link_hash_table *table = elf32_arm_new_link_table(output);
  if (table != nullptr) arm_state_of(table)->uses_rel = 0;
  return table;
}
