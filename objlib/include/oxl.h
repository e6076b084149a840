// The object-file library's public interface: the handle, section, symbol,
// relocation and target-vector records, the error codes, the architecture
// descriptions, the string-keyed hash tables, and the operations of the
// library core that programs and format back ends call.
//
// Everything format-independent lives here; format back ends (ELF, ARM, the
// simple formats) hang their own records on the `format_data` pointers of
// the handle and the section and on `format_backend_data` of their vector.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#include "oxl_reloc_codes.h"

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------

typedef std::uint64_t oxl_vma;          // a target address
typedef std::int64_t oxl_signed_vma;    // a signed target quantity (addends, differences)
typedef std::uint64_t oxl_size_type;    // a size
typedef std::int64_t file_ptr;          // a file offset
typedef std::uint32_t flagword;
typedef std::uint8_t oxl_byte;

struct oxl;
struct asection;
struct asymbol;
struct arelent;
struct alent;
struct reloc_howto_type;
struct oxl_target_ops;
struct oxl_io_ops;
struct oxl_arch_descriptor;
struct oxl_hash_table;
struct oxl_hash_entry;
struct chunk_arena;

typedef asection *sec_ptr;

// Records owned by the linking subsystems; the core only stores pointers.
struct oxl_link_info;
struct oxl_link_hash_entry;
struct oxl_link_hash_table;
struct oxl_link_order;
struct oxl_section_flag_info;   // INPUT_SECTION_FLAGS condition of a link script
struct oxl_ctor_chain;          // constructor chain of an output section
struct archive_map_entry;       // one symbol-map row handed to write_archive_index

// Records owned by the ELF support.
struct elf_file_data;
struct elf_section_private;
struct elf_backend_data;

// ---------------------------------------------------------------------------
// Error codes (fixed texts in oxl_error_text)
// ---------------------------------------------------------------------------

enum oxl_error_type : std::uint32_t {
  OXL_E_NONE = 0,
  OXL_E_SYSCALL = 1,
  OXL_E_BAD_TARGET = 2,
  OXL_E_WRONG_FORMAT = 3,
  OXL_E_WRONG_MEMBER_FORMAT = 4,
  OXL_E_BAD_OPERATION = 5,
  OXL_E_OUT_OF_MEMORY = 6,
  OXL_E_SYMBOLS_ABSENT = 7,
  OXL_E_NO_ARCHIVE_INDEX = 8,
  OXL_E_END_OF_ARCHIVE = 9,
  OXL_E_BAD_ARCHIVE = 10,
  OXL_E_SHARED_LIB_MISSING = 11,
  OXL_E_UNRECOGNIZED = 12,
  OXL_E_AMBIGUOUS = 13,
  OXL_E_NO_SECTION_CONTENTS = 14,
  OXL_E_UNREPRESENTABLE = 15,
  OXL_E_DEBUG_SECTION_MISSING = 16,
  OXL_E_INVALID_VALUE = 17,
  OXL_E_TRUNCATED = 18,
  OXL_E_TOO_BIG = 19,
  OXL_E_UNSUPPORTED = 20,
  OXL_E_INPUT_ERROR = 21,
  OXL_E_CODE_OUT_OF_RANGE = 22,
};

// ---------------------------------------------------------------------------
// Flavours, byte orders, kinds
// ---------------------------------------------------------------------------

enum oxl_flavour : std::uint32_t {
  OXL_FLAVOUR_UNKNOWN = 0,
  OXL_FLAVOUR_AOUT = 1,
  OXL_FLAVOUR_COFF = 2,
  OXL_FLAVOUR_ECOFF = 3,
  OXL_FLAVOUR_XCOFF = 4,
  OXL_FLAVOUR_ELF = 5,
  OXL_FLAVOUR_TEKHEX = 6,
  OXL_FLAVOUR_SREC = 7,
  OXL_FLAVOUR_VERILOG = 8,
  OXL_FLAVOUR_IHEX = 9,
  OXL_FLAVOUR_SOM = 10,
  OXL_FLAVOUR_MSDOS = 11,
  OXL_FLAVOUR_EVAX = 12,
  OXL_FLAVOUR_MMO = 13,
  OXL_FLAVOUR_MACH_O = 14,
  OXL_FLAVOUR_PEF = 15,
  OXL_FLAVOUR_PEF_XLIB = 16,
  OXL_FLAVOUR_SYM = 17,
};

enum oxl_byte_order : std::uint32_t {
  OXL_ENDIAN_BIG = 0,
  OXL_ENDIAN_LITTLE = 1,
  OXL_ENDIAN_UNKNOWN = 2,
};

enum oxl_file_kind : std::uint32_t {
  OXL_KIND_UNKNOWN = 0,
  OXL_KIND_OBJECT = 1,
  OXL_KIND_ARCHIVE = 2,
  OXL_KIND_CORE = 3,
  OXL_KIND_COUNT = 4,  // number of kinds; not a kind
};

enum oxl_access_mode : std::uint32_t {
  OXL_ACCESS_NONE = 0,
  OXL_ACCESS_READ = 1,
  OXL_ACCESS_WRITE = 2,
  OXL_ACCESS_BOTH = 3,
};

enum oxl_plugin_state : std::uint32_t {
  OXL_PLUGIN_UNTRIED = 0,
  OXL_PLUGIN_CLAIMED = 1,
  OXL_PLUGIN_CLAIMED_IDLE = 2,
  OXL_PLUGIN_REFUSED = 3,
};

enum oxl_lto_class : std::uint32_t {
  OXL_LTO_UNCLASSIFIED = 0,
  OXL_LTO_PLAIN = 1,
  OXL_LTO_SLIM_IR = 2,
  OXL_LTO_FAT_IR = 3,
  OXL_LTO_MIXED = 4,
};

// Last I/O done on a stream (the host stream needs a seek between a write
// and a read).
enum oxl_last_io : std::uint32_t {
  OXL_LAST_IO_NONE = 0,
  OXL_LAST_IO_READ = 1,
  OXL_LAST_IO_WRITE = 2,
  OXL_LAST_IO_FORCE_SEEK = 3,
};

enum oxl_section_compression_state : std::uint32_t {
  OXL_SECTION_PLAIN = 0,
  OXL_SECTION_COMPRESSED = 1,
  OXL_SECTION_INFLATE_ZLIB = 2,
  OXL_SECTION_INFLATE_ZSTD = 3,
};

enum oxl_compression_kind : std::uint32_t {
  OXL_COMPRESS_NONE = 0,
  OXL_COMPRESS_ZLIB_LEGACY = 2,
  OXL_COMPRESS_ZLIB_ELF = 4,
  OXL_COMPRESS_ZSTD = 8,
  OXL_COMPRESS_UNKNOWN = 16,
};

// Result of applying one relocation.
enum oxl_reloc_status_type : std::uint32_t {
  OXL_RS_DONE = 2,
  OXL_RS_FIELD_OVERFLOW = 3,
  OXL_RS_OUTSIDE_SECTION = 4,
  OXL_RS_PASS_ON = 5,
  OXL_RS_UNSUPPORTED = 6,
  OXL_RS_OTHER_ERROR = 7,
  OXL_RS_SYMBOL_UNDEFINED = 8,
  OXL_RS_RISKY = 9,
};

enum complain_overflow : std::uint32_t {
  OVERFLOW_NOT_CHECKED = 0,
  OVERFLOW_AS_BITFIELD = 1,
  OVERFLOW_AS_SIGNED = 2,
  OVERFLOW_AS_UNSIGNED = 3,
};

// ---------------------------------------------------------------------------
// File flags of a handle
// ---------------------------------------------------------------------------

constexpr flagword OXL_FILE_NO_FLAGS = 0x0;
constexpr flagword OXL_FILE_HAS_RELOCS = 0x1;
constexpr flagword OXL_FILE_EXECUTABLE = 0x2;
constexpr flagword OXL_FILE_HAS_SYMBOLS = 0x10;
constexpr flagword OXL_FILE_DYNAMIC = 0x40;
constexpr flagword OXL_FILE_PAGED = 0x100;
constexpr flagword OXL_FILE_TRADITIONAL = 0x400;
constexpr flagword OXL_FILE_IN_MEMORY = 0x800;
constexpr flagword OXL_FILE_LINKER_MADE = 0x1000;
constexpr flagword OXL_FILE_DETERMINISTIC = 0x2000;
constexpr flagword OXL_FILE_COMPRESS = 0x4000;
constexpr flagword OXL_FILE_DECOMPRESS = 0x8000;
constexpr flagword OXL_FILE_PLUGIN_INPUT = 0x10000;
constexpr flagword OXL_FILE_ELF_CHDR = 0x20000;
constexpr flagword OXL_FILE_CONVERT_COMMON = 0x40000;
constexpr flagword OXL_FILE_USE_STT_COMMON = 0x80000;
constexpr flagword OXL_FILE_ARCHIVE_FULL_PATH = 0x100000;
constexpr flagword OXL_FILE_CLOSED_BY_CACHE = 0x200000;
constexpr flagword OXL_FILE_ZSTD = 0x400000;
constexpr flagword OXL_FILE_NO_SECTION_HEADERS = 0x800000;

// ---------------------------------------------------------------------------
// Section flags
// ---------------------------------------------------------------------------

