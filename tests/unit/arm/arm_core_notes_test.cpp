// ARM core-file notes: the writer and the two readers round-trip, and
// descriptors of other sizes are refused.
#include "arm/arm_test_support.h"
#include "objlib/arm/elf32_arm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace armtest;

// A handle of the given byte order standing in for a core file.
handle_ptr core_handle(const char *fixture)
{
  handle_ptr handle = open_object(fixture);
  if (handle) {
    // The fixture is an ordinary object file and has no core data, so a zeroed record is attached
    // for the readers to fill in. It is allocated on the handle and not freed separately.
    auto *info = static_cast<elf_core_info *>(oxl_handle_alloc_zeroed(handle.get(), sizeof(elf_core_info)));
    oxl_elf_data(handle.get())->core_info = info;
  }
  return handle;
}

// The one note in a buffer the writer made, as the core reader hands it on.
elf_note_record note_of(oxl *handle, const char *buf, int size, std::int64_t file_offset)
{
  elf_note_record note{};
  EXPECT_GE(size, 12);
  // The header words are read through the handle's own vector, so the same code handles both byte
  // orders.
  note.namesz = handle->xvec->hdr_get_u32(buf);
  note.descsz = handle->xvec->hdr_get_u32(buf + 4);
  note.type = handle->xvec->hdr_get_u32(buf + 8);
  note.namedata = buf + 12;
  // The descriptor follows the 12-byte header and the name, padded to a multiple of 4. A name size
  // of 5, for example, takes 8 bytes and puts the descriptor at 20.
  const std::uint64_t desc = 12 + ((note.namesz + 3) & ~std::uint64_t{3});
  note.descdata = reinterpret_cast<const unsigned char *>(buf + desc);
  note.descpos = file_offset + static_cast<std::int64_t>(desc);
  // The padded descriptor must end exactly at the size the writer reported, which proves that the
  // buffer holds one note and nothing after it.
  EXPECT_EQ(desc + ((note.descsz + 3) & ~std::uint64_t{3}), static_cast<std::uint64_t>(size));
  return note;
}

// The parameter is the fixture file to open, and through it the byte order of the notes.
class ArmCoreNotes : public ::testing::TestWithParam<const char *> {};

TEST_P(ArmCoreNotes, StatusRoundTrip)
{
  handle_ptr core = core_handle(GetParam());
  ASSERT_TRUE(core);
  unsigned char regs[72];
  for (int i = 0; i < 72; ++i)
    regs[i] = static_cast<unsigned char>(i * 3 + 1);
  int size = 0;
  // The arguments after the note type depend on it: type 1 takes the thread id, the signal and the
  // registers, type 3 the program name and the command line. The null buffer makes the writer
  // start a new one, which the test must release with free.
  char *buf = elf32_arm_write_core_note(core.get(), nullptr, &size, 1, 4242L, 11, regs);
  ASSERT_NE(buf, nullptr);
  elf_note_record note = note_of(core.get(), buf, size, 0x1000);
  EXPECT_EQ(note.type, 1u);
  EXPECT_EQ(note.descsz, 148u);
  EXPECT_STREQ(note.namedata, "CORE");
  // The registers occupy bytes 72 to 143 of the descriptor, leaving 4 bytes behind them to make up
  // 148.
  EXPECT_EQ(std::memcmp(note.descdata + 72, regs, sizeof regs), 0);

  ASSERT_TRUE(elf32_arm_read_status_note(core.get(), &note));
  const elf_core_info *info = oxl_elf_data(core.get())->core_info;
  EXPECT_EQ(info->signal_number, 11);
  EXPECT_EQ(info->thread_id, 4242);
  asection *reg = oxl_find_section(core.get(), ".reg");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 72u);
  // The .reg section refers to the registers by file position. The note was given a file offset of
  // 0x1000, so a reader that ignored descpos would fail here.
  EXPECT_EQ(reg->filepos, note.descpos + 72);

  // A 144-byte status is not an ARM one.
  note.descsz = 144;
  EXPECT_FALSE(elf32_arm_read_status_note(core.get(), &note));
  std::free(buf);
}

