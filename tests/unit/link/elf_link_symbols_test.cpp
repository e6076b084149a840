// The ELF link table and the symbol input of ARM objects, archives pulled
// through their maps and shared objects: definitions, references,
// duplicates, commons, TLS conflicts, versions, warning sections,
// discarded sections, and damaged inputs refused with a message.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "core/message_capture.h"
#include "link/link_test_support.h"
#include "objlib/link/elf/elf_link.h"
#include "objlib/link/elf/elf_string_reader.h"
#include "oxl.h"
#include "oxl_link.h"

namespace {

std::string fixture(const std::string &name) {
  std::string path = OXL_FIXTURES_DIR "/elflink/";
  path += name;
  return path;
}

// What the callbacks below report, as text and in the order of the calls. SetUp() empties it, so a
// test compares the whole vector with what its own inputs caused.
std::vector<std::string> events;

// Cuts the directories off so that expected texts do not depend on where the fixtures lie. A path
// without a slash comes back whole, and null gives an empty string.
std::string base_name(const char *path) {
  std::string s = path != nullptr ? path : "";
  const std::size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

void on_duplicate(oxl_link_info *, oxl_link_hash_entry *h, oxl *handle, asection *, oxl_vma) {
  events.push_back("duplicate " + std::string(h->root.key) + " in " + base_name(handle->filename));
}
void on_common(oxl_link_info *, oxl_link_hash_entry *h, oxl *, oxl_link_entry_kind kind,
               oxl_size_type size) {
  // The kind is written as its number: 5 where two commons meet in the tests below, 3 where a
  // definition meets a common. Reordering the enumerators would change the expected strings.
  events.push_back("common " + std::string(h->root.key) + " " + std::to_string(kind) + " " +
                   std::to_string(size));
}
void on_warning(oxl_link_info *, const char *text, const char *name, oxl *, asection *, oxl_vma) {
  events.push_back(std::string("warning ") + name + ": " + text);
}
bool on_load(oxl_link_info *, oxl *member, const char *, oxl **) {
  events.push_back("load " + base_name(member->my_archive->filename) + "(" +
                   base_name(member->filename) + ")");
  // True accepts the member; the last parameter is left untouched, so no other file takes its
  // place.
  return true;
}
void ignore_print(const char *, ...) {}

// Filled by position, so the order has to follow the callback table's declaration.
const oxl_link_callback_table callbacks = {
    on_load, on_duplicate, on_common, nullptr,      nullptr,      on_warning, nullptr,
    nullptr, nullptr,      nullptr,   nullptr,      ignore_print, ignore_print, ignore_print, {}};

// A link of an ARM executable up to the entering of symbols. SetUp() makes the output and its
// table, add() appends an input and enters its symbols, find() looks at the result. A test can
// also call open() alone to alter an input before its symbols are read.
struct elf_link : ::testing::Test {
  oxl *output = nullptr;
  oxl_link_info info{};
  std::vector<oxl *> inputs;
  std::string out_path;
  oxltest::MessageCapture capture;

  void SetUp() override {
    events.clear();
    output = linktest::open_arm_output("oxl_elflink", &out_path);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(linktest::start_executable_link(output, info, &callbacks));
  }
  void TearDown() override { linktest::end_link(output, out_path, inputs); }
  elf_link_global_state *htab() { return elf_link_table(&info); }
  oxl *open(const std::string &name, oxl_file_kind kind = OXL_KIND_OBJECT) {
    oxl *h = oxl_open_for_read(fixture(name).c_str(), nullptr);
    if (h == nullptr) return nullptr;
    // Kept before the format is checked, so TearDown() also gets the files that are refused. It
    // makes inputs.back() the file opened last.
    inputs.push_back(h);
    if (!oxl_recognize_format(h, kind)) return nullptr;
    return h;
  }
  // False means either that the file could not be opened or that its symbols were refused; tests
  // of damaged files therefore check the error code too.
  bool add(const std::string &name, oxl_file_kind kind = OXL_KIND_OBJECT) {
    oxl *h = open(name, kind);
    if (h == nullptr) return false;
    *info.input_tail = h;
    // The input joins the link's list before its symbols are entered, and it stays there even if
    // they are refused.
    info.input_tail = &h->link_next;
    return h->xvec->add_link_symbols(h, &info);
  }
  elf_link_hash_entry *find(const char *name, bool follow = false) {
    // Never creates an entry, so a null result shows that the name is absent. With follow set, an
    // indirect entry leads to the one it points to.
    return elf_entry(oxl_find_link_symbol(info.link_symbols, name, false, false, follow));
  }
  bool saw_message_containing(const std::string &text) const {
    for (const std::string &m : oxltest::messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(elf_link, TheArmVectorsMakeAnElfTableWhoseEntriesStartClean) {
  ASSERT_NE(htab(), nullptr);
  EXPECT_EQ(info.link_symbols->table_kind, OXL_LINK_TABLE_ELF);
  // Index 0 of a dynamic symbol table is the reserved null symbol, so counting starts at 1.
  EXPECT_EQ(htab()->dynsym_count, 1u);
  // The ARM back end counts references, so GOT and PLT uses start at 0.
  EXPECT_EQ(htab()->got_initial.refcount, 0);
  // -1 stands for no offset, which keeps it apart from offset 0, a real slot.
  EXPECT_EQ(htab()->got_unset_offset.refcount, -1);
  elf_link_hash_entry *h =
      elf_entry(oxl_find_link_symbol(info.link_symbols, "fresh", true, true, false));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->output_symbol_index, -1);
  EXPECT_EQ(h->dynsym_index, -1);
  EXPECT_EQ(h->got_use.refcount, 0);
  EXPECT_EQ(h->plt_use.refcount, 0);
  EXPECT_EQ(h->symbol_size, 0u);
  EXPECT_EQ(h->dyn_reloc_counts, nullptr);
  // Entries start with this bit set; it is cleared when an ELF input supplies the symbol, as the
  // test of main.o below checks.
  EXPECT_EQ(h->made_by_non_elf, 1u);
  // The bits are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(h->ref_by_object + h->def_by_object + h->ref_by_shared + h->def_by_shared, 0u);
}

TEST_F(elf_link, FoldingAnIndirectEntryMovesCountsAndReferences) {
  auto *dir = elf_entry(oxl_find_link_symbol(info.link_symbols, "dir", true, true, false));
  auto *ind = elf_entry(oxl_find_link_symbol(info.link_symbols, "ind", true, true, false));
  // The two entries are linked by hand into the state in which one name has been found to stand
  // for another.
  ind->link_entry.kind = OXL_LINK_INDIRECT;
  ind->link_entry.ref.target = &dir->link_entry;
  ind->got_use.refcount = 3;
  dir->got_use.refcount = -1;
  ind->plt_use.refcount = 0;  // not above the initial value: left alone
  dir->plt_use.refcount = 5;
  ind->ref_by_object = 1;
  ind->ref_by_shared = 1;
  dir->version_kind = ELF_VERSION_HIDDEN;
  ind->dynsym_index = 4;
  ind->dynstr_offset = 9;
  _oxl_elf_move_indirect_symbol_data(&info, dir, ind);
  // The negative count of dir is taken as 0 before the addition: the result is 3, not 2.
  EXPECT_EQ(dir->got_use.refcount, 3);
  // The moved count is reset to its initial value, so the same references cannot be counted twice.
  EXPECT_EQ(ind->got_use.refcount, 0);
  EXPECT_EQ(dir->plt_use.refcount, 5);
  EXPECT_EQ(dir->ref_by_object, 1u);
  EXPECT_EQ(dir->ref_by_shared, 0u);  // a hidden version does not inherit it
  EXPECT_EQ(dir->dynsym_index, 4);
  EXPECT_EQ(dir->dynstr_offset, 9u);
  // The dynamic index moves rather than being copied; otherwise two entries would claim one
  // dynamic symbol.
  EXPECT_EQ(ind->dynsym_index, -1);
}

TEST_F(elf_link, MakingLocalDropsPltUseExceptForIfuncs) {
  auto *f = elf_entry(oxl_find_link_symbol(info.link_symbols, "f", true, true, false));
  auto *g = elf_entry(oxl_find_link_symbol(info.link_symbols, "g", true, true, false));
  f->plt_use.refcount = 2;
  f->plt_needed = 1;
  // An indirect function's address is known only once its resolver has run, so calls to it go
  // through a PLT entry even when the symbol is local.
  g->elf_type = STT_GNU_IFUNC;
  g->plt_use.refcount = 2;
  _oxl_elf_make_symbol_local(&info, f, true);
  _oxl_elf_make_symbol_local(&info, g, false);
  // -1 is the unset value: the two uses counted before are dropped along with the need for an
  // entry.
  EXPECT_EQ(f->plt_use.refcount, -1);
  EXPECT_EQ(f->plt_needed, 0u);
  EXPECT_EQ(f->made_local, 1u);
  EXPECT_EQ(g->plt_use.refcount, 2);
  // The last argument decides whether the symbol is also made local; it was false for g.
  EXPECT_EQ(g->made_local, 0u);
}

TEST_F(elf_link, HidingThroughAScriptNeedsAnElfTable) {
  oxl_link_info generic{};
  generic.link_symbols = _oxl_generic_new_link_hash_table(open("main.o"));
  ASSERT_NE(generic.link_symbols, nullptr);
  auto *h = oxl_find_link_symbol(generic.link_symbols, "x", true, true, false);
  // An entry of the generic table lacks the ELF fields, so writing them would run over its end.
  // The bytes are compared before and after to show that the call kept away.
  const oxl_generic_link_entry before = *reinterpret_cast<oxl_generic_link_entry *>(h);
  _oxl_elf_hide_symbol_for_script(output, &generic, h);
  EXPECT_EQ(std::memcmp(&before, h, sizeof before), 0);
  // This table was made for the input and not for the output, so the test releases it itself,
  // through the input.
  inputs.back()->link_hash->release_hook(inputs.back());

  auto *e = elf_entry(oxl_find_link_symbol(info.link_symbols, "y", true, true, false));
  e->def_by_shared = 1;
  _oxl_elf_hide_symbol_for_script(output, &info, &e->link_entry);
  EXPECT_EQ(e->made_local, 1u);
  // A symbol hidden by the script no longer counts as defined by the shared object.
  EXPECT_EQ(e->def_by_shared, 0u);
}

TEST_F(elf_link, AnObjectsGlobalsEnterTheTable) {
  ASSERT_TRUE(add("main.o")) << capture.all();
  elf_link_hash_entry *m = find("main");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->link_entry.kind, OXL_LINK_DEFINED);
  EXPECT_EQ(m->def_by_object, 1u);
  EXPECT_EQ(m->elf_type, STT_FUNC);
  EXPECT_EQ(m->made_by_non_elf, 0u);
  elf_link_hash_entry *d = find("main_data");
  EXPECT_EQ(d->elf_type, STT_OBJECT);
  EXPECT_EQ(d->symbol_size, 4u);
  elf_link_hash_entry *u = find("lib_entry");
  EXPECT_EQ(u->link_entry.kind, OXL_LINK_UNDEFINED);
  EXPECT_EQ(u->ref_by_object, 1u);
  EXPECT_EQ(u->strong_ref_by_object, 1u);
  elf_link_hash_entry *w = find("weak_hook");
  EXPECT_EQ(w->link_entry.kind, OXL_LINK_UNDEFWEAK);
  // A weak reference does not count as a strong one, which is what allows the symbol to stay
  // undefined.
  EXPECT_EQ(w->strong_ref_by_object, 0u);
  // The input keeps one entry pointer per global.
  ASSERT_NE(elf_data(inputs.back())->sym_hashes, nullptr);
  EXPECT_TRUE(events.empty());
}

TEST_F(elf_link, ASecondStrongDefinitionIsReportedWithItsInput) {
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(add("dup.o"));
  EXPECT_EQ(events, std::vector<std::string>{"duplicate main_data in dup.o"});
  elf_link_hash_entry *d = find("main_data");
  // The report names the second input, while the entry stays with the first definition.
  EXPECT_EQ(base_name(d->link_entry.ref.section->owner->filename), "main.o");
}

TEST_F(elf_link, CommonsTakeTheLargerSizeAndADefinitionWins) {
  ASSERT_TRUE(add("com_a.o"));
  ASSERT_TRUE(add("com_b.o"));
  elf_link_hash_entry *c = find("shared_buf");
  ASSERT_EQ(c->link_entry.kind, OXL_LINK_COMMON);
  EXPECT_EQ(c->link_entry.val.size, 64u);
  EXPECT_EQ(c->symbol_size, 64u);
  EXPECT_EQ(c->link_entry.ref.common->align_power, 2u);  // st_value 4 of an int array
  // One event although two objects were added: the first common meets nothing and is entered
  // silently.
  EXPECT_EQ(events, std::vector<std::string>{"common shared_buf 5 64"});
  ASSERT_TRUE(add("com_def.o"));
  EXPECT_EQ(c->link_entry.kind, OXL_LINK_DEFINED);
  // The definition's own size replaces the common's 64, although it is smaller.
  EXPECT_EQ(c->symbol_size, 16u);
}

TEST_F(elf_link, CommonMeetsADataDefinitionInAnArchiveMember) {
  ASSERT_TRUE(add("com_a.o"));
  // A common already gives the name storage, yet the member is loaded because it holds a real data
  // definition for it.
  ASSERT_TRUE(add("libdata.a", OXL_KIND_ARCHIVE)) << capture.all();
  EXPECT_EQ(events, (std::vector<std::string>{"load libdata.a(m_data.o)", "common shared_buf 3 0"}));
  EXPECT_EQ(find("shared_buf")->link_entry.kind, OXL_LINK_DEFINED);
}

TEST_F(elf_link, TlsAndNonTlsMayNotMeet) {
  ASSERT_TRUE(add("tls_def.o"));
  // The conflict is refused outright, and the message names both inputs with their roles. The
  // definition came first here, so the reference is the one turned away.
  EXPECT_FALSE(add("tls_ref.o"));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  EXPECT_TRUE(saw_message_containing("tls_var: TLS definition in ")) << capture.all();
  EXPECT_TRUE(saw_message_containing("tls_def.o section .tbss mismatches non-TLS reference in "))
      << capture.all();
}

TEST_F(elf_link, AnArchiveLoadsOnlyTheMembersTheLinkNeeds) {
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(add("libpick.a", OXL_KIND_ARCHIVE)) << capture.all();
  EXPECT_EQ(events, (std::vector<std::string>{"load libpick.a(m_entry.o)",
                                              "load libpick.a(m_helper.o)"}));
  EXPECT_EQ(find("lib_helper")->link_entry.kind, OXL_LINK_DEFINED);
  // Names are only looked up for an archive, not created, so one that no loaded member brings in
  // is absent from the table rather than undefined.
  EXPECT_EQ(find("lib_unused"), nullptr);
}

TEST_F(elf_link, AnArchiveThatNobodyNeedsLoadsNothing) {
  ASSERT_TRUE(add("libpick.a", OXL_KIND_ARCHIVE));
  EXPECT_TRUE(events.empty());
}

TEST_F(elf_link, ASharedObjectDefinesItsVersionedNames) {
  // The object comes first so that its undefined shared_fn is waiting when the library defines the
  // name.
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(add("libshared.so")) << capture.all();
  oxl *so = inputs.back();
  EXPECT_STREQ(oxl_elf_library_soname(so), "libshared.so.1");
  ASSERT_NE(htab()->loaded_shared_list, nullptr);
  EXPECT_EQ(htab()->loaded_shared_list->handle, so);
  // Two at signs mark the default version, the one a plain reference binds to.
  elf_link_hash_entry *v = find("shared_fn@@V1");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->def_by_shared, 1u);
  EXPECT_EQ(v->link_entry.kind, OXL_LINK_DEFINED);
  // The plain name the object refers to now leads to the versioned one.
  elf_link_hash_entry *plain = find("shared_fn");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->link_entry.kind, OXL_LINK_INDIRECT);
  EXPECT_EQ(find("shared_fn", true), v);
  // The object's reference was recorded on the plain name and had to move along when that entry
  // became indirect.
  EXPECT_EQ(v->ref_by_object, 1u);
  ASSERT_NE(v->version_info.verdef, nullptr);
  EXPECT_STREQ(v->version_info.verdef->vd_nodename, "V1");
  // A hidden version is reachable only by name@VERSION.
  EXPECT_NE(find("versioned_fn@@V2"), nullptr);
}

TEST_F(elf_link, AWeakSharedDefinitionJoinsTheRingOfItsStrongAlias) {
  ASSERT_TRUE(add("libshared.so")) << capture.all();
  elf_link_hash_entry *weak = find("weak_var@@V1");
  elf_link_hash_entry *strong = find("strong_var@@V1");
  ASSERT_NE(weak, nullptr);
  ASSERT_NE(strong, nullptr);
  EXPECT_EQ(weak->weak_alias_entry, 1u);
  EXPECT_EQ(strong->weak_alias_entry, 0u);
  // The two entries point at each other in a ring, so either can be reached from the other;
  // weak_alias_entry tells which of them is the weak one.
  EXPECT_EQ(weak->alias_or_hash.alias, strong);
  EXPECT_EQ(strong->alias_or_hash.alias, weak);
  // Settling the flags keeps the pair while the strong one is shared.
  elf_settle_state st{&info, false};
  EXPECT_TRUE(_oxl_elf_settle_symbol_flags(weak, &st));
  EXPECT_FALSE(st.failed);
  EXPECT_EQ(weak->weak_alias_entry, 1u);
}

TEST_F(elf_link, ASharedObjectIsEnteredOncePerSoname) {
  ASSERT_TRUE(add("libshared.so"));
  const std::uint32_t count = info.link_symbols->table.count;
  // The repeat is accepted without an error, but it adds neither names nor a second entry to the
  // list.
  ASSERT_TRUE(add("libshared.so"));
  EXPECT_EQ(info.link_symbols->table.count, count);
  EXPECT_EQ(htab()->loaded_shared_list->next, nullptr);
}

TEST_F(elf_link, AHiddenVersionWordGivesASingleAt) {
  ASSERT_TRUE(add("hiddenv1.so")) << capture.all();
  // A single at sign marks a version that is not the default, so a plain reference does not bind
  // to it.
  EXPECT_NE(find("shared_fn@V1"), nullptr);
  EXPECT_EQ(find("shared_fn@@V1"), nullptr);
}

TEST_F(elf_link, TheHiddenBitWithoutAVersionNumberNamesNoDefinition) {
  ASSERT_TRUE(add("hiddenzero.so")) << capture.all();
  // The version part is empty, but the single at sign still keeps the name apart from the plain
  // one.
  EXPECT_NE(find("shared_fn@"), nullptr);
}

TEST_F(elf_link, AWarningSectionGuardsItsSymbol) {
  ASSERT_TRUE(add("warn.o"));
  // Looked up without following, since the warning entry itself is wanted and not the symbol
  // behind it.
  oxl_link_hash_entry *w = oxl_find_link_symbol(info.link_symbols, "lib_unused", false, false, false);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->kind, OXL_LINK_WARNING);
  // The text comes from the section's contents, and the symbol it guards from the section name
  // after .gnu.warning.
  EXPECT_STREQ(w->val.warning, "lib_unused is deprecated");
  // An executable drops the section itself.
  asection *s = oxl_find_section(inputs.back(), ".gnu.warning.lib_unused");
  EXPECT_EQ(s->size, 0u);
  EXPECT_NE(s->flags & SEC_OMIT_FROM_OUTPUT, 0u);
}

