// Notes (build-id, probe notes), program properties, object attributes,
// sections from program headers and the function-symbol tests.

#include <gtest/gtest.h>

#include "elf/elf_test_support.h"
#include "objlib/elf/elf_support.h"
#include "oxl_archive.h"
#include "oxl_link.h"

using namespace elftest;

namespace {

// Opening the file is enough to fill everything checked here: the build id, the property list, the
// probe notes and the attributes are read without a further request.
TEST(ElfNotes, BuildIdPropertiesProbesAndAttributes) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("notes.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok) << capture.all();
  ASSERT_NE(h->build_id, nullptr);
  ASSERT_EQ(h->build_id->size, 8u);
  for (unsigned i = 0; i < 8; i++) EXPECT_EQ(oxl_build_id_bytes(h->build_id)[i], i + 1);

  elf_file_data *data = elf_data(h.get());
  // Copied into a vector so that the comparison covers the number and the order of the properties
  // too; they are expected by rising type. The unsupported type 0x4 causes a warning and must not
  // appear in the list.
  std::vector<std::pair<unsigned, std::uint64_t>> props;
  for (elf_property_list *p = data->property_list; p != nullptr; p = p->next)
    props.emplace_back(p->property.pr_type, p->property.value);
  const std::vector<std::pair<unsigned, std::uint64_t>> want = {{1, 0x1000}, {0xb0000001, 3}, {0xb0008001, 1}};
  EXPECT_EQ(props, want);
  EXPECT_TRUE(capture.saw("warning: " + fixture("notes.o") + ": unsupported GNU_PROPERTY_TYPE (5) type: 0x4"))
      << capture.all();

  ASSERT_NE(data->probe_note_list, nullptr);
  // The descriptor is 8 bytes long while the text needs 6 with its NUL, so the string comparison
  // stops before the end of the data.
  EXPECT_EQ(data->probe_note_list->size, 8u);
  EXPECT_STREQ(reinterpret_cast<const char *>(data->probe_note_list->data), "probe");

  EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_GNU, 4), 1u);
  EXPECT_STREQ(oxl_elf_obj_attr_string_value(h.get(), ATTR_VENDOR_GNU, 5), "abc");
  EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_GNU, 64), 7u);
  // Asking for an attribute the file does not give yields 0 and no error.
  EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_CPU, 4), 0u);
}

// Damage in one property does not stop the file from opening, but the whole list is dropped, not
// just the bad record.
TEST(ElfNotes, CorruptPropertyEmptiesTheList) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("bad_property.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(elf_data(h.get())->property_list, nullptr);
  EXPECT_TRUE(capture.saw("warning: " + fixture("bad_property.o") + ": corrupt stack size: 0x8")) << capture.all();
}

// Attributes are optional to opening: the section is reported and skipped, later queries give 0,
// and the thread's error must not be left telling of a failed read after a successful open.
TEST(ElfNotes, OversizedAttributeSectionLeavesNoStaleError) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_object(fixture("big_attributes.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(capture.saw(fixture("big_attributes.o") +
                          ": error: attribute section '.gnu.attributes' too big: 0x100000"))
      << capture.all();
  EXPECT_NE(oxl_last_error(), OXL_E_BAD_OPERATION);
  EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_GNU, 4), 0u);
}

TEST(ElfNotes, WalkerRefusesBadAlignmentAndShortBuffers) {
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  // One whole note of 16 bytes: name length 4, descriptor length 0, type 3, then "GNU" and its
  // NUL. The bytes after it are zero.
  unsigned char buf[24] = {4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0};
  EXPECT_FALSE(elf_walk_note_buffer(h.get(), buf, 16, 0, 16));
  // Eleven bytes cannot hold the 12-byte header, so the walk must fail without reading on.
  EXPECT_FALSE(elf_walk_note_buffer(h.get(), buf, 11, 0, 4));
  // An empty buffer holds no notes, which counts as success.
  EXPECT_TRUE(elf_walk_note_buffer(h.get(), buf, 0, 0, 4));
  // A build-id note with an empty descriptor fails the walk.
  EXPECT_FALSE(elf_walk_note_buffer(h.get(), buf, 16, 0, 1));
}

