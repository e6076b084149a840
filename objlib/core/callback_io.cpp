// I/O operations of handles opened over caller callbacks: reads go to the
// caller's read-at callback at a position kept here; nothing is written.
// The stream record is on the heap and goes with the close.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "oxl.h"

namespace {

oxl_callback_stream *stream_of(oxl *handle) {
  return static_cast<oxl_callback_stream *>(handle->iostream);
}

file_ptr cb_read(oxl *handle, void *buf, file_ptr nbytes) {
  oxl_callback_stream *s = stream_of(handle);
  file_ptr r = s->pread(handle, s->cookie, buf, nbytes, static_cast<file_ptr>(s->position));
  if (r >= 0) s->position += static_cast<std::uint64_t>(r);
  return r;
}

file_ptr cb_write(oxl *, const void *, file_ptr) { return -1; }

file_ptr cb_tell(oxl *handle) { return static_cast<file_ptr>(stream_of(handle)->position); }

int cb_seek(oxl *handle, file_ptr offset, int whence) {
  oxl_callback_stream *s = stream_of(handle);
  if (whence == SEEK_SET)
    s->position = static_cast<std::uint64_t>(offset);
  else if (whence == SEEK_CUR)
    s->position += static_cast<std::uint64_t>(offset);
  else if (whence == SEEK_END)
    return -1;
  return 0;
}

int cb_close(oxl *handle) {
  oxl_callback_stream *s = stream_of(handle);
  int r = 0;
  if (s != nullptr && s->close != nullptr) r = s->close(handle, s->cookie);
  std::free(s);
  handle->iostream = nullptr;
  return r;
}

int cb_flush(oxl *) { return 0; }

int cb_stat(oxl *handle, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  oxl_callback_stream *s = stream_of(handle);
  if (s->stat == nullptr) return 0;
  return s->stat(handle, s->cookie, sb);
}

void *cb_map(oxl *, void *, std::size_t, int, int, file_ptr, void **, std::size_t *) {
  return reinterpret_cast<void *>(~std::uintptr_t{0});
}

}  // namespace

const oxl_io_ops oxl_callback_io_ops = {cb_read,  cb_write, cb_tell, cb_seek,
                                        cb_close, cb_flush, cb_stat, cb_map};