// The walk for start and stop symbols passes by an input only once the
// adding of its symbols saw all its section names and none that is a C
// identifier: before then, with such a name, or with a section made since,
// the input stays in the walk.
TEST_F(elf_link, AnInputWithoutIdentifierSectionNamesIsKnownOnceItsSymbolsAreIn) {
  oxl *plain = open("main.o");
  ASSERT_NE(plain, nullptr);
  // Before the symbols are in, the answer must be true, as nothing is known about the section
  // names yet.
  EXPECT_TRUE(elf_may_hold_identifier_sections(plain));
  ASSERT_TRUE(plain->xvec->add_link_symbols(plain, &info));
  EXPECT_FALSE(elf_may_hold_identifier_sections(plain));
  // late_set is a valid C identifier, so passing by the input after this would lose the section.
  ASSERT_NE(oxl_make_section_always_with_flags(plain, "late_set", SEC_OCCUPIES_MEMORY), nullptr);
  EXPECT_TRUE(elf_may_hold_identifier_sections(plain));

  ASSERT_TRUE(add("../arm-static/bounds.o"));
  EXPECT_TRUE(elf_may_hold_identifier_sections(inputs.back()));
}

// The names a walk visits, in order; it stops after STOP of them (0: none).
struct name_walk {
  std::vector<std::string> names;
  std::size_t stop;
};
bool note_name(elf_link_hash_entry *h, void *data) {
  auto *w = static_cast<name_walk *>(data);
  w->names.push_back(h->link_entry.root.key);
  // Answers whether to go on. With a stop of 2 the first call sees 1 < 2 and continues, the second
  // 2 < 2 and ends the walk, so exactly two names are collected.
  return w->stop == 0 || w->names.size() < w->stop;
}

