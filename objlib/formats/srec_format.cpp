// The "srec" and "symbolsrec" target vectors: Motorola S-record files, the
// second preceded by a "$$" symbol block. Reading turns runs of contiguous
// data records into sections ".secN" decoded on first access and collects
// the symbol block as absolute global symbols; writing emits a header, the
// data records in address order and a termination record whose address
// width follows the highest address written.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/formats/decoded_section_contents.h"
#include "objlib/formats/output_chunk_list.h"
#include "objlib/core/target_template.h"
#include "objlib/formats/text_record_reader.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "oxl_formats.h"
#include "oxl_targets.h"
#include "util/char_class.h"
#include "objlib/link/generic_link_slots.h"

// Reads S-record text into sections and symbols, and writes sections back as records. Reading is
// done in two passes: the scanner checks the records and notes where each section starts, and
// srec_read_section later decodes from that position, so both must cut sections at the same
// places. Writing only collects address-sorted chunks until the file is finished, because the
// record type used throughout depends on the highest address seen. The per-handle state in
// format_data has to be set up by srec_init_object before either direction starts. This length and
// the S3 switch below are global and apply to the files written by this process.
unsigned int srec_record_length = 16;
// When set, data is written with four-byte addresses even if the addresses would fit in fewer.
bool srec_force_s3 = false;

namespace {

constexpr flagword SREC_SECTION_FLAGS = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS;

struct srec_read_symbol {
  srec_read_symbol *next;
  const char *name;
  oxl_vma value;
};
static_assert(sizeof(srec_read_symbol) == 24, "a read symbol is 24 bytes");

// One record serves both directions: the chunks and address class are used for writing, the symbol
// fields for reading.
struct srec_private {
  output_chunk_list chunks;
  unsigned int address_class;   // 1, 2 or 3: the data record type written
  // Symbols are linked in file order; the tail pointer makes each append constant time.
  srec_read_symbol *symbols;
  srec_read_symbol *symbols_tail;
  // Built on the first request for the symbol table and then kept, so later calls hand out the
  // same asymbol pointers.
  asymbol *csymbols;
};

// Does no checking of its own, so the characters must already be known to be hex digits: "1F"
// gives 1 * 16 + 15 = 31.
unsigned hex2(const char *p) { return static_cast<unsigned>(hex_value(p[0]) * 16 + hex_value(p[1])); }

// Address bytes of a record type; 0 for types without an address.
unsigned srec_address_bytes(int type) {
  switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '8': return 3;
    case '3': case '7': return 4;
    default: return 0;
  }
}

// Data records of the type that carries data and the types the scanner
// passes over (4, 6 and unknown digits) are told apart from the records
// that end a run of data (0 and 5), so that the scanner and the contents
// reader cut sections at the same records.
bool srec_is_data(int type) { return type == '1' || type == '2' || type == '3'; }
// A header or count record ends a run even when the next data record would continue at the
// following address.
bool srec_ends_section(int type) { return type == '0' || type == '5'; }
bool srec_is_termination(int type) { return type == '7' || type == '8' || type == '9'; }

void srec_report_bad_char(oxl *handle, int line, int c, const text_record_reader &in) {
  // A negative c is the end of input, not a character. A read failure keeps the error already set;
  // otherwise the file just stopped too early and is reported as truncated.
  if (c < 0) {
    if (!in.read_failed()) oxl_set_error(OXL_E_TRUNCATED);
    return;
  }
  text_record_report_bad_char(handle, line, c, "S-record");
}

// Used both when probing a file and when an output is set up. The class starts at 1, the shortest
// address form, and writing can only raise it.
bool srec_init_object(oxl *handle) {
  auto *priv = static_cast<srec_private *>(oxl_handle_alloc_zeroed(handle, sizeof(srec_private)));
  if (priv == nullptr) return false;
  priv->address_class = 1;
  handle->format_data = priv;
  return true;
}