// The part held in the file and the part that exists only in memory become two sections. With
// 0x1000 bytes in the file and 0x3000 in memory, the second has 0x3000 - 0x1000 = 0x2000 bytes and
// starts at 0x8000 + 0x1000 = 0x9000, without file contents.
TEST(ElfSegments, SegmentsSplitIntoFileAndMemoryParts) {
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  elf_segment_header load{};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R | PF_X;
  load.p_offset = 0x100;
  load.p_vaddr = load.p_paddr = 0x8000;
  load.p_filesz = 0x1000;
  load.p_memsz = 0x3000;
  load.p_align = 0x1000;
  // The number passed in becomes part of the section name; the letters a and b are added because
  // this segment is split.
  ASSERT_TRUE(elf_sections_from_segments(h.get(), &load, 2));
  asection *a = oxl_find_section(h.get(), "load2a");
  asection *b = oxl_find_section(h.get(), "load2b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->size, 0x1000u);
  EXPECT_EQ(b->size, 0x2000u);
  EXPECT_EQ(b->vma, 0x9000u);
  EXPECT_NE(a->flags & SEC_FILE_CONTENTS, 0u);
  EXPECT_EQ(b->flags & SEC_FILE_CONTENTS, 0u);
  EXPECT_NE(a->flags & (SEC_EXECUTABLE | SEC_NOT_WRITABLE), 0u);
  elf_segment_header tls{};
  tls.p_type = PT_TLS;
  // Equal sizes in the file and in memory leave nothing to split, so the section is called proc5
  // with no letter.
  tls.p_filesz = tls.p_memsz = 8;
  tls.p_flags = PF_R;
  ASSERT_TRUE(elf_sections_from_segments(h.get(), &tls, 5));
  EXPECT_NE(oxl_find_section(h.get(), "proc5"), nullptr);
}

TEST(ElfFunctions, FunctionSymbolTestsAndExtents) {
  EXPECT_TRUE(_oxl_elf_function_symbol_type(STT_FUNC));
  EXPECT_TRUE(_oxl_elf_function_symbol_type(STT_GNU_IFUNC));
  EXPECT_FALSE(_oxl_elf_function_symbol_type(STT_OBJECT));
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  std::vector<asymbol *> syms = read_symbols(h.get());
  asymbol *add = find_symbol(syms, "add");
  ASSERT_NE(add, nullptr);
  // A value the function would not store for this symbol, so the checks show whether the offset
  // was written.
  oxl_vma off = 99;
  // The result is the symbol's size when it is a function in the given section, and the offset
  // comes back through the pointer. Zero means that it is no function.
  EXPECT_EQ(_oxl_elf_function_extent(add, add->section, &off), 44u);
  EXPECT_EQ(off, 0u);
  asymbol *data = find_symbol(syms, "global_data");
  EXPECT_EQ(_oxl_elf_function_extent(data, data->section, &off), 0u);
  // A hidden local zero-size no-type symbol is no function.
  elf_symbol_record *rec = elf_symbol_of(add);
  // The record is the one behind add, so these edits change the symbol the next calls look at. The
  // flags are set along with the ELF fields because the function looks at both.
  rec->internal_elf_sym.st_size = 0;
  rec->internal_elf_sym.st_info = elf_st_info(STB_LOCAL, STT_NOTYPE);
  rec->internal_elf_sym.st_other = STV_HIDDEN;
  add->flags = SYM_LOCAL;
  off = 99;
  EXPECT_EQ(_oxl_elf_function_extent(add, add->section, &off), 0u);
  // A refusal leaves the caller's offset alone.
  EXPECT_EQ(off, 99u);
  add->flags = SYM_GLOBAL;
  // Only the flags have changed since the refusal. The size is still 0, but 1 is returned, since 0
  // would mean that the symbol is no function.
  EXPECT_EQ(_oxl_elf_function_extent(add, add->section, &off), 1u);
  // A relocatable object has no program headers, so nothing is written and a null destination will
  // do.
  EXPECT_EQ(oxl_elf_copy_segment_headers(h.get(), nullptr), 0);
}

}  // namespace

