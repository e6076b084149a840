// Building a section: FDEs and their FREs are added in order, and the
// section is laid out at the end with its FDEs sorted by start address.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "sframe/sframe_internal.h"

namespace {

// Tables grow by this many records at a time.
constexpr std::uint32_t table_step = 64;

// Same role as the decoder's helper, typed for the byte buffer that sframe_encoder_write_sframe
// returns.
std::uint8_t *fail(int *errp, int code) {
  sframe_set_error(errp, code);
  return nullptr;
}

// Room for one more record in a table of the given kind, made or grown by
// table_step zeroed records; false when memory runs out.
template <typename Table, typename Record>
bool reserve_one(Table **table) {
  // The first use builds the table, and the caller's pointer is set only once both blocks exist,
  // so a failure leaves it NULL rather than half made.
  if (*table == nullptr) {
    auto *t = static_cast<Table *>(std::calloc(1, sizeof(Table)));
    if (t == nullptr) return false;
    t->entry = static_cast<Record *>(std::calloc(table_step, sizeof(Record)));
    if (t->entry == nullptr) {
      std::free(t);
      return false;
    }
    t->capacity = table_step;
    *table = t;
    return true;
  }
  Table *t = *table;
  if (t->count < t->capacity) return true;
  // Keeps the 32-bit capacity from wrapping to a small number, which would shrink the block while
  // count stayed large.
  if (t->capacity > UINT32_MAX - table_step) return false;
  const std::uint32_t capacity = t->capacity + table_step;
  auto *grown = static_cast<Record *>(std::realloc(t->entry, std::size_t{capacity} * sizeof(Record)));
  // When realloc fails the old block is still alive and still owned by the table, so the caller
  // can release it normally.
  if (grown == nullptr) return false;
  // realloc leaves the added part uninitialised; clearing it gives grown records the same zeroed
  // start as the first ones.
  std::memset(grown + t->capacity, 0, table_step * sizeof(Record));
  t->entry = grown;
  t->capacity = capacity;
  return true;
}

// The records are freed before the table that points at them. A table that was never made is
// skipped, so an encoder with no FDEs or FREs can be released too.
template <typename Table>
void release_table(Table **table) {
  if (*table == nullptr) return;
  std::free((*table)->entry);
  std::free(*table);
  *table = nullptr;
}

// The written size of an FRE under an FDE of this fre_type.
std::size_t written_fre_size(unsigned fre_type, std::uint8_t info) {
  // Start address, one info byte, then the offsets. A 2-byte address with two 1-byte offsets takes
  // 2 + 1 + 2 = 5 bytes. sframe_encoder_add_fre sums these sizes, and write_fres must arrive at
  // the same total.
  return sframe_fre_addr_size(fre_type) + 1 + sframe_fre_offset_bytes(info);
}

// A start of 0x100 needs at least two bytes and 0x10000 needs four. A width other than 1, 2 or 4
// fits nothing.
bool start_addr_fits(std::uint32_t start, std::size_t width) {
  return width == 4 || (width == 2 && start < 0x10000) || (width == 1 && start < 0x100);
}

// The narrower stores drop high bits silently, so start_addr_fits has to be asked first. memcpy is
// used because p follows variable-length records and may be unaligned.
void store_start_addr(std::uint8_t *p, std::uint32_t start, std::size_t width) {
  if (width == 1) {
    p[0] = static_cast<std::uint8_t>(start);
  } else if (width == 2) {
    const auto v = static_cast<std::uint16_t>(start);
    std::memcpy(p, &v, 2);
  } else {
    std::memcpy(p, &start, 4);
  }
}

// The FREs after the header and the FDE array, FDE by FDE in the order of
// addition, in host order. False when an FDE's type or an FRE's start
// address does not fit the format, or the FREs do not fill their block.
bool write_fres(const sframe_encoder_state &encoder, std::uint8_t *out, std::size_t size, std::size_t pos) {
  const sframe_fde_table &fdes = *encoder.fdes;
  const sframe_fre_table &fres = *encoder.fres;
  const std::size_t fre_start = pos;
  // Runs on across FDEs instead of restarting: each FDE takes the next fre_count rows of the one
  // shared table. With counts 2 and 3, the first takes rows 0 and 1 and the second rows 2 to 4.
  std::uint32_t next = 0;
  for (std::uint32_t i = 0; i < fdes.count; i++) {
    const sframe_function_entry &fde = fdes.entry[i];
    const std::size_t width = sframe_fre_addr_size(sframe_func_info_fre_type(fde.func_info));
    if (width == 0) return false;
    for (std::uint32_t j = 0; j < fde.fre_count; j++, next++) {
      if (next >= fres.count) return false;
      const sframe_row_entry &fre = fres.entry[next];
      const std::size_t offset_bytes = sframe_fre_offset_bytes(fre.fre_info);
      // pos never passes size, because each row is checked before it is written, so size - pos
      // cannot wrap.
      if (!start_addr_fits(fre.fre_start_addr, width) || size - pos < width + 1 + offset_bytes) return false;
      store_start_addr(out + pos, fre.fre_start_addr, width);
      out[pos + width] = fre.fre_info;
      std::memcpy(out + pos + width + 1, fre.stack_offsets, offset_bytes);
      pos += width + 1 + offset_bytes;
    }
  }
  // Bytes written, rows used and the end of the buffer must all agree with the header; a mismatch
  // means the FDE counts and the FRE table have drifted apart.
  return pos - fre_start == encoder.header.sfh_fre_len && next == encoder.header.sfh_num_fres && pos == size;
}

// Foreign means the target's byte order differs from this machine's. Any code other than
// SFRAME_ABI_BIG_ENDIAN counts as little-endian.
bool section_is_foreign(std::uint8_t abi_arch) {
  const bool big = abi_arch == SFRAME_ABI_BIG_ENDIAN;
  return big != (std::endian::native == std::endian::big);
}

}  // namespace

