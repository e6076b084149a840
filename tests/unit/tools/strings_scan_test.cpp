// The scanner of `strings`, checked two ways: fixed cases with their exact
// output, and a comparison with a plain character-at-a-time model of the
// scan on many generated inputs, read through streams whose block size is
// small enough that runs cross block and chunk boundaries everywhere.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/strings_mapped_input.h"
#include "tools/strings_scan.h"
#include "tools/strings_settings.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes B(const std::string &s) { return bytes(s.begin(), s.end()); }

// Captures what the scanner prints.
class capture {
 public:
  capture() {
    stream_ = open_memstream(&data_, &size_);
    strings_set_output_stream(stream_);
  }
  ~capture() {
    strings_set_output_stream(nullptr);
    std::fclose(stream_);
    std::free(data_);
  }
  std::string text() {
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *stream_;
};

strings_settings settings(char letter = 's', std::uint32_t min_run = 4) {
  strings_settings s;
  s.encoding_letter = letter;
  s.min_run = min_run;
  s.char_width = (letter == 'b' || letter == 'l') ? 2 : (letter == 'B' || letter == 'L') ? 4 : 1;
  return s;
}

strings_settings unicode(utf8_display_mode mode, std::uint32_t min_run = 4) {
  strings_settings s = settings('S', min_run);
  s.utf8_mode = mode;
  return s;
}

std::string scan_block(const strings_settings &s, const bytes &in, std::uint64_t base = 0) {
  strings_config = s;
  capture cap;
  strings_scan("in", nullptr, base, in.size(), in.data());
  return cap.text();
}

std::string scan_stream(const strings_settings &s, const bytes &in, std::size_t block) {
  strings_config = s;
  strings_set_read_block_size(block);
  std::FILE *f = std::tmpfile();
  std::fwrite(in.data(), 1, in.size(), f);
  std::rewind(f);
  std::string out;
  {
    capture cap;
    strings_scan("in", f, 0, 0, nullptr);
    out = cap.text();
  }
  std::fclose(f);
  strings_set_read_block_size(std::size_t{1} << 18);
  return out;
}

// ---------------------------------------------------------------------------
// The model: one character at a time, exactly as the scan is described.
// ---------------------------------------------------------------------------

std::string model_prefix(const strings_settings &s, std::uint64_t off) {
  std::string r;
  if (s.show_file_names)
    r += "in: ";
  if (s.show_offsets) {
    char buf[40];
    std::snprintf(buf, sizeof buf, s.offset_radix == 8 ? "%7lo " : s.offset_radix == 10 ? "%7ld " : "%7lx ",
                  static_cast<unsigned long>(off));
    r += buf;
  }
  return r;
}

bool model_is_string(const strings_settings &s, unsigned v) {
  if (v > 255)
    return false;
  return v == 9 || (v >= 0x20 && v <= 0x7e) || (s.encoding_letter == 'S' && v > 127) ||
         (s.whole_whitespace && ((v >= 9 && v <= 13) || v == 32));
}

std::string model_encoding(const strings_settings &s, const bytes &in, std::uint64_t base) {
  unsigned w = s.char_width;
  std::string out;
  std::size_t pos = 0;
  std::string sep = s.separator ? s.separator : "\n";
  auto get = [&](unsigned &v) {
    if (pos + w > in.size())
      return false;
    v = 0;
    for (unsigned i = 0; i < w; ++i)
      v = v * 256 + in[pos + i];
    if (s.encoding_letter == 'l')
      v = ((v & 0xff) << 8) | (v >> 8);
    if (s.encoding_letter == 'L')
      v = ((v & 0xff) << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) | (v >> 24);
    pos += w;
    return true;
  };
  for (;;) {
    std::size_t start = pos;
    std::string run;
    unsigned v;
    bool ended = false;
    while (run.size() < s.min_run) {
      if (!get(v)) {
        ended = true;
        break;
      }
      if (!model_is_string(s, v)) {
        pos -= w - 1;
        start = pos;
        run.clear();
        continue;
      }
      run += static_cast<char>(v & 0xff);
    }
    if (ended)
      return out;
    out += model_prefix(s, base + start) + run;
    while (get(v)) {
      if (!model_is_string(s, v)) {
        pos -= w - 1;
        break;
      }
      out += static_cast<char>(v & 0xff);
    }
    out += sep;
  }
}

std::string model_seq(const strings_settings &s, const unsigned char *b, int len) {
  char buf[64];
  unsigned cp = len == 2 ? ((b[0] & 0x1fu) << 6) | (b[1] & 0x3fu)
              : len == 3 ? ((b[0] & 0x0fu) << 12) | ((b[1] & 0x3fu) << 6) | (b[2] & 0x3fu)
                         : ((b[0] & 0x07u) << 18) | ((b[1] & 0x3fu) << 12) | ((b[2] & 0x3fu) << 6) |
                               (b[3] & 0x3fu);
  switch (s.utf8_mode) {
    case UTF8_SHOW_LOCALE:
      return std::string(reinterpret_cast<const char *>(b), len);
    case UTF8_SHOW_HEX: {
      std::string r = "<0x";
      for (int i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        r += buf;
      }
      return r + ">";
    }
    default:
      if (len == 4)
        std::snprintf(buf, sizeof buf, "\\u%02x%02x%02x", (cp >> 16) & 0xff, (cp >> 8) & 0xff, cp & 0xff);
      else
        std::snprintf(buf, sizeof buf, "\\u%02x%02x", (cp >> 8) & 0xff, cp & 0xff);
      return buf;
  }
}

// Length of the string character at i (0: none), and how far to skip when
// it is none.
int model_utf8_char(const strings_settings &s, const bytes &in, std::size_t i, std::size_t &skip) {
  unsigned char c = in[i];
  skip = 1;
  if (c < 0x80)
    return model_is_string(s, c) && c != 0x7f ? 1 : 0;
  if (c < 0xc0)
    return 0;
  int len = (c & 0x20) == 0 ? 2 : (c & 0x10) == 0 ? 3 : 4;
  for (int k = 1; k < len; ++k)
    if (i + k >= in.size() || (in[i + k] & 0xc0) != 0x80)
      return 0;
  if (s.utf8_mode == UTF8_SHOW_INVALID) {
    skip = len;
    return 0;
  }
  return len;
}

std::string model_utf8(const strings_settings &s, const bytes &in, std::uint64_t base) {
  std::string out;
  std::string sep = s.separator ? s.separator : "\n";
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t start = i;
    std::uint64_t chars = 0;
    std::size_t skip;
    std::size_t j = i;
    int len;
    while (j < in.size() && (len = model_utf8_char(s, in, j, skip)) > 0) {
      j += len;
      ++chars;
    }
    if (chars >= s.min_run) {
      out += model_prefix(s, base + start);
      for (std::size_t q = start; q < j;) {
        if (in[q] < 0x80) {
          out += static_cast<char>(in[q]);
          ++q;
        } else {
          int l = (in[q] & 0x20) == 0 ? 2 : (in[q] & 0x10) == 0 ? 3 : 4;
          out += model_seq(s, &in[q], l);
          q += l;
        }
      }
      out += sep;
    }
    if (j == in.size())
      break;
    if (j == start) {
      model_utf8_char(s, in, j, skip);
      i = j + skip;
    } else {
      i = j;
    }
  }
  return out;
}

