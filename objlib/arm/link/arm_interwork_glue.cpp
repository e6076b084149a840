// Interworking glue and BX veneers before allocation: the linker-made glue
// sections of the glue owner, the glue symbols reserved in them while the
// inputs are scanned, their contents once every input is in, glue for
// exported Thumb functions, and the writing of the glue sections at the
// end of the link.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/core/core_internal.h"

namespace {


constexpr flagword kGlueFlags = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_NOT_WRITABLE | SEC_EXECUTABLE |
                                SEC_FILE_CONTENTS | SEC_CONTENTS_IN_MEMORY | SEC_MADE_BY_LINKER;
static_assert(kGlueFlags == 0x10411b);

constexpr const char *kStm32Section = ".text.stm32l4xx_veneer";
constexpr unsigned kBxVeneerBytes = 12;

// Adds a glue symbol of the owner: a function, local to the output.
elf_link_hash_entry *add_glue_symbol(oxl_link_info *info, oxl *owner, const char *name, flagword flags,
                                     asection *sec, oxl_vma value) {
  oxl_link_hash_entry *entry = nullptr;
  if (!_oxl_generic_link_add_one_symbol(info, owner, name, flags, sec, value, nullptr, true, false, &entry) ||
      entry == nullptr)
    return nullptr;
  elf_link_hash_entry *h = elf_entry(entry);
  h->elf_type = STT_FUNC;
  h->made_local = 1;
  return h;
}

// Size of one ARM-to-Thumb glue entry in this link.
oxl_vma arm_to_thumb_entry_bytes(const oxl_link_info *info, const elf32_arm_link_state *htab) {
  if (arm_output_is_pic(info) || htab->pic_veneers) return 16;
  return htab->blx_allowed ? 8 : 12;
}

// The section's contents, cached or read; *owned is set when the caller
// must free them.
oxl_byte *section_bytes(oxl *handle, asection *sec, oxl_byte **owned) {
  *owned = nullptr;
  if (oxl_byte *cached = elf_section_data(sec)->own_header.contents) return cached;
  if (sec->contents != nullptr && (sec->flags & SEC_CONTENTS_IN_MEMORY) != 0) return sec->contents;
  if (!oxl_malloc_and_get_section(handle, sec, owned)) return nullptr;
  return *owned;
}

// Reserves the BX veneer of register REG when it has none yet.
bool record_bx_veneer(oxl_link_info *info, elf32_arm_link_state *htab, unsigned reg) {
  if (htab->bx_veneer_offsets[reg] != 0) return true;
  asection *veneers = oxl_find_linker_made_section(htab->glue_owner, ".v4_bx");
  if (veneers == nullptr) {
    OXL_ASSERTION_FAILED();
    return true;
  }
  char name[9];
  std::snprintf(name, sizeof name, "__bx_r%u", reg);
  OXL_ASSERT(oxl_find_link_symbol(&htab->elf.symbol_table, name, false, false, false) == nullptr);
  if (add_glue_symbol(info, htab->glue_owner, name, SYM_LOCAL | SYM_FUNCTION, veneers, htab->bx_veneer_bytes) ==
      nullptr)
    return false;
  veneers->size += kBxVeneerBytes;
  htab->bx_veneer_offsets[reg] = htab->bx_veneer_bytes | 2;
  htab->bx_veneer_bytes += kBxVeneerBytes;
  return true;
}

struct scan_input {
  oxl *handle;
  oxl_link_info *info;
  elf32_arm_link_state *htab;
  std::uint64_t local_count;
  std::uint64_t symbol_count;
};

// One relocation of a section: BX veneers for R_ARM_V4BX, glue for an ARM
// call to a Thumb function that has no PLT entry.
bool scan_reloc(const scan_input &in, asection *sec, const Elf_Internal_Rela &rel, const oxl_byte *&contents,
                oxl_byte **owned) {
  const unsigned type = static_cast<unsigned>(rel.r_info & 0xff);
  const std::uint64_t index = rel.r_info >> 8;
  if (type == R_ARM_V4BX && in.htab->v4bx_mode >= 2) {
    if (contents == nullptr) {
      contents = section_bytes(in.handle, sec, owned);
      if (contents == nullptr) return false;
    }
    if (!oxl_range_within(rel.r_offset, 4, sec->size)) {
      _oxl_emit_message("%pB(%pA+%#lx): R_ARM_V4BX relocation outside the section", in.handle, sec,
                        static_cast<unsigned long>(rel.r_offset));
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    const unsigned reg = static_cast<unsigned>(in.handle->xvec->get_u32(contents + rel.r_offset) & 0xf);
    return reg == 15 || record_bx_veneer(in.info, in.htab, reg);
  }
  if (type != R_ARM_PC24 || index < in.local_count || index >= in.symbol_count) return true;
  elf_link_hash_entry **hashes = elf_data(in.handle)->sym_hashes;
  if (hashes == nullptr) return true;
  elf_link_hash_entry *h = elf_follow_entry(hashes[index - in.local_count]);
  if (h == nullptr) return true;
  const bool has_plt = in.htab->elf.plt_section != nullptr && h->plt_use.offset != static_cast<std::uint64_t>(-1);
  if (has_plt || (h->target_extra & 3) != BRANCH_TARGET_THUMB) return true;
  return arm_add_arm_to_thumb_glue(in.info, h) != nullptr;
}

bool scan_section(const scan_input &in, asection *sec) {
  // Kept under the link's keep-memory policy: the relocation scan, the
  // stub planning and the final link read the same section again.
  Elf_Internal_Rela *relocs =
      _oxl_elf_read_section_relocs(in.handle, in.info, sec, nullptr, nullptr, elf_keep_relocs_cached(in.info));
  if (relocs == nullptr) return false;
  const bool cached = relocs == elf_section_data(sec)->cached_relocs;
  const oxl_byte *contents = nullptr;
  oxl_byte *owned = nullptr;
  bool ok = true;
  for (std::uint64_t i = 0; ok && i < sec->reloc_count; i++) ok = scan_reloc(in, sec, relocs[i], contents, &owned);
  std::free(owned);
  if (!cached) std::free(relocs);
  return ok;
}

// Gives one glue section its contents, or leaves it out when it stayed
// empty.
bool allocate_glue_space(elf32_arm_link_state *htab, const char *name, std::uint64_t size) {
  oxl *owner = htab->glue_owner;
  if (size == 0) {
    if (owner == nullptr) return true;
    if (asection *sec = oxl_find_linker_made_section(owner, name)) sec->flags |= SEC_OMIT_FROM_OUTPUT;
    return true;
  }
  asection *sec = owner != nullptr ? oxl_find_linker_made_section(owner, name) : nullptr;
  if (sec == nullptr) {
    OXL_ASSERTION_FAILED();
    return true;
  }
  auto *contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(owner, size));
  if (contents == nullptr) return false;
  // A writer never stores past what it reserved, so a section whose size
  // disagrees with its reservation keeps the smaller of the two.
  if (sec->size != size) {
    OXL_ASSERTION_FAILED();
    if (sec->size > size) sec->size = size;
  }
  sec->contents = contents;
  return true;
}

struct export_walk {
  oxl_link_info *info;
  elf32_arm_link_state *htab;
};

bool make_export_glue(oxl_hash_entry *entry, void *data) {
  auto &w = *static_cast<export_walk *>(data);
  elf32_arm_link_entry *eh = reinterpret_cast<elf32_arm_link_entry *>(entry);
  elf32_arm_link_entry *real = eh->export_glue_entry;
  if (real == nullptr) return true;
  asection *glue = w.htab->glue_owner != nullptr ? oxl_find_linker_made_section(w.htab->glue_owner, ".glue_7")
                                                 : nullptr;
  asection *sec = real->elf.link_entry.ref.section;
  if (glue == nullptr || glue->contents == nullptr || glue->output_section == nullptr || sec == nullptr ||
      sec->output_section == nullptr) {
    OXL_ASSERTION_FAILED();
    return true;
  }
  const oxl_vma address = sec->output_offset + real->elf.link_entry.val.value + sec->output_section->vma;
  char *error_message = nullptr;
  if (arm_route_arm_call_via_glue(w.info, eh->elf.link_entry.root.key, sec->owner, w.htab->output, sec, address,
                                  glue, &error_message) == nullptr)
    OXL_ASSERTION_FAILED();
  return true;
}

}  // namespace

