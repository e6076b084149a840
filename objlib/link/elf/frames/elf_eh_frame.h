// Exception frames in a link: the records that the .eh_frame parser fills
// for each input section, the CIE merge table and the .eh_frame_hdr state
// of the link, and the operations that parse, edit, map and write them.
#pragma once

#include <cstdint>

#include "objlib/link/elf/elf_link.h"

struct open_hash_table;
struct eh_cie_record;

// One CIE, FDE or zero terminator of an input .eh_frame.
struct eh_frame_entry_info {
  // FDE: its CIE's entry (NULL: the FDE is dropped).  CIE: while parsing
  // its parsed record, once kept the section holding it, once merged the
  // CIE entry it was merged into.
  union {
    eh_frame_entry_info *cie;
    eh_cie_record *record;
    asection *section;
    eh_frame_entry_info *merged_into;
  } link;
  union {
    eh_frame_entry_info *next_fde;   // FDE: the next FDE of the same text section
    struct {
      std::uint32_t personality_offset : 8;   // from the entry's start + 8
      std::uint32_t aug_string_length : 3;    // with its NUL
      std::uint32_t aug_data_length : 5;      // string end to first instruction
      std::uint32_t cie_gc_mark : 1;
      std::uint32_t make_lsda_relative : 1;
      std::uint32_t make_personality_relative : 1;
      std::uint32_t personality_relative : 1;
      std::uint32_t personality_aligned8 : 1;
      std::uint32_t add_fde_encoding : 1;
      std::uint32_t merged : 1;
      std::uint32_t : 9;
    } cie;
  } u;
  std::uint32_t reloc_index;   // first relocation at or after the entry
  std::uint32_t size;          // with the length field, without trailing DW_CFA_nop
  std::uint32_t offset;
  std::uint32_t new_offset;
  std::uint32_t fde_encoding : 8;
  std::uint32_t lsda_encoding : 8;
  std::uint32_t lsda_offset : 8;   // from the entry's start + 8
  std::uint32_t is_cie : 1;
  std::uint32_t removed : 1;
  std::uint32_t add_augmentation_size : 1;
  std::uint32_t make_relative : 1;
  std::uint32_t : 4;
  // Count n, then the n DW_CFA_set_loc operand offsets (from the entry's
  // start + 8); NULL when none are recorded.
  std::uint32_t *set_loc_offsets;
};
static_assert(sizeof(eh_frame_entry_info) == 48);

// Widths of the bit fields above: a value that does not fit is refused by
// the parser, so that offsets computed from them never point elsewhere.
inline constexpr unsigned EH_MAX_ENTRY_FIELD_OFFSET = 0xff;
inline constexpr unsigned EH_MAX_AUG_STRING_LENGTH = 7;
inline constexpr unsigned EH_MAX_AUG_DATA_LENGTH = 31;

// The parsed content of one CIE; equal records may be merged.
struct eh_cie_record {
  std::uint32_t length;
  std::uint32_t hash;
  std::uint8_t version;
  std::uint8_t local_personality;
  char augmentation[20];
  std::uint64_t code_align;
  std::int64_t data_align;
  std::uint64_t ra_column;
  std::uint64_t aug_data_size;
  // While parsing the index of the personality relocation; once merging
  // starts the global entry or {input id, local symbol index}.
  union {
    std::uint32_t reloc_index;
    elf_link_hash_entry *global;
    struct {
      std::uint32_t input_id;
      std::uint32_t symbol_index;
    } local;
    std::uint64_t bits;
  } personality;
  eh_frame_entry_info *cie_entry;
  std::uint8_t personality_encoding;
  std::uint8_t lsda_encoding;
  std::uint8_t fde_encoding;
  std::uint8_t initial_insn_length;
  std::uint8_t can_make_lsda_relative;
  std::uint8_t initial_instructions[50];
};

// The parse of one input .eh_frame (the section's sec_info).
struct eh_frame_section_info {
  std::uint32_t entry_count;
  // Set once the editor laid the entries out; until then every entry
  // counts as removed, so the section is mapped and written as it is.
  bool laid_out;
  eh_cie_record *cie_records;   // the input's memory; dropped once the section is edited
  eh_frame_entry_info entries[1];
};

struct eh_frame_hdr_table_entry {
  std::uint64_t initial_location;
  std::uint64_t address_range;
  std::uint64_t fde_address;
};

// The link's .eh_frame_hdr state (eh_frame_state of the ELF link table).
struct eh_frame_hdr_state {
  asection *hdr_section;
  std::uint32_t entry_count;
  bool is_compact;
  struct {
    open_hash_table *cie_table;
    std::uint32_t fde_count;
    bool table_wanted;
    eh_frame_hdr_table_entry *table;
  } dwarf;
  struct {
    std::uint32_t allocated_entries;
    asection **entry_sections;
  } compact;
};

// DWARF pointer encodings.
namespace dw_eh_pe {
inline constexpr unsigned absptr = 0x00;
inline constexpr unsigned udata4 = 0x03;
inline constexpr unsigned sdata2 = 0x0a;
inline constexpr unsigned sdata4 = 0x0b;
inline constexpr unsigned sdata8 = 0x0c;
inline constexpr unsigned signed_bit = 0x08;
inline constexpr unsigned pcrel = 0x10;
inline constexpr unsigned textrel = 0x20;
inline constexpr unsigned datarel = 0x30;
inline constexpr unsigned aligned = 0x50;
inline constexpr unsigned application_mask = 0x70;
inline constexpr unsigned omit = 0xff;
}  // namespace dw_eh_pe

