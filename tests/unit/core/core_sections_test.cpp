// Sections: ids and indices, names and duplicates, the standard sections,
// unique names, and reading and writing contents.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "objlib/core/core_internal.h"
#include "objlib/core/target_template.h"
#include "oxl.h"

namespace {

bool store_ok(oxl *, asection *, const void *, file_ptr, oxl_size_type) { return true; }

constexpr oxl_target_ops make_vec() {
  oxl_target_ops t = oxl_make_inert_target("t-sec", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_LITTLE,
                                           0xff, 0xffffffff, '/', 15, 1, nullptr);
  t.write_section_contents = store_ok;
  return t;
}
constexpr oxl_target_ops sec_vec = make_vec();

bool refuse_section(oxl *, asection *) { return false; }
constexpr oxl_target_ops refusing_vec = [] {
  oxl_target_ops t = make_vec();
  t.on_new_section = refuse_section;
  return t;
}();

// Refuses only the sections named "refused".
bool refuse_named(oxl *handle, asection *sec) {
  return std::strcmp(sec->name, "refused") != 0 && _oxl_generic_on_new_section(handle, sec);
}
constexpr oxl_target_ops picky_vec = [] {
  oxl_target_ops t = make_vec();
  t.on_new_section = refuse_named;
  return t;
}();

struct handle_deleter {
  void operator()(oxl *handle) const { _oxl_handle_destroy(handle); }
};
using handle_ptr = std::unique_ptr<oxl, handle_deleter>;

handle_ptr new_handle(const oxl_target_ops *vec = &sec_vec) {
  handle_ptr h(_oxl_handle_create());
  h->xvec = vec;
  h->filename = "s.o";
  return h;
}

}  // namespace

TEST(CoreSections, IdsIndicesAndSymbols) {
  handle_ptr h = new_handle();
  std::uint32_t id = _oxl_section_id;
  EXPECT_GE(id, static_cast<std::uint32_t>(OXL_FIRST_SECTION_ID));
  asection *a = oxl_make_new_section(h.get(), ".text");
  asection *b = oxl_make_new_section_with_flags(h.get(), ".data", SEC_FILE_CONTENTS);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->id, id);
  EXPECT_EQ(b->id, id + 1);
  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(b->index, 1u);
  EXPECT_EQ(b->flags, SEC_FILE_CONTENTS);
  EXPECT_EQ(h->section_count, 2u);
  EXPECT_EQ(h->sections, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->prev, a);
  EXPECT_EQ(a->owner, h.get());
  ASSERT_NE(a->symbol, nullptr);
  EXPECT_EQ(a->symbol->flags, SYM_SECTION);
  EXPECT_EQ(a->symbol->section, a);
  EXPECT_EQ(*a->symbol_ptr_ptr, a->symbol);
}

TEST(CoreSections, DuplicatesAndFinding) {
  handle_ptr h = new_handle();
  asection *first = oxl_make_section_always(h.get(), ".text");
  asection *second = oxl_make_section_always(h.get(), ".text");
  ASSERT_NE(first, second);
  EXPECT_EQ(oxl_find_section(h.get(), ".text"), first);
  EXPECT_EQ(oxl_find_next_section_named(h.get(), first), second);
  EXPECT_EQ(oxl_find_next_section_named(h.get(), second), nullptr);
  EXPECT_EQ(oxl_make_new_section(h.get(), ".text"), nullptr);
  EXPECT_EQ(oxl_get_or_make_section(h.get(), ".text"), first);
  EXPECT_EQ(oxl_find_section(h.get(), nullptr), nullptr);

  second->flags |= SEC_MADE_BY_LINKER;
  EXPECT_EQ(oxl_find_linker_made_section(h.get(), ".text"), second);

  // The next handle of a link is searched too.
  handle_ptr next = new_handle();
  asection *third = oxl_make_new_section(next.get(), ".text");
  h->link_next = next.get();
  EXPECT_EQ(oxl_find_next_section_named(h.get(), second), third);

  // Many sections force the table to grow; duplicates stay chained.
  for (int i = 0; i < 200; i++) {
    char *name = static_cast<char *>(oxl_handle_alloc(h.get(), 16));
    std::snprintf(name, 16, "s%d", i);
    oxl_make_new_section(h.get(), name);
  }
  EXPECT_EQ(oxl_find_next_section_named(nullptr, first), second);
  int seen = 0;
  oxl_map_over_sections(h.get(), [](oxl *, asection *, void *n) { ++*static_cast<int *>(n); }, &seen);
  EXPECT_EQ(seen, 202);
}

