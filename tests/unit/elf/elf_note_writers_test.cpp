// Core-file note writers: the exact bytes of an appended note, and every
// register writer's note read back through the core-note walker into the
// pseudo-section of the same name; process notes through the back end's
// hook and the Linux layouts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elf/elf_test_support.h"
#include "objlib/elf/elf_core.h"

namespace {

using elftest::Handle;

// A heap note buffer freed when the test lets go of it.
struct NoteBuffer {
  // Owned by this object and passed through the writers as b.data = writer(h, b.data, &b.size,
  // ...), since growing may move the block. A call expected to fail while keeping the block must
  // not be assigned here, or its null result would lose the only pointer to it. The object must
  // not be copied either, because both copies would free the same block.
  char *data = nullptr;
  // An int because the writers take the count by int pointer; they read it as the place to append
  // and advance it.
  int size = 0;
  ~NoteBuffer() { std::free(data); }
  // Copies the bytes out, so a snapshot taken before a call can be compared with the buffer
  // afterwards. An untouched buffer gives an empty vector.
  std::vector<unsigned char> bytes() const { return {data, data + size}; }
};

// Gives an empty handle both when the file cannot be opened and when it is not recognised as a
// core file, so callers need a single check.
Handle open_core(const char *name) {
  Handle h(oxl_open_for_read((std::string(OXL_FIXTURES_DIR) + "/arm/" + name).c_str(), nullptr));
  if (h && !oxl_recognize_format(h.get(), OXL_KIND_CORE)) h.reset();
  return h;
}

// An i386 object opened under the generic little-endian target, which puts the generic back end in
// charge and not one for the processor.
Handle generic_object() { return elftest::open_object(elftest::fixture("i386.o"), "elf32-little"); }

// The first note takes 28 bytes: three header words (12), "CORE" with its NUL padded from 5 to 8,
// and the descriptor padded from 5 to 8. The header keeps the unpadded lengths, 5 and 5.
TEST(ElfNoteAppend, ExactBytes) {
  Handle h = generic_object();
  ASSERT_TRUE(h);
  NoteBuffer b;
  b.data = elf_write_note_reg2(h.get(), b.data, &b.size, "\1\2\3\4\5", 5);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.bytes(), (std::vector<unsigned char>{5, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 'C', 'O', 'R', 'E',
                                                   0, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
  // A second note goes after the first; no name gives namesz 0.
  b.data = elf_note_append(h.get(), b.data, &b.size, nullptr, 7, "ab", 2);
  ASSERT_NE(b.data, nullptr);
  // The second note has 12 header bytes, no name bytes at all, and a 2-byte descriptor padded to
  // 4, which makes 16.
  EXPECT_EQ(b.size, 28 + 16);
  EXPECT_EQ(std::vector<unsigned char>(b.data + 28, b.data + 44),
            (std::vector<unsigned char>{0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 'a', 'b', 0, 0}));
}

// The header words follow the byte order of the handle: type 1024, or 0x400, is stored as 0, 0, 4,
// 0. Name and descriptor are plain bytes and keep their order. The name length 6 counts the NUL of
// "LINUX" and is padded to 8.
TEST(ElfNoteAppend, BigEndianHeaderWords) {
  Handle h = elftest::open_object(std::string(OXL_FIXTURES_DIR) + "/arm/armebv7a-none-eabi.o", nullptr);
  ASSERT_TRUE(h);
  NoteBuffer b;
  b.data = elf_write_note_reg_arm_vfp(h.get(), b.data, &b.size, "x", 1);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.bytes(), (std::vector<unsigned char>{0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 4, 0, 'L', 'I', 'N', 'U', 'X', 0,
                                                   0, 0, 'x', 0, 0, 0}));
}

TEST(ElfNoteAppend, RefusedGrowthKeepsTheBuffer) {
  Handle h = generic_object();
  NoteBuffer b;
  b.data = elf_note_append(h.get(), b.data, &b.size, "CORE", 1, "abcd", 4);
  ASSERT_NE(b.data, nullptr);
  const std::vector<unsigned char> before = b.bytes();
  // A note with this name and descriptor needs 12 + 8 + 4 = 24 bytes, which no longer fits in an
  // int on top of INT_MAX - 8. The count is far larger than the real block, so the refusal has to
  // come before the block is touched.
  int count = INT_MAX - 8;
  // Cleared first so that the error read below can only come from the refused call.
  oxl_clear_thread_error();
  EXPECT_EQ(elf_note_append(h.get(), b.data, &count, "CORE", 1, "abcd", 4), nullptr);
  EXPECT_EQ(count, INT_MAX - 8);
  EXPECT_EQ(oxl_last_error(), OXL_E_OUT_OF_MEMORY);
  // A negative count and a negative descriptor length are refused in the same way, again without
  // the block being freed or changed.
  int negative = -1;
  EXPECT_EQ(elf_note_append(h.get(), b.data, &negative, "CORE", 1, "abcd", 4), nullptr);
  EXPECT_EQ(elf_note_append(h.get(), b.data, &b.size, "CORE", 1, "abcd", -4), nullptr);
  EXPECT_EQ(b.bytes(), before);
}

using register_writer = char *(*)(oxl *, char *, int *, const void *, int);

// One writer with the note it should give. The section name serves twice: as the pseudo-section
// the reader must make, and as the key under which elf_write_register_note must find the same
// writer. Owner and type are what the note header must carry.
struct RegisterCase {
  register_writer writer;
  const char *section;
  const char *owner;
  unsigned type;
};

// A new writer is covered by adding a row. The test expects writing by name to work for each row
// except .note.linuxcore.file, which it singles out by its name.
const RegisterCase kRegisterCases[] = {
    {elf_write_note_reg2, ".reg2", "CORE", 2},
    {elf_write_note_reg_xfp, ".reg-xfp", "LINUX", 0x46E62B7F},
    {elf_write_note_reg_xstate, ".reg-xstate", "LINUX", 514},
    {elf_write_note_reg_x86_segbases, ".reg-x86-segbases", "FreeBSD", 512},
    {elf_write_note_reg_ppc_vmx, ".reg-ppc-vmx", "LINUX", 256},
    {elf_write_note_reg_ppc_vsx, ".reg-ppc-vsx", "LINUX", 258},
    {elf_write_note_reg_ppc_tar, ".reg-ppc-tar", "LINUX", 259},
    {elf_write_note_reg_ppc_ppr, ".reg-ppc-ppr", "LINUX", 260},
    {elf_write_note_reg_ppc_dscr, ".reg-ppc-dscr", "LINUX", 261},
    {elf_write_note_reg_ppc_ebb, ".reg-ppc-ebb", "LINUX", 262},
    {elf_write_note_reg_ppc_pmu, ".reg-ppc-pmu", "LINUX", 263},
    {elf_write_note_reg_ppc_tm_cgpr, ".reg-ppc-tm-cgpr", "LINUX", 264},
    {elf_write_note_reg_ppc_tm_cfpr, ".reg-ppc-tm-cfpr", "LINUX", 265},
    {elf_write_note_reg_ppc_tm_cvmx, ".reg-ppc-tm-cvmx", "LINUX", 266},
    {elf_write_note_reg_ppc_tm_cvsx, ".reg-ppc-tm-cvsx", "LINUX", 267},
    {elf_write_note_reg_ppc_tm_spr, ".reg-ppc-tm-spr", "LINUX", 268},
    {elf_write_note_reg_ppc_tm_ctar, ".reg-ppc-tm-ctar", "LINUX", 269},
    {elf_write_note_reg_ppc_tm_cppr, ".reg-ppc-tm-cppr", "LINUX", 270},
    {elf_write_note_reg_ppc_tm_cdscr, ".reg-ppc-tm-cdscr", "LINUX", 271},
    {elf_write_note_reg_s390_timer, ".reg-s390-timer", "LINUX", 769},
    {elf_write_note_reg_s390_todcmp, ".reg-s390-todcmp", "LINUX", 770},
    {elf_write_note_reg_s390_todpreg, ".reg-s390-todpreg", "LINUX", 771},
    {elf_write_note_reg_s390_ctrs, ".reg-s390-ctrs", "LINUX", 772},
    {elf_write_note_reg_s390_prefix, ".reg-s390-prefix", "LINUX", 773},
    {elf_write_note_reg_s390_last_break, ".reg-s390-last-break", "LINUX", 774},
    {elf_write_note_reg_s390_system_call, ".reg-s390-system-call", "LINUX", 775},
    {elf_write_note_reg_s390_tdb, ".reg-s390-tdb", "LINUX", 776},
    {elf_write_note_reg_s390_vxrs_low, ".reg-s390-vxrs-low", "LINUX", 777},
    {elf_write_note_reg_s390_vxrs_high, ".reg-s390-vxrs-high", "LINUX", 778},
    {elf_write_note_reg_s390_gs_cb, ".reg-s390-gs-cb", "LINUX", 779},
    {elf_write_note_reg_s390_gs_bc, ".reg-s390-gs-bc", "LINUX", 780},
    {elf_write_note_reg_arm_vfp, ".reg-arm-vfp", "LINUX", 1024},
    {elf_write_note_reg_aarch_tls, ".reg-aarch-tls", "LINUX", 1025},
    {elf_write_note_reg_aarch_hw_break, ".reg-aarch-hw-break", "LINUX", 1026},
    {elf_write_note_reg_aarch_hw_watch, ".reg-aarch-hw-watch", "LINUX", 1027},
    {elf_write_note_reg_aarch_sve, ".reg-aarch-sve", "LINUX", 1029},
    {elf_write_note_reg_aarch_pauth, ".reg-aarch-pauth", "LINUX", 1030},
    {elf_write_note_reg_aarch_mte, ".reg-aarch-mte", "LINUX", 1033},
    {elf_write_note_reg_aarch_ssve, ".reg-aarch-ssve", "LINUX", 1035},
    {elf_write_note_reg_aarch_za, ".reg-aarch-za", "LINUX", 1036},
    {elf_write_note_reg_aarch_zt, ".reg-aarch-zt", "LINUX", 1037},
    {elf_write_note_reg_arc_v2, ".reg-arc-v2", "LINUX", 1536},
    {elf_write_note_reg_loongarch_cpucfg, ".reg-loongarch-cpucfg", "LINUX", 2560},
    {elf_write_note_reg_loongarch_lbt, ".reg-loongarch-lbt", "LINUX", 2564},
    {elf_write_note_reg_loongarch_lsx, ".reg-loongarch-lsx", "LINUX", 2562},
    {elf_write_note_reg_loongarch_lasx, ".reg-loongarch-lasx", "LINUX", 2563},
    {elf_write_note_reg_riscv_csr, ".reg-riscv-csr", "GDB", 2304},
    {elf_write_note_gdb_tdesc, ".gdb-tdesc", "GDB", 0xFF000000},
    {elf_write_note_linuxcore_file, ".note.linuxcore.file", "CORE", 0x46494C45},
};

// Each writer's note, walked as a core file's PT_NOTE at file offset 0x400,
// makes its pseudo-section over the descriptor; by name the same note.
TEST(ElfRegisterNotes, ReadBackByTheCoreReader) {
  // Six bytes is not a multiple of 4, so the note gets two bytes of padding while the section must
  // still report a size of 6.
  const unsigned char data[6] = {9, 8, 7, 6, 5, 4};
  for (const RegisterCase &c : kRegisterCases) {
    SCOPED_TRACE(c.section);
    // A fresh handle for each row, so a section found below cannot be left from an earlier row.
    Handle core = open_core("core_le");
    ASSERT_TRUE(core);
    NoteBuffer b;
    b.data = c.writer(core.get(), b.data, &b.size, data, sizeof data);
    ASSERT_NE(b.data, nullptr);
    // The stored name length counts the terminating NUL: 5 for "CORE", 6 for "LINUX", 4 for "GDB".
    std::size_t namesz = std::strlen(c.owner) + 1;
    EXPECT_EQ(elftest::get32le(b.bytes(), 0), namesz);
    EXPECT_EQ(elftest::get32le(b.bytes(), 8), c.type);
    EXPECT_STREQ(b.data + 12, c.owner);
    ASSERT_TRUE(elf_walk_note_buffer(core.get(), reinterpret_cast<unsigned char *>(b.data),
                                     static_cast<std::uint64_t>(b.size), 0x400, 4));
    asection *sec = oxl_find_section(core.get(), c.section);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->size, sizeof data);
    // The descriptor starts after the 12 header bytes and the name rounded up to 4. For "LINUX"
    // the 6 becomes 8 and the position is 0x414; for "GDB" the 4 stays and it is 0x410.
    EXPECT_EQ(sec->filepos, static_cast<file_ptr>(0x400 + 12 + ((namesz + 3) & ~std::size_t{3})));

    NoteBuffer by_name;
    by_name.data = elf_write_register_note(core.get(), by_name.data, &by_name.size, c.section, data, sizeof data);
    // This note has a writer but no entry by name. The refused call leaves the count at 0, and as
    // the buffer was null to begin with, nothing is lost by assigning the result.
    if (std::strcmp(c.section, ".note.linuxcore.file") == 0) {
      EXPECT_EQ(by_name.data, nullptr);
      EXPECT_EQ(by_name.size, 0);
    } else {
      ASSERT_NE(by_name.data, nullptr);
      EXPECT_EQ(by_name.bytes(), b.bytes());
    }
  }
}

// The reverse of the table above: this section name is reached through elf_write_register_note.
// Names it does not know, the empty one included, give null and leave the existing note as it was,
// so the results are compared and not assigned to the buffer.
TEST(ElfRegisterNotes, ByNameOnly) {
  Handle core = open_core("core_le");
  ASSERT_TRUE(core);
  NoteBuffer b;
  b.data = elf_write_register_note(core.get(), b.data, &b.size, ".reg-s390-high-gprs", "abcd", 4);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(elftest::get32le(b.bytes(), 8), 768u);
  EXPECT_STREQ(b.data + 12, "LINUX");
  const std::vector<unsigned char> before = b.bytes();
  for (const char *name : {".reg", ".note.linuxcore.siginfo", ".reg-unknown", ""})
    EXPECT_EQ(elf_write_register_note(core.get(), b.data, &b.size, name, "abcd", 4), nullptr) << name;
  EXPECT_EQ(b.bytes(), before);
}

// The ARM hook's status and process notes, in both byte orders, read back
// through the walker by the ARM readers.
TEST(ElfCoreProcessNotes, ThroughTheBackEnd) {
  for (const char *name : {"core_le", "core_be"}) {
    SCOPED_TRACE(name);
    Handle core = open_core(name);
    ASSERT_TRUE(core);
    unsigned char regs[72];
    // The values run from 200 down to 129, all different, so a shifted or reordered copy would
    // show up in the comparison at the end.
    for (int i = 0; i < 72; i++) regs[i] = static_cast<unsigned char>(200 - i);
    NoteBuffer b;
    b.data = elf_write_core_status_note(core.get(), b.data, &b.size, 31337, 6, regs);
    ASSERT_NE(b.data, nullptr);
    // Appended to the same buffer, so one walk reads both notes. The blank at the end of the
    // command line is there to be dropped: it reads back as "writer --all".
    b.data = elf_write_core_process_info_note(core.get(), b.data, &b.size, "writer", "writer --all ");
    ASSERT_NE(b.data, nullptr);
    // Each note is 12 header bytes, 8 for the padded "CORE" and its descriptor: 148 for the
    // status, 124 for the process information, 312 bytes together.
    EXPECT_EQ(b.size, (12 + 8 + 148) + (12 + 8 + 124));
    // Cleared before the walk, so that the values checked afterwards come from the notes just
    // written and not from the fixture's own.
    elf_core_info *info = elf_data(core.get())->core_info;
    *info = {};
    ASSERT_TRUE(elf_walk_note_buffer(core.get(), reinterpret_cast<unsigned char *>(b.data),
                                     static_cast<std::uint64_t>(b.size), 0x1000, 4));
    EXPECT_EQ(info->signal_number, 6);
    EXPECT_EQ(info->thread_id, 31337);
    EXPECT_STREQ(info->program_name, "writer");
    EXPECT_STREQ(info->command_line, "writer --all");
    // The register section carries the thread id in its name, so finding it also shows that the id
    // was read before the section was made.
    asection *reg = oxl_find_section(core.get(), ".reg/31337");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->size, 72u);
    // The walk was told the buffer lies at file offset 0x1000. The descriptor begins 20 bytes in,
    // and the registers lie 72 bytes into the descriptor, with 4 more bytes after them: 72 + 72 +
    // 4 = 148.
    EXPECT_EQ(reg->filepos, 0x1000 + 20 + 72);
    EXPECT_EQ(std::memcmp(b.data + 20 + 72, regs, sizeof regs), 0);
  }
}

