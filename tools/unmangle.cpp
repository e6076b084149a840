// unmangle: turns encoded symbol names back into readable declarations,
// from its operands or as a filter over standard input.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "demangle/demangle.h"
#include "oxl.h"
#include "tools/stdin_blocks.h"
#include "tools/tool_support.h"
#include "util/argv.h"
#include "util/getopt.h"
#include "util/short_copy.h"
#include "util/xmalloc.h"

namespace {

// Passed unchanged to every demangling call. It carries no style bit, so
// the dispatcher adds those of the current style itself.
demangle_option_bits unmangle_options =
    DEMANGLE_OPT_PARAMETERS | DEMANGLE_OPT_TOOL_DEFAULT | DEMANGLE_OPT_VERBOSE;
std::uint8_t strip_one_underscore = 0;

// One run of symbol characters from standard input, NUL-terminated.
constexpr std::size_t SYMBOL_RUN_MAX = 32766;
char symbol_buffer[SYMBOL_RUN_MAX + 1];

// Standard output, buffered here so that a filter over a large listing
// costs a write call per block rather than per name. Every failure to
// write is reported and ends the program with status 1, so that a full
// disk or a closed pipe never passes for success.
class output_buffer {
 public:
  void put(char c) {
    if (used_ == sizeof data_) flush();
    data_[used_++] = c;
  }
  // Most pieces are short (the spaces between a listing's words, its
  // short words) and fit what is left: they are copied inline.
  void write(const char *text, std::size_t len) {
    if (len - 1 < 16 && len <= sizeof data_ - used_) {
      short_copy(data_ + used_, text, len);
      used_ += len;
      return;
    }
    write_any(text, len);
  }
  void write(const char *text) { write(text, std::strlen(text)); }
  void flush() {
    if (used_ == 0) return;
    const std::size_t n = used_;
    used_ = 0;
    write_all(data_, n);
  }

 private:
  [[gnu::noinline]] void write_any(const char *text, std::size_t len) {
    if (len > sizeof data_ - used_) {
      flush();
      if (len >= sizeof data_) {
        write_all(text, len);
        return;
      }
    }
    std::memcpy(data_ + used_, text, len);
    used_ += len;
  }
  static void write_all(const char *text, std::size_t len) {
    while (len > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, text, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        exit_with_message("error writing standard output: %s", error_text_of(errno));
      }
      text += n;
      len -= static_cast<std::size_t>(n);
    }
  }

  char data_[1 << 16];
  std::size_t used_ = 0;
};

output_buffer out;

// The symbol alphabet of every style that filters: ASCII letters, digits
// and "_$.". Bytes above 127 never belong to a symbol.
struct symbol_alphabet {
  bool member[256] = {};
  constexpr symbol_alphabet() {
    for (int c = 'a'; c <= 'z'; ++c) member[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) member[c] = true;
    for (int c = '0'; c <= '9'; ++c) member[c] = true;
    member[static_cast<unsigned char>('_')] = true;
    member[static_cast<unsigned char>('$')] = true;
    member[static_cast<unsigned char>('.')] = true;
  }
};
constexpr symbol_alphabet symbol_chars;

// How many of the first `limit` bytes at p are symbol characters. A listing
// is mostly long names, so 16 bytes are classified at a time.
std::size_t symbol_run_length(const char *p, std::size_t limit) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i case_bit = _mm_set1_epi8(0x20);
  for (; limit - k >= 16; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
    // Setting bit 5 folds 'A'-'Z' onto 'a'-'z' and nothing else onto them.
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(x, case_bit), _mm_set1_epi8('a'));
    const __m128i digit = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    __m128i member = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter);
    member = _mm_or_si128(member, _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit));
    member = _mm_or_si128(member, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
    member = _mm_or_si128(member, _mm_cmpeq_epi8(x, _mm_set1_epi8('$')));
    member = _mm_or_si128(member, _mm_cmpeq_epi8(x, _mm_set1_epi8('.')));
    const unsigned outside = ~static_cast<unsigned>(_mm_movemask_epi8(member)) & 0xffffu;
    if (outside != 0) return k + static_cast<std::size_t>(__builtin_ctz(outside));
  }
#endif
  while (k < limit && symbol_chars.member[static_cast<unsigned char>(p[k])]) ++k;
  return k;
}