constexpr flagword SEC_NO_FLAGS = 0x0;
constexpr flagword SEC_OCCUPIES_MEMORY = 0x1;
constexpr flagword SEC_LOADABLE = 0x2;
constexpr flagword SEC_HAS_RELOCS = 0x4;
constexpr flagword SEC_NOT_WRITABLE = 0x8;
constexpr flagword SEC_EXECUTABLE = 0x10;
constexpr flagword SEC_INIT_DATA = 0x20;
constexpr flagword SEC_ZERO_READ = 0x80;
constexpr flagword SEC_FILE_CONTENTS = 0x100;
constexpr flagword SEC_SKIP_LOAD = 0x200;
constexpr flagword SEC_PER_THREAD = 0x400;
constexpr flagword SEC_COMMON_SYMBOLS = 0x1000;
constexpr flagword SEC_DEBUG_INFO = 0x2000;
constexpr flagword SEC_CONTENTS_IN_MEMORY = 0x4000;
constexpr flagword SEC_OMIT_FROM_OUTPUT = 0x8000;
constexpr flagword SEC_ONE_COPY = 0x20000;
constexpr flagword SEC_DUPLICATE_RULE_MASK = 0xc0000;
constexpr flagword SEC_DUPLICATE_DISCARD = 0x0;
constexpr flagword SEC_DUPLICATE_ONE_ONLY = 0x40000;
constexpr flagword SEC_DUPLICATE_SAME_SIZE = 0x80000;
constexpr flagword SEC_DUPLICATE_SAME_CONTENTS = 0xc0000;
constexpr flagword SEC_MADE_BY_LINKER = 0x100000;
constexpr flagword SEC_ALWAYS_KEEP = 0x200000;
constexpr flagword SEC_SMALL_DATA_AREA = 0x400000;
constexpr flagword SEC_MERGE = 0x800000;
constexpr flagword SEC_NUL_TERMINATED_STRINGS = 0x1000000;
constexpr flagword SEC_IS_GROUP = 0x2000000;
constexpr flagword SEC_REVERSED_CONTENTS = 0x4000000;
constexpr flagword SEC_PURE_CODE = 0x8000000;
constexpr flagword SEC_SIZES_IN_OCTETS = 0x40000000;

// ---------------------------------------------------------------------------
// Symbol flags
// ---------------------------------------------------------------------------

constexpr flagword SYM_NO_FLAGS = 0x0;
constexpr flagword SYM_LOCAL = 0x1;
constexpr flagword SYM_GLOBAL = 0x2;
constexpr flagword SYM_DEBUG = 0x4;
constexpr flagword SYM_FUNCTION = 0x8;
constexpr flagword SYM_MAPPING = 0x20;
constexpr flagword SYM_ELF_COMMON = 0x40;
constexpr flagword SYM_WEAK = 0x80;
constexpr flagword SYM_SECTION = 0x100;
constexpr flagword SYM_FROM_COMMON = 0x200;
constexpr flagword SYM_EMIT_IN_PLACE = 0x400;
constexpr flagword SYM_CONSTRUCTOR = 0x800;
constexpr flagword SYM_WARNING = 0x1000;
constexpr flagword SYM_INDIRECT = 0x2000;
constexpr flagword SYM_FILE = 0x4000;
constexpr flagword SYM_DYNAMIC = 0x8000;
constexpr flagword SYM_OBJECT = 0x10000;
constexpr flagword SYM_THREAD_LOCAL = 0x40000;
constexpr flagword SYM_COMPLEX_RELOC = 0x80000;
constexpr flagword SYM_SIGNED_COMPLEX_RELOC = 0x100000;
constexpr flagword SYM_SYNTHETIC = 0x200000;
constexpr flagword SYM_IFUNC = 0x400000;
constexpr flagword SYM_UNIQUE = 0x800000;
constexpr flagword SYM_SECTION_USED = 0x1000000;

// ---------------------------------------------------------------------------
// Relocations and line numbers
// ---------------------------------------------------------------------------

// A howto's hook: (handle, relocation, symbol, contents, input section,
// output handle or NULL, message out) -> status.
typedef oxl_reloc_status_type (*oxl_reloc_hook)(oxl *handle, arelent *reloc, asymbol *symbol,
                                                void *data, asection *input_section,
                                                oxl *output, char **error_message);

// The description of one relocation type.
struct reloc_howto_type {
  std::uint32_t reloc_number;
  std::uint32_t field_octets : 4;        // 0, 1, 2, 3, 4 or 8 bytes
  std::uint32_t value_bits : 7;
  std::uint32_t value_shift : 6;
  std::uint32_t field_lsb : 6;
  std::uint32_t overflow_rule : 2;       // complain_overflow
  std::uint32_t negate_value : 1;
  std::uint32_t is_pc_relative : 1;
  std::uint32_t addend_in_contents : 1;
  std::uint32_t pc_offset_included : 1;
  std::uint32_t install_keeps_addend : 1;
  std::uint32_t : 2;
  std::uint64_t contents_addend_mask;
  std::uint64_t field_mask;
  oxl_reloc_hook reloc_hook;
  const char *reloc_name;
};

// A canonical relocation.
struct arelent {
  asymbol **sym_ptr_ptr;
  oxl_size_type address;     // offset of the field in the section, in addressable units
  oxl_vma addend;
  const reloc_howto_type *howto;
};

// A line-number entry: line 0 names the function's symbol, others an offset.
struct alent {
  union {
    asymbol *sym;
    oxl_vma offset;
  } u;
  unsigned int line_number;
};

// ---------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------

struct asymbol {
  oxl *owner;
  const char *name;   // the address oxl_corrupt_symbol_name marks an unreadable name
  oxl_vma value;      // relative to the section
  flagword flags;
  asection *section;
  union {
    void *p;
    oxl_vma i;
  } udata;
};

// The shared marker stored in place of an unreadable name; compare addresses.
extern const char oxl_corrupt_symbol_name[];

struct oxl_symbol_info {
  oxl_vma value;
  char type;          // class letter
  const char *name;
};

// ---------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------

struct asection {
  const char *name;
  asection *next;
  asection *prev;
  std::uint32_t id;
  std::uint32_t index;
  flagword flags;

  // The 32-bit bit field.
  std::uint32_t vma_set : 1;              // bit 0: the address was set explicitly
  std::uint32_t linker_mark : 1;          // bit 1
  std::uint32_t linker_has_input : 1;     // bit 2: an output section received input
  std::uint32_t gc_mark : 1;              // bit 3: kept by section garbage collection
  std::uint32_t compress_status : 2;      // bits 4-5: oxl_section_compression_state
  std::uint32_t segment_mark : 1;         // bit 6
  std::uint32_t edit_kind : 3;            // bits 7-9: section_edit_kind
  std::uint32_t use_rela_p : 1;           // bit 10: relocations carry explicit addends
  std::uint32_t mmapped_p : 1;            // bit 11: contents are a file mapping
  std::uint32_t symbol_pending : 1;       // bit 12: the section symbol is made on first ask
  // bit 13: the format's record (format_data) is cleared only in part; its
  // format's accessor clears the rest on first use (ELF: elf_section_data)
  std::uint32_t rest_uncleared : 1;
  std::uint32_t : 18;

  oxl_vma vma;
  oxl_vma lma;
  oxl_size_type size;
  oxl_size_type rawsize;
  oxl_size_type compressed_size;
  oxl_vma output_offset;
  asection *output_section;
  arelent *relocation;
  arelent **orelocation;
  std::uint32_t reloc_count;
  std::uint32_t alignment_power;
  file_ptr filepos;
  file_ptr rel_filepos;
  file_ptr line_filepos;
  void *userdata;
  oxl_byte *contents;
  alent *lineno;
  std::uint32_t lineno_count;
  std::uint32_t entsize;
  asection *kept_section;
  file_ptr moving_line_filepos;
  std::int32_t target_index;
  void *format_data;                      // ELF: elf_section_private
  oxl_ctor_chain *constructor_chain;
  oxl *owner;
  asymbol *symbol;
  asymbol **symbol_ptr_ptr;
  oxl_link_order *link_order_head;
  oxl_link_order *link_order_tail;
  // Linker placement: the next input section placed in the same output
  // section; for an output section its last input section, for an input
  // section the previous one.
  asection *map_head;
  asection *map_tail;
};

// section_edit_kind values of asection::edit_kind.
enum section_edit_kind : std::uint32_t {
  SEC_EDIT_PLAIN = 0,
  SEC_EDIT_STABS = 1,
  SEC_EDIT_MERGE = 2,
  SEC_EDIT_EH_FRAME = 3,
  SEC_EDIT_SYMBOLS_ONLY = 4,
  SEC_EDIT_EH_FRAME_ENTRY = 6,
  SEC_EDIT_SFRAME = 7,
};

// The four process-wide standard sections, indexed by id.
enum : std::uint32_t {
  OXL_COM_SECTION_ID = 0,
  OXL_UND_SECTION_ID = 1,
  OXL_ABS_SECTION_ID = 2,
  OXL_IND_SECTION_ID = 3,
  OXL_FIRST_SECTION_ID = 16,
};
extern asection oxl_standard_sections[4];
inline asection *const oxl_com_section_ptr = &oxl_standard_sections[OXL_COM_SECTION_ID];
inline asection *const oxl_und_section_ptr = &oxl_standard_sections[OXL_UND_SECTION_ID];
inline asection *const oxl_abs_section_ptr = &oxl_standard_sections[OXL_ABS_SECTION_ID];
inline asection *const oxl_ind_section_ptr = &oxl_standard_sections[OXL_IND_SECTION_ID];
inline bool oxl_is_abs_section(const asection *s) { return s == oxl_abs_section_ptr; }
inline bool oxl_is_und_section(const asection *s) { return s == oxl_und_section_ptr; }
inline bool oxl_is_ind_section(const asection *s) { return s == oxl_ind_section_ptr; }
inline bool oxl_is_com_section(const asection *s) {
  return s != nullptr && (s->flags & SEC_COMMON_SYMBOLS) != 0;
}
inline bool oxl_is_const_section(const asection *s) {
  return s >= &oxl_standard_sections[0] && s < &oxl_standard_sections[4];
}

