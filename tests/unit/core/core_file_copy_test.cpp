// Section contents served from the input's file view, and stores of such
// bytes copied from the input's file into the output's: the same file as
// when the bytes are written through the output's stream.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "objlib/core/target_template.h"
#include "oxl.h"

namespace {

constexpr oxl_target_ops copy_test_vec = oxl_make_inert_target(
    "t-copy", OXL_FLAVOUR_UNKNOWN, OXL_ENDIAN_LITTLE, 0xff, 0xff, '/', 15, 1, nullptr);

// Bytes that differ at every offset a misplaced copy could come from.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

class TempPath {
 public:
  explicit TempPath(const std::string &contents) {
    int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
  }
  ~TempPath() { unlink(path_); }
  const char *path() const { return path_; }

 private:
  char path_[64] = "/tmp/core_copy_XXXXXX";
};

std::string file_bytes(const char *path) {
  std::string out;
  if (FILE *f = std::fopen(path, "rb")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) != 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The input opened for reading with its view made (by a first read).
oxl *open_input(const char *path) {
  oxl *handle = oxl_open_for_read(path, nullptr);
  if (handle == nullptr) return nullptr;
  handle->xvec = &copy_test_vec;
  char first;
  EXPECT_EQ(oxl_read_bytes(&first, 1, handle), 1);
  EXPECT_NE(handle->file_view, nullptr);
  return handle;
}

asection *input_section(oxl *handle, const char *name, file_ptr filepos, oxl_size_type size) {
  asection *sec = oxl_make_section_always_with_flags(handle, name, SEC_FILE_CONTENTS);
  EXPECT_NE(sec, nullptr);
  sec->filepos = filepos;
  sec->size = size;
  return sec;
}

}  // namespace

TEST(CoreFileCopy, SectionBytesInTheView) {
  const std::string contents = pattern(300000);
  TempPath in(contents);
  oxl *input = open_input(in.path());
  ASSERT_NE(input, nullptr);

  asection *plain = input_section(input, ".plain", 1000, 150000);
  const oxl_byte *bytes = oxl_section_bytes_in_view(input, plain);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, contents.data() + 1000, 150000), 0);
  // The readable size of an input is its size before any change.
  plain->rawsize = 20;
  EXPECT_EQ(oxl_section_bytes_in_view(input, plain), bytes);
  plain->rawsize = 0;

  // Sections whose bytes are not read as a plain range of the file.
  struct no_view_case {
    const char *why;
    void (*change)(asection *sec);
  };
  const no_view_case cases[] = {
      {"compressed", [](asection *s) { s->compress_status = OXL_SECTION_INFLATE_ZLIB; }},
      {"held in memory", [](asection *s) { s->flags |= SEC_CONTENTS_IN_MEMORY; }},
      {"read as zeros", [](asection *s) { s->flags |= SEC_ZERO_READ; }},
      {"no file contents", [](asection *s) { s->flags &= ~SEC_FILE_CONTENTS; }},
      {"before the file", [](asection *s) { s->filepos = -1; }},
      {"past the end", [](asection *s) { s->filepos = 299999; }},
      {"larger than the file", [](asection *s) { s->size = 300001; }},
      {"size wraps", [](asection *s) { s->size = ~oxl_size_type{0} - 500; }},
  };
  for (const no_view_case &c : cases) {
    asection *sec = input_section(input, c.why, 1000, 150000);
    c.change(sec);
    EXPECT_EQ(oxl_section_bytes_in_view(input, sec), nullptr) << c.why;
  }
  // A section ending at the file's end is still in it.
  EXPECT_EQ(oxl_section_bytes_in_view(input, input_section(input, ".end", 299000, 1000)),
            reinterpret_cast<const oxl_byte *>(input->file_view) + 299000);
  oxl_close_handle(input);

  // A handle read through its stream has no view to serve from.
  FILE *stream = std::fopen(in.path(), "rb");
  ASSERT_NE(stream, nullptr);
  oxl *streamed = oxl_stream_open_read(in.path(), nullptr, stream);
  ASSERT_NE(streamed, nullptr);
  streamed->xvec = &copy_test_vec;
  char first;
  EXPECT_EQ(oxl_read_bytes(&first, 1, streamed), 1);
  EXPECT_EQ(oxl_section_bytes_in_view(streamed, input_section(streamed, ".s", 0, 100)), nullptr);
  oxl_close_handle(streamed);
}

TEST(CoreFileCopy, CopiedStoresMatchWrittenOnes) {
  const std::string contents = pattern(400000);
  TempPath in(contents);
  // Stores large enough to be copied and one small enough to stay in the
  // stream's buffer, at unaligned places, between written headers, with a
  // later rewrite over part of a copied range and a read back of it.
  struct store {
    file_ptr from;  // in the input
    file_ptr to;    // in the output
    oxl_size_type size;
  };
  const store stores[] = {{1, 4099, 200000}, {210000, 204100, 100}, {250003, 204200, 140000}, {0, 344201, 65536}};
  auto play = [&](bool from_file) {
    char path[] = "/tmp/core_copy_out_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    oxl *input = open_input(in.path());
    oxl *output = oxl_open_for_write(path, nullptr);
    EXPECT_NE(output, nullptr);
    std::string answers;
    if (input == nullptr || output == nullptr) return std::string();
    output->xvec = &copy_test_vec;
    if (from_file) oxl_set_contents_source(output, input);
    EXPECT_EQ(oxl_write_bytes("HEADER", 6, output), 6);
    for (const store &s : stores) {
      asection *isec = input_section(input, "in", s.from, s.size);
      asection *osec = input_section(output, "out", s.to, s.size);
      const oxl_byte *bytes = oxl_section_bytes_in_view(input, isec);
      EXPECT_NE(bytes, nullptr);
      EXPECT_TRUE(_oxl_generic_store_section_contents(output, osec, bytes, 0, s.size));
      // The stream goes on right after the stored bytes.
      answers += std::to_string(oxl_position(output)) + " ";
      EXPECT_EQ(oxl_write_bytes("|", 1, output), 1);
    }
    EXPECT_EQ(oxl_move_to(output, 5000, SEEK_SET), 0);
    EXPECT_EQ(oxl_write_bytes("over", 4, output), 4);
    char back[16] = {};
    EXPECT_EQ(oxl_move_to(output, 4998, SEEK_SET), 0);
    EXPECT_EQ(oxl_read_bytes(back, 10, output), 10);
    answers += std::string(back, 10);
    answers += " size " + std::to_string(oxl_readable_size(output));
    EXPECT_TRUE(oxl_close_handle_no_write(output));
    oxl_close_handle(input);
    answers += " file " + file_bytes(path);
    unlink(path);
    return answers;
  };
  std::string written = play(false);
  std::string copied = play(true);
  EXPECT_EQ(written.size(), copied.size());
  EXPECT_TRUE(written == copied);
  std::string expected_start = "HEADER";
  EXPECT_NE(copied.find(" file " + expected_start), std::string::npos);
}
