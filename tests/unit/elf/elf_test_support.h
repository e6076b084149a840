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

// The attributes of an ARM object put in a section of its own at the end
// of the file: the processor vendor's subsection, then `padding` bytes of
// a vendor nobody knows, which the parse passes over. `more` follows the
// processor vendor's values.
inline std::vector<unsigned char> arm_object_with_attributes(std::size_t padding,
                                                             const std::vector<unsigned char> &more = {}) {
  std::vector<unsigned char> attrs = {'A', 0, 0, 0, 0, 'a', 'e', 'a', 'b', 'i', 0, 1, 0, 0, 0, 0};
  const std::vector<unsigned char> values = {
      5, 'c', 'o', 'r', 't', 'e', 'x', '-', 'a', '8', 0,  // Tag_CPU_name
      6, 10,                                             // Tag_CPU_arch
      8, 1, 9, 2,                                        // ISA uses
      70, 0xac, 0x02,                                    // a known tag, two bytes of value (300)
      0x82, 0x01, 5,                                     // listed tag 130
  };
  attrs.insert(attrs.end(), values.begin(), values.end());
  attrs.insert(attrs.end(), more.begin(), more.end());
  put32le(attrs, 12, static_cast<std::uint32_t>(5 + values.size() + more.size()));
  put32le(attrs, 1, static_cast<std::uint32_t>(attrs.size() - 1));
  if (padding != 0) {
    std::size_t at = attrs.size();
    const char vendor[] = "other";
    attrs.resize(at + 4 + sizeof vendor + padding, 0x55);
    put32le(attrs, at, static_cast<std::uint32_t>(attrs.size() - at));
    std::memcpy(&attrs[at + 4], vendor, sizeof vendor);
  }

  std::vector<unsigned char> file = read_file(OXL_FIXTURES_DIR "/arm/armv7a-none-eabi.o");
  if (file.size() < 0x34) return {};
  std::uint32_t shoff = get32le(file, 0x20);
  unsigned shentsize = file[0x2e] | (file[0x2f] << 8);
  unsigned shnum = file[0x30] | (file[0x31] << 8);
  for (unsigned i = 1; i < shnum; i++) {
    std::size_t hdr = shoff + std::size_t{i} * shentsize;
    if (get32le(file, hdr + 4) != SHT_ARM_ATTRIBUTES) continue;
    while (file.size() % 4 != 0) file.push_back(0);
    put32le(file, hdr + 16, static_cast<std::uint32_t>(file.size()));
    put32le(file, hdr + 20, static_cast<std::uint32_t>(attrs.size()));
    file.insert(file.end(), attrs.begin(), attrs.end());
    return file;
  }
  return {};
}

// Everything a parse left of a file's attributes, for comparing files.
inline std::string attribute_state(oxl *h) {
  std::string out;
  const elf_file_data *data = elf_data(h);
  for (unsigned vendor = 0; vendor < ATTR_VENDOR_COUNT; vendor++) {
    out += data->known_attribute_tables[vendor] == nullptr ? "no table;" : "table;";
    const elf_attr_value *known = elf_known_attributes(data, vendor);
    for (unsigned tag = 0; tag < ATTR_KNOWN_TAGS; tag++) {
      const elf_attr_value &a = known[tag];
      if (a.kind == 0 && a.int_value == 0 && a.text == nullptr) continue;
      out += std::to_string(vendor) + "/" + std::to_string(tag) + ":" + std::to_string(a.kind) + "," +
             std::to_string(a.int_value) + "," + (a.text != nullptr ? a.text : "-") + ";";
    }
    for (const elf_attr_list_node *n = data->other_attributes[vendor]; n != nullptr; n = n->next)
      out += std::to_string(vendor) + "/" + std::to_string(n->tag) + ":" + std::to_string(n->attr.kind) + "," +
             std::to_string(n->attr.int_value) + "," + (n->attr.text != nullptr ? n->attr.text : "-") + ";";
  }
  return out;
}