// ---------------------------------------------------------------------------
// String-keyed chained hash tables and string tables
// ---------------------------------------------------------------------------

struct oxl_hash_entry {
  oxl_hash_entry *next;
  const char *key;
  std::uint64_t hash;
};

// Makes (entry NULL) or initialises an entry of the user's size.
typedef oxl_hash_entry *(*oxl_hash_entry_ctor)(oxl_hash_entry *entry, oxl_hash_table *table,
                                               const char *key);

struct oxl_hash_table {
  oxl_hash_entry **buckets;
  oxl_hash_entry_ctor newfunc;
  chunk_arena *memory;
  std::uint32_t size;
  std::uint32_t count;
  std::uint32_t entsize;
  std::uint32_t frozen : 1;
  // The table's memory is another's (its handle's arena): releasing the
  // table forgets it and frees nothing (hash_table.cpp).
  std::uint32_t borrows_memory : 1;
  // While a large table holds few chains, their heads live in a small
  // index keyed by bucket number instead of the bucket array, which is then
  // NULL and made on the first growth of the index (hash_table.cpp); NULL
  // once the array exists and for small tables.
  struct oxl_hash_sparse_heads *sparse = nullptr;
  // Entries added by _oxl_hash_defer_add and not entered in their buckets
  // yet, newest first, chained through their next links; every other
  // operation on the table enters them first (hash_table.cpp).
  oxl_hash_entry *deferred = nullptr;
  std::uint32_t deferred_count = 0;  // entries on that list
  // Finds answered from a long deferred list since it was last entered;
  // past a few the list is entered instead. The first of them makes an
  // array of the list's keys for the others (hash_table.cpp), NULL before.
  std::uint32_t deferred_searches = 0;
  struct oxl_hash_deferred_keys *deferred_keys = nullptr;
};

struct strtab_entry {
  oxl_hash_entry root;
  std::int64_t offset;     // -1 while not assigned
  strtab_entry *next;      // insertion order
};

struct oxl_strtab {
  oxl_hash_table table;
  std::uint64_t size;
  strtab_entry *first;
  strtab_entry *last;
  std::uint8_t length_prefix_size;   // 0, 2 or 4
};

// One entry of a handle's section table.
struct section_hash_entry {
  oxl_hash_entry root;
  asection section;
};

// ---------------------------------------------------------------------------
// Architecture descriptions
// ---------------------------------------------------------------------------

struct oxl_arch_descriptor {
  std::int32_t bits_per_word;
  std::int32_t bits_per_address;
  std::int32_t bits_per_byte;
  std::int32_t arch;                 // 0 unknown, 30 ARM
  std::uint64_t mach;
  const char *arch_name;
  const char *printable_name;
  std::int32_t section_align_power;
  bool is_default;
  const oxl_arch_descriptor *(*compatible)(const oxl_arch_descriptor *a,
                                           const oxl_arch_descriptor *b);
  bool (*scan)(const oxl_arch_descriptor *record, const char *text);
  void *(*fill)(oxl_size_type count, bool big_endian, bool code);
  const oxl_arch_descriptor *next;
  std::int32_t max_reloc_offset_into_insn;
};

constexpr std::int32_t OXL_ARCH_UNKNOWN = 0;
constexpr std::int32_t OXL_ARCH_ARM = 30;

// ---------------------------------------------------------------------------
// I/O
// ---------------------------------------------------------------------------

struct oxl_io_ops {
  file_ptr (*read)(oxl *handle, void *buf, file_ptr nbytes);
  file_ptr (*write)(oxl *handle, const void *buf, file_ptr nbytes);
  file_ptr (*tell)(oxl *handle);
  int (*seek)(oxl *handle, file_ptr offset, int whence);
  int (*close)(oxl *handle);
  int (*flush)(oxl *handle);
  int (*stat)(oxl *handle, struct stat *sb);
  // Maps [offset, offset+len) of the stream; gives the address of the
  // first requested byte, or the all-ones pointer when it cannot.
  void *(*map)(oxl *handle, void *addr, std::size_t len, int prot, int flags, file_ptr offset,
               void **map_addr, std::size_t *map_len);
};

// The stream of an in-memory handle. The buffer's capacity is the smallest
// multiple of 128 holding size, and the bytes past size are zero.
struct oxl_memory_file {
  oxl_size_type size;
  oxl_byte *buffer;
};

// Caller callbacks of oxl_open_with_callbacks.
typedef void *(*oxl_open_callback)(oxl *handle, void *open_arg);
typedef file_ptr (*oxl_pread_callback)(oxl *handle, void *cookie, void *buf, file_ptr nbytes,
                                       file_ptr offset);
typedef int (*oxl_close_callback)(oxl *handle, void *cookie);
typedef int (*oxl_stat_callback)(oxl *handle, void *cookie, struct stat *sb);

struct oxl_callback_stream {
  void *cookie;
  oxl_pread_callback pread;
  oxl_close_callback close;
  oxl_stat_callback stat;
  std::uint64_t position;
};

// One parsed archive member header (heap; the member handle holds it).
struct member_header_info {
  char *raw_header;                 // the 60 header bytes (header_copy below)
  oxl_size_type data_size;          // size field minus the BSD 4.4 name length
  oxl_size_type extra_size;         // BSD 4.4 name length, else 0
  char *member_name;
  file_ptr nested_origin;           // origin inside a nested archive, 0 when none
  void *element_cache;              // the archive's member cache holding the member, when cached
  file_ptr cache_key;               // the member's header position
  bool reusable;                    // made by the archive reader with room for a short name
  char header_copy[60];
  // the name bytes and a NUL may follow the record
};

// A handle's build-id: byte count, then the bytes right after the record.
struct oxl_build_id {
  oxl_size_type size;
};
inline oxl_byte *oxl_build_id_bytes(oxl_build_id *id) {
  return reinterpret_cast<oxl_byte *>(id + 1);
}
inline const oxl_byte *oxl_build_id_bytes(const oxl_build_id *id) {
  return reinterpret_cast<const oxl_byte *>(id + 1);
}

// ---------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------

// The handle's 32-bit state word, bit 0 upward.
struct oxl_state_bits {
  std::uint32_t kind : 3;              // oxl_file_kind
  std::uint32_t direction : 2;         // oxl_access_mode
  std::uint32_t last_io : 2;           // oxl_last_io
  std::uint32_t cacheable : 1;
  std::uint32_t target_defaulted : 1;
  std::uint32_t opened_once : 1;
  std::uint32_t mtime_set : 1;
  std::uint32_t no_export : 1;
  std::uint32_t output_begun : 1;
  std::uint32_t has_armap : 1;
  std::uint32_t is_thin_archive : 1;
  std::uint32_t no_element_cache : 1;
  std::uint32_t : 1;
  std::uint32_t link_output : 1;
  std::uint32_t linker_input : 1;
  std::uint32_t plugin_state : 2;      // oxl_plugin_state
  std::uint32_t lto_output : 1;
  std::uint32_t warned : 1;
  std::uint32_t lto_class : 3;         // oxl_lto_class
  std::uint32_t pinned : 1;
  std::uint32_t file_view_tried : 1;   // a whole-file view was attempted
  std::uint32_t file_view_lent : 1;    // the view's memory belongs to the caller that filled it
  std::uint32_t sections_mapped : 1;   // a section's contents were given a mapping of their own
  // A section whose name begins ".gnu" was made or renamed so: the names
  // that mark an LTO object are of that family, and a file with none of
  // them is classified without a walk over its sections. Never cleared, so
  // that sections put back by a failed detection are covered too; see
  // oxl_note_section_name.
  std::uint32_t gnu_section_named : 1;
  std::uint32_t : 1;
};
static_assert(sizeof(oxl_state_bits) == 4, "the state word is 32 bits");

