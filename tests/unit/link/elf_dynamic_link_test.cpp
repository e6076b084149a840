// The dynamic side of an ELF link driven through the library: the
// linker-made sections and symbols, dynamic indexes, DT_NEEDED entries,
// the .dynamic entries the link options choose, version definitions and
// needs, and the .hash and .gnu.hash sections that sizing builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/message_capture.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

std::string fixture(const std::string &name) { return std::string(OXL_FIXTURES_DIR "/elflink/") + name; }

void ignore_print(const char *, ...) {}
// Reports success without handing back a handle through the last argument.
bool load_member(oxl_link_info *, oxl *, const char *, oxl **) { return true; }

// The null entries must not be reached by the links made here; a test that triggers another
// callback needs a function in its slot.
const oxl_link_callback_table callbacks = {
    load_member, nullptr, nullptr, nullptr, nullptr,      nullptr,      nullptr,
    nullptr,     nullptr, nullptr, nullptr, ignore_print, ignore_print, ignore_print, {}};

// A version-script node whose global patterns are literal names.
struct script_node {
  version_script_node node{};
  std::vector<version_pattern> globals;
};
// The list pointer is really the address of a std::vector, cast by the tests. A null previous
// starts the walk; otherwise the distance from the start of the vector gives the next index, and
// null ends it. With two patterns, passing the first returns element 1 and passing the second
// returns null. The vector must not grow during a walk, since previous points into it.
version_pattern *each_literal(version_pattern_list *list, version_pattern *previous) {
  auto *patterns = reinterpret_cast<std::vector<version_pattern> *>(list);
  if (patterns->empty()) return nullptr;
  if (previous == nullptr) return &patterns->front();
  const std::size_t next = static_cast<std::size_t>(previous - patterns->data()) + 1;
  return next < patterns->size() ? &(*patterns)[next] : nullptr;
}
// The search resumes after previous, so repeated calls step through every pattern with the same
// text. The comparison is exact: "main" does not match "main_data".
version_pattern *match_literal(version_pattern_list *list, version_pattern *previous, const char *name) {
  auto *patterns = reinterpret_cast<std::vector<version_pattern> *>(list);
  for (version_pattern *p = each_literal(list, previous); p != nullptr; p = each_literal(list, p))
    if (std::strcmp(p->pattern, name) == 0) return p;
  (void)patterns;
  return nullptr;
}

// Each test calls start(), sets its options in info, adds inputs with add(), and in most cases
// runs size() before it reads sections back. The order matters: add() may already make the dynamic
// sections, and the helpers that read .dynamic or .dynstr need what size() lays out. The fixture
// owns the opened handles and the temporary output files, and TearDown() releases them.
struct dynamic_link : ::testing::Test {
  std::vector<oxl *> handles;
  std::vector<std::string> paths;
  oxltest::MessageCapture capture;
  oxl_link_info info{};
  oxl *out = nullptr;

