// A large regular file handed to the scan of `strings` through a read-only
// mapping, a window at a time, instead of copied out of the page cache by
// read(2): the copy costs more than mapping the pages and scanning them in
// place. Windows follow one another in one mapping, so the bytes of the
// next window lie right after those of the last and nothing moves; what
// the scan is done with is unmapped behind it, so only a few windows are
// ever mapped.
//
// The mapping stops a little short of the file's end, and the end is read
// by the descriptor as before: the scan looks past its bytes for its
// look-ahead, and the file's last page may end with the file. The file's
// size is looked at again before every window; a file found shorter ends
// the mapping there, and reading the descriptor gives the bytes it still
// has, as it would have without the mapping.
//
// A file cut short while a window is being scanned turns the pages past
// its new end into faults (SIGBUS). While the file is mapped a handler for
// them is in place: it puts pages of filler bytes (no string
// character, no zero, no UTF-8 byte) over the rest of the window and
// returns, so that the scan goes on to the window's end through filler and
// the input ends there, as at a short read. The handler does not jump back
// to the reader: the scan would be left in the middle of a chunk, with its
// run half updated. A fault outside the mapping goes to the handler that
// was there before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxl.h"

// Bytes mapped at a time; the tests make files that end on its multiples.
constexpr std::size_t strings_map_window = std::size_t{1} << 20;

struct strings_mapped_input {
  int fd;
  std::uint64_t origin;  // file offset of the first byte handed over
  oxl_byte *map;         // the mapping, from the page holding `origin`
  std::size_t map_len;
  std::size_t lead;      // bytes of the mapping before `origin`
  std::uint64_t limit;   // bytes after `origin` that may be handed over
  std::uint64_t handed;  // bytes after `origin` handed over so far
  std::size_t unmapped;  // bytes at the front of the mapping given back
  bool cut_short;        // a window met pages past the file's end
};

// Maps the file under `fd` from `origin`, its descriptor's position, when
// it holds `size` bytes in all and at least `threshold` after `origin`,
// and puts the fault handler in place. False, with nothing mapped, when it
// is too small or cannot be mapped: the caller reads it.
bool strings_mapped_open(strings_mapped_input &in, int fd, std::uint64_t origin, std::uint64_t size,
                         std::uint64_t threshold, oxl_byte filler);

// Where the byte at `origin` lies; the bytes handed over follow it.
inline const oxl_byte *strings_mapped_data(const strings_mapped_input &in) { return in.map + in.lead; }

// Hands over the next window: returns how many bytes follow those handed
// over so far. `done` is how many bytes after `origin` the scan no longer
// needs; whole windows before it are unmapped. 0 when the mapping is over:
// the bytes handed over stay in place until strings_mapped_close, and the
// descriptor stands right after them for reading on, unless in.cut_short,
// when the input ends there and the descriptor stands at the file's new
// end or after them, whichever comes first.
std::size_t strings_mapped_more(strings_mapped_input &in, std::uint64_t done);

// Unmaps what is left and puts the previous handler of SIGBUS back.
void strings_mapped_close(strings_mapped_input &in);