std::string model(const strings_settings &s, const bytes &in, std::uint64_t base = 0) {
  return s.utf8_mode == UTF8_SHOW_DEFAULT ? model_encoding(s, in, base) : model_utf8(s, in, base);
}

// Inputs made of pieces that give each encoding something to find.
bytes generated_input(std::mt19937 &rng, std::size_t size) {
  bytes out;
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const char *utf8_pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82",
                               "\xf0\x9f", "\x80", "\xbf\xbf", "\xff\x80\x80\x80"};
  while (out.size() < size) {
    unsigned len = 1 + pick(pick(4) == 0 ? 300 : 12);
    switch (pick(8)) {
      case 0:  // plain text
        for (unsigned i = 0; i < len; ++i)
          out.push_back(static_cast<unsigned char>(0x20 + pick(95)));
        break;
      case 1:  // random bytes
        for (unsigned i = 0; i < len; ++i)
          out.push_back(static_cast<unsigned char>(pick(256)));
        break;
      case 2:  // 16-bit little-endian text
        for (unsigned i = 0; i < len; ++i) {
          out.push_back(static_cast<unsigned char>(0x20 + pick(95)));
          out.push_back(0);
        }
        break;
      case 3:  // 16-bit big-endian text
        for (unsigned i = 0; i < len; ++i) {
          out.push_back(0);
          out.push_back(static_cast<unsigned char>(0x20 + pick(95)));
        }
        break;
      case 4:  // 32-bit text of either order
        for (unsigned i = 0; i < len; ++i) {
          bool little = pick(2) == 0;
          if (!little)
            out.insert(out.end(), {0, 0, 0});
          out.push_back(static_cast<unsigned char>(0x20 + pick(95)));
          if (little)
            out.insert(out.end(), {0, 0, 0});
        }
        break;
      case 5:  // UTF-8, whole and broken
        for (unsigned i = 0; i < len; ++i) {
          if (pick(2) == 0) {
            out.push_back(static_cast<unsigned char>(0x20 + pick(95)));
          } else {
            std::string p = utf8_pieces[pick(std::size(utf8_pieces))];
            out.insert(out.end(), p.begin(), p.end());
          }
        }
        break;
      case 6:  // white space and control bytes
        for (unsigned i = 0; i < len; ++i)
          out.push_back(static_cast<unsigned char>("\t\n\v\f\r \x01\x7f"[pick(8)]));
        break;
      default:
        out.insert(out.end(), len, 0);
        break;
    }
  }
  out.resize(size);
  return out;
}

// ---------------------------------------------------------------------------
// Fixed cases
// ---------------------------------------------------------------------------