// The generic back end has no hook: the writers fail and free the buffer
// (a sanitized build reports a leak otherwise).
TEST(ElfCoreProcessNotes, NoHookFreesTheBuffer) {
  Handle h = generic_object();
  int size = 0;
  // Held as a plain pointer, because the failing writer below frees it and a NoteBuffer would free
  // it a second time. In this the process writers differ from elf_note_append, which leaves the
  // block to its caller when it refuses.
  char *buf = elf_note_append(h.get(), nullptr, &size, "CORE", 2, "abcd", 4);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(elf_write_core_process_info_note(h.get(), buf, &size, "p", "a"), nullptr);
  // The first buffer is gone after the failed call, so the second writer needs a new one.
  buf = elf_note_append(h.get(), nullptr, &size, "CORE", 2, "abcd", 4);
  EXPECT_EQ(elf_write_core_status_note(h.get(), buf, &size, 1, 2, "x"), nullptr);
}

elf_linux_process_info sample_info(const char *fname) {
  elf_linux_process_info info{};
  info.pr_state = 1;
  info.pr_sname = 'S';
  info.pr_zomb = 0;
  info.pr_nice = -5;
  // All eight bytes differ, which makes the byte order visible and shows which half the 32-bit
  // layout keeps.
  info.pr_flag = 0x0102030405060708ull;
  info.pr_uid = 1000;
  info.pr_gid = 100;
  info.pr_pid = 4242;
  info.pr_ppid = 1;
  info.pr_pgrp = 4240;
  info.pr_sid = 4200;
  // snprintf cuts the text to fit and always ends it with a NUL. The 16-character name of the
  // layout test therefore arrives whole only because the field in this structure has room for a
  // 17th byte, unlike the one in the note.
  std::snprintf(info.pr_fname, sizeof info.pr_fname, "%s", fname);
  std::snprintf(info.pr_psargs, sizeof info.pr_psargs, "%s", "prog -x");
  return info;
}