// The reader drops one trailing space and no more, so "prog  " keeps its first space and a lone "
// " becomes empty. The command field runs from byte 44 to the end at 124, which gives the limit of
// 80 characters.
TEST_P(ArmCoreNotes, ProcessRoundTrip)
{
  struct { const char *args; const char *command; } cases[] = {
    {"prog -v ", "prog -v"},
    {" ", ""},
    {"prog  ", "prog "},
    {"prog", "prog"},
    {"", ""},
    // 80 characters fill the field without a terminator.
    {"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234",
     "01234567890123456789012345678901234567890123456789012345678901234567890123456789"},
  };
  for (auto c : cases) {
    handle_ptr core = core_handle(GetParam());
    ASSERT_TRUE(core);
    int size = 0;
    char *buf = elf32_arm_write_core_note(core.get(), nullptr, &size, 3, "a-rather-long-program-name", c.args);
    ASSERT_NE(buf, nullptr);
    elf_note_record note = note_of(core.get(), buf, size, 0);
    EXPECT_EQ(note.descsz, 124u);
    ASSERT_TRUE(elf32_arm_read_process_note(core.get(), &note));
    const elf_core_info *info = oxl_elf_data(core.get())->core_info;
    EXPECT_STREQ(info->program_name, "a-rather-long-pr");   // 16 bytes
    EXPECT_STREQ(info->command_line, c.command) << '"' << c.args << '"';
    // A size that does not match is refused even though the note's contents are unchanged.
    note.descsz = 120;
    EXPECT_FALSE(elf32_arm_read_process_note(core.get(), &note));
    std::free(buf);
  }
}

// For a type the writer does not handle it returns null and leaves the size alone, so a caller's
// count stays right.
TEST_P(ArmCoreNotes, OtherTypesWriteNothing)
{
  handle_ptr core = core_handle(GetParam());
  ASSERT_TRUE(core);
  int size = 0;
  EXPECT_EQ(elf32_arm_write_core_note(core.get(), nullptr, &size, 2), nullptr);
  EXPECT_EQ(size, 0);
}

// The readers on descriptors laid out by hand, in the file's byte order.
class ArmCoreNoteReaders : public ::testing::TestWithParam<const char *> {};

// The descriptor is filled without the writer, so a wrong offset that writer and reader shared
// would still be caught here.
TEST_P(ArmCoreNoteReaders, Status)
{
  handle_ptr core = core_handle(GetParam());
  ASSERT_TRUE(core);
  unsigned char desc[148] = {};
  core->xvec->put_16(6, desc + 12);        // signal
  core->xvec->put_32(0x1234, desc + 24);   // thread id
  elf_note_record note{};
  note.descsz = sizeof desc;
  note.descdata = desc;
  // A nonzero position makes the sum visible: 0x200 plus 72 gives 0x248 for the registers.
  note.descpos = 0x200;
  ASSERT_TRUE(elf32_arm_read_status_note(core.get(), &note));
  const elf_core_info *info = oxl_elf_data(core.get())->core_info;
  EXPECT_EQ(info->signal_number, 6);
  EXPECT_EQ(info->thread_id, 0x1234);
  asection *reg = oxl_find_section(core.get(), ".reg");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 72u);
  EXPECT_EQ(reg->filepos, 0x200 + 72);

  // A new handle is used because the first one already has a .reg section, and the point is that a
  // refused note leaves none behind.
  handle_ptr other = core_handle(GetParam());
  note.descsz = 144;
  EXPECT_FALSE(elf32_arm_read_status_note(other.get(), &note));
  EXPECT_EQ(oxl_find_section(other.get(), ".reg"), nullptr);
}