TEST(StringsScan, FindsRunsOfAtLeastTheMinimum) {
  EXPECT_EQ(scan_block(settings(), B("abc\1abcd\2\3hello world\x80xyz")), "abcd\nhello world\n");
  EXPECT_EQ(scan_block(settings(), B("")), "");
  EXPECT_EQ(scan_block(settings(), B("ab\1cd")), "");
  EXPECT_EQ(scan_block(settings('s', 1), B("a\1b")), "a\nb\n");
  // A run at the very end of the input still ends with the separator.
  EXPECT_EQ(scan_block(settings(), B("\1\1wxyz")), "wxyz\n");
}

TEST(StringsScan, EightBitAndWhiteSpaceClasses) {
  bytes in = B("ab\xe9\xff" "cd\n\n\t\tef");
  EXPECT_EQ(scan_block(settings('s'), in), "\t\tef\n");
  EXPECT_EQ(scan_block(settings('S'), in), "ab\xe9\xff" "cd\n\t\tef\n");
  strings_settings w = settings('s');
  w.whole_whitespace = true;
  EXPECT_EQ(scan_block(w, in), "cd\n\n\t\tef\n");
  // TAB counts without -w.
  EXPECT_EQ(scan_block(settings('s'), B("\t\tab\1")), "\t\tab\n");
}

TEST(StringsScan, SixteenBitLittleEndianAtAnyOffset) {
  EXPECT_EQ(scan_block(settings('l'), bytes{'A', 0, 'B', 0, 'C', 0, 'D', 0}), "ABCD\n");
  // One byte in front: the run starts at an odd offset.
  strings_settings s = settings('l');
  s.show_offsets = true;
  s.offset_radix = 10;
  EXPECT_EQ(scan_block(s, bytes{0xff, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 0xff}), "      1 ABCD\n");
  EXPECT_EQ(scan_block(settings('b'), bytes{1, 0, 'W', 0, 'X', 0, 'Y', 0, 'Z'}), "WXYZ\n");
  EXPECT_EQ(scan_block(settings('L'), bytes{'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 'd', 0, 0, 0}),
            "abcd\n");
  EXPECT_EQ(scan_block(settings('B'), bytes{7, 0, 0, 0, 'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 'd'}),
            "abcd\n");
  // A character cut off by the end of the input is dropped.
  EXPECT_EQ(scan_block(settings('l'), bytes{'A', 0, 'B', 0, 'C', 0, 'D'}), "");
}

TEST(StringsScan, OffsetPrefixesAndFileName) {
  bytes in(4096, 0);
  std::string text = "found it";
  in.insert(in.end(), text.begin(), text.end());
  strings_settings s = settings();
  s.show_offsets = true;
  s.offset_radix = 16;
  EXPECT_EQ(scan_block(s, in), "   1000 found it\n");
  s.offset_radix = 8;
  EXPECT_EQ(scan_block(s, in), "  10000 found it\n");
  s.offset_radix = 10;
  s.show_file_names = true;
  EXPECT_EQ(scan_block(s, in), "in:    4096 found it\n");
  // A block's base is added: offsets of a section's contents are file offsets.
  EXPECT_EQ(scan_block(s, B("abcd"), 0x12345678), "in: 305419896 abcd\n");
}

// Offsets of every width in each radix, from one digit to the 64-bit
// offsets that read as negative in decimal, next to the padding to seven
// columns and past it.
TEST(StringsScan, OffsetsOfEveryWidth) {
  std::vector<std::uint64_t> offsets = {0, 7, 9, 15, 16, 255, 256, 4095, 4096, 999999, 1000000};
  for (unsigned bits = 20; bits < 64; bits += 4) {
    offsets.push_back((std::uint64_t{1} << bits) - 1);
    offsets.push_back(std::uint64_t{1} << bits);
  }
  offsets.push_back(std::uint64_t{1} << 63);
  offsets.push_back(~std::uint64_t{0} - 4);
  for (int radix : {8, 10, 16}) {
    for (std::uint64_t base : offsets) {
      strings_settings s = settings();
      s.show_offsets = true;
      s.offset_radix = radix;
      const bytes in = B("\1abcd\1efgh");
      EXPECT_EQ(scan_block(s, in, base), model(s, in, base)) << "radix " << radix << " base " << base;
    }
  }
}

TEST(StringsScan, SeparatorReplacesTheNewline) {
  strings_settings s = settings();
  s.separator = ",";
  EXPECT_EQ(scan_block(s, B("abcd\1efgh\1ijkl")), "abcd,efgh,ijkl,");
  s.separator = "";
  EXPECT_EQ(scan_block(s, B("abcd\1efgh")), "abcdefgh");
}

TEST(StringsScan, Utf8DisplayModes) {
  bytes in = B("caf\xc3\xa9!");
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_ESCAPE), in), "caf\\u00e9!\n");
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_HEX), in), "caf<0xc3a9>!\n");
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_LOCALE), in), "caf\xc3\xa9!\n");
  // Not a terminal: no colour codes.
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_HIGHLIGHT), in), "caf\\u00e9!\n");
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_ESCAPE), B("ab\xf0\x9f\x98\x80z")), "ab\\u01f600z\n");
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_ESCAPE), B("\xe2\x82\xac" "abc")), "\\u20acabc\n");
  // A sequence counts once toward the minimum.
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_ESCAPE), B("\xc3\xa9\xc3\xa9\xc3\xa9")), "");
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_ESCAPE, 3), B("\xc3\xa9\xc3\xa9\xc3\xa9")),
            "\\u00e9\\u00e9\\u00e9\n");
}

