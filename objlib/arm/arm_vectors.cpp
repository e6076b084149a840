// The eight ARM target vectors, their four ELF back-end records and the ARM
// ELF class record.  Every variant is built from one base so that the
// variants differ only in what makes them variants: byte order, probe
// priority, twin, back-end record and the few hooks of their own.
#include "objlib/arm/elf32_arm.h"
#include "objlib/arm/link/arm_dynamic.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/elf/elf32_target_base.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "oxl_targets.h"

// The ARM class record is the generic ELF32 class record with the ARM symbol
// swaps, so every ELF symbol the ARM vectors read or write passes the Thumb
// bit and branch-type handling.  It is copied from the generic record (a
// constant aggregate) when the library starts; nothing reads it before.
const elf_class_info elf32_arm_class_info = [] {
  elf_class_info c = elf32_generic_class_info;
  c.read_symbol = elf32_arm_read_symbol;
  c.write_symbol = elf32_arm_write_symbol;
  return c;
}();

namespace {

// flag_bits of the plain and FDPIC records: REL relocations, DT_REL sizes
// without the PLT, .got.plt, read-only .plt aligned to 4 bytes, garbage
// collection and reference counting, _GLOBAL_OFFSET_TABLE_, .dynbss,
// .data.rel.ro copies, an executable stack by default and 16-bit ids in
// process-info notes.
constexpr std::uint32_t kArmFlagBits =
    ELF_BE_REL_ALLOWED | ELF_BE_DYNAMIC_RELSIZE_WITHOUT_PLT | ELF_BE_GOT_PLT_WANTED
    | ELF_BE_PLT_WRITE_PROTECTED | (2u << ELF_BE_PLT_ALIGNMENT_LOG2_SHIFT) | ELF_BE_GC_SUPPORTED
    | ELF_BE_REFCOUNT_SUPPORTED | ELF_BE_GOT_SYMBOL_WANTED | ELF_BE_DYNBSS_WANTED
    | ELF_BE_DYNRELRO_WANTED | ELF_BE_EXECSTACK_DEFAULT | ELF_BE_PRPSINFO32_UID16;
static_assert(kArmFlagBits == 0x113e4684);

// NaCl aligns .plt to 16 bytes.
constexpr std::uint32_t kNaClFlagBits =
    (kArmFlagBits & ~ELF_BE_PLT_ALIGNMENT_LOG2_MASK) | (4u << ELF_BE_PLT_ALIGNMENT_LOG2_SHIFT);
static_assert(kNaClFlagBits == 0x113e8684);

// VxWorks writes RELA relocations and defines _PROCEDURE_LINKAGE_TABLE_.
constexpr std::uint32_t kVxWorksFlagBits =
    (kArmFlagBits & ~ELF_BE_REL_ALLOWED) | ELF_BE_RELA_ALLOWED | ELF_BE_RELA_DEFAULT
    | ELF_BE_RELA_FOR_PLT_AND_COPIES | ELF_BE_PLT_SYMBOL_WANTED;
static_assert(kVxWorksFlagBits == 0x113e4eb8);

// The fields every ARM record shares: the ELF32 record with the ARM
// recognition, section, symbol, core-note and link hooks in its slots.
constexpr elf_backend_data
arm_backend_base()
{
  elf_backend_data b = elf32_backend_base();
  b.architecture = OXL_ARCH_ARM;
  b.private_data_id = ARM_ELF_DATA;
  b.section_data_size = sizeof(elf32_arm_section_extra);
  b.os_variant = kArmPlainVariant;
  b.e_machine_value = EM_ARM;
  b.ei_osabi_value = 0;
  b.page_size_max = 0x1000;
  b.page_size_min = 0x1000;
  b.page_size_common = 0x1000;
  b.load_align = 0;

  b.howto_from_rela = nullptr;
  b.howto_from_rel = elf32_arm_set_howto;
  b.accept_object = elf32_arm_accept_object;
  b.fix_read_symbol = elf32_arm_mark_mapping_symbol;
  b.output_symbol_type = elf32_arm_output_symbol_type;
  b.make_section_for_header = elf32_arm_make_section_for_header;
  b.translate_section_flags = elf32_arm_translate_section_flags;
  b.fill_section_header = elf32_arm_fill_section_header;
  b.link_symbol_added = elf32_arm_link_symbol_added;

  b.dynamic_sections_create = elf32_arm_create_dynamic_sections;
  b.reloc_scan = elf32_arm_check_relocs;
  b.dynamic_symbol_settle = elf32_arm_settle_dynamic_symbol;
  b.sections_size_early = elf32_arm_size_sections_early;
  b.sections_size_late = elf32_arm_size_sections_late;
  b.dynamic_symbol_finish = elf32_arm_complete_dynamic_symbol;
  b.dynamic_sections_finish = elf32_arm_complete_dynamic_sections;
  b.section_contents_write = elf32_arm_write_section;
  b.section_contents_write_takes = elf32_arm_writes_section_itself;
  b.gc_reloc_section = elf32_arm_gc_reloc_section;
  b.gc_more_sections_mark = elf32_arm_gc_keep_exidx_and_entries;
  b.extra_local_symbols_emit = elf32_arm_emit_mapping_symbols;
  b.indirect_symbol_copy = elf32_arm_copy_indirect_entry;

  b.relocs_rewrite = elf32_arm_update_relocs;
  b.relocs_extra_count = elf32_arm_extra_reloc_count;
  b.core_status_note = elf32_arm_read_status_note;
  b.core_process_note = elf32_arm_read_process_note;
  b.core_note_write = elf32_arm_write_core_note;
  b.section_flag_name_lookup = elf32_arm_section_flag_value;
  b.dynamic_reloc_class = elf32_arm_dynamic_reloc_class;
  b.section_relocate = elf32_arm_relocate_input_section;
  b.kept_local_symbols = arm_input_kept_local_symbols;

  b.write_start = elf32_arm_write_start;
  b.implib_symbols_filter = elf32_arm_filter_entry_symbols;
  b.write_finish = elf32_arm_write_finish;
  b.file_header_fill = elf32_arm_fill_file_header;
  b.extra_phdr_count = elf32_arm_extra_phdr_count;
  b.segment_map_adjust = elf32_arm_add_exidx_segment;

  b.index_sections_choose = _oxl_elf_pick_text_and_data_symbol_sections;

  b.function_symbol_size = elf32_arm_function_symbol_size;
  b.os_section_fields_copy = elf32_arm_copy_os_section_fields;

  b.class_info = &elf32_arm_class_info;
  b.got_header_bytes = 12;

  b.attributes_vendor = "aeabi";
  b.attributes_section_name = ".ARM.attributes";
  b.attributes_tag_type = elf32_arm_attribute_kind;
  b.attributes_section_type = SHT_ARM_ATTRIBUTES;
  b.attributes_order = elf32_arm_attribute_at_position;
  b.attributes_unknown_tag = elf32_arm_unknown_attribute;

  b.flag_bits = kArmFlagBits;
  return b;
}

constexpr elf_backend_data elf32_arm_backend = arm_backend_base();

constexpr elf_backend_data elf32_arm_nacl_backend = [] {
  elf_backend_data b = arm_backend_base();
  b.os_variant = kArmNaClVariant;
  b.headers_adjust = nacl_headers_adjust;
  b.segment_map_adjust = elf32_arm_nacl_segment_map_adjust;
  b.write_finish = elf32_arm_nacl_write_finish;
  b.plt_entry_value = elf32_arm_plt_entry_value;
  b.os_section_fields_copy = _oxl_elf_os_fields_copy;
  b.flag_bits = kNaClFlagBits;
  return b;
}();

constexpr elf_backend_data elf32_arm_fdpic_backend = [] {
  elf_backend_data b = arm_backend_base();
  b.ei_osabi_value = ELFOSABI_ARM_FDPIC;
  b.section_dynsym_omitted = elf32_arm_fdpic_section_dynsym_omitted;
  b.os_section_fields_copy = _oxl_elf_os_fields_copy;
  return b;
}();

constexpr elf_backend_data elf32_arm_vxworks_backend = [] {
  elf_backend_data b = arm_backend_base();
  b.os_variant = kArmVxWorksVariant;
  b.write_finish = elf32_arm_vxworks_write_finish;
  b.relocs_output = vxworks_relocs_output;
  b.os_section_fields_copy = _oxl_elf_os_fields_copy;
  b.flag_bits = kVxWorksFlagBits;
  return b;
}();

// elf32_arm_on_new_section takes a section's record as the ARM one.
static_assert(elf32_arm_backend.section_data_size == sizeof(elf32_arm_section_extra) &&
              elf32_arm_nacl_backend.section_data_size == sizeof(elf32_arm_section_extra) &&
              elf32_arm_fdpic_backend.section_data_size == sizeof(elf32_arm_section_extra) &&
              elf32_arm_vxworks_backend.section_data_size == sizeof(elf32_arm_section_extra));
// A reader clears the head of the record alone, as for every ELF family;
// the ARM part is cleared with the rest of the ELF record on the first use
// of it (elf_section_data, elf32_arm_section_record), whose size the head
// holds in 16 bits.
static_assert(sizeof(elf32_arm_section_extra) - sizeof(elf_section_head) <= 0xffff);

// The slots all eight vectors share: the generic ELF32 ones, with the ARM
// hooks for object data, sections, file flags, special symbols, inlining
// and howtos.  Symbols are added through the ELF linker, into the ELF link
// table.
constexpr oxl_target_ops
arm_vector(const char *name, oxl_byte_order order, std::uint8_t priority, const oxl_target_ops *twin,
           const elf_backend_data *backend, oxl_link_hash_table *(*new_link_table)(oxl *),
           bool generic_plt_symbols)
{
  oxl_target_ops t = elf32_vector_base(name, order, priority, twin, backend);
  t.init_format_data[OXL_KIND_OBJECT] = elf32_arm_init_object_data;
  t.on_new_section = elf32_arm_on_new_section;

  t.copy_private_file_data = elf32_arm_copy_file_flags;
  t.merge_private_file_data = elf32_arm_merge_file_flags;
  t.set_format_flags = elf32_arm_set_file_flags;
  t.print_private_file_data = elf32_arm_print_file_flags;

  t.is_special_symbol = elf32_arm_is_special_symbol;
  t.inlining_caller_info = elf32_arm_inlining_caller_info;
  t.howto_for_code = elf32_arm_howto_for_code;
  t.howto_for_name = elf32_arm_howto_for_name;

  t.new_link_hash_table = new_link_table;
  t.add_link_symbols = oxl_elf_take_input_symbols;
  t.copy_hash_symbol_type = _oxl_elf_copy_symbol_type_and_visibility;
  t.merge_like_sections = _oxl_elf_merge_like_sections;
  t.provide_start_stop_symbol = _oxl_elf_provide_start_stop_symbol;
  t.perform_final_link = elf32_arm_perform_final_link;
  // The NaCl, FDPIC and VxWorks PLTs have entries of one size, which the
  // generic ELF reading of .rel.plt finds.
  t.make_synthetic_symbols = generic_plt_symbols ? _oxl_elf_make_plt_symbols : elf32_arm_make_plt_symbols;
  return t;
}

} // namespace

