// The mapping symbols of an ARM output: "$a", "$t" and "$d" where ARM
// code, Thumb code and data begin in what the linker makes itself (glue,
// BX veneers, stubs, PLT and IPLT entries, TLS trampolines) and at the start
// of input sections that bring none of their own; stubs also get a symbol
// that names them.
#include <cstring>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// Writes the local symbols that tell ARM code, Thumb code and data apart in an ARM output, and
// adds each one to the mapping map of its section. elf32_arm_emit_mapping_symbols fills one
// map_output and passes it through the data-only input sections, the glue, the stubs, the PLT and
// the TLS trampolines. For each section, enter must succeed before emit is called, because emit
// takes its section and index from the shared map_output. The enumerators index the symbol names
// and map letters in emit, so their values must stay in step with both.
enum map_kind : int { MAP_ARM = 0, MAP_THUMB = 1, MAP_DATA = 2 };

// The link, callback and its argument stay fixed for the whole run; sec and shndx are a cursor
// that enter moves from section to section.
struct map_output {
  oxl_link_info *info;
  elf32_arm_link_state *htab;
  void *arg;
  arm_output_symbol_fn fn;
  asection *sec;
  std::uint32_t shndx;
};

// OFFSET is relative to the current section. The symbol gets the full address while the map keeps
// the offset: with an output vma of 0x8000, an output_offset of 0x100 and an OFFSET of 0x10, the
// symbol is at 0x8110 and the map entry at 0x10. The result tells only whether the callback
// returned 1.
bool emit(map_output &out, int kind, oxl_vma offset) {
  static const char *const names[] = {"$a", "$t", "$d"};
  Elf_Internal_Sym sym{};
  sym.st_value = out.sec->output_section->vma + out.sec->output_offset + offset;
  sym.st_size = 0;
  sym.st_other = 0;
  sym.st_info = static_cast<unsigned char>((STB_LOCAL << 4) | STT_NOTYPE);
  sym.st_shndx = out.shndx;
  arm_add_mapping_entry(out.sec, offset, "atd"[kind]);
  return out.fn(out.arg, names[kind], &sym, out.sec, nullptr) == 1;
}

// Makes SEC current; false when it has no place in the output.
bool enter(map_output &out, asection *sec) {
  if (sec == nullptr || sec->output_section == nullptr || oxl_is_const_section(sec->output_section)) return false;
  out.sec = sec;
  out.shndx = elf_section_head_of(sec->output_section)->elf_index;
  return true;
}

// Input sections that bring no mapping symbol of their own hold data.
void mark_data_only_sections(map_output &out) {
  for (oxl *input = out.info->input_handles; input != nullptr; input = input->link_next) {
    if ((input->flags & OXL_FILE_HAS_SYMBOLS) == 0 || (input->flags & OXL_FILE_LINKER_MADE) != 0) continue;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      elf_fetch_section_two_on(sec);
      asection *osec = sec->output_section;
      if (osec == nullptr || oxl_is_const_section(osec)) continue;
      // Either flag is enough to keep the section in play; only an output section with neither is
      // passed over.
      if ((osec->flags & (SEC_OCCUPIES_MEMORY | SEC_EXECUTABLE)) == 0) continue;
      if ((sec->flags & SEC_FILE_CONTENTS) == 0 || (sec->flags & SEC_MADE_BY_LINKER) != 0) continue;
      if ((sec->flags & SEC_OMIT_FROM_OUTPUT) != 0 || sec->size == 0) continue;
      elf32_arm_section_extra *extra = arm_section_extra(sec);
      // A released map also has a count of zero, so the capacity test is needed to tell it from a
      // section that never had a mapping symbol.
      if (extra == nullptr || extra->map_count != 0 || extra->map_capacity == ARM_MAP_CONSUMED) continue;
      if (elf_section_head_of(osec)->elf_index == 0 || !enter(out, sec)) continue;
      emit(out, MAP_DATA, 0);
    }
  }
}