namespace {

TEST(ElfLines, NearestLineThroughTheDebugReaders) {
  bool ok = false;
  Handle h = open_object(fixture("i386.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  std::vector<asymbol *> syms = read_symbols(h.get());
  // The line reader gets the symbols as an array closed by a null pointer.
  syms.push_back(nullptr);
  asection *text = oxl_find_section(h.get(), ".text");
  const char *file = nullptr;
  const char *func = nullptr;
  unsigned line = 0;
  unsigned disc = 0;
  // Offset 4 lies inside add, which covers the first 44 bytes of the section.
  ASSERT_TRUE(h->xvec->nearest_source_line(h.get(), syms.data(), text, 4, &file, &func, &line, &disc));
  ASSERT_NE(func, nullptr);
  EXPECT_STREQ(func, "add");
  ASSERT_NE(file, nullptr);
  // Only the file name is looked for, since the directory in front of it may depend on where the
  // fixture was built.
  EXPECT_NE(std::string(file).find("src_basic.c"), std::string::npos);
  // Dropped last, once the returned file and function names have been read.
  EXPECT_TRUE(h->xvec->drop_cached_info(h.get()));
}

}  // namespace

namespace {

// The handle passed as output tells the two kinds of link apart. When it is given, the place moves
// by the section's output offset, 8 + 0x20 = 0x28, and the work is done. A section symbol is
// passed on even then, and so is any symbol when the output is null.
TEST(ElfRelocFunctions, PlainFunctionMovesPlacesOnlyForRelocatableOutput) {
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  std::vector<asymbol *> syms = read_symbols(h.get());
  asymbol *add = find_symbol(syms, "add");
  asection *text = oxl_find_section(h.get(), ".text");
  // Both structures start zeroed, so the relocation has no addend and only the fields set here
  // play a part.
  reloc_howto_type howto{};
  arelent r{};
  r.howto = &howto;
  r.address = 8;
  text->output_offset = 0x20;
  EXPECT_EQ(oxl_elf_plain_reloc_fn(h.get(), &r, add, nullptr, text, h.get(), nullptr), OXL_RS_DONE);
  EXPECT_EQ(r.address, 0x28u);
  asymbol *section_sym = find_symbol(syms, ".text");
  EXPECT_EQ(oxl_elf_plain_reloc_fn(h.get(), &r, section_sym, nullptr, text, h.get(), nullptr), OXL_RS_PASS_ON);
  EXPECT_EQ(oxl_elf_plain_reloc_fn(h.get(), &r, add, nullptr, text, nullptr, nullptr), OXL_RS_PASS_ON);
  // The vtable function reports the relocation as done even without an output handle, where the
  // plain one passed it on.
  EXPECT_EQ(_oxl_elf_vtable_reloc_noop(h.get(), &r, add, nullptr, text, nullptr, nullptr), OXL_RS_DONE);
}

}  // namespace

namespace {

// A relocation whose symbol comes from another kind of file must be given a howto of the handle's
// own target. No match exists for a 20-bit field, so the call fails and names the relocation in
// its message.
TEST(ElfRelocFunctions, RetargetingWithoutAMatchingHowtoIsUnsupported) {
  MessageCapture capture;
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  std::vector<asymbol *> syms = read_symbols(h.get());
  reloc_howto_type howto{};
  howto.value_bits = 20;
  howto.reloc_name = "R_ODD";
  arelent r{};
  r.howto = &howto;
  // Zeroed, so it belongs to no handle and cannot pass for a symbol of this target.
  asymbol foreign{};
  // The relocation refers to its symbol through a pointer to a pointer, so the pointer needs a
  // variable that outlives the call.
  asymbol *foreign_ptr = &foreign;
  r.sym_ptr_ptr = &foreign_ptr;
  EXPECT_FALSE(_oxl_elf_retarget_reloc_howto(h.get(), &r));
  EXPECT_EQ(oxl_last_error(), OXL_E_UNSUPPORTED);
  EXPECT_TRUE(capture.saw(fixture("i386.o") + ": R_ODD unsupported")) << capture.all();
  // A symbol of the same vector keeps its howto.
  r.sym_ptr_ptr = &syms[0];
  EXPECT_TRUE(_oxl_elf_retarget_reloc_howto(h.get(), &r));
  EXPECT_EQ(r.howto, &howto);
}

}  // namespace

namespace {

TEST(ElfNotes, PropertyListWrittenBackAsOneNote) {
  bool ok = false;
  Handle h = open_object(fixture("notes.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  oxl_size_type size = _oxl_elf_property_note_size(h.get(), h.get());
  // The 16 bytes are the header with the name. Each of the three records takes 12: type, data
  // length and a 4-byte value. The descriptor length in the header is therefore 36.
  ASSERT_EQ(size, 16u + 3 * 12);
  std::vector<unsigned char> buf(size);
  // No link is given, so the note is written without reporting any place back.
  elf_write_gnu_properties(nullptr, h.get(), buf.data(), elf_data(h.get())->property_list, size, 4);
  const unsigned char head[16] = {4, 0, 0, 0, 36, 0, 0, 0, 5, 0, 0, 0, 'G', 'N', 'U', 0};
  EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 16), std::vector<unsigned char>(head, head + 16));
  // Records begin at 16, 28 and 40, each with its type first, its data length 4 bytes later and
  // its value 8 bytes later.
  EXPECT_EQ(get32le(buf, 16), 1u);
  EXPECT_EQ(get32le(buf, 20), 4u);
  EXPECT_EQ(get32le(buf, 24), 0x1000u);
  EXPECT_EQ(get32le(buf, 28), 0xb0000001u);
  EXPECT_EQ(get32le(buf, 36), 3u);
  EXPECT_EQ(get32le(buf, 40), 0xb0008001u);
  EXPECT_EQ(get32le(buf, 48), 1u);
}

}  // namespace

namespace {

// The refusal needs nothing from the link information, which is null here.
TEST(ElfGeneric, LinkingAnInputWithRelocationsIsRefused) {
  MessageCapture capture;
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->xvec->add_link_symbols(h.get(), nullptr));
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
  // The count is exact: one call reports all seven times and does not stop at the first. It
  // depends on the fixture's relocations, so a rebuilt i386.o may need another number.
  int count = 0;
  for (const std::string &m : capture.messages())
    if (m == fixture("i386.o") + ": relocations in generic ELF (EM: 3)") count++;
  EXPECT_EQ(count, 7) << capture.all();
}

}  // namespace

namespace {

TEST(ElfNotes, PropertyParsingSurvivesExhaustedMemory) {
  MessageCapture capture;
  Handle h = open_object(fixture("i386.o"), "elf32-little");
  ASSERT_NE(h, nullptr);
  // One AND-range record; the handle's memory is taken away so that the
  // new property cannot be allocated.
  unsigned char desc[12] = {0x01, 0, 0, 0xb0, 4, 0, 0, 0, 3, 0, 0, 0};
  elf_note_record note{};
  // The length counts the NUL after "GNU".
  note.namesz = 4;
  note.descsz = sizeof desc;
  note.type = NT_GNU_PROPERTY_TYPE_0;
  note.namedata = "GNU";
  note.descdata = desc;
  // The memory pool is missing for just the one call and is put back before anything is checked,
  // so that a failed expectation cannot leave the handle to be closed without it.
  chunk_arena *memory = h->memory;
  h->memory = nullptr;
  oxl_clear_thread_error();
  bool parsed = _oxl_elf_parse_property_note(h.get(), &note);
  h->memory = memory;
  EXPECT_FALSE(parsed);
  EXPECT_EQ(oxl_last_error(), OXL_E_OUT_OF_MEMORY);
  EXPECT_TRUE(capture.saw(fixture("i386.o") + ": out of memory in _oxl_elf_get_property")) << capture.all();
  // A property that could not be allocated leaves no partly made entry behind.
  EXPECT_EQ(elf_data(h.get())->property_list, nullptr);
}

}  // namespace

namespace {

// Writing for a link records where the GNU_PROPERTY_1_NEEDED word went.
TEST(ElfNotes, NeededWordPlaceGivenToTheLink) {
  bool ok = false;
  Handle h = open_object(fixture("notes.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  // Gets the list entry for this type with a 4-byte value; the value and kind set next make it one
  // that is written out. This has to come before the size is asked for, or the buffer would lack
  // room for the record.
  elf_property *needed = _oxl_elf_get_property(h.get(), GNU_PROPERTY_1_NEEDED, 4);
  ASSERT_NE(needed, nullptr);
  needed->value = 1;
  needed->pr_kind = PROP_KIND_VALUE;
  oxl_size_type size = _oxl_elf_property_note_size(h.get(), h.get());
  std::vector<unsigned char> buf(size);
  // Starts at zero, so an offset other than 0 shows that the writer stored one.
  oxl_link_info info{};
  elf_write_gnu_properties(&info, h.get(), buf.data(), elf_data(h.get())->property_list, size, 4);
  ASSERT_NE(info.gnu_property_1_needed_offset, 0u);
  // The recorded place is that of the value, not of the record: the type lies 8 bytes before it
  // and the data length 4.
  EXPECT_EQ(get32le(buf, info.gnu_property_1_needed_offset - 8), GNU_PROPERTY_1_NEEDED);
  EXPECT_EQ(get32le(buf, info.gnu_property_1_needed_offset), 1u);
}

// A small attribute section is read into a buffer of the parse's own, a
// large one into a heap copy: both give the same attributes.
TEST(ElfAttributes, SmallAndLargeSectionsParseAlike) {
  // The sizes step from no padding to far more than a small buffer would hold. The expected
  // attributes are the same for all four, so only the way of reading may differ.
  for (std::size_t padding : {std::size_t{0}, std::size_t{100}, std::size_t{400}, std::size_t{5000}}) {
    SCOPED_TRACE(padding);
    std::vector<unsigned char> bytes = arm_object_with_attributes(padding);
    ASSERT_FALSE(bytes.empty());
    TempFile file(bytes);
    MessageCapture capture;
    bool ok = false;
    Handle h = open_object(file.path(), "elf32-littlearm", &ok);
    ASSERT_TRUE(ok) << capture.all();
    // Nothing may be reported, which shows that the padding is not taken for damage.
    EXPECT_TRUE(capture.messages().empty()) << capture.all();
    EXPECT_STREQ(oxl_elf_obj_attr_string_value(h.get(), ATTR_VENDOR_CPU, 5), "cortex-a8");
    EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_CPU, 6), 10u);
    EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_CPU, 8), 1u);
    EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_CPU, 9), 2u);
    EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_CPU, 70), 300u);
    EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_CPU, 130), 5u);
    EXPECT_EQ(elf_data(h.get())->known_attribute_tables[ATTR_VENDOR_GNU], nullptr);
    // Tag_CPU_arch 10 (v7) chose the machine.
    EXPECT_EQ(oxl_handle_mach(h.get()), 19u);
  }
}

