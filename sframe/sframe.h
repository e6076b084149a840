// The SFrame library's public interface: the stack-trace section format
// (header, function descriptor entries and frame row entries), the decoder
// that turns a section into a decoder state, and the encoder that builds a
// section from function and frame row entries.
//
// The library stands alone: it uses the host's allocator, the environment
// and standard error only. Failures are reported by the result (NULL or -1)
// and, where an operation has one, through an optional error out-parameter
// holding an sframe_error_code; nothing is printed but the trace that the
// environment variable SFRAME_DEBUG turns on.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t SFRAME_MAGIC = 0xdee2;
constexpr std::uint8_t SFRAME_VERSION_1 = 1;
constexpr std::uint8_t SFRAME_VERSION_2 = 2;

// Header flags. Bit 1 is the producer's own and is passed through.
constexpr std::uint8_t SFRAME_F_FDE_SORTED = 0x1;
constexpr std::uint8_t SFRAME_F_PRODUCER = 0x2;
constexpr std::uint8_t SFRAME_F_ALL = SFRAME_F_FDE_SORTED | SFRAME_F_PRODUCER;

// The ABI/architecture code whose sections are written big-endian; every
// other code is written little-endian.
constexpr std::uint8_t SFRAME_ABI_BIG_ENDIAN = 1;

// Sizes of the start address of each FRE of a function (the FDE's fre_type).
constexpr std::uint8_t SFRAME_FRE_TYPE_ADDR1 = 0;
constexpr std::uint8_t SFRAME_FRE_TYPE_ADDR2 = 1;
constexpr std::uint8_t SFRAME_FRE_TYPE_ADDR4 = 2;

// How an FRE's start address is read (the FDE's fde_type): an offset in the
// function, or an offset in a block of repeat_size bytes repeating through it.
constexpr std::uint8_t SFRAME_FDE_TYPE_PCINC = 0;
constexpr std::uint8_t SFRAME_FDE_TYPE_PCMASK = 1;

// fre_info offset sizes (bits 5-6); 3 marks an invalid FRE.
constexpr std::uint8_t SFRAME_FRE_OFFSET_1B = 0;
constexpr std::uint8_t SFRAME_FRE_OFFSET_2B = 1;
constexpr std::uint8_t SFRAME_FRE_OFFSET_4B = 2;
constexpr unsigned SFRAME_FRE_MAX_OFFSETS = 3;
constexpr std::size_t SFRAME_FRE_OFFSET_BYTES = 12;

enum sframe_error_code : int {
  SFRAME_E_VERSION = 2000,    // an encoder asked for a version it does not write
  SFRAME_E_NO_MEMORY = 2001,  // allocation failed, or a header failed its checks
  SFRAME_E_ARGUMENT = 2002,   // a required argument is missing or out of range
  SFRAME_E_BUFFER = 2003,     // too short, wrong magic, or inconsistent contents
  SFRAME_E_FRE = 2007,        // an FRE is missing or invalid
  SFRAME_E_NO_OFFSET = 2011,  // an FRE does not carry the offset asked for
};

// The 28-byte section header, as in the section (in the section's byte order
// there, in host order in a decoder or encoder state).
struct sframe_section_header {
  std::uint16_t magic;
  std::uint8_t version;
  std::uint8_t flags;
  std::uint8_t arch_code;
  std::int8_t fixed_fp_offset;  // non-zero: FREs carry no FP offset
  std::int8_t fixed_ra_offset;  // non-zero: FREs carry no RA offset
  std::uint8_t aux_header_len;  // bytes of auxiliary header after these 28
  std::uint32_t fde_count;
  std::uint32_t sfh_num_fres;
  std::uint32_t sfh_fre_len;  // bytes of the FRE block
  std::uint32_t fde_offset;   // FDE array, from the end of the auxiliary header
  std::uint32_t fre_offset;   // FRE block, from the end of the auxiliary header
};
constexpr std::size_t SFRAME_HEADER_SIZE = 28;
static_assert(sizeof(sframe_section_header) == SFRAME_HEADER_SIZE);
static_assert(offsetof(sframe_section_header, fde_count) == 8);
static_assert(offsetof(sframe_section_header, fre_offset) == 24);

