// Attribute tables shared between files: files whose attribute bytes are
// those of the last file parsed read that parse's copy, a write to one of
// them goes to tables of its own, and the copy lives as long as a file
// reads it, whatever order the files are closed in.

#include <gtest/gtest.h>

#include "elf/elf_test_support.h"
#include "objlib/elf/elf_support.h"

using namespace elftest;

namespace {

struct write_case {
  const char *name;
  // Writes to `written`; `other` holds the same attributes but Tag_CPU_arch
  // 9 and no tag 140, `plain` a compiler's (without tags 70, 130, 140).
  void (*write)(oxl *written, oxl *other, oxl *plain);
  const char *now_held;  // a part of the written file's state after it
  const char *gone;      // a part of its state before that is gone, or NULL
};

const write_case kWrites[] = {
    {"known integer added",
     [](oxl *w, oxl *, oxl *) { ASSERT_NE(oxl_elf_add_obj_attr_int(w, ATTR_VENDOR_CPU, 6, 7), nullptr); }, "0/6:1,7,-;",
     "0/6:1,10,-;"},
    {"known text added",
     [](oxl *w, oxl *, oxl *) { ASSERT_NE(oxl_elf_add_obj_attr_string(w, ATTR_VENDOR_CPU, 5, "cortex-m3"), nullptr); },
     "0/5:2,0,cortex-m3;", "cortex-a8"},
    {"table set in place",
     [](oxl *w, oxl *, oxl *) {
       elf_attr_value *table = elf_known_attributes_to_set(w, ATTR_VENDOR_CPU);
       ASSERT_NE(table, nullptr);
       table[8].int_value = 3;
     },
     "0/8:1,3,-;", "0/8:1,1,-;"},
    {"listed tag added",
     [](oxl *w, oxl *, oxl *) { ASSERT_NE(oxl_elf_add_obj_attr_int(w, ATTR_VENDOR_CPU, 130, 6), nullptr); },
     "0/130:1,5,-;0/130:1,6,-;", nullptr},
    {"low unknown tag merged away",
     [](oxl *w, oxl *, oxl *plain) { _oxl_elf_merge_unknown_low_attrs(plain, w, 70); }, "0/70:1,0,-;", "0/70:1,300,-;"},
    {"listed tags merged away", [](oxl *w, oxl *, oxl *plain) { _oxl_elf_merge_unknown_list_attrs(plain, w); }, "table;",
     "0/130:"},
    {"listed tag merged away after one kept",
     [](oxl *w, oxl *other, oxl *) { _oxl_elf_merge_unknown_list_attrs(other, w); }, "0/130:1,5,-;no table;",
     "0/140:"},
    {"another file's attributes copied in", [](oxl *w, oxl *other, oxl *) { _oxl_elf_copy_obj_attributes(other, w); },
     "0/6:1,9,-;", "0/6:1,10,-;"},
};

TEST(ElfAttributeShare, AWriteGoesToTheWrittenFileAlone) {
  // Listed tags 130 and 140.
  std::vector<unsigned char> bytes = arm_object_with_attributes(0, {0x8c, 0x01, 1});
  ASSERT_FALSE(bytes.empty());
  std::vector<unsigned char> other_bytes = arm_object_with_attributes(0);
  ASSERT_FALSE(other_bytes.empty());
  other_bytes[other_bytes.size() - 11] = 9;  // Tag_CPU_arch 10 becomes 9
  TempFile file(bytes), other(other_bytes);

  MessageCapture capture;
  for (const write_case &c : kWrites) {
    for (bool written_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (written_first ? ", written file closed first" : ", written file closed last"));
      bool ok = false;
      Handle other_file = open_object(other.path(), "elf32-littlearm", &ok);
      ASSERT_TRUE(ok) << capture.all();
      Handle plain = open_object(OXL_FIXTURES_DIR "/arm/armv7a-none-eabi.o", "elf32-littlearm", &ok);
      ASSERT_TRUE(ok) << capture.all();
      // Parsed after other bytes: the file's own parse.
      Handle own = open_object(file.path(), "elf32-littlearm", &ok);
      ASSERT_TRUE(ok) << capture.all();
      const std::string own_state = attribute_state(own.get());
      ASSERT_NE(own_state.find("0/6:1,10,-;"), std::string::npos) << own_state;
      ASSERT_NE(own_state.find("0/130:1,5,-;0/140:1,1,-;"), std::string::npos) << own_state;
      EXPECT_EQ(elf_data(own.get())->shared_attributes, nullptr);

      Handle written = open_object(file.path(), "elf32-littlearm", &ok);
      ASSERT_TRUE(ok) << capture.all();
      Handle reader = open_object(file.path(), "elf32-littlearm", &ok);
      ASSERT_TRUE(ok) << capture.all();
      const elf_file_data *w = elf_data(written.get());
      const elf_file_data *r = elf_data(reader.get());
      ASSERT_NE(w->shared_attributes, nullptr);
      EXPECT_EQ(w->shared_attributes, r->shared_attributes);
      EXPECT_EQ(w->known_attribute_tables[ATTR_VENDOR_CPU], r->known_attribute_tables[ATTR_VENDOR_CPU]);
      EXPECT_EQ(w->other_attributes[ATTR_VENDOR_CPU], r->other_attributes[ATTR_VENDOR_CPU]);
      EXPECT_EQ(attribute_state(written.get()), own_state);
      EXPECT_EQ(attribute_state(reader.get()), own_state);

      c.write(written.get(), other_file.get(), plain.get());
      const std::string written_state = attribute_state(written.get());
      EXPECT_NE(written_state.find(c.now_held), std::string::npos) << written_state;
      if (c.gone != nullptr) EXPECT_EQ(written_state.find(c.gone), std::string::npos) << written_state;
      EXPECT_EQ(attribute_state(reader.get()), own_state);
      EXPECT_EQ(attribute_state(own.get()), own_state);

      if (written_first) {
        written.reset();
        EXPECT_EQ(attribute_state(reader.get()), own_state);
      } else {
        reader.reset();
        EXPECT_EQ(attribute_state(written.get()), written_state);
      }
      // A file opened now still finds the parse's copy.
      Handle later = open_object(file.path(), "elf32-littlearm", &ok);
      ASSERT_TRUE(ok) << capture.all();
      EXPECT_NE(elf_data(later.get())->shared_attributes, nullptr);
      EXPECT_EQ(attribute_state(later.get()), own_state);
      written.reset();
      reader.reset();
      EXPECT_EQ(attribute_state(later.get()), own_state);
    }
  }
  // Only the merges of unknown tags speak (they ask whether a tag may go).
  for (const std::string &m : capture.messages())
    EXPECT_NE(m.find("EABI object attribute"), std::string::npos) << m;
}

