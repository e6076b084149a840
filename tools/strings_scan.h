// The scanner of `strings`: finds the runs of string characters in one
// input (a stream, or a block of bytes already in memory) and prints them
// with their prefixes, following strings_config.
//
// Inputs are read in large blocks and classified 64 bytes at a time into
// bit masks; a run that crosses a block boundary keeps its not yet printed
// characters in a buffer of min_run + 1 bytes (4 x min_run + 1 for the
// UTF-8 modes), so memory does not grow with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "oxl.h"

// Scans one input: either `stream` (block NULL, length 0, base 0), or the
// `length` bytes at `block` whose first byte lies at file offset `base`
// (stream NULL). `name` is printed before each run with -f.
void strings_scan(const char *name, std::FILE *stream, std::uint64_t base,
                  std::uint64_t length, const oxl_byte *block);

// Reads `count` bytes of an input, starting `offset` bytes into it, to
// `dst`; false when they cannot be read.
typedef bool (*strings_chunk_reader)(void *context, std::uint64_t offset, oxl_byte *dst,
                                     std::size_t count);

// Scans the `length` bytes that `reader` delivers, as strings_scan scans a
// block at file offset `base`, but asking for them a read block at a time,
// so that a large input never has to be held whole. False when a read
// failed; the scan ends there, as at the end of the input. Unlike the other
// scans it leaves its output buffered: the caller flushes it with
// strings_flush_output before anything else is written.
bool strings_scan_chunks(const char *name, std::uint64_t base, std::uint64_t length,
                         strings_chunk_reader reader, void *context);

// The UTF-8 aware scans (utf8_mode other than UTF8_SHOW_DEFAULT). They
// refuse, with an internal-error line on standard error, a call without a
// name or with an encoding other than the 8-bit one.
void print_unicode_buffer(const char *name, std::uint64_t base, std::uint64_t length,
                          const oxl_byte *block);
void print_unicode_stream(const char *name, std::uint64_t base, std::FILE *stream);

// Writes the UTF-8 sequence starting at `bytes` in the current mode and
// returns its length (2, 3 or 4), decided by the lead byte alone.
int strings_show_utf8_sequence(const oxl_byte *bytes);

// Where printed runs go (standard output unless a test redirects them) and
// the flush of what is still buffered for it. Every scan flushes before it
// returns, so messages written between inputs come out in order.
void strings_set_output_stream(std::FILE *stream);
void strings_flush_output();

// Bytes read from a stream at a time; tests make it small so that runs
// cross many block boundaries. Values below 128 are raised to 128.
void strings_set_read_block_size(std::size_t bytes);

// Regular files holding at least this many bytes after the stream's
// position are scanned through a mapping of the file; tests set it to 0 so
// that small files take that path too.
void strings_set_map_threshold(std::uint64_t bytes);

// Makes the scan use its portable bit counting and its 16-byte classifier
// even where the processor has POPCNT and AVX2, so that tests cover both
// the portable copy of the loop and the copy the processor would get.
void strings_force_portable_bit_count(bool on);

// Keeps the scan from the AVX-512 classifier where the processor has it,
// so that tests cover the AVX2 copy of the loop on such a processor too.
void strings_refuse_avx512(bool on);