  void TearDown() override {
    // The link table goes first: it frees what it made in the inputs.
    if (out != nullptr && out->link_hash != nullptr) out->link_hash->release_hook(out);
    // Handles close in reverse order of opening. start() records the output before any input is
    // added, so the output closes last. It is closed without writing, since these links stop after
    // sizing and have no finished file to produce.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
      oxl *h = *it;
      if (oxl_handle_writes(h)) oxl_close_handle_no_write(h);
      else oxl_close_handle(h);
    }
    for (const std::string &p : paths) std::remove(p.c_str());
  }
  oxl *open(const std::string &name) {
    oxl *h = oxl_open_for_read(fixture(name).c_str(), nullptr);
    if (h == nullptr) return nullptr;
    // The handle is recorded before its format is checked, so TearDown() also closes one that is
    // not recognised.
    handles.push_back(h);
    return oxl_recognize_format(h, OXL_KIND_OBJECT) ? h : nullptr;
  }
  // Starts a link of KIND into an ARM output.
  bool start(unsigned kind) {
    char tmpl[] = "/tmp/oxl_dynlink_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    // mkstemp is used only to reserve a unique name; the library opens the file again by path. The
    // path is recorded at once so that the file is removed even if a later step fails.
    close(fd);
    paths.push_back(tmpl);
    out = oxl_open_for_write(tmpl, "elf32-littlearm");
    if (out == nullptr) return false;
    handles.push_back(out);
    if (!oxl_make_format(out, OXL_KIND_OBJECT)) return false;
    info.output_kind = kind;
    info.callbacks = &callbacks;
    info.output_handle = out;
    // The tail points at the slot to fill next, which at first is the list head itself. Without
    // this, the first add() would write through a null pointer.
    info.input_tail = &info.input_handles;
    // Only the SysV table is on by default; a test that wants .gnu.hash sets emit_gnu_hash itself.
    info.emit_sysv_hash = 1;
    info.link_symbols = out->xvec->new_link_hash_table(out);
    return info.link_symbols != nullptr;
  }
  bool add(const std::string &name) {
    oxl *in = open(name);
    if (in == nullptr) return false;
    *info.input_tail = in;
    // The input joins the list before its symbols are read, and the tail moves on to its
    // link_next. After main.o and libshared.so the list reads main.o, then libshared.so, which is
    // the order of the calls.
    info.input_tail = &in->link_next;
    return in->xvec->add_link_symbols(in, &info);
  }
  elf_link_global_state *htab() { return elf_link_table(&info); }
  // Linker-made sections are looked up in the dynamic_owner handle, not in out, so this is of use
  // only once the dynamic sections exist.
  asection *made(const char *name) { return oxl_find_linker_made_section(htab()->dynamic_owner, name); }
  // The false arguments make this a pure lookup: a name the link has not seen gives no new entry.
  elf_link_hash_entry *entry(const char *name) {
    return elf_entry(oxl_find_link_symbol(info.link_symbols, name, false, false, false));
  }
  // Every DT_NEEDED library of the link gets its entry, then both sizing
  // steps run.
  bool size(const char *soname = nullptr, const char *rpath = nullptr) {
    // A negative answer is a failure. Both 0 and 1 are successes: the entry was added now, or it
    // was there already.
    for (elf_loaded_shared *l = htab()->loaded_shared_list; l != nullptr; l = l->next)
      if (oxl_elf_add_needed_library(l->handle, &info) < 0) return false;
    asection *interp = nullptr;
    // The first step adds entries and strings, and the second fixes the final string offsets and
    // table sizes, so they cannot change places. If the first fails, the second is not run.
    return oxl_elf_prepare_dynamic_sections(out, soname, rpath, nullptr, nullptr, nullptr, nullptr, &info,
                                            &interp) &&
           oxl_elf_size_dynsym_hash_dynstr(out, &info);
  }
  std::vector<elf_dyn_entry> entries() {
    std::vector<elf_dyn_entry> list;
    asection *dyn = htab()->dynamic_section;
    const elf_class_info *ci = elf_class_of(out);
    // The bound is checked against the end of the entry, so a partial entry at the end of the
    // section is never decoded. The entry size and layout come from the ELF class of the output.
    for (std::uint64_t off = 0; off + ci->dyn_size <= dyn->size; off += ci->dyn_size) {
      elf_dyn_entry e{};
      ci->read_dynamic_entry(out, dyn->contents + off, &e);
      list.push_back(e);
    }
    return list;
  }
  // Order and repeats are kept, because tests count DT_NEEDED and DT_NULL and check which tag
  // comes last.
  std::vector<std::uint64_t> tags() {
    std::vector<std::uint64_t> t;
    for (const elf_dyn_entry &e : entries()) t.push_back(e.d_tag);
    return t;
  }
  // Gives the value of the first entry with the tag. All bits set means that the tag is absent,
  // which keeps a missing entry apart from one whose value is 0, such as DT_BIND_NOW.
  std::uint64_t value_of(std::uint64_t tag) {
    for (const elf_dyn_entry &e : entries())
      if (e.d_tag == tag) return e.d_val;
    return ~std::uint64_t{0};
  }
  // The .dynstr string at a final offset.  Turning an index into an
  // offset uses up a reference, so each entry is looked at under a
  // reference of its own; an exact start wins over a shared suffix.
  std::string dynstr_at(std::uint64_t offset) {
    elf_string_table_builder *tab = htab()->dynstr_table;
    std::string suffix = "<none>";
    for (std::uint64_t i = 1; i < _oxl_elf_strtab_count(tab); ++i) {
      std::uint64_t at = 0;
      _oxl_elf_strtab_ref(tab, i);
      const char *s = _oxl_elf_strtab_string_at(tab, i, &at);
      _oxl_elf_strtab_unref(tab, i);
      if (s == nullptr) continue;
      if (at == offset) return s;
      const std::size_t len = std::strlen(s);
      if (offset > at && offset <= at + len) suffix = s + (offset - at);
    }
    return suffix;
  }
  // Both readers go through the output's own accessors, so the checks follow the byte order of the
  // target and not that of the host.
  std::uint32_t word(asection *s, std::uint64_t off) { return static_cast<std::uint32_t>(out->xvec->get_u32(s->contents + off)); }
  std::uint16_t half(asection *s, std::uint64_t off) { return static_cast<std::uint16_t>(out->xvec->get_u16(s->contents + off)); }
};

