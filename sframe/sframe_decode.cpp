// Turning a section into a decoder state, and the state's header and FDE
// accessors.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sframe/sframe_internal.h"

namespace {

// Blocks here come from malloc and calloc, so they must go back through free. The deleter releases
// just the one block it is given: a decoder state held this way does not take its fdes or fres
// with it, which matters on the error paths of sframe_decode.
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

// The magic as it reads when the section was written in the opposite byte order; matching it is
// what sends sframe_decode down the swapping path.
constexpr std::uint16_t foreign_magic = __builtin_bswap16(SFRAME_MAGIC);

// Lets an error exit record its code and return NULL in one statement.
sframe_decoder_state *fail(int *errp, int code) {
  sframe_set_error(errp, code);
  return nullptr;
}

// Copies [offset, offset + length) of the section into a new heap block;
// NULL for an empty range, which the state keeps as "none".
bool copy_range(const std::uint8_t *buf, std::uint64_t offset, std::uint64_t length, void **out) {
  *out = nullptr;
  // malloc(0) may return NULL, which would be taken for running out of memory, so an empty range
  // leaves before the allocation.
  if (length == 0) return true;
  *out = std::malloc(length);
  if (*out == nullptr) return false;
  std::memcpy(*out, buf + offset, length);
  return true;
}

// Whether [offset, offset + length) lies within size bytes.
bool within(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  // Comparing with size - offset avoids the sum offset + length, which could wrap. The first test
  // keeps the subtraction from going below zero. With size 100, offset 90 and length 20, 20 <= 10
  // fails and the range is refused.
  return offset <= size && length <= size - offset;
}

}  // namespace

// Checks the section, brings it to host order if needed, then copies the header, the FDE array and
// the FRE block into a new state. The state keeps no pointer into the caller's buffer, so that
// buffer may go away after the call. The caller owns the result and gives it back through
// sframe_release_decoder; on failure the result is NULL.
sframe_decoder_state *sframe_decode(const std::uint8_t *buf, std::size_t size, int *errp) {
  sframe_trace_init();
  if (buf == nullptr || size == 0) return fail(errp, SFRAME_E_ARGUMENT);
  if (size < SFRAME_HEADER_SIZE) return fail(errp, SFRAME_E_BUFFER);

  sframe_section_header raw;
  // Copying into a local struct avoids reading the header through a pointer that may not be
  // aligned for it.
  std::memcpy(&raw, buf, SFRAME_HEADER_SIZE);
  sframe_trace("sframe_decode: magic=0x%x version=%u flags=%u\n", raw.magic, raw.version, raw.flags);
  if (raw.magic != SFRAME_MAGIC && raw.magic != foreign_magic) return fail(errp, SFRAME_E_BUFFER);

  // calloc leaves the pointers NULL, which the accessors and the release function rely on for
  // parts that are absent.
  heap_ptr<sframe_decoder_state> state(static_cast<sframe_decoder_state *>(std::calloc(1, sizeof(sframe_decoder_state))));
  if (state == nullptr) return fail(errp, SFRAME_E_NO_MEMORY);

  // A foreign-order section is read from a swapped private copy, which the
  // state keeps.
  heap_ptr<std::uint8_t> copy;
  if (raw.magic == foreign_magic) {
    copy.reset(static_cast<std::uint8_t *>(std::malloc(size)));
    if (copy == nullptr) return fail(errp, SFRAME_E_NO_MEMORY);
    std::memcpy(copy.get(), buf, size);
    sframe_section_header swapped = raw;
    // The header is put in host order and stored back before the rest is swapped, so the buffer
    // passed on already holds a readable header. The encoder keeps the same arrangement, swapping
    // its header last.
    sframe_swap_header(&swapped);
    std::memcpy(copy.get(), &swapped, SFRAME_HEADER_SIZE);
    if (!sframe_swap_section_bytes(copy.get(), size, sframe_swap_direction::to_host))
      return fail(errp, SFRAME_E_BUFFER);
    // From here on both byte orders share one path, with buf pointing at host-order bytes.
    buf = copy.get();
  }

  sframe_section_header &header = state->header;
  std::memcpy(&header, buf, SFRAME_HEADER_SIZE);
  if (!sframe_header_sane(header)) return fail(errp, SFRAME_E_NO_MEMORY);

  // The FDE array and the FRE block sit where the header's offsets put them,
  // after the auxiliary header; both must be wholly inside the section.
  const std::uint64_t base = SFRAME_HEADER_SIZE + std::uint64_t{header.aux_header_len};
  // Positions and lengths are held in 64 bits, so adding 32-bit offsets or multiplying the FDE
  // count by the record size cannot wrap before the bounds check.
  const std::uint64_t fde_pos = base + header.fde_offset;
  const std::uint64_t fde_bytes = std::uint64_t{header.fde_count} * SFRAME_FDE_SIZE;
  const std::uint64_t fre_pos = base + header.fre_offset;
  if (!within(fde_pos, fde_bytes, size) || !within(fre_pos, header.sfh_fre_len, size))
    return fail(errp, SFRAME_E_BUFFER);

  void *fdes;
  if (!copy_range(buf, fde_pos, fde_bytes, &fdes)) return fail(errp, SFRAME_E_NO_MEMORY);
  state->fdes = static_cast<sframe_function_entry *>(fdes);
  sframe_trace("%u total fidx size\n", static_cast<unsigned>(fde_bytes));
  void *fres;
  if (!copy_range(buf, fre_pos, header.sfh_fre_len, &fres)) {
    // The smart pointer frees only the state block, so the FDE copy has to be freed by hand here.
    std::free(state->fdes);
    return fail(errp, SFRAME_E_NO_MEMORY);
  }
  state->fres = static_cast<std::uint8_t *>(fres);
  state->fre_bytes = header.sfh_fre_len;
  sframe_trace("%u total fre bytes\n", state->fre_bytes);
  // Ownership of the swapped copy moves to the state; for a section already in host order this
  // stores NULL.
  state->private_copy = copy.release();
  return state.release();
}

