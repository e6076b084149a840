// The "ihex" target vector: Intel hex files. Reading turns each run of
// contiguous data records into a section ".secN" whose bytes are decoded
// from the file on first access; writing collects the loadable section data
// in address order and emits records of at most 16 bytes that never cross a
// 64 KiB window, with segment or linear base records as needed.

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
#include "oxl_targets.h"
#include "util/char_class.h"
#include "objlib/link/generic_link_slots.h"

namespace {

// Converts between Intel hex text and sections, in two stages each way. On input,
// ihex_probe_object checks the first record header and ihex_scan_records then walks the file,
// verifying checksums but keeping only the address, size and file position of each section;
// ihex_read_section decodes the bytes later and relies on that scan. On output,
// ihex_write_section_contents only queues chunks in the private data behind format_data. Nothing
// reaches the file until ihex_write_object turns the queue into records.
constexpr int IHEX_DATA = 0;
constexpr int IHEX_END = 1;
constexpr int IHEX_EXT_SEGMENT = 2;
constexpr int IHEX_START_SEGMENT = 3;
constexpr int IHEX_EXT_LINEAR = 4;
constexpr int IHEX_START_LINEAR = 5;

// The writer never puts more data bytes in one record.
constexpr unsigned IHEX_CHUNK = 16;

constexpr flagword IHEX_SECTION_FLAGS = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS;

// Has to be valid as all-zero bytes, because ihex_init_object takes it from zeroed handle memory
// and runs no constructor.
struct ihex_private {
  output_chunk_list chunks;
};

// Both characters must already be known to be hex digits; the scan checks them with ihex_all_hex
// and the probe with cc_is_xdigit. "1A" gives 1 * 16 + 10 = 26.
unsigned hex2(const char *p) { return static_cast<unsigned>(hex_value(p[0]) * 16 + hex_value(p[1])); }

// The most significant byte comes first: "1234" gives 0x1234.
unsigned hex4(const char *p) { return (hex2(p) << 8) | hex2(p + 2); }

void ihex_report_bad_char(oxl *handle, int line, int c) {
  text_record_report_bad_char(handle, line, c, "Intel Hex");
}

// The first non-hex character of text is reported; false when there is one.
bool ihex_all_hex(oxl *handle, int line, const char *text, std::size_t count) {
  for (std::size_t i = 0; i < count; i++)
    if (!cc_is_xdigit(text[i])) {
      // The cast keeps a byte of 0x80 or more from being passed on as a negative number.
      ihex_report_bad_char(handle, line, static_cast<unsigned char>(text[i]));
      return false;
    }
  return true;
}

// A file that ends without an end record is accepted. Line breaks are skipped rather than
// required, and serve only to count lines for the messages.
bool ihex_scan_records(oxl *handle) {
  text_record_reader in(handle);
  if (!in.seek(0)) return false;
  int line = 1;
  oxl_vma segbase = 0, extbase = 0;
  asection *current = nullptr;
  handle->start_address = 0;
  char head[8];
  // Room for the 255 data bytes that a two-digit count allows, plus the checksum, at two
  // characters each.
  char data[2 * 255 + 2];

  for (;;) {
    // Taken before the ':' is read, so that a section's filepos points at the ':' where
    // ihex_read_section has to start.
    file_ptr pos = in.position();
    int c = in.get();
    if (c < 0) {
      if (in.read_failed()) return false;
      return true;
    }
    if (c == '\r') continue;
    if (c == '\n') {
      line++;
      continue;
    }
    if (c != ':') {
      ihex_report_bad_char(handle, line, c);
      return false;
    }
    if (!in.get_exact(head, sizeof head)) return false;
    if (!ihex_all_hex(handle, line, head, sizeof head)) return false;
    unsigned len = hex2(head);
    unsigned addr = hex4(head + 2);
    unsigned type = hex2(head + 6);
    std::size_t chars = 2 * len + 2;
    if (!in.get_exact(data, chars)) return false;
    if (!ihex_all_hex(handle, line, data, chars)) return false;

    unsigned sum = len + (addr >> 8) + (addr & 0xff) + type;
    for (unsigned i = 0; i < len; i++) sum += hex2(data + 2 * i);
    unsigned stored = hex2(data + 2 * len);
    // The checksum is the two's complement of the low byte of the sum. For ":020000040001F9" the
    // sum is 2 + 4 + 1 = 7, and 0x100 - 7 = 0xF9.
    if (((0u - sum) & 0xff) != stored) {
      _oxl_emit_message("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", handle,
                        static_cast<unsigned>(line), (0u - sum) & 0xff, stored);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }

    switch (type) {
      case IHEX_DATA: {
        // Both bases apply at once, and setting one does not reset the other. After a segment
        // record holding 1000, segbase is 0x10000 and record address 0x2345 means 0x12345.
        oxl_vma address = extbase + segbase + addr;
        // Sixteen bytes at 0x100 followed by a record at 0x110 make one section. A gap, an overlap
        // or a step back starts a new one, but an empty record never does.
        if (current != nullptr && current->vma + current->size == address) {
          current->size += len;
        } else if (len > 0) {
          char name[32];
          std::snprintf(name, sizeof name, ".sec%u", handle->section_count + 1);
          std::size_t n = std::strlen(name) + 1;
          char *copy = static_cast<char *>(oxl_handle_alloc(handle, n));
          if (copy == nullptr) return false;
          std::memcpy(copy, name, n);
          current = oxl_make_new_section_with_flags(handle, copy, IHEX_SECTION_FLAGS);
          if (current == nullptr) return false;
          current->vma = current->lma = address;
          current->size = len;
          current->filepos = pos;
        }
        break;
      }
      case IHEX_END:
        // A nonzero address from an earlier start record wins over the one in the end record.
        // Whatever follows the end record is not read.
        if (handle->start_address == 0) handle->start_address = addr;
        return true;
      case IHEX_EXT_SEGMENT:
        if (len != 2) {
          _oxl_emit_message("%pB:%u: bad extended address record length in Intel Hex file",
                            handle, static_cast<unsigned>(line));
          oxl_set_error(OXL_E_INVALID_VALUE);
          return false;
        }
        segbase = static_cast<oxl_vma>(hex4(data)) << 4;
        // Ends the section even if the next data would be contiguous, because ihex_read_section
        // fails on a non-data record before its section is full. The other base and start records
        // reset current for the same reason.
        current = nullptr;
        break;
      case IHEX_START_SEGMENT:
        if (len != 4) {
          _oxl_emit_message("%pB:%u: bad extended start address length in Intel Hex file",
                            handle, static_cast<unsigned>(line));
          oxl_set_error(OXL_E_INVALID_VALUE);
          return false;
        }
        // The data is a segment and an offset: 1000 and 0010 add 0x10000 + 0x10.
        handle->start_address += (static_cast<oxl_vma>(hex4(data)) << 4) + hex4(data + 4);
        current = nullptr;
        break;
      case IHEX_EXT_LINEAR:
        if (len != 2) {
          _oxl_emit_message(
              "%pB:%u: bad extended linear address record length in Intel Hex file", handle,
              static_cast<unsigned>(line));
          oxl_set_error(OXL_E_INVALID_VALUE);
          return false;
        }
        extbase = static_cast<oxl_vma>(hex4(data)) << 16;
        current = nullptr;
        break;
      case IHEX_START_LINEAR:
        if (len != 2 && len != 4) {
          _oxl_emit_message(
              "%pB:%u: bad extended linear start address length in Intel Hex file", handle,
              static_cast<unsigned>(line));
          oxl_set_error(OXL_E_INVALID_VALUE);
          return false;
        }
        // A 2-byte record supplies only the upper 16 bits and adds them to the address so far; a
        // 4-byte record replaces it.
        if (len == 2)
          handle->start_address += static_cast<oxl_vma>(hex4(data)) << 16;
        else
          handle->start_address = (static_cast<oxl_vma>(hex4(data)) << 16) + hex4(data + 4);
        current = nullptr;
        break;
      default:
        _oxl_emit_message("%pB:%u: unrecognized ihex type %u in Intel Hex file", handle,
                          static_cast<unsigned>(line), type);
        oxl_set_error(OXL_E_INVALID_VALUE);
        return false;
    }
  }
}

// Has to run before ihex_write_section_contents, which uses format_data without a null test.
bool ihex_init_object(oxl *handle) {
  auto *priv = static_cast<ihex_private *>(oxl_handle_alloc_zeroed(handle, sizeof(ihex_private)));
  if (priv == nullptr) return false;
  handle->format_data = priv;
  return true;
}

// Nine characters are tested before the full scan is paid for: ':', two digits of count, four of
// address and two of type, which may be at most 5. A file too short for that is reported as the
// wrong format, not as truncated.
oxl_cleanup ihex_probe_object(oxl *handle) {
  char head[9];
  if (oxl_move_to(handle, 0, SEEK_SET) != 0) return nullptr;
  if (oxl_read_bytes(head, sizeof head, handle) != static_cast<file_ptr>(sizeof head)) {
    if (oxl_last_error() == OXL_E_TRUNCATED) oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  bool hex = head[0] == ':';
  for (int i = 1; hex && i < 9; i++) hex = cc_is_xdigit(head[i]);
  if (!hex || hex2(head + 7) > IHEX_START_LINEAR) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  if (!ihex_init_object(handle)) return nullptr;
  // Detection takes back the handle memory of a failed try.
  if (!ihex_scan_records(handle)) {
    handle->format_data = nullptr;
    return nullptr;
  }
  return _oxl_cleanup_nothing;
}

// Decodes the data records of a section, from the record at its file
// position until the section is full.
bool ihex_read_section(oxl *handle, asection *sec, oxl_byte *contents) {
  text_record_reader in(handle);
  if (!in.seek(sec->filepos)) return false;
  oxl_size_type have = 0;
  char head[8];
  char data[2 * 255];
  while (have < sec->size) {
    int c = in.get();
    if (c < 0) break;
    if (c == '\r' || c == '\n') continue;
    // The scan put the section's start on a ':' and checked every record.
    OXL_ASSERT_AT("ihex", c == ':');
    if (!in.get_exact(head, sizeof head)) break;
    unsigned len = hex2(head);
    if (hex2(head + 6) != IHEX_DATA) {
      _oxl_emit_message("%pB: internal error in ihex_read_section", handle);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    if (!in.get_exact(data, 2 * len)) break;
    // The test on have keeps a record longer than the space left from writing past the end of
    // contents.
    for (unsigned i = 0; i < len && have < sec->size; i++)
      contents[have++] = static_cast<oxl_byte>(hex2(data + 2 * i));
    // A full section returns without reading its last checksum. Those of earlier records are read
    // only to step over them, as the scan has verified them.
    if (have == sec->size) return true;
    char sum[2];
    if (!in.get_exact(sum, 2)) break;
  }
  if (have == sec->size) return true;
  _oxl_emit_message("%pB: bad section length in ihex_read_section", handle);
  oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

bool ihex_read_section_contents(oxl *handle, asection *sec, void *buffer, file_ptr offset,
                                oxl_size_type count) {
  // The first read decodes the whole section, whatever range was asked for; later reads copy from
  // the kept bytes.
  return decoded_section_contents(handle, sec, buffer, offset, count, ihex_read_section);
}

bool ihex_set_architecture(oxl *handle, int arch, std::uint64_t mach) {
  // An unknown architecture is accepted even when the selection fails. The records have no field
  // for an architecture, so the written file does not carry it.
  if (!oxl_select_arch_mach(handle, arch, mach) && arch != OXL_ARCH_UNKNOWN) return false;
  return true;
}

bool ihex_write_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                 oxl_size_type count) {
  // Sections that do not both occupy memory and load are left out of the file, and this counts as
  // success.
  if (count == 0 ||
      (sec->flags & (SEC_OCCUPIES_MEMORY | SEC_LOADABLE)) != (SEC_OCCUPIES_MEMORY | SEC_LOADABLE))
    return true;
  auto *priv = static_cast<ihex_private *>(handle->format_data);
  // The chunk is queued under its load address: an lma of 0x1000 and an offset of 0x20 give
  // 0x1020.
  output_chunk *chunk =
      output_chunk_make(handle, data, count, sec->lma + static_cast<oxl_vma>(offset));
  if (chunk == nullptr) return false;
  output_chunk_insert(&priv->chunks, chunk);
  return true;
}

// One record: ':', count, address, type, data, checksum, CR LF.
bool ihex_write_record(oxl *handle, unsigned count, unsigned addr, unsigned type,
                       const oxl_byte *data) {
  static const char digits[] = "0123456789ABCDEF";
  // The 11 covers ':', count, address, type and checksum; up to 255 data bytes and CR LF follow. A
  // count above 255 would overrun the buffer.
  char buf[11 + 2 * 255 + 2];
  char *p = buf;
  auto put = [&p](unsigned byte) {
    *p++ = digits[(byte >> 4) & 0xf];
    *p++ = digits[byte & 0xf];
  };
  *p++ = ':';
  put(count);
  put(addr >> 8);
  put(addr & 0xff);
  put(type);
  // Sums the same fields as the scan does. The end record sums to 1, which gives FF and the line
  // ":00000001FF".
  unsigned sum = count + (addr >> 8) + (addr & 0xff) + type;
  for (unsigned i = 0; i < count; i++) {
    put(data[i]);
    sum += data[i];
  }
  put((0u - sum) & 0xff);
  *p++ = '\r';
  *p++ = '\n';
  std::size_t total = static_cast<std::size_t>(p - buf);
  return oxl_write_bytes(buf, total, handle) == static_cast<file_ptr>(total);
}

bool ihex_write_object(oxl *handle) {
  auto *priv = static_cast<ihex_private *>(handle->format_data);
  // These mirror the bases that a reader has in force at this point of the file, and both sides
  // start at 0.
  oxl_vma segbase = 0, extbase = 0;
  for (output_chunk *l = priv != nullptr ? priv->chunks.head : nullptr; l != nullptr;
       l = l->next) {
    oxl_vma where = l->address;
    // Lets through 32-bit addresses that were sign-extended to 64 bits: 0xffffffff80000000 plus
    // 0x80000000 wraps to 0, and the mask below leaves 0x80000000. For 0x100000000 the sum is
    // 0x180000000, so it is refused.
    if (where > 0xffffffffu && where + 0x80000000u > 0xffffffffu) {
      _oxl_emit_message("%pB 64-bit address %#lx out of range for Intel Hex file", handle,
                        static_cast<unsigned long>(where));
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    where &= 0xffffffffu;
    const oxl_byte *p = l->data;
    oxl_size_type count = l->size;
    while (count > 0) {
      unsigned now = count > IHEX_CHUNK ? IHEX_CHUNK : static_cast<unsigned>(count);
      // A new base is needed when the address lies below the current one or more than 0xffff above
      // it. The subtractions are unsigned, so the tests for a lower address must come first.
      if (where < segbase || where - segbase < extbase || where - segbase - extbase > 0xffff) {
        // Addresses up to 0xfffff use a segment base while no linear base is in force. For
        // 0x12345, segbase becomes 0x10000, the data bytes are 10 00 and the record address is
        // 0x2345.
        if (extbase == 0 && where <= 0xfffff) {
          segbase = where & 0xf0000;
          oxl_byte addr[2] = {static_cast<oxl_byte>((segbase & 0xf0000) >> 12), 0};
          if (!ihex_write_record(handle, 2, 0, IHEX_EXT_SEGMENT, addr)) return false;
        } else {
          // The scan adds both bases together, so the segment base has to go back to 0 before a
          // linear one takes over.
          if (segbase != 0) {
            oxl_byte zero[2] = {0, 0};
            if (!ihex_write_record(handle, 2, 0, IHEX_EXT_SEGMENT, zero)) return false;
            segbase = 0;
          }
          extbase = where & 0xffff0000u;
          // Reached when a chunk runs past 4 GiB. With 32 bytes at 0xfffffff0, the first record
          // moves where to 0x100000000, the mask makes extbase 0, and the rest cannot be
          // addressed.
          if (where > extbase + 0xffff) {
            _oxl_emit_message("%pB: address %#lx out of range for Intel Hex file", handle,
                              static_cast<unsigned long>(where));
            oxl_set_error(OXL_E_INVALID_VALUE);
            return false;
          }
          oxl_byte addr[2] = {static_cast<oxl_byte>(extbase >> 24),
                              static_cast<oxl_byte>(extbase >> 16)};
          if (!ihex_write_record(handle, 2, 0, IHEX_EXT_LINEAR, addr)) return false;
        }
      }
      oxl_vma rec_addr = where - extbase - segbase;
      // Cuts the record at the end of the 64 KiB window. At 0xfff8, 16 bytes would end at 0x10008,
      // so now becomes 8 and the rest follows under a new base; at 0xfff0 it stays 16.
      if (rec_addr + now > 0xffff) now = static_cast<unsigned>(0x10000 - rec_addr);
      if (!ihex_write_record(handle, now, static_cast<unsigned>(rec_addr), IHEX_DATA, p))
        return false;
      where += now;
      p += now;
      count -= now;
    }
  }
  oxl_vma start = handle->start_address;
  // A start address of 0 gets no record, since the scan begins with 0 anyway.
  if (start != 0) {
    if (start <= 0xfffff) {
      // For 0x12345 the record holds segment 1000 and offset 2345, which the scan joins again as
      // 0x10000 + 0x2345.
      oxl_byte s[4] = {static_cast<oxl_byte>((start & 0xf0000) >> 12), 0,
                       static_cast<oxl_byte>(start >> 8), static_cast<oxl_byte>(start)};
      if (!ihex_write_record(handle, 4, 0, IHEX_START_SEGMENT, s)) return false;
    } else {
      oxl_byte s[4] = {static_cast<oxl_byte>(start >> 24), static_cast<oxl_byte>(start >> 16),
                       static_cast<oxl_byte>(start >> 8), static_cast<oxl_byte>(start)};
      if (!ihex_write_record(handle, 4, 0, IHEX_START_LINEAR, s)) return false;
    }
  }
  // Written even when no data was queued, so an output without contents still has its end record.
  return ihex_write_record(handle, 0, 0, IHEX_END, nullptr);
}

// Slots not set here keep what oxl_make_inert_target or oxl_set_generic_link_slots put in them.
constexpr oxl_target_ops make_ihex_vec() {
  oxl_target_ops t = oxl_make_inert_target("ihex", OXL_FLAVOUR_IHEX, OXL_ENDIAN_UNKNOWN, 0x0,
                                           0x103, ' ', 16, 0, nullptr);
  t.probe_format[OXL_KIND_OBJECT] = ihex_probe_object;
  t.init_format_data[OXL_KIND_OBJECT] = ihex_init_object;
  t.write_output[OXL_KIND_OBJECT] = ihex_write_object;
  t.read_section_contents = ihex_read_section_contents;
  t.set_architecture = ihex_set_architecture;
  t.write_section_contents = ihex_write_section_contents;
  oxl_set_generic_link_slots(t);
  t.stat_member = _oxl_archive_stat_member;
  return t;
}

}  // namespace

extern const oxl_target_ops ihex_vec = make_ihex_vec();
