// The "arch: " note: the machine it names and its refresh on output, which
// rebuilds a note whose new name does not fit instead of writing past it.
#include "arm/arm_test_support.h"
#include "objlib/arm/arm_arch.h"
#include "objlib/arm/elf32_arm.h"
#include "oxl_targets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace armtest;

// What the refresh wrote, by a vector that records instead of writing.
std::vector<oxl_byte> written;
bool record_contents(oxl *, asection *, const void *data, file_ptr offset, oxl_size_type count)
{
  written.assign(static_cast<const oxl_byte *>(data), static_cast<const oxl_byte *>(data) + count);
  return offset == 0;
}

// Reopens the handle as if for update through a recording copy of its
// vector, and gives it back its own vector and direction when it goes: the
// handle is closed after the copy is gone.
struct RecordingVector {
  oxl *handle;
  const oxl_target_ops *own_ops;
  std::uint32_t own_direction;
  oxl_target_ops ops;
  explicit RecordingVector(oxl *h)
      : handle(h), own_ops(h->xvec), own_direction(h->state.direction), ops(*h->xvec)
  {
    ops.write_section_contents = record_contents;
    handle->xvec = &ops;
    handle->state.direction = OXL_ACCESS_BOTH;
    written.clear();
  }
  ~RecordingVector()
  {
    handle->xvec = own_ops;
    handle->state.direction = own_direction;
  }
  RecordingVector(const RecordingVector &) = delete;
  RecordingVector &operator=(const RecordingVector &) = delete;
};

TEST(ArmArchNote, MachineFromNote)
{
  handle_ptr ep = open_object("arch_note_ep9312.o");
  ASSERT_TRUE(ep);
  EXPECT_EQ(oxl_arm_machine_from_note(ep.get(), ".note.gnu.arm.ident"), 6u);
  EXPECT_EQ(oxl_arm_machine_from_note(ep.get(), ".no.such.section"), 0u);
  handle_ptr be = open_object("be_arch_note_ep9312.o");
  ASSERT_TRUE(be);
  EXPECT_EQ(oxl_arm_machine_from_note(be.get(), ".note.gnu.arm.ident"), 6u);
  handle_ptr huge = open_object("arch_note_huge_desc.o");
  ASSERT_TRUE(huge);
  EXPECT_EQ(oxl_arm_machine_from_note(huge.get(), ".note.gnu.arm.ident"), 0u);
  // The note of a file without one refreshes to nothing.
  handle_ptr plain = open_object("armv7a-none-eabi.o");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(oxl_arm_refresh_arch_note(plain.get(), ".note.gnu.arm.ident"));
}

TEST(ArmArchNote, RefreshWritesTheMachinesOwnName)
{
  // "ep9312" reads as armv4t; armv4t is written back under its own name.
  handle_ptr handle = open_object("arch_note_ep9312.o");
  ASSERT_TRUE(handle);
  RecordingVector rv(handle.get());
  oxl_select_arch_mach(handle.get(), OXL_ARCH_ARM, 6);
  EXPECT_TRUE(oxl_arm_refresh_arch_note(handle.get(), ".note.gnu.arm.ident"));
  ASSERT_EQ(written.size(), 28u);
  EXPECT_EQ(std::memcmp(written.data() + 20, "armv4t\0\0", 8), 0);

  // A note that already names the machine is left alone.
  handle_ptr same = open_object("arch_note_short_name.o");
  ASSERT_TRUE(same);
  RecordingVector rv2(same.get());
  oxl_select_arch_mach(same.get(), OXL_ARCH_ARM, 6);
  EXPECT_TRUE(oxl_arm_refresh_arch_note(same.get(), ".note.gnu.arm.ident"));
  EXPECT_TRUE(written.empty());
}

TEST(ArmArchNote, RefreshRewritesShorterNameInPlace)
{
  handle_ptr handle = open_object("arch_note_ep9312.o");
  ASSERT_TRUE(handle);
  RecordingVector rv(handle.get());
  oxl_select_arch_mach(handle.get(), OXL_ARCH_ARM, 10);   // "XScale" fits the 8-byte description
  MessageCapture mc;
  EXPECT_TRUE(oxl_arm_refresh_arch_note(handle.get(), ".note.gnu.arm.ident"));
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(written.size(), 28u);
  EXPECT_EQ(oxl_load_le32(written.data() + 4), 8u);
  EXPECT_EQ(std::memcmp(written.data() + 20, "XScale\0\0", 8), 0);
}