TEST_F(dynamic_link, ASharedLibraryMakesTheDynamicSectionsOnce) {
  ASSERT_TRUE(start(OXL_OUTPUT_SHARED));
  ASSERT_TRUE(add("main.o")) << capture.all();
  elf_link_global_state *t = htab();
  ASSERT_TRUE(t->dynamic_sections_made);
  oxl *owner = t->dynamic_owner;
  ASSERT_NE(owner, nullptr);
  // A shared library has no interpreter.
  EXPECT_EQ(made(".interp"), nullptr);
  for (const char *name : {".gnu.version_d", ".gnu.version", ".gnu.version_r", ".dynsym", ".dynstr",
                           ".dynamic", ".hash", ".got", ".got.plt", ".plt", ".rel.plt", ".rel.got"})
    EXPECT_NE(made(name), nullptr) << name;
  // start() asks for the SysV table only, so no .gnu.hash section is made.
  EXPECT_EQ(made(".gnu.hash"), nullptr);
  EXPECT_EQ(made(".hash")->entsize, 4u);
  // The GOT symbol starts .got.plt, whose size starts at the reserved header.
  ASSERT_NE(t->got_symbol, nullptr);
  EXPECT_EQ(t->got_symbol->link_entry.ref.section, t->got_plt_section);
  // Twelve bytes are three 4-byte words, set aside before any symbol has a slot.
  EXPECT_EQ(t->got_plt_section->size, 12u);
  EXPECT_EQ(t->dynamic_symbol->link_entry.ref.section, t->dynamic_section);
  EXPECT_EQ(elf_visibility(t->dynamic_symbol), STV_HIDDEN);
  // A second call makes nothing more.
  asection *dynsym = t->dynsym_section;
  // The same pointer shows that the first .dynsym is still in use, and the search for a next
  // section of that name shows that no duplicate was added beside it.
  EXPECT_TRUE(_oxl_elf_make_dynamic_link_sections(owner, &info));
  EXPECT_EQ(t->dynsym_section, dynsym);
  EXPECT_EQ(oxl_find_next_section_named(owner, dynsym), nullptr);
}

TEST_F(dynamic_link, AnExecutableGetsItsInterpreterUnlessAskedNotTo) {
  ASSERT_TRUE(start(OXL_OUTPUT_PIE));
  ASSERT_TRUE(add("main.o"));
  EXPECT_NE(made(".interp"), nullptr);
  // The second link reuses the same fixture object. GoogleTest calls TearDown() again when the
  // test ends, so the lists and out must be emptied here, or the first link's handles would be
  // closed twice. Resetting info drops pointers into the link table just released.
  TearDown();
  handles.clear();
  paths.clear();
  out = nullptr;
  info = oxl_link_info{};
  ASSERT_TRUE(start(OXL_OUTPUT_PIE));
  // This must be set before add(), because reading main.o is what makes the dynamic sections,
  // .interp among them.
  info.no_interpreter = 1;
  ASSERT_TRUE(add("main.o"));
  EXPECT_EQ(made(".interp"), nullptr);
}

TEST_F(dynamic_link, DynamicIndexesFollowVisibilityAndVersionedNamesLoseTheirVersion) {
  ASSERT_TRUE(start(OXL_OUTPUT_SHARED));
  ASSERT_TRUE(add("main.o"));
  elf_link_hash_entry *undef = entry("weak_hook");
  ASSERT_NE(undef, nullptr);
  // An index of -1 means that the symbol is not dynamic. Resetting it makes the next call decide
  // afresh instead of finding an index given while main.o was read.
  undef->dynsym_index = -1;
  undef->elf_other = STV_HIDDEN;
  EXPECT_TRUE(oxl_elf_give_dynamic_index(&info, undef));
  EXPECT_NE(undef->dynsym_index, -1);   // still undefined: the loader must see it
  elf_link_hash_entry *def = entry("main_data");
  ASSERT_NE(def, nullptr);
  def->dynsym_index = -1;
  def->elf_other = STV_HIDDEN;
  EXPECT_TRUE(oxl_elf_give_dynamic_index(&info, def));
  // A hidden symbol that the link defines is turned local and the call still succeeds, so a true
  // result does not mean that an index was given.
  EXPECT_EQ(def->dynsym_index, -1);
  EXPECT_TRUE(def->made_local);

  // Unlike entry(), this lookup creates the symbol, since no input mentions it.
  elf_link_hash_entry *versioned = elf_entry(
      oxl_find_link_symbol(info.link_symbols, "plain_fn@@VERS_9", true, true, false));
  ASSERT_NE(versioned, nullptr);
  ASSERT_TRUE(oxl_elf_give_dynamic_index(&info, versioned));
  // The plain name is already in .dynstr, under the index the symbol has.
  const std::uint64_t plain = _oxl_elf_strtab_insert(htab()->dynstr_table, "plain_fn", false);
  EXPECT_EQ(plain, versioned->dynstr_offset);
  _oxl_elf_strtab_unref(htab()->dynstr_table, plain);
}