TEST_P(ArmCoreNoteReaders, Process)
{
  struct { const char *args; const char *command; } cases[] = {
    {"prog -v ", "prog -v"}, {" ", ""}, {"prog  ", "prog "}, {"prog", "prog"},
  };
  for (auto c : cases) {
    handle_ptr core = core_handle(GetParam());
    ASSERT_TRUE(core);
    unsigned char desc[124] = {};
    core->xvec->put_32(77, desc + 12);
    // The name takes bytes 28 to 43 and the command line starts right at 44. The reader must stop
    // after 16 bytes, or the command line would run into the name.
    std::memcpy(desc + 28, "sixteen-bytes-nm", 16);   // fills the field: no NUL
    // Only the characters are copied; the zeroed array supplies the terminator.
    std::memcpy(desc + 44, c.args, std::strlen(c.args));
    elf_note_record note{};
    note.descsz = sizeof desc;
    note.descdata = desc;
    ASSERT_TRUE(elf32_arm_read_process_note(core.get(), &note));
    const elf_core_info *info = oxl_elf_data(core.get())->core_info;
    EXPECT_EQ(info->process_id, 77);
    EXPECT_STREQ(info->program_name, "sixteen-bytes-nm");
    EXPECT_STREQ(info->command_line, c.command) << '"' << c.args << '"';
    // One byte too many is refused as well, so the size has to match exactly and is not just a
    // minimum.
    note.descsz = 125;
    EXPECT_FALSE(elf32_arm_read_process_note(core.get(), &note));
  }
}

// Whole core files: detection gives them an ARM vector, and the notes reach
// the ARM readers through the ELF core reader.
TEST(ArmCoreFiles, NotesOfCoreFiles)
{
  for (const char *name : {"core_le", "core_be"}) {
    const std::string path = std::string(OXL_FIXTURES_DIR "/arm/") + name;
    handle_ptr core(oxl_open_for_read(path.c_str(), nullptr));
    ASSERT_TRUE(core);
    ASSERT_TRUE(oxl_recognize_format(core.get(), OXL_KIND_CORE)) << name;
    EXPECT_STREQ(core->xvec->name, std::strcmp(name, "core_le") == 0 ? "elf32-littlearm" : "elf32-bigarm");
    EXPECT_EQ(oxl_core_signal_number(core.get()), 11) << name;
    EXPECT_EQ(oxl_core_process_id(core.get()), 4242) << name;
    EXPECT_STREQ(oxl_core_command_line(core.get()), "sleeper -v") << name;
    asection *reg = oxl_find_section(core.get(), ".reg");
    ASSERT_NE(reg, nullptr) << name;
    EXPECT_EQ(reg->size, 72u);
    unsigned char regs[72];
    ASSERT_TRUE(oxl_fetch_section_contents(core.get(), reg, regs, 0, sizeof regs));
    // The registers are fetched as raw bytes, so the sequence 0 to 71 is the same for either byte
    // order.
    for (int i = 0; i < 72; ++i)
      EXPECT_EQ(regs[i], i) << name;
  }

  // A 144-byte status is not ARM's: no registers come from it.
  const std::string path = std::string(OXL_FIXTURES_DIR "/arm/core_short_status");
  handle_ptr core(oxl_open_for_read(path.c_str(), nullptr));
  ASSERT_TRUE(core);
  ASSERT_TRUE(oxl_recognize_format(core.get(), OXL_KIND_CORE));
  EXPECT_EQ(oxl_find_section(core.get(), ".reg"), nullptr);
  // A refused status note does not spoil the file: it is still recognised as a core, and its
  // process note is read as usual.
  EXPECT_STREQ(oxl_core_command_line(core.get()), "sleeper -v");
}

// The two fixtures are a little-endian and a big-endian object, so each reader test runs once in
// either byte order.
INSTANTIATE_TEST_SUITE_P(ByteOrders, ArmCoreNoteReaders,
                         ::testing::Values("armv7a-none-eabi.o", "armebv7a-none-eabi.o"));

INSTANTIATE_TEST_SUITE_P(ByteOrders, ArmCoreNotes,
                         ::testing::Values("armv7a-none-eabi.o", "armebv7a-none-eabi.o"));

} // namespace