namespace {

// One step of a table scenario: 'a' makes a section always, 'g' gets or
// makes one, 'r' renames the section of that index, 'x' resets the list.
struct section_step {
  char op;
  const char *name;
  int index;
};

void run_step(oxl *h, std::vector<asection *> &made, const section_step &step) {
  switch (step.op) {
    case 'a':
      made.push_back(oxl_make_section_always(h, step.name));
      break;
    case 'g':
      made.push_back(oxl_get_or_make_section(h, step.name));
      break;
    case 'r':
      oxl_change_section_name(made[step.index], step.name);
      break;
    case 'x':
      oxl_reset_section_list(h);
      made.clear();
      break;
  }
}

// The position in made of a section, -1 for none.
int position(const std::vector<asection *> &made, const asection *s) {
  for (std::size_t i = 0; i < made.size(); i++)
    if (made[i] == s && s != nullptr) return static_cast<int>(i);
  return -1;
}

}  // namespace

// A section made always is hashed and entered in the table only when the
// table is next looked at, a short list (and a long one for its first
// finds) being searched. Each scenario
// runs on handles left to defer and on one whose table is entered after
// every step, as an immediate entering would leave it: finds (answered
// from a short deferred list, or from the table once entered), chains of
// equal names and the order of the whole table agree.
TEST(CoreSections, DeferredEntriesActAsEnteredOnes) {
  // 40 sections of 25 names: more than a deferred list that is searched.
  std::vector<std::string> many;
  for (int i = 0; i < 40; i++) many.push_back(".text.f" + std::to_string(i % 25));
  struct scenario {
    const char *what;
    std::vector<section_step> steps;
    bool searched;  // finds leave the entries deferred
  };
  std::vector<section_step> long_steps;
  for (const std::string &n : many) long_steps.push_back({'a', n.c_str(), 0});
  std::vector<section_step> entered_then_long = {{'g', ".text.f3", 0}, {'a', ".data", 0}};
  for (const std::string &n : many) entered_then_long.push_back({'a', n.c_str(), 0});
  const scenario cases[] = {
      {"short list with duplicates",
       {{'a', ".text", 0}, {'a', ".data", 0}, {'a', ".text", 0}, {'a', ".bss", 0}, {'a', ".text", 0}},
       true},
      {"entered entries before deferred ones of the same names",
       {{'a', ".text", 0}, {'g', ".data", 0}, {'a', ".data", 0}, {'a', ".text", 0}},
       true},
      {"a renamed section heads its new name's chain",
       {{'a', ".text", 0}, {'a', ".data", 0}, {'r', ".text", 1}, {'a', ".text", 0}},
       true},
      {"refused section leaves the list", {{'a', ".text", 0}, {'a', "refused", 0}, {'a', ".text", 0}}, true},
      {"reset forgets deferred entries", {{'a', ".text", 0}, {'a', ".old", 0}, {'x', "", 0}, {'a', ".data", 0}},
       true},
      {"long list searched on the first find", long_steps, true},
      {"long list after entered entries", entered_then_long, true},
  };
  const char *probes[] = {".text", ".data", ".bss", ".old", "refused", ".none", "", ".text.f3", ".text.f24", ".t"};
  auto run = [](const scenario &c, handle_ptr &h, std::vector<asection *> &made, bool enter_each) {
    h = new_handle(&picky_vec);
    for (const section_step &step : c.steps) {
      run_step(h.get(), made, step);
      if (enter_each) ASSERT_TRUE(_oxl_hash_enter_deferred(&h->section_htab));
    }
  };
  for (const scenario &c : cases) {
    SCOPED_TRACE(c.what);
    handle_ptr eager, lazy;
    std::vector<asection *> eager_made, lazy_made;
    run(c, eager, eager_made, true);
    for (const char *name : probes) {
      // A fresh deferring handle for each name: a chain walk enters them.
      handle_ptr once;
      std::vector<asection *> once_made;
      run(c, once, once_made, false);
      EXPECT_EQ(position(once_made, oxl_find_section(once.get(), name)),
                position(eager_made, oxl_find_section(eager.get(), name)))
          << name;
      EXPECT_EQ(once->section_htab.deferred != nullptr, c.searched) << name;
    }
    run(c, lazy, lazy_made, false);
    for (const char *name : probes) {
      EXPECT_EQ(position(lazy_made, oxl_find_section(lazy.get(), name)),
                position(eager_made, oxl_find_section(eager.get(), name)))
          << name;
      std::vector<int> lazy_chain, eager_chain;
      for (asection *s = oxl_find_section(lazy.get(), name); s != nullptr; s = oxl_find_next_section_named(nullptr, s))
        lazy_chain.push_back(position(lazy_made, s));
      for (asection *s = oxl_find_section(eager.get(), name); s != nullptr;
           s = oxl_find_next_section_named(nullptr, s))
        eager_chain.push_back(position(eager_made, s));
      EXPECT_EQ(lazy_chain, eager_chain) << name;
    }
    struct walk {
      const std::vector<asection *> *made;
      std::vector<int> order;
    };
    walk lazy_walk{&lazy_made, {}}, eager_walk{&eager_made, {}};
    auto record = [](oxl_hash_entry *e, void *data) {
      auto *w = static_cast<walk *>(data);
      w->order.push_back(position(*w->made, &reinterpret_cast<section_hash_entry *>(e)->section));
      return true;
    };
    _oxl_hash_visit(&lazy->section_htab, record, &lazy_walk);
    _oxl_hash_visit(&eager->section_htab, record, &eager_walk);
    EXPECT_EQ(lazy_walk.order, eager_walk.order);
    EXPECT_EQ(lazy->section_htab.count, eager->section_htab.count);
    EXPECT_EQ(lazy->section_htab.deferred, nullptr);
  }
}

