// Compressed sections: recognising the ELF compression header and the
// legacy "ZLIB" header, switching a section to its inflated view, reading
// whole contents inflated, and compressing sections for output.

#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "objlib/elf/elf_support.h"
#include "objlib/elf/section_compress.h"
#include "util/char_class.h"

namespace {

// Recognises, inflates and produces compressed sections with zlib and zstd, keeping its state in
// the section's compress_status, size, rawsize and compressed_size. On input,
// oxl_prepare_decompression only switches the section to its inflated size, and
// oxl_read_full_section does the inflating later. On output, plain bytes are placed in
// sec->contents and oxl_compress_section_contents replaces them. Code that needs the stored bytes
// makes the section look plain for the fetch and then restores it. The last functions adjust
// names, sizes and headers when copying between files; the legacy header is 4 magic bytes plus an
// 8-byte big-endian size.
constexpr unsigned kLegacyHeaderSize = 12;

struct KindName {
  oxl_compression_kind kind;
  const char *name;
};

// Order matters for the lookup from kind to name, which takes the first match:
// OXL_COMPRESS_ZLIB_ELF yields "zlib", and "zlib-gabi" is accepted only as input.
constexpr KindName kKindNames[] = {
    {OXL_COMPRESS_NONE, "none"},
    {OXL_COMPRESS_ZLIB_ELF, "zlib"},
    {OXL_COMPRESS_ZLIB_LEGACY, "zlib-gnu"},
    {OXL_COMPRESS_ZLIB_ELF, "zlib-gabi"},
    {OXL_COMPRESS_ZSTD, "zstd"},
};

bool is_elf(const oxl *handle) { return handle->xvec->flavour == OXL_FLAVOUR_ELF && handle->format_data != nullptr; }

// Reads ELF private data, so callers here establish is_elf before asking.
bool has_chdr_flag(const asection *sec) {
  const elf_section_private *esd = elf_section_data(sec);
  return esd != nullptr && (esd->own_header.sh_flags & SHF_COMPRESSED) != 0;
}

bool class32(const oxl *handle) { return elf_class_of(handle)->class_code == ELFCLASS32; }

// An alignment of 16 gives 4, while 0 and 1 give 0; the bound on n keeps the shift below 64.
unsigned alignment_power_for(std::uint64_t align) {
  unsigned n = 0;
  while (n < 64 && (std::uint64_t{1} << n) < align) n++;
  return n;
}

// Reads the first bytes of the stored (compressed) contents; the section's
// compression state is cleared for the read and restored afterwards.
bool read_stored_head(oxl *handle, asection *sec, oxl_byte *buf, unsigned count) {
  unsigned saved = sec->compress_status;
  oxl_size_type saved_size = sec->size;
  oxl_size_type saved_raw = sec->rawsize;
  // In the inflated view sec->size is the inflated length, so the stored length has to be put back
  // from compressed_size for the fetch.
  if (saved == OXL_SECTION_INFLATE_ZLIB || saved == OXL_SECTION_INFLATE_ZSTD) {
    sec->size = sec->compressed_size;
    sec->rawsize = 0;
  }
  sec->compress_status = OXL_SECTION_PLAIN;
  // The result is held until the fields are restored, so a failed read leaves the section as it
  // was too.
  bool ok = oxl_fetch_section_contents(handle, sec, buf, 0, count);
  sec->compress_status = saved;
  sec->size = saved_size;
  sec->rawsize = saved_raw;
  return ok;
}

void report_too_large(oxl *handle, asection *sec, oxl_size_type size) {
  _oxl_emit_message("error: %pB(%pA) is too large (%#lx bytes)", handle, sec, static_cast<unsigned long>(size));
}

}  // namespace

oxl_compression_kind oxl_compression_kind_from_name(const char *name) {
  for (const KindName &k : kKindNames)
    if (strcasecmp(name, k.name) == 0) return k.kind;
  return OXL_COMPRESS_UNKNOWN;
}