// With standard output on a terminal, highlight mode colours each escape.
TEST(StringsScan, HighlightColoursEscapesOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::fflush(stdout);
  int saved = dup(1);
  ASSERT_EQ(dup2(terminal, 1), 1);
  std::string out = scan_block(unicode(UTF8_SHOW_HIGHLIGHT), B("caf\xc3\xa9!"));
  // A run across chunks and blocks, with a sequence cut by a block's end.
  std::string a(126, 'a'), b(70, 'b');
  std::string across = scan_stream(unicode(UTF8_SHOW_HIGHLIGHT), B(a + "\xc3\xa9" + b), 128);
  dup2(saved, 1);
  close(saved);
  close(terminal);
  close(master);
  EXPECT_EQ(out, "caf\033[31;47m\\u00e9\033[0m!\n");
  EXPECT_EQ(across, a + "\033[31;47m\\u00e9\033[0m" + b + "\n");
}

TEST(StringsScan, Utf8InvalidModeEndsRuns) {
  EXPECT_EQ(scan_block(unicode(UTF8_SHOW_INVALID), B("abc\xc3\xa9" "defg")), "defg\n");
}

TEST(StringsScan, LoneLeadByteIsPassedOver) {
  strings_settings s = unicode(UTF8_SHOW_ESCAPE);
  s.show_offsets = true;
  s.offset_radix = 10;
  EXPECT_EQ(scan_block(s, B("\xc3" "ABCD")), "      1 ABCD\n");
  // From a stream: the byte after the broken lead starts the next run.
  EXPECT_EQ(scan_stream(s, B("abcd\xc3" "efgh"), 128), "      0 abcd\n      5 efgh\n");
  // A sequence cut off by the end of the input is no character.
  EXPECT_EQ(scan_block(s, B("abcd\xe2\x82")), "      0 abcd\n");
}

TEST(StringsScan, ShowUtf8SequenceReturnsItsLength) {
  strings_config = unicode(UTF8_SHOW_HEX);
  capture cap;
  const unsigned char two[] = {0xc3, 0xa9}, three[] = {0xe2, 0x82, 0xac}, four[] = {0xf0, 0x9f, 0x98, 0x80};
  EXPECT_EQ(strings_show_utf8_sequence(two), 2);
  EXPECT_EQ(strings_show_utf8_sequence(three), 3);
  EXPECT_EQ(strings_show_utf8_sequence(four), 4);
  strings_flush_output();
  EXPECT_EQ(cap.text(), "<0xc3a9><0xe282ac><0xf09f9880>");
}

TEST(StringsScan, UnicodeScansRefuseBadArguments) {
  strings_config = settings('s');
  strings_config.utf8_mode = UTF8_SHOW_ESCAPE;
  capture cap;
  testing::internal::CaptureStderr();
  bytes in = B("abcdefgh");
  print_unicode_buffer("in", 0, in.size(), in.data());
  print_unicode_stream(nullptr, 0, stdin);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ICE: bad arguments to print_unicode_buffer\nICE: bad arguments to print_unicode_stream\n");
  EXPECT_EQ(cap.text(), "");
}

// A run much longer than a block, and one that becomes long enough only in
// the next block, both come out whole and at their own offsets.
TEST(StringsScan, RunsCrossBlockBoundaries) {
  bytes in(100, 1);
  std::string long_run(1000, 'x');
  in.insert(in.end(), long_run.begin(), long_run.end());
  in.insert(in.end(), 27, 1);  // the next run starts at 1127, 1 byte before a 128-byte block ends
  std::string short_run = "abcdef";
  in.insert(in.end(), short_run.begin(), short_run.end());
  strings_settings s = settings('s', 5);
  s.show_offsets = true;
  s.offset_radix = 10;
  std::string want = "    100 " + long_run + "\n   1127 abcdef\n";
  for (std::size_t block : {128, 129, 130, 200, 1 << 18})
    EXPECT_EQ(scan_stream(s, in, block), want) << "block " << block;
  // The minimum larger than a block: held back across several blocks.
  s.min_run = 900;
  EXPECT_EQ(scan_stream(s, in, 128), "    100 " + long_run + "\n");
  s.min_run = 1001;
  EXPECT_EQ(scan_stream(s, in, 128), "");
}