// The copy is held by the parse that made it while it is the last one, and
// by each file reading it until the file is closed, or refused: a file
// whose sections are refused after its attributes were read lets go at
// once.
TEST(ElfAttributeShare, HeldByEachReaderUntilItGoes) {
  std::vector<unsigned char> bytes = arm_object_with_attributes(0);
  ASSERT_FALSE(bytes.empty());
  // The same attributes, and a link-order section linked to the symbol
  // table, which is no section.
  std::vector<unsigned char> refused = bytes;
  std::uint32_t shoff = get32le(refused, 0x20);
  unsigned shnum = refused[0x30] | (refused[0x31] << 8);
  unsigned symtab = 0, ordered = 0;
  for (unsigned i = 1; i < shnum; i++) {
    std::size_t hdr = shoff + std::size_t{i} * 40;
    if (get32le(refused, hdr + 4) == SHT_SYMTAB) symtab = i;
    if (ordered == 0 && get32le(refused, hdr + 4) == SHT_PROGBITS && (get32le(refused, hdr + 8) & SHF_ALLOC) != 0)
      ordered = i;
  }
  ASSERT_NE(symtab, 0u);
  ASSERT_NE(ordered, 0u);
  std::size_t hdr = shoff + std::size_t{ordered} * 40;
  put32le(refused, hdr + 8, get32le(refused, hdr + 8) | SHF_LINK_ORDER);
  put32le(refused, hdr + 24, symtab);
  TempFile file(bytes), refused_file(refused), padded(arm_object_with_attributes(100));

  MessageCapture capture;
  bool ok = false;
  Handle first = open_object(padded.path(), "elf32-littlearm", &ok);
  ASSERT_TRUE(ok) << capture.all();
  Handle own = open_object(file.path(), "elf32-littlearm", &ok);
  ASSERT_TRUE(ok) << capture.all();
  const std::string own_state = attribute_state(own.get());
  Handle a = open_object(file.path(), "elf32-littlearm", &ok);
  ASSERT_TRUE(ok) << capture.all();
  const elf_shared_attributes *shared = elf_data(a.get())->shared_attributes;
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(_oxl_elf_shared_attributes_holds(shared), 2u);
  own.reset();
  EXPECT_EQ(_oxl_elf_shared_attributes_holds(shared), 2u);
  {
    Handle r = open_object(refused_file.path(), "elf32-littlearm", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(_oxl_elf_shared_attributes_holds(shared), 2u);
    // Asked again without a named vector: every vector's try is thrown away.
    oxl_clear_thread_error();
    Handle again(oxl_open_for_read(refused_file.path().c_str(), nullptr));
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(oxl_recognize_format(again.get(), OXL_KIND_OBJECT));
    EXPECT_EQ(_oxl_elf_shared_attributes_holds(shared), 2u);
  }
  EXPECT_NE(capture.all().find("is incorrect"), std::string::npos) << capture.all();
  for (int i = 0; i < 3; i++) {
    oxl_clear_thread_error();
    Handle h(oxl_open_for_read(file.path().c_str(), nullptr));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(oxl_recognize_format(h.get(), OXL_KIND_OBJECT)) << i << capture.all();
    EXPECT_EQ(elf_data(h.get())->shared_attributes, shared);
    EXPECT_EQ(_oxl_elf_shared_attributes_holds(shared), 3u);
    EXPECT_EQ(attribute_state(h.get()), own_state) << i;
  }
  EXPECT_EQ(_oxl_elf_shared_attributes_holds(shared), 2u);
  a.reset();
  EXPECT_EQ(_oxl_elf_shared_attributes_holds(shared), 1u);
}

// The object with a second header for its attribute section, after the
// others: the same bytes parsed twice.
std::vector<unsigned char> with_attributes_twice(std::vector<unsigned char> file) {
  const std::uint32_t shoff = get32le(file, 0x20);
  const unsigned shnum = file[0x30] | (file[0x31] << 8);
  std::vector<unsigned char> headers(file.begin() + shoff, file.begin() + shoff + shnum * 40);
  for (unsigned i = 1; i < shnum; i++)
    if (get32le(headers, i * 40 + 4) == SHT_ARM_ATTRIBUTES) {
      headers.insert(headers.end(), headers.begin() + i * 40, headers.begin() + (i + 1) * 40);
      break;
    }
  while (file.size() % 4 != 0) file.push_back(0);
  put32le(file, 0x20, static_cast<std::uint32_t>(file.size()));
  put16le(file, 0x30, static_cast<std::uint32_t>(headers.size() / 40));
  file.insert(file.end(), headers.begin(), headers.end());
  return file;
}

// A file whose attributes were set before a section with the kept bytes
// takes the kept parse's steps, over its own tables or over a shared copy
// it reads already (which it then copies): a second header for the same
// section adds its values again, the listed tag once more.
TEST(ElfAttributeShare, SecondSectionTakesTheSteps) {
  std::vector<unsigned char> once = arm_object_with_attributes(0);
  ASSERT_FALSE(once.empty());
  TempFile single(once), twice(with_attributes_twice(once)), padded(arm_object_with_attributes(100));
  MessageCapture capture;
  bool ok = false;
  Handle first = open_object(padded.path(), "elf32-littlearm", &ok);
  ASSERT_TRUE(ok) << capture.all();
  Handle own = open_object(single.path(), "elf32-littlearm", &ok);
  ASSERT_TRUE(ok) << capture.all();
  std::string expected = attribute_state(own.get());
  const std::string listed = "0/130:1,5,-;";
  ASSERT_NE(expected.find(listed), std::string::npos) << expected;
  expected.insert(expected.find(listed), listed);

  // A file reading the copy made by the parse of `own`.
  Handle reader = open_object(single.path(), "elf32-littlearm", &ok);
  ASSERT_TRUE(ok) << capture.all();
  ASSERT_NE(elf_data(reader.get())->shared_attributes, nullptr);
  const std::string reader_state = attribute_state(reader.get());
  own.reset();
  first = open_object(padded.path(), "elf32-littlearm", &ok);
  ASSERT_TRUE(ok) << capture.all();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // The first after another file's parse: a parse of its own, then the
    // steps over its own tables; each after it reads the copy that parse
    // kept, then takes the steps over a copy of its own.
    Handle h = open_object(twice.path(), "elf32-littlearm", &ok);
    ASSERT_TRUE(ok) << capture.all();
    EXPECT_EQ(attribute_state(h.get()), expected);
    EXPECT_EQ(elf_data(h.get())->shared_attributes != nullptr, i != 0);
    EXPECT_EQ(attribute_state(reader.get()), reader_state);
  }
  EXPECT_TRUE(capture.messages().empty()) << capture.all();
}

