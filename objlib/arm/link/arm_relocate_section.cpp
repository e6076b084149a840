// The relocation of one ARM input section: each relocation's symbol is
// resolved, relocations against discarded sections are dropped, those
// against section symbols follow their section in a relocatable link, TLS
// descriptor sequences are relaxed, and every other relocation is applied,
// its result turned into the link's reports.
#include <cstring>

#include "objlib/arm/link/arm_final_relocate.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_string_reader.h"

namespace {

// Sentinel compared with the result of _oxl_elf_output_offset: a place that maps to all ones gets
// no "unresolvable" message.
constexpr oxl_vma kNoOffset = ~oxl_vma{0};

// The relocation loop compares this answer with whether the symbol is STT_TLS. It passes the type
// after arm_reloc_link_type, so R_ARM_TARGET2 mapped to a TLS type counts as TLS here.
bool is_tls_type(unsigned type) {
  switch (type) {
    case R_ARM_TLS_DTPMOD32: case R_ARM_TLS_DTPOFF32: case R_ARM_TLS_TPOFF32: case R_ARM_TLS_GOTDESC:
    case R_ARM_TLS_CALL: case R_ARM_TLS_DESCSEQ: case R_ARM_THM_TLS_CALL: case R_ARM_TLS_GD32:
    case R_ARM_TLS_LDM32: case R_ARM_TLS_LDO32: case R_ARM_TLS_IE32: case R_ARM_TLS_LE32:
    case R_ARM_THM_TLS_DESCSEQ: case R_ARM_TLS_GD32_FDPIC: case R_ARM_TLS_LDM32_FDPIC: case R_ARM_TLS_IE32_FDPIC:
      return true;
    default:
      return false;
  }
}

// Selects the branches whose stored addend counts instruction words, not bytes, so that
// shift_section_symbol_addend scales it before adding a byte distance.
bool is_arm_branch(unsigned type) {
  return type == R_ARM_PC24 || type == R_ARM_PLT32 || type == R_ARM_CALL || type == R_ARM_JUMP24;
}

// One section's relocation with what the loop knows of its symbol.
struct section_walk {
  oxl *output;
  oxl_link_info *info;
  oxl *input;
  asection *section;
  oxl_byte *contents;
  elf32_arm_link_state *table;
  Elf_Internal_Shdr *symtab;
  // Taken from the symbol table's sh_info, which in ELF is the index of the first global symbol:
  // an index below it is local, and the rest are looked up in sym_hashes after subtracting it.
  std::uint64_t local_count;
  // Locals and globals together; the upper bound a global index must pass before sym_hashes is
  // read.
  std::uint64_t symbol_count;
  bool relocatable;

