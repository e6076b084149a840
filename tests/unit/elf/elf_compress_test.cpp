// Compressed sections: the ELF compression header with zlib and zstd, the
// legacy "ZLIB" header, and refusal of broken compressed data.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "elf/elf_test_support.h"
#include "objlib/elf/section_compress.h"

using namespace elftest;

namespace {

// A missing section and a failed read both come back as an empty vector, so a caller that needs
// real bytes must check for that before comparing. The library hands over a malloc'd buffer, which
// is copied and then freed here.
std::vector<unsigned char> contents_of(oxl *h, const char *name) {
  asection *sec = oxl_find_section(h, name);
  if (sec == nullptr) return {};
  oxl_byte *buf = nullptr;
  if (!oxl_malloc_and_get_section(h, sec, &buf)) return {};
  std::vector<unsigned char> out(buf, buf + oxl_section_readable_size(h, sec));
  std::free(buf);
  return out;
}

// Opening and recognition are separate steps so that the decompress flag can be set between them.
// Recognition is where compressed sections are set up, and it can fail there. The handle is
// returned even then, so callers must look at *ok.
Handle open_decompressing(const std::string &path, bool *ok) {
  // An error left on this thread by earlier work could otherwise be mistaken for one raised by
  // this open.
  oxl_clear_thread_error();
  Handle h(oxl_open_for_read(path.c_str(), "elf32-little"));
  if (h == nullptr) {
    *ok = false;
    return h;
  }
  h->flags |= OXL_FILE_DECOMPRESS;
  *ok = oxl_recognize_format(h.get(), OXL_KIND_OBJECT);
  return h;
}

TEST(ElfCompress, CompressedSectionsReadBackAsTheirContents) {
  Handle plain = open_object(fixture("i386.o"), "elf32-little");
  const std::vector<unsigned char> str = contents_of(plain.get(), ".debug_str");
  const std::vector<unsigned char> abbrev = contents_of(plain.get(), ".debug_abbrev");
  // Two failed reads would compare equal as empty vectors, so the reference bytes must be known to
  // exist before the loop relies on them.
  ASSERT_FALSE(str.empty());
  ASSERT_FALSE(abbrev.empty());
  const struct {
    const char *file;
    const char *str_name;
    const char *abbrev_name;
  } cases[] = {
      {"i386_zlib.o", ".debug_str", ".debug_abbrev"},
      {"i386_zlibgnu.o", ".zdebug_str", ".zdebug_abbrev"},
      {"i386_zstd.o", ".debug_str", ".debug_abbrev"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    MessageCapture capture;
    bool ok = false;
    Handle h = open_decompressing(fixture(c.file), &ok);
    ASSERT_TRUE(ok) << capture.all();
    asection *sec = oxl_find_section(h.get(), c.str_name);
    ASSERT_NE(sec, nullptr);
    // The section reports its uncompressed size as soon as recognition is done, before its
    // contents are read. The status stays other than plain, because the bytes still have to be
    // inflated on reading.
    EXPECT_EQ(sec->size, str.size());
    EXPECT_NE(sec->compress_status, OXL_SECTION_PLAIN);
    EXPECT_EQ(contents_of(h.get(), c.str_name), str);
    EXPECT_EQ(contents_of(h.get(), c.abbrev_name), abbrev);
    EXPECT_EQ(capture.all(), "");

    // Without the decompress flag the stored bytes are what is read.
    Handle raw = open_object(fixture(c.file), "elf32-little");
    asection *rsec = oxl_find_section(raw.get(), c.str_name);
    ASSERT_NE(rsec, nullptr);
    EXPECT_EQ(rsec->compress_status, OXL_SECTION_PLAIN);
    // The status tells how a read will treat the section, while this call looks at the stored
    // form. That is why a section can be plain by status and compressed by content at once.
    EXPECT_TRUE(oxl_section_is_compressed(raw.get(), rsec));
    EXPECT_NE(rsec->size, str.size());
  }
}

TEST(ElfCompress, ZstdThatDoesNotFillTheSectionIsRefused) {
  MessageCapture capture;
  bool ok = false;
  Handle h = open_decompressing(fixture("i386_zstd_short.o"), &ok);
  ASSERT_TRUE(ok);
  asection *sec = oxl_find_section(h.get(), ".debug_str");
  ASSERT_NE(sec, nullptr);
  oxl_byte *buf = nullptr;
  // Recognition has accepted the file, so the short stream shows up at the first read. A failed
  // read must leave buf null, with nothing for the caller to free.
  EXPECT_FALSE(oxl_malloc_and_get_section(h.get(), sec, &buf));
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_INVALID_VALUE);
}

TEST(ElfCompress, UnknownCompressionTypeCannotBeDecompressed) {
  {
    Handle h = open_object(fixture("i386_badchdr.o"), "elf32-little");
    ASSERT_NE(h, nullptr);
    asection *sec = oxl_find_section(h.get(), ".debug_str");
    ASSERT_NE(sec, nullptr);
    int header = 0;
    oxl_size_type usize = 0;
    unsigned align = 0;
    unsigned type = 0;
    // The query succeeds even though the type is unknown. A header size of -1 is what marks the
    // section as unusable, and type still carries the stored value 3, beyond 1 for zlib and 2 for
    // zstd.
    EXPECT_TRUE(oxl_section_compression_info(h.get(), sec, &header, &usize, &align, &type));
    EXPECT_EQ(header, -1);
    EXPECT_EQ(type, 3u);
    EXPECT_FALSE(oxl_section_is_compressed(h.get(), sec));
  }
  MessageCapture capture;
  // Starting from true makes the later check prove that recognition itself reported the failure.
  bool ok = true;
  Handle h = open_decompressing(fixture("i386_badchdr.o"), &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(capture.saw(fixture("i386_badchdr.o") + ": unable to decompress section .debug_abbrev")) << capture.all();
}

std::vector<unsigned char> deflate_bytes(const std::string &text) {
  // compress takes the buffer's capacity in n and overwrites it with the length produced, so the
  // vector starts at the worst case and is cut to size afterwards.
  uLongf n = compressBound(text.size());
  std::vector<unsigned char> out(n);
  compress(out.data(), &n, reinterpret_cast<const Bytef *>(text.data()), text.size());
  out.resize(n);
  return out;
}

TEST(ElfCompress, ZlibStreamsMustFillTheDestinationExactly) {
  std::vector<unsigned char> two = deflate_bytes("hello ");
  std::vector<unsigned char> second = deflate_bytes("world");
  // Two complete zlib streams stand back to back, 6 and 5 bytes of text. The inflater has to start
  // afresh at the second one to reach 11 bytes.
  two.insert(two.end(), second.begin(), second.end());
  unsigned char out[11];
  ASSERT_TRUE(inflate_section_data(false, two.data(), two.size(), out, sizeof out));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), sizeof out), "hello world");
  unsigned char longer[12];
  // With 12 bytes to fill, the input runs out one byte early; with 10, the last letter does not
  // fit. Both count as failures, not as partial results.
  EXPECT_FALSE(inflate_section_data(false, two.data(), two.size(), longer, sizeof longer));
  unsigned char shorter[10];
  EXPECT_FALSE(inflate_section_data(false, two.data(), two.size(), shorter, sizeof shorter));
}