// A function descriptor entry: 20 bytes, the same layout in the section and
// in memory.
struct sframe_function_entry {
  std::int32_t func_start;
  std::uint32_t sfde_func_size;
  std::uint32_t first_fre_offset;  // in the FRE block
  std::uint32_t fre_count;
  std::uint8_t func_info;  // bits 0-3 fre_type, bit 4 fde_type
  std::uint8_t repeat_size;
  std::uint16_t padding;
};
constexpr std::size_t SFRAME_FDE_SIZE = 20;
static_assert(sizeof(sframe_function_entry) == SFRAME_FDE_SIZE);
static_assert(offsetof(sframe_function_entry, func_info) == 16);

// A decoded FRE: its start address, the raw bytes of its stack offsets (the
// rest zero) and its info byte.
struct sframe_row_entry {
  std::uint32_t fre_start_addr;
  std::uint8_t stack_offsets[SFRAME_FRE_OFFSET_BYTES];
  std::uint8_t fre_info;
};

struct sframe_decoder_state {
  sframe_section_header header;  // host order
  sframe_function_entry *fdes;   // fde_count entries, or NULL when there are none
  std::uint8_t *fres;            // the FRE block, or NULL when it is empty
  std::uint32_t fre_bytes;       // size of the FRE block
  std::uint8_t *private_copy;    // the byte-swapped copy of a foreign-order section, or NULL
};

struct sframe_fde_table {
  std::uint32_t count;
  std::uint32_t capacity;
  sframe_function_entry *entry;
};

struct sframe_fre_table {
  std::uint32_t count;
  std::uint32_t capacity;
  sframe_row_entry *entry;
};

struct sframe_encoder_state {
  sframe_section_header header;  // host order; aux_header_len stays 0
  sframe_fde_table *fdes;        // NULL until the first FDE, or after a failed growth
  sframe_fre_table *fres;        // NULL until the first FRE, or after a failed growth
  std::uint32_t fre_bytes;       // bytes the FREs take when written
  std::uint8_t *sfe_data;        // the written section, owned by the encoder
  std::uint64_t sfe_data_size;
};

// fre_info fields.
constexpr std::uint8_t sframe_fre_info_base_reg(std::uint8_t info) { return info & 1; }
constexpr unsigned sframe_fre_info_offset_count(std::uint8_t info) { return (info >> 1) & 0xf; }
constexpr unsigned sframe_fre_info_offset_size(std::uint8_t info) { return (info >> 5) & 3; }
constexpr bool sframe_fre_info_mangled_ra(std::uint8_t info) { return (info >> 7) & 1; }
constexpr std::uint8_t sframe_fre_info(unsigned base_reg, unsigned offset_count, unsigned offset_size,
                                       bool mangled_ra) {
  return static_cast<std::uint8_t>((base_reg & 1) | (offset_count & 0xf) << 1 | (offset_size & 3) << 5 |
                                   (mangled_ra ? 0x80 : 0));
}

// func_info fields.
constexpr unsigned sframe_func_info_fre_type(std::uint8_t info) { return info & 0xf; }
constexpr unsigned sframe_func_info_fde_type(std::uint8_t info) { return (info >> 4) & 1; }

// ---- Decoder ----

// Decodes the section bytes [buf, buf + size). A foreign-order section is
// byte-swapped into a private copy first. NULL with *errp set on failure.
sframe_decoder_state *sframe_decode(const std::uint8_t *buf, std::size_t size, int *errp);
// Frees everything the decoder holds and clears *decoder; NULL is accepted.
void sframe_release_decoder(sframe_decoder_state **decoder);

std::uint32_t sframe_decoder_header_length(const sframe_decoder_state *decoder);
std::uint8_t sframe_decoder_abi_code(const sframe_decoder_state *decoder);
std::uint8_t sframe_decoder_format_version(const sframe_decoder_state *decoder);
std::int8_t sframe_decoder_header_fixed_fp(const sframe_decoder_state *decoder);
std::int8_t sframe_decoder_header_fixed_ra(const sframe_decoder_state *decoder);
std::uint32_t sframe_decoder_fde_count(const sframe_decoder_state *decoder);

// The fields of FDE i; 0, or -1 for a missing argument or a bad index.
int sframe_decoder_fde_fields_v1(const sframe_decoder_state *decoder, std::uint32_t i, std::uint32_t *fre_count,
                                 std::uint32_t *func_size, std::int32_t *func_start, std::uint8_t *func_info);
// The same with the repeat size; -1 for a version-1 section too.
int sframe_decoder_fde_fields(const sframe_decoder_state *decoder, std::uint32_t i, std::uint32_t *fre_count,
                              std::uint32_t *func_size, std::int32_t *func_start, std::uint8_t *func_info,
                              std::uint8_t *repeat_size);

