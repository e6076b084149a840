// The SFrame decoder over arbitrary bytes: the header accessors, every FDE's
// fields and FREs with their offsets, address lookups at each function's
// edges, and the linker's re-encoding of what was read. A section the
// encoder writes must decode again to as many FDEs and FREs.

#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "sframe/sframe.h"

namespace {

// Walking an FDE's FREs by index costs the square of their number, and a
// lookup walks all the FREs of its FDE, which a hostile section may share
// among all its FDEs: both are capped to keep every input fast.
constexpr std::uint32_t max_fres_per_fde = 64;
constexpr std::uint32_t max_fres = 1024;
constexpr std::uint32_t max_lookup_fdes = 8;

void read_offsets(const sframe_decoder_state *d, const sframe_row_entry *fre) {
  int err = 0;
  (void)sframe_fre_base_register(fre, &err);
  (void)sframe_fre_cfa_offset_value(d, fre, &err);
  (void)sframe_fre_fp_offset_value(d, fre, &err);
  (void)sframe_fre_ra_offset_value(d, fre, &err);
  (void)sframe_fre_ra_is_mangled(d, fre, &err);
}

void look_up(const sframe_decoder_state *d, std::int32_t pc) {
  sframe_row_entry fre;
  if (sframe_decoder_fre_for_pc(d, pc, &fre) == 0) read_offsets(d, &fre);
}

// What the linker's merge does with an input: every readable FDE with the
// FREs that read, into one encoder, then the written section.
void reencode(const sframe_decoder_state *d) {
  int err = 0;
  sframe_encoder_state *e =
      sframe_encoder_create(SFRAME_VERSION_2, 0, sframe_decoder_abi_code(d), sframe_decoder_header_fixed_fp(d),
                            sframe_decoder_header_fixed_ra(d), &err);
  if (e == nullptr) return;
  std::uint32_t budget = max_fres;
  std::uint32_t fres_added = 0;
  const std::uint32_t count = sframe_decoder_fde_count(d);
  for (std::uint32_t i = 0; i < count; i++) {
    std::uint32_t n, size;
    std::int32_t start;
    std::uint8_t info, rep;
    if (sframe_decoder_fde_fields(d, i, &n, &size, &start, &info, &rep) != 0) continue;
    if (sframe_encoder_append_fde(e, start, size, info, rep, n) != 0) break;
    const std::uint32_t index = sframe_encoder_fde_count(e) - 1;
    for (std::uint32_t k = 0; k < n && k < max_fres_per_fde && budget > 0; k++, budget--) {
      sframe_row_entry fre;
      if (sframe_decoder_get_fre(d, i, k, &fre) != 0) break;
      read_offsets(d, &fre);
      if (sframe_encoder_add_fre(e, index, &fre) == 0) fres_added++;
    }
  }
  std::size_t size = 0;
  const std::uint8_t *bytes = sframe_encoder_write_sframe(e, &size, &err);
  if (bytes != nullptr) {
    sframe_decoder_state *again = sframe_decode(bytes, size, &err);
    if (again == nullptr || sframe_decoder_fde_count(again) != sframe_encoder_fde_count(e) ||
        again->header.sfh_num_fres != fres_added)
      std::abort();
    sframe_release_decoder(&again);
  }
  sframe_release_encoder(&e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  int err = 0;
  sframe_decoder_state *d = sframe_decode(data, size, &err);
  if (d == nullptr) return 0;
  (void)sframe_decoder_header_length(d);
  (void)sframe_decoder_format_version(d);
  const std::uint32_t count = sframe_decoder_fde_count(d);
  for (std::uint32_t i = 0; i < count && i < max_lookup_fdes; i++) {
    std::uint32_t n, func_size;
    std::int32_t start;
    std::uint8_t info;
    if (sframe_decoder_fde_fields_v1(d, i, &n, &func_size, &start, &info) != 0) continue;
    look_up(d, start);
    look_up(d, static_cast<std::int32_t>(static_cast<std::uint32_t>(start) + func_size / 2));
    look_up(d, static_cast<std::int32_t>(static_cast<std::uint32_t>(start) + func_size - 1));
  }
  reencode(d);
  sframe_release_decoder(&d);
  return 0;
}
