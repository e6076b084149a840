// The link symbol table and the generic symbol-merge step: lookups with
// wrapping, following of indirect and warning chains (loops of any length
// end), the undefined list, walks, and the merge table's main rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxl.h"
#include "oxl_link.h"

namespace {

std::string fixture(const char *name) {
  std::string path = OXL_FIXTURES_DIR "/srcfind/";
  path += name;
  return path;
}

// Callback events in call order. Tests compare the whole vector, so an extra, missing or reordered
// event fails as well.
std::vector<std::string> events;

void on_duplicate(oxl_link_info *, oxl_link_hash_entry *h, oxl *, asection *, oxl_vma) {
  events.push_back(std::string("duplicate ") + h->root.key);
}
// The kind is logged as a number, so expectations such as "common c 5 64" depend on the
// enumerators' values.
void on_common(oxl_link_info *, oxl_link_hash_entry *h, oxl *, oxl_link_entry_kind kind,
               oxl_size_type size) {
  events.push_back(std::string("common ") + h->root.key + " " + std::to_string(kind) + " " +
                   std::to_string(size));
}
void on_set(oxl_link_info *, oxl_link_hash_entry *h, oxl_reloc_code code, oxl *, asection *,
            oxl_vma) {
  events.push_back(std::string("set ") + h->root.key + " " + std::to_string(code));
}
void on_ctor(oxl_link_info *, bool ctor, const char *name, oxl *, asection *, oxl_vma) {
  events.push_back(std::string(ctor ? "ctor " : "dtor ") + name);
}
// The name is logged before the text, the reverse of the parameter order.
void on_warning(oxl_link_info *, const char *text, const char *name, oxl *, asection *, oxl_vma) {
  events.push_back(std::string("warning ") + name + ": " + text);
}
// Keeps the print slots callable while discarding their output; these tests look only at events.
void ignore_print(const char *, ...) {}

// Filled by position, so the order must match the table's declaration. A merge that reached a null
// slot would crash the test.
const oxl_link_callback_table callbacks = {
    nullptr, on_duplicate, on_common, on_set,  on_ctor, on_warning, nullptr,
    nullptr, nullptr,      nullptr,   nullptr, ignore_print, ignore_print, ignore_print, {}};

// text is built by hand and is not on the handle's section list. Its owner is set to the handle,
// so definitions in it appear to come from that file.
struct link_fixture : ::testing::Test {
  oxl *handle = nullptr;
  oxl_link_info info{};
  asection text{};
  void SetUp() override {
    events.clear();
    handle = oxl_open_for_read(fixture("arm.o").c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
    info.output_handle = handle;
    info.callbacks = &callbacks;
    info.link_symbols = _oxl_generic_new_link_hash_table(handle);
    ASSERT_NE(info.link_symbols, nullptr);
    text.name = ".text";
    text.owner = handle;
  }
  void TearDown() override {
    if (handle != nullptr) {
      // The table is missing if SetUp failed early, and it must be released before the handle it
      // belongs to is closed.
      if (handle->link_hash != nullptr) _oxl_release_link_hash_table(handle);
      oxl_close_handle(handle);
    }
  }
  // Neither creates nor follows: an absent name gives null, and an indirect or warning entry comes
  // back itself, so tests can inspect it.
  oxl_link_hash_entry *find(const char *name) {
    return oxl_find_link_symbol(info.link_symbols, name, false, false, false);
  }
  // string carries the text of a warning or the target name of an indirect symbol. collect makes
  // the merge recognise constructor names.
  bool add(const char *name, flagword flags, asection *sec, oxl_vma value,
           const char *string = nullptr, bool collect = false) {
    // Starts null on each call, so the merge has to look the name up and is not handed an entry.
    oxl_link_hash_entry *h = nullptr;
    return _oxl_generic_link_add_one_symbol(&info, handle, name, flags, sec, value, string, true,
                                            collect, &h);
  }
  // Sets the kind directly, bypassing the merge. The entry is not put on the undefined list and
  // its ref is left for the test to fill.
  oxl_link_hash_entry *make(const char *name, oxl_link_entry_kind kind) {
    oxl_link_hash_entry *h = oxl_find_link_symbol(info.link_symbols, name, true, true, false);
    h->kind = kind;
    return h;
  }
};

TEST_F(link_fixture, UndefinedReferenceToDefinedNameMarksItReferenced) {
  ASSERT_TRUE(add("f", SYM_GLOBAL, &text, 0x10));
  ASSERT_TRUE(add("f", 0, oxl_und_section_ptr, 0));
  oxl_link_hash_entry *h = find("f");
  EXPECT_EQ(h->kind, OXL_LINK_DEFINED);
  EXPECT_EQ(h->val.value, 0x10u);
  // The kind and value stay as they were; a non-null undef_next is the trace the reference leaves
  // on a defined entry.
  EXPECT_NE(h->undef_next, nullptr);
}

// The reference puts the entry at the head of the undefined list, and the definition then fills
// that same entry.
TEST_F(link_fixture, ReferenceThenDefinition) {
  ASSERT_TRUE(add("g", 0, oxl_und_section_ptr, 0));
  EXPECT_EQ(find("g")->kind, OXL_LINK_UNDEFINED);
  EXPECT_EQ(info.link_symbols->undef_head, find("g"));
  ASSERT_TRUE(add("g", SYM_GLOBAL, &text, 4));
  EXPECT_EQ(find("g")->kind, OXL_LINK_DEFINED);
  EXPECT_EQ(find("g")->ref.section, &text);
}

TEST_F(link_fixture, TwoStrongDefinitionsKeepTheFirst) {
  ASSERT_TRUE(add("d", SYM_GLOBAL, &text, 1));
  // A duplicate is reported through the callback and is not a failure of the merge, so add still
  // returns true and the first value, 1, stands.
  ASSERT_TRUE(add("d", SYM_GLOBAL, &text, 2));
  EXPECT_EQ(find("d")->val.value, 1u);
  EXPECT_EQ(events, std::vector<std::string>{"duplicate d"});
}

// The larger size wins. 64 bytes would suggest alignment power 6, but the result is capped at 4,
// which is 16 bytes.
TEST_F(link_fixture, CommonsGrowAndAlignmentIsCapped) {
  ASSERT_TRUE(add("c", SYM_GLOBAL, oxl_com_section_ptr, 4));
  ASSERT_TRUE(add("c", SYM_GLOBAL, oxl_com_section_ptr, 64));
  oxl_link_hash_entry *h = find("c");
  ASSERT_EQ(h->kind, OXL_LINK_COMMON);
  EXPECT_EQ(h->val.size, 64u);
  EXPECT_EQ(h->ref.common->align_power, 4u);
  EXPECT_STREQ(h->ref.common->section->name, "COMMON");
  EXPECT_EQ(events, std::vector<std::string>{"common c 5 64"});
  // A size that is not a power of two rounds up: 3 bytes need power 2, which is 4 bytes. This pair
  // comes after the check of events because growing a common logs one too.
  ASSERT_TRUE(add("e", SYM_GLOBAL, oxl_com_section_ptr, 2));
  ASSERT_TRUE(add("e", SYM_GLOBAL, oxl_com_section_ptr, 3));
  EXPECT_EQ(find("e")->ref.common->align_power, 2u);
}

// The definition replaces the common symbol without counting as a duplicate. The callback is told
// the incoming kind and a size of 0.
TEST_F(link_fixture, DefinitionOverCommon) {
  ASSERT_TRUE(add("x", SYM_GLOBAL, oxl_com_section_ptr, 8));
  ASSERT_TRUE(add("x", SYM_GLOBAL, &text, 0x20));
  EXPECT_EQ(find("x")->kind, OXL_LINK_DEFINED);
  EXPECT_EQ(events, std::vector<std::string>{"common x 3 0"});
}

// The warning entry takes the name and points to a second entry holding the symbol's real state.
// The first reference prints the text; the second must add no event.
TEST_F(link_fixture, WarningBeforeReferenceWarnsOnce) {
  ASSERT_TRUE(add("w", SYM_WARNING, &text, 0, "do not use w"));
  oxl_link_hash_entry *w = find("w");
  ASSERT_EQ(w->kind, OXL_LINK_WARNING);
  ASSERT_NE(w->ref.target, nullptr);
  ASSERT_TRUE(add("w", 0, oxl_und_section_ptr, 0));
  ASSERT_TRUE(add("w", 0, oxl_und_section_ptr, 0));
  EXPECT_EQ(events, std::vector<std::string>{"warning w: do not use w"});
  // The references passed through the warning to its target, which is now undefined, while w
  // itself remains the entry found by name.
  EXPECT_EQ(w->ref.target->kind, OXL_LINK_UNDEFINED);
}

TEST_F(link_fixture, SetElementUsesTheConstructorCode) {
  ASSERT_TRUE(add("__CTOR_LIST__", SYM_CONSTRUCTOR, &text, 0));
  // add passes no relocation code, so the number logged here was chosen by the library.
  EXPECT_EQ(events, std::vector<std::string>{"set __CTOR_LIST__ 610"});
}

TEST_F(link_fixture, ConstructorNames) {
  ASSERT_TRUE(add("_GLOBAL_.I.foo", SYM_GLOBAL, &text, 0, nullptr, true));
  ASSERT_TRUE(add("_GLOBAL__D_foo", SYM_GLOBAL, &text, 0, nullptr, true));
  // Names too short to hold the separator, the letter and the separator
  // again are plain definitions; nothing past their end is read.
  ASSERT_TRUE(add("_GLOBAL_", SYM_GLOBAL, &text, 0, nullptr, true));
  ASSERT_TRUE(add("__GLOBAL_.I", SYM_GLOBAL, &text, 0, nullptr, true));
  // Long enough, but the separators around the letter differ, so this is an ordinary definition.
  ASSERT_TRUE(add("_GLOBAL_.I-foo", SYM_GLOBAL, &text, 0, nullptr, true));
  EXPECT_EQ(events, (std::vector<std::string>{"ctor _GLOBAL_.I.foo", "dtor _GLOBAL__D_foo"}));
}

// An entry pointing to itself would make each later lookup that follows it run in a circle, so the
// merge refuses to create one.
TEST_F(link_fixture, IndirectToItselfIsRefused) {
  EXPECT_FALSE(add("loop", SYM_INDIRECT, oxl_ind_section_ptr, 0, "loop"));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
}

TEST_F(link_fixture, ThreeEntryIndirectLoopEnds) {
  // a -> b -> c -> a, made by hand; neither following nor merging spins.
  oxl_link_hash_entry *a = make("a", OXL_LINK_INDIRECT);
  oxl_link_hash_entry *b = make("b", OXL_LINK_INDIRECT);
  // One link is a warning, so the loop mixes both kinds that are followed and a check of indirect
  // entries alone would not catch it.
  oxl_link_hash_entry *c = make("c", OXL_LINK_WARNING);
  a->ref.target = b;
  b->ref.target = c;
  c->ref.target = a;
  EXPECT_EQ(oxl_find_link_symbol(info.link_symbols, "a", false, false, true), nullptr);
  EXPECT_EQ(oxl_follow_link_entry(b), nullptr);
  // The merge is entered at two points of the loop, once through an indirect entry and once
  // through the warning. Both must fail instead of searching for an end.
  EXPECT_FALSE(add("a", 0, oxl_und_section_ptr, 0));
  EXPECT_FALSE(add("c", SYM_WEAK, oxl_und_section_ptr, 0));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
}

// The chain is i to w to d. Following passes through both kinds and ends at d; without following,
// the same name gives i.
TEST_F(link_fixture, FollowedLookupEndsAtTheWarningsTarget) {
  oxl_link_hash_entry *i = make("i", OXL_LINK_INDIRECT);
  oxl_link_hash_entry *w = make("w", OXL_LINK_WARNING);
  oxl_link_hash_entry *d = make("d", OXL_LINK_DEFINED);
  i->ref.target = w;
  w->ref.target = d;
  EXPECT_EQ(oxl_find_link_symbol(info.link_symbols, "i", false, false, true), d);
  EXPECT_EQ(oxl_find_link_symbol(info.link_symbols, "i", false, false, false), i);
}

// Only q leaves the list. The tail must then go back to p and p's link must be cleared, or the
// next append would hang its entry on one no longer listed.
TEST_F(link_fixture, PruneMovesTheTailBack) {
  oxl_link_hash_entry *p = make("p", OXL_LINK_UNDEFINED);
  oxl_link_hash_entry *q = make("q", OXL_LINK_UNDEFINED);
  oxl_append_undefined_symbol(info.link_symbols, p);
  oxl_append_undefined_symbol(info.link_symbols, q);
  // The kind changes after q was appended, so the list holds an entry that is no longer strongly
  // undefined until it is pruned.
  q->kind = OXL_LINK_UNDEFWEAK;
  oxl_prune_undefined_list(info.link_symbols);
  EXPECT_EQ(info.link_symbols->undef_head, p);
  EXPECT_EQ(info.link_symbols->undef_tail, p);
  EXPECT_EQ(p->undef_next, nullptr);
}

// The callback returns true for the first entry and false for the second, so the third is not
// visited. Only the count is checked, which leaves the walk's order open.
TEST_F(link_fixture, WalkStopsAtFirstFalseAndUnfreezes) {
  make("one", OXL_LINK_DEFINED);
  make("two", OXL_LINK_DEFINED);
  make("three", OXL_LINK_DEFINED);
  int seen = 0;
  oxl_walk_link_symbols(
      info.link_symbols,
      [](oxl_link_hash_entry *, void *data) { return ++*static_cast<int *>(data) < 2; }, &seen);
  EXPECT_EQ(seen, 2);
  // Stopping early must still undo the freeze the walk put on the table.
  EXPECT_EQ(info.link_symbols->table.frozen, 0u);
}

TEST_F(link_fixture, WrappedNames) {
  oxl_hash_table wrap{};
  ASSERT_TRUE(oxl_hash_table_setup(&wrap, oxl_hash_base_entry_new, sizeof(oxl_hash_entry)));
  // The table of wrapped names holds the plain name foo, without any prefix.
  ASSERT_NE(oxl_hash_find(&wrap, "foo", true, true), nullptr);
  info.wrap_names = &wrap;
  // A lookup of a wrapped name is redirected to __wrap_foo, which is created here because the
  // first flag is true.
  oxl_link_hash_entry *h = oxl_find_link_symbol_with_wrap(handle, &info, "foo", true, false, false);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->root.key, "__wrap_foo");
  EXPECT_TRUE(h->is_wrapper);
  // The __real_ prefix is the way back to the unwrapped symbol: it is stripped and foo itself is
  // created.
  h = oxl_find_link_symbol_with_wrap(handle, &info, "__real_foo", true, false, false);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->root.key, "foo");
  EXPECT_TRUE(h->real_name_used);
  // __wrap_foo is not in the wrap table, so it is looked up unchanged, without creation. It finds
  // the entry made by the first lookup, and the mapping back needs the foo made by the second.
  h = oxl_find_link_symbol_with_wrap(handle, &info, "__wrap_foo", false, false, false);
  EXPECT_STREQ(h->root.key, "__wrap_foo");
  EXPECT_EQ(oxl_find_real_of_wrapper(&info, handle, h), find("foo"));
  // The prefix character is set aside before the wrap table is searched and put back in front:
  // _foo becomes _ + __wrap_ + foo, hence three underscores.
  info.wrap_prefix_char = '_';
  h = oxl_find_link_symbol_with_wrap(handle, &info, "_foo", true, false, false);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->root.key, "___wrap_foo");
  // wrap is a local of this test, so info must stop pointing to it before it is released.
  info.wrap_names = nullptr;
  oxl_hash_table_release(&wrap);
}

}  // namespace
