// Stub groups: the code input sections that share one stub section, placed
// after the group's last section (its leader); the bookkeeping a linker
// sets up before stubs are planned, the stub section of a new stub, and the
// stub that serves a branch relocation when the section is relocated.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"

namespace {

bool known_section(const elf32_arm_link_state *table, const asection *sec) {
  return table->stub_groups != nullptr && sec->id <= static_cast<std::uint32_t>(table->max_section_id);
}

}  // namespace

int oxl_elf32_arm_prepare_stub_groups(oxl *output, oxl_link_info *info) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return 0;

  // A handle's sections are listed in the order they were made, which is
  // the order of their ids (sections leave the list, none is moved in it),
  // so the last one of each input holds its highest id: the tens of
  // thousands of the others need not be visited.
  std::int32_t inputs = 0;
  std::uint32_t top_id = 0;
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next, inputs++)
    if (input->section_last != nullptr && input->section_last->id > top_id) top_id = input->section_last->id;
  if (top_id >= 0x7fffffffu) {
    oxl_set_error(OXL_E_TOO_BIG);
    return -1;
  }
  table->input_count = inputs;
  table->stub_groups = static_cast<arm_stub_group *>(
      oxl_handle_alloc_zeroed(output, (std::uint64_t{top_id} + 1) * sizeof(arm_stub_group)));
  if (table->stub_groups == nullptr) return -1;
  table->max_section_id = static_cast<std::int32_t>(top_id);

  std::uint32_t top_index = 0;
  for (asection *sec = output->sections; sec != nullptr; sec = sec->next)
    if (sec->index > top_index) top_index = sec->index;
  if (top_index >= 0x7fffffffu) {
    oxl_set_error(OXL_E_TOO_BIG);
    return -1;
  }
  table->input_sections_by_output = static_cast<asection **>(
      oxl_handle_alloc(output, (std::uint64_t{top_index} + 1) * sizeof(asection *)));
  if (table->input_sections_by_output == nullptr) return -1;
  table->max_output_index = static_cast<std::int32_t>(top_index);
  for (std::uint32_t i = 0; i <= top_index; i++) table->input_sections_by_output[i] = oxl_abs_section_ptr;
  for (asection *sec = output->sections; sec != nullptr; sec = sec->next)
    if ((sec->flags & SEC_EXECUTABLE) != 0) table->input_sections_by_output[sec->index] = nullptr;
  return 1;
}

void oxl_elf32_arm_note_input_section(oxl_link_info *info, asection *input_section) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr || table->input_sections_by_output == nullptr) return;
  // The flags and the id first: they share the first line of the record,
  // and turn away the sections that are not code before its output
  // section, further on, is read.
  if ((input_section->flags & SEC_EXECUTABLE) == 0 || !known_section(table, input_section)) return;
  asection *osec = input_section->output_section;
  if (osec == nullptr || osec->index > static_cast<std::uint32_t>(table->max_output_index)) return;
  asection *&head = table->input_sections_by_output[osec->index];
  if (head == oxl_abs_section_ptr) return;
  // Until the groups are made, the leader field links each section to the
  // one reported before it.
  table->stub_groups[input_section->id].leader = head;
  head = input_section;
}

