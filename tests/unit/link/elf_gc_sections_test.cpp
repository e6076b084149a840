// Section garbage collection of armhf objects built with one section per
// function and data object: what the roots reach through relocations
// stays, the rest is excluded and named when asked; notes, linked-to
// exception indexes and unloaded sections follow their rules; the
// virtual-table slot records refuse slots no table can have.
#include "link/elf_removal_test_support.h"

namespace {

using gcdup_test::removal_link;

// Collection fixture: add_program() enters both objects, a test then adjusts roots, flags or table
// entries, and collect() runs the pass. The root is prepared here but not installed, so a test
// that wants main as a root points info.gc_root_names at it first.
struct gc_link : removal_link {
  oxl_gc_root_name root{nullptr, "main"};
  oxl *main_o = nullptr;
  oxl *other_o = nullptr;

  void add_program() {
    main_o = add("gc_main.o");
    other_o = add("gc_other.o");
    ASSERT_NE(main_o, nullptr);
    ASSERT_NE(other_o, nullptr);
  }
  bool collect() { return output->xvec->collect_unused_sections(output, &info); }
};

TEST_F(gc_link, WhatMainReachesStaysAndTheRestIsExcluded) {
  add_program();
  info.gc_root_names = &root;
  ASSERT_TRUE(collect());
  struct row {
    // The handles differ for each fixture instance, so a row holds a pointer to member, which
    // this->*r.input resolves in the loop below.
    oxl *gc_link::*input;
    const char *name;
    bool kept;
  } rows[] = {
      {&gc_link::main_o, ".text.main", true},
      {&gc_link::main_o, ".text.used_fn", true},       // local call from main
      {&gc_link::main_o, ".data.used_data", true},     // reached through used_fn
      {&gc_link::other_o, ".text.other_used", true},   // global call across files
      {&gc_link::other_o, ".text.helper", true},       // static function
      {&gc_link::main_o, ".ARM.exidx.text.main", true},  // linked to kept code
      {&gc_link::main_o, ".note.keep", true},          // a note outside groups is a root
      {&gc_link::main_o, ".comment", true},            // not loaded: kept with the input
      {&gc_link::main_o, ".text.dead_fn", false},
      {&gc_link::main_o, ".ARM.exidx.text.dead_fn", false},
      {&gc_link::main_o, ".data.dead_data", false},
      {&gc_link::other_o, ".text.other_dead", false},
  };
  for (const row &r : rows) {
    asection *s = section(this->*r.input, r.name);
    ASSERT_NE(s, nullptr) << r.name;
    EXPECT_EQ(omitted(s), !r.kept) << r.name;
    // Exclusion and mark have to agree for each row: .comment, for one, is marked as well as kept.
    EXPECT_EQ(s->gc_mark != 0, r.kept) << r.name;
  }
  // Sections were removed, but print_gc_removals was not set, so the pass has to stay silent.
  EXPECT_TRUE(oxltest::messages.empty());
}

TEST_F(gc_link, RemovalsAreNamedWhenAsked) {
  add_program();
  info.gc_root_names = &root;
  info.print_gc_removals = 1;
  ASSERT_TRUE(collect());
  EXPECT_TRUE(saw_message("removing unused section '.text.dead_fn' in file '"));
  EXPECT_TRUE(saw_message("removing unused section '.text.other_dead' in file '"));
  // Only the quoted name is searched for, so a message about .text.main in whatever wording would
  // fail this.
  EXPECT_FALSE(saw_message("'.text.main'"));
}

TEST_F(gc_link, WithoutRootsOnlyWhatNeedsNoReferenceStays) {
  add_program();
  // gc_root_names is left unset, so not even main holds its own section.
  ASSERT_TRUE(collect());
  EXPECT_TRUE(omitted(section(main_o, ".text.main")));
  EXPECT_TRUE(omitted(section(other_o, ".text.other_used")));
  EXPECT_FALSE(omitted(section(main_o, ".note.keep")));
}

TEST_F(gc_link, ASectionMarkedAlwaysKeptIsARoot) {
  add_program();
  // The first test shows this section excluded when main is the root, so its survival here is due
  // to the flag alone. It must be set before the pass runs.
  section(other_o, ".text.other_dead")->flags |= SEC_ALWAYS_KEEP;
  ASSERT_TRUE(collect());
  EXPECT_FALSE(omitted(section(other_o, ".text.other_dead")));
  EXPECT_TRUE(omitted(section(main_o, ".text.dead_fn")));
}

TEST_F(gc_link, ASymbolAnotherObjectReferencesDynamicallyKeepsItsSection) {
  add_program();
  auto *h = elf_entry(oxl_find_link_symbol(info.link_symbols, "other_dead", false, false, false));
  ASSERT_NE(h, nullptr);
  // The bit is set by hand, as no shared object takes part in this link.
  h->ref_by_shared = 1;
  // The function answers true for the kept and the unkept symbol alike; its decision shows only in
  // the section's SEC_ALWAYS_KEEP flag.
  EXPECT_TRUE(elf_gc_keep_dynamically_referenced(h, &info));
  EXPECT_NE(section(other_o, ".text.other_dead")->flags & SEC_ALWAYS_KEEP, 0u);
  // A hidden definition in an executable is not exported.
  auto *d = elf_entry(oxl_find_link_symbol(info.link_symbols, "dead_fn", false, false, false));
  ASSERT_NE(d, nullptr);
  d->elf_other = STV_HIDDEN;
  EXPECT_TRUE(elf_gc_keep_dynamically_referenced(d, &info));
  EXPECT_EQ(section(main_o, ".text.dead_fn")->flags & SEC_ALWAYS_KEEP, 0u);
}

TEST_F(removal_link, ATargetWithoutCollectionWarnsAndKeepsEverything) {
  oxl *generic = oxl_open_for_write("/dev/null", "elf32-little");
  ASSERT_NE(generic, nullptr);
  ASSERT_TRUE(oxl_make_format(generic, OXL_KIND_OBJECT));
  // Returning true means that an ignored option is no failure of the link.
  EXPECT_TRUE(oxl_elf_collect_unused_sections(generic, &info));
  EXPECT_TRUE(saw_message("warning: gc-sections option ignored"));
  oxl_close_handle_no_write(generic);
}

TEST_F(removal_link, VirtualTableSlotsGrowWithTheEntriesUsed) {
  oxl *in = open("gc_main.o");
  ASSERT_NE(in, nullptr);
  asection *sec = section(in, ".text.main");
  auto *table = elf_entry(oxl_find_link_symbol(info.link_symbols, "_ZTV4Base", true, true, false));
  ASSERT_NE(table, nullptr);
  // An undefined table has no definition to take a size from, so the sizes below follow from the
  // addends.
  table->link_entry.kind = OXL_LINK_UNDEFINED;
  ASSERT_TRUE(oxl_elf_note_vtable_slot_use(in, sec, table, 8));
  auto *v = static_cast<elf_vtable_info *>(table->extra_info.vtable);
  ASSERT_NE(v, nullptr);
  // With 4-byte slots an addend of 8 is slot 8 / 4 = 2, and the size reaches that slot's end: 8 +
  // 4 = 12.
  EXPECT_EQ(v->size, 12u);
  EXPECT_TRUE(v->used[2]);
  EXPECT_FALSE(v->used[0]);
  // The record has one flag ahead of slot 0, so index -1 is inside its storage. Noting a use
  // leaves it false.
  EXPECT_FALSE(v->used[-1]);
  ASSERT_TRUE(oxl_elf_note_vtable_slot_use(in, sec, table, 20));
  EXPECT_EQ(v->size, 24u);
  // Growing from 12 to 24 bytes must carry the earlier flags over: slot 2 stays set beside the new
  // slot 20 / 4 = 5.
  EXPECT_TRUE(v->used[2]);
  EXPECT_TRUE(v->used[5]);
}

TEST_F(removal_link, VirtualTableEntriesNoTableCanHaveAreRefused) {
  oxl *in = open("gc_main.o");
  ASSERT_NE(in, nullptr);
  asection *sec = section(in, ".text.main");
  auto *table = elf_entry(oxl_find_link_symbol(info.link_symbols, "_ZTV4Base", true, true, false));
  // A negative addend would index before the slot array.
  oxl_clear_thread_error();
  EXPECT_FALSE(oxl_elf_note_vtable_slot_use(in, sec, table, -8));
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
  EXPECT_TRUE(saw_message("section '.text.main': corrupt VTENTRY entry"));
  // So would one beyond anything the input holds, and no entry at all.
  EXPECT_FALSE(oxl_elf_note_vtable_slot_use(in, sec, table, std::int64_t{1} << 40));
  EXPECT_FALSE(oxl_elf_note_vtable_slot_use(in, sec, nullptr, 4));
  // Refused calls leave no record behind, not even an empty one.
  EXPECT_EQ(table->extra_info.vtable, nullptr);
}

TEST_F(gc_link, AChildTableInheritsItsParentsUsedSlots) {
  add_program();
  // Plain data objects serve as tables here, since the slot functions work on link entries and
  // sections.
  auto *parent = elf_entry(oxl_find_link_symbol(info.link_symbols, "used_data", false, false, false));
  auto *child = elf_entry(oxl_find_link_symbol(info.link_symbols, "dead_data", false, false, false));
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);
  asection *sec = section(main_o, ".data.used_data");
  ASSERT_TRUE(oxl_elf_note_vtable_slot_use(main_o, sec, parent, 0));
  // The child is not passed: it is the symbol defined at offset 0 of the given section, here
  // dead_data.
  ASSERT_TRUE(oxl_elf_note_vtable_parent(main_o, section(main_o, ".data.dead_data"), parent, 0));
  ASSERT_TRUE(oxl_elf_note_vtable_slot_use(main_o, sec, child, 0));
  // A table whose parent chain loops ends the walk instead of the stack.
  ASSERT_TRUE(oxl_elf_note_vtable_parent(main_o, sec, child, 0));
  elf_walk_link_symbols(elf_link_table(&info), elf_vtable_spread_used_entries, &info);
  auto *cv = static_cast<elf_vtable_info *>(child->extra_info.vtable);
  EXPECT_TRUE(cv->used[0]);
  // The spread sets the flag ahead of slot 0, which noting uses alone leaves false.
  EXPECT_TRUE(cv->used[-1]);
}

TEST_F(removal_link, AnInheritFromAnOffsetWithoutSymbolIsRefused) {
  oxl *in = open("gc_main.o");
  ASSERT_NE(in, nullptr);
  // The input's symbols must be in the table first, because the child is looked up among them.
  ASSERT_TRUE(in->xvec->add_link_symbols(in, &info));
  oxl_clear_thread_error();
  // No symbol is defined at offset 2 of the section, so there is no child to record a parent for.
  EXPECT_FALSE(oxl_elf_note_vtable_parent(in, section(in, ".data.used_data"), nullptr, 2));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  EXPECT_TRUE(saw_message(": no symbol found for INHERIT"));
}

}  // namespace