  // The callback table and its hook are both optional. Without them the report is dropped and
  // relocation goes on, as in the two reporters below.
  void report_undefined(const char *name, oxl_vma offset, bool is_error) const {
    if (info->callbacks != nullptr && info->callbacks->report_undefined_reference != nullptr)
      info->callbacks->report_undefined_reference(info, name, input, section, offset, is_error);
  }
  void report_risky(const char *message, oxl_vma offset) const {
    if (info->callbacks != nullptr && info->callbacks->report_risky_reloc != nullptr)
      info->callbacks->report_risky_reloc(info, message, input, section, offset);
  }
  // A local symbol has no hash entry, so the callback gets NULL for it and must rely on the name.
  void report_overflow(elf_link_hash_entry *h, const char *name, const char *howto_name, oxl_vma offset) const {
    if (info->callbacks != nullptr && info->callbacks->report_field_overflow != nullptr)
      info->callbacks->report_field_overflow(info, h != nullptr ? &h->link_entry : nullptr, name, howto_name, 0,
                                             input, section, offset);
  }
  // Whether the field of `bytes` bytes at the offset lies in the contents.
  bool holds(oxl_vma offset, unsigned bytes) const {
    return oxl_range_within(offset, bytes, oxl_section_readable_size(input, section));
  }
};

// REL: the addend a section-symbol relocation keeps in the instruction
// moves with the merged string or constant it points into.
bool move_merged_addend(const section_walk &w, const reloc_howto_type *howto, Elf_Internal_Rela *rel,
                        Elf_Internal_Sym *sym, asection *sec, oxl_vma address) {
  // False is returned just for a field whose addend cannot be moved, and makes the caller give up
  // the section. A field outside the contents returns true and is left untouched.
  const unsigned type = howto->reloc_number;
  const oxl_vma offset = rel->r_offset;
  const bool arm_mov = type == R_ARM_MOVW_ABS_NC || type == R_ARM_MOVT_ABS;
  const bool thumb_mov = type == R_ARM_THM_MOVW_ABS_NC || type == R_ARM_THM_MOVT_ABS;
  // A MOVW or MOVT immediate is spread over a full 32-bit instruction, so four bytes are needed
  // whatever the howto row says.
  const unsigned bytes = arm_mov || thumb_mov ? 4 : howto->field_octets;
  if (!w.holds(offset, bytes)) return true;   // the relocation reports its own field
  arm_reloc_field field{w.contents, oxl_section_readable_size(w.input, w.section), offset,
                        w.input->xvec->byteorder == OXL_ENDIAN_BIG};
  std::int64_t addend;
  std::uint32_t insn = 0;
  const std::uint64_t mask = howto->contents_addend_mask;
  if (arm_mov) {
    insn = field.read32();
    // The immediate is split into bits 19-16 and 11-0. For 0xe3010234 the first part gives 0x1000
    // and the second 0x234, so the addend is 0x1234; from 0x8000 upward it becomes negative.
    addend = arm_sign_extend(((insn >> 4) & 0xf000) | (insn & 0xfff), 16);
  } else if (thumb_mov) {
    insn = field.read_thumb32();
    // Thumb scatters the immediate over four places: bits 19-16 and 14-12 land in 15-12 and 10-8,
    // bit 26 in bit 11, and the low byte stays. For 0xf2412034 that gives 0x1200 | 0x34 = 0x1234.
    addend = arm_sign_extend(((insn >> 4) & 0xf700) | (insn & 0xff) | ((insn >> 15) & 0x800), 16);
  } else {
    // The addend must be an unshifted run of low bits to be usable as a byte offset into the
    // merged section. A mask of 0xfff passes, as 0xfff & 0x1000 is 0; 0xff0 fails, as 0xff0 &
    // 0xff1 is not.
    if (howto->value_shift != 0 || (mask & (mask + 1)) != 0) {
      _oxl_emit_message("%pB(%pA+%#lx): %s relocation against SEC_MERGE section", w.input, w.section,
                        static_cast<unsigned long>(offset), howto->reloc_name);
      return false;
    }
    addend = arm_sign_extend_from_mask(read_reloc(w.input, w.contents + offset, howto), mask);
  }
  asection *msec = sec;
  // The section goes in by address because the merged piece may belong to another section than
  // sec; the address below is therefore built from msec.
  const oxl_vma merged = _oxl_elf_merged_local_value(w.output, sym, &msec, static_cast<oxl_vma>(addend));
  // The new addend is the piece's output address less the symbol's, because applying the
  // relocation adds the symbol's address again. With address 0x8000, merged 0x24, vma 0x9000 and
  // output_offset 0x10, moved is 0x1034, and 0x8000 + 0x1034 gives 0x9034. A piece below the
  // symbol wraps modulo 2^32.
  const std::uint32_t moved = static_cast<std::uint32_t>(merged - address + msec->output_section->vma +
                                                         msec->output_offset);
  if (arm_mov) {
    // The mask clears the two immediate parts and keeps condition, opcode and register; the new
    // value is split the same way it was gathered.
    field.write32((insn & 0xfff0f000) | (moved & 0xfff) | ((moved & 0xf000) << 4));
  } else if (thumb_mov) {
    // Reverses the Thumb gathering above: 0xfbf08f00 clears bit 26, bits 19-16, bits 14-12 and the
    // low byte, and the rest of the instruction survives.
    field.write_thumb32((insn & 0xfbf08f00) | ((moved & 0xf700) << 4) | (moved & 0xff) | ((moved & 0x800) << 15));
  } else {
    const std::uint64_t word = read_reloc(w.input, w.contents + offset, howto);
    write_reloc(w.input, (word & ~howto->field_mask) | (moved & howto->field_mask), w.contents + offset, howto);
  }
  return true;
}

// A relocatable link moves the addend of a section-symbol relocation by
// the section's place in its output section.
void shift_section_symbol_addend(const section_walk &w, const reloc_howto_type *howto, Elf_Internal_Rela *rel,
                                 oxl_vma increment) {
  // With RELA the addend lives in the record, so the section contents need no change; the rest of
  // the function edits the addend inside the instruction.
  if (!w.table->uses_rel) {
    rel->r_addend += increment;
    return;
  }
  const unsigned type = howto->reloc_number;
  const oxl_vma offset = rel->r_offset;
  // The Thumb branch addend is split over two halfwords, which the generic single-field code at
  // the end cannot handle.
  if (type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24) {
    if (!w.holds(offset, 4)) {
      w.report_risky("out of range", offset);
      return;
    }
    arm_reloc_field field{w.contents, oxl_section_readable_size(w.input, w.section), offset,
                          w.input->xvec->byteorder == OXL_ENDIAN_BIG};
    const std::uint32_t upper = field.read16(0), lower = field.read16(2);
    // The upper halfword holds bits 22-12 of the byte offset and the lower one bits 11-1. For
    // 0xf000 0xf802 the addend is 4; an increment of 0x1000 makes it 0x1004, written back as
    // 0xf001 0xf802.
    const std::uint32_t a = static_cast<std::uint32_t>(((upper & 0x7ff) << 12) + ((lower & 0x7ff) << 1) + increment);
    field.write16((upper & 0xf800) | ((a >> 12) & 0x7ff), 0);
    field.write16((lower & 0xf800) | ((a >> 1) & 0x7ff), 2);
    return;
  }
  // Types without a field have no addend to move, and leave before the range check so that they
  // cause no report.
  if (howto->field_octets == 0) return;
  if (!oxl_reloc_field_within_section(howto, w.input, w.section, offset)) {
    w.report_risky("out of range", offset);
    return;
  }
  const std::uint64_t word = read_reloc(w.input, w.contents + offset, howto);
  // Sign extension comes before the addition, so that a negative stored addend stays negative when
  // the increment is added.
  std::int64_t a = arm_sign_extend_from_mask(word, howto->contents_addend_mask);
  // A branch field is turned into bytes, moved and shifted back. With four octets and a shift of
  // 2, a stored -2 and an increment of 0x100 give -8 + 0x100 = 0xf8, stored as 0x3e.
  if (is_arm_branch(type))
    a = (a * static_cast<std::int64_t>(howto->field_octets) + static_cast<std::int64_t>(increment)) >>
        howto->value_shift;
  else
    a += static_cast<std::int64_t>(increment);
  write_reloc(w.input, (word & ~howto->field_mask) | (static_cast<std::uint64_t>(a) & howto->field_mask),
              w.contents + offset, howto);
}

// The TLS kind the link recorded for the symbol.
unsigned tls_kind_of(const section_walk &w, elf_link_hash_entry *h, std::uint64_t index) {
  // Globals keep their kind in the hash entry, locals in a per-file array. A missing array or an
  // index past its end gives 0, which has no GOT_TLS_GDESC bit, so the loop sends a descriptor
  // relocation of such a symbol to the relaxation.
  if (h != nullptr) return elf32_arm_entry(h)->got_tls_kind;
  elf32_arm_file_data *data = elf32_arm_data(w.input);
  if (data->local_got_tls_kinds == nullptr || index >= data->local_symbol_count) return 0;
  return data->local_got_tls_kinds[index];
}

const char *status_text(oxl_reloc_status_type status, const char *error_message) {
  switch (status) {
    case OXL_RS_OUTSIDE_SECTION: return "out of range";
    case OXL_RS_UNSUPPORTED: return "unsupported relocation";
    case OXL_RS_RISKY:
      // OXL_RS_RISKY is expected to come with a message; a missing one trips the assertion but
      // still yields text for the report.
      if (error_message == nullptr) {
        OXL_ASSERTION_FAILED();
        return "unknown error";
      }
      return error_message;
    default: return "unknown error";
  }
}

// Takes one record out of a debug section's relocations in a relocatable link. True means the
// array has shrunk and *relend has moved, so the caller must visit the same slot again; false
// means nothing was changed.
bool removes_discarded_debug_reloc(section_walk &w, Elf_Internal_Rela *rel, Elf_Internal_Rela **relend) {
  if (!w.relocatable || (w.section->flags & SEC_DEBUG_INFO) == 0 || w.section->output_section == nullptr)
    return false;
  Elf_Internal_Shdr *out_hdr = _oxl_elf_single_reloc_header(w.section->output_section);
  Elf_Internal_Shdr *in_hdr = _oxl_elf_single_reloc_header(w.section);
  if (out_hdr == nullptr || in_hdr == nullptr) return false;
  const elf_class_info *cls = elf_class_of(w.input);
  const std::uint64_t entry = out_hdr->sh_entsize != 0 ? out_hdr->sh_entsize
                                                       : (w.table->uses_rel ? cls->rel_size : cls->rela_size);
  // The output header is never reduced to zero: with a single entry left, the record stays and the
  // caller blanks it instead.
  if (out_hdr->sh_size <= entry) return false;
  out_hdr->sh_size -= entry;
  in_hdr->sh_size = in_hdr->sh_size >= entry ? in_hdr->sh_size - entry : 0;
  // The later records slide down one place over the removed one; for the last record the length is
  // 0. The reloc count and the end pointer must follow, or the final slot would be processed
  // twice.
  std::memmove(rel, rel + 1, static_cast<std::size_t>(*relend - rel - 1) * sizeof *rel);
  w.section->reloc_count--;
  (*relend)--;
  return true;
}

}  // namespace

