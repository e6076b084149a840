// Helpers shared by the SFrame tests: a section writer that lays out the
// header, FDEs and FREs byte by byte in either byte order, independently of
// the library's records, and RAII owners of decoders and encoders.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sframe/sframe.h"

namespace sftest {

struct fre_spec {
  std::uint32_t start;
  std::uint8_t info;                 // as written: base register, count, size, mangled
  std::vector<std::int32_t> offsets;  // written in the size the info names
};

struct fde_spec {
  std::int32_t start;
  std::uint32_t size;
  std::uint8_t info;  // fre_type | fde_type << 4
  std::uint8_t repeat_size;
  std::vector<fre_spec> fres;
};

struct section_spec {
  std::uint8_t version = 2;
  std::uint8_t flags = 0;
  std::uint8_t abi = 3;
  std::int8_t fixed_fp = 0;
  std::int8_t fixed_ra = 0;
  std::vector<fde_spec> fdes;
};

class byte_writer {
 public:
  explicit byte_writer(bool big) : big_(big) {}
  void u8(std::uint32_t v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
  void uint(std::uint64_t v, int width) {
    for (int i = 0; i < width; i++) {
      const int shift = big_ ? (width - 1 - i) * 8 : i * 8;
      u8(static_cast<std::uint32_t>(v >> shift) & 0xff);
    }
  }
  void u16(std::uint32_t v) { uint(v, 2); }
  void u32(std::uint32_t v) { uint(v, 4); }
  std::vector<std::uint8_t> &bytes() { return bytes_; }

 private:
  bool big_;
  std::vector<std::uint8_t> bytes_;
};

inline int addr_width(std::uint8_t func_info) {
  const int t = func_info & 0xf;
  return t == 0 ? 1 : t == 1 ? 2 : 4;
}

inline int offset_width(std::uint8_t fre_info) {
  const int s = (fre_info >> 5) & 3;
  return s == 1 ? 2 : s == 2 ? 4 : 1;
}

// The FRE bytes of one FDE, in the section's order.
inline void write_fres(byte_writer &w, const fde_spec &fde) {
  for (const fre_spec &fre : fde.fres) {
    w.uint(fre.start, addr_width(fde.info));
    w.u8(fre.info);
    for (std::int32_t off : fre.offsets) w.uint(static_cast<std::uint32_t>(off), offset_width(fre.info));
  }
}

// The section: header (FDE array right after it), FDEs with their
// first_fre_offset and fre_count, then every FDE's FREs in FDE order.
inline std::vector<std::uint8_t> build_section(const section_spec &spec, bool big) {
  byte_writer fre_block(big);
  std::vector<std::uint32_t> first;
  std::uint32_t num_fres = 0;
  for (const fde_spec &fde : spec.fdes) {
    first.push_back(static_cast<std::uint32_t>(fre_block.bytes().size()));
    write_fres(fre_block, fde);
    num_fres += static_cast<std::uint32_t>(fde.fres.size());
  }
  byte_writer w(big);
  w.u16(0xdee2);                                          // magic
  w.u8(spec.version);                                     // version
  w.u8(spec.flags);                                       // flags
  w.u8(spec.abi);                                         // arch_code
  w.u8(static_cast<std::uint8_t>(spec.fixed_fp));         // fixed_fp_offset
  w.u8(static_cast<std::uint8_t>(spec.fixed_ra));         // fixed_ra_offset
  w.u8(0);                                                // aux_header_len
  w.u32(static_cast<std::uint32_t>(spec.fdes.size()));    // fde_count
  w.u32(num_fres);                                        // sfh_num_fres
  w.u32(static_cast<std::uint32_t>(fre_block.bytes().size()));  // sfh_fre_len
  w.u32(0);                                               // fde_offset
  w.u32(static_cast<std::uint32_t>(spec.fdes.size() * 20));     // fre_offset
  for (std::size_t i = 0; i < spec.fdes.size(); i++) {
    const fde_spec &fde = spec.fdes[i];
    w.u32(static_cast<std::uint32_t>(fde.start));  // func_start
    w.u32(fde.size);                               // sfde_func_size
    w.u32(first[i]);                               // first_fre_offset
    w.u32(static_cast<std::uint32_t>(fde.fres.size()));  // fre_count
    w.u8(fde.info);                                // func_info
    w.u8(fde.repeat_size);                         // repeat_size
    w.u16(0);                                      // padding
  }
  std::vector<std::uint8_t> out = std::move(w.bytes());
  out.insert(out.end(), fre_block.bytes().begin(), fre_block.bytes().end());
  return out;
}

struct decoder_release {
  void operator()(sframe_decoder_state *d) const { sframe_release_decoder(&d); }
};
using decoder_ptr = std::unique_ptr<sframe_decoder_state, decoder_release>;

struct encoder_release {
  void operator()(sframe_encoder_state *e) const { sframe_release_encoder(&e); }
};
using encoder_ptr = std::unique_ptr<sframe_encoder_state, encoder_release>;

inline decoder_ptr decode(const std::vector<std::uint8_t> &bytes, int *err) {
  return decoder_ptr(sframe_decode(bytes.data(), bytes.size(), err));
}

}  // namespace sftest
