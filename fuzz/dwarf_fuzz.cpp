// DWARF (and DWARF 1) debug sections taken from the input and placed in a
// fixed ARM ELF32 executable, then looked up the way `srcfind -f -i` does:
// the nearest line of addresses across .text with every inlining caller,
// and the source line of each symbol.
//
// Input: the .text address (4 bytes, little-endian) and size (2 bytes;
// 0 means 0x40), then records of a section number (1 byte; bit 7 marks
// the section compressed), a length (2 bytes, little-endian) and the bytes.
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// A record's number, taken modulo 24, picks the name. Numbers 16 and 17 repeat .debug_info and
// .debug_line, so one input can reach the same name through different numbers.
constexpr const char *section_names[] = {
    ".debug_info",   ".debug_abbrev",    ".debug_line",     ".debug_str",
    ".debug_line_str", ".debug_str_offsets", ".debug_addr",  ".debug_rnglists",
    ".debug_ranges", ".debug_aranges",   ".debug_loclists", ".debug_loc",
    ".debug_types",  ".debug",           ".line",           ".gnu_debugaltlink",
    ".debug_info",   ".debug_line",      ".zdebug_info",    ".zdebug_line",
    ".zdebug_abbrev", ".debug_str_offsets", ".debug_names",  ".gnu.linkonce.wi.f",
};
constexpr std::size_t SECTION_NAME_COUNT = sizeof section_names / sizeof section_names[0];
constexpr std::uint32_t MAX_TEXT = 0x4000;
// look_up counts from 0 to LOOKUPS inclusive, which makes 25 queries.
constexpr int LOOKUPS = 24;
// Bounds the walk up the inlining callers, so a chain that loops in malformed debug data still
// ends.
constexpr int MAX_FRAMES = 64;

struct input_section {
  std::string name;
  bool compressed;
  std::vector<std::uint8_t> bytes;
};

// Writes little-endian in place with no bounds check: the caller must already have sized the
// vector to cover the field.
void put16(std::vector<std::uint8_t> &out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t> &out, std::size_t at, std::uint32_t v) {
  put16(out, at, v & 0xffff);
  put16(out, at + 2, v >> 16);
}
std::uint32_t get16(const std::uint8_t *p) { return p[0] | (p[1] << 8); }
std::uint32_t get32(const std::uint8_t *p) { return get16(p) | (get16(p + 2) << 16); }

std::size_t append_aligned(std::vector<std::uint8_t> &out, const std::uint8_t *data, std::size_t size) {
  while (out.size() % 4 != 0) out.push_back(0);
  const std::size_t at = out.size();
  out.insert(out.end(), data, data + size);
  return at;
}