const char *oxl_compression_kind_name(oxl_compression_kind kind) {
  for (const KindName &k : kKindNames)
    if (k.kind == kind) return k.name;
  return nullptr;
}

// With a section, its own SHF_COMPRESSED flag decides; with null, the handle's flag says which
// header would be written. A result of 0 means no ELF header, which covers both legacy and plain
// sections.
int oxl_compression_header_length(oxl *handle, asection *sec) {
  if (!is_elf(handle)) return 0;
  bool chdr = sec != nullptr ? has_chdr_flag(sec) : (handle->flags & OXL_FILE_ELF_CHDR) != 0;
  if (!chdr) return 0;
  // The 32-bit header is three 4-byte words; the 64-bit one is two 4-byte words followed by two
  // 8-byte values.
  return class32(handle) ? 12 : 24;
}

// Inflating must fill the destination exactly; a stream that ends early or
// runs long is a broken section.
bool inflate_section_data(bool is_zstd, const oxl_byte *src, oxl_size_type src_len, oxl_byte *dst,
                          oxl_size_type dst_len) {
  if (is_zstd) {
    std::size_t ret = ZSTD_decompress(dst, dst_len, src, src_len);
    return !ZSTD_isError(ret) && ret == dst_len;
  }
  // The zlib counters are 32 bits wide, so longer lengths are refused here instead of being cut
  // down by the casts below.
  if ((src_len >> 32) != 0 || (dst_len >> 32) != 0) return false;
  z_stream strm{};
  strm.next_in = const_cast<Bytef *>(src);
  strm.avail_in = static_cast<uInt>(src_len);
  strm.avail_out = static_cast<uInt>(dst_len);
  int rc = inflateInit(&strm);
  // The contents may be several zlib streams back to back. Each pass decodes one whole stream, and
  // the next continues at the remaining input and output.
  while (strm.avail_in > 0 && strm.avail_out > 0) {
    if (rc != Z_OK) break;
    // The write position is derived from the space left: with dst_len 100 and avail_out 40 the
    // next stream starts at byte 60.
    strm.next_out = dst + (dst_len - strm.avail_out);
    rc = inflate(&strm, Z_FINISH);
    // Anything but a completed stream leaves rc different from Z_OK, which makes the final test
    // fail.
    if (rc != Z_STREAM_END) break;
    // Prepares for the next stream and also turns rc from Z_STREAM_END back to Z_OK, as the loop
    // and the final test require.
    rc = inflateReset(&strm);
  }
  int end_rc = inflateEnd(&strm);
  return rc == Z_OK && end_rc == Z_OK && strm.avail_out == 0;
}

// Fails for a section without the ELF flag, an unknown type or a bad alignment. ch_type is set as
// soon as the type has been read, but size and alignment only on success.
bool oxl_parse_compression_header(oxl *handle, const oxl_byte *contents, asection *sec, unsigned *ch_type,
                                  oxl_size_type *uncompressed_size, unsigned *alignment_power) {
  if (!is_elf(handle) || !has_chdr_flag(sec)) return false;
  const oxl_target_ops *t = handle->xvec;
  std::uint64_t type = t->get_u32(contents);
  std::uint64_t size;
  std::uint64_t align;
  if (class32(handle)) {
    size = t->get_u32(contents + 4);
    align = t->get_u32(contents + 8);
  } else {
    // The word at offset 4 is reserved in the 64-bit header, so the size starts at 8.
    size = t->get_u64(contents + 8);
    align = t->get_u64(contents + 16);
  }
  *ch_type = static_cast<unsigned>(type);
  // The mask test accepts powers of two and 0. For 24, 24 & 23 is 16, so it is rejected.
  if ((type != ELFCOMPRESS_ZLIB && type != ELFCOMPRESS_ZSTD) || (align & (align - 1)) != 0) return false;
  *uncompressed_size = size;
  *alignment_power = alignment_power_for(align);
  return true;
}