constexpr long_option_entry unmangle_long_options[] = {
    {"strip-underscore", LONG_OPT_NO_ARGUMENT, nullptr, '_'},
    {"format", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 's'},
    {"help", LONG_OPT_NO_ARGUMENT, nullptr, 'h'},
    {"no-params", LONG_OPT_NO_ARGUMENT, nullptr, 'p'},
    {"no-strip-underscores", LONG_OPT_NO_ARGUMENT, nullptr, 'n'},
    {"no-verbose", LONG_OPT_NO_ARGUMENT, nullptr, 'i'},
    {"types", LONG_OPT_NO_ARGUMENT, nullptr, 't'},
    {"version", LONG_OPT_NO_ARGUMENT, nullptr, 'v'},
    {"recurse-limit", LONG_OPT_NO_ARGUMENT, nullptr, 'R'},
    {"recursion-limit", LONG_OPT_NO_ARGUMENT, nullptr, 'R'},
    {"no-recurse-limit", LONG_OPT_NO_ARGUMENT, nullptr, 'r'},
    {"no-recursion-limit", LONG_OPT_NO_ARGUMENT, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void unmangle_usage(std::FILE *stream, int status) {
  std::fprintf(stream, "Usage: %s [options] [mangled names]\n", tool_program_name);
  std::fprintf(stream,
               "Options are:\n"
               "  [-_|--strip-underscore]     Ignore first leading underscore%s\n",
               "");
  std::fprintf(stream, "  [-n|--no-strip-underscore]  Do not ignore a leading underscore%s\n",
               " (default)");
  std::fputs("  [-p|--no-params]            Do not display function arguments\n"
             "  [-i|--no-verbose]           Do not show implementation details (if any)\n"
             "  [-R|--recurse-limit]        Enable a limit on recursion whilst demangling.  [Default]\n"
             "  ]-r|--no-recurse-limit]     Disable a limit on recursion whilst demangling\n"
             "  [-t|--types]                Also attempt to demangle type encodings\n"
             "  [-s|--format ",
             stream);
  const demangle_style_row *row = demangle_style_table;
  std::fprintf(stream, "{%s", row->name);
  while (row[1].code != STYLE_UNKNOWN) {
    ++row;
    std::fprintf(stream, ",%s", row->name);
  }
  std::fputs("}]\n", stream);
  std::fputs("  [@<file>]                   Read extra options from <file>\n"
             "  [-h|--help]                 Display this information\n"
             "  [-v|--version]              Show the version information\n"
             "Demangled names are displayed to stdout.\n"
             "If a name cannot be demangled it is just echoed to stdout.\n"
             "If no names are provided on the command line, stdin is read.\n",
             stream);
  if (status == 0) std::fprintf(stream, "Report bugs to %s.\n", TOOL_BUG_REPORT_ADDRESS);
  if (std::fflush(stream) != 0 && status == 0) {
    exit_with_message("error writing standard output: %s", error_text_of(errno));
  }
  exit_with_cleanup(status);
}

// The style none takes the same steps: its demangler answers a copy of
// what follows the skipped characters, so a leading `$` (and, with -_, one
// `_`) is dropped from the echo as from a demangled name.
// The answers are written into one buffer kept for the whole run: a
// listing of many names would otherwise cost an allocation or several for
// each of them.
demangle_out_buffer answer{nullptr, 0, 0, 0};

// name holds len characters and a NUL after them.
void unmangle_print_one(const char *name, std::size_t len) {
  std::size_t skip = (name[0] == '.' || name[0] == '$') ? 1 : 0;
  if (strip_one_underscore == 1 && name[skip] == '_') ++skip;
  if (!demangle_symbol_into(name + skip, unmangle_options, &answer)) {
    out.write(name, len);  // the skipped characters included
    return;
  }
  if (name[0] == '.') out.put('.');
  out.write(answer.buf);  // up to a NUL, should the text hold one
}

[[noreturn]] void finish(int status) {
  out.flush();
  std::free(answer.buf);
  exit_with_cleanup(status);
}

[[noreturn]] void unmangle_filter() {
  switch (active_demangle_style) {
    case STYLE_AUTO:
    case STYLE_KOV_V3:
    case STYLE_JAVA:
    case STYLE_WEXA:
    case STYLE_DLANG:
    case STYLE_RUST: break;
    default: exit_with_message("Internal error: no symbol alphabet for current style");
  }
  // Everything written so far is flushed before waiting for more input:
  // a program that feeds names one line at a time and waits for the answer
  // always gets it, while a large listing is not written one line per
  // system call.
  stdin_blocks in([] { out.flush(); });
  for (;;) {
    std::size_t avail = 0;
    const char *p = in.span(&avail);
    if (p == nullptr) finish(0);
    if (!symbol_chars.member[static_cast<unsigned char>(*p)]) {
      // Separators are copied through as they are, as many at once as
      // the block holds.
      std::size_t k = 0;
      while (k < avail && !symbol_chars.member[static_cast<unsigned char>(p[k])]) ++k;
      out.write(p, k);
      in.advance(k);
      continue;
    }
    // A word no demangler could take (most of a listing's words), whole
    // in the block, is echoed from there: it is answered by itself, and
    // the character after it is a separator, copied through as the next.
    // The leading characters the demanglers are not shown go the usual way.
    if (*p != '.' && *p != '$' && *p != '_' && !demangle_may_answer(*p, unmangle_options)) {
      const std::size_t limit = avail < SYMBOL_RUN_MAX ? avail : SYMBOL_RUN_MAX;
      const std::size_t k = symbol_run_length(p, limit);
      if (k < limit) {
        out.write(p, k);
        in.advance(k);
        continue;
      }
    }
    // A run of symbol characters, possibly across blocks, of at most
    // SYMBOL_RUN_MAX characters.
    std::size_t n = 0;
    for (;;) {
      p = in.span(&avail);
      if (p == nullptr) {
        symbol_buffer[n] = '\0';
        unmangle_print_one(symbol_buffer, n);
        finish(0);
      }
      const std::size_t k =
          symbol_run_length(p, avail < SYMBOL_RUN_MAX - n ? avail : SYMBOL_RUN_MAX - n);
      if (k - 1 < 16) short_copy(symbol_buffer + n, p, k);
      else std::memcpy(symbol_buffer + n, p, k);
      n += k;
      in.advance(k);
      if (k < avail || n == SYMBOL_RUN_MAX) break;
    }
    symbol_buffer[n] = '\0';
    unmangle_print_one(symbol_buffer, n);
    // The character that ended the run (or the one after a full run) is
    // copied through unchanged.
    p = in.span(&avail);
    if (p == nullptr) finish(0);
    out.put(*p);
    in.advance(1);
  }
}

int unmangle_main(int argc, char **argv) {
  tool_program_name = argv[0];
  set_alloc_failure_program_name(argv[0]);
  oxl_set_message_prefix_name(argv[0]);
  argv_expand_response_files(&argc, &argv);

  int c;
  while ((c = getopt_long(argc, argv, "_hinprRs:tv", unmangle_long_options, nullptr)) != -1) {
    switch (c) {
      case '?': unmangle_usage(stderr, 1);
      case 'h': unmangle_usage(stdout, 0);
      case 'n': strip_one_underscore = 0; break;
      case 'p': unmangle_options &= ~DEMANGLE_OPT_PARAMETERS; break;
      case 't': unmangle_options |= DEMANGLE_OPT_TYPES; break;
      case 'i': unmangle_options &= ~DEMANGLE_OPT_VERBOSE; break;
      case 'r': unmangle_options |= DEMANGLE_OPT_NO_RECURSION_LIMIT; break;
      case 'R': unmangle_options &= ~DEMANGLE_OPT_NO_RECURSION_LIMIT; break;
      case '_': strip_one_underscore = 1; break;
      case 's': {
        const demangle_style_code style = demangler_style_from_name(optarg);
        if (style == STYLE_UNKNOWN) {
          std::fprintf(stderr, "%s: unknown demangling style `%s'\n", tool_program_name, optarg);
          exit_with_cleanup(1);
        }
        demangler_select_style(style);
        break;
      }
      case 'v': print_version_and_exit("unmangle");
      default: break;
    }
  }

  if (optind < argc) {
    for (int i = optind; i < argc; ++i) {
      unmangle_print_one(argv[i], std::strlen(argv[i]));
      out.put('\n');
    }
    finish(0);
  }
  unmangle_filter();
}

}  // namespace

int main(int argc, char **argv) { return unmangle_main(argc, argv); }
