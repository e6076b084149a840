// Helpers shared by the simple formats' unit tests: scratch files, opening
// through detection or a named vector, writing sections out through a
// vector, and capturing the library's messages.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/message_capture.h"
#include "core/owned_handle.h"
#include "oxl.h"

namespace fmttest {

inline std::string fixture(const char *name) {
  std::string path = OXL_FIXTURES_DIR "/formats/";
  path += name;
  return path;
}

// A scratch directory removed with its files when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/oxl-formats-XXXXXX";
    char *d = mkdtemp(templ);
    dir_ = d != nullptr ? d : "/tmp";
  }
  ~ScratchDir() {
    for (const std::string &f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  std::string path(const std::string &name) {
    std::string p = dir_ + "/" + name;
    files_.push_back(p);
    return p;
  }
  std::string write(const std::string &name, const std::string &bytes) {
    std::string p = path(name);
    FILE *f = std::fopen(p.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return p;
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

inline std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

using oxltest::MessageCapture;
using oxltest::Handle;
using oxltest::HandleCloser;

// Opens a file (detection when target is NULL) and asks for an object;
// *ok tells whether it was recognised.
inline Handle open_object(const std::string &path, const char *target, bool *ok) {
  oxl_clear_thread_error();
  Handle h(oxl_open_for_read(path.c_str(), target));
  *ok = h != nullptr && oxl_recognize_format(h.get(), OXL_KIND_OBJECT);
  return h;
}

inline std::string section_bytes(oxl *handle, asection *sec) {
  std::string out(sec->size, '\0');
  if (sec->size != 0 && !oxl_fetch_section_contents(handle, sec, out.data(), 0, sec->size))
    return "<unreadable>";
  return out;
}

// One section to write: name, flags, address (vma = lma unless lma given).
struct OutSection {
  const char *name;
  flagword flags;
  oxl_vma vma;
  std::string bytes;
  oxl_vma lma = ~oxl_vma{0};
};

constexpr flagword LOADED_DATA =
    SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_INIT_DATA;

// Writes the sections through the named vector into path; false with the
// library's error when any step fails.
inline bool write_sections(const std::string &path, const char *target,
                           const std::vector<OutSection> &sections, oxl_vma start = 0,
                           asymbol **symbols = nullptr, unsigned int symcount = 0,
                           void (*prepare)(oxl *out, void *data) = nullptr,
                           void *prepare_data = nullptr) {
  oxl *out = oxl_open_for_write(path.c_str(), target);
  if (out == nullptr) return false;
  if (!oxl_make_format(out, OXL_KIND_OBJECT)) {
    oxl_close_handle_no_write(out);
    return false;
  }
  std::vector<asection *> made;
  for (const OutSection &s : sections) {
    asection *sec = oxl_make_section_always_with_flags(out, s.name, s.flags);
    if (sec == nullptr) {
      oxl_close_handle_no_write(out);
      return false;
    }
    sec->vma = s.vma;
    sec->lma = s.lma == ~oxl_vma{0} ? s.vma : s.lma;
    sec->size = s.bytes.size();
    made.push_back(sec);
  }
  out->start_address = start;
  if (symbols != nullptr) oxl_assign_output_symbols(out, symbols, symcount);
  if (prepare != nullptr) prepare(out, prepare_data);
  for (std::size_t i = 0; i < sections.size(); i++) {
    if (sections[i].bytes.empty() || (sections[i].flags & SEC_FILE_CONTENTS) == 0) continue;
    if (!oxl_store_section_contents(out, made[i], sections[i].bytes.data(), 0,
                                    sections[i].bytes.size())) {
      oxl_close_handle_no_write(out);
      return false;
    }
  }
  return oxl_close_handle(out);
}

// Puts on a handle output operations that refuse every write with a
// system-call error and count the attempts; the handle's own operations
// come back when the object goes.
class RefusedWrites {
 public:
  explicit RefusedWrites(oxl *handle) : handle_(handle), real_(handle->iovec), failing_(*handle->iovec) {
    failing_.write = refuse;
    handle_->iovec = &failing_;
    attempts_ = 0;
  }
  ~RefusedWrites() { handle_->iovec = real_; }
  RefusedWrites(const RefusedWrites &) = delete;
  RefusedWrites &operator=(const RefusedWrites &) = delete;
  int attempts() const { return attempts_; }

 private:
  static file_ptr refuse(oxl *, const void *, file_ptr) {
    attempts_++;
    oxl_set_error(OXL_E_SYSCALL);
    return -1;
  }
  static inline int attempts_ = 0;
  oxl *handle_;
  const oxl_io_ops *real_;
  oxl_io_ops failing_;
};

}  // namespace fmttest