// Tells three results apart: false for unreadable or not compressed, true with a header_size of -1
// for a malformed ELF header, and true otherwise. A legacy section reports header_size 0 and
// ch_type 0. When the bytes can be read but are not compressed, uncompressed_size is left at the
// section's current size.
bool oxl_section_compression_info(oxl *handle, asection *sec, int *header_size, oxl_size_type *uncompressed_size,
                                  unsigned *alignment_power, unsigned *ch_type) {
  *alignment_power = 0;
  *ch_type = 0;
  int hlen = oxl_compression_header_length(handle, sec);
  unsigned want = hlen != 0 ? static_cast<unsigned>(hlen) : kLegacyHeaderSize;
  // Large enough for the longest of the three headers.
  oxl_byte head[24];
  *header_size = 0;
  if (!read_stored_head(handle, sec, head, want)) return false;
  *uncompressed_size = sec->size;
  if (hlen != 0) {
    *header_size = hlen;
    if (!oxl_parse_compression_header(handle, head, sec, ch_type, uncompressed_size, alignment_power)) *header_size = -1;
    return true;
  }
  // In a real legacy header, head[4] is the top byte of the big-endian size. A printable character
  // there, at least 0x20, would mean an absurdly large size, so in .debug_str it is taken as text.
  if (std::memcmp(head, "ZLIB", 4) != 0) return false;
  // An ordinary string table may happen to begin with "ZLIB".
  if (sec->name != nullptr && std::strcmp(sec->name, ".debug_str") == 0 && cc_is_print(head[4])) return false;
  *uncompressed_size = oxl_load_be64(head + 4);
  return true;
}

// A malformed header or an inflated size of 0 counts as not compressed here, although
// oxl_section_compression_info returns true for both.
bool oxl_section_is_compressed(oxl *handle, asection *sec) {
  int header_size;
  oxl_size_type usize;
  unsigned align;
  unsigned type;
  return oxl_section_compression_info(handle, sec, &header_size, &usize, &align, &type) && header_size >= 0 &&
         usize != 0;
}

