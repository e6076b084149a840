// ELF core files: recognition, the facts the note readers record, the
// pseudo-sections they make (FreeBSD, Linux, ARM, "CORE" layouts, NetBSD,
// OpenBSD, QNX, SPU, win32pstatus), program matching, the build-id search
// and images read from memory. Core files are tests/fixtures/corefile
// (make_cores.py); single notes are fed to the readers from byte arrays.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "objlib/elf/elf_core.h"
#include "core/owned_handle.h"
#include "oxl.h"

namespace {

std::string core_file(const char *name) {
  // The directory macro is joined to the text by the compiler, so it has to expand to a string
  // literal.
  std::string path = OXL_FIXTURES_DIR "/corefile/";
  path += name;
  return path;
}

std::vector<std::string> &messages() {
  static std::vector<std::string> m;
  return m;
}

// Matches the library's handler type, which carries no context, so the text goes to the shared
// list. Formatting is by the standard vsnprintf: messages are cut at 511 characters, and the
// library's own %pA and %pB would not print names here.
void keep_message(const char *format, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, ap);
  messages().emplace_back(buf);
}

using Handle = oxltest::OpenFile;

const asection *section(oxl *h, const char *name) { return oxl_find_section(h, name); }

// Returns the live record that the note readers fill, so tests can both check its fields and
// preset them.
elf_core_info *info(oxl *h) { return elf_data(h)->core_info; }

// A note over a descriptor held by the test; its file position is made up.
struct Note {
  // The record points into the vector and the string beside it, so a Note must stay where it was
  // built: a copy's record would still point into the first object. The name size counts the
  // terminating NUL, so "CORE" gives 5.
  std::vector<unsigned char> desc;
  std::string owner;
  elf_note_record rec{};
  Note(const std::string &name, std::uint64_t type, std::size_t size, file_ptr pos = 1000)
      : desc(size), owner(name) {
    rec.namesz = owner.size() + 1;
    rec.namedata = owner.c_str();
    rec.type = type;
    rec.descsz = size;
    rec.descdata = desc.data();
    rec.descpos = pos;
  }
  // Writes in the host's byte order with no bounds check. The values read back as written because
  // the handles are little-endian and the host is taken to be so too; the offset plus four must
  // lie within the descriptor.
  void put32(std::size_t at, std::uint32_t v) { std::memcpy(&desc[at], &v, 4); }
  void put16(std::size_t at, std::uint16_t v) { std::memcpy(&desc[at], &v, 2); }
  // Copies no NUL. The descriptor starts zeroed, so shorter text is still terminated, while text
  // that fills its field runs straight into the next one.
  void put_text(std::size_t at, const char *text) { std::memcpy(&desc[at], text, std::strlen(text)); }
};

// A core with no notes, ready for notes fed by hand.
struct FreshCore : Handle {
  // Recognition has to come first, as it sets up the core record that the readers write to and the
  // tests access through info().
  FreshCore() : Handle(core_file("plain.core"), "elf32-little") {
    EXPECT_TRUE(oxl_recognize_format(h, OXL_KIND_CORE));
  }
};

TEST(CoreRecognition, FreeBsdCoreFacts) {
  Handle c(core_file("freebsd.core"));
  ASSERT_TRUE(oxl_recognize_format(c.h, OXL_KIND_CORE));
  EXPECT_STREQ(oxl_core_command_line(c.h), "crasher -v --fast");
  EXPECT_STREQ(info(c.h)->program_name, "crasher");
  EXPECT_EQ(oxl_core_process_id(c.h), 4242);
  // Thread 100's status comes first and gives the signal.
  EXPECT_EQ(oxl_core_signal_number(c.h), 11);
  // The thread id follows the last status read, while the signal and the plain ".reg" section stay
  // with the first thread.
  EXPECT_EQ(info(c.h)->thread_id, 101);
  const asection *first = section(c.h, ".reg/100");
  const asection *plain = section(c.h, ".reg");
  const asection *second = section(c.h, ".reg/101");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(plain->filepos, first->filepos);
  EXPECT_EQ(plain->size, 72u);
  EXPECT_NE(second->filepos, first->filepos);
  EXPECT_EQ(plain->flags, SEC_FILE_CONTENTS);
  const asection *auxv = section(c.h, ".auxv");
  ASSERT_NE(auxv, nullptr);
  EXPECT_EQ(auxv->size, 16u);
  EXPECT_EQ(auxv->alignment_power, 2u);
}