// A stream is scanned from where it stands, whether its position was set
// by a seek or its own buffer already holds bytes read ahead of the
// position, so that a file read past the stream gives no byte twice and
// skips none.
TEST(StringsScan, StreamIsScannedFromWhereItStands) {
  const std::string text = "xyzwvu\x01" "abcdef\x01" + std::string(300, 'q');
  struct start_case {
    const char *what;
    int skip_by_getc;  // bytes taken through the stream before the scan
    long seek_to;      // or the position a seek sets
  };
  const start_case cases[] = {
      {"from the start", 0, 0},
      {"after three bytes taken through the stream", 3, -1},
      {"after a seek to the fourth byte", 0, 3},
  };
  strings_config = settings('s', 4);
  for (const start_case &c : cases) {
    for (std::size_t block : {128, 1 << 18}) {
      strings_set_read_block_size(block);
      std::FILE *f = std::tmpfile();
      ASSERT_NE(f, nullptr);
      std::fwrite(text.data(), 1, text.size(), f);
      std::rewind(f);
      for (int i = 0; i < c.skip_by_getc; ++i)
        std::fgetc(f);
      if (c.seek_to >= 0)
        std::fseek(f, c.seek_to, SEEK_SET);
      std::string out;
      {
        capture cap;
        strings_scan("in", f, 0, 0, nullptr);
        out = cap.text();
      }
      std::fclose(f);
      const bool whole = c.skip_by_getc == 0 && c.seek_to == 0;
      EXPECT_EQ(out, std::string(whole ? "xyzwvu\n" : "") + "abcdef\n" + std::string(300, 'q') + "\n")
          << c.what << ", block " << block;
    }
  }
  strings_set_read_block_size(std::size_t{1} << 18);
}

struct mode_case {
  char letter;
  utf8_display_mode mode;
};

// Output that runs a hook each time the scan writes a buffer of its runs
// out, in the middle of a large input: the hook sees the process as the
// scan leaves it between its reads.
class watched_output {
 public:
  explicit watched_output(std::function<void()> hook) : hook_(std::move(hook)) {
    cookie_io_functions_t io{};
    io.write = [](void *self, const char *data, std::size_t n) -> ssize_t {
      auto *w = static_cast<watched_output *>(self);
      w->text_.append(data, n);
      w->hook_();
      return static_cast<ssize_t>(n);
    };
    stream_ = fopencookie(this, "w", io);
    strings_set_output_stream(stream_);
  }
  ~watched_output() {
    strings_set_output_stream(nullptr);
    std::fclose(stream_);
  }
  watched_output(const watched_output &) = delete;
  watched_output &operator=(const watched_output &) = delete;
  std::string text() {
    std::fflush(stream_);
    return text_;
  }

 private:
  std::function<void()> hook_;
  std::string text_;
  std::FILE *stream_;
};

// The threads of this process, from its task directory.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Kilobytes of this process's mappings of the file numbered `inode` that
// are resident, from its memory map's details.
std::size_t resident_kb_of(ino_t inode) {
  std::FILE *f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr)
    return 0;
  char line[512];
  bool ours = false;
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo = 0, hi = 0, off = 0, ino = 0;
    char perms[8], dev[16];
    if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu", &lo, &hi, perms, &off, dev, &ino) == 6) {
      ours = ino == inode;
      continue;
    }
    std::size_t n = 0;
    if (ours && std::sscanf(line, "Rss: %zu kB", &n) == 1)
      kb += n;
  }
  std::fclose(f);
  return kb;
}

// A file holding `in`, its stream at the start.
std::FILE *file_holding(const bytes &in) {
  std::FILE *f = std::tmpfile();
  if (f != nullptr) {
    std::fwrite(in.data(), 1, in.size(), f);
    std::fflush(f);
    std::rewind(f);
  }
  return f;
}

ino_t inode_of(std::FILE *f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 ? st.st_ino : 0;
}

// Files scanned in place through a mapping (here every file of more than a
// page, however small) give the bytes from where the stream stands, once
// each, and runs keep their offsets across the windows of the mapping and
// the blocks read after it, also runs held back across a window's end and
// runs longer than a window.
//
// The outputs run to megabytes, too long for a printed difference: a
// mismatch is reported by where it begins.
std::string where_they_differ(const std::string &got, const std::string &want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i])
    ++i;
  if (i == got.size() && i == want.size())
    return "";
  return "first difference at byte " + std::to_string(i) + ": got \"" + got.substr(i, 40) +
         "\" want \"" + want.substr(i, 40) + "\"";
}

