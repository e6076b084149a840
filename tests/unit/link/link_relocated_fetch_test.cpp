// The relocated debug-section fetch: relocatable objects get their debug
// relocations applied through a throw-away link of the file with itself;
// linked files are read as stored; section placement, the handle's link
// chain and its link table are the same afterwards on every path; a
// relocation that cannot be applied leaves an error code that says so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "objlib/core/target_template.h"
#include "core/owned_handle.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

std::string fixture(const char *name) {
  std::string path = OXL_FIXTURES_DIR "/srcfind/";
  path += name;
  return path;
}

using handle_owner = oxltest::OpenObject;

std::vector<oxl_byte> raw_contents(oxl *h, asection *sec) {
  oxl_byte *buf = nullptr;
  EXPECT_TRUE(oxl_malloc_and_get_section(h, sec, &buf));
  std::vector<oxl_byte> v(buf, buf + sec->size);
  std::free(buf);
  return v;
}

struct placement {
  asection *sec;
  asection *output_section;
  oxl_vma output_offset;
};

std::vector<placement> placements_of(oxl *h) {
  std::vector<placement> v;
  for (asection *s = h->sections; s != nullptr; s = s->next)
    v.push_back({s, s->output_section, s->output_offset});
  return v;
}

void expect_same_placement(const std::vector<placement> &before, oxl *h) {
  std::vector<placement> after = placements_of(h);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].output_section, after[i].output_section) << before[i].sec->name;
    EXPECT_EQ(before[i].output_offset, after[i].output_offset) << before[i].sec->name;
  }
}

TEST(RelocatedFetch, LinkedFileIsReadAsStored) {
  handle_owner f(fixture("arm.elf"));
  ASSERT_NE(f.h, nullptr);
  asection *info = oxl_find_section(f.h, ".debug_info");
  ASSERT_NE(info, nullptr);
  oxl_byte *got = oxl_read_section_relocated(f.h, info, nullptr, nullptr);
  ASSERT_NE(got, nullptr);
  std::vector<oxl_byte> want = raw_contents(f.h, info);
  EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0);
  std::free(got);
}

TEST(RelocatedFetch, ObjectAddressesFollowTheirSections) {
  handle_owner f(fixture("arm.o"));
  ASSERT_NE(f.h, nullptr);
  asection *addr = oxl_find_section(f.h, ".debug_addr");
  asection *fade = oxl_find_section(f.h, ".text.fade");
  asection *main_sec = oxl_find_section(f.h, ".text.main");
  ASSERT_NE(addr, nullptr);
  ASSERT_NE(fade, nullptr);
  ASSERT_NE(main_sec, nullptr);
  // Place .text.fade at 0x4000 (as the DWARF reader does to tell the
  // sections of an object apart) and put .text.main in an output section.
  asection out{};
  out.name = "out";
  out.vma = 0x9000;
  fade->vma = 0x4000;
  main_sec->output_section = &out;
  main_sec->output_offset = 0x20;
  const std::vector<placement> before = placements_of(f.h);
  oxl *const chain = reinterpret_cast<oxl *>(0x1234);
  f.h->link_next = chain;

  std::vector<oxl_byte> buf(addr->size + 1, 0xcc);
  ASSERT_EQ(oxl_read_section_relocated(f.h, addr, buf.data(), nullptr), buf.data());
  EXPECT_EQ(buf[addr->size], 0xcc) << "nothing is written past the section";
  std::vector<std::uint32_t> words;
  for (oxl_size_type off = 8; off + 4 <= addr->size; off += 4) words.push_back(oxl_load_le32(&buf[off]));
  auto has = [&](std::uint32_t v) {
    for (std::uint32_t w : words)
      if (w == v) return true;
    return false;
  };
  EXPECT_TRUE(has(0x4000)) << "fade's address";
  EXPECT_TRUE(has(0x9020)) << "main's address through its output section";

  expect_same_placement(before, f.h);
  EXPECT_EQ(f.h->link_next, chain);
  EXPECT_EQ(f.h->link_hash, nullptr);
  EXPECT_FALSE(f.h->state.link_output);
  f.h->link_next = nullptr;
  main_sec->output_section = nullptr;
  main_sec->output_offset = 0;
  fade->vma = 0;
}

// The saved placements stay within an array of the handle's section count
// whatever the sections' own indices are: a section whose index lies far
// beyond the count is saved and restored like the others.
TEST(RelocatedFetch, SaveArrayBoundedBySectionCount) {
  handle_owner f(fixture("arm.o"));
  ASSERT_NE(f.h, nullptr);
  asection *addr = oxl_find_section(f.h, ".debug_addr");
  asection *fade = oxl_find_section(f.h, ".text.fade");
  ASSERT_NE(addr, nullptr);
  ASSERT_NE(fade, nullptr);
  const std::uint32_t index = fade->index;
  fade->index = 0xfffffff0;
  const std::vector<placement> before = placements_of(f.h);
  oxl_byte *got = oxl_read_section_relocated(f.h, addr, nullptr, nullptr);
  EXPECT_NE(got, nullptr);
  std::free(got);
  fade->index = index;
  expect_same_placement(before, f.h);
}