// Frees the three blocks the state owns before the state itself, since their pointers live in it.
// Clearing the caller's pointer makes a second call with the same variable do nothing.
void sframe_release_decoder(sframe_decoder_state **decoder) {
  if (decoder == nullptr || *decoder == nullptr) return;
  std::free((*decoder)->fdes);
  std::free((*decoder)->fres);
  std::free((*decoder)->private_copy);
  std::free(*decoder);
  *decoder = nullptr;
}

// Counts the auxiliary header too, so this is the distance from the section's start to the point
// the FDE and FRE offsets are measured from. A NULL decoder gives 0.
std::uint32_t sframe_decoder_header_length(const sframe_decoder_state *decoder) {
  return decoder == nullptr ? 0 : SFRAME_HEADER_SIZE + decoder->header.aux_header_len;
}

std::uint8_t sframe_decoder_abi_code(const sframe_decoder_state *decoder) {
  return decoder == nullptr ? 0 : decoder->header.arch_code;
}

std::uint8_t sframe_decoder_format_version(const sframe_decoder_state *decoder) {
  return decoder == nullptr ? 0 : decoder->header.version;
}

// A 0 means there is no fixed offset, as fixed_or_offset reads it, but it is also the answer for a
// NULL decoder.
std::int8_t sframe_decoder_header_fixed_fp(const sframe_decoder_state *decoder) {
  return decoder == nullptr ? 0 : decoder->header.fixed_fp_offset;
}

std::int8_t sframe_decoder_header_fixed_ra(const sframe_decoder_state *decoder) {
  return decoder == nullptr ? 0 : decoder->header.fixed_ra_offset;
}

std::uint32_t sframe_decoder_fde_count(const sframe_decoder_state *decoder) {
  return decoder == nullptr ? 0 : decoder->header.fde_count;
}

// Everything is checked before the first store, so on -1 the outputs are untouched. The fdes test
// is needed because an empty array is kept as NULL.
int sframe_decoder_fde_fields_v1(const sframe_decoder_state *decoder, std::uint32_t i, std::uint32_t *fre_count,
                                 std::uint32_t *func_size, std::int32_t *func_start, std::uint8_t *func_info) {
  if (decoder == nullptr || fre_count == nullptr || func_size == nullptr || func_start == nullptr ||
      func_info == nullptr || i >= decoder->header.fde_count || decoder->fdes == nullptr)
    return -1;
  const sframe_function_entry &fde = decoder->fdes[i];
  *fre_count = fde.fre_count;
  *func_size = fde.sfde_func_size;
  *func_start = fde.func_start;
  *func_info = fde.func_info;
  return 0;
}

int sframe_decoder_fde_fields(const sframe_decoder_state *decoder, std::uint32_t i, std::uint32_t *fre_count,
                              std::uint32_t *func_size, std::int32_t *func_start, std::uint8_t *func_info,
                              std::uint8_t *repeat_size) {
  // A version 1 section is refused here; its callers use the v1 accessor, which reports no repeat
  // size.
  if (repeat_size == nullptr || decoder == nullptr || decoder->header.version == SFRAME_VERSION_1) return -1;
  // This call also checks i and fdes, so the read of repeat_size after it must not be moved ahead
  // of it.
  if (sframe_decoder_fde_fields_v1(decoder, i, fre_count, func_size, func_start, func_info) != 0) return -1;
  *repeat_size = decoder->fdes[i].repeat_size;
  return 0;
}

// Looks nothing up: it ignores the decoder and the address and reports an argument error on every
// call.
sframe_function_entry *sframe_decoder_fde_at_address_stub(const sframe_decoder_state *, std::int32_t,
                                                          int *errp) {
  sframe_set_error(errp, SFRAME_E_ARGUMENT);
  return nullptr;
}