TEST_F(dynamic_link, ANeededLibraryIsEnteredOnce) {
  ASSERT_TRUE(start(OXL_OUTPUT_EXECUTABLE));
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(add("libshared.so")) << capture.all();
  oxl *so = htab()->loaded_shared_list->handle;
  // The first call adds the entry and answers 0. The second finds it already there and answers 1,
  // leaving a single DT_NEEDED.
  EXPECT_EQ(oxl_elf_add_needed_library(so, &info), 0);
  EXPECT_EQ(oxl_elf_add_needed_library(so, &info), 1);
  std::size_t needed = 0;
  for (std::uint64_t tag : tags()) needed += tag == DT_NEEDED;
  EXPECT_EQ(needed, 1u);
}

TEST_F(dynamic_link, TheOptionsChooseTheDynamicEntries) {
  ASSERT_TRUE(start(OXL_OUTPUT_EXECUTABLE));
  info.dt_flags = 8;           // DF_BIND_NOW (-z now)
  info.dt_flags_1 = 1 | 8;     // DF_1_NOW, DF_1_NODELETE
  info.spare_dt_null_count = 2;
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(add("libshared.so"));
  ASSERT_TRUE(size(nullptr, "/opt/lib")) << capture.all();
  const std::vector<std::uint64_t> t = tags();
  // DT_NEEDED first; the run path as DT_RPATH without new tags; DT_BIND_NOW
  // in place of DT_FLAGS; DF_1_NODELETE dropped for an executable; the
  // version needs; then one DT_NULL more than the spare count.
  const std::vector<std::uint64_t> want_order = {DT_NEEDED, DT_RPATH, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_SYMENT};
  std::size_t pos = 0;
  for (std::uint64_t tag : t)
    if (pos < want_order.size() && tag == want_order[pos]) ++pos;
  EXPECT_EQ(pos, want_order.size());
  EXPECT_EQ(dynstr_at(value_of(DT_NEEDED)), "libshared.so.1");
  EXPECT_EQ(dynstr_at(value_of(DT_RPATH)), "/opt/lib");
  EXPECT_EQ(value_of(DT_RUNPATH), ~std::uint64_t{0});
  // The entry exists with value 0; an absent one would give all bits set, as DT_FLAGS does on the
  // next line.
  EXPECT_EQ(value_of(DT_BIND_NOW), 0u);
  EXPECT_EQ(value_of(DT_FLAGS), ~std::uint64_t{0});
  // The request was 1 | 8 = 9. Dropping bit 8 for an executable leaves 1.
  EXPECT_EQ(value_of(DT_FLAGS_1), 1u);
  // The size must be the one after the string table is finalised, because shared suffixes make it
  // smaller than the sum of the strings.
  EXPECT_EQ(value_of(DT_STRSZ), _oxl_elf_strtab_total_size(htab()->dynstr_table));
  EXPECT_EQ(value_of(DT_VERNEEDNUM), 1u);
  EXPECT_EQ(value_of(DT_VERDEFNUM), ~std::uint64_t{0});
  std::size_t nulls = 0;
  for (std::uint64_t tag : t) nulls += tag == DT_NULL;
  // Two spare entries and the terminator make three.
  EXPECT_EQ(nulls, 3u);
  EXPECT_EQ(t.back(), DT_NULL);
}

