// Debug sections from memory for the DWARF 2-5 reader.
#include "objlib/dwarf/dwarf2_memory_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

// Lets the reader run on section bytes held in a dwarf2_memory_source instead of an object file.
// dwarf2_open_memory ties a new reader state to the source through env_context, and the callbacks
// in memory_env get back to it through source_of. Sections are handed out as copies, while
// messages and failures collect in the source for the caller to inspect.
static dwarf2_memory_source *source_of(dwarf2_debug *stash) {
  return static_cast<dwarf2_memory_source *>(stash->env_context);
}

static bool memory_load_section(dwarf2_debug *stash, dwarf2_debug_file *file, unsigned row,
                                dwarf2_section_data *out) {
  dwarf2_memory_source *src = source_of(stash);
  const auto &sections = file->is_alt ? src->alt_sections : src->main_sections;
  const char *name = stash->section_names[row].uncompressed_name;
  for (const dwarf2_memory_section &s : sections) {
    if (s.name != name) continue;
    // The extra byte holds the NUL that the reader expects at data[size]. It also keeps an empty
    // section from asking for zero bytes, where malloc may return null and look like a lack of
    // memory.
    std::uint8_t *buf = static_cast<std::uint8_t *>(std::malloc(s.bytes.size() + 1));
    if (buf == nullptr) {
      dwarf2_fail(stash, dwarf2_failure::out_of_memory);
      return false;
    }
    if (!s.bytes.empty()) std::memcpy(buf, s.bytes.data(), s.bytes.size());
    buf[s.bytes.size()] = 0;
    out->data = buf;
    out->size = s.bytes.size();
    return true;
  }
  dwarf2_error(stash, "DWARF error: can't find %s section.", name);
  dwarf2_fail(stash, dwarf2_failure::invalid_value);
  return false;
}

static bool memory_open_alt(dwarf2_debug *stash) {
  dwarf2_memory_source *src = source_of(stash);
  if (src->alt_sections.empty()) return false;
  dwarf2_section_data *info = nullptr;
  if (!dwarf2_load_section(stash, &stash->alt_f, DWARF2_ROW_ALT_INFO, 0, &info)) return false;
  stash->alt_f.cursor = 0;
  return true;
}

static void memory_message(dwarf2_debug *stash, const char *fmt, std::va_list ap) {
  // Longer messages are cut to 511 characters and a NUL.
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  source_of(stash)->messages.emplace_back(buf);
}

static void memory_failure(dwarf2_debug *stash, dwarf2_failure what) { source_of(stash)->failures.push_back(what); }

static const dwarf2_env_ops memory_env = {memory_load_section, memory_open_alt, memory_message, memory_failure};

std::unique_ptr<dwarf2_debug> dwarf2_open_memory(dwarf2_memory_source *source, bool big_endian) {
  auto stash = std::make_unique<dwarf2_debug>();
  // The callbacks and their context must be in place before .debug_info is loaded below, since
  // memory_load_section finds the source through them.
  stash->env = &memory_env;
  stash->env_context = source;
  stash->big_endian = big_endian;
  if (!dwarf2_init_state(stash.get())) return nullptr;
  dwarf2_section_data *info = nullptr;
  if (!dwarf2_load_section(stash.get(), &stash->f, DWARF2_ROW_INFO, 0, &info)) return nullptr;
  stash->f.cursor = 0;
  return stash;
}

int dwarf2_memory_add_directory(std::vector<dwarf2_memory_section> *sections, const std::string &dir) {
  int found = 0;
  for (int row = 0; dwarf_debug_section_names[row].uncompressed_name != nullptr; row++) {
    const char *name = dwarf_debug_section_names[row].uncompressed_name;
    bool seen = false;
    // Sections already present are kept, so a second directory only fills in what the first one
    // lacked.
    for (const dwarf2_memory_section &s : *sections) seen = seen || s.name == name;
    if (seen) continue;
    // Skipping the first character drops the dot: ".debug_info" is read from DIR/debug_info.
    std::ifstream in(dir + "/" + (name + 1), std::ios::binary);
    if (!in) continue;
    sections->push_back({name, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                                         std::istreambuf_iterator<char>())});
    found++;
  }
  return found;
}
