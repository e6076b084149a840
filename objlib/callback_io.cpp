// I/O operations of handles opened over caller callbacks: reads go to the
// caller's read-at callback at a position kept here; nothing is written.

#include <cstdint>
#include <cstring>

#include "oxl.h"

namespace {

// The result is null once cb_close has run; only cb_close itself tests for that.
oxl_callback_stream *stream_of(oxl *abfd) {
  return static_cast<oxl_callback_stream *>(abfd->iostream);
}

file_ptr cb_read(oxl *abfd, void *buf, file_ptr nbytes) {
  oxl_callback_stream *s = stream_of(abfd);
  file_ptr r = s->pread(abfd, s->cookie, buf, nbytes, static_cast<file_ptr>(s->position));
  // Advances by what was really read, so a short read continues correctly and a failed one leaves
  // the position alone.
  if (r >= 0) s->position += static_cast<std::uint64_t>(r);
  return r;
}

file_ptr cb_write(oxl *, const void *, file_ptr) { return -1; }

file_ptr cb_tell(oxl *abfd) { return static_cast<file_ptr>(stream_of(abfd)->position); }

// Seeking from the end is refused. A negative relative offset works through unsigned wraparound:
// 100 plus -4 gives 96.
int cb_seek(oxl *abfd, file_ptr offset, int whence) {
  oxl_callback_stream *s = stream_of(abfd);
  if (whence == SEEK_SET)
    s->position = static_cast<std::uint64_t>(offset);
  else if (whence == SEEK_CUR)
    s->position += static_cast<std::uint64_t>(offset);
  else if (whence == SEEK_END)
    return -1;
  return 0;
}

int cb_close(oxl *abfd) {
  oxl_callback_stream *s = stream_of(abfd);
  int r = 0;
  // The close callback is optional, and its result is passed on after the stream is detached.
  if (s != nullptr && s->close != nullptr) r = s->close(abfd, s->cookie);
  abfd->iostream = nullptr;
  return r;
}

int cb_flush(oxl *) { return 0; }

int cb_stat(oxl *abfd, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  oxl_callback_stream *s = stream_of(abfd);
  // Without a stat callback the call succeeds with an all-zero structure, so a size of 0 may mean
  // unknown.
  if (s->stat == nullptr) return 0;
  return s->stat(abfd, s->cookie, sb);
}

void *cb_map(oxl *, void *, std::size_t, int, int, file_ptr, void **, std::size_t *) {
  // The all-ones pointer is the value mmap uses for failure.
  return reinterpret_cast<void *>(~std::uintptr_t{0});
}

}  // namespace

// The initialisers are positional and must follow the member order of oxl_io_ops.
const oxl_io_ops oxl_callback_io_ops = {cb_read,  cb_write, cb_tell, cb_seek,
                                        cb_close, cb_flush, cb_stat, cb_map};