TEST_F(dynamic_link, NewTagsGiveRunpathAndFlags) {
  ASSERT_TRUE(start(OXL_OUTPUT_SHARED));
  info.prefer_runpath_tags = 1;
  // The same flag value as in the executable test above, so prefer_runpath_tags accounts for
  // DT_FLAGS appearing in place of DT_BIND_NOW.
  info.dt_flags = 8;
  info.bind_symbolic = 1;
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(size("libme.so.2", "$ORIGIN")) << capture.all();
  EXPECT_EQ(dynstr_at(value_of(DT_RUNPATH)), "$ORIGIN");
  EXPECT_EQ(dynstr_at(value_of(DT_SONAME)), "libme.so.2");
  // Symbolic binding is recorded twice: as this entry, whose value is 0, and as bit 2 in DT_FLAGS,
  // giving 8 | 2 = 10.
  EXPECT_EQ(value_of(DT_SYMBOLIC), 0u);
  EXPECT_EQ(value_of(DT_FLAGS), 8u | 2u);   // DF_BIND_NOW with DF_SYMBOLIC
  EXPECT_EQ(value_of(DT_BIND_NOW), ~std::uint64_t{0});
  EXPECT_EQ(value_of(DT_RPATH), ~std::uint64_t{0});
}

TEST_F(dynamic_link, VersionNeedsNameTheLibraryAndItsVersion) {
  ASSERT_TRUE(start(OXL_OUTPUT_EXECUTABLE));
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(add("libshared.so"));
  ASSERT_TRUE(size()) << capture.all();
  asection *r = made(".gnu.version_r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags & SEC_OMIT_FROM_OUTPUT, 0u);
  // Each of the two records takes 16 bytes, so the Vernaux starts at offset 16, and the later
  // offsets count from the section start: 22 is 16 + 6 and 24 is 16 + 8.
  ASSERT_EQ(r->size, 32u);                       // one Verneed, one Vernaux
  EXPECT_EQ(half(r, 0), 1u);                     // vn_version
  EXPECT_EQ(half(r, 2), 1u);                     // vn_cnt
  EXPECT_EQ(dynstr_at(word(r, 4)), "libshared.so.1");
  EXPECT_EQ(word(r, 8), 16u);                    // vn_aux
  EXPECT_EQ(word(r, 12), 0u);                    // vn_next: the last need
  EXPECT_EQ(word(r, 16), elf_classic_hash("V1"));
  EXPECT_EQ(half(r, 22), 2u);                    // vna_other: after the base version
  EXPECT_EQ(dynstr_at(word(r, 24)), "V1");
  EXPECT_EQ(word(r, 28), 0u);
  // No definitions: .gnu.version_d stays out.
  EXPECT_NE(made(".gnu.version_d")->flags & SEC_OMIT_FROM_OUTPUT, 0u);
}

TEST_F(dynamic_link, TheDefaultVersionDefinitionIsNamedAfterTheOutput) {
  ASSERT_TRUE(start(OXL_OUTPUT_SHARED));
  info.default_versions = 1;
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(size("libdef.so.3")) << capture.all();
  asection *d = made(".gnu.version_d");
  // Two Verdef records of 20 bytes and one Verdaux of 8 make 48. Both definitions use the same
  // Verdaux at offset 40. As vd_aux counts from its own record, the first holds 40 and the second,
  // which starts at 20, holds 20.
  ASSERT_EQ(d->size, 48u);
  EXPECT_EQ(half(d, 2), 1u);                      // VER_FLG_BASE
  EXPECT_EQ(half(d, 4), 1u);                      // vd_ndx
  EXPECT_EQ(word(d, 8), elf_classic_hash("libdef.so.3"));
  EXPECT_EQ(word(d, 12), 40u);                    // vd_aux: the shared Verdaux
  EXPECT_EQ(word(d, 16), 20u);
  EXPECT_EQ(half(d, 20 + 4), 2u);                 // the second Verdef
  EXPECT_EQ(word(d, 20 + 12), 20u);
  EXPECT_EQ(word(d, 20 + 16), 0u);
  EXPECT_EQ(dynstr_at(word(d, 40)), "libdef.so.3");
  EXPECT_EQ(value_of(DT_VERDEFNUM), 2u);
  // The version name also becomes a symbol of the link and gets a dynamic index.
  elf_link_hash_entry *h = entry("libdef.so.3");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->dynsym_index, -1);
}