struct oxl {
  const char *filename;
  const oxl_target_ops *xvec;
  void *iostream;
  const oxl_io_ops *iovec;
  oxl *lru_newer;                 // open-file cache ring
  oxl *lru_older;
  std::uint64_t where;            // stream position as last set or read
  std::int64_t mtime;
  std::uint32_t id;
  flagword flags;
  oxl_state_bits state;
  std::uint64_t origin;           // start of this member's bytes inside its container
  std::uint64_t proxy_origin;     // the member header's position inside its archive
  oxl_hash_table section_htab;
  asection *sections;             // first section
  asection *section_last;
  asection *object_only_section;
  std::uint32_t section_count;
  std::int32_t plugin_fd;
  std::uint32_t plugin_fd_users;
  std::uint64_t alloc_size;       // bytes allocated from the arena so far
  oxl_vma start_address;
  asymbol **outsymbols;
  std::uint32_t symcount;
  const oxl_arch_descriptor *arch_info;
  std::uint64_t cached_size;      // 0 not asked, 1 unknown or empty, else the size
  member_header_info *member_header;
  oxl *my_archive;                // parent archive, NULL for a top-level file
  oxl *archive_next;              // member chain of an archive being written or walked
  oxl *archive_head;
  oxl *nested_archives;
  oxl *link_next;                 // next input of a link
  void *format_data;              // owned by the target vector (ELF: elf_file_data)
  void *usrdata;                  // for callers
  chunk_arena *memory;
  oxl_build_id *build_id;
  struct oxl_mmap_page *mmap_pages;
  // The link symbol table of a link output, kept apart from link_next.
  oxl_link_hash_table *link_hash;
  // The handle a plugin made for a claimed member.
  oxl *plugin_handle;
  // A file opened by name for reading only is read from a view of the whole
  // file (the open-file cache's read path); NULL when it is not.
  const oxl_byte *file_view;
  std::uint64_t file_view_size;
  // The input an output's section contents are copied from: large stores
  // of bytes that lie in that input's file view are copied from its file
  // to this one by the kernel (oxl_set_contents_source); NULL otherwise.
  oxl *contents_source;
  // An archive walked through a mapping of its file: the bytes at
  // positions [walk_span_start, walk_span_end) of the file lie at
  // walk_span + position and may be read in place now (the walk's window,
  // or the whole mapping); walk_span is NULL when there are none.
  const oxl_byte *walk_span;
  std::uint64_t walk_span_start;
  std::uint64_t walk_span_end;
};

inline oxl_file_kind oxl_handle_kind(const oxl *handle) {
  return static_cast<oxl_file_kind>(handle->state.kind);
}
inline bool oxl_handle_reads(const oxl *handle) { return (handle->state.direction & 1) != 0; }
inline bool oxl_handle_writes(const oxl *handle) { return (handle->state.direction & 2) != 0; }
inline elf_file_data *oxl_elf_data(const oxl *handle) {
  return static_cast<elf_file_data *>(handle->format_data);
}

// ---------------------------------------------------------------------------
// Target vectors
// ---------------------------------------------------------------------------

typedef void (*oxl_cleanup)(oxl *handle);

struct oxl_target_ops {
  const char *name;
  oxl_flavour flavour;
  oxl_byte_order byteorder;
  oxl_byte_order header_byteorder;
  flagword object_flags;
  flagword section_flags;
  char symbol_leading_char;
  char ar_pad_char;
  std::uint8_t ar_max_namelen;
  std::uint8_t match_priority;
  std::uint8_t keep_unused_section_symbols;

  // 1. Data byte order.
  std::uint64_t (*get_u64)(const void *);
  std::int64_t (*get_s64)(const void *);
  void (*put_64)(std::uint64_t, void *);
  std::uint64_t (*get_u32)(const void *);
  std::int64_t (*get_s32)(const void *);
  void (*put_32)(std::uint64_t, void *);
  std::uint64_t (*get_u16)(const void *);
  std::int64_t (*get_s16)(const void *);
  void (*put_16)(std::uint64_t, void *);
  // 2. Header byte order.
  std::uint64_t (*hdr_get_u64)(const void *);
  std::int64_t (*hdr_get_s64)(const void *);
  void (*hdr_put_64)(std::uint64_t, void *);
  std::uint64_t (*hdr_get_u32)(const void *);
  std::int64_t (*hdr_get_s32)(const void *);
  void (*hdr_put_32)(std::uint64_t, void *);
  std::uint64_t (*hdr_get_u16)(const void *);
  std::int64_t (*hdr_get_s16)(const void *);
  void (*hdr_put_16)(std::uint64_t, void *);

  // 3.-5. By kind: unknown, object, archive, core.
  oxl_cleanup (*probe_format[OXL_KIND_COUNT])(oxl *);
  bool (*init_format_data[OXL_KIND_COUNT])(oxl *);
  bool (*write_output[OXL_KIND_COUNT])(oxl *);

  // 6.
  bool (*release_on_close)(oxl *);
  bool (*drop_cached_info)(oxl *);
  bool (*on_new_section)(oxl *, asection *);
  bool (*read_section_contents)(oxl *, asection *, void *buffer, file_ptr offset,
                                oxl_size_type count);

  // 7. Private data.
  bool (*copy_private_file_data)(oxl *ihandle, oxl *ohandle);
  bool (*merge_private_file_data)(oxl *ihandle, oxl_link_info *info);
  bool (*init_output_section_data)(oxl *ihandle, asection *isec, oxl *ohandle, asection *osec,
                                   oxl_link_info *info);
  bool (*copy_private_section_fields)(oxl *ihandle, asection *isec, oxl *ohandle, asection *osec);
  bool (*copy_private_symbol_fields)(oxl *ihandle, asymbol *isym, oxl *ohandle, asymbol *osym);
  bool (*copy_private_headers)(oxl *ihandle, oxl *ohandle);
  bool (*set_format_flags)(oxl *, flagword);
  bool (*print_private_file_data)(oxl *, void *stream);

  // 8. Core files.
  char *(*core_command_line)(oxl *);
  int (*core_signal_number)(oxl *);
  bool (*core_matches_program)(oxl *core, oxl *program);
  int (*core_process_id)(oxl *);

  // 9. Archives.
  bool (*read_archive_index)(oxl *);
  bool (*read_long_name_table)(oxl *);
  bool (*build_long_name_table)(oxl *, char **table, oxl_size_type *table_size,
                                const char **member_name);
  void (*store_member_name)(oxl *, const char *filename, char *header);
  bool (*write_archive_index)(oxl *archive, unsigned int string_size, archive_map_entry *map,
                              unsigned int count, int long_name_size);
  void *(*read_member_header)(oxl *);   // member_header_info *
  bool (*write_member_header)(oxl *archive, oxl *member);
  oxl *(*open_next_member)(oxl *archive, oxl *previous);
  oxl *(*open_member_at_index)(oxl *archive, long index);
  int (*stat_member)(oxl *member, struct stat *sb);
  bool (*refresh_index_timestamp)(oxl *);

  // 10. Symbols.
  long (*symtab_storage_size)(oxl *);
  long (*read_symbol_table)(oxl *, asymbol **);
  asymbol *(*new_symbol)(oxl *);
  void (*print_symbol_entry)(oxl *, void *stream, asymbol *, int how);
  void (*symbol_info)(oxl *, asymbol *, oxl_symbol_info *);
  const char *(*symbol_version_text)(oxl *, asymbol *, bool base_only, bool *hidden);
  bool (*is_local_label)(oxl *, const char *name);
  bool (*is_special_symbol)(oxl *, asymbol *);
  alent *(*symbol_line_numbers)(oxl *, asymbol *);
  bool (*nearest_source_line)(oxl *, asymbol **symbols, asection *, oxl_vma offset,
                              const char **file, const char **function, unsigned int *line,
                              unsigned int *discriminator);
  bool (*nearest_source_line_alt)(oxl *, const char *alt_filename, asymbol **symbols,
                                  asection *, oxl_vma offset, const char **file,
                                  const char **function, unsigned int *line,
                                  unsigned int *discriminator);
  bool (*symbol_source_line)(oxl *, asymbol **symbols, asymbol *symbol, const char **file,
                             unsigned int *line);
  bool (*inlining_caller_info)(oxl *, const char **file, const char **function,
                               unsigned int *line);
  asymbol *(*new_debug_symbol)(oxl *, void *ptr, unsigned long size);
  long (*read_compact_symbols)(oxl *, bool dynamic, void **minisyms, unsigned int *size);
  asymbol *(*compact_symbol_to_symbol)(oxl *, bool dynamic, const void *minisym,
                                       asymbol *scratch);

  // 11. Relocations.
  long (*relocs_storage_size)(oxl *, asection *);
  long (*read_section_relocs)(oxl *, asection *, arelent **relocs, asymbol **symbols);
  void (*set_section_relocs)(oxl *, asection *, arelent **relocs, unsigned int count);
  const reloc_howto_type *(*howto_for_code)(oxl *, oxl_reloc_code code);
  const reloc_howto_type *(*howto_for_name)(oxl *, const char *name);

  // 12. Writing.
  bool (*set_architecture)(oxl *, int arch, std::uint64_t mach);
  bool (*write_section_contents)(oxl *, asection *, const void *data, file_ptr offset,
                                 oxl_size_type count);

  // 13. Linking.
  int (*header_size)(oxl *, oxl_link_info *);
  oxl_byte *(*relocated_section_contents)(oxl *, oxl_link_info *, oxl_link_order *,
                                          oxl_byte *data, bool relocatable, asymbol **symbols);
  bool (*relax_one_section)(oxl *, asection *, oxl_link_info *, bool *again);
  oxl_link_hash_table *(*new_link_hash_table)(oxl *);
  bool (*add_link_symbols)(oxl *, oxl_link_info *);
  void (*symbols_only_input)(asection *, oxl_link_info *);
  void (*copy_hash_symbol_type)(oxl *, oxl_link_hash_entry *to, oxl_link_hash_entry *from);
  bool (*perform_final_link)(oxl *, oxl_link_info *);
  bool (*may_split_section)(oxl *, asection *);
  bool (*check_link_relocs)(oxl *, oxl_link_info *);
  bool (*collect_unused_sections)(oxl *, oxl_link_info *);
  bool (*match_section_flags)(oxl_link_info *, oxl_section_flag_info *, asection *);
  bool (*merge_like_sections)(oxl *, oxl_link_info *);
  bool (*is_section_group)(oxl *, const asection *);
  const char *(*section_group_name)(oxl *, const asection *);
  bool (*discard_section_group)(oxl *, asection *);
  bool (*handle_duplicate_section)(oxl *, asection *, oxl_link_info *);
  bool (*allocate_common_symbol)(oxl *, oxl_link_info *, oxl_link_hash_entry *);
  void (*hide_link_symbol)(oxl *, oxl_link_info *, oxl_link_hash_entry *);
  oxl_link_hash_entry *(*provide_start_stop_symbol)(oxl_link_info *, const char *name,
                                                    asection *);

