// Strings of one of an input's string tables, for a pass that looks up the
// names of many symbols in turn (the symbols of an input, the relocations
// of a section).  Once the table is in memory and ends in a terminator, a
// name inside it is found here inline; every other lookup (a table not
// read yet, a bad offset, a table without its terminator) goes to
// oxl_elf_string_at, so that what it reads and reports, it reads and
// reports exactly as before.
#pragma once

#include <cstdint>

#include "objlib/elf/elf_support.h"

struct elf_string_reader {
  oxl *handle;
  unsigned index;
  const char *strings = nullptr;
  std::uint64_t size = 0;   // 0 until the table is seen whole in memory

  elf_string_reader(oxl *h, unsigned table) : handle(h), index(table) { settle(); }

  const char *at(unsigned offset) {
    if (offset == 0) return "";
    if (offset < size) return strings + offset;
    const char *s = oxl_elf_string_at(handle, index, offset);
    if (size == 0) settle();
    return s;
  }

 private:
  // The table as oxl_elf_string_at would answer from it without loading
  // or reporting anything.
  void settle() {
    const elf_file_data *data = elf_data(handle);
    if (data->section_headers == nullptr || index >= data->section_count) return;
    const Elf_Internal_Shdr *hdr = data->section_headers[index];
    if (hdr->contents == nullptr || hdr->sh_size == 0 || hdr->contents[hdr->sh_size - 1] != 0) return;
    strings = reinterpret_cast<const char *>(hdr->contents);
    size = hdr->sh_size;
  }
};