TEST_F(dynamic_link, ScriptVersionsAreDefinedInOrderWithTheirParents) {
  ASSERT_TRUE(start(OXL_OUTPUT_SHARED));
  script_node v1, v2;
  v1.globals.push_back(version_pattern{"main", 1, 0, 0});
  v2.globals.push_back(version_pattern{"main_data", 1, 0, 0});
  // The dependency makes LIB_2 inherit from LIB_1, which shows up below as a second Verdaux in
  // LIB_2's definition.
  version_script_dependency parent{nullptr, &v1.node};
  for (script_node *n : {&v1, &v2}) {
    // The cast hides the vector from the library, which gets at the patterns through match and
    // each. All three must be set together, because the two functions cast the pointer back to the
    // same vector type.
    n->node.globals = reinterpret_cast<version_pattern_list *>(&n->globals);
    n->node.match = match_literal;
    n->node.each = each_literal;
  }
  v1.node.name = "LIB_1";
  v1.node.version_number = 1;
  v1.node.next = &v2.node;
  v2.node.name = "LIB_2";
  v2.node.version_number = 2;
  v2.node.dependencies = &parent;
  version_script_info script{&v1.node};
  info.version_script = &script;
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(size("libv.so")) << capture.all();
  asection *d = made(".gnu.version_d");
  // The base definition and LIB_1 each take a 20-byte Verdef and an 8-byte Verdaux. LIB_2 has two
  // Verdaux, so 20 + 16 = 36. The records therefore start at 0, 28 and 56.
  ASSERT_EQ(d->size, 28u + 28u + 36u);
  // Index 1 belongs to the base definition, so script version 1 is written as 2 and script version
  // 2 as 3.
  EXPECT_EQ(half(d, 28 + 4), 2u);                 // LIB_1's vd_ndx
  EXPECT_EQ(word(d, 28 + 16), 28u);
  EXPECT_EQ(dynstr_at(word(d, 48)), "LIB_1");
  EXPECT_EQ(half(d, 56 + 4), 3u);                 // LIB_2's vd_ndx
  EXPECT_EQ(half(d, 56 + 6), 2u);                 // itself and its parent
  EXPECT_EQ(word(d, 56 + 16), 0u);
  // LIB_2's first Verdaux is at 56 + 20 = 76. Its vda_next of 8 leads to the second at 84, which
  // names the parent.
  EXPECT_EQ(dynstr_at(word(d, 76)), "LIB_2");
  EXPECT_EQ(word(d, 80), 8u);
  EXPECT_EQ(dynstr_at(word(d, 84)), "LIB_1");
  // The node keeps its script number 2, not the index 3 written to the section.
  EXPECT_EQ(elf_version_node_number(entry("main_data")->version_info.script_node), 2u);
}

TEST_F(dynamic_link, AScriptNameWithoutASymbolIsAnUndefinedVersion) {
  ASSERT_TRUE(start(OXL_OUTPUT_SHARED));
  script_node v1;
  v1.globals.push_back(version_pattern{"no_such_symbol", 1, 0, 0});
  v1.node.globals = reinterpret_cast<version_pattern_list *>(&v1.globals);
  v1.node.match = match_literal;
  v1.node.each = each_literal;
  v1.node.name = "LIB_1";
  v1.node.version_number = 1;
  version_script_info script{&v1.node};
  info.version_script = &script;
  ASSERT_TRUE(add("main.o"));
  // Clearing the error first keeps one left by earlier calls from satisfying the check below.
  oxl_clear_thread_error();
  EXPECT_FALSE(size("libv.so"));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  EXPECT_NE(capture.all().find("no_such_symbol: undefined version: LIB_1"), std::string::npos) << capture.all();
}