TEST(CoreRecognition, BigEndianCoreReadsItsFieldsInItsOrder) {
  Handle c(core_file("freebsd-be.core"));
  ASSERT_TRUE(oxl_recognize_format(c.h, OXL_KIND_CORE));
  EXPECT_EQ(c.h->xvec->byteorder, OXL_ENDIAN_BIG);
  EXPECT_EQ(oxl_core_process_id(c.h), 4242);
  EXPECT_EQ(oxl_core_signal_number(c.h), 11);
}

TEST(CoreRecognition, ArmLinuxNotesGoThroughTheArmHooks) {
  Handle c(core_file("linux-arm.core"));
  ASSERT_TRUE(oxl_recognize_format(c.h, OXL_KIND_CORE));
  EXPECT_STREQ(c.h->xvec->name, "elf32-littlearm");
  // The blank after the last argument is dropped.
  EXPECT_STREQ(oxl_core_command_line(c.h), "/usr/bin/sleeper 30");
  EXPECT_STREQ(info(c.h)->program_name, "sleeper");
  EXPECT_EQ(oxl_core_process_id(c.h), 3131);
  EXPECT_EQ(oxl_core_signal_number(c.h), 11);
  const asection *reg = section(c.h, ".reg/3131");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 72u);
  // The fixture's register bytes count up from 0 to 71, so a section placed even one byte off
  // would fail at once.
  oxl_byte regs[72];
  ASSERT_TRUE(oxl_fetch_section_contents(c.h, const_cast<asection *>(reg), regs, 0, sizeof regs));
  for (unsigned i = 0; i < sizeof regs; i++) EXPECT_EQ(regs[i], i);
  EXPECT_NE(section(c.h, ".reg-arm-vfp"), nullptr);
}

TEST(CoreRecognition, GenericBackEndLeavesTheArmStatusNoteAlone) {
  // Naming the generic target keeps the ARM back end from being chosen. No process or thread id
  // gets recorded then, which is why the floating-point register section below ends in "/0".
  Handle c(core_file("linux-arm.core"), "elf32-little");
  ASSERT_TRUE(oxl_recognize_format(c.h, OXL_KIND_CORE));
  EXPECT_EQ(section(c.h, ".reg"), nullptr);
  EXPECT_EQ(oxl_core_command_line(c.h), nullptr);
  EXPECT_NE(section(c.h, ".reg-arm-vfp/0"), nullptr);
}