// An attribute section no larger than the file but running past its end
// is not read, as small as it is: the file opens with the warning of its
// headers and no attributes. (One inside the file is read in place or
// into the parse's own buffer.)
TEST(ElfAttributes, SectionPastTheEndIsNotRead) {
  // The pass with 0 is the control: the same edit that changes nothing must leave the attributes
  // readable and give no warning.
  for (std::uint32_t moved : {0u, 8u}) {
    SCOPED_TRACE(moved);
    std::vector<unsigned char> bytes = arm_object_with_attributes(0);
    ASSERT_FALSE(bytes.empty());
    // Fixed places in a 32-bit ELF header: the section header table's offset at 0x20 and the
    // number of entries at 0x30.
    std::uint32_t shoff = get32le(bytes, 0x20);
    unsigned shnum = bytes[0x30] | (bytes[0x31] << 8);
    // Entry 0 is the reserved null section. Each entry is 40 bytes, with the type at 4 and the
    // file offset at 16. Only the offset moves and the size stays, so the 8 bytes carry the
    // section past the end because its data lie that close to it.
    for (unsigned i = 1; i < shnum; i++) {
      std::size_t hdr = shoff + std::size_t{i} * 40;
      if (get32le(bytes, hdr + 4) == SHT_ARM_ATTRIBUTES) put32le(bytes, hdr + 16, get32le(bytes, hdr + 16) + moved);
    }
    TempFile file(bytes);
    MessageCapture capture;
    bool ok = false;
    Handle h = open_object(file.path(), "elf32-littlearm", &ok);
    ASSERT_TRUE(ok) << capture.all();
    EXPECT_EQ(capture.all().find("extending past end of file") != std::string::npos, moved != 0) << capture.all();
    EXPECT_EQ(oxl_elf_obj_attr_int_value(h.get(), ATTR_VENDOR_CPU, 6), moved != 0 ? 0u : 10u);
  }
}