TEST_F(dynamic_link, HashSectionsHoldTheDynamicSymbolsInBucketOrder) {
  ASSERT_TRUE(start(OXL_OUTPUT_SHARED));
  info.emit_gnu_hash = 1;
  info.export_all_dynamic = 1;
  ASSERT_TRUE(add("main.o"));
  // Symbols of sections that reach the output are hashed.
  asection *text = oxl_make_new_section_with_flags(out, ".text", SEC_OCCUPIES_MEMORY);
  // Sections that already have an output keep it; only the unplaced ones are mapped to .text. No
  // section mapping stage runs in these tests, so this has to happen before size().
  for (asection *sec = info.input_handles->sections; sec != nullptr; sec = sec->next)
    if (sec->output_section == nullptr) sec->output_section = text;
  ASSERT_TRUE(size("libh.so")) << capture.all();
  elf_link_global_state *t = htab();
  const std::uint64_t count = t->dynsym_count;
  ASSERT_GT(count, 2u);
  asection *hash = made(".hash");
  EXPECT_EQ(word(hash, 0), t->hash_bucket_count);
  EXPECT_EQ(word(hash, 4), count);
  // The table is made of 4-byte words: the two counts, one word per bucket, and one chain word per
  // dynamic symbol, the null symbol included.
  EXPECT_EQ(hash->size, 4 * (2 + t->hash_bucket_count + count));
  EXPECT_EQ(t->dynsym_section->size, count * 16);

  asection *gnu = made(".gnu.hash");
  const std::uint32_t buckets = word(gnu, 0);
  const std::uint32_t first = word(gnu, 4);
  const std::uint32_t words = word(gnu, 8);
  // Without the size search, elf_choose_bucket_count answers 2 for one or two GNU hashes.
  EXPECT_EQ(buckets, 2u);
  // The header's second word is the index of the first hashed symbol. Symbols before it, such as
  // the null symbol, have no chain word.
  const std::uint64_t hashed = count - first;
  // Four header words, the buckets, one chain word per hashed symbol and the filter words, each of
  // 4 bytes in a 32-bit file. With 2 buckets, 2 hashed symbols and 1 filter word this is (4 + 2 +
  // 2) * 4 + 4 = 36.
  EXPECT_EQ(gnu->size, (4 + buckets + hashed) * 4 + words * 4);
  // Every hashed symbol sits in its bucket's run at the end of .dynsym,
  // its chain word holds its hash, the last of a run with bit 0 set.
  std::map<std::int64_t, elf_link_hash_entry *> by_index;
  // The callback has no captures, so the map reaches it through the void pointer. Returning true
  // keeps the walk going, and symbols with index -1 are left out because they have no place in
  // .dynsym.
  oxl_walk_link_symbols(info.link_symbols, [](oxl_link_hash_entry *e, void *p) {
    auto *m = static_cast<std::map<std::int64_t, elf_link_hash_entry *> *>(p);
    elf_link_hash_entry *h = elf_entry(e);
    if (h->dynsym_index != -1) (*m)[h->dynsym_index] = h;
    return true;
  }, &by_index);
  // The chain follows the 16-byte header, the filter and the buckets. With 1 filter word and 2
  // buckets it starts at 16 + 4 + 8 = 28.
  const std::uint64_t chain = 16 + words * 4 + buckets * 4;
  std::uint32_t previous_bucket = 0;
  for (std::uint64_t i = first; i < count; ++i) {
    ASSERT_TRUE(by_index.count(static_cast<std::int64_t>(i))) << i;
    const std::uint32_t h = elf_hash_times33(by_index[static_cast<std::int64_t>(i)]->link_entry.root.key);
    // A lookup walks consecutive chain words, so the symbols of one bucket must be adjacent;
    // bucket numbers that never fall along .dynsym guarantee that.
    EXPECT_GE(h % buckets, previous_bucket);
    previous_bucket = h % buckets;
    const std::uint32_t c = word(gnu, chain + (i - first) * 4);
    // Bit 0 of a chain word is the end mark, not part of the hash, so it is forced on both sides
    // before the comparison.
    EXPECT_EQ(c | 1, h | 1);
    // A run ends at the last symbol or where the next one falls in another bucket. The count test
    // comes first so that no entry past the end of the table is looked up.
    const bool last = i + 1 == count ||
                      elf_hash_times33(by_index[static_cast<std::int64_t>(i + 1)]->link_entry.root.key) % buckets != h % buckets;
    EXPECT_EQ((c & 1) != 0, last) << i;
  }
  // A bucket holds the .dynsym index at which its run starts, so it cannot lie beyond the symbol
  // count.
  EXPECT_EQ(word(gnu, 16 + words * 4 + previous_bucket * 4) <= count, true);
}

TEST_F(dynamic_link, AnEmptyOptimizedHashTableStillHasABucket) {
  ASSERT_TRUE(start(OXL_OUTPUT_EXECUTABLE));
  info.optimize_hash_size = 1;
  info.emit_gnu_hash = 1;
  info.no_interpreter = 1;
  info.export_all_dynamic = 1;   // an executable without interpreter: dynamic sections
  ASSERT_TRUE(add("tls_def.o")) << capture.all();
  // Nothing is dynamic: only the null symbol.
  elf_walk_link_symbols(htab(), [](elf_link_hash_entry *h, void *) {
    // The indexes are cleared and the count is set to match by hand, then the second sizing step
    // is called directly; going through size() would run the earlier step as well.
    h->dynsym_index = -1;
    return true;
  }, nullptr);
  htab()->dynsym_count = 1;
  ASSERT_TRUE(oxl_elf_size_dynsym_hash_dynstr(out, &info)) << capture.all();
  // The search answers 0 buckets for an empty SysV table, and the sizing step raises that to 1,
  // because a lookup takes the hash modulo this number.
  EXPECT_EQ(htab()->hash_bucket_count, 1u);
  asection *hash = made(".hash");
  EXPECT_EQ(word(hash, 0), 1u);
  EXPECT_EQ(word(hash, 4), 1u);
  asection *gnu = made(".gnu.hash");
  // Four header words, one filter word and one bucket make 6 * 4 = 24 bytes; there is no chain.
  // The header reads 1 bucket, first hashed symbol 1, 1 filter word and shift 0.
  ASSERT_EQ(gnu->size, 24u);
  EXPECT_EQ(word(gnu, 0), 1u);
  EXPECT_EQ(word(gnu, 4), 1u);
  EXPECT_EQ(word(gnu, 8), 1u);
  EXPECT_EQ(word(gnu, 12), 0u);
}