// The name is stored as a pointer, so it must already be in handle memory. symcount grows with the
// list and later sizes the symbol table.
bool srec_add_read_symbol(oxl *handle, const char *name, oxl_vma value) {
  auto *priv = static_cast<srec_private *>(handle->format_data);
  auto *sym =
      static_cast<srec_read_symbol *>(oxl_handle_alloc(handle, sizeof(srec_read_symbol)));
  if (sym == nullptr) return false;
  *sym = srec_read_symbol{nullptr, name, value};
  if (priv->symbols_tail == nullptr)
    priv->symbols = sym;
  else
    priv->symbols_tail->next = sym;
  priv->symbols_tail = sym;
  handle->symcount++;
  return true;
}

// One or more definitions on a line that began with a blank: name, blanks
// or tabs, an optional '$', hex digits. The line's end is left for the
// caller when it is a CR; a LF is consumed and counted.
bool srec_scan_symbol_line(oxl *handle, text_record_reader &in, int *line) {
  // Each pass reads one definition. For "  main $1000" and CR LF, the scanner has taken the first
  // blank; the pass skips the second, reads "main", drops the '$', collects 0x1000 and stops at
  // the CR, leaving the LF for the scanner to count.
  for (;;) {
    int c = in.get();
    while (c == ' ' || c == '\t') c = in.get();
    if (c == '\n') {
      ++*line;
      return true;
    }
    if (c == '\r') return true;
    if (c < 0) {
      srec_report_bad_char(handle, *line, c, in);
      return false;
    }
    std::size_t alloc = 10, len = 0;
    char *buf = static_cast<char *>(std::malloc(alloc));
    if (buf == nullptr) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    buf[len++] = static_cast<char>(c);
    for (;;) {
      c = in.get();
      if (c < 0) {
        std::free(buf);
        srec_report_bad_char(handle, *line, c, in);
        return false;
      }
      if (cc_is_space(c)) break;
      // The buffer grows while one byte is still free for the NUL: nine characters fit in the
      // first 10 bytes, and a tenth doubles it to 20.
      if (len + 1 >= alloc) {
        alloc *= 2;
        char *grown = static_cast<char *>(std::realloc(buf, alloc));
        if (grown == nullptr) {
          std::free(buf);
          oxl_set_error(OXL_E_OUT_OF_MEMORY);
          return false;
        }
        buf = grown;
      }
      buf[len++] = static_cast<char>(c);
    }
    buf[len] = '\0';
    // The length is known only now, so the name moves from the growing heap buffer to a handle
    // allocation of exact size, and the buffer is freed.
    char *name = static_cast<char *>(oxl_handle_alloc(handle, len + 1));
    if (name == nullptr) {
      std::free(buf);
      return false;
    }
    std::memcpy(name, buf, len + 1);
    std::free(buf);

    while (c == ' ' || c == '\t') c = in.get();
    if (c == '$') c = in.get();
    // The value stays 0 when no digits follow the name.
    oxl_vma value = 0;
    while (c >= 0 && cc_is_xdigit(c)) {
      value = value * 16 + static_cast<oxl_vma>(hex_value(c));
      c = in.get();
    }
    if (c < 0) {
      srec_report_bad_char(handle, *line, c, in);
      return false;
    }
    if (!srec_add_read_symbol(handle, name, value)) return false;
    // A blank after the value means that another definition may follow on the same line.
    if (c == ' ' || c == '\t') continue;
    if (c == '\n') {
      ++*line;
      return true;
    }
    if (c == '\r') return true;
    srec_report_bad_char(handle, *line, c, in);
    return false;
  }
}

// Names are numbered from the section count, so the first section is ".sec1". pos is the offset of
// the 'S' of the first record, which is where srec_read_section starts.
asection *srec_new_section(oxl *handle, oxl_vma address, oxl_size_type size, file_ptr pos) {
  char name[32];
  std::snprintf(name, sizeof name, ".sec%u", handle->section_count + 1);
  std::size_t n = std::strlen(name) + 1;
  char *copy = static_cast<char *>(oxl_handle_alloc(handle, n));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, n);
  asection *sec = oxl_make_new_section_with_flags(handle, copy, SREC_SECTION_FLAGS);
  if (sec == nullptr) return nullptr;
  sec->vma = sec->lma = address;
  sec->size = size;
  sec->filepos = pos;
  return sec;
}