// The members of a library nearly always hold the same attribute bytes, and
// a parse of the bytes just parsed takes the steps of that parse again: a
// file parsed so, alone or as a walked archive's member read in place, ends
// with what a parse of its own gives, and a change of one byte or of the
// length is parsed anew.
TEST(ElfAttributes, RepeatedSectionsEndAsTheirOwnParse) {
  std::vector<unsigned char> a = arm_object_with_attributes(0);
  ASSERT_FALSE(a.empty());
  std::vector<unsigned char> b = a;
  b[b.size() - 11] = 9;  // Tag_CPU_arch 10 becomes 9
  // The same attributes with a longer section, so it differs from the first in length as b differs
  // from it in one byte.
  std::vector<unsigned char> c = arm_object_with_attributes(100);
  const std::vector<unsigned char> *objects[] = {&a, &b, &c};
  TempFile files[] = {TempFile(a), TempFile(b), TempFile(c)};

  MessageCapture capture;
  // Opens a new handle each time and returns the attributes as text, so the results outlive the
  // handle and can be compared whole.
  auto state_of_file = [&](int i) {
    bool ok = false;
    Handle h = open_object(files[i].path(), "elf32-littlearm", &ok);
    EXPECT_TRUE(ok) << capture.all();
    return ok ? attribute_state(h.get()) : std::string();
  };
  // Each after another file's parse: a parse of its own.
  state_of_file(2);
  // A braced list is evaluated from left to right, so the files are parsed in the order 0, 1, 2
  // after the 2 above. No file follows itself, and none of these results comes from a repeat.
  const std::string own[] = {state_of_file(0), state_of_file(1), state_of_file(2)};
  EXPECT_NE(own[0], own[1]);
  // The text gives vendor/tag:kind,number,string, with a dash where there is no string: vendor 0,
  // tag 6, number 10.
  EXPECT_NE(own[0].find("0/6:1,10,-;"), std::string::npos) << own[0];
  EXPECT_NE(own[1].find("0/6:1,9,-;"), std::string::npos) << own[1];
  EXPECT_NE(own[0].find("0/5:2,0,cortex-a8;"), std::string::npos) << own[0];
  EXPECT_NE(own[0].find("0/130:1,5,-;"), std::string::npos) << own[0];
  EXPECT_EQ(own[2], own[0]);  // the other vendor's bytes are passed over

  // Holds direct repeats of each file as well as changes between files, among them a return to one
  // seen earlier. The archive below uses the same order for its members.
  const int order[] = {0, 0, 1, 1, 0, 2, 2, 0, 1};
  for (int i : order) EXPECT_EQ(state_of_file(i), own[i]) << i;

  std::vector<unsigned char> archive = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
  for (int i : order) {
    const std::vector<unsigned char> &member = *objects[i];
    // The member header is 60 bytes, 16 + 12 + 6 + 6 + 8 + 10 and the two closing characters. The
    // 61st is for the NUL that snprintf adds, which is not copied into the archive.
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "m.o/", "0", "0", "0", "644",
                  member.size());
    archive.insert(archive.end(), header, header + 60);
    archive.insert(archive.end(), member.begin(), member.end());
    // Members start at even offsets, so an odd one is followed by a filler byte that its recorded
    // size does not count.
    if (member.size() % 2 != 0) archive.push_back('\n');
  }
  TempFile library(archive);
  Handle lib(oxl_open_for_read(library.path().c_str(), "elf32-littlearm"));
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(oxl_recognize_format(lib.get(), OXL_KIND_ARCHIVE));
  std::size_t seen = 0;
  oxl *last = nullptr;
  for (oxl *member = oxl_next_archive_member(lib.get(), nullptr); member != nullptr;
       member = oxl_next_archive_member(lib.get(), last)) {
    // The previous member is closed only after the next has been found, since the search starts
    // from it. The last one is closed after the loop.
    if (last != nullptr) oxl_close_handle(last);
    last = member;
    // Checked before seen is used as an index, so an extra member ends the test and does not read
    // past the array.
    ASSERT_LT(seen, std::size(order));
    ASSERT_TRUE(oxl_recognize_format(member, OXL_KIND_OBJECT)) << seen << capture.all();
    EXPECT_EQ(attribute_state(member), own[order[seen]]) << seen;
    seen++;
  }
  if (last != nullptr) oxl_close_handle(last);
  // Catches a walk that stops early, which the checks inside the loop would not notice.
  EXPECT_EQ(seen, std::size(order));
  EXPECT_TRUE(capture.messages().empty()) << capture.all();
}

}  // namespace