// Only version 2 can be created. The zeroed state starts with no tables, which are made on the
// first append, and with counts and byte totals at 0. The caller frees the encoder with
// sframe_release_encoder.
sframe_encoder_state *sframe_encoder_create(std::uint8_t version, std::uint8_t flags, std::uint8_t abi_arch,
                                            std::int8_t fixed_fp_offset, std::int8_t fixed_ra_offset, int *errp) {
  if (version != SFRAME_VERSION_2) {
    sframe_set_error(errp, SFRAME_E_VERSION);
    return nullptr;
  }
  auto *encoder = static_cast<sframe_encoder_state *>(std::calloc(1, sizeof(sframe_encoder_state)));
  if (encoder == nullptr) {
    sframe_set_error(errp, SFRAME_E_NO_MEMORY);
    return nullptr;
  }
  sframe_section_header &header = encoder->header;
  header.magic = SFRAME_MAGIC;
  header.version = version;
  header.flags = flags;
  header.arch_code = abi_arch;
  header.fixed_fp_offset = fixed_fp_offset;
  header.fixed_ra_offset = fixed_ra_offset;
  return encoder;
}

// Also frees the last section written, so a pointer returned by sframe_encoder_write_sframe must
// not be used after this.
void sframe_release_encoder(sframe_encoder_state **encoder) {
  if (encoder == nullptr || *encoder == nullptr) return;
  release_table(&(*encoder)->fdes);
  release_table(&(*encoder)->fres);
  std::free((*encoder)->sfe_data);
  std::free(*encoder);
  *encoder = nullptr;
}

std::uint32_t sframe_encoder_header_length(const sframe_encoder_state *encoder) {
  return encoder == nullptr ? 0 : SFRAME_HEADER_SIZE + encoder->header.aux_header_len;
}

std::uint8_t sframe_encoder_abi_code(const sframe_encoder_state *encoder) {
  return encoder == nullptr ? 0 : encoder->header.arch_code;
}

std::uint8_t sframe_encoder_format_version(const sframe_encoder_state *encoder) {
  return encoder == nullptr ? 0 : encoder->header.version;
}

std::uint32_t sframe_encoder_fde_count(const sframe_encoder_state *encoder) {
  return encoder == nullptr ? 0 : encoder->header.fde_count;
}