// ARM-to-Thumb glue, Thumb-to-ARM glue and BX veneers in the glue owner.
void mark_glue(map_output &out) {
  elf32_arm_link_state *htab = out.htab;
  oxl *owner = htab->glue_owner;
  if (owner == nullptr) return;
  if (htab->arm_to_thumb_glue_bytes != 0 && enter(out, oxl_find_section(owner, ".glue_7"))) {
    // The entry size must match the glue as it was laid out. Each entry is ARM code ending in one
    // data word: with 12-byte entries and 24 bytes of glue, "$a" goes at 0 and 12 and "$d" at 8
    // and 20.
    const oxl_vma entry =
        arm_output_is_pic(out.info) || htab->pic_veneers ? 16 : htab->blx_allowed ? 8 : 12;
    for (oxl_vma at = 0; at < htab->arm_to_thumb_glue_bytes; at += entry) {
      emit(out, MAP_ARM, at);
      emit(out, MAP_DATA, at + entry - 4);
    }
  }
  if (htab->thumb_to_arm_glue_bytes != 0 && enter(out, oxl_find_section(owner, ".glue_7t"))) {
    // Each 8-byte entry has 4 bytes of Thumb code followed by one ARM instruction.
    for (oxl_vma at = 0; at < htab->thumb_to_arm_glue_bytes; at += 8) {
      emit(out, MAP_THUMB, at);
      emit(out, MAP_ARM, at + 4);
    }
  }
  // The veneers are ARM code throughout, so a single symbol at the start covers them all.
  if (htab->bx_veneer_bytes != 0 && enter(out, oxl_find_section(owner, ".v4_bx"))) emit(out, MAP_ARM, 0);
}

// Carries the current section into the hash walk and an error out of it, since mark_stubs looks at
// failed and not at the walk's result.
struct stub_walk {
  map_output *out;
  bool failed;
};

// A stub's name symbol and the mapping symbols of its words, for the stubs
// of the current section.
bool stub_symbols(oxl_hash_entry *entry, void *data) {
  auto *walk = static_cast<stub_walk *>(data);
  map_output &out = *walk->out;
  arm_stub_entry *stub = arm_stub_of(entry);
  // The table holds the stubs of all stub sections and is walked once per section, so stubs that
  // live elsewhere or have no place yet are skipped without error.
  if (stub->home_section != out.sec || stub->home_offset == static_cast<std::uint64_t>(-1)) return true;
  // The empty slot of an entry function gone since the import library
  // was made has no words.
  if (stub->kind >= STUB_KIND_COUNT || (stub->stub_template == nullptr && stub->template_words != 0)) {
    OXL_ASSERTION_FAILED();
    walk->failed = true;
    return false;
  }
  const oxl_vma address = out.sec->output_section->vma + out.sec->output_offset + stub->home_offset;
  if (stub->kind == STUB_SECURE_GATEWAY) {
    // The entry function's secure-gateway symbol names its veneer.
    elf32_arm_link_entry *h = stub->symbol_entry;
    if (h == nullptr) {
      OXL_ASSERTION_FAILED();
    } else {
      // Moves the symbol onto the veneer. The value is an offset within the section, not the
      // address computed above.
      h->elf.link_entry.ref.section = out.sec;
      h->elf.link_entry.val.value = stub->home_offset;
      h->elf.symbol_size = static_cast<std::uint64_t>(stub->byte_size);
    }
  } else if (stub->template_words > 0 && stub->local_symbol_name != nullptr) {
    const unsigned first = stub->stub_template[0].kind;
    // The name symbol is typed as a function, so the stub has to begin with code.
    if (first == WORD_DATA) {
      OXL_ASSERTION_FAILED();
      walk->failed = true;
      return false;
    }
    Elf_Internal_Sym sym{};
    // Bit 0 marks a Thumb function: a Thumb stub at 0x8020 gets the value 0x8021, an ARM stub
    // there keeps 0x8020.
    sym.st_value = address | (first == WORD_THUMB16 || first == WORD_THUMB32 ? 1 : 0);
    sym.st_size = static_cast<std::uint64_t>(stub->byte_size);
    sym.st_info = static_cast<unsigned char>((STB_LOCAL << 4) | STT_FUNC);
    sym.st_shndx = out.shndx;
    if (out.fn(out.arg, stub->local_symbol_name, &sym, out.sec, nullptr) != 1) {
      walk->failed = true;
      return false;
    }
  }
  // Starting from data makes a first code word count as a change, so it gets its symbol.
  unsigned previous = WORD_DATA;
  oxl_vma at = stub->home_offset;
  for (std::int32_t i = 0; i < stub->template_words; i++) {
    const unsigned kind = stub->stub_template[i].kind;
    const unsigned size = arm_stub_word_size(kind);
    if (size == 0) {
      walk->failed = true;
      return false;
    }
    // Only a change of word kind emits a symbol. For a stub at offset 0x20 with two 16-bit Thumb
    // words, an ARM word and a data word, that gives "$t" at 0x20, "$a" at 0x24 and "$d" at 0x28.
    // Going from 16-bit to 32-bit Thumb words also counts as a change and repeats "$t".
    if (kind != previous) {
      const int map = kind == WORD_ARM ? MAP_ARM : kind == WORD_DATA ? MAP_DATA : MAP_THUMB;
      if (!emit(out, map, at)) {
        walk->failed = true;
        return false;
      }
    }
    previous = kind;
    at += size;
  }
  return true;
}