constexpr oxl_target_ops elf32_littlearm_vec =
    arm_vector("elf32-littlearm", OXL_ENDIAN_LITTLE, 1, &elf32_bigarm_vec, &elf32_arm_backend,
               elf32_arm_new_link_table, false);
constexpr oxl_target_ops elf32_bigarm_vec =
    arm_vector("elf32-bigarm", OXL_ENDIAN_BIG, 1, &elf32_littlearm_vec, &elf32_arm_backend,
               elf32_arm_new_link_table, false);
constexpr oxl_target_ops elf32_littlearm_fdpic_vec =
    arm_vector("elf32-littlearm-fdpic", OXL_ENDIAN_LITTLE, 128, &elf32_bigarm_fdpic_vec,
               &elf32_arm_fdpic_backend, elf32_arm_fdpic_new_link_table, true);
constexpr oxl_target_ops elf32_bigarm_fdpic_vec =
    arm_vector("elf32-bigarm-fdpic", OXL_ENDIAN_BIG, 128, &elf32_littlearm_fdpic_vec,
               &elf32_arm_fdpic_backend, elf32_arm_fdpic_new_link_table, true);
constexpr oxl_target_ops elf32_littlearm_nacl_vec =
    arm_vector("elf32-littlearm-nacl", OXL_ENDIAN_LITTLE, 1, &elf32_bigarm_nacl_vec,
               &elf32_arm_nacl_backend, elf32_arm_nacl_new_link_table, true);
constexpr oxl_target_ops elf32_bigarm_nacl_vec =
    arm_vector("elf32-bigarm-nacl", OXL_ENDIAN_BIG, 1, &elf32_littlearm_nacl_vec,
               &elf32_arm_nacl_backend, elf32_arm_nacl_new_link_table, true);
constexpr oxl_target_ops elf32_littlearm_vxworks_vec =
    arm_vector("elf32-littlearm-vxworks", OXL_ENDIAN_LITTLE, 1, &elf32_bigarm_vxworks_vec,
               &elf32_arm_vxworks_backend, elf32_arm_vxworks_new_link_table, true);
constexpr oxl_target_ops elf32_bigarm_vxworks_vec =
    arm_vector("elf32-bigarm-vxworks", OXL_ENDIAN_BIG, 1, &elf32_littlearm_vxworks_vec,
               &elf32_arm_vxworks_backend, elf32_arm_vxworks_new_link_table, true);