// An attribute section another header makes before the walk over the
// headers reaches it (here a relocation section before it names it as its
// target) is made and parsed there, away from the walk, and the walk's
// turn at its header parses it once more, as a second header would: both
// ways of making it leave the attributes of the file read the usual way,
// the listed tag once more.
TEST(ElfAttributeShare, SectionMadeForAnotherHeaderFirst) {
  std::vector<unsigned char> plain = arm_object_with_attributes(0);
  ASSERT_FALSE(plain.empty());
  std::vector<unsigned char> early = plain;
  const std::uint32_t shoff = get32le(early, 0x20);
  const unsigned shentsize = early[0x2e] | (early[0x2f] << 8);
  const unsigned shnum = early[0x30] | (early[0x31] << 8);
  unsigned attributes = 0, reloc = 0;
  for (unsigned i = 1; i < shnum; i++) {
    const std::uint32_t type = get32le(early, shoff + std::size_t{i} * shentsize + 4);
    if (type == SHT_ARM_ATTRIBUTES) attributes = i;
    if (type == SHT_REL && attributes == 0) reloc = i;
  }
  ASSERT_NE(attributes, 0u);
  ASSERT_NE(reloc, 0u);
  put32le(early, shoff + std::size_t{reloc} * shentsize + 28, attributes);  // sh_info
  TempFile plain_file(plain), early_file(early), padded(arm_object_with_attributes(100));
  MessageCapture capture;
  bool ok = false;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "after a file with the same attributes" : "after another file's");
    Handle other = open_object(padded.path(), "elf32-littlearm", &ok);
    ASSERT_TRUE(ok) << capture.all();
    Handle usual = open_object(plain_file.path(), "elf32-littlearm", &ok);
    ASSERT_TRUE(ok) << capture.all();
    std::string expected = attribute_state(usual.get());
    const std::string listed = "0/130:1,5,-;";
    ASSERT_NE(expected.find(listed), std::string::npos) << expected;
    expected.insert(expected.find(listed), listed);
    if (!shared) {
      usual.reset();
      other = open_object(padded.path(), "elf32-littlearm", &ok);
      ASSERT_TRUE(ok) << capture.all();
    }
    Handle h = open_object(early_file.path(), "elf32-littlearm", &ok);
    ASSERT_TRUE(ok) << capture.all();
    EXPECT_EQ(attribute_state(h.get()), expected);
    asection *sec = oxl_elf_section_of_index(h.get(), attributes);
    ASSERT_NE(sec, nullptr);
    EXPECT_NE(sec->flags & SEC_HAS_RELOCS, 0u);
  }
  EXPECT_TRUE(capture.messages().empty()) << capture.all();
}

// A big-endian object marked FDPIC is recognised by two vectors, of which
// one is chosen: the other's try, which read the copy too, lets go of it.
TEST(ElfAttributeShare, TriesOfVectorsNotChosenLetGo) {
  std::vector<unsigned char> bytes = read_file(OXL_FIXTURES_DIR "/arm/armebv7a-none-eabi.o");
  ASSERT_GT(bytes.size(), 7u);
  bytes[7] = 65;  // EI_OSABI: FDPIC
  TempFile file(bytes);
  MessageCapture capture;
  const elf_shared_attributes *shared = nullptr;
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    oxl_clear_thread_error();
    Handle h(oxl_open_for_read(file.path().c_str(), nullptr));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(oxl_recognize_format(h.get(), OXL_KIND_OBJECT)) << capture.all();
    EXPECT_STREQ(h->xvec->name, "elf32-bigarm");
    EXPECT_NE(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_CPU, 6), 0u);
    if (i == 0) continue;  // the first try of all parses
    if (shared == nullptr) shared = elf_data(h.get())->shared_attributes;
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(elf_data(h.get())->shared_attributes, shared);
    EXPECT_EQ(_oxl_elf_shared_attributes_holds(shared), 2u);
  }
}

}  // namespace