// The last argument is ignored: the new FDE starts with no FREs, and sframe_encoder_add_fre counts
// them as they arrive.
int sframe_encoder_append_fde_v1(sframe_encoder_state *encoder, std::int32_t func_start, std::uint32_t func_size,
                                 std::uint8_t func_info, std::uint32_t) {
  if (encoder == nullptr) return -1;
  if (!reserve_one<sframe_fde_table, sframe_function_entry>(&encoder->fdes)) {
    // The table is given up; a later write fails for want of it.
    release_table(&encoder->fdes);
    // Keeps the header's count in step with the table that has just been dropped.
    encoder->header.fde_count = 0;
    return -1;
  }
  sframe_function_entry &fde = encoder->fdes->entry[encoder->fdes->count];
  fde = sframe_function_entry{};
  fde.func_start = func_start;
  fde.sfde_func_size = func_size;
  // The FRE bytes gathered so far are where this function's rows will begin. If earlier functions
  // took 12 bytes, the offset is 12. This holds because rows can be added to the last FDE only.
  fde.first_fre_offset = encoder->fre_bytes;
  fde.func_info = func_info;
  encoder->fdes->count++;
  encoder->header.fde_count++;
  return 0;
}

int sframe_encoder_append_fde(sframe_encoder_state *encoder, std::int32_t func_start, std::uint32_t func_size,
                              std::uint8_t func_info, std::uint8_t repeat_size, std::uint32_t fre_count) {
  if (encoder == nullptr || encoder->header.version == SFRAME_VERSION_1) return -1;
  if (sframe_encoder_append_fde_v1(encoder, func_start, func_size, func_info, fre_count) != 0) return -1;
  // The append has just succeeded, so count is at least 1 and the last entry is the new one.
  encoder->fdes->entry[encoder->fdes->count - 1].repeat_size = repeat_size;
  return 0;
}

// Checks the row against its FDE, copies it into the shared FRE table and updates the running
// totals. The caller keeps ownership of fre.
int sframe_encoder_add_fre(sframe_encoder_state *encoder, std::uint32_t fde_index, const sframe_row_entry *fre) {
  if (encoder == nullptr || fre == nullptr || !sframe_fre_info_valid(fre->fre_info) ||
      fde_index >= encoder->header.fde_count || encoder->fdes == nullptr)
    return -1;
  // An FDE's FREs are written right after those of the FDE before it, so an
  // FRE for any FDE but the last would be written under the wrong function.
  if (fde_index + 1 != encoder->fdes->count) return -1;
  // This reference stays good over the reserve_one call below, since that call can move only the
  // FRE table, not the FDE table.
  sframe_function_entry &fde = encoder->fdes->entry[fde_index];
  const unsigned fre_type = sframe_func_info_fre_type(fde.func_info);
  if (sframe_fre_addr_size(fre_type) == 0) return -1;
  // A row must start inside its function: for size 16, starts 0 to 15 are accepted. A function of
  // size 0 accepts only a row at 0.
  if (fde.sfde_func_size == 0 ? fre->fre_start_addr != 0 : fre->fre_start_addr >= fde.sfde_func_size) return -1;
  const std::size_t fre_size = written_fre_size(fre_type, fre->fre_info);
  // The byte total is 32 bits wide, as is the offset stored in each FDE, so the sum is checked
  // before anything changes.
  if (encoder->fre_bytes > UINT32_MAX - fre_size) return -1;

  if (!reserve_one<sframe_fre_table, sframe_row_entry>(&encoder->fres)) {
    release_table(&encoder->fres);
    encoder->fre_bytes = 0;
    return -1;
  }
  sframe_row_entry &entry = encoder->fres->entry[encoder->fres->count];
  entry = sframe_row_entry{};
  entry.fre_start_addr = fre->fre_start_addr;
  entry.fre_info = fre->fre_info;
  // Only the bytes the info byte accounts for are copied; the rest of the entry stays zero from
  // the line that clears it.
  std::memcpy(entry.stack_offsets, fre->stack_offsets, sframe_fre_offset_bytes(fre->fre_info));
  sframe_trace("offset_size =  %u\n", sframe_fre_info_offset_size(fre->fre_info));

  // Nothing is counted until the row is stored. These totals move together because write_fres
  // compares them when the section is laid out.
  encoder->fres->count++;
  encoder->fre_bytes += static_cast<std::uint32_t>(fre_size);
  encoder->header.sfh_num_fres = encoder->fres->count;
  fde.fre_count++;
  return 0;
}