TEST(CoreRecognition, Refusals) {
  struct Row {
    const char *file;
    bool object;
  };
  // 64-bit program headers; an executable; a short auxiliary vector; a
  // register set larger than its note.
  const Row rows[] = {{"wide-phdr.core", false},
                      {"exec-type.core", true},
                      {"short-auxv.core", false},
                      {"big-regset.core", false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    Handle c(core_file(r.file));
    // The same handle is probed twice, so a refused core probe must leave it fit for the object
    // probe. Only the executable passes that second one.
    EXPECT_FALSE(oxl_recognize_format(c.h, OXL_KIND_CORE));
    EXPECT_EQ(oxl_recognize_format(c.h, OXL_KIND_OBJECT), r.object);
  }
  Handle core(core_file("freebsd.core"));
  EXPECT_FALSE(oxl_recognize_format(core.h, OXL_KIND_OBJECT));
}

TEST(CoreMatching, ByProgramNameAfterTheLastSlash) {
  Handle c(core_file("freebsd.core"));
  ASSERT_TRUE(oxl_recognize_format(c.h, OXL_KIND_CORE));
  Handle same(core_file("plain.core"), c.h->xvec->name);
  ASSERT_TRUE(oxl_recognize_format(same.h, OXL_KIND_CORE));
  // Only the handle's name changes, not the file behind it. The part after the last slash,
  // "crasher", is compared with the program name recorded in the core.
  oxl_rename_handle(same.h, "/usr/local/bin/crasher");
  EXPECT_TRUE(elf32_core_matches_program(c.h, same.h));
  oxl_rename_handle(same.h, "/usr/local/bin/other");
  EXPECT_FALSE(elf32_core_matches_program(c.h, same.h));
  Handle other(core_file("plain.core"), "elf32-big");
  // This handle is never recognized, so its target is set by hand. A different target is refused
  // before names could matter, and it leaves an error code behind.
  other.h->xvec = oxl_lookup_target_name("elf32-big");
  EXPECT_FALSE(elf32_core_matches_program(c.h, other.h));
  EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
}

TEST(CoreBuildId, FoundInTheProgramImageOfALoadSegment) {
  Handle c(core_file("buildid.core"));
  ASSERT_TRUE(oxl_recognize_format(c.h, OXL_KIND_CORE));
  // The id is already there after recognition, with no separate call. Checking its size and both
  // end bytes, 0xa0 and 0xa7, catches a wrong start as well as a wrong length.
  ASSERT_NE(c.h->build_id, nullptr);
  ASSERT_EQ(c.h->build_id->size, 8u);
  EXPECT_EQ(oxl_build_id_bytes(c.h->build_id)[0], 0xa0);
  EXPECT_EQ(oxl_build_id_bytes(c.h->build_id)[7], 0xa7);
}

TEST(CoreNotes, CoreOwnerLayoutsBySize) {
  FreshCore c;
  // The descriptor's size selects the layout. In 432 bytes the signal is a 16-bit field at 136,
  // the process id is at 216, the thread id at 308, and the registers fill the rest from 356: 356
  // + 76 = 432.
  Note status("CORE", 1, 432);
  status.put16(136, 6);
  status.put32(216, 55);
  status.put32(308, 56);
  ASSERT_TRUE(elf_read_core_owner_note(c.h, &status.rec));
  EXPECT_EQ(info(c.h)->signal_number, 6);
  EXPECT_EQ(info(c.h)->process_id, 55);
  EXPECT_EQ(info(c.h)->thread_id, 56);
  const asection *reg = section(c.h, ".reg/56");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 76u);
  // A section's file position is the descriptor's position plus the offset within it, here 1000 +
  // 356 = 1356.
  EXPECT_EQ(reg->filepos, 1000 + 356);

  Note psinfo("CORE", 3, 260);
  psinfo.put_text(84, "exactly16bytes!!");   // no NUL: all 16 bytes
  // Starts right where the 16-byte program name ends, 84 + 16 = 100, so a reader that looked for a
  // NUL would run the two texts together.
  psinfo.put_text(100, "prog arg");
  ASSERT_TRUE(elf_read_core_owner_note(c.h, &psinfo.rec));
  EXPECT_STREQ(info(c.h)->program_name, "exactly16bytes!!");
  EXPECT_STREQ(info(c.h)->command_line, "prog arg");

  // This note replaces the thread id and signal set by the status note above. Its floating-point
  // registers run from 420 to the end, 420 + 380 = 800, and the separate position 5000 tells its
  // sections from the earlier ones.
  Note thread("CORE", 16, 800, 5000);
  thread.put32(4, 57);
  thread.put16(12, 9);
  ASSERT_TRUE(elf_read_core_owner_note(c.h, &thread.rec));
  EXPECT_EQ(info(c.h)->thread_id, 57);
  EXPECT_EQ(info(c.h)->signal_number, 9);
  const asection *fp = section(c.h, ".reg2");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->size, 380u);
  EXPECT_EQ(fp->filepos, 5000 + 420);
  EXPECT_NE(section(c.h, ".reg2/57"), nullptr);
}

TEST(CoreNotes, RegisterSectionTakesTheProcessIdWithoutAThread) {
  FreshCore c;
  // With the thread id still zero, the section name falls back to the process id, giving
  // ".reg2/77".
  info(c.h)->process_id = 77;
  Note fp("CORE", 2, 40);
  ASSERT_TRUE(elf_read_core_owner_note(c.h, &fp.rec));
  ASSERT_NE(section(c.h, ".reg2/77"), nullptr);
  EXPECT_EQ(section(c.h, ".reg2")->size, 40u);
}

