// Compressed sections: the ELF compression header, the legacy "ZLIB"
// header of .zdebug sections, reading them inflated and compressing them
// for output.
#pragma once

#include <cstdint>

#include "oxl.h"

// Declares the interface for sections whose bytes may be stored compressed. Kinds are mapped to
// and from names, a section's header is queried or parsed, and a section is then prepared for
// decompression or compression. Results beyond a success flag come back through pointer arguments,
// and the parser is handed the section's bytes by its caller.
oxl_compression_kind oxl_compression_kind_from_name(const char *name);
const char *oxl_compression_kind_name(oxl_compression_kind kind);
int oxl_compression_header_length(oxl *handle, asection *sec);
// Both lengths are passed in, so the inflated size must be known before the destination is
// allocated.
bool inflate_section_data(bool is_zstd, const oxl_byte *src, oxl_size_type src_len, oxl_byte *dst,
                          oxl_size_type dst_len);
bool oxl_section_compression_info(oxl *handle, asection *sec, int *header_size, oxl_size_type *uncompressed_size,
                                  unsigned *alignment_power, unsigned *ch_type);
bool oxl_parse_compression_header(oxl *handle, const oxl_byte *contents, asection *sec, unsigned *ch_type,
                                  oxl_size_type *uncompressed_size, unsigned *alignment_power);
bool oxl_section_is_compressed(oxl *handle, asection *sec);
bool oxl_prepare_decompression(oxl *handle, asection *sec);
bool oxl_prepare_compression(oxl *handle, asection *sec);
oxl_size_type oxl_compress_section_contents(oxl *handle, asection *sec);
bool oxl_compress_section_buffer(oxl *handle, asection *sec, oxl_byte *buffer);
void oxl_update_compression_header(oxl *handle, oxl_byte *contents, asection *sec);
oxl_size_type oxl_section_unit_limit(const oxl *handle, const asection *sec);
// Copy-time adjustments of a section's name, size and compression header.
bool oxl_prepare_section_conversion(oxl *ihandle, asection *isec, oxl *ohandle, const char **new_name,
                                    oxl_size_type *new_size);
// Buffer and size are passed by address, so callers must reread both afterwards.
bool oxl_convert_section_contents(oxl *ihandle, asection *isec, oxl *ohandle, oxl_byte **ptr, oxl_size_type *ptr_size);