TEST_F(dynamic_link, ProtectedSymbolsBindLocallyExceptFunctionsWhenAsked) {
  ASSERT_TRUE(start(OXL_OUTPUT_SHARED));
  ASSERT_TRUE(add("main.o"));
  elf_link_hash_entry *fn = entry("main");
  elf_link_hash_entry *var = entry("main_data");
  ASSERT_NE(fn, nullptr);
  ASSERT_NE(var, nullptr);
  for (elf_link_hash_entry *h : {fn, var}) {
    ASSERT_TRUE(oxl_elf_give_dynamic_index(&info, h));
    h->elf_other = STV_PROTECTED;
  }
  fn->elf_type = STT_FUNC;
  var->elf_type = STT_OBJECT;
  // The last argument matters for protected functions only: when it is true, the function stays
  // dynamic although this output defines it, while a protected variable binds locally even then.
  EXPECT_TRUE(_oxl_elf_symbol_stays_dynamic(fn, &info, true));
  EXPECT_FALSE(_oxl_elf_symbol_stays_dynamic(fn, &info, false));
  EXPECT_FALSE(_oxl_elf_symbol_stays_dynamic(var, &info, true));
  // A protected symbol the output does not define is the dynamic linker's
  // to resolve, whatever its type.
  elf_link_hash_entry *undefined = entry("shared_fn");
  ASSERT_NE(undefined, nullptr);
  ASSERT_TRUE(oxl_elf_give_dynamic_index(&info, undefined));
  undefined->elf_other = STV_PROTECTED;
  for (unsigned type : {STT_NOTYPE, STT_FUNC, STT_OBJECT})
    for (bool functions_not_local : {false, true}) {
      undefined->elf_type = static_cast<std::uint8_t>(type);
      EXPECT_TRUE(_oxl_elf_symbol_stays_dynamic(undefined, &info, functions_not_local))
          << type << " " << functions_not_local;
    }
  // A unique global stays dynamic even in a symbolic link.
  info.bind_symbolic = 1;
  var->elf_other = STV_DEFAULT;
  // With default visibility restored, the symbolic link alone makes the variable bind locally;
  // setting unique_binding then reverses the answer.
  EXPECT_FALSE(_oxl_elf_symbol_stays_dynamic(var, &info, false));
  var->unique_binding = 1;
  EXPECT_TRUE(_oxl_elf_symbol_stays_dynamic(var, &info, false));
  // A null entry stands for a symbol without a global hash entry, which can only resolve within
  // the output.
  EXPECT_TRUE(_oxl_elf_symbol_resolves_locally(nullptr, &info, false));
}

TEST_F(dynamic_link, ACopyRelocatedSymbolKeepsItsOwnAlignment) {
  ASSERT_TRUE(start(OXL_OUTPUT_EXECUTABLE));
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(add("libshared.so"));
  asection *dynbss = htab()->dynbss_section;
  ASSERT_NE(dynbss, nullptr);
  // An odd starting size with no alignment makes any padding visible in the results.
  dynbss->size = 3;
  dynbss->alignment_power = 0;
  asection *home = oxl_make_section_always_with_flags(htab()->dynamic_owner, ".fake", SEC_OCCUPIES_MEMORY);
  home->alignment_power = 4;
  elf_link_hash_entry *h = entry("main_data");
  h->link_entry.ref.section = home;
  // The home section is aligned to 16, but 0x1004 is only a multiple of 4, so the symbol needs
  // alignment power 2, not 4. The copy goes at 3 rounded up to 4, and its 4 bytes bring .dynbss to
  // 8. Using the section's alignment would have put it at 16.
  h->link_entry.val.value = 0x1004;
  h->symbol_size = 4;
  ASSERT_TRUE(_oxl_elf_place_copy_reloc_symbol(&info, h, dynbss));
  EXPECT_EQ(h->link_entry.ref.section, dynbss);
  EXPECT_EQ(h->link_entry.val.value, 4u);
  EXPECT_EQ(dynbss->alignment_power, 2u);
  EXPECT_EQ(dynbss->size, 8u);
}

}  // namespace