TEST(ElfCompress, KindNames) {
  // Lookup accepts upper case, and "zlib-gabi" is a second name for the kind that is reported back
  // as "zlib".
  EXPECT_EQ(oxl_compression_kind_from_name("ZLIB-GABI"), OXL_COMPRESS_ZLIB_ELF);
  EXPECT_EQ(oxl_compression_kind_from_name("zstd"), OXL_COMPRESS_ZSTD);
  EXPECT_EQ(oxl_compression_kind_from_name("lz4"), OXL_COMPRESS_UNKNOWN);
  EXPECT_STREQ(oxl_compression_kind_name(OXL_COMPRESS_ZLIB_ELF), "zlib");
  EXPECT_STREQ(oxl_compression_kind_name(OXL_COMPRESS_ZLIB_LEGACY), "zlib-gnu");
  // An unknown kind has no name, so code that prints the result must handle null.
  EXPECT_EQ(oxl_compression_kind_name(OXL_COMPRESS_UNKNOWN), nullptr);
}

}  // namespace

namespace {

// The flags go in before recognition, since compression for output happens there: the sections
// come back already compressed.
Handle open_with_flags(const std::string &path, flagword flags, bool *ok) {
  oxl_clear_thread_error();
  Handle h(oxl_open_for_read(path.c_str(), "elf32-little"));
  h->flags |= flags;
  *ok = oxl_recognize_format(h.get(), OXL_KIND_OBJECT);
  return h;
}

TEST(ElfCompress, DebugSectionsCompressedForOutputInflateBack) {
  Handle plain = open_object(fixture("i386.o"), "elf32-little");
  const std::vector<unsigned char> str = contents_of(plain.get(), ".debug_str");
  // Both header forms take 12 bytes here: three 4-byte words in the 32-bit ELF header, or "ZLIB"
  // and an 8-byte size in the legacy one. Type 0 marks the legacy case, which stores no type.
  const struct {
    flagword flags;
    unsigned header;
    unsigned type;
  } cases[] = {
      {OXL_FILE_COMPRESS | OXL_FILE_ELF_CHDR, 12, 1},
      {OXL_FILE_COMPRESS | OXL_FILE_ELF_CHDR | OXL_FILE_ZSTD, 12, 2},
      {OXL_FILE_COMPRESS, 12, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    bool ok = false;
    Handle h = open_with_flags(fixture("i386.o"), c.flags, &ok);
    ASSERT_TRUE(ok);
    asection *sec = oxl_find_section(h.get(), ".debug_str");
    ASSERT_NE(sec, nullptr);
    ASSERT_EQ(sec->compress_status, OXL_SECTION_COMPRESSED);
    ASSERT_NE(sec->contents, nullptr);
    // The size includes the header, so the compressed form has to win back those 12 bytes as well.
    ASSERT_LT(sec->size, str.size());
    std::vector<unsigned char> out(str.size());
    if (c.type == 0) {
      EXPECT_EQ(std::memcmp(sec->contents, "ZLIB", 4), 0);
      // The legacy size is big-endian even in this little-endian file, whereas the ELF header
      // follows the file's byte order.
      EXPECT_EQ(oxl_load_be64(sec->contents + 4), str.size());
    } else {
      EXPECT_EQ(oxl_load_le32(sec->contents), c.type);
      EXPECT_EQ(oxl_load_le32(sec->contents + 4), str.size());
      EXPECT_NE(elf_section_data(sec)->own_header.sh_flags & SHF_COMPRESSED, 0u);
    }
    ASSERT_TRUE(inflate_section_data(c.type == 2, sec->contents + c.header, sec->size - c.header, out.data(),
                                     out.size()));
    EXPECT_EQ(out, str);
  }
}

TEST(ElfCompress, SmallSectionsStayUncompressed) {
  bool ok = false;
  Handle h = open_with_flags(fixture("i386.o"), OXL_FILE_COMPRESS | OXL_FILE_ELF_CHDR, &ok);
  ASSERT_TRUE(ok);
  asection *sec = oxl_find_section(h.get(), ".debug_addr");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->compress_status, OXL_SECTION_PLAIN);
  // The section has 0x1c, or 28, bytes. After a 12-byte header, a stream would need to be under 16
  // bytes to save anything.
  EXPECT_EQ(sec->size, 0x1cu);
  EXPECT_EQ(elf_section_data(sec)->own_header.sh_flags & SHF_COMPRESSED, 0u);
}

}  // namespace