std::unique_ptr<char[]> arm_glue_name(const char *name, const char *suffix) {
  const std::size_t length = std::strlen(name) + std::strlen(suffix) + 3;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[length]);
  if (buffer != nullptr) std::snprintf(buffer.get(), length, "__%s%s", name, suffix);
  return buffer;
}

bool oxl_elf32_arm_create_glue_sections(oxl *handle, oxl_link_info *info) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  const bool stm32 = htab != nullptr && htab->stm32l4xx_mode != STM32L4XX_FIX_NONE;
  const char *names[] = {".glue_7", ".glue_7t", ".vfp11_veneer", ".v4_bx", stm32 ? kStm32Section : nullptr};
  for (const char *name : names) {
    if (name == nullptr || oxl_find_linker_made_section(handle, name) != nullptr) continue;
    asection *sec = oxl_make_section_always_with_flags(handle, name, kGlueFlags);
    if (sec == nullptr) return false;
    sec->alignment_power = 2;
    sec->gc_mark = 1;
  }
  return true;
}

bool oxl_elf32_arm_choose_glue_owner(oxl *handle, oxl_link_info *info) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE) return true;
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  OXL_ASSERT((handle->flags & OXL_FILE_DYNAMIC) == 0);
  if (htab->glue_owner == nullptr) htab->glue_owner = handle;
  return true;
}

