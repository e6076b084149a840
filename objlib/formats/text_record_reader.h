// A buffered character reader over a handle, for the text formats (Intel
// hex, S-records, Tektronix hex) whose readers walk the file one character
// at a time: reading through the handle for every character would cost a
// call into the I/O vector per byte.  Also the report of a character that
// has no place in such a file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "oxl.h"
#include "util/char_class.h"

// "%pB:%d: unexpected character `%s' in <kind> file", the character itself
// when printable, else as a backslash and three octal digits.
inline void text_record_report_bad_char(oxl *handle, int line, int c, const char *kind) {
  char shown[8];
  if (cc_is_print(c))
    std::snprintf(shown, sizeof shown, "%c", c);
  else
    std::snprintf(shown, sizeof shown, "\\%03o", static_cast<unsigned>(c & 0xff));
  _oxl_emit_message("%pB:%d: unexpected character `%s' in %s file", handle, line, shown, kind);
  oxl_set_error(OXL_E_INVALID_VALUE);
}

class text_record_reader {
 public:
  explicit text_record_reader(oxl *handle) : handle_(handle) {}

  // Positions the reader at a file offset; false when the seek fails.
  bool seek(file_ptr position) {
    if (oxl_move_to(handle_, position, SEEK_SET) != 0) return false;
    base_ = position;
    fill_ = 0;
    next_ = 0;
    at_end_ = false;
    read_failed_ = false;
    return true;
  }

  // The next character, or -1 at the end of the file or on a read error
  // (read_failed() tells them apart).
  int get() {
    if (next_ == fill_ && !refill()) return -1;
    return buffer_[next_++];
  }

  // Reads exactly count characters; false on a short read, with
  // OXL_E_TRUNCATED at the end of the file.
  bool get_exact(char *out, std::size_t count) {
    for (std::size_t i = 0; i < count; i++) {
      int c = get();
      if (c < 0) {
        if (!read_failed_) oxl_set_error(OXL_E_TRUNCATED);
        return false;
      }
      out[i] = static_cast<char>(c);
    }
    return true;
  }

  // File offset of the character get() returns next.
  file_ptr position() const { return base_ + static_cast<file_ptr>(next_); }
  bool read_failed() const { return read_failed_; }
  bool at_end() const { return at_end_; }

 private:
  bool refill() {
    if (at_end_) return false;
    base_ += static_cast<file_ptr>(fill_);
    next_ = 0;
    fill_ = 0;
    file_ptr got = oxl_read_bytes(buffer_, sizeof buffer_, handle_);
    if (got <= 0) {
      at_end_ = true;
      // An archive member refuses reads past its end; that is its end of
      // file, not a failure.
      if (got < 0 && handle_->my_archive != nullptr && oxl_last_error() == OXL_E_BAD_OPERATION)
        oxl_set_error(OXL_E_TRUNCATED);
      else if (got < 0 || oxl_last_error() == OXL_E_SYSCALL)
        read_failed_ = true;
      else
        oxl_set_error(OXL_E_TRUNCATED);
      return false;
    }
    fill_ = static_cast<std::size_t>(got);
    return true;
  }

  oxl *handle_;
  file_ptr base_ = 0;
  std::size_t fill_ = 0;
  std::size_t next_ = 0;
  bool at_end_ = false;
  bool read_failed_ = false;
  unsigned char buffer_[4096];
};