// A walk in order lists the entries for the walks after it, which visit
// them as a walk of the table does; after an entry is added a walk goes
// by the table again (and lists again), and a walk stopped early keeps no
// list.
TEST_F(elf_link, WalksInOrderGoByTheirListWhileTheTableHoldsWhatItHeld) {
  ASSERT_TRUE(add("main.o"));
  const auto walk = [&](bool in_order, std::size_t stop = 0) {
    name_walk w{{}, stop};
    if (in_order)
      elf_walk_link_symbols_in_order(htab(), note_name, &w);
    else
      elf_walk_link_symbols(htab(), note_name, &w);
    return w.names;
  };
  const std::vector<std::string> by_table = walk(false);
  // More than three names make sure that stopping after two, further down, really is early.
  ASSERT_GT(by_table.size(), 3u);
  EXPECT_EQ(walk(true), by_table);
  EXPECT_TRUE(htab()->walk_order.listed);
  // The first ordered walk made the list and this one goes by it; both must give the table's
  // order.
  EXPECT_EQ(walk(true), by_table);

  ASSERT_NE(oxl_find_link_symbol(info.link_symbols, "added_later", true, true, false), nullptr);
  const std::vector<std::string> grown = walk(false);
  EXPECT_EQ(grown.size(), by_table.size() + 1);
  EXPECT_EQ(walk(true), grown);
  EXPECT_EQ(walk(true), grown);

  ASSERT_NE(oxl_find_link_symbol(info.link_symbols, "added_last", true, true, false), nullptr);
  EXPECT_EQ(walk(true, 2).size(), 2u);
  // A list from a walk that stopped would hold only the first names, and walks after it would miss
  // the rest.
  EXPECT_FALSE(htab()->walk_order.listed);
  EXPECT_EQ(walk(true), walk(false));
}