// Sets every byte of each section's record past its head (the rest of the
// ELF record and a back end's part after it, record_size bytes in all) to
// a pattern, as a handle that used its records leaves the memory that a
// later handle's records may be made in. The fields of the head after the
// header copy, which the reader sets to zero or to what it finds, get the
// pattern too.
inline void scribble_record_rests(oxl *h, std::size_t record_size) {
  for (asection *s = h->sections; s != nullptr; s = s->next) {
    elf_section_head *head = elf_section_data(s);
    auto *record = reinterpret_cast<unsigned char *>(head);
    std::memset(record + sizeof(elf_section_head), 0xa5, record_size - sizeof(elf_section_head));
    std::memset(&head->rel_block, 0xa5, sizeof head->rel_block);
    std::memset(&head->rela_block, 0xa5, sizeof head->rela_block);
    std::memset(&head->linked_section, 0xa5, sizeof head->linked_section);
    std::memset(&head->cached_relocs, 0xa5, sizeof head->cached_relocs);
    std::memset(&head->flag_info, 0xa5, sizeof head->flag_info);
    head->dynamic_symbol_index = -0x5a5a5a5b;
  }
}

// Expects the ELF record of a section a reader made to read clear past its
// head once reached whole, and what the reader sets in the head to read
// clear but for what it found (relocation headers, a linked section), but
// for the group fields of a group's sections, which its reading sets: the
// reader set the head alone. Gives whether the rest was still uncleared
// before.
inline bool expect_record_rest_clear(asection *s) {
  const bool uncleared = s->rest_uncleared;
  const elf_section_private *esd = elf_section_data(s);
  for (const oxl_elf_section_reloc_data *block : {&esd->rel_block, &esd->rela_block}) {
    if ((s->flags & SEC_HAS_RELOCS) == 0) EXPECT_EQ(block->hdr, nullptr) << s->name;
    EXPECT_EQ(block->count, 0u) << s->name;
    EXPECT_EQ(block->idx, 0) << s->name;
    EXPECT_EQ(block->hashes, nullptr) << s->name;
  }
  if ((esd->own_header.sh_flags & SHF_LINK_ORDER) == 0) EXPECT_EQ(esd->linked_section, nullptr) << s->name;
  EXPECT_EQ(esd->secondary_relocs_present, 0u) << s->name;
  EXPECT_FALSE(s->rest_uncleared) << s->name;
  EXPECT_EQ(esd->uncleared_size, 0u) << s->name;
  EXPECT_EQ(esd->flag_info, nullptr) << s->name;
  EXPECT_EQ(esd->dynamic_symbol_index, 0) << s->name;
  EXPECT_EQ(esd->sec_info_kind, 0u) << s->name;
  EXPECT_EQ(esd->local_dynrel, nullptr) << s->name;
  EXPECT_EQ(esd->dynamic_reloc_section, nullptr) << s->name;
  if ((esd->own_header.sh_flags & SHF_GROUP) == 0 && esd->own_header.sh_type != SHT_GROUP) {
    EXPECT_EQ(esd->group_key, nullptr) << s->name;
    EXPECT_EQ(esd->group_section, nullptr) << s->name;
    EXPECT_EQ(esd->next_group_member, nullptr) << s->name;
  }
  EXPECT_EQ(esd->group_signature_symbol, nullptr) << s->name;
  EXPECT_EQ(esd->fde_list, nullptr) << s->name;
  EXPECT_EQ(esd->eh_frame_entry_link, nullptr) << s->name;
  EXPECT_EQ(esd->mapped_address, nullptr) << s->name;
  EXPECT_EQ(esd->mapped_length, 0u) << s->name;
  EXPECT_EQ(esd->secondary_reloc_array, nullptr) << s->name;
  EXPECT_EQ(esd->cached_relocs, nullptr) << s->name;
  EXPECT_EQ(esd->sec_info, nullptr) << s->name;
  return uncleared;
}

}  // namespace elftest