TEST(StringsScan, FilesMappedMatchTheModel) {
  std::mt19937 rng(20261219);
  bytes in = generated_input(rng, 1100000);
  // A run much longer than a block of the reader, across two of its ends.
  std::fill(in.begin() + 400000, in.begin() + 1050000, 'r');
  strings_set_map_threshold(0);
  for (std::uint32_t k : {1u, 4u, 130u}) {
    for (utf8_display_mode mode : {UTF8_SHOW_DEFAULT, UTF8_SHOW_ESCAPE}) {
      strings_settings s = mode == UTF8_SHOW_DEFAULT ? settings('s', k) : unicode(mode, k);
      s.show_offsets = true;
      s.offset_radix = 16;
      EXPECT_EQ(where_they_differ(scan_stream(s, in, 1 << 18), model(s, in, 0)), "")
          << "min " << k << " mode " << mode;
    }
  }
  strings_settings s = settings('l', 4);
  EXPECT_EQ(where_they_differ(scan_stream(s, in, 1 << 18), model(s, in, 0)), "") << "16-bit";

  // From where the stream stands, after bytes taken through it.
  strings_config = settings('s', 4);
  const std::string text = "xyzwvu\x01" "abcdef\x01" + std::string(300, 'q');
  std::FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  for (int i = 0; i < 3; ++i)
    std::fgetc(f);
  std::string out;
  {
    capture cap;
    strings_scan("in", f, 0, 0, nullptr);
    out = cap.text();
  }
  std::fclose(f);
  EXPECT_EQ(out, "abcdef\n" + std::string(300, 'q') + "\n");

  // An empty file.
  f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    capture cap;
    strings_scan("in", f, 0, 0, nullptr);
    EXPECT_EQ(cap.text(), "");
  }
  std::fclose(f);

  // Files of one and two whole blocks of 512 KiB less 8 KiB, and one of
  // many such blocks and a part; the descriptor is left at the end of what
  // was read.
  constexpr std::size_t reader_block = (std::size_t{512} << 10) - 2 * 4096;
  for (std::size_t size : {reader_block, 2 * reader_block, 11 * reader_block + 777}) {
    bytes big = generated_input(rng, size);
    strings_settings plain = settings('s', 4);
    plain.show_offsets = true;
    plain.offset_radix = 16;
    EXPECT_EQ(where_they_differ(scan_stream(plain, big, 1 << 18), model(plain, big, 0)), "") << "size " << size;
    std::FILE *g = std::tmpfile();
    ASSERT_NE(g, nullptr);
    std::fwrite(big.data(), 1, big.size(), g);
    std::fflush(g);
    std::rewind(g);
    strings_config = settings('s', 4);
    {
      capture cap;
      strings_scan("in", g, 0, 0, nullptr);
    }
    EXPECT_EQ(lseek(fileno(g), 0, SEEK_CUR), static_cast<off_t>(size)) << "size " << size;
    std::fclose(g);
  }

  // Files that end on a window of the mapping, a page after one (the
  // mapping leaves the last page to the descriptor, so its part ends on the
  // window) and a byte before and after one, and a file scanned from where
  // its stream stands, inside a page and on one (the mapping starts at that
  // page, the offsets at the stream's position): scanned whole, partly in
  // place, and the descriptor left at the end.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t window = strings_map_window;
  struct file_case {
    std::size_t size;
    std::size_t skip;  // bytes of the stream passed over first
  };
  const file_case files[] = {{window, 0},         {window + page, 0},         {2 * window + page, 0},
                             {3 * window - 1, 0}, {3 * window + 1, 0},        {2 * window + 3 * page, 12345},
                             {2 * window + 3 * page, 3 * page}};
  for (const file_case &c : files) {
    bytes big = generated_input(rng, c.size);
    strings_settings s = settings('s', 4);
    s.show_offsets = true;
    s.offset_radix = 16;
    strings_config = s;
    std::FILE *g = file_holding(big);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(std::fseek(g, static_cast<long>(c.skip), SEEK_SET), 0);
    const ino_t inode = inode_of(g);
    std::size_t resident = 0;
    std::string out;
    {
      watched_output w([&] { resident = std::max(resident, resident_kb_of(inode)); });
      strings_scan("in", g, 0, 0, nullptr);
      out = w.text();
    }
    const bytes rest(big.begin() + static_cast<std::ptrdiff_t>(c.skip), big.end());
    EXPECT_EQ(where_they_differ(out, model(s, rest, 0)), "") << "size " << c.size << " from " << c.skip;
    EXPECT_GT(resident, 0u) << "size " << c.size << " from " << c.skip;
    EXPECT_EQ(lseek(fileno(g), 0, SEEK_CUR), static_cast<off_t>(c.size)) << "size " << c.size << " from " << c.skip;
    std::fclose(g);
  }
  strings_set_map_threshold(std::uint64_t{1} << 20);
}