// The name filter the archive pass asks first: every name the table holds
// passes it, the entry made last (whose bits wait for the next question)
// included, and it rules out most names the table does not hold; the
// archive pass that depends on it loads what the table needs.
TEST_F(elf_link, TheNameFilterPassesEveryNameTheTableHolds) {
  ASSERT_TRUE(add("main.o"));
  ASSERT_TRUE(add("libpick.a", OXL_KIND_ARCHIVE)) << capture.all();
  EXPECT_EQ(events, (std::vector<std::string>{"load libpick.a(m_entry.o)",
                                              "load libpick.a(m_helper.o)"}));
  // Created and then asked about straight away, with no walk or other question in between to bring
  // the filter up to date.
  ASSERT_NE(oxl_find_link_symbol(info.link_symbols, "made_last", true, true, false), nullptr);
  EXPECT_TRUE(elf_name_filter_may_hold(htab(), oxl_hash_string("made_last")));
  name_walk w{{}, 0};
  elf_walk_link_symbols(htab(), note_name, &w);
  ASSERT_GT(w.names.size(), 3u);
  for (const std::string &name : w.names)
    EXPECT_TRUE(elf_name_filter_may_hold(htab(), oxl_hash_string(name.c_str()))) << name;
  int ruled_out = 0;
  for (int i = 0; i < 1000; i++) {
    const std::string name = "absent_" + std::to_string(i);
    if (!elf_name_filter_may_hold(htab(), oxl_hash_string(name.c_str()))) {
      ruled_out++;
      // Being ruled out is a promise that the table lacks the name. The reverse does not hold: a
      // name that passes may still be absent.
      EXPECT_EQ(find(name.c_str()), nullptr) << name;
    }
  }
  // A few absent names may pass by chance, here at most 9 of 1000; a filter that passed everything
  // would be correct but useless.
  EXPECT_GT(ruled_out, 990);
}

