// The `strings` program: options, help text and the handling of operands.
#include "tools/strings_main.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "tools/strings_object_scan.h"
#include "tools/strings_scan.h"
#include "tools/strings_settings.h"
#include "tools/tool_support.h"
#include "util/argv.h"
#include "util/getopt.h"
#include "util/xmalloc.h"

// The argument vector after response-file expansion, which may be a heap
// copy; it lives as long as the process, since settings point into it.
char **strings_argv = nullptr;

namespace {

const long_option_entry long_options[] = {
    {"all", LONG_OPT_NO_ARGUMENT, nullptr, 'a'},
    {"bytes", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 'n'},
    {"data", LONG_OPT_NO_ARGUMENT, nullptr, 'd'},
    {"encoding", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 'e'},
    {"help", LONG_OPT_NO_ARGUMENT, nullptr, 'h'},
    {"include-all-whitespace", LONG_OPT_NO_ARGUMENT, nullptr, 'w'},
    {"output-separator", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 's'},
    {"print-file-name", LONG_OPT_NO_ARGUMENT, nullptr, 'f'},
    {"radix", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 't'},
    {"target", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 'T'},
    {"unicode", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 'U'},
    {"version", LONG_OPT_NO_ARGUMENT, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char *short_options = "adfhHn:wot:e:T:s:U:Vv0123456789";

struct unicode_word {
  const char *word;
  char letter;
  utf8_display_mode mode;
};

constexpr unicode_word unicode_words[] = {
    {"default", 'd', UTF8_SHOW_DEFAULT}, {"locale", 'l', UTF8_SHOW_LOCALE},
    {"escape", 'e', UTF8_SHOW_ESCAPE},   {"hex", 'x', UTF8_SHOW_HEX},
    {"highlight", 'h', UTF8_SHOW_HIGHLIGHT}, {"invalid", 'i', UTF8_SHOW_INVALID},
};

void set_unicode_mode(const char *arg) {
  for (const unicode_word &w : unicode_words) {
    if (std::strcmp(arg, w.word) == 0 || (arg[0] == w.letter && arg[1] == '\0')) {
      strings_config.utf8_mode = w.mode;
      return;
    }
  }
  exit_with_message("invalid argument to -U/--unicode: %s", arg);
}

[[noreturn]] void usage_error() { strings_show_help(stderr, 1); }

// Which command-line element held each option letter the scanner returns.
//
// A number given as digit options (-20) is read back from the element that
// held the last digit, without its leading '-', so that "-20f" is refused
// as the number "20f". The scanner's next index alone cannot tell that
// element: it stays on an element while letters of it remain, and moves on
// after the last one. So the letters of the element being scanned are
// followed here, letter by letter.
class cluster_tracker {
 public:
  // Called after every option the scanner returns; `is_long` for long
  // options. Returns the element that held a short option letter.
  const char *note(int argc, char **argv, int c, bool is_long, bool takes_argument) {
    if (is_long) {
      element_ = nullptr;
      last_done_ = argv[optind - 1];
      return nullptr;
    }
    const char *holder;
    if (element_ != nullptr && element_[next_] == c) {
      holder = element_;
      ++next_;
    } else {
      holder = new_element(argc, argv, c, takes_argument);
      element_ = holder;
      next_ = 2;
    }
    if (takes_argument || holder == nullptr || holder[next_] == '\0') {
      element_ = nullptr;
      last_done_ = argv[optind - 1];
    }
    return holder;
  }

 private:
  // The first letter of an element: either the element is still being
  // scanned (the scanner's index stays on it) or it was "-c" alone and the
  // index moved past it.
  const char *new_element(int argc, char **argv, int c, bool takes_argument) {
    if (takes_argument) {
      // The cluster ends with this letter: attached argument or a separate one.
      const char *attached = argv[optind - 1];
      if (attached[0] == '-' && attached[1] == c)
        return attached;
      return optind >= 2 ? argv[optind - 2] : attached;
    }
    const char *current = optind < argc ? argv[optind] : nullptr;
    bool current_fits = current != nullptr && current != last_done_ && current[0] == '-' &&
                        current[1] == c && current[2] != '\0';
    const char *before = argv[optind - 1];
    bool before_fits = before != last_done_ && before[0] == '-' && before[1] == c &&
                       before[2] == '\0';
    if (before_fits)
      return before;
    if (current_fits)
      return current;
    return nullptr;
  }

  const char *element_ = nullptr;  // the element whose letters are being returned
  std::size_t next_ = 0;           // index of its next letter
  const char *last_done_ = nullptr;
};

bool option_takes_argument(int c) {
  const char *p = std::strchr(short_options, c);
  return p != nullptr && p[1] == ':';
}

void set_char_width() {
  switch (strings_config.encoding_letter) {
    case 's':
    case 'S':
      strings_config.char_width = 1;
      break;
    case 'b':
    case 'l':
      strings_config.char_width = 2;
      break;
    case 'B':
    case 'L':
      strings_config.char_width = 4;
      break;
    default:
      usage_error();
  }
}

void report_open_failure(const char *path) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", tool_program_name);
  std::perror(path);
}

// One operand; false when it failed.
bool scan_operand(const char *path) {
  struct stat st;
  if (stat(path, &st) < 0) {
    if (errno == ENOENT)
      warn_with_message("'%s': No such file", path);
    else
      warn_with_message("Warning: could not locate '%s'.  reason: %s", path, std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    warn_with_message("Warning: '%s' is a directory", path);
    return false;
  }
  if (strings_config.data_only && strings_scan_object_sections(path))
    return true;
  std::FILE *f = std::fopen(path, "r");
  if (f == nullptr) {
    report_open_failure(path);
    return false;
  }
  strings_scan(path, f, 0, 0, nullptr);
  if (std::fclose(f) != 0) {
    report_open_failure(path);
    return false;
  }
  return true;
}

}  // namespace

void strings_parse_min_length(const char *text) {
  char *end;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (*end != '\0')
    exit_with_message("invalid integer argument %s", text);
  if (value > 0xffffffffull || errno == ERANGE)
    exit_with_message("minimum string length is too big: %s", text);
  if (value == 0xffffffffull)
    exit_with_message("minimum string length %s is too big", text);
  if (value == 0)
    exit_with_message("minimum string length is too small: %s", text);
  strings_config.min_run = static_cast<std::uint32_t>(value);
}

void strings_show_help(std::FILE *stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", tool_program_name);
  std::fputs(" Display printable strings in [file(s)] (stdin by default)\n", stream);
  std::fputs(" The options are:\n", stream);
  std::fputs(
      "  -a - --all                Scan the entire file, not just the data section [default]\n"
      "  -d --data                 Only scan the data sections in the file\n"
      "  -f --print-file-name      Print the name of the file before each string\n"
      "  -n <number>               Locate & print any sequence of at least <number>\n"
      "    --bytes=<number>         displayable characters.  (The default is 4).\n"
      "  -t --radix={o,d,x}        Print the location of the string in base 8, 10 or 16\n"
      "  -w --include-all-whitespace Include all whitespace as valid string characters\n"
      "  -o                        An alias for --radix=o\n"
      "  -T --target=<OXLNAME>     Specify the binary file format\n"
      "  -e --encoding={s,S,b,l,B,L} Select character size and endianness:\n"
      "                            s = 7-bit, S = 8-bit, {b,l} = 16-bit, {B,L} = 32-bit\n"
      "  --unicode={default|locale|invalid|hex|escape|highlight}\n"
      "  -U {d|l|i|x|e|h}          Specify how to treat UTF-8 encoded unicode characters\n"
      "  -s --output-separator=<string> String used to separate strings in output.\n"
      "  @<file>                   Read options from <file>\n"
      "  -h --help                 Display this information\n"
      "  -v -V --version           Print the program's version number\n",
      stream);
  print_supported_targets(tool_program_name, stream);
  if (status == 0)
    std::fprintf(stream, "Report bugs to %s\n", TOOL_BUG_REPORT_ADDRESS);
  std::exit(status);
}

int strings_main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  tool_program_name = argv[0];
  set_alloc_failure_program_name(argv[0]);
  oxl_set_message_prefix_name(argv[0]);
  argv_expand_response_files(&argc, &argv);
  strings_argv = argv;

  strings_config = strings_settings{};
  cluster_tracker clusters;
  const char *digit_holder = nullptr;
  for (;;) {
    int long_index = -1;
    int c = getopt_long(argc, argv, short_options, long_options, &long_index);
    if (c == -1)
      break;
    if (c == '?')
      usage_error();
    const char *holder =
        clusters.note(argc, argv, c, long_index >= 0, long_index < 0 && option_takes_argument(c));
    switch (c) {
      case 'a':
        strings_config.data_only = false;
        break;
      case 'd':
        strings_config.data_only = true;
        break;
      case 'f':
        strings_config.show_file_names = true;
        break;
      case 'H':
      case 'h':
        strings_show_help(stdout, 0);
      case 'n':
        strings_parse_min_length(optarg);
        break;
      case 'w':
        strings_config.whole_whitespace = true;
        break;
      case 'o':
        strings_config.show_offsets = true;
        strings_config.offset_radix = 8;
        break;
      case 't':
        strings_config.show_offsets = true;
        if (optarg[0] == '\0' || optarg[1] != '\0')
          usage_error();
        switch (optarg[0]) {
          case 'o':
            strings_config.offset_radix = 8;
            break;
          case 'd':
            strings_config.offset_radix = 10;
            break;
          case 'x':
            strings_config.offset_radix = 16;
            break;
          default:
            usage_error();
        }
        break;
      case 'e':
        if (optarg[0] != '\0' && optarg[1] != '\0')
          usage_error();
        strings_config.encoding_letter = optarg[0];
        break;
      case 'T':
        strings_config.target_name = optarg;
        break;
      case 's':
        strings_config.separator = optarg;
        break;
      case 'U':
        set_unicode_mode(optarg);
        break;
      case 'V':
      case 'v':
        print_version_and_exit("strings");
      default:
        if (c >= '0' && c <= '9') {
          // Digits are read back from their element once all options are in.
          digit_holder = holder != nullptr ? holder : argv[optind - 1];
          break;
        }
        usage_error();
    }
  }

  if (strings_config.utf8_mode != UTF8_SHOW_DEFAULT)
    strings_config.encoding_letter = 'S';
  if (digit_holder != nullptr)
    strings_parse_min_length(digit_holder + 1);
  set_char_width();

  if (oxl_initialize() != OXL_INIT_MAGIC)
    exit_with_message("fatal error: liboxl ABI mismatch");
  set_configured_default_target();

  if (optind >= argc) {
    strings_scan("{standard input}", stdin, 0, 0, nullptr);
    return 0;
  }
  bool any_file = false;
  bool failed = false;
  for (int i = optind; i < argc; ++i) {
    if (std::strcmp(argv[i], "-") == 0) {
      // Not a file: the operands after it are scanned whole.
      strings_config.data_only = false;
      continue;
    }
    any_file = true;
    if (!scan_operand(argv[i]))
      failed = true;
  }
  if (!any_file)
    usage_error();
  return failed ? 1 : 0;
}