asection *arm_stub_section_for(asection **leader_out, asection *input_section, elf32_arm_link_state *table,
                               elf32_arm_stub_type kind) {
  if (kind >= STUB_KIND_COUNT) {
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_INVALID_VALUE);
    return nullptr;
  }
  asection **cache;
  asection *leader = nullptr;
  asection *output_section;
  const char *base;
  unsigned align_power;
  if (kind == STUB_SECURE_GATEWAY) {
    output_section = table->output != nullptr ? oxl_find_section(table->output, ".gnu.sgstubs") : nullptr;
    if (output_section == nullptr) {
      _oxl_emit_message("no address assigned to the veneers output section %s", ".gnu.sgstubs");
      return nullptr;
    }
    cache = &table->sg_stub_section;
    base = ".gnu.sgstubs";
    align_power = 5;
  } else {
    if (input_section == nullptr || !known_section(table, input_section)) {
      OXL_ASSERTION_FAILED();
      return nullptr;
    }
    arm_stub_group &group = table->stub_groups[input_section->id];
    leader = group.leader;
    if (leader == nullptr || !known_section(table, leader)) {
      OXL_ASSERTION_FAILED();
      return nullptr;
    }
    cache = group.stub_section != nullptr ? &group.stub_section : &table->stub_groups[leader->id].stub_section;
    base = leader->name;
    output_section = leader->output_section;
    align_power = table->elf.os_variant == kArmNaClVariant ? 4 : 3;
  }

  if (*cache == nullptr) {
    if (table->stub_owner == nullptr || table->add_stub_section == nullptr) return nullptr;
    const std::size_t length = std::strlen(base) + sizeof ".__stub";
    char *name = static_cast<char *>(oxl_handle_alloc(table->stub_owner, length));
    if (name == nullptr) return nullptr;
    std::memcpy(name, base, length - sizeof ".__stub");
    std::memcpy(name + length - sizeof ".__stub", ".__stub", sizeof ".__stub");
    asection *made = table->add_stub_section(name, leader, output_section, align_power);
    if (made == nullptr) return nullptr;
    // The stub section is loaded code whose bytes the back end makes.
    made->flags |= SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_NOT_WRITABLE | SEC_EXECUTABLE | SEC_FILE_CONTENTS |
                   SEC_CONTENTS_IN_MEMORY | SEC_ALWAYS_KEEP | SEC_MADE_BY_LINKER;
    *cache = made;
  }
  if (kind != STUB_SECURE_GATEWAY) table->stub_groups[input_section->id].stub_section = *cache;
  if (leader_out != nullptr) *leader_out = leader;
  return *cache;
}

arm_stub_entry *arm_find_stub_for_reloc(asection *input_section, asection *sym_sec, elf32_arm_link_entry *h,
                                        const Elf_Internal_Rela *rel, elf32_arm_link_state *table,
                                        elf32_arm_stub_type kind) {
  if ((input_section->flags & SEC_EXECUTABLE) == 0) return nullptr;
  // A secure-gateway veneer that cannot reach its function: the import
  // library fixed the veneer's place too far from it.
  if (std::strncmp(input_section->name, ".gnu.sgstubs", 12) == 0) {
    asection *sg = table->output != nullptr ? oxl_find_section(table->output, ".gnu.sgstubs") : nullptr;
    const oxl_vma veneers = sg != nullptr ? elf_output_address(sg) : 0;
    oxl_vma destination = sym_sec != nullptr ? elf_output_address(sym_sec) : 0;
    if (h != nullptr) destination += h->elf.link_entry.val.value;
    _oxl_emit_message("ERROR: CMSE stub (%s section) too far (%#lx) from destination (%#lx)", ".gnu.sgstubs",
                      static_cast<unsigned long>(veneers), static_cast<unsigned long>(destination));
    oxl_set_error(OXL_E_INVALID_VALUE);
    return nullptr;
  }
  if (!known_section(table, input_section)) {
    OXL_ASSERTION_FAILED();
    return nullptr;
  }
  asection *group = table->stub_groups[input_section->id].leader;
  if (group == nullptr) return nullptr;
  if (h != nullptr && h->last_stub != nullptr && h->last_stub->symbol_entry == h &&
      h->last_stub->group_section == group && h->last_stub->kind == kind)
    return h->last_stub;

  char *name = arm_make_stub_name(group, sym_sec, h, rel, kind);
  if (name == nullptr) return nullptr;
  arm_stub_entry *stub = reinterpret_cast<arm_stub_entry *>(oxl_hash_find(&table->stub_table, name, false, false));
  if (h != nullptr) h->last_stub = stub;
  std::free(name);
  return stub;
}