// The string reader of the symbol passes answers every offset as the
// table lookup does, with the same messages: before its table is read
// (which the first lookup does), inside the table, at and past its end.
TEST_F(elf_link, AStringReaderAnswersAsTheTableLookupDoes) {
  oxl *in = open("main.o");
  ASSERT_NE(in, nullptr);
  elf_file_data *ed = elf_data(in);
  // A symbol table's sh_link is the index of its string table section.
  const unsigned strtab = ed->symbol_table_header.sh_link;
  ASSERT_LT(strtab, ed->section_count);
  // As for an input whose table nothing has read yet.
  ed->section_headers[strtab]->contents = nullptr;
  const unsigned size = static_cast<unsigned>(ed->section_headers[strtab]->sh_size);
  ASSERT_GT(size, 4u);
  elf_string_reader reader(in, strtab);
  // The first offset causes the table to be read, size - 1 is the last byte inside, size and size
  // + 7 lie outside, and the final 2 checks that the reader still works after refusals.
  for (unsigned offset : {1u, 0u, size / 2, size - 1, size, size + 7, 2u}) {
    const std::size_t before = oxltest::messages.size();
    const char *read = reader.at(offset);
    const std::size_t said = oxltest::messages.size() - before;
    const char *looked_up = oxl_elf_string_at(in, strtab, offset);
    // The reader added some number of messages and the lookup must add as many again, so the total
    // since the start is twice that number.
    EXPECT_EQ(oxltest::messages.size() - before, 2 * said) << offset;
    if (looked_up == nullptr)
      EXPECT_EQ(read, nullptr) << offset;
    else
      EXPECT_STREQ(read, looked_up) << offset;
    EXPECT_EQ(read == nullptr, offset >= size) << offset;
  }
  EXPECT_TRUE(saw_message_containing("invalid string offset")) << capture.all();
}