namespace {

TEST(ElfCompress, CopyTimeNamesFollowTheOutputsCompression) {
  bool ok = false;
  Handle in = open_object(fixture("i386_zlibgnu.o"), "elf32-little", &ok);
  ASSERT_TRUE(ok);
  Handle out(oxl_make_empty_handle("out", in.get()));
  ASSERT_NE(out, nullptr);
  asection *sec = oxl_find_section(in.get(), ".zdebug_str");
  ASSERT_NE(sec, nullptr);
  // The name is passed in and out: it starts as the input's name and is replaced when the output
  // needs another.
  const char *name = sec->name;
  oxl_size_type size = 0;
  out->flags |= OXL_FILE_DECOMPRESS;
  ASSERT_TRUE(oxl_prepare_section_conversion(in.get(), sec, out.get(), &name, &size));
  EXPECT_STREQ(name, ".debug_str");
  EXPECT_EQ(size, sec->size);

  Handle compressing = open_with_flags(fixture("i386.o"), OXL_FILE_COMPRESS, &ok);
  ASSERT_TRUE(ok);
  asection *str = oxl_find_section(compressing.get(), ".debug_str");
  ASSERT_EQ(str->compress_status, OXL_SECTION_COMPRESSED);
  // With the flag still set, the output would ask for plain names again and the opposite renaming
  // could not be seen.
  out->flags &= ~OXL_FILE_DECOMPRESS;
  name = str->name;
  ASSERT_TRUE(oxl_prepare_section_conversion(compressing.get(), str, out.get(), &name, &size));
  EXPECT_STREQ(name, ".zdebug_str");
  // Same class on both sides: the contents are left alone.
  oxl_byte *buf = str->contents;
  oxl_size_type len = str->size;
  EXPECT_TRUE(oxl_convert_section_contents(compressing.get(), str, out.get(), &buf, &len));
  // Comparing pointers, not bytes, shows that no new buffer was put in place.
  EXPECT_EQ(buf, str->contents);
  EXPECT_EQ(len, str->size);
}

}  // namespace