// The executable: one program header for .text, .text, the debug sections,
// .symtab with two global functions, .strtab and .shstrtab.
std::vector<std::uint8_t> build_elf(std::uint32_t text_vma, std::uint32_t text_size,
                                    const std::vector<input_section> &sections) {
  // This order fixes the section header indexes used below: 0 is the null section, 1 is .text,
  // input section i is 2 + i, and the last three are the tables. Two input sections give a count
  // of 7, with .symtab at 4, .strtab at 5 and .shstrtab at 6.
  std::vector<std::string> names = {"", ".text"};
  for (const auto &s : sections) names.push_back(s.name);
  names.push_back(".symtab");
  names.push_back(".strtab");
  names.push_back(".shstrtab");
  const std::size_t count = names.size();

  // The leading NUL makes offset 0 the empty name of the null section. Thus .text is at offset 1
  // and the name after it at 7.
  std::vector<std::uint8_t> shstr(1, 0);
  std::vector<std::uint32_t> name_offsets(count, 0);
  for (std::size_t i = 1; i < count; i++) {
    name_offsets[i] = static_cast<std::uint32_t>(shstr.size());
    shstr.insert(shstr.end(), names[i].begin(), names[i].end());
    shstr.push_back(0);
  }
  // The copy goes by sizeof because of the embedded NULs. hand_func starts at offset 1 and
  // other_func at 11, the values stored as the symbols' names below.
  const char strtab_text[] = "\0hand_func\0other_func";
  std::vector<std::uint8_t> strtab(strtab_text, strtab_text + sizeof strtab_text);
  // Three 16-byte entries, the first left zero as ELF requires. The two functions split .text
  // between them; for an odd size the second gets the extra byte, so 5 becomes 2 and 3.
  std::vector<std::uint8_t> symtab(48, 0);
  const std::uint32_t half = text_size / 2;
  put32(symtab, 16, 1);
  put32(symtab, 20, text_vma);
  put32(symtab, 24, half);
  symtab[28] = 0x12;
  put16(symtab, 30, 1);
  put32(symtab, 32, 11);
  put32(symtab, 36, text_vma + half);
  put32(symtab, 40, text_size - half);
  symtab[44] = 0x12;
  put16(symtab, 46, 1);

  // Reserves the 52-byte ELF header and one 32-byte program header. They are filled in last, since
  // they need offsets known only after the sections are placed.
  std::vector<std::uint8_t> out(52 + 32, 0);
  std::vector<std::size_t> offsets(count, 0), sizes(count, 0);
  const std::vector<std::uint8_t> text(text_size, 0);
  offsets[1] = append_aligned(out, text.data(), text.size());
  sizes[1] = text.size();
  for (std::size_t i = 0; i < sections.size(); i++) {
    offsets[2 + i] = append_aligned(out, sections[i].bytes.data(), sections[i].bytes.size());
    sizes[2 + i] = sections[i].bytes.size();
  }
  offsets[count - 3] = append_aligned(out, symtab.data(), symtab.size());
  sizes[count - 3] = symtab.size();
  offsets[count - 2] = append_aligned(out, strtab.data(), strtab.size());
  sizes[count - 2] = strtab.size();
  offsets[count - 1] = append_aligned(out, shstr.data(), shstr.size());
  sizes[count - 1] = shstr.size();
  while (out.size() % 4 != 0) out.push_back(0);
  const std::size_t shoff = out.size();
  // The loop over the headers starts at 1, so the null section header keeps these zeros.
  out.resize(shoff + 40 * count, 0);

  static const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
  std::memcpy(out.data(), ident, sizeof ident);
  put16(out, 16, 2);            // executable
  put16(out, 18, 40);           // ARM
  put32(out, 20, 1);
  put32(out, 24, text_vma);
  put32(out, 28, 52);
  put32(out, 32, static_cast<std::uint32_t>(shoff));
  put32(out, 36, 0x05000200);
  put16(out, 40, 52);
  put16(out, 42, 32);
  put16(out, 44, 1);
  put16(out, 46, 40);
  put16(out, 48, static_cast<std::uint32_t>(count));
  put16(out, 50, static_cast<std::uint32_t>(count - 1));
  // PT_LOAD of .text, readable and executable.
  put32(out, 52, 1);
  put32(out, 56, static_cast<std::uint32_t>(offsets[1]));
  put32(out, 60, text_vma);
  put32(out, 64, text_vma);
  put32(out, 68, text_size);
  put32(out, 72, text_size);
  put32(out, 76, 5);
  put32(out, 80, 4);

  for (std::size_t i = 1; i < count; i++) {
    const std::size_t h = shoff + 40 * i;
    // These defaults describe an input section as plain program data with no address; the branches
    // below override them for the others.
    std::uint32_t type = 1, flags = 0, addr = 0, link = 0, info = 0, align = 1, entsize = 0;
    if (i == 1) {
      flags = 6;
      addr = text_vma;
      align = 4;
    } else if (i == count - 3) {
      type = 2;
      link = static_cast<std::uint32_t>(count - 2);
      // For a symbol table, info is the index of the first non-local symbol: only the null entry
      // comes before the two globals.
      info = 1;
      align = 4;
      entsize = 16;
    } else if (i >= count - 2) {
      type = 3;
    } else if (sections[i - 2].compressed) {
      // Sets only the compressed flag. The bytes stay as the input gave them, so any compression
      // header must come from the input too. The earlier branches have ruled out .text and the
      // three tables, which keeps i - 2 inside sections.
      flags = 0x800;
      align = 4;
    }
    put32(out, h, name_offsets[i]);
    put32(out, h + 4, type);
    put32(out, h + 8, flags);
    put32(out, h + 12, addr);
    put32(out, h + 16, static_cast<std::uint32_t>(offsets[i]));
    put32(out, h + 20, static_cast<std::uint32_t>(sizes[i]));
    put32(out, h + 24, link);
    put32(out, h + 28, info);
    put32(out, h + 32, align);
    put32(out, h + 36, entsize);
  }
  return out;
}