// Bytes of an encoded pointer, 0 when the encoding has no width.
inline unsigned eh_encoding_width(unsigned encoding, unsigned pointer_size) {
  if ((encoding & 0x60) == 0x60) return 0;
  switch (encoding & 7) {
    case 0: return pointer_size;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
  }
}
inline bool eh_encoding_is_signed(unsigned encoding) { return (encoding & dw_eh_pe::signed_bit) != 0; }
inline unsigned eh_encoding_application(unsigned encoding) {
  return encoding & dw_eh_pe::application_mask;
}

// The link's .eh_frame_hdr state, made on first use; NULL when the link
// table is not an ELF one or memory ran out.
eh_frame_hdr_state *elf_eh_frame_hdr_info(oxl_link_info *info);
// The parse of a parsed .eh_frame, or NULL.
inline eh_frame_section_info *eh_frame_info_of(const asection *sec) {
  if (sec->edit_kind != SEC_EDIT_EH_FRAME) return nullptr;
  return static_cast<eh_frame_section_info *>(elf_section_data(sec)->sec_info);
}
// The same, only once the editor has laid it out anew.
inline eh_frame_section_info *eh_frame_layout_of(const asection *sec) {
  eh_frame_section_info *info = eh_frame_info_of(sec);
  return info != nullptr && info->laid_out ? info : nullptr;
}
// The address size of the encoded pointers of an input's frames.
unsigned eh_pointer_size(oxl *handle, oxl_link_info *info);

// Parsing.
void _oxl_elf_scan_eh_frame(oxl *handle, oxl_link_info *info, asection *sec, elf_reloc_cookie *cookie);
bool _oxl_elf_read_eh_frame_entry_sections(oxl *output, oxl_link_info *info);
bool _oxl_elf_read_eh_frame_entry(oxl_link_info *info, asection *sec, elf_reloc_cookie *cookie);
bool _oxl_elf_finish_eh_frame_entry_scan(oxl_link_info *info);
int eh_compare_entry_text_address(const void *a, const void *b);
bool eh_skip_one_cfa_instruction(const oxl_byte **pos, const oxl_byte *end, unsigned width);
const oxl_byte *eh_skip_until_nop_run(const oxl_byte *start, const oxl_byte *end, unsigned width,
                                      std::uint32_t *set_loc_count);
bool eh_read_signed_leb128(const oxl_byte **pos, const oxl_byte *end, std::int64_t *value);
bool eh_read_unsigned_leb128(const oxl_byte **pos, const oxl_byte *end, std::uint64_t *value);
std::uint64_t eh_read_sized_value(oxl *handle, const oxl_byte *address, unsigned width, bool is_signed);
void eh_write_sized_value(oxl *handle, oxl_byte *address, unsigned width, std::uint64_t value);

// Editing and offset mapping.
bool _oxl_elf_edit_eh_frame_section(oxl *handle, oxl_link_info *info, asection *sec,
                                    bool (*reloc_deleted)(oxl_vma, void *),
                                    elf_reloc_cookie *cookie);
std::uint32_t eh_cie_hash_value(const void *record);
int eh_cie_equal(const void *a, const void *b);
using eh_gc_mark_hook = asection *(*)(asection *, oxl_link_info *, Elf_Internal_Rela *,
                                      elf_link_hash_entry *, Elf_Internal_Sym *);
bool _oxl_elf_gc_keep_fde_targets(oxl_link_info *info, asection *text, asection *eh_frame,
                                  eh_gc_mark_hook hook, elf_reloc_cookie *cookie);
std::int64_t eh_frame_offset_shift(oxl_vma offset, asection *sec);
bool elf_adjust_symbol_in_eh_frame(elf_link_hash_entry *h, void *unused);
bool _oxl_elf_size_eh_frame_hdr(oxl_link_info *info);
bool _oxl_elf_decide_eh_frame_hdr(oxl_link_info *info);
bool _oxl_elf_has_eh_frame_input(oxl_link_info *info);
bool _oxl_elf_has_eh_frame_entry_input(oxl_link_info *info);

// Writing.
bool _oxl_elf_emit_eh_frame(oxl *output, oxl_link_info *info, asection *sec, oxl_byte *contents);
bool _oxl_elf_emit_eh_frame_entry(oxl *output, oxl_link_info *info, asection *sec,
                                  oxl_byte *contents);
bool _oxl_elf_fixup_eh_frame_hdr(oxl_link_info *info);
bool _oxl_elf_emit_eh_frame_hdr(oxl *output, oxl_link_info *info);
bool write_compact_eh_frame_hdr(oxl *output, oxl_link_info *info);
int eh_compare_table_entries(const void *a, const void *b);

// Back-end defaults.
unsigned _oxl_elf_eh_frame_pointer_size_default(oxl *handle, oxl_link_info *info);
bool _oxl_elf_eh_relative_allowed_default(oxl *handle, oxl_link_info *info, asection *sec);
oxl_byte _oxl_elf_eh_encode_address_default(oxl *output, oxl_link_info *info, asection *target,
                                            oxl_vma target_offset, asection *location,
                                            oxl_vma location_offset, oxl_vma *encoded);
