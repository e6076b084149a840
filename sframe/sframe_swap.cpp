// Byte swapping of a whole section between its own order and the host's,
// with the walk over its FDEs and FREs that checks they fill it exactly.

#include <cstring>

#include "sframe/sframe_internal.h"

namespace {

std::uint16_t load16(const std::uint8_t *p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

std::uint32_t load32(const std::uint8_t *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void swap16_at(std::uint8_t *p) {
  std::uint16_t v = __builtin_bswap16(load16(p));
  std::memcpy(p, &v, 2);
}

void swap32_at(std::uint8_t *p) {
  std::uint32_t v = __builtin_bswap32(load32(p));
  std::memcpy(p, &v, 4);
}

void swap_by_width(std::uint8_t *p, std::size_t width) {
  if (width == 2) swap16_at(p);
  else if (width == 4) swap32_at(p);
}

// A 32-bit FDE field in host order: read after swapping when coming from
// the foreign order, before swapping when going to it.
std::uint32_t host_field(const std::uint8_t *fde, std::size_t offset, sframe_swap_direction direction) {
  std::uint32_t v = load32(fde + offset);
  return direction == sframe_swap_direction::to_host ? __builtin_bswap32(v) : v;
}

}  // namespace

bool sframe_header_sane(const sframe_section_header &header) {
  return header.magic == SFRAME_MAGIC &&
         (header.version == SFRAME_VERSION_1 || header.version == SFRAME_VERSION_2) &&
         (header.flags & ~SFRAME_F_ALL) == 0 && header.fre_offset >= header.fde_offset;
}

void sframe_swap_header(sframe_section_header *header) {
  header->magic = __builtin_bswap16(header->magic);
  header->fde_count = __builtin_bswap32(header->fde_count);
  header->sfh_num_fres = __builtin_bswap32(header->sfh_num_fres);
  header->sfh_fre_len = __builtin_bswap32(header->sfh_fre_len);
  header->fde_offset = __builtin_bswap32(header->fde_offset);
  header->fre_offset = __builtin_bswap32(header->fre_offset);
}

bool sframe_swap_section_bytes(std::uint8_t *buf, std::size_t size, sframe_swap_direction direction) {
  if (size < SFRAME_HEADER_SIZE) return false;
  sframe_section_header header;
  std::memcpy(&header, buf, SFRAME_HEADER_SIZE);
  if (!sframe_header_sane(header)) return false;

  // Everything after the (auxiliary) header must be FDEs and FREs; the
  // totals are checked as they grow so that the walk is bounded by the
  // section's size whatever the counts say.
  const std::uint64_t base = SFRAME_HEADER_SIZE + std::uint64_t{header.aux_header_len};
  if (base > size) return false;
  const std::uint64_t body = size - base;
  std::uint64_t total = 0;
  std::uint64_t fre_index = 0;

  std::uint64_t fde_pos = base + header.fde_offset;
  for (std::uint32_t i = 0; i < header.fde_count; i++, fde_pos += SFRAME_FDE_SIZE) {
    if (fde_pos > size || size - fde_pos < SFRAME_FDE_SIZE) return false;
    std::uint8_t *fde = buf + fde_pos;
    const std::uint32_t fre_count = host_field(fde, offsetof(sframe_function_entry, fre_count), direction);
    const std::uint32_t first_fre = host_field(fde, offsetof(sframe_function_entry, first_fre_offset), direction);
    const unsigned fre_type = sframe_func_info_fre_type(fde[offsetof(sframe_function_entry, func_info)]);
    for (std::size_t w = 0; w < 16; w += 4) swap32_at(fde + w);
    total += SFRAME_FDE_SIZE;
    if (total > body) return false;

    const std::size_t addr_size = sframe_fre_addr_size(fre_type);
    if (addr_size == 0) return false;
    std::uint64_t pos = base + std::uint64_t{header.fre_offset} + first_fre;
    for (std::uint32_t k = 0; k < fre_count; k++) {
      if (pos > size || size - pos < addr_size + 1) return false;
      std::uint8_t *fre = buf + pos;
      const std::uint8_t info = fre[addr_size];
      const std::size_t fre_size = addr_size + 1 + sframe_fre_offset_bytes(info);
      if (size - pos < fre_size) return false;
      sframe_trace("offset_size =  %u\n", sframe_fre_info_offset_size(info));
      swap_by_width(fre, addr_size);
      const std::size_t width = sframe_fre_offset_width(sframe_fre_info_offset_size(info));
      for (unsigned j = 0; j < sframe_fre_info_offset_count(info); j++)
        swap_by_width(fre + addr_size + 1 + j * width, width);
      pos += fre_size;
      total += fre_size;
      if (++fre_index > header.sfh_num_fres || total > body) return false;
    }
  }
  return fre_index == header.sfh_num_fres && total == body;
}