bool mark_stubs(map_output &out) {
  oxl *owner = out.htab->stub_owner;
  if (owner == nullptr) return true;
  for (asection *sec = owner->sections; sec != nullptr; sec = sec->next) {
    // The stub owner may hold other sections too; those with ".__stub" anywhere in their name are
    // taken.
    if (std::strstr(sec->name, ".__stub") == nullptr || !enter(out, sec)) continue;
    stub_walk walk{&out, false};
    oxl_hash_walk(&out.htab->stub_table, stub_symbols, &walk);
    if (walk.failed) return false;
  }
  return true;
}

// Marks one PLT or IPLT entry, for global and local symbols alike. An offset of all ones means the
// symbol has no entry, which is success with nothing emitted, as is a section without a place in
// the output.
bool arm_emit_plt_mapping_symbols(map_output &out, bool iplt, std::uint64_t offset, const arm_plt_info &plt) {
  if (offset == static_cast<std::uint64_t>(-1)) return true;
  elf32_arm_link_state *htab = out.htab;
  asection *sec = iplt ? htab->elf.iplt_section : htab->elf.plt_section;
  if (!enter(out, sec)) return true;
  const oxl_vma header = iplt ? 0 : htab->plt_header_bytes;
  // Bit 0 is not part of the position, so an offset of 0x15 stands for the entry at 0x14.
  const oxl_vma a = offset & ~oxl_vma{1};
  const bool thumb_only = arm_attributes_thumb_only(htab->output);
  // VxWorks IFUNC entries take the ARM layout (see elf32_arm_write_plt_entry).
  if (htab->elf.os_variant == kArmVxWorksVariant && !iplt)
    return emit(out, MAP_ARM, a) && emit(out, MAP_DATA, a + 8) && emit(out, MAP_ARM, a + 12) &&
           emit(out, MAP_DATA, a + 20);
  if (htab->elf.os_variant == kArmNaClVariant) return emit(out, MAP_ARM, a);
  if (htab->fdpic) {
    const int k = thumb_only ? MAP_THUMB : MAP_ARM;
    // The Thumb stub occupies the 4 bytes just before the entry, so its symbol lies below the
    // entry's own offset.
    if (arm_plt_entry_wants_thumb_stub(out.info, &plt) && !emit(out, MAP_THUMB, a - 4)) return false;
    if (!emit(out, k, a) || !emit(out, MAP_DATA, a + 16)) return false;
    // A 40-byte entry has more code after its data, which spans 16 to 23; shorter entries end with
    // the data.
    return htab->plt_entry_bytes != 40 || emit(out, k, a + 24);
  }
  if (thumb_only) return emit(out, MAP_THUMB, a);
  if (arm_plt_entry_wants_thumb_stub(out.info, &plt)) return emit(out, MAP_THUMB, a - 4) && emit(out, MAP_ARM, a);
  // Plain ARM entries follow one another without data, so only the first needs "$a". With a
  // 20-byte header the entry at 20 emits it and the one at 32 does not; the IPLT has no header, so
  // its first entry is at 0.
  return a != header || emit(out, MAP_ARM, a);
}

struct plt_walk {
  map_output *out;
  bool failed;
};

bool plt_symbols_for_entry(elf_link_hash_entry *h, void *data) {
  auto *walk = static_cast<plt_walk *>(data);
  // An indirect entry only points at another symbol; marking through it as well would emit that
  // symbol's PLT marks twice.
  if (h->link_entry.kind == OXL_LINK_INDIRECT) return true;
  h = elf_follow_entry(h);
  if (h == nullptr) return true;
  elf32_arm_link_entry *eh = elf32_arm_entry(h);
  // Both conditions are needed: the offset is read against the IPLT only for a locally resolved
  // symbol whose entry was put there.
  const bool iplt = _oxl_elf_symbol_resolves_locally(h, walk->out->info, true) && eh->in_iplt;
  const arm_plt_info plt{eh->plt_thumb_refs, eh->plt_maybe_thumb_refs, eh->plt_noncall_refs, eh->plt_got_offset};
  if (!arm_emit_plt_mapping_symbols(*walk->out, iplt, h->plt_use.offset, plt)) {
    walk->failed = true;
    return false;
  }
  return true;
}