// A file cut short while it is mapped (here at the scan's first write of
// its output, in the first quarter of the first window) ends the input where its bytes
// end, as a short read would: within the window being scanned (the pages
// past the new end fault, and the scan goes on through filler), on the
// window's end, and in a later window (the size is looked at again before
// each window, and the descriptor reads what is left). The byte before
// the new end is no string character in any encoding, so that the zeros
// the kernel shows after the end in its last page cannot finish a
// character there. No crash, the runs of the bytes left, and the
// descriptor at the new end.
TEST(StringsScan, FilesCutShortWhileMappedEndWhereTheirBytesEnd) {
  constexpr std::size_t window = strings_map_window;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct cut_case {
    const char *what;
    std::size_t new_size;
  };
  const cut_case cuts[] = {
      {"inside the first window", window / 2 + 123},
      {"on a page inside the first window", window / 2},
      {"on the first window's end", window},
      {"a page into the second window", window + page},
      {"inside a later window", 2 * window + 555},
      {"on a later window's end", 3 * window},
  };
  const mode_case modes[] = {{'s', UTF8_SHOW_DEFAULT}, {'l', UTF8_SHOW_DEFAULT}, {'L', UTF8_SHOW_DEFAULT},
                             {'S', UTF8_SHOW_ESCAPE}};
  std::mt19937 rng(411);
  const bytes whole = generated_input(rng, 4 * window + 1000);
  for (const mode_case &m : modes) {
    for (const cut_case &c : cuts) {
      strings_settings s = m.mode == UTF8_SHOW_DEFAULT ? settings(m.letter, 4) : unicode(m.mode, 4);
      s.show_offsets = true;
      s.offset_radix = 16;
      // Runs of ten characters of the encoding at the start, so that the
      // output's first write comes before the scan reaches the cut.
      bytes in = whole;
      const std::size_t width = s.char_width;
      const bool little = m.letter == 'l' || m.letter == 'L';
      for (std::size_t at = 0, i = 0; at + width <= window / 4; at += width, ++i) {
        std::fill(in.begin() + static_cast<std::ptrdiff_t>(at),
                  in.begin() + static_cast<std::ptrdiff_t>(at + width), 0);
        in[little ? at : at + width - 1] = static_cast<unsigned char>(i % 11 == 10 ? 1 : 'a' + i % 26);
      }
      in[c.new_size - 1] = 0x01;
      std::FILE *f = file_holding(in);
      ASSERT_NE(f, nullptr);
      strings_config = s;
      bool cut = false;
      std::size_t resident = 0;
      std::string out;
      {
        watched_output w([&] {
          if (!cut) {
            resident = resident_kb_of(inode_of(f));
            cut = ftruncate(fileno(f), static_cast<off_t>(c.new_size)) == 0;
          }
        });
        strings_scan("in", f, 0, 0, nullptr);
        out = w.text();
      }
      const bytes left(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(c.new_size));
      EXPECT_TRUE(cut) << c.what << ", -e " << m.letter;
      EXPECT_GT(resident, 0u) << c.what << ", -e " << m.letter;
      EXPECT_EQ(where_they_differ(out, model(s, left, 0)), "") << c.what << ", -e " << m.letter;
      EXPECT_EQ(lseek(fileno(f), 0, SEEK_CUR), static_cast<off_t>(c.new_size)) << c.what << ", -e " << m.letter;
      std::fclose(f);
    }
  }
}

// The handler for faults on the mapping keeps to them: a bus error
// anywhere else during a mapped scan, and the signal sent by a process,
// end the program as they would without it.
TEST(StringsScanDeathTest, OtherBusErrorsStillEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::mt19937 rng(5);
  const bytes big = generated_input(rng, 3 * strings_map_window);
  struct other_case {
    const char *what;
    void (*raise_it)();
  };
  const other_case others[] = {
      {"a fault on another file's mapping cut short",
       [] {
         std::FILE *f = std::tmpfile();
         const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
         if (f == nullptr || ftruncate(fileno(f), static_cast<off_t>(2 * page)) != 0)
           return;
         void *m = mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, fileno(f), 0);
         if (m == MAP_FAILED || ftruncate(fileno(f), 0) != 0)
           return;
         std::printf("%d\n", static_cast<volatile unsigned char *>(m)[page]);
       }},
      {"the signal sent", [] { kill(getpid(), SIGBUS); }},
  };
  // Killed by the signal, or, where a sanitizer's handler was there
  // first, ended by it; the statement run exits with 0 only when the
  // signal was lost.
  auto ended_by_previous_handler = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
  for (const other_case &o : others) {
    EXPECT_EXIT(
        {
          std::FILE *f = file_holding(big);
          strings_config = settings('s', 4);
          bool raised = false;  // once: the next write would find the default handler
          watched_output w([&] {
            if (!raised)
              o.raise_it();
            raised = true;
          });
          strings_scan("in", f, 0, 0, nullptr);
          std::exit(0);
        },
        ended_by_previous_handler, "")
        << o.what;
  }
}

// The program starts no threads: a large regular file is read and scanned
// on the calling thread alone, whatever path its bytes take.
TEST(StringsScan, LargeFilesAreScannedOnTheCallingThread) {
  std::mt19937 rng(7);
  bytes big = generated_input(rng, std::size_t{12} << 20);
  std::FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fwrite(big.data(), 1, big.size(), f);
  std::fflush(f);
  std::rewind(f);
  strings_config = settings('s', 4);
  const std::size_t before = thread_count();
  ASSERT_GE(before, 1u);
  std::size_t most = 0;
  std::size_t writes = 0;
  std::size_t resident = 0;
  const ino_t inode = inode_of(f);
  std::string out;
  {
    watched_output w([&] {
      most = std::max(most, thread_count());
      resident = std::max(resident, resident_kb_of(inode));
      ++writes;
    });
    strings_scan("in", f, 0, 0, nullptr);
    out = w.text();
  }
  std::fclose(f);
  EXPECT_GT(writes, 10u);
  EXPECT_EQ(most, before);
  // Mapped, a few windows at a time: what the scan is done with goes back.
  EXPECT_GT(resident, 0u);
  EXPECT_LE(resident, 3 * strings_map_window / 1024);
  EXPECT_EQ(where_they_differ(out, model(settings('s', 4), big, 0)), "");
}

// ---------------------------------------------------------------------------
// Against the model
// ---------------------------------------------------------------------------