TEST_F(elf_link, ADefinitionInADiscardedSectionStaysUndefinedAndMarked) {
  oxl *in = open("warn.o");
  ASSERT_NE(in, nullptr);
  asection *grp = oxl_find_section(in, ".text.grp");
  ASSERT_NE(grp, nullptr);
  // Marked as discarded before its symbols are read, because that is when definitions in such
  // sections are turned away.
  grp->output_section = oxl_abs_section_ptr;
  ASSERT_TRUE(in->xvec->add_link_symbols(in, &info));
  elf_link_hash_entry *h = find("grp_fn");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->link_entry.kind, OXL_LINK_UNDEFINED);
  // -3 differs from the initial -1: it records that a definition was seen but lay in a discarded
  // section.
  EXPECT_EQ(h->output_symbol_index, -3);
}

struct damaged_case {
  const char *before;    // an input added first, or ""
  const char *file;
  oxl_file_kind kind;
  const char *message;   // a part of the message, or "" when the error code says it
  oxl_error_type error;
};

// Derived from the fixture, so each damaged file meets a link of its own with an empty table.
class elf_link_damaged : public elf_link, public ::testing::WithParamInterface<damaged_case> {};

TEST_P(elf_link_damaged, IsRefusedWithAMessage) {
  const damaged_case &c = GetParam();
  // An archive that nobody needs loads nothing, so the archive case first adds an object whose
  // references it has to answer.
  if (*c.before != '\0') {
    ASSERT_TRUE(add(c.before));
  }
  EXPECT_FALSE(add(c.file, c.kind));
  // Read right after the refusal, before another library call can change the code.
  EXPECT_EQ(oxl_last_error(), c.error) << capture.all();
  if (*c.message != '\0') {
    EXPECT_TRUE(saw_message_containing(c.message)) << capture.all();
  }
}

// Each file breaks one rule. Local symbols must lie below sh_info, so index 1 with an sh_info of 1
// is too late. String and version offsets must lie inside their tables. Version 32767 is 0x7fff,
// all the number bits of a version word without the hidden bit. The archive case has no text to
// look for and is told by its error code.
INSTANTIATE_TEST_SUITE_P(
    Inputs, elf_link_damaged,
    ::testing::Values(
        damaged_case{"", "badlocal.o", OXL_KIND_OBJECT, ".symtab local symbol at index 1 (>= sh_info of 1)",
                     OXL_E_INVALID_VALUE},
        damaged_case{"", "badname.o", OXL_KIND_OBJECT, "invalid string offset 2147483632 >= 165", OXL_E_INVALID_VALUE},
        damaged_case{"", "badversion.so", OXL_KIND_OBJECT, "shared_fn: invalid version 32767 (max 3)",
                     OXL_E_INVALID_VALUE},
        damaged_case{"", "shortversym.so", OXL_KIND_OBJECT, "invalid version offset 1 (max 1)",
                     OXL_E_INVALID_VALUE},
        damaged_case{"main.o", "badmap.a", OXL_KIND_ARCHIVE, "", OXL_E_END_OF_ARCHIVE}));

}  // namespace
