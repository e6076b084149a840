// The ARM back end's hooks while an output is garbage-collected and its
// sections are written: exception-index sections rebuilt from their
// edits, code byte-swapped for BE8 images, exception indexes and
// secure-gateway entry functions kept alive, ARM reference counts moved
// from an indirect symbol to its target, and the PLT header recognised by
// its first word.
#include <algorithm>
#include <cstring>
#include <utility>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/sections/elf_section_removal.h"

namespace {

// BE8 images keep code little-endian in a big-endian file: every span of
// ARM code has its words reversed, every span of Thumb code its halfwords.
void swap_code_spans(elf32_arm_section_extra *extra, oxl_byte *contents, oxl_size_type size) {
  arm_sort_mapping_map(extra);
  for (std::uint32_t i = 0; i < extra->map_count; i++) {
    const std::uint64_t start = extra->map[i].offset;
    // A mapping symbol past the section's end ends the span at the end.
    const std::uint64_t next = i + 1 < extra->map_count ? extra->map[i + 1].offset : size;
    const std::uint64_t end = std::min<std::uint64_t>(next, size);
    if (start >= end) continue;
    const std::uint64_t unit = extra->map[i].type == 'a' ? 4 : extra->map[i].type == 't' ? 2 : 0;
    if (unit == 0) continue;
    for (std::uint64_t p = start; p + unit <= end; p += unit)
      for (std::uint64_t a = p, b = p + unit - 1; a < b; a++, b--) std::swap(contents[a], contents[b]);
  }
}

// Exception indexes are rebuilt from their edits.
bool rebuilt_whole(const asection *sec) { return elf_section_head_of(sec)->own_header.sh_type == SHT_ARM_EXIDX; }

}  // namespace

bool elf32_arm_writes_section_itself(oxl_link_info *info, asection *sec) {
  return elf32_arm_link_table(info) != nullptr && arm_section_extra(sec) != nullptr && rebuilt_whole(sec);
}

bool elf32_arm_write_section(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents) {
  if (elf32_arm_link_table(info) == nullptr) return false;
  elf32_arm_section_extra *extra = arm_section_extra(sec);
  if (extra == nullptr) return false;
  elf32_arm_link_state *htab = elf32_arm_link_table(info);

  if (extra->vfp11_erratum_count != 0) arm_write_vfp11_fixes(output, info, sec, contents);
  if (extra->stm32l4xx_erratum_count != 0) arm_write_stm32l4xx_fixes(output, info, sec, contents);

  if (rebuilt_whole(sec)) return arm_write_edited_exidx(output, info, sec, contents);

  // Branches the Cortex-A8 erratum hits go to their veneers.
  if (htab->fix_cortex_a8 > 0 && contents != nullptr) arm_redirect_cortex_a8_branches(info, sec, contents);

  if (extra->map_count != 0 && extra->map_capacity != ARM_MAP_CONSUMED) {
    if (htab->be8_swap_code && contents != nullptr) swap_code_spans(extra, contents, sec->size);
    arm_release_mapping_map(extra);
  }
  return false;
}

asection *elf32_arm_gc_reloc_section(asection *sec, oxl_link_info *info, Elf_Internal_Rela *rel,
                                     elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  if (h != nullptr) {
    const unsigned type = static_cast<unsigned>(rel->r_info & 0xff);
    if (type == R_ARM_GNU_VTINHERIT || type == R_ARM_GNU_VTENTRY) return nullptr;
  }
  return _oxl_elf_gc_reloc_target_default(sec, info, rel, h, sym);
}