TEST(ArmArchNote, RefreshRebuildsNoteThatIsTooSmall)
{
  // The description holds "armv4t" and its NUL (7 bytes); machine 23 is
  // written as "unknown", 8 bytes with its NUL.
  handle_ptr handle = open_object("arch_note_short_name.o");
  ASSERT_TRUE(handle);
  asection *sec = oxl_find_section(handle.get(), ".note.gnu.arm.ident");
  ASSERT_NE(sec, nullptr);
  ASSERT_EQ(sec->size, 28u);
  RecordingVector rv(handle.get());
  oxl_select_arch_mach(handle.get(), OXL_ARCH_ARM, 23);
  MessageCapture mc;
  EXPECT_TRUE(oxl_arm_refresh_arch_note(handle.get(), ".note.gnu.arm.ident"));
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(written.size(), 28u);
  EXPECT_EQ(oxl_load_le32(written.data()), 8u);
  EXPECT_EQ(oxl_load_le32(written.data() + 4), 8u);     // the description grew to hold the name
  EXPECT_EQ(std::memcmp(written.data() + 12, "arch: \0\0", 8), 0);
  EXPECT_EQ(std::memcmp(written.data() + 20, "unknown\0", 8), 0);
  EXPECT_EQ(sec->size, 28u);

  // Machine 13 needs "iWMMXt2" (8 bytes): the same rebuild.
  handle_ptr again = open_object("arch_note_short_name.o");
  ASSERT_TRUE(again);
  RecordingVector rv2(again.get());
  oxl_select_arch_mach(again.get(), OXL_ARCH_ARM, 13);
  EXPECT_TRUE(oxl_arm_refresh_arch_note(again.get(), ".note.gnu.arm.ident"));
  ASSERT_EQ(written.size(), 28u);
  EXPECT_EQ(std::memcmp(written.data() + 20, "iWMMXt2\0", 8), 0);
}

TEST(ArmArchNote, RefreshGrowsTheSectionForALongerName)
{
  // A 6-byte description ("armv5" and its NUL) in a 26-byte section: the
  // 7-character names need a rebuilt note of 28 bytes, whose description is
  // the name padded to a word.  Nothing is written in place past the end.
  const struct {
    std::uint64_t machine;
    const char name[8];
  } cases[] = {{13, "iWMMXt2"}, {9, "armv5te"}, {23, "unknown"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    handle_ptr handle = open_object("arch_note_unpadded.o");
    ASSERT_TRUE(handle);
    asection *sec = oxl_find_section(handle.get(), ".note.gnu.arm.ident");
    ASSERT_NE(sec, nullptr);
    ASSERT_EQ(sec->size, 26u);
    EXPECT_EQ(oxl_arm_machine_from_note(handle.get(), ".note.gnu.arm.ident"), 7u);
    RecordingVector rv(handle.get());
    oxl_select_arch_mach(handle.get(), OXL_ARCH_ARM, c.machine);
    MessageCapture mc;
    EXPECT_TRUE(oxl_arm_refresh_arch_note(handle.get(), ".note.gnu.arm.ident"));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(sec->size, 28u);
    ASSERT_EQ(written.size(), 28u);
    EXPECT_EQ(oxl_load_le32(written.data()), 8u);
    EXPECT_EQ(oxl_load_le32(written.data() + 4), 8u);
    EXPECT_EQ(oxl_load_le32(written.data() + 8), 1u);
    EXPECT_EQ(std::memcmp(written.data() + 12, "arch: \0\0", 8), 0);
    EXPECT_EQ(std::memcmp(written.data() + 20, c.name, 8), 0);
  }

  // A name that fits the 6 bytes is written in place; the size stays.
  handle_ptr fits = open_object("arch_note_unpadded.o");
  ASSERT_TRUE(fits);
  RecordingVector rv(fits.get());
  oxl_select_arch_mach(fits.get(), OXL_ARCH_ARM, 5);
  EXPECT_TRUE(oxl_arm_refresh_arch_note(fits.get(), ".note.gnu.arm.ident"));
  ASSERT_EQ(written.size(), 26u);
  EXPECT_EQ(oxl_load_le32(written.data() + 4), 6u);
  EXPECT_EQ(std::memcmp(written.data() + 20, "armv4\0", 6), 0);
  EXPECT_EQ(oxl_find_section(fits.get(), ".note.gnu.arm.ident")->size, 26u);
}

TEST(ArmArchNote, RefreshFailureIsReportedAndLeavesTheSection)
{
  handle_ptr handle = open_object("arch_note_short_name.o");
  ASSERT_TRUE(handle);
  asection *sec = oxl_find_section(handle.get(), ".note.gnu.arm.ident");
  ASSERT_NE(sec, nullptr);
  oxl_select_arch_mach(handle.get(), OXL_ARCH_ARM, 23);
  MessageCapture mc;
  // A handle only read cannot take the new contents.
  EXPECT_FALSE(oxl_arm_refresh_arch_note(handle.get(), ".note.gnu.arm.ident"));
  EXPECT_EQ(messages, std::vector<std::string>{"warning: unable to update contents of .note.gnu.arm.ident "
                                               "section in " + fixture("arch_note_short_name.o")});
  EXPECT_EQ(sec->size, 28u);
}

TEST(ArmArchNote, HostileNoteIsRefused)
{
  handle_ptr handle = open_object("arch_note_huge_desc.o");
  ASSERT_TRUE(handle);
  RecordingVector rv(handle.get());
  oxl_select_arch_mach(handle.get(), OXL_ARCH_ARM, 10);
  EXPECT_FALSE(oxl_arm_refresh_arch_note(handle.get(), ".note.gnu.arm.ident"));
  EXPECT_TRUE(written.empty());
}

} // namespace