void look_up(oxl *handle, asymbol **symbols, long symbol_count, std::uint32_t text_vma,
             std::uint32_t text_size) {
  asection *text = oxl_find_section(handle, ".text");
  if (text == nullptr) return;
  for (int k = 0; k <= LOOKUPS; k++) {
    // Offsets are relative to the section, not addresses. A size of 0x40 gives 0, 2, 5, 8 and so
    // on up to 0x40, one past the last byte.
    const oxl_vma offset = static_cast<oxl_vma>(text_size) * k / LOOKUPS;
    const char *file = nullptr, *function = nullptr;
    unsigned line = 0, discriminator = 0;
    if (!handle->xvec->nearest_source_line(handle, symbols, text, offset, &file, &function, &line,
                                         &discriminator))
      continue;
    for (int frames = 0; frames < MAX_FRAMES; frames++) {
      // Measuring the strings reads them up to their NUL, and the empty asm keeps the compiler
      // from dropping that read. It comes before the next caller lookup, which overwrites both
      // pointers.
      if (file != nullptr) asm volatile("" : : "r"(std::strlen(file)));
      if (function != nullptr) asm volatile("" : : "r"(std::strlen(function)));
      if (!handle->xvec->inlining_caller_info(handle, &file, &function, &line)) break;
    }
  }
  for (long i = 0; i < symbol_count; i++) {
    const char *file = nullptr;
    unsigned line = 0;
    handle->xvec->symbol_source_line(handle, symbols, symbols[i], &file, &line);
  }
  (void)text_vma;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 6) return 0;
  fuzz::init_library();
  const std::uint32_t text_vma = get32(data) & ~1u;
  std::uint32_t text_size = get16(data + 4);
  if (text_size == 0) text_size = 0x40;
  if (text_size > MAX_TEXT) text_size = MAX_TEXT;
  // The sum is made in 64 bits so that it cannot wrap: 0xfffffff0 plus 0x40 is refused instead of
  // ending at 0x30.
  if (static_cast<std::uint64_t>(text_vma) + text_size > 0xffffffffu) return 0;

  std::vector<input_section> sections;
  std::size_t at = 6;
  // One or two bytes left at the end are too short for a record header and are ignored. For
  // example, 02 03 00 followed by three bytes becomes a .debug_line section of three bytes.
  while (at + 3 <= size && sections.size() < 32) {
    const unsigned id = data[at];
    std::size_t len = get16(data + at + 1);
    at += 3;
    // A length running past the input is cut to what remains, so a damaged last record is still
    // used. The loop condition keeps at within size, so the subtraction cannot wrap.
    if (len > size - at) len = size - at;
    input_section s;
    s.name = section_names[(id & 0x7f) % SECTION_NAME_COUNT];
    s.compressed = (id & 0x80) != 0;
    s.bytes.assign(data + at, data + at + len);
    sections.push_back(std::move(s));
    at += len;
  }
  // The handle reads from this vector without copying it, so the image has to outlive the close
  // below.
  const std::vector<std::uint8_t> image = build_elf(text_vma, text_size, sections);

  oxl *handle = fuzz::open_bytes(image.data(), image.size(), "input.elf", nullptr);
  if (handle == nullptr) return 0;
  if (oxl_recognize_format(handle, OXL_KIND_OBJECT)) {
    std::vector<asymbol *> symbols;
    long count = 0;
    const long storage = handle->xvec->symtab_storage_size(handle);
    if (storage > 0) {
      // The storage size is in bytes; the extra element covers a remainder lost in the division.
      symbols.resize(static_cast<std::size_t>(storage) / sizeof(asymbol *) + 1);
      count = handle->xvec->read_symbol_table(handle, symbols.data());
    }
    // A negative count means the read failed; the lookups then run without symbols.
    if (count < 0) count = 0;
    look_up(handle, count > 0 ? symbols.data() : nullptr, count, text_vma, text_size);
  }
  oxl_close_handle(handle);
  return 0;
}