TEST(RelocatedFetch, StringOffsetsOfAnObject) {
  handle_owner f(fixture("thumb.o"));
  ASSERT_NE(f.h, nullptr);
  asection *offsets = oxl_find_section(f.h, ".debug_str_offsets");
  ASSERT_NE(offsets, nullptr);
  oxl_byte *got = oxl_read_section_relocated(f.h, offsets, nullptr, nullptr);
  ASSERT_NE(got, nullptr);
  // .debug_str is at 0: the offsets are those stored in place.
  std::vector<oxl_byte> want = raw_contents(f.h, offsets);
  EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0);
  std::free(got);
}

TEST(RelocatedFetch, RelocationOutsideTheSectionSaysWhy) {
  handle_owner f(fixture("bad-reloc.o"));
  ASSERT_NE(f.h, nullptr);
  asection *info = oxl_find_section(f.h, ".debug_info");
  ASSERT_NE(info, nullptr);
  const std::vector<placement> before = placements_of(f.h);
  oxl_set_error(OXL_E_NONE);
  EXPECT_EQ(oxl_read_section_relocated(f.h, info, nullptr, nullptr), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  expect_same_placement(before, f.h);
  EXPECT_EQ(f.h->link_hash, nullptr);
  // A caller's buffer is left to the caller.
  std::vector<oxl_byte> buf(info->size);
  EXPECT_EQ(oxl_read_section_relocated(f.h, info, buf.data(), nullptr), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
}

// In the throw-away link a debug field whose relocation names an undefined
// symbol is neutralised: 0, or 1 in .debug_ranges, where 0 would end the
// list; the other fields are relocated as usual.
TEST(RelocatedFetch, UndefinedSymbolsNeutraliseDebugFields) {
  handle_owner f(fixture("undef-debug.o"));
  ASSERT_NE(f.h, nullptr);
  asection *info = oxl_find_section(f.h, ".debug_info");
  asection *ranges = oxl_find_section(f.h, ".debug_ranges");
  asection *text = oxl_find_section(f.h, ".text");
  ASSERT_NE(info, nullptr);
  ASSERT_NE(ranges, nullptr);
  ASSERT_NE(text, nullptr);
  text->vma = 0x700;
  oxl_byte *got = oxl_read_section_relocated(f.h, info, nullptr, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(oxl_load_le32(got), 0x11111111u);
  EXPECT_EQ(oxl_load_le32(got + 4), 0u);
  EXPECT_EQ(oxl_load_le32(got + 8), 0x700u);
  std::free(got);
  got = oxl_read_section_relocated(f.h, ranges, nullptr, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(oxl_load_le32(got), 1u);
  EXPECT_EQ(oxl_load_le32(got + 4), 0x22222222u);
  std::free(got);
  text->vma = 0;
}

TEST(RelocatedFetch, SectionWithoutRelocationsIsReturnedInTheCallersBuffer) {
  handle_owner f(fixture("arm.o"));
  ASSERT_NE(f.h, nullptr);
  asection *str = oxl_find_section(f.h, ".debug_str");
  ASSERT_NE(str, nullptr);
  std::vector<oxl_byte> buf(str->size);
  EXPECT_EQ(oxl_read_section_relocated(f.h, str, buf.data(), nullptr), buf.data());
  EXPECT_EQ(buf, raw_contents(f.h, str));
}

// Failures no ARM file can provoke, through a vector that hands out the
// relocations a test sets up: each stops the walk and leaves its own code.
struct scripted_relocs {
  std::vector<arelent> relocs;
  int hook_calls = 0;
  std::vector<std::string> printed;
};
scripted_relocs *script = nullptr;

long scripted_storage(oxl *, asection *) {
  return static_cast<long>((script->relocs.size() + 1) * sizeof(arelent *));
}
long scripted_read(oxl *, asection *, arelent **out, asymbol **) {
  for (std::size_t i = 0; i < script->relocs.size(); ++i) out[i] = &script->relocs[i];
  out[script->relocs.size()] = nullptr;
  return static_cast<long>(script->relocs.size());
}
oxl_reloc_status_type unsupported_hook(oxl *, arelent *, asymbol *, void *, asection *, oxl *,
                                       char **) {
  script->hook_calls++;
  return OXL_RS_UNSUPPORTED;
}
oxl_reloc_status_type done_hook(oxl *, arelent *, asymbol *, void *, asection *, oxl *, char **) {
  script->hook_calls++;
  return OXL_RS_DONE;
}
void record_print_error(const char *format, ...) { script->printed.push_back(format); }

const oxl_target_ops scripted_vec = [] {
  oxl_target_ops t = oxl_make_inert_target("t-scripted-relocs", OXL_FLAVOUR_UNKNOWN,
                                           OXL_ENDIAN_LITTLE, 0xff, 0xffffffff, '/', 15, 1,
                                           nullptr);
  t.relocs_storage_size = scripted_storage;
  t.read_section_relocs = scripted_read;
  return t;
}();

reloc_howto_type howto_with(oxl_reloc_hook hook, const char *name) {
  reloc_howto_type h{};
  h.field_octets = 4;
  h.value_bits = 32;
  h.field_mask = 0xffffffff;
  h.reloc_hook = hook;
  h.reloc_name = name;
  return h;
}

TEST(GenericRelocatedContents, UnsupportedAndSymbolLessRelocationsSayWhy) {
  oxl *h = _oxl_handle_create();
  ASSERT_NE(h, nullptr);
  h->xvec = &scripted_vec;
  h->filename = "scripted.o";
  asection *sec =
      oxl_make_new_section_with_flags(h, ".debug_info", SEC_FILE_CONTENTS | SEC_CONTENTS_IN_MEMORY);
  ASSERT_NE(sec, nullptr);
  oxl_byte bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sec->contents = bytes;
  sec->size = sizeof bytes;
  asymbol sym{};
  sym.name = "target";
  sym.section = sec;
  asymbol *sym_slot = &sym;
  asymbol *empty_slot = nullptr;
  const reloc_howto_type unsupported = howto_with(unsupported_hook, "R_ODD");
  const reloc_howto_type fine = howto_with(done_hook, "R_FINE");

  oxl_link_callback_table callbacks{};
  callbacks.print_error = record_print_error;
  oxl_link_info info{};
  info.callbacks = &callbacks;
  oxl_link_order order{};
  order.order_kind = OXL_LINK_ORDER_INDIRECT;
  order.input_section = sec;

  const struct {
    const char *what;
    arelent failing;
    oxl_error_type code;
    const char *printed;
    int hook_calls;  // the failing relocation's own hook, none after it
  } cases[] = {
      {"unsupported type", {&sym_slot, 0, 0, &unsupported}, OXL_E_UNSUPPORTED,
       "%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", 1},
      {"no symbol pointer", {nullptr, 0, 0, &fine}, OXL_E_INVALID_VALUE,
       "%X%P: %pB(%pA): error: relocation for offset %V has no value\n", 0},
      {"symbol slot empty", {&empty_slot, 4, 0, &fine}, OXL_E_INVALID_VALUE,
       "%X%P: %pB(%pA): error: relocation for offset %V has no value\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    scripted_relocs s;
    s.relocs = {c.failing, {&sym_slot, 4, 0, &fine}};
    script = &s;
    // Allocated by the operation (and freed by it on failure), then the
    // caller's own buffer, which is left alone.
    oxl_set_error(OXL_E_NONE);
    EXPECT_EQ(_oxl_generic_relocated_section_contents(h, &info, &order, nullptr, false, nullptr),
              nullptr);
    EXPECT_EQ(oxl_last_error(), c.code);
    std::vector<oxl_byte> buf(sizeof bytes, 0xee);
    oxl_set_error(OXL_E_NONE);
    EXPECT_EQ(_oxl_generic_relocated_section_contents(h, &info, &order, buf.data(), false, nullptr),
              nullptr);
    EXPECT_EQ(oxl_last_error(), c.code);
    EXPECT_EQ(s.hook_calls, 2 * c.hook_calls);
    EXPECT_EQ(s.printed, (std::vector<std::string>{c.printed, c.printed}));
    script = nullptr;
  }

  // The same relocations with the failing one left out apply cleanly.
  scripted_relocs ok;
  ok.relocs = {{&sym_slot, 4, 0, &fine}};
  script = &ok;
  oxl_set_error(OXL_E_NONE);
  oxl_byte *got = _oxl_generic_relocated_section_contents(h, &info, &order, nullptr, false, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::memcmp(got, bytes, sizeof bytes), 0);
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
  EXPECT_EQ(ok.hook_calls, 1);
  EXPECT_TRUE(ok.printed.empty());
  std::free(got);
  script = nullptr;
  _oxl_handle_destroy(h);
}

TEST(GenericLinkSlots, SetSectionRelocsAndRelax) {
  asection s{};
  arelent r{};
  arelent *list[] = {&r};
  _oxl_generic_set_section_relocs(nullptr, &s, list, 1);
  EXPECT_TRUE(s.flags & SEC_HAS_RELOCS);
  EXPECT_EQ(s.reloc_count, 1u);
  _oxl_generic_set_section_relocs(nullptr, &s, nullptr, 0);
  EXPECT_FALSE(s.flags & SEC_HAS_RELOCS);
  oxl_link_info info{};
  bool again = true;
  EXPECT_TRUE(_oxl_generic_relax_one_section(nullptr, &s, &info, &again));
  EXPECT_FALSE(again);
}

}  // namespace