// Checks the header and switches the section to its inflated view without inflating anything. A
// failure leaves the section unchanged.
bool oxl_prepare_decompression(oxl *handle, asection *sec) {
  int hlen = oxl_compression_header_length(handle, sec);
  unsigned want = hlen != 0 ? static_cast<unsigned>(hlen) : kLegacyHeaderSize;
  oxl_byte head[24];
  // Only an untouched section qualifies: once contents are loaded or a state is set, the sizes no
  // longer describe the stored bytes.
  if (sec->rawsize != 0 || sec->contents != nullptr || sec->compress_status != OXL_SECTION_PLAIN ||
      !read_stored_head(handle, sec, head, want)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  unsigned type = 0;
  oxl_size_type usize = 0;
  unsigned align = 0;
  if (hlen != 0) {
    if (!oxl_parse_compression_header(handle, head, sec, &type, &usize, &align)) {
      oxl_set_error(OXL_E_WRONG_FORMAT);
      return false;
    }
  } else {
    if (std::memcmp(head, "ZLIB", 4) != 0) {
      oxl_set_error(OXL_E_WRONG_FORMAT);
      return false;
    }
    usize = oxl_load_be64(head + 4);
  }
  // Applies the 32-bit limit of the zlib path to both formats.
  if ((sec->size >> 32) != 0 || (usize >> 32) != 0) {
    oxl_set_error(OXL_E_UNREPRESENTABLE);
    return false;
  }
  // The stored length must be saved before size is overwritten, since later reads fetch that many
  // bytes.
  sec->compressed_size = sec->size;
  sec->size = usize;
  // A legacy header carries no alignment, so align is still 0 and the section ends up with power
  // 0.
  if (align <= 62) sec->alignment_power = align;
  // For a legacy header type is still 0, which selects zlib.
  sec->compress_status = type == ELFCOMPRESS_ZSTD ? OXL_SECTION_INFLATE_ZSTD : OXL_SECTION_INFLATE_ZLIB;
  return true;
}

// Delivers the whole section inflated. If *ptr is null a buffer is allocated and passed to the
// caller; otherwise the caller's buffer must hold allocsz bytes.
bool oxl_read_full_section(oxl *handle, asection *sec, oxl_byte **ptr) {
  bool write_only = oxl_handle_writes(handle) && !oxl_handle_reads(handle);
  oxl_size_type readsz = write_only ? sec->size : (sec->rawsize != 0 ? sec->rawsize : sec->size);
  // The buffer takes the larger of the two sizes while only rawsize is read: rawsize 80 with size
  // 100 reads 80 bytes into 100.
  oxl_size_type allocsz = write_only ? sec->size : (sec->rawsize > sec->size ? sec->rawsize : sec->size);
  // An empty section succeeds with *ptr set to null, even if the caller supplied a buffer, so the
  // caller needs its own copy of that pointer.
  if (allocsz == 0) {
    *ptr = nullptr;
    return true;
  }
  oxl_byte *p = *ptr;
  // Stops a damaged size from causing a huge allocation. Contents compressed in memory are exempt,
  // as they are not read from the file.
  if (p == nullptr && sec->compress_status != OXL_SECTION_COMPRESSED && oxl_section_size_exceeds_file(handle, sec)) {
    report_too_large(handle, sec, readsz);
    return false;
  }
  switch (sec->compress_status) {
    case OXL_SECTION_INFLATE_ZLIB:
    case OXL_SECTION_INFLATE_ZSTD: {
      unsigned state = sec->compress_status;
      oxl_size_type stored = sec->compressed_size;
      // Asks for at least one byte, so that null can only mean failure.
      auto *compressed = static_cast<oxl_byte *>(oxl_heap_alloc(stored == 0 ? 1 : stored));
      if (compressed == nullptr) return false;
      oxl_size_type saved_size = sec->size;
      oxl_size_type saved_raw = sec->rawsize;
      // Presents the section as plain with its stored size, so the fetch returns the compressed
      // bytes.
      sec->compress_status = OXL_SECTION_PLAIN;
      sec->rawsize = 0;
      sec->size = stored;
      bool ok = oxl_fetch_section_contents(handle, sec, compressed, 0, stored);
      // Restored before ok is looked at, so both outcomes leave the inflated view in place.
      sec->size = saved_size;
      sec->rawsize = saved_raw;
      sec->compress_status = state;
      if (!ok) {
        std::free(compressed);
        return false;
      }
      // Remembers who allocated the destination; a failure must free only a buffer made here,
      // never the caller's.
      bool own = p == nullptr;
      if (own) {
        p = static_cast<oxl_byte *>(oxl_heap_alloc(allocsz));
        if (p == nullptr) {
          std::free(compressed);
          return false;
        }
      }
      oxl_size_type hlen = kLegacyHeaderSize;
      if (is_elf(handle) && has_chdr_flag(sec)) hlen = class32(handle) ? 12 : 24;
      // The length test comes first because stored - hlen is unsigned and would wrap for contents
      // shorter than the header.
      bool inflated = stored >= hlen && inflate_section_data(state == OXL_SECTION_INFLATE_ZSTD, compressed + hlen,
                                                              stored - hlen, p, readsz);
      std::free(compressed);
      if (!inflated) {
        oxl_set_error(OXL_E_INVALID_VALUE);
        if (own) std::free(p);
        return false;
      }
      *ptr = p;
      return true;
    }
    case OXL_SECTION_COMPRESSED:
      if (sec->contents == nullptr) return false;
      if (p == nullptr) {
        p = static_cast<oxl_byte *>(oxl_heap_alloc(allocsz));
        if (p == nullptr) return false;
        *ptr = p;
      }
      // The caller may pass sec->contents itself, and memcpy must not be given overlapping ranges.
      if (p != sec->contents) std::memcpy(p, sec->contents, readsz);
      return true;
    default: {
      bool own = false;
      if (p == nullptr && !sec->mmapped_p) {
        p = static_cast<oxl_byte *>(oxl_heap_alloc(allocsz));
        if (p == nullptr) {
          if (oxl_last_error() == OXL_E_OUT_OF_MEMORY) report_too_large(handle, sec, allocsz);
          return false;
        }
        own = true;
      }
      if (!oxl_fetch_section_contents(handle, sec, p, 0, readsz)) {
        if (own) std::free(p);
        return false;
      }
      *ptr = p;
      return true;
    }
  }
}

// Writes the header at the front of contents. On entry sec->size must be the uncompressed size and
// alignment_power the original alignment, as both are recorded; alignment_power is then replaced.
// The caller sets the compressed size afterwards.
void oxl_update_compression_header(oxl *handle, oxl_byte *contents, asection *sec) {
  if ((handle->flags & OXL_FILE_COMPRESS) == 0)
    _oxl_fatal_internal_error("compress", __LINE__, "void oxl_update_compression_header(oxl *, oxl_byte *, asection *)");
  elf_section_private *esd = is_elf(handle) ? elf_section_data(sec) : nullptr;
  if (esd != nullptr && (handle->flags & OXL_FILE_ELF_CHDR) != 0) {
    esd->own_header.sh_flags |= SHF_COMPRESSED;
    std::uint64_t type = (handle->flags & OXL_FILE_ZSTD) != 0 ? ELFCOMPRESS_ZSTD : ELFCOMPRESS_ZLIB;
    // Has to be computed before alignment_power is changed below. The original alignment survives
    // only in the header.
    std::uint64_t align = std::uint64_t{1} << sec->alignment_power;
    const oxl_target_ops *t = handle->xvec;
    if (class32(handle)) {
      t->put_32(type, contents);
      t->put_32(sec->size, contents + 4);
      t->put_32(align, contents + 8);
      // From here on the section is aligned for its header: 4 bytes in the 32-bit class, 8 in the
      // 64-bit one.
      sec->alignment_power = 2;
      esd->own_header.sh_addralign = 4;
    } else {
      t->put_32(type, contents);
      t->put_32(0, contents + 4);
      t->put_64(sec->size, contents + 8);
      t->put_64(align, contents + 16);
      sec->alignment_power = 3;
      esd->own_header.sh_addralign = 8;
    }
    return;
  }
  // The legacy form is known by its magic alone; a flag left set would make readers parse these
  // bytes as an ELF header.
  if (esd != nullptr) esd->own_header.sh_flags &= ~SHF_COMPRESSED;
  std::memcpy(contents, "ZLIB", 4);
  oxl_store_be64(sec->size, contents + 4);
  sec->alignment_power = 0;
}

// Compresses sec->contents, which must be heap memory because it is freed on success and replaced
// by memory of the handle. Returns the uncompressed size, or all ones on failure. Contents that
// are already compressed are given a new header or are inflated first.
oxl_size_type oxl_compress_section_contents(oxl *handle, asection *sec) {
  const oxl_size_type failed = ~oxl_size_type{0};
  unsigned new_hlen = kLegacyHeaderSize;
  if (is_elf(handle) && (handle->flags & OXL_FILE_ELF_CHDR) != 0) new_hlen = class32(handle) ? 12 : 24;
  bool want_zstd = (handle->flags & OXL_FILE_ZSTD) != 0;

  int old_hlen = 0;
  oxl_size_type usize = 0;
  unsigned align = 0;
  unsigned ch_type = 0;
  bool compressed = oxl_section_compression_info(handle, sec, &old_hlen, &usize, &align, &ch_type);
  if (compressed && old_hlen < 0)
    _oxl_fatal_internal_error("compress", __LINE__, "oxl_size_type oxl_compress_section_contents(oxl *, sec_ptr)");
  if (usize == failed) return failed;
  // A ch_type of 0 covers the legacy form, reported with header size 0, so the real 12 bytes to
  // strip are set here.
  if (ch_type == 0) old_hlen = kLegacyHeaderSize;

  oxl_byte *input = sec->contents;
  bool moving = false;
  oxl_size_type payload = 0;
  oxl_size_type total = 0;
  if (compressed) {
    payload = sec->size - static_cast<oxl_size_type>(old_hlen);
    total = payload + new_hlen;
    // Both zlib headers wrap the same stream, so changing format only needs a new header. A
    // 500-byte payload going from legacy to 64-bit ELF becomes 524 bytes, which is done only if
    // that is below usize; otherwise the data is inflated.
    if ((ch_type == 0 || ch_type == ELFCOMPRESS_ZLIB) && !want_zstd && total < usize) {
      moving = true;
    } else {
      auto *fresh = static_cast<oxl_byte *>(oxl_heap_alloc(usize == 0 ? 1 : usize));
      if (fresh == nullptr) return failed;
      if (!inflate_section_data(ch_type == ELFCOMPRESS_ZSTD, input + old_hlen, payload, fresh, usize)) {
        oxl_set_error(OXL_E_INVALID_VALUE);
        std::free(fresh);
        return failed;
      }
      // The section takes over the inflated copy at once, so if a later step fails, sec->contents
      // still points at live heap memory.
      std::free(input);
      if (align <= 62) sec->alignment_power = align;
      input = fresh;
      sec->contents = fresh;
      sec->flags |= SEC_CONTENTS_IN_MEMORY;
      sec->compress_status = OXL_SECTION_PLAIN;
      sec->size = usize;
    }
  }

  oxl_byte *buffer;
  if (moving) {
    buffer = static_cast<oxl_byte *>(oxl_handle_alloc(handle, total));
    if (buffer == nullptr) return failed;
    std::memcpy(buffer + new_hlen, input + old_hlen, payload);
  } else {
    // Worst-case zlib output for this input. zstd gets the same room and reports an error if it
    // does not fit.
    oxl_size_type room = compressBound(static_cast<uLong>(usize));
    buffer = static_cast<oxl_byte *>(oxl_handle_alloc(handle, room + new_hlen));
    if (buffer == nullptr) return failed;
    if (want_zstd) {
      // The last argument is the zstd compression level.
      std::size_t n = ZSTD_compress(buffer + new_hlen, room, input, usize, 3);
      if (ZSTD_isError(n)) {
        oxl_handle_release_from(handle, buffer);
        oxl_set_error(OXL_E_INVALID_VALUE);
        return failed;
      }
      total = n + new_hlen;
    } else {
      uLongf n = static_cast<uLongf>(room);
      if (compress(buffer + new_hlen, &n, input, static_cast<uLong>(usize)) != Z_OK) {
        oxl_handle_release_from(handle, buffer);
        oxl_set_error(OXL_E_INVALID_VALUE);
        return failed;
      }
      total = n + new_hlen;
    }
  }

  // The copied-payload path never enters this branch, as it was chosen only with total below
  // usize. The other path has room for usize bytes, because compressBound is never smaller than
  // its input.
  if (total >= usize) {
    // Compression does not pay: keep the plain bytes.
    std::memcpy(buffer, input, usize);
    if (is_elf(handle)) elf_section_data(sec)->own_header.sh_flags &= ~SHF_COMPRESSED;
    sec->compress_status = OXL_SECTION_PLAIN;
    sec->size = usize;
  } else {
    // Set to the uncompressed size for the header writer, which stores it, and only then to the
    // final length.
    sec->size = usize;
    oxl_update_compression_header(handle, buffer, sec);
    sec->size = total;
    sec->compress_status = OXL_SECTION_COMPRESSED;
  }
  sec->contents = buffer;
  sec->flags |= SEC_CONTENTS_IN_MEMORY;
  // Freed last because the plain branch above still copies from it.
  std::free(input);
  return usize;
}

// Loads a plain section from the file and compresses it in place. It requires a readable handle
// and a section that is not empty, loaded or in another state.
bool oxl_prepare_compression(oxl *handle, asection *sec) {
  if (!oxl_handle_reads(handle) || sec->size == 0 || sec->rawsize != 0 || sec->contents != nullptr ||
      sec->compress_status != OXL_SECTION_PLAIN || oxl_section_size_exceeds_file(handle, sec)) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  auto *input = static_cast<oxl_byte *>(oxl_heap_alloc(sec->size));
  if (input == nullptr) return false;
  if (!oxl_fetch_section_contents(handle, sec, input, 0, sec->size)) {
    std::free(input);
    return false;
  }
  sec->contents = input;
  if (oxl_compress_section_contents(handle, sec) == ~oxl_size_type{0}) {
    // Still heap memory at this point, either input or its inflated replacement, since the
    // handle's buffer is installed only on success.
    std::free(sec->contents);
    sec->contents = nullptr;
    return false;
  }
  return true;
}

// Compresses bytes supplied by the caller for a section being written. The buffer must come from
// the heap, as success frees it and leaves sec->contents pointing at the handle's memory.
bool oxl_compress_section_buffer(oxl *handle, asection *sec, oxl_byte *buffer) {
  if (buffer == nullptr || !oxl_handle_writes(handle) || sec->size == 0 || sec->contents != nullptr ||
      sec->compressed_size != 0 || sec->compress_status != OXL_SECTION_PLAIN) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  sec->contents = buffer;
  if (oxl_compress_section_contents(handle, sec) == ~oxl_size_type{0}) {
    sec->contents = nullptr;
    return false;
  }
  return true;
}

// Section size counted in addressable units: 64 bytes with 2-byte units gives 32. A unit size of 0
// returns the byte size, avoiding a division by zero.
oxl_size_type oxl_section_unit_limit(const oxl *handle, const asection *sec) {
  bool write_only = oxl_handle_writes(handle) && !oxl_handle_reads(handle);
  oxl_size_type size = write_only ? sec->size : (sec->rawsize != 0 ? sec->rawsize : sec->size);
  unsigned units = oxl_bytes_per_unit(handle, sec);
  return units == 0 ? size : size / units;
}

namespace {

// Both handles ELF, of different classes: the only case where copying a
// section changes its bytes.
bool classes_differ(const oxl *ihandle, const oxl *ohandle) {
  return is_elf(ihandle) && is_elf(ohandle) && elf_class_of(ihandle)->class_code != elf_class_of(ohandle)->class_code;
}

// The new name is allocated from the output handle, so nobody frees it separately. The second copy
// includes the terminator.
char *renamed(oxl *ohandle, const char *prefix, const char *rest) {
  std::size_t plen = std::strlen(prefix);
  std::size_t rlen = std::strlen(rest);
  auto *name = static_cast<char *>(oxl_handle_alloc(ohandle, plen + rlen + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, prefix, plen);
  std::memcpy(name + plen, rest, rlen + 1);
  return name;
}

}  // namespace

// Works out the output name and size before any contents are converted. The size must agree with
// what oxl_convert_section_contents later produces.
bool oxl_prepare_section_conversion(oxl *ihandle, asection *isec, oxl *ohandle, const char **new_name,
                                    oxl_size_type *new_size) {
  if ((isec->flags & SEC_DEBUG_INFO) != 0 && (isec->flags & SEC_FILE_CONTENTS) != 0) {
    const char *name = *new_name;
    if ((ohandle->flags & (OXL_FILE_DECOMPRESS | OXL_FILE_ELF_CHDR)) != 0) {
      // Skipping two characters turns ".zdebug_info" into "debug_info", and the prefix makes it
      // ".debug_info".
      if (elf_name_has_prefix(name, ".zdebug_")) {
        char *n = renamed(ohandle, ".", name + 2);
        if (n == nullptr) return false;
        *new_name = n;
      }
    } else if (isec->compress_status == OXL_SECTION_COMPRESSED && elf_name_has_prefix(name, ".debug_")) {
      // The reverse for legacy output: ".debug_info" loses its dot and becomes ".zdebug_info".
      char *n = renamed(ohandle, ".z", name + 1);
      if (n == nullptr) return false;
      *new_name = n;
    }
  }
  *new_size = isec->size;
  // Within one class the size stands. Otherwise a kept compression header grows from 12 to 24
  // bytes or shrinks back, so the size moves by 12 either way.
  if (!classes_differ(ihandle, ohandle)) return true;
  if (elf_name_has_prefix(isec->name, ".note.gnu.property")) {
    *new_size = _oxl_elf_property_note_size(ihandle, ohandle);
  } else if ((ihandle->flags & OXL_FILE_DECOMPRESS) == 0 && has_chdr_flag(isec)) {
    *new_size = class32(ihandle) ? isec->size + 12 : isec->size - 12;
  }
  return true;
}

// Rewrites the contents for the other ELF class; returning true without changes means nothing
// needed converting. When growing from 32 to 64 bits, *ptr must be heap memory, as it is freed and
// replaced.
bool oxl_convert_section_contents(oxl *ihandle, asection *isec, oxl *ohandle, oxl_byte **ptr, oxl_size_type *ptr_size) {
  if (!classes_differ(ihandle, ohandle)) return true;
  if (elf_name_has_prefix(isec->name, ".note.gnu.property"))
    return _oxl_elf_rewrite_property_note(ihandle, isec, ohandle, ptr, ptr_size);
  if ((ihandle->flags & OXL_FILE_DECOMPRESS) != 0 || !has_chdr_flag(isec)) return true;
  oxl_size_type hlen = class32(ihandle) ? 12 : 24;
  oxl_size_type size = *ptr_size;
  // Ensures a complete header is present before it is read, and keeps the payload lengths below
  // from wrapping.
  if (oxl_section_unit_limit(ihandle, isec) < hlen || size < hlen) return false;
  oxl_byte *contents = *ptr;
  const oxl_target_ops *it = ihandle->xvec;
  const oxl_target_ops *ot = ohandle->xvec;
  if (class32(ihandle)) {
    std::uint64_t type = it->get_u32(contents);
    std::uint64_t usize = it->get_u32(contents + 4);
    std::uint64_t align = it->get_u32(contents + 8);
    // The larger header does not fit in place, so a new buffer is used: 112 bytes with a 12-byte
    // header become 124 with a 24-byte one. If this fails the caller's buffer is untouched.
    auto *fresh = static_cast<oxl_byte *>(oxl_heap_alloc(size + 12));
    if (fresh == nullptr) return false;
    ot->put_32(type, fresh);
    ot->put_32(0, fresh + 4);
    ot->put_64(usize, fresh + 8);
    ot->put_64(align, fresh + 16);
    std::memcpy(fresh + 24, contents + 12, size - 12);
    std::free(contents);
    *ptr = fresh;
    *ptr_size = size + 12;
  } else {
    // All fields are read before any is written, because the new header overwrites the old one in
    // the same buffer.
    std::uint64_t type = it->get_u32(contents);
    std::uint64_t usize = it->get_u64(contents + 8);
    std::uint64_t align = it->get_u64(contents + 16);
    ot->put_32(type, contents);
    ot->put_32(usize, contents + 4);
    ot->put_32(align, contents + 8);
    // The payload moves down by 12 bytes within the buffer, so the ranges can overlap and memcpy
    // would not do.
    std::memmove(contents + 12, contents + 24, size - 24);
    *ptr_size = size - 12;
  }
  return true;
}