TEST(CoreNotes, LinuxOwnerMustBeExact) {
  FreshCore c;
  Note exact("LINUX", 1024, 32);
  ASSERT_TRUE(elf_read_core_note(c.h, &exact.rec));
  EXPECT_NE(section(c.h, ".reg-arm-vfp"), nullptr);
  EXPECT_NE(section(c.h, ".reg-arm-vfp/0"), nullptr);
  // A second core is needed because sections made from the first note stay on their handle.
  FreshCore d;
  Note longer("LINUXX", 1024, 32);
  // An owner that merely begins with "LINUX" is not an error: the reader reports success and makes
  // no section.
  ASSERT_TRUE(elf_read_core_note(d.h, &longer.rec));
  EXPECT_EQ(section(d.h, ".reg-arm-vfp"), nullptr);
  Note gdb("GDB", 0xFF000000, 8);
  ASSERT_TRUE(elf_read_core_note(d.h, &gdb.rec));
  EXPECT_NE(section(d.h, ".gdb-tdesc"), nullptr);
}

TEST(CoreNotes, AuxiliaryVectorShorterThanItsSizeWordIsRefused) {
  FreshCore c;
  // A four-byte word precedes the vector, so two bytes cannot even hold that. The reader fails and
  // adds no section.
  Note tiny("FreeBSD", 16, 2);
  EXPECT_FALSE(elf_read_freebsd_core_note(c.h, &tiny.rec));
  EXPECT_EQ(section(c.h, ".auxv"), nullptr);
  Note netbsd("NetBSD-CORE", 2, 3);
  EXPECT_FALSE(elf_read_netbsd_core_note(c.h, &netbsd.rec));
  // Exactly four bytes are enough: the word is skipped and an empty section remains, 4 - 4 = 0.
  Note fits("FreeBSD", 16, 4);
  ASSERT_TRUE(elf_read_freebsd_core_note(c.h, &fits.rec));
  ASSERT_NE(section(c.h, ".auxv"), nullptr);
  EXPECT_EQ(section(c.h, ".auxv")->size, 0u);
}

TEST(CoreNotes, FreeBsdProcessInfoWithoutProcessId) {
  FreshCore c;
  // The descriptor is too short for a process id, which therefore stays zero without failing the
  // note. The name field covers bytes 8 to 24 and the command begins at 25, so the 17 characters
  // leave no NUL between them.
  Note ps("FreeBSD", 3, 110);
  ps.put32(0, 1);
  ps.put_text(8, "seventeen-chars-x");       // 17 bytes, no NUL
  ps.put_text(25, "cmd");
  ASSERT_TRUE(elf_read_freebsd_core_note(c.h, &ps.rec));
  EXPECT_STREQ(info(c.h)->program_name, "seventeen-chars-x");
  EXPECT_STREQ(info(c.h)->command_line, "cmd");
  EXPECT_EQ(info(c.h)->process_id, 0);
  Note version2("FreeBSD", 3, 112);
  // The note's first word is its version; 2 is refused although the descriptor is larger than the
  // accepted one.
  version2.put32(0, 2);
  EXPECT_FALSE(elf_read_freebsd_core_note(c.h, &version2.rec));
}

TEST(CoreNotes, NetBsdThreadFromOwnerAndProcessInfo) {
  FreshCore c;
  // The digits after '@' in the owner's name give the thread id, and that id also ends the name of
  // the section.
  Note lwp("NetBSD-CORE@42", 24, 16);
  ASSERT_TRUE(elf_read_netbsd_core_note(c.h, &lwp.rec));
  EXPECT_EQ(info(c.h)->thread_id, 42);
  EXPECT_NE(section(c.h, ".note.netbsdcore.lwpstatus/42"), nullptr);
  // One byte less than the 156 that the next note shows to be enough.
  Note shortinfo("NetBSD-CORE", 1, 155);
  EXPECT_FALSE(elf_read_netbsd_core_note(c.h, &shortinfo.rec));
  Note procinfo("NetBSD-CORE", 1, 156);
  procinfo.put32(8, 4);
  procinfo.put32(80, 900);
  procinfo.put_text(124, "netbsd-cmd");
  ASSERT_TRUE(elf_read_netbsd_core_note(c.h, &procinfo.rec));
  EXPECT_EQ(info(c.h)->signal_number, 4);
  EXPECT_EQ(info(c.h)->process_id, 900);
  EXPECT_STREQ(info(c.h)->command_line, "netbsd-cmd");
  Note regs("NetBSD-CORE", 33, 64);
  ASSERT_TRUE(elf_read_netbsd_core_note(c.h, &regs.rec));
  EXPECT_NE(section(c.h, ".reg"), nullptr);
}