// Makes one pass over the file, checking records, creating sections and collecting symbols. It
// ends at the first termination record, leaving later text unread, or at the end of the file,
// which is accepted without one.
bool srec_scan_records(oxl *handle) {
  text_record_reader in(handle);
  if (!in.seek(0)) return false;
  int line = 1;
  asection *current = nullptr;
  char head[3];
  // A count byte is at most 255 and each byte takes two characters, so any record body fits.
  char body[2 * 255];

  for (;;) {
    file_ptr pos = in.position();
    int c = in.get();
    if (c < 0) return !in.read_failed();
    // A symbol line or other text between records ends the current run, because the contents
    // reader also stops at any character other than 'S' or a line end.
    if (c != 'S' && c != '\r' && c != '\n') current = nullptr;
    switch (c) {
      case '\n':
        line++;
        break;
      case '\r':
        break;
      // A line starting with '$' opens or closes the symbol block; its text is skipped up to the
      // LF.
      case '$':
        for (;;) {
          c = in.get();
          if (c < 0) {
            srec_report_bad_char(handle, line, c, in);
            return false;
          }
          if (c == '\n') {
            line++;
            break;
          }
        }
        break;
      case ' ':
        if (!srec_scan_symbol_line(handle, in, &line)) return false;
        break;
      case 'S': {
        // The three characters are the record type and the two digits of the byte count.
        if (!in.get_exact(head, sizeof head)) return false;
        for (int i = 1; i < 3; i++)
          if (!cc_is_xdigit(head[i])) {
            srec_report_bad_char(handle, line, static_cast<unsigned char>(head[i]), in);
            return false;
          }
        int type = head[0];
        unsigned bytes = hex2(head + 1);
        // The count covers address, data and checksum, so the minimum is the address width plus
        // one: 3, 4 or 5 bytes. Below that, the data length worked out later would wrap around.
        unsigned min = 3;
        if (type == '2' || type == '8') min = 4;
        if (type == '3' || type == '7') min = 5;
        if (bytes < min) {
          _oxl_emit_message("%pB:%d: byte count %d too small", handle, line,
                            static_cast<int>(bytes));
          oxl_set_error(OXL_E_INVALID_VALUE);
          return false;
        }
        if (!in.get_exact(body, 2 * bytes)) return false;
        // These records are skipped without checking their digits or checksum.
        if (srec_ends_section(type)) {
          current = nullptr;
          break;
        }
        // Other types are passed over without ending the run, so data on either side of them can
        // still join into one section.
        if (!srec_is_data(type) && !srec_is_termination(type)) break;
        unsigned abytes = srec_address_bytes(type);
        for (unsigned i = 0; i < 2 * bytes; i++)
          if (!cc_is_xdigit(body[i])) {
            srec_report_bad_char(handle, line, static_cast<unsigned char>(body[i]), in);
            return false;
          }
        oxl_vma address = 0;
        unsigned sum = bytes;
        for (unsigned i = 0; i < abytes; i++) {
          unsigned b = hex2(body + 2 * i);
          address = (address << 8) | b;
          sum += b;
        }
        // The count less the checksum byte and the address. S1050010ABCD72 has count 5 and a
        // two-byte address, which leaves 2 data bytes for address 0x10.
        unsigned data_bytes = bytes - 1 - abytes;
        for (unsigned i = 0; i < data_bytes; i++) sum += hex2(body + 2 * (abytes + i));
        if (srec_is_data(type)) {
          // A record that starts exactly where the section ends extends it. After 2 bytes at 0x10,
          // a record at 0x12 joins, while one at 0x14 starts a new section.
          if (current != nullptr && current->vma + current->size == address) {
            current->size += data_bytes;
          } else {
            current = srec_new_section(handle, address, data_bytes, pos);
            if (current == nullptr) return false;
          }
        }
        // The checksum is the ones' complement of the low byte of the sum of count, address and
        // data. For S1050010ABCD72 the sum is 0x18D, its low byte 0x8D, and 0xFF - 0x8D = 0x72.
        if (255 - (sum & 0xff) != hex2(body + 2 * (bytes - 1))) {
          _oxl_emit_message("%pB:%d: bad checksum in S-record file", handle, line);
          oxl_set_error(OXL_E_INVALID_VALUE);
          return false;
        }
        // The address of a termination record is the entry point, not a place for data.
        if (srec_is_termination(type)) {
          handle->start_address = address;
          return true;
        }
        break;
      }
      default:
        srec_report_bad_char(handle, line, c, in);
        return false;
    }
  }
}