// The copies of the scan loop: the portable one, the one the processor
// would get without AVX-512 (AVX2 where it has that), and the best it has.
enum class loop_copy { portable, without_avx512, best };

class StringsScanModel : public testing::TestWithParam<loop_copy> {
 protected:
  void SetUp() override {
    strings_force_portable_bit_count(GetParam() == loop_copy::portable);
    strings_refuse_avx512(GetParam() == loop_copy::without_avx512);
  }
  void TearDown() override {
    strings_force_portable_bit_count(false);
    strings_refuse_avx512(false);
  }
};

INSTANTIATE_TEST_SUITE_P(LoopCopies, StringsScanModel,
                         testing::Values(loop_copy::portable, loop_copy::without_avx512, loop_copy::best));

TEST_P(StringsScanModel, MatchesTheModelOnGeneratedInputs) {
  const mode_case modes[] = {{'s', UTF8_SHOW_DEFAULT},  {'S', UTF8_SHOW_DEFAULT}, {'l', UTF8_SHOW_DEFAULT},
                             {'b', UTF8_SHOW_DEFAULT},  {'L', UTF8_SHOW_DEFAULT}, {'B', UTF8_SHOW_DEFAULT},
                             {'S', UTF8_SHOW_ESCAPE},   {'S', UTF8_SHOW_HEX},     {'S', UTF8_SHOW_LOCALE},
                             {'S', UTF8_SHOW_INVALID}};
  const std::uint32_t minimums[] = {1, 2, 3, 4, 7, 63, 64, 65, 130};
  std::mt19937 rng(20261217);
  for (int round = 0; round < 12; ++round) {
    bytes in = generated_input(rng, 500 + rng() % 5000);
    for (const mode_case &m : modes) {
      for (std::uint32_t k : minimums) {
        strings_settings s = m.mode == UTF8_SHOW_DEFAULT ? settings(m.letter, k) : unicode(m.mode, k);
        s.whole_whitespace = (round % 3) == 1;
        s.show_offsets = (round % 2) == 0;
        s.offset_radix = 16;
        s.show_file_names = round == 4;
        std::string want = model(s, in, 77);
        ASSERT_EQ(scan_block(s, in, 77), want)
            << "round " << round << " letter " << m.letter << " mode " << m.mode << " min " << k;
        std::size_t block = 128 + rng() % 300;
        ASSERT_EQ(scan_stream(s, in, block), model(s, in, 0))
            << "round " << round << " letter " << m.letter << " mode " << m.mode << " min " << k
            << " block " << block;
      }
    }
  }
}

// Chunks crowded with runs: a run and a gap every byte or two gives a
// chunk up to 64 run edges, past what the scan packs in its common case,
// and every length of run up to a little past the minimum ends in each
// position of a chunk.
TEST_P(StringsScanModel, CrowdedChunksMatchTheModel) {
  std::vector<bytes> inputs;
  for (unsigned period : {2u, 3u, 5u, 9u}) {
    bytes in;
    for (unsigned i = 0; i < 700; ++i)
      in.push_back(i % period == period - 1 ? 1 : static_cast<unsigned char>('a' + i % 26));
    inputs.push_back(in);
  }
  bytes lengths;
  for (unsigned len = 1; len < 70; ++len) {
    lengths.insert(lengths.end(), len, 'q');
    lengths.push_back(0);
  }
  inputs.push_back(lengths);
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    for (std::uint32_t k : {1u, 2u, 4u, 8u, 64u}) {
      for (bool plain : {true, false}) {
        strings_settings s = settings('s', k);
        s.show_offsets = !plain;
        s.offset_radix = 16;
        ASSERT_EQ(scan_block(s, inputs[n], 3), model(s, inputs[n], 3)) << "input " << n << " min " << k;
        ASSERT_EQ(scan_stream(s, inputs[n], 128), model(s, inputs[n], 0)) << "input " << n << " min " << k;
      }
    }
  }
}

// A block of many thousand chunks: the classifier that makes the masks of
// many chunks in one call hands them over in batches, and runs cross the
// batches' edges as they cross the chunks'.
TEST_P(StringsScanModel, LongBlocksMatchTheModel) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 3; ++round) {
    bytes in = generated_input(rng, 40000 + rng() % 9000);
    for (char letter : {'s', 'S'}) {
      for (std::uint32_t k : {1u, 4u, 5u, 64u, 200u}) {
        strings_settings s = settings(letter, k);
        s.whole_whitespace = round == 1;
        s.show_offsets = true;
        s.offset_radix = 10;
        ASSERT_EQ(scan_block(s, in, 5), model(s, in, 5))
            << "round " << round << " letter " << letter << " min " << k;
        ASSERT_EQ(scan_stream(s, in, 4096 + 64 * round + 3), model(s, in, 0))
            << "round " << round << " letter " << letter << " min " << k;
      }
    }
    strings_settings s = unicode(UTF8_SHOW_INVALID, 4);
    ASSERT_EQ(scan_block(s, in, 0), model(s, in, 0)) << "round " << round << " invalid";
  }
}

}  // namespace