  // 14. Dynamic symbols and relocations.
  long (*dynsym_storage_size)(oxl *);
  long (*read_dynamic_symbols)(oxl *, asymbol **);
  long (*make_synthetic_symbols)(oxl *, long symcount, asymbol **syms, long dynsymcount,
                                 asymbol **dynsyms, asymbol **ret);
  long (*dynreloc_storage_size)(oxl *);
  long (*read_dynamic_relocs)(oxl *, arelent **relocs, asymbol **symbols);

  // 15.
  const oxl_target_ops *other_endian_target;
  const void *format_backend_data;   // ELF: const elf_backend_data *
};

// ---------------------------------------------------------------------------
// Errors and messages
// ---------------------------------------------------------------------------

oxl_error_type oxl_last_error();
void oxl_set_error(oxl_error_type code);
void oxl_set_input_error(oxl *handle, oxl_error_type code);
char *oxl_format_thread_message(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
const char *oxl_error_text(oxl_error_type code);
void oxl_print_error_line(const char *prefix);
void oxl_clear_thread_error();

typedef void (*oxl_error_handler)(const char *format, va_list ap);
typedef void (*oxl_assertion_handler)(const char *format, ...);
// printf-like; returns the characters written or -1 to stop the engine.
typedef int (*oxl_print_callback)(void *stream, const char *format, ...);

// The library's reporter; formats with %pA (section) and %pB (handle).
// Cold: a message is the rare way out of a reader's path, so the compiler
// keeps the code that reports it away from the code that runs for every
// section and file.
[[gnu::cold]] void _oxl_emit_message(const char *format, ...);
oxl_error_handler oxl_install_message_handler(oxl_error_handler handler);
oxl_assertion_handler oxl_install_assertion_handler(oxl_assertion_handler handler);
void oxl_set_message_prefix_name(const char *name);
const char *oxl_message_prefix_name();
void oxl_print_prefixed_message(oxl_print_callback callback, void *stream, const char *format,
                                va_list ap);
void _oxl_doprnt(oxl_print_callback callback, void *stream, const char *format, va_list ap);
void oxl_default_message_handler(const char *format, va_list ap);
void oxl_default_assertion_handler(const char *format, ...);

struct oxl_captured_message {
  oxl_captured_message *next;
  // the NUL-terminated text follows the record
};
inline char *oxl_captured_message_text(oxl_captured_message *m) {
  return reinterpret_cast<char *>(m + 1);
}

struct oxl_message_capture {
  oxl *handle;
  const oxl_target_ops *target;   // the all-ones value until the first message
  oxl_captured_message *first;
  oxl_message_capture *next;
};
// The all-ones values used by capture (drop messages) and by the head node.
inline oxl_message_capture *const OXL_CAPTURE_DROP =
    reinterpret_cast<oxl_message_capture *>(~std::uintptr_t{0});
inline const oxl_target_ops *const OXL_NO_TARGET_YET =
    reinterpret_cast<const oxl_target_ops *>(~std::uintptr_t{0});

oxl_message_capture *_oxl_begin_message_capture(oxl_message_capture *head);
void _oxl_end_message_capture(oxl_message_capture *previous);
void flush_captured_messages(oxl_message_capture *list, const oxl_target_ops *target);

[[gnu::cold]] void _oxl_report_assertion(const char *file, int line);
[[noreturn, gnu::cold]] void _oxl_fatal_internal_error(const char *file, int line, const char *function);

constexpr int OXL_INIT_MAGIC = 272;
constexpr const char *OXL_RELEASE_TEXT = "(Kov Marlwood) 2.44";
int oxl_initialize();

typedef bool (*oxl_lock_fn)(void *data);
bool oxl_install_lock_hooks(oxl_lock_fn lock, oxl_lock_fn unlock, void *data);
bool oxl_locking_enabled();
bool oxl_take_lock();
bool oxl_release_lock();

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

oxl *_oxl_handle_create();
oxl *_oxl_member_handle_create(oxl *parent);
void _oxl_handle_destroy(oxl *handle);
oxl *oxl_open_path(const char *path, const char *target, const char *mode, int fd);
oxl *oxl_open_for_read(const char *path, const char *target);
oxl *oxl_fdopenr(const char *path, const char *target, int fd);
oxl *oxl_descriptor_open_write(const char *path, const char *target, int fd);
oxl *oxl_stream_open_read(const char *path, const char *target, FILE *stream);
oxl *oxl_open_with_callbacks(const char *path, const char *target, oxl_open_callback open_fn,
                             void *open_arg, oxl_pread_callback pread_fn,
                             oxl_close_callback close_fn, oxl_stat_callback stat_fn);
oxl *oxl_open_for_write(const char *path, const char *target);
oxl *oxl_make_empty_handle(const char *name, const oxl *templ);
bool oxl_switch_to_memory_output(oxl *handle);
// Holds what is written to an output opened by name in memory, and writes
// the file whole when the handle is closed; false (and nothing changed)
// for any other handle.
bool oxl_hold_output_until_close(oxl *handle);
// Called once as a held output is closed, with the whole image just before
// it is written: the function may change bytes in place (the file gets
// what it leaves), and false from it fails the close with nothing written.
typedef bool (*oxl_held_output_finisher)(oxl_byte *bytes, oxl_size_type size, void *context);
// Gives a held output the function its close calls; false for any other
// handle.
bool oxl_finish_held_output_with(oxl *handle, oxl_held_output_finisher finisher, void *context);
// A held output's image gets room for its first `size` bytes now, so that
// writes below that never move it; false for any other handle or when
// memory is short (nothing is reported: the image grows as it would).
bool oxl_reserve_held_output(oxl *handle, oxl_size_type size);
// Writes count bytes at pos as oxl_write_bytes would, and, when the output
// is held and the bytes lie in its reserved room, returns where they are in
// the image: the caller may then change them there (relocate them in
// place) instead of writing them again.  The image is pinned until
// oxl_unpin_held_output: a write that would move it fails meanwhile.  NULL
// when the bytes could not be placed so (not held, outside the room, or
// the write failed): the caller then goes its usual way.
oxl_byte *oxl_write_held_output_in_place(oxl *handle, file_ptr pos, const void *bytes, oxl_size_type count);
void oxl_unpin_held_output(oxl *handle);
// Names the input whose section contents an output is a copy of: a store
// of many bytes that lie in the input's file view is then copied from its
// file by the kernel, where the bytes would otherwise pass through the
// process twice. The input must stay open until the output is closed.
void oxl_set_contents_source(oxl *ohandle, oxl *ihandle);
// Forwards to the ELF back end's image-from-memory hook.
oxl *oxl_image_from_memory(const oxl *templ, oxl_vma ehdr_vma, oxl_size_type size,
                           oxl_vma *loadbase,
                           int (*read_memory)(oxl_vma vma, oxl_byte *buf, oxl_size_type len));
const char *oxl_rename_handle(oxl *handle, const char *name);
bool oxl_make_format(oxl *handle, oxl_file_kind kind);
const char *oxl_format_kind_name(oxl_file_kind kind);
bool oxl_close_handle(oxl *handle);
bool oxl_close_handle_no_write(oxl *handle);
bool _oxl_generic_drop_cached_info(oxl *handle);
bool oxl_reopen_as_input(oxl *handle);
char *oxl_dump_object_only_section(oxl *handle);

// ---------------------------------------------------------------------------
// Target vectors and the registry
// ---------------------------------------------------------------------------

// The registry in probe order, ending with NULL.
extern const oxl_target_ops *const registered_targets[];
extern const oxl_target_ops *oxl_default_target;

const oxl_target_ops *oxl_lookup_target_name(const char *name);
bool oxl_choose_default_target(const char *name);
const oxl_target_ops *oxl_resolve_target(const char *name, oxl *handle);
bool oxl_target_details(const char *name, oxl *handle, bool *is_bigendian, int *underscoring,
                        const char **def_target_arch);
const char **oxl_list_target_names();
const oxl_target_ops *oxl_each_target(bool (*predicate)(const oxl_target_ops *, void *),
                                      void *data);
const char *oxl_flavour_name(oxl_flavour flavour);

// The registry that format detection walks; tests install their own.
// NULL restores the built-in one.
void _oxl_set_probe_registry(const oxl_target_ops *const *registry);
const oxl_target_ops *const *_oxl_probe_registry();
// Whether plugins have been loaded (the plugin vector is then skipped).
extern bool _oxl_plugins_loaded;

// Generic slot fillers.
oxl_cleanup _oxl_probe_wrong_format(oxl *handle);
bool _oxl_refuse_operation(oxl *handle);
bool _oxl_refuse_link_step(oxl *handle, oxl_link_info *info);
bool _oxl_answer_true(oxl *handle);
bool _oxl_answer_false(oxl *handle, asymbol *sym);
bool _oxl_merge_private_nothing(oxl *ihandle, oxl_link_info *info);
bool _oxl_copy_private_nothing(oxl *ihandle, oxl *ohandle);
bool _oxl_set_flags_nothing(oxl *handle, flagword flags);
bool _oxl_copy_section_private_nothing(oxl *ihandle, asection *isec, oxl *ohandle, asection *osec);
bool _oxl_copy_symbol_private_nothing(oxl *ihandle, asymbol *isym, oxl *ohandle, asymbol *osym);
bool _oxl_print_private_nothing(oxl *handle, void *stream);
bool _oxl_init_section_private_nothing(oxl *ihandle, asection *isec, oxl *ohandle, asection *osec,
                                       oxl_link_info *info);
void *_oxl_archiveless_member_header(oxl *handle);
long _oxl_symless_size(oxl *handle);
long _oxl_refuse_count(oxl *handle);
long _oxl_relocless_size(oxl *handle, asection *sec);
long _oxl_relocless_read(oxl *handle, asection *sec, arelent **relocs, asymbol **symbols);
void _oxl_relocless_set(oxl *handle, asection *sec, arelent **relocs, unsigned int count);
bool _oxl_coreless_matches(oxl *core, oxl *program);
char *_oxl_coreless_command(oxl *handle);
int _oxl_coreless_signal(oxl *handle);
int _oxl_coreless_pid(oxl *handle);
bool _oxl_generic_is_section_group(oxl *handle, const asection *sec);
const char *_oxl_generic_section_group_name(oxl *handle, const asection *sec);
bool _oxl_generic_discard_section_group(oxl *handle, asection *sec);
void _oxl_cleanup_nothing(oxl *handle);
void _oxl_do_nothing(oxl *handle);
// The five members no vector refers to.
long _oxl_answer_zero_long(oxl *handle);
int _oxl_answer_zero_int(oxl *handle);
oxl_vma _oxl_answer_zero_vma(oxl *handle);
void _oxl_answer_nothing(oxl *handle);
void *_oxl_refuse_pointer(oxl *handle);

// Formats without relocations, dynamic relocations or links.
const reloc_howto_type *_oxl_relocless_howto_for_code(oxl *handle, oxl_reloc_code code);
const reloc_howto_type *_oxl_relocless_howto_for_name(oxl *handle, const char *name);
long _oxl_dynless_read_dynamic_relocs(oxl *handle, arelent **relocs, asymbol **symbols);
int _oxl_linkless_header_size(oxl *handle, oxl_link_info *info);
bool _oxl_linkless_relax_one_section(oxl *handle, asection *sec, oxl_link_info *info,
                                     bool *again);
oxl_byte *_oxl_linkless_relocated_section_contents(oxl *handle, oxl_link_info *info,
                                                   oxl_link_order *order, oxl_byte *data,
                                                   bool relocatable, asymbol **symbols);
bool _oxl_linkless_match_section_flags(oxl_link_info *info, oxl_section_flag_info *flags,
                                       asection *sec);
bool _oxl_linkless_is_section_group(oxl *handle, const asection *sec);
const char *_oxl_linkless_section_group_name(oxl *handle, const asection *sec);
bool _oxl_linkless_discard_section_group(oxl *handle, asection *sec);
oxl_link_hash_table *_oxl_linkless_new_link_hash_table(oxl *handle);
void _oxl_linkless_symbols_only_input(asection *sec, oxl_link_info *info);
void _oxl_linkless_copy_hash_symbol_type(oxl *handle, oxl_link_hash_entry *to,
                                         oxl_link_hash_entry *from);
bool _oxl_linkless_may_split_section(oxl *handle, asection *sec);
bool _oxl_linkless_handle_duplicate_section(oxl *handle, asection *sec, oxl_link_info *info);
bool _oxl_linkless_allocate_common_symbol(oxl *handle, oxl_link_info *info,
                                          oxl_link_hash_entry *h);
oxl_link_hash_entry *_oxl_linkless_provide_start_stop_symbol(oxl_link_info *info,
                                                             const char *name, asection *sec);

// ---------------------------------------------------------------------------
// Format detection
// ---------------------------------------------------------------------------

// A snapshot of a handle taken before a probe. In use while `marker` is set.
struct oxl_saved_state {
  void *marker;
  oxl_size_type alloc_size_at_marker;  // the handle's alloc_size just after the marker was taken
  void *format_data;
  flagword flags;
  const oxl_io_ops *iovec;
  void *iostream;
  const oxl_arch_descriptor *arch_info;
  oxl_build_id *build_id;
  oxl_cleanup cleanup;
  asection *sections;
  asection *section_last;
  std::uint32_t section_count;
  std::uint32_t section_id;
  std::uint32_t symcount;
  bool warned;
  oxl_vma start_address;
  oxl_hash_table section_htab;
};

bool oxl_recognize_format(oxl *handle, oxl_file_kind kind);
bool oxl_recognize_format_listing(oxl *handle, oxl_file_kind kind, char ***matching);
bool oxl_save_handle_state(oxl *handle, oxl_saved_state *saved, oxl_cleanup cleanup);
void oxl_reset_for_probe(oxl *handle, std::uint32_t section_id, oxl_saved_state *saved,
                         oxl_cleanup cleanup);
oxl_cleanup oxl_restore_handle_state(oxl *handle, oxl_saved_state *saved);
void oxl_discard_saved_state(oxl *handle, oxl_saved_state *saved);
void oxl_classify_lto_content(oxl *handle);

// ---------------------------------------------------------------------------
// File I/O
// ---------------------------------------------------------------------------

file_ptr oxl_read_bytes(void *buf, oxl_size_type count, oxl *handle);
// The next count bytes of the handle where they lie, the position moved
// past them as a read of them would, when the handle is read from memory
// that can be shown (an archive member of a walk through the archive's
// mapping); NULL, with nothing changed, otherwise and whenever a read of
// them would come back short or fail: the caller then reads them. The
// bytes are for use at once, before the next read of the file.
const oxl_byte *oxl_read_in_place(oxl *handle, oxl_size_type count);
// The count bytes at position, as oxl_move_to to it and oxl_read_in_place
// would give them, in one call; NULL, with the position unchanged, when
// they cannot be shown there: the caller then moves and reads.
const oxl_byte *oxl_read_in_place_at(oxl *handle, file_ptr position, oxl_size_type count);
// A hint that the count bytes at position are to be read soon: where they
// could be shown in place, the processor is asked to fetch them. Nothing
// is read, and the position and every other state stay as they were.
void oxl_prefetch_in_place_at(oxl *handle, file_ptr position, oxl_size_type count);
file_ptr oxl_write_bytes(const void *buf, oxl_size_type count, oxl *handle);
int oxl_move_to(oxl *handle, file_ptr position, int whence);
file_ptr oxl_position(oxl *handle);
int oxl_flush_output(oxl *handle);
int oxl_stat_file(oxl *handle, struct stat *sb);
std::int64_t oxl_file_mtime(oxl *handle);
oxl_size_type oxl_underlying_size(oxl *handle);
oxl_size_type _oxl_readable_size_asked(oxl *handle);
// The most a read of the handle can give: a member's size, or the file's
// when it is not a member. Every bounds check of a member's reader asks,
// so a member of an ordinary archive whose size is known (neither a
// compressed member nor one of an archive being written) is answered
// inline.
inline oxl_size_type oxl_readable_size(oxl *handle) {
  const oxl *archive = handle->my_archive;
  const member_header_info *header = handle->member_header;
  if (archive != nullptr && header != nullptr && !archive->state.is_thin_archive && archive->cached_size > 1 &&
      (archive->state.direction & 2) == 0 &&
      (header->raw_header == nullptr || header->raw_header[58] != 'Z' || header->raw_header[59] != '\n'))
    return archive->cached_size < header->data_size ? archive->cached_size : header->data_size;
  return _oxl_readable_size_asked(handle);
}
void *oxl_map_range(oxl *handle, void *addr, std::size_t len, int prot, int flags,
                    file_ptr offset, void **map_addr, std::size_t *map_len);
file_ptr host_ftell(FILE *stream);
int host_fseek(FILE *stream, file_ptr offset, int whence);
FILE *host_fopen_cloexec(const char *path, const char *mode);
std::int64_t oxl_timestamp_now(std::int64_t when);

extern const oxl_io_ops oxl_memory_io_ops;
extern const oxl_io_ops oxl_callback_io_ops;
extern const oxl_io_ops oxl_cache_io_ops;

// ---------------------------------------------------------------------------
// Open-file cache
// ---------------------------------------------------------------------------

enum cache_flag : unsigned int {
  cache_normal = 0,
  cache_skip_reopen = 1,
  cache_skip_reposition = 2,
  cache_ignore_reposition_error = 4,
};

bool oxl_cache_enter(oxl *handle);
bool oxl_cache_release_file(oxl *handle);
bool oxl_cache_release_all();
bool oxl_cache_pin_file(oxl *handle, bool pin, bool *previous);
FILE *oxl_cache_lookup_worker(oxl *handle, unsigned int flags);
std::uint32_t oxl_cache_open_count();
FILE *oxl_cache_open_file(oxl *handle);
int oxl_cache_limit();
void *cache_bmmap(oxl *handle, void *addr, std::size_t len, int prot, int flags, file_ptr offset,
                  void **map_addr, std::size_t *map_len);

// ---------------------------------------------------------------------------
// Sections
// ---------------------------------------------------------------------------

extern std::uint32_t _oxl_section_id;   // next section id (rolled back by detection)

oxl_hash_entry *_oxl_section_entry_new(oxl_hash_entry *entry, oxl_hash_table *table,
                                       const char *key);
asection *oxl_find_section(oxl *handle, const char *name);
asection *oxl_find_next_section_named(oxl *handle, asection *sec);
asection *oxl_find_linker_made_section(oxl *handle, const char *name);
asection *oxl_find_section_if(oxl *handle, const char *name,
                              bool (*predicate)(oxl *, asection *, void *), void *data);
asection *oxl_first_section_where(oxl *handle, bool (*predicate)(oxl *, asection *, void *),
                                  void *data);
void oxl_map_over_sections(oxl *handle, void (*function)(oxl *, asection *, void *), void *data);
char *oxl_get_unique_section_name(oxl *handle, const char *templat, int *count);
asection *oxl_make_new_section_with_flags(oxl *handle, const char *name, flagword flags);
asection *oxl_make_new_section(oxl *handle, const char *name);
asection *oxl_make_section_always_with_flags(oxl *handle, const char *name, flagword flags);
asection *oxl_make_section_always(oxl *handle, const char *name);
// oxl_make_section_always for a reader that gives each section a record of
// its own: format_data points to data_size bytes made in one block with
// the section, the first cleared_size (at most data_size) of them zeroed
// (the owner of the rest sets or clears it, and the hook looks at none of
// it), before the target's new-section hook runs (a hook that finds
// format_data set keeps it), and the section's symbol is pending, to be
// made on first ask, unless the hook makes it at once.
// The caller notes the name (oxl_note_section_name) itself, where it looks
// at the name anyway: every other maker of sections notes it for its caller.
asection *_oxl_make_section_with_data(oxl *handle, const char *name, std::size_t data_size,
                                      std::size_t cleared_size);
// The bytes of one block for _oxl_make_section_with_data, and room for
// COUNT of them in one piece of the memory the handle's section table
// makes its entries in, freed with them (NULL,
// with the error code set, when memory is short). A reader that knows how
// many sections it will make takes them so, and its records fill the piece
// end to end instead of leaving the tail of every arena chunk that does
// not hold one more.
std::size_t _oxl_section_block_size(std::size_t data_size);
void *_oxl_section_blocks(oxl *handle, std::size_t count, std::size_t data_size);
// Sets the handle's gnu_section_named bit when NAME, a section's name,
// begins ".gnu". Every path that makes a section or gives one a name
// calls it (or does the same), so the bit's absence means no section of
// the handle has such a name.
inline void oxl_note_section_name(oxl *handle, const char *name) {
  if (name[0] == '.' && name[1] == 'g' && name[2] == 'n' && name[3] == 'u') handle->state.gnu_section_named = 1;
}
asection *oxl_get_or_make_section(oxl *handle, const char *name);
bool oxl_assign_section_flags(asection *sec, flagword flags);
void oxl_change_section_name(asection *sec, const char *name);
bool oxl_assign_section_size(asection *sec, oxl_size_type size);
bool _oxl_generic_on_new_section(oxl *handle, asection *sec);
// The section's own symbol, made on this first ask for a section whose
// symbol was left pending when it was made (sections read from an ELF
// file's headers); NULL when none could be made.
asymbol *oxl_section_symbol(asection *sec);
// The address through which relocations refer to that symbol, or NULL.
asymbol **oxl_section_symbol_ptr(asection *sec);
void oxl_reset_section_list(oxl *handle);
// Takes one section out of the handle's section list and count; the
// section itself is left as it is, unlinked.
void oxl_unlink_section(oxl *handle, asection *sec);
bool oxl_fetch_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                oxl_size_type count);
bool oxl_store_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                oxl_size_type count);
bool oxl_malloc_and_get_section(oxl *handle, asection *sec, oxl_byte **buf);
bool oxl_section_size_exceeds_file(oxl *handle, asection *sec);
// Whole contents, decompressed; with *buf NULL a heap buffer the caller frees.
bool oxl_read_full_section(oxl *handle, asection *sec, oxl_byte **buf);
// A section's readable bytes as they lie in the whole-file view of the
// file that holds them; NULL when the section is not read as a plain
// range of that file (compressed, in memory, read by another reader, no
// view, or not wholly inside the file), and then it is read as usual.
const oxl_byte *oxl_section_bytes_in_view(oxl *handle, const asection *sec);
// The size bytes at file position start of a handle that only reads, as
// they lie in that view; NULL where a read of them is not so answered
// (no view, outside a member or the file), and then they are read as usual.
const oxl_byte *oxl_bytes_in_view(oxl *handle, std::uint64_t start, oxl_size_type size);
// The same range in place where the handle's reading finds it (a walked
// archive's mapping), the file position left where reading it would leave
// it: what oxl_read_full_section would read of such a section. NULL when
// it is not there, and then it is read as usual.
const oxl_byte *oxl_section_bytes_in_place(oxl *handle, asection *sec);

