// What the decoder and the encoder share: the sizes of FRE fields, the header
// check, the byte swapping of a whole section, and the trace switch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sframe/sframe.h"

// Bytes of an FRE's start address for an FDE's fre_type; 0 for a type the
// format does not define.
constexpr std::size_t sframe_fre_addr_size(unsigned fre_type) {
  return fre_type == SFRAME_FRE_TYPE_ADDR1   ? 1
         : fre_type == SFRAME_FRE_TYPE_ADDR2 ? 2
         : fre_type == SFRAME_FRE_TYPE_ADDR4 ? 4
                                             : 0;
}

// Bytes of one stack offset for an fre_info offset size; the invalid size 3
// counts one byte, so that even an invalid FRE has a size to skip.
constexpr std::size_t sframe_fre_offset_width(unsigned offset_size) {
  return offset_size == SFRAME_FRE_OFFSET_2B ? 2 : offset_size == SFRAME_FRE_OFFSET_4B ? 4 : 1;
}

constexpr std::size_t sframe_fre_offset_bytes(std::uint8_t info) {
  return sframe_fre_info_offset_count(info) * sframe_fre_offset_width(sframe_fre_info_offset_size(info));
}

constexpr bool sframe_fre_info_valid(std::uint8_t info) {
  return sframe_fre_info_offset_count(info) <= SFRAME_FRE_MAX_OFFSETS && sframe_fre_info_offset_size(info) != 3;
}

// The header checks every decoded section passes: magic, version, flags and
// the order of the two offsets.
bool sframe_header_sane(const sframe_section_header &header);

// Reverses the byte order of the header's magic and its five 32-bit words.
void sframe_swap_header(sframe_section_header *header);

enum class sframe_swap_direction { to_host, to_foreign };

// Swaps the FDEs and FREs of the section [buf, buf + size), whose header is
// already in host order, and checks that they fill the section exactly as
// the header says. False, with the bytes partly swapped, when they do not.
bool sframe_swap_section_bytes(std::uint8_t *buf, std::size_t size, sframe_swap_direction direction);

// Looks SFRAME_DEBUG up, once per process.
void sframe_trace_init();

// Stores code through an optional error out-parameter.
inline void sframe_set_error(int *errp, int code) {
  if (errp != nullptr) *errp = code;
}