bool mark_plt(map_output &out) {
  elf32_arm_link_state *htab = out.htab;
  asection *plt = htab->elf.plt_section;
  // Marks the PLT header, whose layout depends on the target. The ordinary ARM header has code up
  // to 16 and then data, while the Thumb-only one has data from 12 to 15 and code again from 16.
  // FDPIC and position-independent VxWorks outputs get no header symbols.
  if (plt != nullptr && plt->size != 0 && enter(out, plt)) {
    bool ok = true;
    if (htab->elf.os_variant == kArmNaClVariant)
      ok = emit(out, MAP_ARM, 0);
    else if (htab->elf.os_variant == kArmVxWorksVariant)
      ok = arm_output_is_pic(out.info) || (emit(out, MAP_ARM, 0) && emit(out, MAP_DATA, 12));
    else if (!htab->fdpic && arm_attributes_thumb_only(htab->output))
      ok = emit(out, MAP_THUMB, 0) && emit(out, MAP_DATA, 12) && emit(out, MAP_THUMB, 16);
    else if (!htab->fdpic)
      ok = emit(out, MAP_ARM, 0) && emit(out, MAP_DATA, 16);
    if (!ok) return false;
  }
  asection *iplt = htab->elf.iplt_section;
  if (htab->elf.os_variant == kArmNaClVariant && iplt != nullptr && iplt->size != 0 && enter(out, iplt) &&
      !emit(out, MAP_ARM, 0))
    return false;

  const bool plt_used = (plt != nullptr && plt->size != 0) || (iplt != nullptr && iplt->size != 0);
  if (!plt_used) return true;
  plt_walk walk{&out, false};
  elf_walk_link_symbols_in_order(&htab->elf, plt_symbols_for_entry, &walk);
  if (walk.failed) return false;
  for (oxl *input = out.info->input_handles; input != nullptr; input = input->link_next) {
    if (!arm_is_arm_elf(input)) continue;
    elf32_arm_file_data *data = elf32_arm_data(input);
    if (data->local_iplt_info == nullptr) continue;
    const std::uint64_t locals = elf_data(input)->symbol_table_header.sh_info;
    // The info array is indexed by local symbol number, so a symbol count above the one recorded
    // with it would read past its end.
    if (locals > data->local_symbol_count) {
      _oxl_emit_message("%pB: Number of symbols in input file has increased from %lu to %u\n", input,
                        static_cast<unsigned long>(data->local_symbol_count), static_cast<unsigned>(locals));
      return false;
    }
    for (std::uint64_t i = 0; i < locals; i++) {
      const arm_local_iplt_info *local = data->local_iplt_info[i];
      // Local symbols have PLT entries only as indirect functions, so their offsets always refer
      // to the IPLT.
      if (local != nullptr && !arm_emit_plt_mapping_symbols(out, true, local->plt_use.offset, local->arm))
        return false;
    }
  }
  return true;
}

}  // namespace

bool arm_attributes_thumb_only(oxl *handle) {
  const std::uint64_t profile = oxl_elf_obj_attr_int_value(handle, ATTR_VENDOR_CPU, Tag_CPU_arch_profile);
  // A recorded profile settles the answer alone; the architecture is consulted only when the
  // profile is zero.
  if (profile != 0) return profile == 'M';
  switch (oxl_elf_obj_attr_int_value(handle, ATTR_VENDOR_CPU, Tag_CPU_arch)) {
    case 11: case 12: case 13: case 16: case 17: case 21: return true;
    default: return false;
  }
}

// Returns true without emitting anything when the strip test below applies, and false when the
// link has no ARM table or when marking the stubs, PLT or trampolines fails.
bool elf32_arm_emit_mapping_symbols(oxl *output, oxl_link_info *info, void *arg, arm_output_symbol_fn fn) {
  if (info->strip_rule == 3 && !info->emit_relocations && info->output_kind != OXL_OUTPUT_RELOCATABLE) return true;
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr) return false;
  (void)output;

  // Must come before mark_glue, which reads blx_allowed to choose between 8-byte and 12-byte glue
  // entries.
  arm_settle_blx(htab);

  map_output out{info, htab, arg, fn, nullptr, 0};
  mark_data_only_sections(out);
  mark_glue(out);
  if (!mark_stubs(out) || !mark_plt(out)) return false;

  // Zero means there is no such trampoline. This one has 24 bytes of ARM code, six instructions,
  // followed by its data words.
  if (htab->elf.tlsdesc_plt_offset != 0 && enter(out, htab->elf.plt_section) &&
      !(emit(out, MAP_ARM, htab->elf.tlsdesc_plt_offset) && emit(out, MAP_DATA, htab->elf.tlsdesc_plt_offset + 24)))
    return false;
  // This trampoline is marked as ARM code only, with no data symbol after it.
  if (htab->tls_trampoline_offset != 0 && enter(out, htab->elf.plt_section) &&
      !emit(out, MAP_ARM, htab->tls_trampoline_offset))
    return false;
  return true;
}