inline oxl_size_type oxl_section_readable_size(const oxl *handle, const asection *sec) {
  if (sec->rawsize == 0 || (handle != nullptr && handle->state.direction == OXL_ACCESS_WRITE))
    return sec->size;
  return sec->rawsize;
}

// ---------------------------------------------------------------------------
// Architectures
// ---------------------------------------------------------------------------

extern const oxl_arch_descriptor oxl_unknown_arch;
// The ARM records (29, chained through `next`), defined by the ARM back end.
extern const oxl_arch_descriptor arm_arch_rows[];
// The head of the list of known architectures (the ARM records).
const oxl_arch_descriptor *oxl_arch_list();

const oxl_arch_descriptor *oxl_find_arch_record(int arch, std::uint64_t mach);
bool oxl_select_arch_mach(oxl *handle, int arch, std::uint64_t mach);
const char *oxl_arch_mach_label(int arch, std::uint64_t mach);
unsigned int oxl_arch_mach_bytes_per_unit(int arch, std::uint64_t mach);
unsigned int oxl_bytes_per_unit(const oxl *handle, const asection *sec);
const oxl_arch_descriptor *oxl_find_arch_by_string(const char *text);
const char **oxl_list_arch_names();
const oxl_arch_descriptor *oxl_pick_compatible_arch(const oxl *a, const oxl *b,
                                                    bool accept_unknown);