namespace {

// One pass over the inputs: exidx sections of kept code, and on the first
// pass the entry functions of an ARMv8-M secure image with their files'
// debugging sections.  *marked tells whether anything was marked.
bool keep_exidx_pass(oxl_link_info *info, arm_gc_mark_hook hook, bool first, bool armv8m, bool *marked,
                     bool *debug_marked) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (!arm_is_arm_elf(input)) continue;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      const Elf_Internal_Shdr &hdr = elf_section_head_of(sec)->own_header;
      if (sec->gc_mark || hdr.sh_type != SHT_ARM_EXIDX) continue;
      if (hdr.sh_link == 0 || hdr.sh_link >= elf_data(input)->section_count) continue;
      asection *linked = oxl_elf_section_of_index(input, hdr.sh_link);
      if (linked == nullptr || !linked->gc_mark) continue;
      if (!_oxl_elf_gc_keep_section(info, sec, hook)) return false;
      *marked = true;
    }
    if (!first || !armv8m) continue;
    elf_link_hash_entry **hashes = elf_data(input)->sym_hashes;
    const Elf_Internal_Shdr &symtab = elf_data(input)->symbol_table_header;
    if (hashes == nullptr || symtab.sh_entsize == 0) continue;
    const std::uint64_t globals = symtab.sh_size / symtab.sh_entsize - std::min<std::uint64_t>(symtab.sh_info, symtab.sh_size / symtab.sh_entsize);
    bool has_entry_functions = false;
    for (std::uint64_t i = 0; i < globals; i++) {
      elf_link_hash_entry *h = hashes[i];
      if (h == nullptr || std::strncmp(h->link_entry.root.key, "__acle_se_", 10) != 0) continue;
      has_entry_functions = true;
      if (h->link_entry.kind != OXL_LINK_DEFINED && h->link_entry.kind != OXL_LINK_DEFWEAK) continue;
      asection *sec = h->link_entry.ref.section;
      if (sec == nullptr || sec->gc_mark || oxl_is_const_section(sec)) continue;
      if (!_oxl_elf_gc_keep_section(info, sec, hook)) return false;
      *marked = true;
    }
    if (!has_entry_functions) continue;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next)
      if (!sec->gc_mark && (sec->flags & SEC_DEBUG_INFO) != 0) {
        sec->gc_mark = 1;
        *debug_marked = true;
      }
  }
  return true;
}

}  // namespace

bool elf32_arm_gc_keep_exidx_and_entries(oxl_link_info *info, arm_gc_mark_hook hook) {
  if (!_oxl_elf_gc_keep_extra_sections(info, hook)) return false;
  oxl *output = info->output_handle;
  const bool armv8m = output != nullptr &&
                      oxl_elf_obj_attr_int_value(output, ATTR_VENDOR_CPU, Tag_CPU_arch) >= 16 &&
                      oxl_elf_obj_attr_int_value(output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile) == 'M';
  bool first = true, marked = true, debug_marked = false;
  while (marked) {
    marked = false;
    if (!keep_exidx_pass(info, hook, first, armv8m, &marked, &debug_marked)) return false;
    first = false;
  }
  if (debug_marked) return _oxl_elf_gc_keep_extra_sections(info, hook);
  return true;
}

void elf32_arm_copy_indirect_entry(oxl_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind) {
  elf32_arm_link_entry *to = elf32_arm_entry(dir);
  elf32_arm_link_entry *from = elf32_arm_entry(ind);
  if (elf32_arm_link_table(info) != nullptr && ind->link_entry.kind == OXL_LINK_INDIRECT) {
    to->plt_thumb_refs += from->plt_thumb_refs;
    to->plt_maybe_thumb_refs += from->plt_maybe_thumb_refs;
    to->plt_noncall_refs += from->plt_noncall_refs;
    from->plt_thumb_refs = 0;
    from->plt_maybe_thumb_refs = 0;
    from->plt_noncall_refs = 0;
    to->fdpic_funcdesc_refs += from->fdpic_funcdesc_refs;
    to->fdpic_gotfuncdesc_refs += from->fdpic_gotfuncdesc_refs;
    to->fdpic_gotofffuncdesc_refs += from->fdpic_gotofffuncdesc_refs;
    OXL_ASSERT(!from->in_iplt);
    if (dir->got_use.refcount <= 0) {
      to->got_tls_kind = from->got_tls_kind;
      from->got_tls_kind = GOT_UNKNOWN;
    }
  }
  _oxl_elf_move_indirect_symbol_data(info, dir, ind);
}

int arm_plt_header_size_probe(oxl *handle, const oxl_byte *bytes, oxl_size_type size) {
  if (bytes == nullptr || size < 4) return -1;
  const bool be8 = (elf_data(handle)->header.flags & EF_ARM_BE8) != 0;
  const std::uint64_t first = be8 ? oxl_load_le32(bytes) : handle->xvec->get_u32(bytes);
  if (first == 0xe52de004u) return 20;
  if (first == 0xf8dfb500u) return 16;
  return -1;
}
