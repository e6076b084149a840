// Merging .sframe sections: two inputs' function descriptors with their
// frame rows become one sorted section that the decoder reads back;
// descriptors of removed code are left out with their rows; inputs of
// another format version, and descriptors whose relocation lies outside
// the section, stop the merge with a message instead of being read.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/elf_removal_test_support.h"
#include "objlib/link/elf/frames/elf_sframe_merge.h"

namespace {

using gcdup_test::removal_link;

// A test takes each input through read(), relocated() and combine(), in that order, and merged()
// then decodes the result. The encoder that gathers the descriptors hangs off the link table, so
// all inputs of one link share it until TearDown.
struct sframe_link : removal_link {
  asection *out_sframe = nullptr;

  void SetUp() override {
    removal_link::SetUp();
    out_sframe = oxl_make_new_section_with_flags(output, ".sframe", SEC_OCCUPIES_MEMORY | SEC_LOADABLE);
    ASSERT_NE(out_sframe, nullptr);
  }
  // The encoder is released before the base TearDown ends the link, since it is reached through
  // the link table. The release clears only the local pointer, so the table's own pointer is reset
  // as well.
  void TearDown() override {
    if (elf_link_global_state *htab = elf_link_table(&info)) {
      auto *enc = static_cast<sframe_encoder_state *>(htab->sframe_encoder);
      sframe_release_encoder(&enc);
      htab->sframe_encoder = nullptr;
    }
    removal_link::TearDown();
  }

  // Reads the input's .sframe into its record, as the dropping of
  // unneeded frame entries does.
  asection *read(oxl *in, bool (*deleted)(oxl_vma, void *) = nullptr) {
    asection *sec = oxl_find_section(in, ".sframe");
    elf_reloc_cookie cookie{};
    EXPECT_TRUE(elf_cookie_load_relocs(&cookie, &info, sec, false));
    const bool ok = _oxl_elf_read_sframe_section(in, &info, sec, &cookie);
    // The descriptors are marked while the cookie still holds its relocations. Without a DELETED
    // predicate nothing is marked.
    if (ok && deleted != nullptr) _oxl_elf_drop_discarded_sframe_fdes(sec, deleted, &cookie);
    elf_cookie_release(&cookie, sec);
    return ok ? sec : nullptr;
  }

  // The section's contents as the final link relocates them: each
  // descriptor's start field holds the distance from the field to the
  // function, placed at STARTS relative to the output .sframe.
  std::vector<oxl_byte> relocated(asection *sec, const std::vector<std::int32_t> &starts) {
    std::vector<oxl_byte> bytes(sec->size);
    EXPECT_TRUE(oxl_fetch_section_contents(sec->owner, sec, bytes.data(), 0, sec->size));
    auto *sf = static_cast<elf_sframe_section_info *>(elf_section_data(sec)->sec_info);
    for (std::uint32_t i = 0; i < sf->fde_count && i < starts.size(); i++) {
      const std::uint32_t field = sf->fde_relocs[i].reloc_offset;
      // The stored value is relative to the field itself: for output offset 0, a start of -0x100
      // in the field at offset 28 becomes -0x100 - 28 = -0x11c.
      const std::int64_t value = starts[i] - static_cast<std::int64_t>(field + sec->output_offset);
      // A field that ends past the section is left unwritten, so the test of an outside relocation
      // can still reach combine().
      if (field + 4 <= bytes.size()) oxl_store_le32(static_cast<std::uint64_t>(value), &bytes[field]);
    }
    return bytes;
  }

  bool combine(asection *sec, std::vector<oxl_byte> &bytes) {
    return _oxl_elf_combine_sframe_section(output, &info, sec, bytes.data());
  }