void oxl_attach_arch_info(oxl *handle, const oxl_arch_descriptor *record);
int oxl_handle_arch(const oxl *handle);
std::uint64_t oxl_handle_mach(const oxl *handle);
int oxl_handle_bits_per_byte(const oxl *handle);
int oxl_handle_address_bits(const oxl *handle);
const oxl_arch_descriptor *oxl_handle_arch_record(const oxl *handle);
const char *oxl_handle_arch_label(const oxl *handle);
bool oxl_arch_set_refused(oxl *handle, int arch, std::uint64_t mach);
const oxl_arch_descriptor *oxl_arch_compat_by_mach(const oxl_arch_descriptor *a,
                                                   const oxl_arch_descriptor *b);
bool oxl_arch_match_name(const oxl_arch_descriptor *record, const char *text);
void *oxl_arch_zero_fill(oxl_size_type count, bool big_endian, bool code);

// ---------------------------------------------------------------------------
// Hash tables and string tables
// ---------------------------------------------------------------------------

std::uint64_t oxl_hash_string(const char *key);
bool oxl_hash_table_setup_sized(oxl_hash_table *table, oxl_hash_entry_ctor newfunc,
                                unsigned int entsize, unsigned int size);
bool oxl_hash_table_setup(oxl_hash_table *table, oxl_hash_entry_ctor newfunc,
                          unsigned int entsize);
// A bucket count (of the sizes tables grow through) that holds COUNT
// entries without growing; 0 when there is none.
unsigned int _oxl_hash_size_for(std::uint64_t count);
void oxl_hash_table_release(oxl_hash_table *table);
oxl_hash_entry *oxl_hash_find(oxl_hash_table *table, const char *key, bool create, bool copy);
oxl_hash_entry *oxl_hash_add(oxl_hash_table *table, const char *key, std::uint64_t hash);
void oxl_hash_rename(oxl_hash_table *table, const char *key, oxl_hash_entry *entry);
void oxl_hash_replace(oxl_hash_table *table, oxl_hash_entry *old_entry,
                      oxl_hash_entry *new_entry);
void *oxl_hash_alloc(oxl_hash_table *table, unsigned int size);
oxl_hash_entry *oxl_hash_base_entry_new(oxl_hash_entry *entry, oxl_hash_table *table,
                                        const char *key);
void oxl_hash_walk(oxl_hash_table *table, bool (*function)(oxl_hash_entry *, void *),
                   void *data);
unsigned int oxl_hash_default_size_set(unsigned int count);

oxl_strtab *_oxl_strtab_new();
oxl_strtab *_oxl_strtab_new_length_prefixed(bool wide);
void _oxl_strtab_release(oxl_strtab *table);
oxl_hash_entry *strtab_entry_new(oxl_hash_entry *entry, oxl_hash_table *table, const char *key);
// The offset of the string, or -1 (memory exhausted, or a string too long
// for a 2-byte length prefix: "bad value").
std::int64_t _oxl_strtab_intern(oxl_strtab *table, const char *str, bool dedup, bool copy);
oxl_size_type _oxl_strtab_total_size(const oxl_strtab *table);
bool _oxl_strtab_write_out(oxl *handle, const oxl_strtab *table);

