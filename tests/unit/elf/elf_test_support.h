// Helpers shared by the ELF support's unit tests: opening fixtures through a
// named vector, capturing the library's messages, and building small ELF32
// images in memory.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/message_capture.h"
#include "objlib/elf/elf_support.h"
#include "core/owned_handle.h"
#include "oxl.h"

namespace elftest {

inline std::string fixture(const char *name) {
  std::string path = OXL_FIXTURES_DIR "/elf/";
  path += name;
  return path;
}

// Collects every message the library reports while it lives; the messages
// name the program "test".
class MessageCapture : public oxltest::MessageCapture {
 public:
  MessageCapture() { oxl_set_message_prefix_name("test"); }
};

using oxltest::Handle;
using oxltest::HandleCloser;

// Opens a file through the named vector and asks for an object.
inline Handle open_object(const std::string &path, const char *target, bool *recognised = nullptr) {
  oxl_clear_thread_error();
  Handle h(oxl_open_for_read(path.c_str(), target));
  bool ok = h != nullptr && oxl_recognize_format(h.get(), OXL_KIND_OBJECT);
  if (recognised != nullptr) *recognised = ok;
  return h;
}

inline std::vector<std::string> section_names(oxl *h) {
  std::vector<std::string> out;
  for (asection *s = h->sections; s != nullptr; s = s->next) out.push_back(s->name);
  return out;
}

inline std::vector<asymbol *> read_symbols(oxl *h, bool dynamic = false) {
  long storage = dynamic ? h->xvec->dynsym_storage_size(h) : h->xvec->symtab_storage_size(h);
  if (storage < 0) return {};
  std::vector<asymbol *> syms(static_cast<std::size_t>(storage) / sizeof(asymbol *) + 1);
  long n = dynamic ? h->xvec->read_dynamic_symbols(h, syms.data()) : h->xvec->read_symbol_table(h, syms.data());
  if (n < 0) return {};
  syms.resize(static_cast<std::size_t>(n));
  return syms;
}

inline asymbol *find_symbol(const std::vector<asymbol *> &syms, const char *name) {
  for (asymbol *s : syms)
    if (std::strcmp(s->name, name) == 0) return s;
  return nullptr;
}

// Writes bytes to a temporary file that is removed when the holder dies.
class TempFile {
 public:
  explicit TempFile(const std::vector<unsigned char> &bytes) {
    char templ[] = "/tmp/elftestXXXXXX";
    int fd = mkstemp(templ);
    path_ = templ;
    FILE *f = fdopen(fd, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<unsigned char> read_file(const std::string &path) {
  std::vector<unsigned char> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
  std::fclose(f);
  return out;
}

inline void put32le(std::vector<unsigned char> &b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put16le(std::vector<unsigned char> &b, std::size_t off, std::uint32_t v) {
  b[off] = static_cast<unsigned char>(v);
  b[off + 1] = static_cast<unsigned char>(v >> 8);
}
inline std::uint32_t get32le(const std::vector<unsigned char> &b, std::size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

}  // namespace elftest