oxl_cleanup srec_probe_common(oxl *handle) {
  if (!srec_init_object(handle)) return nullptr;
  // Detection takes back the handle memory of a failed try.
  if (!srec_scan_records(handle)) {
    // The pointer must not outlive the record it refers to once the probe has failed.
    handle->format_data = nullptr;
    return nullptr;
  }
  if (handle->symcount > 0) handle->flags |= OXL_FILE_HAS_SYMBOLS;
  return _oxl_cleanup_nothing;
}

// Looks at four bytes before any state is made: an 'S', then the type and the two count digits. A
// mismatch is a wrong format, while damage found by the later scan gets an error of its own.
oxl_cleanup srec_probe_object(oxl *handle) {
  char b[4];
  if (oxl_move_to(handle, 0, SEEK_SET) != 0 ||
      oxl_read_bytes(b, sizeof b, handle) != static_cast<file_ptr>(sizeof b))
    return nullptr;
  if (b[0] != 'S' || !cc_is_xdigit(b[1]) || !cc_is_xdigit(b[2]) || !cc_is_xdigit(b[3])) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  return srec_probe_common(handle);
}

// Only the leading "$$" tells this format from plain S-records; the scan that follows is the same
// for both.
oxl_cleanup symbolsrec_probe_object(oxl *handle) {
  char b[2];
  if (oxl_move_to(handle, 0, SEEK_SET) != 0 ||
      oxl_read_bytes(b, sizeof b, handle) != static_cast<file_ptr>(sizeof b))
    return nullptr;
  if (b[0] != '$' || b[1] != '$') {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  return srec_probe_common(handle);
}

// Decodes the section's data records, starting at its first record and
// cutting it where the scanner did.
bool srec_read_section(oxl *handle, asection *sec, oxl_byte *contents) {
  text_record_reader in(handle);
  if (!in.seek(sec->filepos)) return false;
  oxl_size_type have = 0;
  char head[3];
  char body[2 * 255];
  // The size comes from the scan, so decoding ends when that many bytes have been stored. Each
  // break in the loop leaves have short and leads to the error below.
  while (have < sec->size) {
    int c = in.get();
    if (c < 0) break;
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') break;
    if (!in.get_exact(head, sizeof head)) break;
    OXL_ASSERT_AT("srec", cc_is_xdigit(head[1]) && cc_is_xdigit(head[2]));
    unsigned bytes = hex2(head + 1);
    if (!in.get_exact(body, 2 * bytes)) break;
    int type = head[0];
    // This follows the scanner's rules: types it passed over are skipped here too, and a header,
    // count or termination record ends the section.
    if (!srec_is_data(type)) {
      if (srec_ends_section(type) || srec_is_termination(type)) break;
      continue;
    }
    unsigned abytes = srec_address_bytes(type);
    // Guards the subtraction below, which is unsigned and would wrap for a count too small to hold
    // address and checksum.
    if (bytes < abytes + 1) break;
    oxl_vma address = 0;
    for (unsigned i = 0; i < abytes; i++) address = (address << 8) | hex2(body + 2 * i);
    // Each record must continue exactly where the last one ended, as it did when the scanner added
    // it to the section.
    if (address != sec->vma + have) break;
    unsigned data_bytes = bytes - 1 - abytes;
    for (unsigned i = 0; i < data_bytes && have < sec->size; i++)
      contents[have++] = static_cast<oxl_byte>(hex2(body + 2 * (abytes + i)));
  }
  if (have == sec->size) return true;
  oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

// Supplies srec_read_section as the decoder, which produces a whole section at a time; the
// requested range is left to decoded_section_contents.
bool srec_read_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                oxl_size_type count) {
  return decoded_section_contents(handle, sec, buffer, offset, count, srec_read_section);
}

// Leaves room for the closing null: 3 symbols need 4 pointers.
long srec_symtab_storage_size(oxl *handle) {
  return static_cast<long>((handle->symcount + 1) * sizeof(asymbol *));
}

// Returns the count without the closing null, or -1 when memory runs out. The values in the file
// are already addresses, so the symbols go in the absolute section.
long srec_read_symbol_table(oxl *handle, asymbol **alocation) {
  auto *priv = static_cast<srec_private *>(handle->format_data);
  unsigned int count = handle->symcount;
  if (priv == nullptr) {
    alocation[0] = nullptr;
    return 0;
  }
  if (priv->csymbols == nullptr && count > 0) {
    auto *c = static_cast<asymbol *>(oxl_handle_alloc_zeroed(handle, count * sizeof(asymbol)));
    if (c == nullptr) return -1;
    unsigned int i = 0;
    for (srec_read_symbol *s = priv->symbols; s != nullptr && i < count; s = s->next, i++)
      c[i] = asymbol{handle, s->name, s->value, SYM_GLOBAL, oxl_abs_section_ptr, {nullptr}};
    priv->csymbols = c;
  }
  for (unsigned int i = 0; i < count; i++) alocation[i] = &priv->csymbols[i];
  alocation[count] = nullptr;
  return count;
}

// A how of 0 prints the bare name; other values print value, flags and section as well.
void srec_print_symbol_entry(oxl *handle, void *stream, asymbol *symbol, int how) {
  FILE *f = static_cast<FILE *>(stream);
  if (how == 0) {
    std::fprintf(f, "%s", symbol->name);
    return;
  }
  oxl_print_symbol_value_and_flags(handle, f, symbol);
  std::fprintf(f, " %-5s %s", symbol->section->name, symbol->name);
}

// An unknown architecture is accepted directly and does not go through oxl_select_arch_mach.
bool srec_set_architecture(oxl *handle, int arch, std::uint64_t mach) {
  if (arch == OXL_ARCH_UNKNOWN) {
    handle->arch_info = &oxl_unknown_arch;
    return true;
  }
  return oxl_select_arch_mach(handle, arch, mach);
}

// Nothing reaches the file here. The bytes are copied into a chunk, so the caller may reuse its
// buffer, and the address class is raised if needed.
bool srec_write_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                 oxl_size_type count) {
  auto *priv = static_cast<srec_private *>(handle->format_data);
  unsigned int opb = oxl_bytes_per_unit(handle, sec);
  if (opb == 0) opb = 1;
  // Empty writes and sections that are not loaded have no place in the output, so they succeed
  // without leaving a chunk.
  if (count == 0 ||
      (sec->flags & (SEC_OCCUPIES_MEMORY | SEC_LOADABLE)) != (SEC_OCCUPIES_MEMORY | SEC_LOADABLE))
    return true;
  oxl_vma uoffset = static_cast<oxl_vma>(offset);
  // Records carry at most 32 address bits: bytes past 4 GiB would be
  // written at an address cut to 32 bits, on top of other data.
  oxl_vma end;
  // end is one past the last address, so 0x100000000 is still allowed: its last byte is at
  // 0xffffffff. The overflow test catches sums that would wrap and look small.
  if (__builtin_add_overflow(sec->lma, (uoffset + count) / opb, &end) || end - 1 > 0xffffffffu) {
    _oxl_emit_message("%pB: address %#lx out of range for S-record file", handle,
                      static_cast<unsigned long>(sec->lma + uoffset / opb));
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  output_chunk *chunk = output_chunk_make(handle, data, count, sec->lma + uoffset / opb);
  if (chunk == nullptr) return false;
  if (srec_force_s3) {
    priv->address_class = 3;
  } else {
    // The class must fit the last address, not the first. With 0x20 one-byte units at 0xFFF0 the
    // last is 0x1000F, above 0xffff, so class 2 is needed. A class already at 3 is not lowered.
    oxl_vma last = end - 1;
    if (last > 0xffff) {
      if (last <= 0xffffff && priv->address_class <= 2)
        priv->address_class = 2;
      else
        priv->address_class = 3;
    }
  }
  output_chunk_insert(&priv->chunks, chunk);
  return true;
}

// 'S', type, count, address, data, checksum, CR LF; false unless written whole.
bool srec_write_record(oxl *handle, int type, oxl_vma address, const oxl_byte *data,
                       const oxl_byte *end) {
  static const char digits[] = "0123456789ABCDEF";
  // Room for the four leading characters, two digits for each address, data and checksum byte, and
  // the CR LF. There is no NUL, since the length is passed on explicitly.
  char buf[4 + 2 * (4 + 255 + 1) + 2];
  char *p = buf;
  unsigned sum = 0;
  // Writes a byte as two digits and adds it to the sum, so the checksum covers exactly what was
  // printed.
  auto put = [&p, &sum](unsigned byte) {
    byte &= 0xff;
    *p++ = digits[byte >> 4];
    *p++ = digits[byte & 0xf];
    sum += byte;
  };
  *p++ = 'S';
  *p++ = static_cast<char>('0' + type);
  p += 2;   // the count, filled in below
  // Enters at the highest address byte of the type and falls through to the lower ones, so the
  // address comes out high byte first.
  switch (type) {
    case 3: case 7: put(static_cast<unsigned>(address >> 24)); [[fallthrough]];
    case 2: case 8: put(static_cast<unsigned>(address >> 16)); [[fallthrough]];
    case 1: case 0: case 9:
      put(static_cast<unsigned>(address >> 8));
      put(static_cast<unsigned>(address));
      break;
    default: break;
  }
  for (const oxl_byte *d = data; d < end; d++) put(*d);
  // The digits after the first four characters, halved, plus one for the checksum. Address 0x10
  // with data AB CD gives 8 / 2 + 1 = 5. The total must fit in one byte, which limits the data a
  // caller may pass.
  unsigned bytes = static_cast<unsigned>((p - buf - 4) / 2 + 1);
  sum += bytes;
  buf[2] = digits[(bytes >> 4) & 0xf];
  buf[3] = digits[bytes & 0xf];
  unsigned check = 255 - (sum & 0xff);
  *p++ = digits[check >> 4];
  *p++ = digits[check & 0xf];
  *p++ = '\r';
  *p++ = '\n';
  std::size_t total = static_cast<std::size_t>(p - buf);
  return oxl_write_bytes(buf, total, handle) == static_cast<file_ptr>(total);
}

bool srec_write_text(oxl *handle, const char *text) {
  std::size_t n = std::strlen(text);
  return oxl_write_bytes(text, n, handle) == static_cast<file_ptr>(n);
}

// Writes the block in the form the scanner reads: "$$" lines around it, and definitions that begin
// with blanks and mark the value with '$'.
bool srec_write_symbols(oxl *handle) {
  if (!srec_write_text(handle, "$$ ") ||
      !srec_write_text(handle, handle->filename != nullptr ? handle->filename : "") ||
      !srec_write_text(handle, "\r\n"))
    return false;
  for (unsigned int i = 0; i < handle->symcount; i++) {
    asymbol *s = handle->outsymbols[i];
    if (s == nullptr) break;
    // Local labels and debugging symbols are left out, as are symbols without an output section,
    // for which no final address can be worked out.
    if (oxl_symbol_is_local_label(handle, s) || (s->flags & SYM_DEBUG) != 0 ||
        s->section == nullptr || s->section->output_section == nullptr)
      continue;
    char value[40];
    // The value becomes a final address: a symbol at 4, in a section placed 0x20 into an output
    // section loaded at 0x1000, is written as $1024.
    std::snprintf(value, sizeof value, " $%lx\r\n",
                  static_cast<unsigned long>(s->value + s->section->output_section->lma +
                                             s->section->output_offset));
    if (!srec_write_text(handle, "  ") || !srec_write_text(handle, s->name) ||
        !srec_write_text(handle, value))
      return false;
  }
  return srec_write_text(handle, "$$ \r\n");
}

// The symbol block has to come first, because the symbolsrec probe looks for "$$" at the very
// start. The header, data and termination records follow.
bool srec_write_file(oxl *handle, bool symbols) {
  auto *priv = static_cast<srec_private *>(handle->format_data);
  if (symbols && handle->symcount > 0 && handle->outsymbols != nullptr && !srec_write_symbols(handle))
    return false;
  const char *name = handle->filename != nullptr ? handle->filename : "";
  std::size_t len = std::strlen(name);
  // The header record carries the file name as its data, cut to 40 bytes.
  if (len > 40) len = 40;
  const auto *nb = reinterpret_cast<const oxl_byte *>(name);
  if (!srec_write_record(handle, 0, 0, nb, nb + len)) return false;
  unsigned int opb = oxl_bytes_per_unit(handle, nullptr);
  if (opb == 0) opb = 1;
  for (output_chunk *l = priv->chunks.head; l != nullptr; l = l->next) {
    // The count byte holds at most 255, covering the data, class + 1 address bytes and the
    // checksum. That leaves 253 - class: 252 data bytes for S1 and 250 for S3.
    if (srec_record_length > 253 - priv->address_class)
      srec_record_length = 253 - priv->address_class;
    // A length of 0 would make no progress in the loop below, so at least one byte is written per
    // record.
    if (srec_record_length == 0) srec_record_length = 1;
    oxl_size_type done = 0;
    while (done < l->size) {
      oxl_size_type now = l->size - done;
      if (now > srec_record_length) now = srec_record_length;
      // done counts bytes while addresses count units, hence the division: with two bytes per
      // unit, 16 bytes of data move the address on by 8.
      if (!srec_write_record(handle, static_cast<int>(priv->address_class),
                             l->address + done / opb, l->data + done, l->data + done + now))
        return false;
      done += now;
    }
  }
  // Pairs the termination type with the data type so that both use the same address width: S1 ends
  // with S9, S2 with S8 and S3 with S7.
  return srec_write_record(handle, static_cast<int>(10 - priv->address_class),
                           handle->start_address, nullptr, nullptr);
}

bool srec_write_object(oxl *handle) { return srec_write_file(handle, false); }
bool symbolsrec_write_object(oxl *handle) { return srec_write_file(handle, true); }

int srec_header_size(oxl *, oxl_link_info *) { return 0; }

// The two targets share everything but the name, file flags, probe and writer, which come in as
// arguments. init_format_data is installed so that an output handle gets its srec_private before
// sections are written.
constexpr oxl_target_ops make_srec_vec(const char *name, flagword file_flags,
                                       oxl_cleanup (*probe)(oxl *), bool (*write)(oxl *)) {
  oxl_target_ops t = oxl_make_inert_target(name, OXL_FLAVOUR_SREC, OXL_ENDIAN_UNKNOWN,
                                           file_flags, 0x173, ' ', 16, 0, nullptr);
  t.probe_format[OXL_KIND_OBJECT] = probe;
  t.init_format_data[OXL_KIND_OBJECT] = srec_init_object;
  t.write_output[OXL_KIND_OBJECT] = write;
  t.read_section_contents = srec_read_section_contents;
  t.symtab_storage_size = srec_symtab_storage_size;
  t.read_symbol_table = srec_read_symbol_table;
  t.print_symbol_entry = srec_print_symbol_entry;
  t.symbol_info = oxl_fill_symbol_info;
  t.read_compact_symbols = _oxl_generic_read_compact_symbols;
  t.compact_symbol_to_symbol = _oxl_generic_compact_symbol_to_symbol;
  t.set_architecture = srec_set_architecture;
  t.write_section_contents = srec_write_section_contents;
  t.header_size = srec_header_size;
  oxl_set_generic_link_slots(t);
  t.stat_member = _oxl_archive_stat_member;
  return t;
}

}  // namespace

extern const oxl_target_ops srec_vec =
    make_srec_vec("srec", 0x2, srec_probe_object, srec_write_object);
extern const oxl_target_ops symbolsrec_vec =
    make_srec_vec("symbolsrec", 0x12, symbolsrec_probe_object, symbolsrec_write_object);