// ---------------------------------------------------------------------------
// Memory, byte order, file ranges, numbers
// ---------------------------------------------------------------------------

void *oxl_heap_alloc(oxl_size_type size);
void *oxl_heap_resize(void *block, oxl_size_type size);
void *oxl_heap_resize_or_release(void *block, oxl_size_type size);
void *oxl_heap_alloc_zeroed(oxl_size_type size);
void *oxl_handle_alloc(oxl *handle, oxl_size_type size);
void *oxl_handle_alloc_zeroed(oxl *handle, oxl_size_type size);
void oxl_handle_release_from(oxl *handle, void *block);

std::uint64_t oxl_load_be16(const void *p);
std::uint64_t oxl_load_le16(const void *p);
std::int64_t oxl_load_be16_signed(const void *p);
std::int64_t oxl_load_le16_signed(const void *p);
void oxl_store_be16(std::uint64_t v, void *p);
void oxl_store_le16(std::uint64_t v, void *p);
std::uint64_t oxl_load_be24(const void *p);
std::uint64_t oxl_load_le24(const void *p);
void oxl_store_be24(std::uint64_t v, void *p);
void oxl_store_le24(std::uint64_t v, void *p);
std::uint64_t oxl_load_be32(const void *p);
std::uint64_t oxl_load_le32(const void *p);
std::int64_t oxl_load_be32_signed(const void *p);
std::int64_t oxl_load_le32_signed(const void *p);
void oxl_store_be32(std::uint64_t v, void *p);
void oxl_store_le32(std::uint64_t v, void *p);
std::uint64_t oxl_load_be64(const void *p);
std::uint64_t oxl_load_le64(const void *p);
std::int64_t oxl_load_be64_signed(const void *p);
std::int64_t oxl_load_le64_signed(const void *p);
void oxl_store_be64(std::uint64_t v, void *p);
void oxl_store_le64(std::uint64_t v, void *p);
bool oxl_write_be32(oxl *handle, std::uint64_t value);
void oxl_put_bits(std::uint64_t value, void *buffer, int bits, bool big_endian);
std::uint64_t oxl_get_bits(const void *buffer, int bits, bool big_endian);

// Process-wide page values, set by oxl_init_pagesize before main.
extern std::size_t _oxl_pagesize;
extern std::size_t _oxl_pagesize_mask;
extern std::size_t _oxl_minimum_mmap_size;   // four pages
void oxl_init_pagesize();

// A page of the handle's record of lasting file mappings.
struct oxl_mmap_entry {
  void *addr;
  std::size_t size;
};
struct oxl_mmap_page {
  oxl_mmap_page *next;
  std::uint32_t capacity;
  std::uint32_t count;
  // `capacity` oxl_mmap_entry records follow
};

void *map_or_read_temporary(oxl *handle, oxl_size_type size, void **map_addr,
                            std::size_t *map_size);
void *map_file_range(oxl *handle, oxl_size_type size, void **map_addr, std::size_t *map_size);
void _oxl_munmap_temporary(void *ptr, std::size_t map_size);
bool _oxl_mmap_read_temporary(void **data, std::size_t *size, void **map_base, oxl *handle,
                              bool final_link);
void *_oxl_read_into_handle_memory(oxl *handle, oxl_size_type asize, oxl_size_type rsize);
void *_oxl_map_range_persistent(oxl *handle, oxl_size_type size);

bool _oxl_generic_get_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                       oxl_size_type count);
bool _oxl_generic_store_section_contents(oxl *handle, asection *sec, const void *data,
                                         file_ptr offset, oxl_size_type count);
bool _oxl_generic_local_label_test(oxl *handle, const char *name);

unsigned int oxl_ceil_log2(oxl_vma n);
oxl_vma oxl_read_uleb128(const oxl_byte *buf, unsigned int *bytes_read);
oxl_signed_vma oxl_read_sleb128(const oxl_byte *buf, unsigned int *bytes_read);
oxl_byte *oxl_write_uleb128(oxl_byte *p, const oxl_byte *end, oxl_vma value);
oxl_vma _oxl_read_leb128_bounded(oxl *handle, const oxl_byte **cursor, bool is_signed,
                                 const oxl_byte *end);

// ---------------------------------------------------------------------------
// Handle queries and demangling
// ---------------------------------------------------------------------------

long oxl_section_reloc_array_size(oxl *handle, asection *sec);
long oxl_read_section_relocs(oxl *handle, asection *sec, arelent **relocs, asymbol **symbols);
oxl_byte *oxl_fetch_relocated_contents(oxl *handle, oxl_link_info *info, oxl_link_order *order,
                                       oxl_byte *data, bool relocatable, asymbol **symbols);
bool oxl_change_file_flags(oxl *handle, flagword flags);
bool oxl_store_entry_address(oxl *handle, oxl_vma address);
unsigned int oxl_handle_word_bits(const oxl *handle);
int oxl_addresses_sign_extend(const oxl *handle);
void oxl_format_address(const oxl *handle, char *buffer, oxl_vma value);
void oxl_print_address(const oxl *handle, FILE *stream, oxl_vma value);
oxl_vma oxl_parse_address(const char *text, const char **end, int base);
unsigned int oxl_small_data_limit(const oxl *handle);
void oxl_set_small_data_limit(oxl *handle, unsigned int size);
oxl_vma _oxl_gp_register_value(const oxl *handle);
void _oxl_set_gp_value(oxl *handle, oxl_vma value);
void _oxl_store_gp_value(oxl *handle, oxl_vma value);
bool oxl_use_alternate_machine_code(oxl *handle, int which);
oxl_size_type oxl_target_max_page_size(const char *target);
oxl_size_type oxl_target_common_page_size(const char *target);
bool oxl_add_segment_record(oxl *handle, unsigned long type, bool flags_valid, flagword flags,
                            bool at_valid, oxl_vma at, bool includes_filehdr,
                            bool includes_phdrs, unsigned int count, asection **secs);
oxl_link_info *_oxl_elf_output_link_info(const oxl *handle);
asymbol *oxl_group_signature_symbol(asection *group, asymbol **symbols);
// Names the symbol an output group section is identified by; false for a
// section of a format without groups.
bool oxl_set_group_signature_symbol(asection *group, asymbol *symbol);
// A malloc'd display form of a symbol name, or NULL when not mangled.
char *oxl_demangle_symbol(oxl *handle, const char *name, int options);

// ---------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------

asymbol *_oxl_generic_new_symbol(oxl *handle);
char oxl_symbol_class_letter(const asymbol *symbol);
bool oxl_class_letter_is_undefined(int letter);
void oxl_fill_symbol_info(oxl *handle, asymbol *symbol, oxl_symbol_info *info);
void oxl_print_symbol_value_and_flags(oxl *handle, void *stream, asymbol *symbol);
bool oxl_symbol_is_local_label(oxl *handle, asymbol *symbol);
bool oxl_assign_output_symbols(oxl *handle, asymbol **symbols, unsigned int count);
long _oxl_generic_read_compact_symbols(oxl *handle, bool dynamic, void **minisyms,
                                       unsigned int *size);
asymbol *_oxl_generic_compact_symbol_to_symbol(oxl *handle, bool dynamic, const void *minisym,
                                               asymbol *scratch);

long _oxl_symless_read_symbol_table(oxl *handle, asymbol **symbols);
void _oxl_symless_print_symbol_entry(oxl *handle, void *stream, asymbol *symbol, int how);
void _oxl_symless_symbol_info(oxl *handle, asymbol *symbol, oxl_symbol_info *info);
const char *_oxl_symless_symbol_version_text(oxl *handle, asymbol *symbol, bool base_only,
                                             bool *hidden);
bool _oxl_symless_is_local_label(oxl *handle, const char *name);
alent *_oxl_symless_symbol_line_numbers(oxl *handle, asymbol *symbol);
bool _oxl_symless_nearest_source_line(oxl *handle, asymbol **symbols, asection *sec,
                                      oxl_vma offset, const char **file, const char **function,
                                      unsigned int *line, unsigned int *discriminator);
bool _oxl_symless_nearest_source_line_alt(oxl *handle, const char *alt, asymbol **symbols,
                                          asection *sec, oxl_vma offset, const char **file,
                                          const char **function, unsigned int *line,
                                          unsigned int *discriminator);
bool _oxl_symless_symbol_source_line(oxl *handle, asymbol **symbols, asymbol *symbol,
                                     const char **file, unsigned int *line);
bool _oxl_symless_inlining_caller_info(oxl *handle, const char **file, const char **function,
                                       unsigned int *line);
asymbol *_oxl_symless_new_debug_symbol(oxl *handle, void *ptr, unsigned long size);
long _oxl_symless_read_compact_symbols(oxl *handle, bool dynamic, void **minisyms,
                                       unsigned int *size);
asymbol *_oxl_symless_compact_symbol_to_symbol(oxl *handle, bool dynamic, const void *minisym,
                                               asymbol *scratch);
long _oxl_symless_make_synthetic_symbols(oxl *handle, long symcount, asymbol **syms,
                                         long dynsymcount, asymbol **dynsyms, asymbol **ret);

// ---------------------------------------------------------------------------
// Core files
// ---------------------------------------------------------------------------

char *oxl_core_command_line(oxl *handle);
int oxl_core_signal_number(oxl *handle);
int oxl_core_process_id(oxl *handle);
bool oxl_core_matches_program(oxl *core, oxl *program);
bool _oxl_generic_core_matches_program(oxl *core, oxl *program);