// FRE k of FDE i; 0, or -1 when it is missing, invalid, outside the FRE
// block or outside the function.
int sframe_decoder_get_fre(const sframe_decoder_state *decoder, std::uint32_t i, std::uint32_t k,
                           sframe_row_entry *fre);
// The FRE covering address pc in a section whose FDEs are sorted; 0 or -1.
int sframe_decoder_fre_for_pc(const sframe_decoder_state *decoder, std::int32_t pc, sframe_row_entry *fre);
// Looking an FDE up by address is not provided: always NULL with 2002.
sframe_function_entry *sframe_decoder_fde_at_address_stub(const sframe_decoder_state *decoder, std::int32_t pc,
                                                          int *errp);

// Decodes the FRE at [bytes, bytes + avail) whose start address has the size
// fre_type gives, in host order. 0 with the FRE's size in *fre_size, or -1
// for a bad type, an invalid fre_info or an FRE running past avail bytes.
int sframe_decode_fre(const std::uint8_t *bytes, std::size_t avail, sframe_row_entry *fre, unsigned fre_type,
                      std::size_t *fre_size);

// FRE accessors. The offsets come sign-extended from their stored size; on
// failure they answer -1 with 2007 (no or an invalid FRE) or 2011 (the FRE
// does not carry that offset).
std::uint8_t sframe_fre_base_register(const sframe_row_entry *fre, int *errp);
std::int32_t sframe_fre_cfa_offset_value(const sframe_decoder_state *decoder, const sframe_row_entry *fre,
                                         int *errp);
std::int32_t sframe_fre_fp_offset_value(const sframe_decoder_state *decoder, const sframe_row_entry *fre,
                                        int *errp);
std::int32_t sframe_fre_ra_offset_value(const sframe_decoder_state *decoder, const sframe_row_entry *fre,
                                        int *errp);
bool sframe_fre_ra_is_mangled(const sframe_decoder_state *decoder, const sframe_row_entry *fre, int *errp);

// The smallest fre_type whose start addresses reach every byte of a function
// of this size.
unsigned sframe_fre_type_for_size(std::uint64_t func_size);

// Prints to standard error when SFRAME_DEBUG was set at the first decode.
void sframe_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- Encoder ----

// A new encoder of version 2; NULL with 2000 for another version, 2001 when
// memory runs out.
sframe_encoder_state *sframe_encoder_create(std::uint8_t version, std::uint8_t flags, std::uint8_t abi_arch,
                                            std::int8_t fixed_fp_offset, std::int8_t fixed_ra_offset, int *errp);
// Frees the tables, the written section and the state; clears *encoder; NULL
// is accepted.
void sframe_release_encoder(sframe_encoder_state **encoder);

std::uint32_t sframe_encoder_header_length(const sframe_encoder_state *encoder);
std::uint8_t sframe_encoder_abi_code(const sframe_encoder_state *encoder);
std::uint8_t sframe_encoder_format_version(const sframe_encoder_state *encoder);
std::uint32_t sframe_encoder_fde_count(const sframe_encoder_state *encoder);

// Appends an FDE; its FREs must follow before the next FDE. The FRE count is
// not used: the FREs added count. 0 or -1.
int sframe_encoder_append_fde_v1(sframe_encoder_state *encoder, std::int32_t func_start, std::uint32_t func_size,
                                 std::uint8_t func_info, std::uint32_t fre_count);
int sframe_encoder_append_fde(sframe_encoder_state *encoder, std::int32_t func_start, std::uint32_t func_size,
                              std::uint8_t func_info, std::uint8_t repeat_size, std::uint32_t fre_count);
// Adds an FRE to FDE fde_index, which must be the last FDE appended. 0 or -1.
int sframe_encoder_add_fre(sframe_encoder_state *encoder, std::uint32_t fde_index, const sframe_row_entry *fre);
// Lays the section out (FDEs sorted by start address) in the section's byte
// order. The bytes stay owned by the encoder; NULL with *errp set on failure.
std::uint8_t *sframe_encoder_write_sframe(sframe_encoder_state *encoder, std::size_t *size, int *errp);

// The func_info byte of an FDE; -1 with 2002 for a type out of range.
int sframe_fde_create_func_info(unsigned fre_type, unsigned fde_type, int *errp);
// -1, 0 or 1 as a's start address is below, equal to or above b's.
int sframe_fde_start_order(const sframe_function_entry *a, const sframe_function_entry *b);