// Returns 1 to let the link go on and 0 to stop it. For each record the loop finds the symbol's
// section and address, drops or shifts the record where that applies, then relaxes or applies it,
// and last reports the outcome. Contents and relocation records are edited in place. Overflows,
// undefined symbols and risky results go to the callbacks and still end in 1.
int elf32_arm_relocate_input_section(oxl *output, oxl_link_info *info, oxl *input, asection *section,
                                     oxl_byte *contents, Elf_Internal_Rela *relocs, Elf_Internal_Sym *local_syms,
                                     asection **local_sections) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr || !arm_is_arm_elf(input)) return 0;
  if (section->reloc_count == 0 || relocs == nullptr) return 1;
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE || info->emit_relocations)
    arm_note_exidx_output_relocs(info, section);

  section_walk w{};
  w.output = output;
  w.info = info;
  w.input = input;
  w.section = section;
  w.contents = contents;
  w.table = table;
  w.symtab = &elf_data(input)->symbol_table_header;
  w.local_count = w.symtab->sh_info;
  const unsigned sym_size = elf_class_of(input)->sym_size;
  // A zero entry size would divide by zero; the count then stays 0 and a global index is rejected
  // below.
  w.symbol_count = sym_size != 0 ? w.symtab->sh_size / sym_size : 0;
  w.relocatable = info->output_kind == OXL_OUTPUT_RELOCATABLE;
  elf_link_hash_entry **sym_hashes = elf_data(input)->sym_hashes;
  arm_section_stub_facts own_facts;
  // The table's record, when there is one, outlives this call, so facts read for one section serve
  // the next; otherwise a local record serves this section's branches alone.
  arm_section_stub_facts *stub_facts = table->final_stub_facts != nullptr ? table->final_stub_facts : &own_facts;
  elf_string_reader local_names(input, w.symtab->sh_link);
  const arm_reloc_section_facts section_facts = arm_reloc_section_facts_of(table, input, section);
  // What stays the same for every relocation of the section is set once.
  bool unresolved = false;
  char *error_message = nullptr;
  // The values are positional and must follow the field order of arm_reloc_request; the last one
  // sets input_is_arm, already checked at the top.
  arm_reloc_request request{nullptr, input,   output, section,         contents,       nullptr,     0, info,
                            nullptr, nullptr, 0,      BRANCH_TARGET_ARM, nullptr,      &unresolved, &error_message,
                            stub_facts, true};
  request.name_on_demand = true;
  request.local_names = local_names.strings;
  // Made once before the loop, which then rewrites just the parts that differ per relocation, in
  // request and in state. The applying call is handed state and not request, so request must stay
  // alive and in place.
  arm_reloc_state state = arm_reloc_state_for_section(request, section_facts);

  Elf_Internal_Rela *relend = relocs + section->reloc_count;
  for (Elf_Internal_Rela *rel = relocs; rel < relend; rel++) {
    // An ELF32 r_info holds the type in its low byte and the symbol index above it: 0x502 is type
    // 2 against symbol 5. Mapping the type first lets the howto and TLS tests see the concrete
    // type.
    const unsigned type = arm_reloc_link_type(table, static_cast<unsigned>(rel->r_info & 0xff));
    // These two carry C++ vtable facts for section garbage collection and patch no field.
    if (type == R_ARM_GNU_VTENTRY || type == R_ARM_GNU_VTINHERIT) continue;
    const reloc_howto_type *howto = elf32_arm_howto_for_type(type);
    if (howto == nullptr || howto->reloc_name == nullptr) {
      _oxl_report_unknown_reloc_type(input, section, type);
      return 0;
    }
    const std::uint64_t index = rel->r_info >> 8;
    const oxl_vma offset = rel->r_offset;
    // Both are reached through pointers in request, so a value left by the previous relocation
    // would be reported against this one.
    unresolved = false;
    error_message = nullptr;
    elf_link_hash_entry *h = nullptr;
    Elf_Internal_Sym *sym = nullptr;
    asection *sec = nullptr;
    oxl_vma relocation = 0;
    unsigned char sym_type;

    if (index < w.local_count) {
      if (local_syms == nullptr || local_sections == nullptr) return 0;
      sym = local_syms + index;
      sym_type = sym->st_info & 0xf;
      sec = local_sections[index];
      // Index 0 names no symbol, R_ARM_NONE and R_ARM_V4BX do not use its value, and a weak symbol
      // may stay undefined; none of these is reported.
      if (index != 0 && type != R_ARM_NONE && type != R_ARM_V4BX && (sym->st_info >> 4) != STB_WEAK &&
          sec != nullptr && oxl_is_und_section(sec))
        w.report_undefined(oxl_elf_string_at(input, w.symtab->sh_link, sym->st_name), offset, true);
      if (sec != nullptr && table->uses_rel) {
        if (sec->output_section != nullptr)
          relocation = sym->st_value + sec->output_offset + sec->output_section->vma;
        // Must run before the relocation is applied, since it rewrites the addend that is later
        // read from the contents. For RELA the call in the other branch gets the record itself.
        if (!w.relocatable && (sec->flags & SEC_MERGE) != 0 && sym_type == STT_SECTION &&
            sec->output_section != nullptr && !move_merged_addend(w, howto, rel, sym, sec, relocation))
          return 0;
      } else if (sec != nullptr && sec->output_section != nullptr) {
        relocation = _oxl_elf_merged_local_addend(output, sym, &sec, rel);
      }
    } else {
      // Checked before sym_hashes is indexed. That array starts at the first global: with 10
      // locals, index 12 reads slot 2.
      if (sym_hashes == nullptr || index >= w.symbol_count) {
        _oxl_emit_message("%pB(%pA+%#lx): relocation against symbol index %lu beyond the symbol table", input,
                          section, static_cast<unsigned long>(offset), static_cast<unsigned long>(index));
        oxl_set_error(OXL_E_INVALID_VALUE);
        return 0;
      }
      h = sym_hashes[index - w.local_count];
      if (h != nullptr && info->wrap_names != nullptr && (section->flags & SEC_DEBUG_INFO) != 0) {
        oxl_link_hash_entry *real = oxl_find_real_of_wrapper(info, input, &h->link_entry);
        if (real != nullptr) h = elf_entry(real);
      }
      h = elf_follow_entry(h);
      if (h == nullptr) return 0;
      switch (h->link_entry.kind) {
        case OXL_LINK_DEFINED:
        case OXL_LINK_DEFWEAK:
          sec = h->link_entry.ref.section;
          // A definition whose section has no place in the output leaves the address at 0. The
          // flag then leads to the unresolvable message, unless applying the relocation clears it.
          if (sec == nullptr || sec->output_section == nullptr)
            unresolved = true;
          else
            relocation = h->link_entry.val.value + sec->output_offset + sec->output_section->vma;
          break;
        // An undefined weak symbol is legal: its address stays 0 and nothing is reported.
        case OXL_LINK_UNDEFWEAK:
          break;
        default:
          if (!w.relocatable) {
            const bool default_visibility = elf_visibility(h) == STV_DEFAULT;
            // A symbol with non-default visibility cannot be supplied by another module, so it is
            // reported as an error under any policy. For default visibility the policy value 1
            // silences the report, and 2 makes it an error unless warnings were asked for.
            const bool is_error = (info->unresolved_in_objects == 2 && !info->unresolved_as_warnings) ||
                                  !default_visibility;
            if (!(info->unresolved_in_objects == 1 && default_visibility))
              w.report_undefined(h->link_entry.root.key, offset, is_error);
          }
          break;
      }
      sym_type = static_cast<unsigned char>(h->elf_type);
    }

    // A section sent to the absolute output section counts as dropped, except where its edit kind
    // says merged or symbols only. Symbols that are truly absolute are excluded by the first test.
    if (sec != nullptr && !oxl_is_abs_section(sec) && sec->output_section == oxl_abs_section_ptr &&
        sec->edit_kind != SEC_EDIT_MERGE && sec->edit_kind != SEC_EDIT_SYMBOLS_ONLY) {
      _oxl_neutralise_reloc_field(howto, input, section, contents, offset);
      if (removes_discarded_debug_reloc(w, rel, &relend)) {
        // The next record now occupies this slot; stepping back cancels the loop's increment so
        // that it is not skipped.
        rel--;
        continue;
      }
      // A record that could not be removed becomes type 0, symbol 0, that is R_ARM_NONE, so it no
      // longer refers to the dropped section.
      rel->r_info = 0;
      rel->r_addend = 0;
      continue;
    }

    if (w.relocatable) {
      // No final addresses are applied in a relocatable link. A section symbol will stand for the
      // whole output section, so its addend grows by the input section's offset there; other
      // symbols keep their addends.
      if (sym != nullptr && sym_type == STT_SECTION && sec != nullptr)
        shift_section_symbol_addend(w, howto, rel, sec->output_offset);
      continue;
    }

    // The name is worked out here only where working it out may read or
    // report something (a local name outside the table in memory); else
    // it is left to the messages and stub names that ask it.
    request.h = h;
    request.sym_sec = sec;
    request.local_sym = sym;
    request.sym_name = nullptr;
    if (h == nullptr && sym != nullptr && sym->st_name != 0 && sym->st_name >= local_names.size) {
      const char *name = local_names.at(sym->st_name);
      if ((name == nullptr || *name == '\0') && sec != nullptr) name = sec->name;
      request.sym_name = name != nullptr ? name : "";
      request.local_names = local_names.strings;   // the table may be in memory now
    }
    const auto name = [&request] { return arm_reloc_symbol_name(request); };

    const bool defined = h == nullptr || h->link_entry.kind == OXL_LINK_DEFINED ||
                         h->link_entry.kind == OXL_LINK_DEFWEAK;
    // A mismatch is only reported and the relocation still goes ahead. Undefined symbols are left
    // out, as no definition fixes their type.
    if (index != 0 && type != R_ARM_NONE && defined && is_tls_type(type) != (sym_type == STT_TLS)) {
      if (sym_type == STT_TLS)
        _oxl_emit_message("%pB(%pA+%#lx): %s used with TLS symbol %s", input, section,
                          static_cast<unsigned long>(offset), howto->reloc_name, name());
      else
        _oxl_emit_message("%pB(%pA+%#lx): %s used with non-TLS symbol %s", input, section,
                          static_cast<unsigned long>(offset), howto->reloc_name, name());
    }

    oxl_reloc_status_type status;
    // Only a descriptor sequence changes or is relaxed: the others skip
    // the transition's tests.
    const bool descriptor = arm_is_tls_descriptor_type(type);
    const unsigned new_type = descriptor ? arm_tls_transition(w.info, h, type) : type;
    // A descriptor sequence is rewritten when the output allows a simpler model, or when the link
    // recorded no descriptor for the symbol. OXL_RS_PASS_ON from the rewrite falls into the
    // ordinary application below with new_type.
    if (descriptor && (new_type != type || (tls_kind_of(w, h, index) & GOT_TLS_GDESC) == 0)) {
      unresolved = false;
      status = arm_relax_tls_sequence(info, input, section, contents, rel, type, h);
    } else {
      status = OXL_RS_PASS_ON;
    }
    if (status == OXL_RS_PASS_ON) {
      // sym is set whenever h is NULL, because the lookup above fills one or the other. The low
      // two bits hold the branch type.
      const unsigned branch_bits = h != nullptr ? h->target_extra : sym->st_target_internal;
      request.howto = howto;
      request.rel = rel;
      state.v.S = relocation;
      state.sym_type = sym_type;
      state.branch_type = static_cast<arm_st_branch_type>(branch_bits & 3);
      status = arm_final_relocate_in_section(state, section_facts, new_type);
    }

    // Two cases are let through: a debug section's reference to a symbol defined by a shared
    // library, and a place that has no offset in the output. Otherwise the link stops here.
    if (unresolved && !((section->flags & SEC_DEBUG_INFO) != 0 && h != nullptr && h->def_by_shared) &&
        _oxl_elf_output_offset(output, info, section, offset) != kNoOffset) {
      _oxl_emit_message("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'", input, section,
                        static_cast<unsigned long>(offset), howto->reloc_name, name());
      return 0;
    }

    switch (status) {
      case OXL_RS_DONE:
        break;
      case OXL_RS_FIELD_OVERFLOW:
        // An undefined symbol went through the undefined-symbol policy above, so an overflow
        // caused by its address of 0 would be a misleading second report.
        if (h == nullptr || h->link_entry.kind != OXL_LINK_UNDEFINED)
          w.report_overflow(h, name(), howto->reloc_name, offset);
        break;
      case OXL_RS_SYMBOL_UNDEFINED:
        w.report_undefined(name(), offset, true);
        break;
      default:
        w.report_risky(status_text(status, error_message), offset);
        break;
    }
  }
  return 1;
}