// The four layouts: ARM's 32-bit one has 16-bit ids, the generic back end's
// 32-bit ids; neither uses 16-bit ids for the 64-bit layout.
TEST(ElfLinuxProcessInfo, Layouts) {
  Handle arm = elftest::open_object(std::string(OXL_FIXTURES_DIR) + "/arm/armv7a-none-eabi.o", nullptr);
  Handle generic = generic_object();
  ASSERT_TRUE(arm && generic);
  // whole is the size of the entire note; the other numbers, apart from id_size, are offsets
  // within its descriptor, which starts 20 bytes into the note. For narrow ARM: two 2-byte ids at
  // 8 and 10, four 4-byte ids from 12, a 16-byte name at 28, and 80 bytes of arguments from 44 to
  // 124; 124 + 20 = 144.
  struct Case {
    oxl *h;
    bool wide;
    unsigned whole, flag, uid, gid, id_size, pid, fname, psargs;
  } cases[] = {
      {arm.get(), false, 144, 4, 8, 10, 2, 12, 28, 44},
      {generic.get(), false, 148, 4, 8, 12, 4, 16, 32, 48},
      {arm.get(), true, 156, 8, 16, 20, 4, 24, 40, 56},
      {generic.get(), true, 156, 8, 16, 20, 4, 24, 40, 56},
  };
  const elf_linux_process_info info = sample_info("exactly16chars!!");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.whole) + (c.wide ? " wide" : ""));
    NoteBuffer b;
    b.data = c.wide ? elf_write_linux_process_info64(c.h, b.data, &b.size, &info)
                    : elf_write_linux_process_info32(c.h, b.data, &b.size, &info);
    ASSERT_NE(b.data, nullptr);
    // Fatal on a mismatch, because the checks below index into the bytes at fixed offsets.
    ASSERT_EQ(b.size, static_cast<int>(c.whole));
    std::vector<unsigned char> v = b.bytes();
    EXPECT_EQ(elftest::get32le(v, 0), 5u);
    EXPECT_EQ(elftest::get32le(v, 4), c.whole - 20);
    EXPECT_EQ(elftest::get32le(v, 8), 3u);
    const unsigned char *d = v.data() + 20;
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 'S');
    EXPECT_EQ(static_cast<signed char>(d[3]), -5);
    // The wide layout aligns the flag to 8 bytes, leaving a gap after the four single-byte fields,
    // and stores it as a low word followed by a high word. The narrow one has room for the low
    // word alone.
    if (c.wide) {
      EXPECT_EQ(elftest::get32le(v, 20 + 4), 0u);  // padding
      EXPECT_EQ(elftest::get32le(v, 20 + c.flag), 0x05060708u);
      EXPECT_EQ(elftest::get32le(v, 20 + c.flag + 4), 0x01020304u);
    } else {
      EXPECT_EQ(elftest::get32le(v, 20 + c.flag), 0x05060708u);
    }
    if (c.id_size == 2) {
      // The shift binds tighter than the or, so this joins the low and the high byte: 0xe8 | 0x03
      // << 8 is 1000.
      EXPECT_EQ(d[c.uid] | d[c.uid + 1] << 8, 1000);
      EXPECT_EQ(d[c.gid] | d[c.gid + 1] << 8, 100);
    } else {
      EXPECT_EQ(elftest::get32le(v, 20 + c.uid), 1000u);
      EXPECT_EQ(elftest::get32le(v, 20 + c.gid), 100u);
    }
    // Process, parent, group and session ids follow one another as 4-byte words, whatever the
    // width of the user and group ids.
    EXPECT_EQ(elftest::get32le(v, 20 + c.pid), 4242u);
    EXPECT_EQ(elftest::get32le(v, 20 + c.pid + 4), 1u);
    EXPECT_EQ(elftest::get32le(v, 20 + c.pid + 8), 4240u);
    EXPECT_EQ(elftest::get32le(v, 20 + c.pid + 12), 4200u);
    // Sixteen characters fill the field without a NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + c.fname), 16), "exactly16chars!!");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + c.psargs)), "prog -x");
    // The 80-byte argument field ends the descriptor, so nothing may follow it.
    EXPECT_EQ(c.psargs + 80, c.whole - 20);
  }
}

// ARM's 16-bit-id layout is the descriptor the ARM process-note reader
// reads.
TEST(ElfLinuxProcessInfo, ReadBackOnArm) {
  // The layout test reads little-endian notes; this handle takes the 32-bit layout through the
  // other byte order.
  Handle core = open_core("core_be");
  ASSERT_TRUE(core);
  elf_linux_process_info info = sample_info("short");
  NoteBuffer b;
  b.data = elf_write_linux_process_info32(core.get(), b.data, &b.size, &info);
  ASSERT_NE(b.data, nullptr);
  // Emptied so that the fixture's own process data cannot satisfy the checks.
  elf_core_info *ci = elf_data(core.get())->core_info;
  *ci = {};
  ASSERT_TRUE(elf_walk_note_buffer(core.get(), reinterpret_cast<unsigned char *>(b.data),
                                   static_cast<std::uint64_t>(b.size), 0, 4));
  EXPECT_EQ(ci->process_id, 4242);
  EXPECT_STREQ(ci->program_name, "short");
  EXPECT_STREQ(ci->command_line, "prog -x");
}

}  // namespace