  // The merged section, decoded.
  sframe_decoder_state *merged() {
    // Null means that no encoder exists, or that writing or decoding the image failed. Otherwise
    // the caller owns the decoder and has to release it.
    auto *enc = static_cast<sframe_encoder_state *>(elf_link_table(&info)->sframe_encoder);
    if (enc == nullptr) return nullptr;
    std::size_t size = 0;
    int err = 0;
    std::uint8_t *image = sframe_encoder_write_sframe(enc, &size, &err);
    if (image == nullptr) return nullptr;
    return sframe_decode(image, size, &err);
  }
};

// One decoded descriptor: function start and size, number of frame rows, and the CFA offset of the
// first row.
struct fde_row {
  std::int32_t start;
  std::uint32_t size;
  std::uint32_t fres;
  std::int32_t first_cfa;
};

std::vector<fde_row> rows_of(sframe_decoder_state *dec) {
  std::vector<fde_row> rows;
  for (std::uint32_t i = 0; i < sframe_decoder_fde_count(dec); i++) {
    fde_row r{};
    std::uint8_t info = 0, rep = 0;
    EXPECT_EQ(sframe_decoder_fde_fields(dec, i, &r.fres, &r.size, &r.start, &info, &rep), 0);
    sframe_row_entry fre;
    // A descriptor without rows has no row 0 to ask for; first_cfa then keeps the 0 it was
    // initialised with.
    if (r.fres != 0 && sframe_decoder_get_fre(dec, i, 0, &fre) == 0) {
      int err = 0;
      r.first_cfa = sframe_fre_cfa_offset_value(dec, &fre, &err);
    }
    rows.push_back(r);
  }
  return rows;
}

// Merges sframe_a.o (fa_late, fa_early) and sframe_b.o (fb_only), with
// DELETED telling which of a's descriptors describe removed code, and
// answers the merged section's descriptors.
std::vector<fde_row> merge_a_and_b(sframe_link &t, bool (*deleted)(oxl_vma, void *)) {
  asection *sa = t.read(t.add("sframe_a.o"), deleted);
  asection *sb = t.read(t.add("sframe_b.o"));
  if (sa == nullptr || sb == nullptr) return {};
  EXPECT_EQ(sa->edit_kind, SEC_EDIT_SFRAME);
  // Places b directly behind a. This has to come before relocated(), which subtracts the output
  // offset from every start field; set later, b's starts would be off by a's size.
  sb->output_offset = sa->size;
  // The starts interleave: b's -0x180 falls between a's -0x200 and -0x100, so simply appending the
  // inputs would not give a sorted section.
  auto ca = t.relocated(sa, {-0x100, -0x200});
  auto cb = t.relocated(sb, {-0x180});
  EXPECT_TRUE(t.combine(sa, ca));
  EXPECT_TRUE(t.combine(sb, cb));
  sframe_decoder_state *dec = t.merged();
  if (dec == nullptr) return {};
  std::vector<fde_row> rows = rows_of(dec);
  sframe_release_decoder(&dec);
  return rows;
}

bool none_removed(oxl_vma, void *) { return false; }
// In sframe_a.o the first descriptor's relocation is at offset 28 and the second's at 48, so this
// predicate picks the first one alone.
bool first_descriptor_removed(oxl_vma offset, void *) { return offset == 28; }

TEST_F(sframe_link, TwoInputsMergeIntoOneSortedSection) {
  const std::vector<fde_row> rows = merge_a_and_b(*this, none_removed);
  ASSERT_EQ(rows.size(), 3u);
  // Sorted by start, the rows are a's second descriptor, b's only one and a's first. Each keeps
  // its own size, row count and first CFA offset after the move.
  const fde_row expected[] = {{-0x200, 8, 2, 8}, {-0x180, 12, 1, 8}, {-0x100, 16, 2, 8}};
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(rows[i].start, expected[i].start) << i;
    EXPECT_EQ(rows[i].size, expected[i].size) << i;
    EXPECT_EQ(rows[i].fres, expected[i].fres) << i;
    EXPECT_EQ(rows[i].first_cfa, expected[i].first_cfa) << i;
  }
}

TEST_F(sframe_link, ADescriptorOfRemovedCodeIsLeftOutWithItsRows) {
  const std::vector<fde_row> rows = merge_a_and_b(*this, first_descriptor_removed);
  // The marks stay in the input's own record after the merge. Input 0 is sframe_a.o, the first one
  // added.
  auto *sf = static_cast<elf_sframe_section_info *>(
      elf_section_data(oxl_find_section(inputs[0], ".sframe"))->sec_info);
  EXPECT_EQ(sf->fde_relocs[0].discarded, 1);
  EXPECT_EQ(sf->fde_relocs[1].discarded, 0);
  // The descriptor at -0x100 is gone. The -0x200 one still has its own two rows, which shows that
  // the rows stayed paired with their descriptor.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].start, -0x200);
  EXPECT_EQ(rows[0].fres, 2u);
  EXPECT_EQ(rows[0].first_cfa, 8);
  EXPECT_EQ(rows[1].start, -0x180);
  EXPECT_EQ(rows[1].fres, 1u);
}

