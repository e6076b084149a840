// Exception frames in a link: parsing of hand-made .eh_frame bytes (good
// entries, refused ones, truncations, terminators, pointer encodings),
// the merging of identical CIEs of two assembled objects, the offset map,
// the rewriting of entries and the sorted .eh_frame_hdr table.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/message_capture.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

using bytes = std::vector<unsigned char>;

// Used as the type byte in the r_info words that cookie_for builds by hand.
constexpr unsigned R_ARM_REL32 = 3;

// Holds the format strings handed to the map callback, not the finished text: keep_map drops the
// arguments. Tests can therefore search only for the fixed part of a message. SetUp empties it,
// since it outlives a single test.
std::vector<std::string> map_lines;
void keep_map(const char *format, ...) { map_lines.push_back(format); }
void ignore_print(const char *, ...) {}

// Filled by position, so the order must follow the fields of oxl_link_callback_table. Only the two
// print slots and the map slot are set; a link step that called one of the others would go through
// a null pointer.
const oxl_link_callback_table callbacks = {nullptr, nullptr, nullptr, nullptr,      nullptr,      nullptr,
                                           nullptr, nullptr, nullptr, nullptr,      nullptr,      ignore_print,
                                           ignore_print, keep_map, {}};

// Writes the low byte first by shifting, so the test bytes are the same on a host of either byte
// order.
void le32(bytes &b, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void append(bytes &b, const bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// A CIE: length, CIE id 0, then BODY (version onwards).
bytes cie(const bytes &body) {
  bytes b;
  // The length counts what follows the length field: 4 bytes of CIE id plus the body. The 12 bytes
  // of kCieZR give a length of 16 and an entry of 20 bytes.
  le32(b, static_cast<std::uint32_t>(4 + body.size()));
  le32(b, 0);
  append(b, body);
  return b;
}
// An FDE at AT whose CIE starts at CIE_AT: initial location and range of
// 4 bytes each, then TAIL (augmentation length and instructions).
bytes fde(std::uint32_t at, std::uint32_t cie_at, std::uint32_t range, const bytes &tail) {
  bytes b;
  // 12 is the CIE pointer, the location and the range, 4 bytes each. TAIL thus begins 16 bytes
  // into the entry, and the location field that needs a relocation lies at AT + 8.
  le32(b, static_cast<std::uint32_t>(12 + tail.size()));
  // A CIE pointer is the distance back from its own field, which lies at AT + 4. For an FDE at 20
  // whose CIE is at 0 it is 24.
  le32(b, at + 4 - cie_at);
  le32(b, 0);        // initial location, relocated
  le32(b, range);
  append(b, tail);
  return b;
}

// Version 1, "zR", code align 1, data align -4, return column 14,
// augmentation length 1, FDE encoding pcrel|sdata4, DW_CFA_def_cfa sp+0.
const bytes kCieZR = {1, 'z', 'R', 0, 1, 0x7c, 14, 1, 0x1b, 0x0c, 13, 0};
// Version 1, empty augmentation: FDEs use absolute 4-byte pointers.
const bytes kCiePlain = {1, 0, 1, 0x7c, 14, 0x0c, 13, 0};

// A little-endian ARM relocatable object: .text (64 bytes), .eh_frame
// holding FRAME, a symbol table with the section symbol of .text.
bytes eh_object(const bytes &frame) {
  // The name offsets in the section headers index this string: .text at 1, .eh_frame at 7, .symtab
  // at 17, .strtab at 25, .shstrtab at 33. Renaming or reordering a name means changing those
  // numbers too.
  const char shstr[] = "\0.text\0.eh_frame\0.symtab\0.strtab\0.shstrtab";
  // Room for the 52-byte ELF header comes first and is filled in last, because it needs the offset
  // of the section headers.
  bytes f(52, 0);
  // Pads the file to ALIGN and answers the offset where the next part starts, so it has to be
  // called before that part is appended.
  auto at = [&](std::size_t align) {
    while (f.size() % align != 0) f.push_back(0);
    return static_cast<std::uint32_t>(f.size());
  };
  std::uint32_t text_off = at(4);
  f.resize(f.size() + 64, 0);
  std::uint32_t frame_off = at(4);
  append(f, frame);
  std::uint32_t sym_off = at(4);
  // Two symbols of 16 bytes: the null symbol that ELF requires at index 0 and the section symbol
  // at index 1. The two stores below set st_info (byte 12) and the low byte of st_shndx (byte 14)
  // of the second.
  f.resize(f.size() + 32, 0);
  f[sym_off + 16 + 12] = 3;     // STB_LOCAL STT_SECTION
  f[sym_off + 16 + 14] = 1;     // .text
  std::uint32_t str_off = at(1);
  f.push_back(0);
  std::uint32_t shstr_off = at(1);
  f.insert(f.end(), shstr, shstr + sizeof shstr);
  std::uint32_t sh_off = at(4);
  // Has no address field; the loop below writes a 0 in that place, between flags and offset. There
  // is no relocation section either, so relocations for these objects come from cookie_for.
  struct shdr { std::uint32_t name, type, flags, off, size, link, info, align, entsize; };
  const shdr headers[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 1, 6, text_off, 64, 0, 0, 4, 0},
      {7, 1, 2, frame_off, static_cast<std::uint32_t>(frame.size()), 0, 0, 4, 0},
      {17, 2, 0, sym_off, 32, 4, 2, 4, 16},
      {25, 3, 0, str_off, 1, 0, 0, 1, 0},
      {33, 3, 0, shstr_off, sizeof shstr, 0, 0, 1, 0},
  };
  for (const shdr &h : headers) {
    le32(f, h.name), le32(f, h.type), le32(f, h.flags), le32(f, 0), le32(f, h.off);
    le32(f, h.size), le32(f, h.link), le32(f, h.info), le32(f, h.align), le32(f, h.entsize);
  }
  // Class 1 is 32-bit, data 1 is little-endian, and the third 1 is the ELF version. The rest of
  // the 16 bytes is zero.
  const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
  std::memcpy(f.data(), ident, 16);
  auto put16 = [&](std::size_t o, unsigned v) { f[o] = v & 0xff, f[o + 1] = (v >> 8) & 0xff; };
  auto put32 = [&](std::size_t o, std::uint32_t v) {
    for (int i = 0; i < 4; i++) f[o + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put16(16, 1);                 // ET_REL
  put16(18, 40);                // EM_ARM
  put32(20, 1);
  // The section headers are appended last, so their offset is known only now.
  put32(32, sh_off);
  put32(36, 0x05000000);        // EABI version 5
  put16(40, 52);
  // Header size, then section header size (40), section count (6) and the index of .shstrtab (5).
  // The last two have to change along with the headers table above.
  put16(46, 40);
  put16(48, 6);
  put16(50, 5);
  return f;
}

// The relocations and local symbols of one input section, as the link's
// cursor holds them.
struct cookie_data {
  std::vector<Elf_Internal_Rela> relocs;
  std::vector<Elf_Internal_Sym> locals;
  elf_reloc_cookie cookie{};

  // Call this last, once relocs and locals are complete. Empty vectors give null pointers, so a
  // section without relocations has rel equal to relend and the cursor is at its end from the
  // start.
  void bind(oxl *handle) {
    cookie.rels = cookie.rel = relocs.empty() ? nullptr : relocs.data();
    cookie.relend = relocs.empty() ? nullptr : relocs.data() + relocs.size();
    cookie.locsyms = locals.empty() ? nullptr : locals.data();
    cookie.locsymcount = locals.size();
    // Symbol indexes from this one on are globals, looked up in sym_hashes; lower ones index
    // locals.
    cookie.extsymoff = locals.size();
    cookie.handle = handle;
    cookie.sym_hashes = elf_data(handle)->sym_hashes;
    // In 32-bit ELF the symbol index is stored above the low 8 bits of r_info, which hold the
    // relocation type.
    cookie.r_sym_shift = 8;
  }
};

bool never_deleted(oxl_vma, void *) { return false; }
// Read by listed_deleted, which has the signature of a plain callback and so takes its list from
// here. The offsets are those of FDE location fields, 8 bytes into the entry, not of the entries
// themselves.
std::vector<oxl_vma> deleted_offsets;
bool listed_deleted(oxl_vma offset, void *) {
  for (oxl_vma o : deleted_offsets)
    if (o == offset) return true;
  return false;
}

// Sets up one output handle with a link table, and collects each input, cursor and temporary file
// a test makes so that TearDown can dispose of them. A test usually parses bytes, gives the
// section an output section, and then runs the edit step and, where needed, the writer.
struct eh_frame : ::testing::Test {
  oxltest::MessageCapture capture;
  std::vector<oxl *> inputs;
  std::vector<std::string> paths;
  oxl *output = nullptr;
  oxl_link_info info{};
  std::vector<cookie_data *> cookies;

  void SetUp() override {
    map_lines.clear();
    deleted_offsets.clear();
    char tmpl[] = "/tmp/oxl_ehframe_XXXXXX";
    // mkstemp creates the file and so reserves the name; the descriptor is closed because the
    // library opens the path itself.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // The output path goes in before any input path, and written() relies on finding it at
    // paths[0].
    paths.push_back(tmpl);
    output = oxl_open_for_write(tmpl, "elf32-littlearm");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(oxl_make_format(output, OXL_KIND_OBJECT));
    info.output_handle = output;
    info.callbacks = &callbacks;
    info.link_symbols = output->xvec->new_link_hash_table(output);
    ASSERT_NE(info.link_symbols, nullptr);
  }
  // Frees the link's frame state and link table, before the output goes.
  void release_link() {
    if (eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(&info)) {
      _oxl_elf_size_eh_frame_hdr(&info);
      // The table comes from malloc, in prepare() for the header tests. Clearing the pointer
      // afterwards keeps a stale address out of the state.
      std::free(hdr->dwarf.table);
      hdr->dwarf.table = nullptr;
    }
    if (output->link_hash != nullptr) output->link_hash->release_hook(output);
    info.link_symbols = nullptr;
  }
  void TearDown() override {
    for (cookie_data *c : cookies) delete c;
    // written() closes the output itself and sets it to null, so this test keeps the link state
    // and the handle from being released twice.
    if (output != nullptr) {
      release_link();
      // Closes without writing, so a test that leaves its output half built does not fail here.
      oxl_close_handle_no_write(output);
    }
    for (oxl *h : inputs) oxl_close_handle(h);
    for (const std::string &p : paths) std::remove(p.c_str());
  }

  oxl *open_path(const std::string &path) {
    oxl *h = oxl_open_for_read(path.c_str(), "elf32-littlearm");
    if (h == nullptr) return nullptr;
    // Recorded before the format check, so a handle that is not recognized is still closed in
    // TearDown.
    inputs.push_back(h);
    return oxl_recognize_format(h, OXL_KIND_OBJECT) ? h : nullptr;
  }
  oxl *open_bytes(const bytes &frame) {
    char tmpl[] = "/tmp/oxl_ehframe_in_XXXXXX";
    int fd = mkstemp(tmpl);
    // The bytes pass through a real file because the library opens inputs by path; the parser then
    // sees a section read in the ordinary way.
    bytes image = eh_object(frame);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) return nullptr;
    close(fd);
    paths.push_back(tmpl);
    return open_path(tmpl);
  }
  // A cursor over hand-made relocations against the section symbol of
  // .text (symbol 1).
  elf_reloc_cookie *cookie_for(oxl *handle, const std::vector<std::uint32_t> &reloc_offsets) {
    auto *c = new cookie_data;
    cookies.push_back(c);
    // The value 0x103 names symbol 1 with type 3. Offsets count from the start of .eh_frame and
    // are stored in the order given, which is ascending in these tests.
    for (std::uint32_t o : reloc_offsets) c->relocs.push_back({o, (1u << 8) | R_ARM_REL32, 0});
    // Matches the symbol table of eh_object: the null symbol, then the section symbol of section
    // 1, .text. A relocation against it tells the parser which section an FDE describes.
    c->locals.resize(2);
    c->locals[1].st_info = 3;
    c->locals[1].st_shndx = 1;
    c->bind(handle);
    return &c->cookie;
  }
  // The cursor over an assembled object's own relocations and locals.
  elf_reloc_cookie *cookie_of(oxl *handle, asection *sec) {
    auto *c = new cookie_data;
    cookies.push_back(c);
    Elf_Internal_Rela *rels = _oxl_elf_read_section_relocs(handle, &info, sec, nullptr, nullptr, true);
    // Copied into the cursor's own vector, so the cursor does not depend on how long the array
    // that was read stays alive.
    if (rels != nullptr) c->relocs.assign(rels, rels + sec->reloc_count);
    Elf_Internal_Shdr *symtab = &elf_data(handle)->symbol_table_header;
    // In an ELF symbol table header sh_info is one past the last local symbol, so it is also the
    // number of locals to read.
    c->locals.resize(symtab->sh_info);
    oxl_elf_get_elf_syms(handle, symtab, symtab->sh_info, 0, c->locals.data(), nullptr, nullptr);
    c->bind(handle);
    return &c->cookie;
  }
  // Null means the object could not be opened. A refused section is returned like a good one, and
  // the caller tells them apart by edit_kind. The cursor is handed out for tests that go on to the
  // edit step.
  asection *parse(const bytes &frame, const std::vector<std::uint32_t> &relocs, elf_reloc_cookie **cookie = nullptr) {
    oxl *handle = open_bytes(frame);
    if (handle == nullptr) return nullptr;
    asection *sec = oxl_find_section(handle, ".eh_frame");
    elf_reloc_cookie *c = cookie_for(handle, relocs);
    _oxl_elf_scan_eh_frame(handle, &info, sec, c);
    if (cookie != nullptr) *cookie = c;
    return sec;
  }
  // Looks through the captured messages. They pile up within a test, so a loop over several
  // sections has to clear them before each parse.
  bool refused() const {
    for (const std::string &m : oxltest::messages)
      if (m.find("no .eh_frame_hdr table will be created") != std::string::npos) return true;
    return false;
  }
};

// ---------------------------------------------------------------------------
// Parsing: a table of byte sequences and what the parser makes of them.
// ---------------------------------------------------------------------------

struct parse_case {
  const char *name;
  bytes frame;
  std::vector<std::uint32_t> relocs;
  unsigned output_kind;
  bool accepted;
  std::uint32_t entries;
};

// Appends an FDE for the CIE at CIE_AT and answers its offset.
std::uint32_t add_fde(bytes &b, std::uint32_t cie_at, std::uint32_t range, const bytes &tail) {
  // Taken before the append, since the CIE pointer is worked out from it. Nothing is aligned here:
  // after a 17-byte FDE at 20, the next one starts at 37.
  auto at = static_cast<std::uint32_t>(b.size());
  append(b, fde(at, cie_at, range, tail));
  return at;
}

// The "zR" CIE (20 bytes) and one FDE at 20 whose location is at 28.
bytes zr_with_fde() {
  bytes b = cie(kCieZR);
  // The tail is an augmentation length of 0, DW_CFA_def_cfa_offset 8 and two nops: 5 bytes, so the
  // FDE takes 21 and the whole frame 41.
  add_fde(b, 0, 8, {0, 0x0e, 8, 0, 0});
  return b;
}

std::vector<parse_case> parse_cases() {
  std::vector<parse_case> cases;
  cases.push_back({"cie and fde", zr_with_fde(), {28}, OXL_OUTPUT_EXECUTABLE, true, 2});
  {
    bytes b = zr_with_fde();
    // The first zero word counts as the third entry, the terminator. The second one is allowed but
    // adds no entry.
    le32(b, 0);
    le32(b, 0);
    b.push_back(0x55);     // bytes after the last whole word are not looked at
    cases.push_back({"terminator and zero words", b, {28}, OXL_OUTPUT_EXECUTABLE, true, 3});
  }
  cases.push_back({"lone terminator", {0, 0, 0, 0}, {}, OXL_OUTPUT_EXECUTABLE, true, 1});
  // Only zero words may follow a terminator; here the second word is 1.
  cases.push_back({"word after terminator", {0, 0, 0, 0, 1, 0, 0, 0}, {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  // A length of 0xffffffff announces the 64-bit DWARF form, which this parser refuses.
  cases.push_back({"64-bit length", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  // The length says 64 bytes in a section of 8.
  cases.push_back({"length past section", {0x40, 0, 0, 0, 0, 0, 0, 0}, {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  cases.push_back({"three bytes", {1, 0, 0}, {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  {
    bytes b = zr_with_fde();
    // The length field still says 17, but only 14 bytes follow it.
    b.resize(b.size() - 3);
    cases.push_back({"truncated fde", b, {28}, OXL_OUTPUT_EXECUTABLE, false, 0});
  }
  // The 2 bytes announced are present, but they cannot hold the 4-byte CIE id.
  cases.push_back({"length below 4", {2, 0, 0, 0, 0, 0}, {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  // The length is exactly 4: the CIE id fits and nothing is left for the version byte.
  cases.push_back({"cie without version", cie({}), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  // These lie next to the accepted versions 1, 3 and 4, which the cases below and above cover.
  for (unsigned version : {2u, 5u}) {
    bytes body = kCieZR;
    body[0] = static_cast<unsigned char>(version);
    cases.push_back({"bad version", cie(body), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  }
  {
    bytes body = kCieZR;
    body[0] = 3;
    cases.push_back({"version 3", cie(body), {}, OXL_OUTPUT_EXECUTABLE, true, 1});
    // Version 4 puts an address size and a segment selector size between the augmentation string
    // and the code alignment: the 4 and the 0 after the string.
    bytes v4 = {4, 'z', 'R', 0, 4, 0, 1, 0x7c, 14, 1, 0x1b, 0};
    cases.push_back({"version 4", cie(v4), {}, OXL_OUTPUT_EXECUTABLE, true, 1});
    v4[4] = 8;
    cases.push_back({"version 4, other address size", cie(v4), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  }
  {
    // With its closing zero, a 19-character string takes 20 bytes, the longest accepted; the next
    // case has one character more and is refused. The cases start with "eh", after which the x
    // characters pass, so length alone decides.
    bytes eh19 = {1, 'e', 'h'};
    eh19.insert(eh19.end(), 17, 'x');
    eh19.push_back(0);
    le32(eh19, 0);   // the "eh" data word
    append(eh19, {1, 0x7c, 14});
    cases.push_back({"19-character augmentation", cie(eh19), {}, OXL_OUTPUT_EXECUTABLE, true, 1});
    bytes eh20 = {1, 'e', 'h'};
    eh20.insert(eh20.end(), 18, 'x');
    eh20.push_back(0);
    le32(eh20, 0);
    append(eh20, {1, 0x7c, 14});
    cases.push_back({"20-character augmentation", cie(eh20), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  }
  // Even with a leading z, whose length would allow the data to be skipped, a letter the parser
  // does not know refuses the section.
  cases.push_back({"unknown letter", cie({1, 'z', 'Q', 0, 1, 0x7c, 14, 0}), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  // The low four bits of a pointer encoding choose its format, and 5 is not a format with a known
  // width. In the next case 0xff is the "omitted" encoding, which leaves FDE addresses with no
  // form at all.
  cases.push_back({"R without width", cie({1, 'z', 'R', 0, 1, 0x7c, 14, 1, 0x05}), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  cases.push_back({"R omitted", cie({1, 'z', 'R', 0, 1, 0x7c, 14, 1, 0xff}), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  cases.push_back({"unterminated augmentation", cie({1, 'z', 'R'}), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  // 0x81 has the LEB128 continuation bit set, but the entry ends there.
  cases.push_back({"code alignment runs out", cie({1, 0, 0x81}), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  // The augmentation length as two LEB128 bytes (0x81 0x00 is 1): the
  // writer grows it in place as one byte, so it is refused.
  cases.push_back({"two-byte augmentation length", cie({1, 'z', 'R', 0, 1, 0x7c, 14, 0x81, 0x00, 0x1b}), {},
                   OXL_OUTPUT_EXECUTABLE, false, 0});
  {
    // "zP" with an absolute personality gains an R letter in a PIE link;
    // a length of 0x7f would need a second LEB128 byte.
    bytes body = {1, 'z', 'P', 0, 1, 0x7c, 14, 0x7f, 0x00};
    le32(body, 0);
    // The pointer relocation is at 17: 8 bytes of length and id, then 9 body bytes up to and
    // including the personality encoding. Adding one byte for R turns 0x7f into 0x80, which LEB128
    // cannot store in a single byte.
    cases.push_back({"augmentation length overflows its byte", cie(body), {17}, OXL_OUTPUT_PIE, false, 0});
    cases.push_back({"same length where nothing is added", cie(body), {17}, OXL_OUTPUT_EXECUTABLE, true, 1});
  }
  {
    // Long LEB128 alignment fields push the letters' data more than 31
    // bytes past the augmentation string.
    bytes body = {1, 'z', 'R', 0};
    // 30 continuation bytes and the closing 0x01 form one 31-byte code alignment. With the data
    // alignment, return column and length after it, the encoding byte lies 34 bytes past the
    // string.
    body.insert(body.end(), 30, 0x80);
    append(body, {0x01, 0x7c, 14, 1, 0x1b});
    cases.push_back({"augmentation data too far", cie(body), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
  }
  {
    bytes b = cie(kCieZR);
    // The FDE is at 20, so its CIE pointer is 16 and leads to offset 8, inside the CIE rather than
    // at the start of one.
    add_fde(b, 8, 8, {0});
    cases.push_back({"fde names no cie", b, {28}, OXL_OUTPUT_EXECUTABLE, false, 0});
    bytes far = cie(kCieZR);
    std::uint32_t at = add_fde(far, 0, 8, {0});
    // The pointer field is at 24. Going back 0x40 (64) bytes from there would lead to -40.
    far[at + 4] = 0x40;  // CIE pointer beyond the section's start
    cases.push_back({"cie pointer before the section", far, {28}, OXL_OUTPUT_EXECUTABLE, false, 0});
    bytes after = fde(0, 16, 8, {0});
    after[4] = 0xf0, after[5] = 0xff, after[6] = 0xff, after[7] = 0xff;  // points forward
    append(after, cie(kCieZR));
    cases.push_back({"cie after its fde", after, {8}, OXL_OUTPUT_EXECUTABLE, false, 0});
    // The location field at 28 needs a relocation, as that is how the FDE is tied to the section
    // it describes.
    cases.push_back({"fde without relocation", zr_with_fde(), {}, OXL_OUTPUT_EXECUTABLE, false, 0});
    // Offset 12 falls on the code alignment byte of the CIE, where no pointer is stored.
    cases.push_back({"relocation inside the cie", zr_with_fde(), {12, 28}, OXL_OUTPUT_EXECUTABLE, false, 0});
  }
  {
    bytes b = cie({1, 'z', 'R', 0, 1, 0x7c, 14, 1, 0x1b, 0x01, 0, 0, 0, 0});
    cases.push_back({"set_loc in a cie", b, {}, OXL_OUTPUT_EXECUTABLE, false, 0});
    bytes f = cie(kCiePlain);
    // A plain CIE gives its FDEs no augmentation length, so the tail starts with the instruction
    // itself: DW_CFA_set_loc with a 4-byte address, then a nop. The same instruction in a CIE is
    // refused, as the case above shows.
    add_fde(f, 0, 8, {0x01, 0, 0, 0, 0, 0});
    cases.push_back({"set_loc in an fde", f, {24}, OXL_OUTPUT_EXECUTABLE, true, 2});
    bytes bad = cie(kCieZR);
    add_fde(bad, 0, 8, {0, 0x3f});
    cases.push_back({"unknown instruction", bad, {28}, OXL_OUTPUT_EXECUTABLE, false, 0});
    bytes cut = cie(kCieZR);
    // DW_CFA_def_cfa_expression announces a block of 5 bytes, and only one is left in the entry.
    add_fde(cut, 0, 8, {0, 0x0f, 5, 1});
    cases.push_back({"expression past the entry", cut, {28}, OXL_OUTPUT_EXECUTABLE, false, 0});
  }
  return cases;
}

TEST_F(eh_frame, ParsesOrRefusesEachByteSequence) {
  for (const parse_case &c : parse_cases()) {
    SCOPED_TRACE(c.name);
    oxltest::messages.clear();
    info.output_kind = c.output_kind;
    asection *sec = parse(c.frame, c.relocs);
    ASSERT_NE(sec, nullptr);
    // A refusal has two signs: the section stays plain, so it is treated as ordinary data, and the
    // message about the missing table appears.
    if (!c.accepted) {
      EXPECT_EQ(sec->edit_kind, SEC_EDIT_PLAIN);
      EXPECT_TRUE(refused());
      continue;
    }
    ASSERT_EQ(sec->edit_kind, SEC_EDIT_EH_FRAME);
    EXPECT_FALSE(refused());
    EXPECT_EQ(eh_frame_info_of(sec)->entry_count, c.entries);
  }
}

TEST_F(eh_frame, RecordsTheFieldsOfCiesAndFdes) {
  bytes b = cie(kCieZR);
  add_fde(b, 0, 8, {0, 0x0e, 8, 0, 0, 0});   // three trailing DW_CFA_nop
  asection *sec = parse(b, {28});
  ASSERT_EQ(sec->edit_kind, SEC_EDIT_EH_FRAME);
  const eh_frame_section_info *si = eh_frame_info_of(sec);
  const eh_frame_entry_info &c = si->entries[0];
  const eh_frame_entry_info &f = si->entries[1];
  EXPECT_TRUE(c.is_cie);
  EXPECT_EQ(c.size, 20u);
  // Counts the closing zero: 'z', 'R', 0.
  EXPECT_EQ(c.u.cie.aug_string_length, 3u);
  // Runs from the end of the string to the first instruction: code alignment, data alignment,
  // return column, length byte and encoding. With the version byte, the string and 3 instruction
  // bytes this makes up the 12 bytes of kCieZR.
  EXPECT_EQ(c.u.cie.aug_data_length, 5u);
  EXPECT_EQ(si->cie_records[0].length, 16u);
  EXPECT_EQ(si->cie_records[0].fde_encoding, 0x1bu);
  // The last byte of kCieZR is 0 but belongs to DW_CFA_def_cfa as its offset operand. Trimming has
  // to step through whole instructions, or it would cut this byte off as a nop.
  EXPECT_EQ(si->cie_records[0].initial_insn_length, 3u);
  EXPECT_FALSE(f.is_cie);
  EXPECT_EQ(f.offset, 20u);
  // 16 fixed bytes and 6 of tail make 22, less the three nops.
  EXPECT_EQ(f.size, 19u);                 // the three nops are dropped
  EXPECT_EQ(f.fde_encoding, 0x1bu);
  EXPECT_EQ(f.link.cie, &si->entries[0]);
  // An FDE is still marked removed after parsing, before the edit step has settled which ones
  // stay.
  EXPECT_TRUE(f.removed);
  // The FDE describes .text and went onto its list.
  asection *text = oxl_find_section(sec->owner, ".text");
  EXPECT_EQ(elf_section_data(text)->fde_list, &si->entries[1]);
  // Parsed but not yet edited: every byte stays where it is.
  EXPECT_EQ(_oxl_elf_eh_frame_output_offset(output, &info, sec, 28), 28u);
  EXPECT_EQ(eh_frame_offset_shift(28, sec), 0);
}

TEST_F(eh_frame, AlignedPersonalityIsPaddedAndFlagged) {
  // "zP", personality encoding aligned|udata8: the pointer sits on the
  // next multiple of 8 from the section's start.
  bytes body = {1, 'z', 'P', 0, 1, 0x7c, 14, 16, 0x54};   // encoding byte at 16
  // Seven padding bytes at 17 to 23, then the 8-byte pointer at 24. Together with the encoding
  // byte they make the augmentation length of 16.
  body.resize(body.size() + 7 + 8, 0);
  asection *sec = parse(cie(body), {24});
  ASSERT_EQ(sec->edit_kind, SEC_EDIT_EH_FRAME);
  const eh_frame_entry_info &c = eh_frame_info_of(sec)->entries[0];
  EXPECT_TRUE(c.u.cie.personality_aligned8);
  EXPECT_EQ(c.u.cie.personality_offset, 16u);   // 24 - 8
}

TEST_F(eh_frame, ZeroRangeFdeIsDroppedWithANote) {
  bytes b = cie(kCieZR);
  add_fde(b, 0, 0, {0});
  asection *sec = parse(b, {28});
  ASSERT_EQ(sec->edit_kind, SEC_EDIT_EH_FRAME);
  // A null CIE link marks the FDE as discarded while the section itself stays editable; an empty
  // range is no reason to refuse it.
  EXPECT_EQ(eh_frame_info_of(sec)->entries[1].link.cie, nullptr);
  ASSERT_EQ(map_lines.size(), 1u);
  EXPECT_NE(map_lines[0].find("discarding zero address range FDE"), std::string::npos);
}

TEST_F(eh_frame, RefusedSectionTakesItsFdesBackFromTheTextSection) {
  bytes b = cie(kCieZR);
  std::uint32_t first = add_fde(b, 0, 8, {0});
  std::uint32_t second = add_fde(b, 8, 8, {0});   // names no CIE: the section is refused
  // The first FDE is good and is put on the list of .text before the second one fails, so the
  // refusal has to undo work already done. Otherwise .text would keep pointing at entries of a
  // section that is no longer edited.
  asection *sec = parse(b, {first + 8, second + 8});
  EXPECT_EQ(sec->edit_kind, SEC_EDIT_PLAIN);
  EXPECT_EQ(elf_section_data(oxl_find_section(sec->owner, ".text"))->fde_list, nullptr);
}

TEST(eh_frame_instructions, SkipsOperandsAndStopsAtPadding) {
  const unsigned char insns[] = {0x0c, 13, 0,          // def_cfa
                                 0x44,                 // advance_loc 4
                                 0x01, 1, 2, 3, 4,     // set_loc (4 bytes)
                                 0x10, 1, 2, 0xaa, 0xbb,  // expression
                                 0, 0};
  std::uint32_t set_locs = 0;
  const oxl_byte *end = insns + sizeof insns;
  // The two zeros at the end are padding. The zero at index 2 is an operand of def_cfa, so the
  // scan must not stop there.
  EXPECT_EQ(eh_skip_until_nop_run(insns, end, 4, &set_locs), end - 2);
  EXPECT_EQ(set_locs, 1u);
  // Starts at the expression instruction and ends the input at index 12, right after the block
  // length of 2, so neither byte of the block is available.
  const oxl_byte *p = insns + 9;
  EXPECT_FALSE(eh_skip_one_cfa_instruction(&p, insns + 12, 4));   // block runs out
  std::int64_t v = 0;
  const unsigned char neg[] = {0x7c};
  const oxl_byte *q = neg;
  ASSERT_TRUE(eh_read_signed_leb128(&q, neg + 1, &v));
  // The low seven bits of 0x7c are 124. Bit 0x40 is the sign, so the value is 124 - 128 = -4.
  EXPECT_EQ(v, -4);
  // Both bytes have the continuation bit set, so the number never ends within the input.
  const unsigned char open[] = {0x80, 0x80};
  q = open;
  EXPECT_FALSE(eh_read_signed_leb128(&q, open + 2, &v));
}

// ---------------------------------------------------------------------------
// Editing, merging and the offset map.
// ---------------------------------------------------------------------------

struct placed {
  oxl *handle;
  asection *sec;
  elf_reloc_cookie *cookie;
};

TEST_F(eh_frame, IdenticalCiesOfTwoInputsAreShared) {
  asection *out = oxl_make_new_section_with_flags(output, ".eh_frame", SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS);
  ASSERT_NE(out, nullptr);
  std::vector<placed> ins;
  for (const char *name : {"frames_a.o", "frames_b.o"}) {
    oxl *handle = open_path(std::string(OXL_FIXTURES_DIR) + "/ehframe/" + name);
    ASSERT_NE(handle, nullptr);
    asection *sec = oxl_find_section(handle, ".eh_frame");
    ASSERT_NE(sec, nullptr);
    sec->output_section = out;
    ins.push_back({handle, sec, cookie_of(handle, sec)});
  }
  // Chains the two input sections under the output section in link order, the order in which they
  // are edited below.
  ins[0].sec->map_head = ins[1].sec;
  out->map_head = ins[0].sec;
  out->map_tail = ins[1].sec;
  for (placed &p : ins) {
    _oxl_elf_scan_eh_frame(p.handle, &info, p.sec, p.cookie);
    ASSERT_EQ(p.sec->edit_kind, SEC_EDIT_EH_FRAME);
  }
  oxl_size_type b_size = ins[1].sec->size;
  // False means the size did not change: the first input has nothing earlier to share with, so its
  // CIE is the one kept.
  EXPECT_FALSE(_oxl_elf_edit_eh_frame_section(ins[0].handle, &info, ins[0].sec, never_deleted, ins[0].cookie));
  // Set after the first edit and before the second, so that it reflects the final size of the
  // section in front.
  ins[1].sec->output_offset = ins[0].sec->size;
  EXPECT_TRUE(_oxl_elf_edit_eh_frame_section(ins[1].handle, &info, ins[1].sec, never_deleted, ins[1].cookie));

  const eh_frame_section_info *a = eh_frame_info_of(ins[0].sec);
  const eh_frame_section_info *b = eh_frame_info_of(ins[1].sec);
  const eh_frame_entry_info &b_cie = b->entries[0];
  EXPECT_TRUE(b_cie.removed);
  EXPECT_TRUE(b_cie.u.cie.merged);
  EXPECT_EQ(b_cie.link.merged_into, &a->entries[0]);
  // The FDE is linked straight to the surviving CIE in the other input, not to the dropped one, so
  // its CIE pointer can later be worked out across the two sections.
  EXPECT_EQ(b->entries[1].link.cie, &a->entries[0]);
  EXPECT_EQ(ins[1].sec->rawsize, b_size);
  EXPECT_EQ(ins[1].sec->size, b_size - b_cie.size);
  EXPECT_EQ(b->entries[1].new_offset, 0u);

  // Offsets: a byte of the dropped CIE answers -1; the FDE's bytes move
  // down by the CIE's size; past the raw size by the change in size.
  EXPECT_EQ(_oxl_elf_eh_frame_output_offset(output, &info, ins[1].sec, 4), static_cast<oxl_vma>(-1));
  EXPECT_EQ(_oxl_elf_eh_frame_output_offset(output, &info, ins[1].sec, b->entries[1].offset + 8), 8u);
  // A symbol inside a merged CIE follows it to the copy that was kept. Both CIEs sit at offset 0
  // of their sections, so the shift is just the distance between the two sections in the output.
  EXPECT_EQ(eh_frame_offset_shift(2, ins[1].sec),
            static_cast<std::int64_t>(ins[0].sec->output_offset) - static_cast<std::int64_t>(ins[1].sec->output_offset));

  // Four FDEs kept: the table form holds 12 + 8 * 4 bytes.
  eh_frame_hdr_state *hdr = elf_eh_frame_hdr_info(&info);
  EXPECT_EQ(hdr->dwarf.fde_count, 4u);
  asection *hdr_sec = oxl_make_new_section_with_flags(output, ".eh_frame_hdr", SEC_OCCUPIES_MEMORY);
  hdr->hdr_section = hdr_sec;
  hdr->dwarf.table_wanted = true;
  info.eh_frame_hdr_kind = 1;
  EXPECT_TRUE(_oxl_elf_size_eh_frame_hdr(&info));
  EXPECT_EQ(hdr_sec->size, 44u);
  // Without the table only the 4 leading bytes and the 4-byte .eh_frame pointer remain. The 44
  // bytes above also hold the 4-byte count and 8 bytes for each FDE.
  hdr->dwarf.table_wanted = false;
  EXPECT_TRUE(_oxl_elf_size_eh_frame_hdr(&info));
  EXPECT_EQ(hdr_sec->size, 8u);
}

TEST_F(eh_frame, CiesOfDifferentOutputSectionsStayApart) {
  asection *out1 = oxl_make_new_section_with_flags(output, ".eh_frame", SEC_OCCUPIES_MEMORY);
  asection *out2 = oxl_make_new_section_with_flags(output, ".eh_frame.other", SEC_OCCUPIES_MEMORY);
  std::vector<placed> ins;
  // The same file is opened twice, so the CIEs are certain to be identical and the output section
  // is the one thing that can keep them apart.
  for (asection *out : {out1, out2}) {
    oxl *handle = open_path(std::string(OXL_FIXTURES_DIR) + "/ehframe/frames_b.o");
    ASSERT_NE(handle, nullptr);
    asection *sec = oxl_find_section(handle, ".eh_frame");
    sec->output_section = out;
    ins.push_back({handle, sec, cookie_of(handle, sec)});
  }
  for (placed &p : ins) {
    _oxl_elf_scan_eh_frame(p.handle, &info, p.sec, p.cookie);
    _oxl_elf_edit_eh_frame_section(p.handle, &info, p.sec, never_deleted, p.cookie);
    EXPECT_FALSE(eh_frame_info_of(p.sec)->entries[0].removed);
  }
}

TEST_F(eh_frame, DroppedFdesMoveTheRestAndTheirSymbols) {
  bytes b = cie(kCieZR);
  std::uint32_t first = add_fde(b, 0, 8, {0, 0, 0, 0});    // 20 bytes, 17 without padding
  std::uint32_t second = add_fde(b, 0, 8, {0, 0, 0, 0});
  elf_reloc_cookie *cookie = nullptr;
  asection *sec = parse(b, {first + 8, second + 8}, &cookie);
  ASSERT_EQ(sec->edit_kind, SEC_EDIT_EH_FRAME);
  asection *out = oxl_make_new_section_with_flags(output, ".eh_frame", SEC_OCCUPIES_MEMORY);
  sec->output_section = out;
  // Names the location field of the first FDE, at 28, since the edit step asks about relocation
  // offsets.
  deleted_offsets = {first + 8};
  EXPECT_TRUE(_oxl_elf_edit_eh_frame_section(sec->owner, &info, sec, listed_deleted, cookie));
  const eh_frame_section_info *si = eh_frame_info_of(sec);
  EXPECT_TRUE(si->entries[1].removed);
  // The second FDE moves from 40 to 20, into the place the first one leaves.
  EXPECT_EQ(si->entries[2].new_offset, first);
  EXPECT_EQ(sec->size, 40u);   // 20 + 17, rounded up
  EXPECT_EQ(_oxl_elf_eh_frame_output_offset(output, &info, sec, first + 2), static_cast<oxl_vma>(-1));
  EXPECT_EQ(_oxl_elf_eh_frame_output_offset(output, &info, sec, second + 8), first + 8u);
  // A symbol inside the dropped FDE moves to the next kept entry; one
  // past the last kept entry to the end of the section.
  EXPECT_EQ(eh_frame_offset_shift(first + 2, sec), static_cast<std::int64_t>(first) - first);
  EXPECT_EQ(eh_frame_offset_shift(second + 4, sec), static_cast<std::int64_t>(first) - second);
  // Offset 60 is the old end of the section. It moves by the change in size, 40 - 60, and so gives
  // the new end, 40.
  EXPECT_EQ(_oxl_elf_eh_frame_output_offset(output, &info, sec, b.size()), sec->size);
}

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------

TEST_F(eh_frame, PieLinkAddsZRToAPlainCieAndAnAugmentationByteToItsFde) {
  // Has to be set before parse, because the scan already decides there whether absolute pointers
  // become PC-relative.
  info.output_kind = OXL_OUTPUT_PIE;
  bytes b = cie(kCiePlain);       // 16 bytes
  add_fde(b, 0, 8, {0});          // at 16, 17 bytes, 16 without padding
  elf_reloc_cookie *cookie = nullptr;
  asection *sec = parse(b, {24}, &cookie);
  ASSERT_EQ(sec->edit_kind, SEC_EDIT_EH_FRAME);
  const eh_frame_section_info *si = eh_frame_info_of(sec);
  EXPECT_TRUE(si->entries[0].add_augmentation_size);
  EXPECT_TRUE(si->entries[0].u.cie.add_fde_encoding);
  asection *out = oxl_make_new_section_with_flags(output, ".eh_frame", SEC_OCCUPIES_MEMORY | SEC_FILE_CONTENTS);
  out->vma = 0x2000;
  sec->output_section = out;
  EXPECT_TRUE(_oxl_elf_edit_eh_frame_section(sec->owner, &info, sec, never_deleted, cookie));
  // CIE 16 + 2 letters + 2 data bytes, FDE at 20 with 16 + 1 bytes.
  EXPECT_EQ(sec->size, 40u);
  // The FDE's initial location is made PC-relative by the writer: its
  // relocation is not emitted.
  EXPECT_EQ(_oxl_elf_eh_frame_output_offset(output, &info, sec, 24), static_cast<oxl_vma>(-2));

  bytes contents = b;
  // The buffer starts in the input layout but needs the full output size, because the entries grow
  // in place: 33 bytes of input become 40.
  contents.resize(sec->size, 0);
  // Stored at 24, the place of the location field in the input layout (16 + 8). The writer moves
  // it to 28 and only then makes it relative.
  contents[24] = 0x00, contents[25] = 0x30;   // relocated location 0x3000
  _oxl_elf_emit_eh_frame(output, &info, sec, contents.data());
  const bytes expected_cie = {16, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x7c, 14, 1, 0x1b, 0x0c, 13, 0};
  EXPECT_EQ(bytes(contents.begin(), contents.begin() + 20), expected_cie);
  // FDE at 20: length 16, CIE pointer 24, location 0x3000 - (0x2000 + 20
  // + 8), range 8, augmentation length 0, padding.
  const bytes expected_fde = {16, 0, 0, 0, 24, 0, 0, 0, 0xe4, 0x0f, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes(contents.begin() + 20, contents.end()), expected_fde);
}

// .eh_frame_hdr images, written into an output that is then closed and
// read back.
struct eh_frame_hdr_image : eh_frame {
  asection *hdr_sec = nullptr;
  eh_frame_hdr_state *hdr = nullptr;

  // The count fixes the size of the section, while the rows fill the table. They are separate so
  // that a test can supply fewer rows than were sized.
  void prepare(std::uint32_t fde_count, const std::vector<eh_frame_hdr_table_entry> &rows) {
    info.eh_frame_hdr_kind = 1;
    hdr_sec = oxl_make_new_section_with_flags(
        output, ".eh_frame_hdr", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_NOT_WRITABLE);
    asection *frames = oxl_make_new_section_with_flags(
        output, ".eh_frame", SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_NOT_WRITABLE);
    ASSERT_NE(hdr_sec, nullptr);
    ASSERT_NE(frames, nullptr);
    hdr_sec->vma = 0x1000;
    hdr_sec->output_section = hdr_sec;
    frames->vma = 0x1100;
    frames->size = 64;
    hdr = elf_eh_frame_hdr_info(&info);
    hdr->hdr_section = hdr_sec;
    hdr->dwarf.fde_count = fde_count;
    hdr->dwarf.table_wanted = true;
    // Sizing comes before the table is filled and before anything is written, since the section
    // size must be settled by then.
    ASSERT_TRUE(_oxl_elf_size_eh_frame_hdr(&info));
    // From malloc because release_link hands it to free. The spare slot keeps the request above
    // zero bytes even for a count of 0.
    hdr->dwarf.table = static_cast<eh_frame_hdr_table_entry *>(
        std::malloc((fde_count + 1) * sizeof(eh_frame_hdr_table_entry)));
    for (const eh_frame_hdr_table_entry &row : rows) hdr->dwarf.table[hdr->entry_count++] = row;
  }
  // Closes the output and answers the bytes of its .eh_frame_hdr.
  bytes written() {
    // Comes before the close because it reaches the link table through the output handle.
    release_link();
    bool closed = oxl_close_handle(output);
    // Tells TearDown that the output is already gone. A failure from here on gives an empty
    // vector, which no test expects as an image.
    output = nullptr;
    if (!closed) return {};
    oxl *back = open_path(paths[0]);
    asection *sec = back == nullptr ? nullptr : oxl_find_section(back, ".eh_frame_hdr");
    if (sec == nullptr) return {};
    bytes out(sec->size);
    if (!oxl_fetch_section_contents(back, sec, out.data(), 0, out.size())) return {};
    return out;
  }
};

TEST_F(eh_frame_hdr_image, TableIsSortedAndRelativeToTheHeader) {
  prepare(3, {{0x3000, 0x10, 0x1140}, {0x2000, 0x20, 0x1100}, {0x2020, 0x8, 0x1120}});
  // 12 + 8 * 3 bytes.
  EXPECT_EQ(hdr_sec->size, 36u);
  EXPECT_TRUE(_oxl_elf_emit_eh_frame_hdr(output, &info));
  bytes b;
  // Stored low byte first as 01 1b 03 3b: the version, then the encodings of the .eh_frame
  // pointer, the count and the table.
  le32(b, 0x3b031b01);           // version 1, pcrel|sdata4, udata4, datarel|sdata4
  le32(b, 0x1100 - 0x1004);      // .eh_frame from the pointer's own place
  le32(b, 3);
  // Pairs of location and FDE address, each less the header address 0x1000, so 0x2000 and 0x1100
  // become 0x1000 and 0x100. The range of the first row ends at 0x2020, exactly where the next
  // begins, and that does not count as an overlap.
  for (std::uint32_t v : {0x1000u, 0x100u, 0x1020u, 0x120u, 0x2000u, 0x140u}) le32(b, v);
  EXPECT_EQ(written(), b);
}

TEST_F(eh_frame_hdr_image, FewerFdesThanSizedMeansNoTable) {
  prepare(2, {{0x2000, 0x20, 0x1100}});
  EXPECT_TRUE(_oxl_elf_emit_eh_frame_hdr(output, &info));
  bytes image = written();
  // The size was fixed for two rows (12 + 8 * 2) and stays. Only the encodings of the count and
  // the table turn to 0xff, "omitted", so a reader does not use an incomplete table.
  ASSERT_EQ(image.size(), 28u);
  EXPECT_EQ(image[2], 0xff);
  EXPECT_EQ(image[3], 0xff);
}

TEST_F(eh_frame_hdr_image, OverlappingFdesAreReported) {
  // The first range runs to 0x2040, past the start of the second at 0x2020. A binary search for an
  // address between them would have two answers.
  prepare(2, {{0x2000, 0x40, 0x1100}, {0x2020, 0x8, 0x1120}});
  EXPECT_FALSE(_oxl_elf_emit_eh_frame_hdr(output, &info));
  bool overlap = false, overflow = false;
  for (const std::string &m : oxltest::messages) {
    overlap |= m.find(".eh_frame_hdr refers to overlapping FDEs") != std::string::npos;
    overflow |= m.find("overflow") != std::string::npos;
  }
  EXPECT_TRUE(overlap);
  EXPECT_FALSE(overflow);   // a 32-bit output never overflows
}

TEST(eh_frame_table, SortsByLocationThenRange) {
  // The third value serves as a tag that shows where each row ended up. Two rows share location
  // 0x100, so their ranges decide: 4 comes before 8.
  eh_frame_hdr_table_entry rows[] = {{0x300, 4, 1}, {0x100, 8, 2}, {0x100, 4, 3}, {0x200, 4, 4}};
  std::qsort(rows, 4, sizeof rows[0], eh_compare_table_entries);
  EXPECT_EQ(rows[0].fde_address, 3u);
  EXPECT_EQ(rows[1].fde_address, 2u);
  EXPECT_EQ(rows[2].fde_address, 4u);
  EXPECT_EQ(rows[3].fde_address, 1u);
}

}  // namespace