// A long deferred list answers its first finds from an array of its keys
// (the first eight bytes of each) and is entered after a few; a section
// the vector refuses leaves the list, and sections made after the array
// (a name already there among them) and after the entering are found as
// in a table entered at once all along.
TEST(CoreSections, LongDeferredListEnteredAfterFewFinds) {
  std::vector<std::string> names;
  // ".text.g4" is a whole name and the first eight bytes of ".text.g40".
  for (int i = 0; i < 60; i++) names.push_back(".text.g" + std::to_string(i % 45));
  struct step {
    char op;  // 'a' makes a section, 'f' finds one in both handles
    const char *name;
  };
  const std::vector<step> after = {
      {'a', "refused"},   {'f', ".text.g7"},  {'f', ".text.g44"}, {'a', ".text.g7"}, {'a', ".late"},
      {'f', ".text.g7"},  {'f', ".late"},     {'f', "refused"},   {'f', ".text.g4"}, {'a', ".text.g44"},
      {'f', ".text.g44"}, {'f', ".none"},     {'f', ""},          {'f', ".t"},       {'f', ".text.g30"},
      {'f', ".late"},     {'f', ".text.g40"}, {'f', ".text.g0"},
  };
  handle_ptr lazy = new_handle(&picky_vec), eager = new_handle(&picky_vec);
  std::vector<asection *> lazy_made, eager_made;
  const auto make = [&](const char *name) {
    run_step(lazy.get(), lazy_made, {'a', name, 0});
    run_step(eager.get(), eager_made, {'a', name, 0});
    ASSERT_TRUE(_oxl_hash_enter_deferred(&eager->section_htab));
  };
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    for (const std::string &n : names) make(n.c_str());
    int searched = 0;
    for (const step &st : after) {
      if (st.op == 'a') {
        make(st.name);
        continue;
      }
      // Finds while the long list waits; the few sections made after its
      // entering stay a short list, which finds always search.
      if (lazy->section_htab.deferred_count > 16) searched++;
      EXPECT_EQ(position(lazy_made, oxl_find_section(lazy.get(), st.name)),
                position(eager_made, oxl_find_section(eager.get(), st.name)))
          << st.name;
    }
    EXPECT_LE(lazy->section_htab.deferred_count, 16u);
    EXPECT_GE(searched, 3);
    EXPECT_LT(searched, 10);
  }
}