TEST_F(sframe_link, AVersionOneInputStopsTheMerge) {
  oxl *a = add("sframe_a.o");
  oxl *v1 = add("sframe_v1.o");
  asection *sa = read(a);
  asection *sv = read(v1);
  ASSERT_NE(sv, nullptr);
  auto ca = relocated(sa, {-0x100, -0x200});
  auto cv = relocated(sv, {-0x300});
  // The version 2-style input order matters here: a is merged first, so the other input is the one
  // that differs. Reading it succeeded above; the refusal comes only from combine().
  ASSERT_TRUE(combine(sa, ca));
  EXPECT_FALSE(combine(sv, cv));
  EXPECT_TRUE(saw_message("input SFrame sections with different format versions prevent .sframe generation"));
}

TEST_F(sframe_link, ARelocationOutsideTheSectionIsNotRead) {
  oxl *bad = add("sframe_badoff.o");
  asection *sec = read(bad);
  // Reading accepts the input, so the bad offset has to be caught by combine().
  ASSERT_NE(sec, nullptr);
  auto bytes = relocated(sec, {-0x100, -0x80});
  EXPECT_FALSE(combine(sec, bytes));
  EXPECT_TRUE(saw_message("no .sframe will be created"));
}

TEST_F(sframe_link, AnInputWithFewerRelocationsThanDescriptorsIsNotMerged) {
  oxl *a = add("sframe_a.o");
  asection *sec = oxl_find_section(a, ".sframe");
  elf_reloc_cookie cookie{};
  ASSERT_TRUE(elf_cookie_load_relocs(&cookie, &info, sec, false));
  // Cuts the cookie to one relocation for an input with two descriptors. The read must fail and
  // leave the section marked plain.
  cookie.relend = cookie.rels + 1;
  EXPECT_FALSE(_oxl_elf_read_sframe_section(a, &info, sec, &cookie));
  EXPECT_EQ(sec->edit_kind, SEC_EDIT_PLAIN);
  EXPECT_TRUE(saw_message("no .sframe will be created"));
  // Puts the end back to both relocations, so the cookie is released as it was loaded.
  cookie.relend = cookie.rels + 2;
  elf_cookie_release(&cookie, sec);
}

TEST_F(sframe_link, OnlyInputsLargerThanAHeaderCountAsSFrameInput) {
  oxl *a = add("sframe_a.o");
  asection *sec = oxl_find_section(a, ".sframe");
  // Builds by hand the chain of inputs behind the output section, with sec as its only member.
  out_sframe->map_head = sec;
  sec->map_head = nullptr;
  EXPECT_TRUE(_oxl_elf_has_sframe_input(&info));
  const oxl_size_type size = sec->size;
  // A section of exactly the header's size has no room for a descriptor, so it does not count. The
  // real size is put back before teardown.
  sec->size = SFRAME_HEADER_SIZE;
  EXPECT_FALSE(_oxl_elf_has_sframe_input(&info));
  sec->size = size;
}

}  // namespace

namespace {

TEST_F(sframe_link, DroppingUnneededFrameEntriesReadsTheInputsOfTheOutputSFrame) {
  oxl *a = add("sframe_a.o");
  asection *sec = oxl_find_section(a, ".sframe");
  out_sframe->map_head = sec;
  sec->map_head = nullptr;
  // With traditional_output set, the pass returns 0 and does not touch the section; the same call
  // with the flag cleared reads it.
  info.traditional_output = 1;
  EXPECT_EQ(oxl_elf_drop_unneeded_frame_info(output, &info), 0);
  EXPECT_EQ(sec->edit_kind, SEC_EDIT_PLAIN);
  info.traditional_output = 0;
  EXPECT_GE(oxl_elf_drop_unneeded_frame_info(output, &info), 0);
  EXPECT_EQ(sec->edit_kind, SEC_EDIT_SFRAME);
  auto *sf = static_cast<elf_sframe_section_info *>(elf_section_data(sec)->sec_info);
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->fde_count, 2u);
  // Nothing of a was removed: no descriptor is marked.
  EXPECT_EQ(sf->fde_relocs[0].discarded + sf->fde_relocs[1].discarded, 0);
  EXPECT_EQ(sf->fde_relocs[1].reloc_offset, 48u);
  // No merge runs in this test, so the decoder that reading left in the section's record is
  // released here.
  sframe_release_decoder(&sf->decoder);
}

}  // namespace