// Lays out header, FDE array and FRE block in one zeroed buffer. The encoder owns that buffer and
// frees it on the next write or on release, so a caller who needs the bytes longer must copy them.
// Both tables must exist, so an encoder without a single FRE cannot be written.
std::uint8_t *sframe_encoder_write_sframe(sframe_encoder_state *encoder, std::size_t *size, int *errp) {
  // Cleared first so that every failure below leaves a size of 0.
  if (size != nullptr) *size = 0;
  if (encoder == nullptr || size == nullptr || errp == nullptr) return fail(errp, SFRAME_E_ARGUMENT);
  std::free(encoder->sfe_data);
  encoder->sfe_data = nullptr;
  encoder->sfe_data_size = 0;

  sframe_section_header &header = encoder->header;
  const std::size_t header_len = SFRAME_HEADER_SIZE + header.aux_header_len;
  const std::uint64_t fde_bytes = std::uint64_t{header.fde_count} * SFRAME_FDE_SIZE;
  // The FRE block's offset equals this length and is stored in 32 bits, so a longer FDE array
  // could not be described.
  if (fde_bytes > UINT32_MAX) return fail(errp, SFRAME_E_BUFFER);
  const std::uint64_t total = header_len + fde_bytes + encoder->fre_bytes;
  if (encoder->fdes == nullptr || encoder->fres == nullptr) return fail(errp, SFRAME_E_BUFFER);
  auto *out = static_cast<std::uint8_t *>(std::calloc(1, total));
  if (out == nullptr) return fail(errp, SFRAME_E_NO_MEMORY);

  // Both offsets count from the end of the headers, so the FDEs are at 0 and the FREs directly
  // after them. The FRE length must be set before write_fres, which checks its result against it.
  header.fde_offset = 0;
  header.fre_offset = static_cast<std::uint32_t>(fde_bytes);
  header.sfh_fre_len = encoder->fre_bytes;
  if (!write_fres(*encoder, out, total, header_len + fde_bytes)) {
    std::free(out);
    return fail(errp, SFRAME_E_BUFFER);
  }

  sframe_fde_table &fdes = *encoder->fdes;
  // Sorting has to wait until the FREs are written, because write_fres matches rows to FDEs by
  // order of addition. Moving an FDE afterwards does no harm to the output, as its
  // first_fre_offset moves with it.
  std::sort(fdes.entry, fdes.entry + fdes.count, [](const sframe_function_entry &a, const sframe_function_entry &b) {
    return sframe_fde_start_order(&a, &b) < 0;
  });
  // sframe_decoder_fre_for_pc refuses a section without this flag, since it searches the FDEs by
  // halving.
  header.flags |= SFRAME_F_FDE_SORTED;
  std::memcpy(out, &header, SFRAME_HEADER_SIZE);
  std::memcpy(out + header_len, fdes.entry, fde_bytes);

  if (section_is_foreign(header.arch_code)) {
    // The body is swapped while the header in the buffer is still in host order. The header
    // follows from a copy, so the encoder's own header stays in host order.
    if (!sframe_swap_section_bytes(out, total, sframe_swap_direction::to_foreign)) {
      std::free(out);
      return fail(errp, SFRAME_E_BUFFER);
    }
    sframe_section_header swapped = header;
    sframe_swap_header(&swapped);
    std::memcpy(out, &swapped, SFRAME_HEADER_SIZE);
  }
  encoder->sfe_data = out;
  encoder->sfe_data_size = total;
  *size = total;
  *errp = 0;
  return out;
}

// Packs the FRE type into the low four bits and the FDE type above them: types 2 and 1 give 0x12.
// Success is never negative, so -1 is unambiguous.
int sframe_fde_create_func_info(unsigned fre_type, unsigned fde_type, int *errp) {
  if (fre_type > SFRAME_FRE_TYPE_ADDR4 || fde_type > SFRAME_FDE_TYPE_PCMASK) {
    sframe_set_error(errp, SFRAME_E_ARGUMENT);
    return -1;
  }
  sframe_set_error(errp, 0);
  return static_cast<int>(fre_type | fde_type << 4);
}

// Compares instead of subtracting, because the difference of two distant signed starts could
// overflow and turn the order round.
int sframe_fde_start_order(const sframe_function_entry *a, const sframe_function_entry *b) {
  return a->func_start < b->func_start ? -1 : a->func_start > b->func_start ? 1 : 0;
}