TEST(CoreSections, StandardSections) {
  handle_ptr h = new_handle();
  oxl_set_error(OXL_E_NONE);
  EXPECT_EQ(oxl_make_new_section(h.get(), "*UND*"), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
  EXPECT_EQ(oxl_get_or_make_section(h.get(), "*UND*"), oxl_und_section_ptr);
  EXPECT_EQ(oxl_get_or_make_section(h.get(), "*ABS*"), oxl_abs_section_ptr);
  EXPECT_EQ(oxl_com_section_ptr->id, 0u);
  EXPECT_EQ(oxl_ind_section_ptr->id, 3u);
  EXPECT_TRUE(oxl_is_com_section(oxl_com_section_ptr));
  EXPECT_EQ(oxl_abs_section_ptr->symbol->flags, SYM_SECTION);
  EXPECT_EQ(oxl_abs_section_ptr->output_section, oxl_abs_section_ptr);
  EXPECT_EQ(oxl_make_new_section(nullptr, ".x"), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
}

TEST(CoreSections, RefusedSectionLeavesNoTrace) {
  handle_ptr h = new_handle(&refusing_vec);
  std::uint32_t id = _oxl_section_id;
  EXPECT_EQ(oxl_make_new_section(h.get(), ".text"), nullptr);
  EXPECT_EQ(oxl_find_section(h.get(), ".text"), nullptr);
  EXPECT_EQ(h->section_count, 0u);
  EXPECT_EQ(_oxl_section_id, id);
}

TEST(CoreSections, UniqueNamesAndRenaming) {
  handle_ptr h = new_handle();
  oxl_make_new_section(h.get(), ".text.1");
  int count = 1;
  char *name = oxl_get_unique_section_name(h.get(), ".text", &count);
  EXPECT_STREQ(name, ".text.2");
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(oxl_get_unique_section_name(h.get(), ".data", nullptr), ".data.1");

  asection *s = oxl_make_new_section(h.get(), ".old");
  oxl_change_section_name(s, ".new");
  EXPECT_EQ(oxl_find_section(h.get(), ".new"), s);
  EXPECT_EQ(oxl_find_section(h.get(), ".old"), nullptr);
}

TEST(CoreSectionsDeathTest, UniqueNameCounterExhausted) {
  handle_ptr h = new_handle();
  int count = 1000000;
  EXPECT_EXIT(oxl_get_unique_section_name(h.get(), ".t", &count), testing::ExitedWithCode(1),
              "internal error");
}

TEST(CoreSections, FetchContents) {
  handle_ptr h = new_handle();
  asection *bss = oxl_make_new_section(h.get(), ".bss");
  bss->size = 16;
  unsigned char buf[16];
  std::memset(buf, 0xee, sizeof buf);
  EXPECT_TRUE(oxl_fetch_section_contents(h.get(), bss, buf, 0, 16));
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[15], 0);
  EXPECT_TRUE(oxl_fetch_section_contents(h.get(), nullptr, buf, 0, 0));
  EXPECT_FALSE(oxl_fetch_section_contents(h.get(), nullptr, buf, 0, 1));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);

  asection *data = oxl_make_new_section_with_flags(h.get(), ".data",
                                                   SEC_FILE_CONTENTS | SEC_CONTENTS_IN_MEMORY);
  static oxl_byte bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  data->contents = bytes;
  data->size = 16;
  EXPECT_TRUE(oxl_fetch_section_contents(h.get(), data, buf, 4, 8));
  EXPECT_EQ(buf[0], 5);
  struct range {
    file_ptr offset;
    oxl_size_type count;
  } bad[] = {{8, 16}, {17, 0 + 1}, {-1, 2}, {1, ~oxl_size_type{0}}};
  for (const range &r : bad) {
    EXPECT_FALSE(oxl_fetch_section_contents(h.get(), data, buf, r.offset, r.count)) << r.offset;
    EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  }
  // Without a handle nothing is read from a file.
  asection *filed = oxl_make_new_section_with_flags(h.get(), ".rodata", SEC_FILE_CONTENTS);
  filed->size = 4;
  EXPECT_FALSE(oxl_fetch_section_contents(nullptr, filed, buf, 0, 4));
}