TEST(CoreNotes, OpenBsdQnxAndSpu) {
  FreshCore c;
  Note proc("OpenBSD", 10, 104);
  proc.put32(8, 3);
  proc.put32(32, 31);
  ASSERT_TRUE(elf_read_openbsd_core_note(c.h, &proc.rec));
  EXPECT_EQ(info(c.h)->signal_number, 3);
  EXPECT_EQ(info(c.h)->process_id, 31);
  Note cookie("OpenBSD", 23, 8);
  ASSERT_TRUE(elf_read_openbsd_core_note(c.h, &cookie.rec));
  EXPECT_EQ(section(c.h, ".wcookie")->alignment_power, 2u);

  Note status("QNX", 8, 16);
  // The second word, 3, becomes the current thread. The register note below carries no thread of
  // its own and takes this one for ".reg/3", so the status note has to be read first.
  status.put32(0, 12);
  status.put32(4, 3);
  status.put32(8, 0x80);
  ASSERT_TRUE(elf_read_qnx_core_note(c.h, &status.rec));
  EXPECT_EQ(info(c.h)->thread_id, 3);
  EXPECT_NE(section(c.h, ".qnx_core_status/3"), nullptr);
  EXPECT_NE(section(c.h, ".qnx_core_status"), nullptr);
  Note gregs("QNX", 9, 20);
  ASSERT_TRUE(elf_read_qnx_core_note(c.h, &gregs.rec));
  EXPECT_NE(section(c.h, ".reg/3"), nullptr);

  // The owner's name becomes the section's name unchanged.
  Note spu("SPU/7/regs", 1, 12);
  ASSERT_TRUE(elf_read_spu_core_note(c.h, &spu.rec));
  const asection *s = section(c.h, "SPU/7/regs");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->alignment_power, 1u);
}

TEST(CoreNotes, Win32ModuleTooSmallForItsNameKeepsAnEmptySection) {
  FreshCore c;
  // The list is shared by the whole process, so leftovers must go before messages are counted by
  // index.
  messages().clear();
  oxl_error_handler previous = oxl_install_message_handler(keep_message);
  // The note claims a module name of 100 bytes in a 16-byte descriptor. The reader warns but
  // succeeds, and the section, named by the address 0x400000 as eight hex digits, stays at size
  // zero.
  Note module("win32", 18, 16);
  module.put32(0, 3);
  module.put32(4, 0x400000);
  module.put32(8, 100);
  EXPECT_TRUE(elf_read_core_note(c.h, &module.rec));
  Note small("win32", 18, 8);
  small.put32(0, 2);
  EXPECT_TRUE(elf_read_core_note(c.h, &small.rec));
  // Put back before the ASSERT lines, since a failed one would leave the test with the collecting
  // handler still installed.
  oxl_install_message_handler(previous);
  const asection *s = section(c.h, ".module/00400000");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 0u);
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_NE(messages()[0].find("win32pstatus NOTE_INFO_MODULE of size 16 is too small"), std::string::npos);
  EXPECT_NE(messages()[1].find("win32pstatus NOTE_INFO_THREAD of size 8 bytes is too small"), std::string::npos);
}

// Memory of a pretend process: one image at 0x8000.
std::vector<oxl_byte> process_image;
constexpr oxl_vma kImageBase = 0x8000;

int read_process(oxl_vma vma, oxl_byte *buf, oxl_size_type len) {
  // The order of the tests keeps the unsigned subtractions from wrapping: first the address is at
  // or above the base, then the offset is within the image, and only then is the length compared
  // with what remains. Adding address and length instead could overflow.
  if (vma < kImageBase || vma - kImageBase > process_image.size() || len > process_image.size() - (vma - kImageBase))
    return EFAULT;
  std::memcpy(buf, process_image.data() + (vma - kImageBase), len);
  return 0;
}