elf_link_hash_entry *arm_add_arm_to_thumb_glue(oxl_link_info *info, elf_link_hash_entry *target) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  asection *glue = htab != nullptr && htab->glue_owner != nullptr
                       ? oxl_find_linker_made_section(htab->glue_owner, ".glue_7")
                       : nullptr;
  if (glue == nullptr || target == nullptr) {
    OXL_ASSERTION_FAILED();
    return nullptr;
  }
  std::unique_ptr<char[]> name = arm_glue_name(target->link_entry.root.key, "_from_arm");
  if (name == nullptr) {
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  if (oxl_link_hash_entry *found = oxl_find_link_symbol(&htab->elf.symbol_table, name.get(), false, false, true))
    return elf_entry(found);
  elf_link_hash_entry *h = add_glue_symbol(info, htab->glue_owner, name.get(), SYM_GLOBAL, glue,
                                           htab->arm_to_thumb_glue_bytes + 1);
  if (h == nullptr) return nullptr;
  const oxl_vma bytes = arm_to_thumb_entry_bytes(info, htab);
  glue->size += bytes;
  htab->arm_to_thumb_glue_bytes += bytes;
  return h;
}

elf32_arm_link_entry *arm_lookup_thumb_to_arm_glue(oxl_link_info *info, const char *name, char **error_message) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr || name == nullptr) return nullptr;
  std::unique_ptr<char[]> glue = arm_glue_name(name, "_from_thumb");
  if (glue == nullptr) {
    OXL_ASSERTION_FAILED();
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  oxl_link_hash_entry *found = oxl_find_link_symbol(&htab->elf.symbol_table, glue.get(), false, false, true);
  if (found == nullptr) {
    // A caller that only asks whether the glue exists wants no message.
    if (error_message == nullptr) return nullptr;
    char *text = oxl_format_thread_message("unable to find %s glue '%s' for '%s'", "Thumb", glue.get(), name);
    *error_message = text != nullptr ? text : const_cast<char *>(oxl_error_text(OXL_E_SYSCALL));
    return nullptr;
  }
  return elf32_arm_entry(elf_entry(found));
}