TEST(CoreSections, ReadsFromTheFile) {
  char path[] = "/tmp/core_sec_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_EQ(write(fd, "headerPAYLOADtrailer", 20), 20);
  close(fd);
  oxl *handle = oxl_open_for_read(path, nullptr);
  ASSERT_NE(handle, nullptr);
  handle->xvec = &sec_vec;
  asection *s = oxl_make_new_section_with_flags(handle, ".p", SEC_FILE_CONTENTS);
  s->filepos = 6;
  s->size = 7;
  char buf[8] = {};
  EXPECT_TRUE(oxl_fetch_section_contents(handle, s, buf, 0, 7));
  EXPECT_STREQ(buf, "PAYLOAD");
  EXPECT_FALSE(oxl_section_size_exceeds_file(handle, s));
  s->size = 15;
  EXPECT_TRUE(oxl_section_size_exceeds_file(handle, s));
  EXPECT_EQ(oxl_last_error(), OXL_E_TRUNCATED);
  s->filepos = 30;
  s->size = 1;
  EXPECT_TRUE(oxl_section_size_exceeds_file(handle, s));

  // A compressed section claiming ten times the file is not believed.
  s->filepos = 0;
  s->size = 10000;
  s->compressed_size = 10;
  s->compress_status = OXL_SECTION_INFLATE_ZLIB;
  EXPECT_TRUE(oxl_section_size_exceeds_file(handle, s));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  s->size = 150;
  EXPECT_FALSE(oxl_section_size_exceeds_file(handle, s));

  testing::internal::CaptureStderr();
  oxl_initialize();
  EXPECT_FALSE(_oxl_generic_get_section_contents(handle, s, buf, 0, 4));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("OXL: ") + path + ": unable to get decompressed section .p\n");
  oxl_close_handle(handle);
  unlink(path);
}

TEST(CoreSections, StoreContentsStopsNewSections) {
  handle_ptr h = new_handle();
  asection *s = oxl_make_new_section_with_flags(h.get(), ".d", SEC_FILE_CONTENTS);
  s->size = 10;
  asection *empty = oxl_make_new_section(h.get(), ".e");
  EXPECT_FALSE(oxl_store_section_contents(h.get(), empty, "x", 0, 1));
  EXPECT_EQ(oxl_last_error(), OXL_E_NO_SECTION_CONTENTS);
  EXPECT_FALSE(oxl_store_section_contents(h.get(), s, "abcd", 8, 4));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  EXPECT_FALSE(oxl_store_section_contents(h.get(), s, "abcd", 0, 4));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  h->state.direction = OXL_ACCESS_WRITE;
  EXPECT_TRUE(oxl_store_section_contents(h.get(), s, "abcd", 0, 4));
  EXPECT_EQ(oxl_make_new_section(h.get(), ".late"), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  EXPECT_FALSE(oxl_assign_section_size(s, 20));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
}

// Storing mirrors fetching: no handle, or an offset and count whose sum
// wraps, fail with their code before any byte is copied.
TEST(CoreSections, StoreContentsRefusesMissingHandlesAndWrappingRanges) {
  handle_ptr h = new_handle();
  h->state.direction = OXL_ACCESS_WRITE;
  asection *s = oxl_make_new_section_with_flags(h.get(), ".d",
                                                SEC_FILE_CONTENTS | SEC_CONTENTS_IN_MEMORY);
  oxl_byte bytes[10] = {};
  s->contents = bytes;
  s->size = sizeof bytes;
  const char data[] = "abcd";

  EXPECT_FALSE(oxl_store_section_contents(nullptr, s, data, 0, 4));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  handle_ptr no_vec = new_handle(nullptr);
  no_vec->state.direction = OXL_ACCESS_WRITE;
  EXPECT_FALSE(oxl_store_section_contents(no_vec.get(), s, data, 0, 4));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);

  const oxl_size_type all_ones = ~oxl_size_type{0};
  struct range {
    file_ptr offset;
    oxl_size_type count;
  } bad[] = {{-1, 2},
             {1, all_ones},
             {2, all_ones - 1},
             {INT64_MAX, 2},
             {INT64_MAX, all_ones},
             {static_cast<file_ptr>(sizeof bytes), 1}};
  for (const range &r : bad) {
    for (oxl *handle : {h.get(), static_cast<oxl *>(nullptr)}) {
      EXPECT_FALSE(oxl_store_section_contents(handle, s, data, r.offset, r.count))
          << r.offset << " + " << r.count;
      EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE) << r.offset << " + " << r.count;
    }
  }
  for (oxl_byte b : bytes) EXPECT_EQ(b, 0);
  // The handle was never written to, so new sections may still be made.
  EXPECT_NE(oxl_make_new_section(h.get(), ".later"), nullptr);
}