// Builds a 256-byte little-endian ELF image with one program header. The segment size is a
// parameter and does not change the buffer, so a test can make the header claim less than is
// really readable.
std::vector<oxl_byte> elf_image(std::uint32_t load_filesz, std::uint32_t vaddr = kImageBase) {
  std::vector<oxl_byte> img(0x100, 0);
  const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
  std::memcpy(img.data(), ident, 16);
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&img[at], &v, 2); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&img[at], &v, 4); };
  put16(16, 2);       // ET_EXEC
  put16(18, 40);      // EM_ARM
  put32(20, 1);
  // The single 32-byte program header follows the 52-byte file header directly and so fills bytes
  // 52 to 83.
  put32(28, 52);      // e_phoff
  put16(40, 52);
  put16(42, 32);
  put16(44, 1);
  put16(46, 40);
  // PT_LOAD of the whole image, file header included.
  put32(52, PT_LOAD);
  // A file offset of zero puts the file header at the segment's start in memory, where the reader
  // is told to look for it.
  put32(56, 0);
  put32(60, vaddr);
  put32(64, vaddr);
  put32(68, load_filesz);
  put32(72, load_filesz);
  put32(76, 5);
  put32(80, 0x1000);
  return img;
}

TEST(ImageFromMemory, ReadsTheLoadedImageIntoAnInMemoryHandle) {
  Handle templ(core_file("plain.core"), "elf32-little");
  ASSERT_TRUE(oxl_recognize_format(templ.h, OXL_KIND_CORE));
  // Has to be set before the call, because the callback reads this global.
  process_image = elf_image(0x100);
  // Starts at 1 so that the expected zero can only come from the call. The load base is the
  // address where the image lies minus the one its segment names, 0x8000 - 0x8000.
  oxl_vma base = 1;
  oxl *img = oxl_image_from_memory(templ.h, kImageBase, 0, &base, read_process);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(base, 0u);
  EXPECT_STREQ(img->filename, "<in-memory>");
  EXPECT_EQ(img->flags, OXL_FILE_IN_MEMORY);
  EXPECT_TRUE(oxl_recognize_format(img, OXL_KIND_OBJECT));
  oxl_close_handle(img);
}

TEST(ImageFromMemory, LoadBaseOfAnImageLoadedAwayFromItsAddresses) {
  Handle templ(core_file("plain.core"), "elf32-little");
  ASSERT_TRUE(oxl_recognize_format(templ.h, OXL_KIND_CORE));
  process_image = elf_image(0x100, 0x1000);
  oxl_vma base = 0;
  oxl *img = oxl_image_from_memory(templ.h, kImageBase, 0, &base, read_process);
  ASSERT_NE(img, nullptr);
  // The image lies at 0x8000 but its segment names 0x1000, so the load base is 0x7000.
  EXPECT_EQ(base, kImageBase - 0x1000);
  oxl_close_handle(img);
}

TEST(ImageFromMemory, SegmentsEndingInsideTheFileHeaderAreRefused) {
  Handle templ(core_file("plain.core"), "elf32-little");
  ASSERT_TRUE(oxl_recognize_format(templ.h, OXL_KIND_CORE));
  // The segment covers 32 bytes, fewer than the 52 of the file header. The memory behind it is
  // still readable, so the refusal comes from the segment's size and not from the callback.
  process_image = elf_image(0x20);
  EXPECT_EQ(oxl_image_from_memory(templ.h, kImageBase, 0, nullptr, read_process), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_WRONG_FORMAT);
}

TEST(ImageFromMemory, CallbackFailureIsASystemError) {
  Handle templ(core_file("plain.core"), "elf32-little");
  ASSERT_TRUE(oxl_recognize_format(templ.h, OXL_KIND_CORE));
  process_image = elf_image(0x100);
  // The offset 0x1000 lies beyond the 0x100 bytes of the image, so the callback returns EFAULT.
  // That value ends up in errno, and the library reports a system error.
  EXPECT_EQ(oxl_image_from_memory(templ.h, kImageBase + 0x1000, 0, nullptr, read_process), nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_SYSCALL);
  EXPECT_EQ(errno, EFAULT);
}

}  // namespace