bool arm_scan_input_for_glue(oxl *handle, oxl_link_info *info, elf32_arm_link_state *htab) {
  // A shared object's sections are not relocated by this link.
  if (htab->glue_owner == nullptr || (handle->flags & OXL_FILE_DYNAMIC) != 0) return true;
  // Nor, below, is a section the relocation scan saw whole without a
  // relocation that can need glue; when that holds for every section of
  // the input with relocations (and no section was made since), the
  // sections are not walked at all.
  const elf_file_data *ed = elf_data(handle);
  if (arm_is_arm_elf(handle) && ed->relocs_walked && ed->relocs_walked_section_count == handle->section_count &&
      elf32_arm_data(handle)->glue_free_sections == ed->sections_with_relocs)
    return true;
  scan_input in{handle, info, htab, 0, 0};
  const Elf_Internal_Shdr &symtab = elf_data(handle)->symbol_table_header;
  const unsigned sym_size = elf_class_of(handle)->sym_size;
  in.local_count = symtab.sh_info;
  in.symbol_count = sym_size != 0 ? symtab.sh_size / sym_size : 0;
  for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
    if (sec->reloc_count == 0 || (sec->flags & SEC_FILE_CONTENTS) == 0 ||
        (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0)
      continue;
    // A section the relocation scan saw whole without a relocation that
    // can need glue is not read again.
    if (const elf32_arm_section_extra *extra = arm_section_extra(sec);
        extra != nullptr && extra->reloc_notes == ARM_RELOCS_SCANNED)
      continue;
    if (!scan_section(in, sec)) return false;
  }
  return true;
}

bool oxl_elf32_arm_allocate_glue_contents(oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return true;
  return allocate_glue_space(htab, ".glue_7", htab->arm_to_thumb_glue_bytes) &&
         allocate_glue_space(htab, ".glue_7t", htab->thumb_to_arm_glue_bytes) &&
         allocate_glue_space(htab, ".vfp11_veneer", htab->vfp11_veneer_bytes) &&
         allocate_glue_space(htab, kStm32Section, htab->stm32l4xx_veneer_bytes) &&
         allocate_glue_space(htab, ".v4_bx", htab->bx_veneer_bytes);
}

void arm_make_all_export_glue(oxl_link_info *info) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr || htab->blx_allowed) return;
  export_walk w{info, htab};
  oxl_hash_walk(&htab->elf.symbol_table.table, make_export_glue, &w);
}

bool arm_write_glue_section(oxl_link_info *info, oxl *output, oxl *owner, const char *name) {
  if (owner == nullptr) return true;
  asection *sec = oxl_find_linker_made_section(owner, name);
  if (sec == nullptr || (sec->flags & SEC_OMIT_FROM_OUTPUT) != 0 || sec->size == 0 || sec->contents == nullptr ||
      sec->output_section == nullptr || oxl_is_const_section(sec->output_section))
    return true;
  // Glue and BX veneers hold their instructions in code byte order
  // already: the mapping symbols emitted for them must not have a BE8
  // image's code swapped a second time.  The erratum veneers are written
  // in data byte order and swapped like input code.
  if (std::strcmp(name, ".glue_7") == 0 || std::strcmp(name, ".glue_7t") == 0 || std::strcmp(name, ".v4_bx") == 0)
    if (elf32_arm_section_extra *extra = arm_section_extra(sec)) arm_release_mapping_map(extra);
  if (elf32_arm_write_section(output, info, sec, sec->contents)) return true;
  return oxl_store_section_contents(output, sec->output_section, sec->contents,
                                    static_cast<file_ptr>(sec->output_offset), sec->size);
}
