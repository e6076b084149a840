// The "verilog" target vector: writes a memory image in the Verilog hex
// form read by hardware simulators, an address line ('@' and the word
// address) before each run of data lines of up to 16 bytes. It cannot read:
// its probes answer "file in wrong format".

#include <cstdio>
#include <cstring>

#include "objlib/formats/output_chunk_list.h"
#include "objlib/core/target_template.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "oxl_formats.h"
#include "oxl_targets.h"

unsigned int verilog_data_width = 1;
int verilog_data_byte_order = 2;

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

struct verilog_private {
  output_chunk_list entries;
};

bool verilog_init_object(oxl *handle) {
  auto *priv =
      static_cast<verilog_private *>(oxl_handle_alloc_zeroed(handle, sizeof(verilog_private)));
  if (priv == nullptr) return false;
  handle->format_data = priv;
  return true;
}

bool verilog_set_architecture(oxl *handle, int arch, std::uint64_t mach) {
  if (arch == OXL_ARCH_UNKNOWN) {
    handle->arch_info = &oxl_unknown_arch;
    return true;
  }
  return oxl_select_arch_mach(handle, arch, mach);
}

bool verilog_write_section_contents(oxl *handle, asection *sec, const void *data, file_ptr offset,
                                    oxl_size_type count) {
  auto *entry = static_cast<output_chunk *>(oxl_handle_alloc(handle, sizeof(output_chunk)));
  if (entry == nullptr) return false;
  if (count == 0 ||
      (sec->flags & (SEC_OCCUPIES_MEMORY | SEC_LOADABLE)) != (SEC_OCCUPIES_MEMORY | SEC_LOADABLE))
    return true;
  auto *copy = static_cast<oxl_byte *>(oxl_handle_alloc(handle, count));
  if (copy == nullptr) return false;
  std::memcpy(copy, data, count);
  *entry = output_chunk{nullptr, copy, sec->lma + static_cast<oxl_vma>(offset), count};
  output_chunk_insert(&static_cast<verilog_private *>(handle->format_data)->entries, entry);
  return true;
}

bool write_line(oxl *handle, const char *text, std::size_t length) {
  if (oxl_write_bytes(text, length, handle) == static_cast<file_ptr>(length)) return true;
  if (oxl_last_error() == OXL_E_NONE) oxl_set_error(OXL_E_SYSCALL);
  return false;
}

// "@" and the word address, 8 digits below 2^32, else 16.
bool write_address_line(oxl *handle, oxl_vma word_address) {
  char line[24];
  int digits = word_address > 0xffffffffu ? 16 : 8;
  char *p = line;
  *p++ = '@';
  for (int i = digits - 1; i >= 0; i--) *p++ = hex_digits[(word_address >> (4 * i)) & 0xf];
  *p++ = '\r';
  *p++ = '\n';
  return write_line(handle, line, static_cast<std::size_t>(p - line));
}

bool little_endian_words(const oxl *handle) {
  return verilog_data_byte_order == 1 ||
         (verilog_data_byte_order == 2 && handle->xvec->byteorder == OXL_ENDIAN_LITTLE);
}

// One data line of up to 16 bytes, grouped into words of the data width.
bool write_data_line(oxl *handle, const oxl_byte *data, unsigned count, unsigned width) {
  char line[16 * 3 + 2];
  char *p = line;
  auto put = [&p](oxl_byte b) {
    *p++ = hex_digits[b >> 4];
    *p++ = hex_digits[b & 0xf];
  };
  if (width == 1) {
    for (unsigned i = 0; i < count; i++) {
      if (i != 0) *p++ = ' ';
      put(data[i]);
    }
  } else if (little_endian_words(handle)) {
    unsigned start = 0;
    while (count - start > width) {
      for (unsigned i = start + width; i > start; i--) put(data[i - 1]);
      *p++ = ' ';
      start += width;
    }
    for (unsigned i = count; i > start; i--) put(data[i - 1]);
  } else {
    for (unsigned i = 0; i < count; i++) {
      put(data[i]);
      if ((i + 1) % width == 0) *p++ = ' ';
    }
  }
  *p++ = '\r';
  *p++ = '\n';
  return write_line(handle, line, static_cast<std::size_t>(p - line));
}

bool verilog_write_object(oxl *handle) {
  auto *priv = static_cast<verilog_private *>(handle->format_data);
  unsigned width = verilog_data_width == 0 ? 1 : verilog_data_width;
  if (width > 16) width = 16;
  for (output_chunk *e = priv != nullptr ? priv->entries.head : nullptr; e != nullptr;
       e = e->next) {
    if (e->address % width != 0) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    // A failed address line would leave data lines that load at the wrong
    // place; stop instead.
    if (!write_address_line(handle, e->address / width)) return false;
    for (oxl_size_type done = 0; done < e->size;) {
      unsigned now = e->size - done > 16 ? 16 : static_cast<unsigned>(e->size - done);
      if (!write_data_line(handle, e->data + done, now, width)) return false;
      done += now;
    }
  }
  return true;
}

constexpr oxl_target_ops make_verilog_vec() {
  oxl_target_ops t = oxl_make_inert_target("verilog", OXL_FLAVOUR_VERILOG, OXL_ENDIAN_UNKNOWN,
                                           0x2, 0x173, ' ', 16, 0, nullptr);
  // The byte-swap slots of an order-less text format are the big-endian ones.
  oxl_set_byte_order_slots(t, OXL_ENDIAN_BIG);
  t.init_format_data[OXL_KIND_OBJECT] = verilog_init_object;
  t.write_output[OXL_KIND_OBJECT] = verilog_write_object;
  t.set_architecture = verilog_set_architecture;
  t.write_section_contents = verilog_write_section_contents;
  t.stat_member = _oxl_archive_stat_member;
  return t;
}

}  // namespace

extern const oxl_target_ops verilog_vec = make_verilog_vec();
