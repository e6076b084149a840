// The option scanner. Operands met before the options end are, by default,
// moved behind the options so that programs may take options anywhere on
// the command line; "+" or POSIXLY_CORRECT stops at the first operand and
// "-" hands operands back in place as option 1.
#include "util/getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// These four variables are the whole interface to callers besides the return value, and one set
// serves the process, so two argument vectors cannot be scanned in alternation. optind starts at 1
// because argv[0] is the program name, which the diagnostics print.
char *optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = '?';
}

namespace {

// With initialised false, the first call runs initialise_scan whatever optind holds, so a caller
// may choose another starting element beforehand.
option_scan_state scan_state = {nullptr, 1, 1, SCAN_REORDER, nullptr, false};

// "-" alone and anything not starting with "-" are operands.
bool is_operand(const char *element) {
  return element[0] != '-' || element[1] == '\0';
}

// Moves the options scanned since the skipped operands in front of them:
// [skipped_from, skipped_to) and [skipped_to, optind) trade places, each
// keeping its own order.
void move_options_before_operands(char **argv) {
  // The middle iterator is the first option, so the options land at skipped_from. With argv = prog
  // a b -x, skipped_from 1, skipped_to 3 and optind 4, the result is prog -x a b, and the operand
  // range becomes [2, 4). The range keeps its length and again ends at optind, which lets the next
  // run of operands join it.
  std::rotate(argv + scan_state.skipped_from, argv + scan_state.skipped_to, argv + optind);
  scan_state.skipped_from += optind - scan_state.skipped_to;
  scan_state.skipped_to = optind;
}

// Missing-argument result: ':' when the option string asks for it.
int missing_argument_result(const char *optstring) {
  // The engine has already stepped over a leading "+" or "-", so a ":" that follows one of them is
  // seen here as the first character.
  return optstring[0] == ':' ? ':' : '?';
}

struct long_match {
  const long_option_entry *entry;
  int index;
  bool ambiguous;  // two inexact matches and no exact one
};

// Finds the entry named by the first namelen bytes of name: an exact match,
// or the only entry of which name is a prefix.
long_match match_long_option(const long_option_entry *longopts, const char *name,
                             std::size_t namelen) {
  // A null entry on return means that no row matched. The caller must test ambiguous first,
  // because entry then still points to the first of the candidates.
  long_match found = {nullptr, -1, false};
  bool exact = false;
  for (int i = 0; longopts[i].name != nullptr; ++i) {
    const long_option_entry &entry = longopts[i];
    // namelen stops before any "=", so only the name itself is compared. For "--col=3" it is 3,
    // and both "color" and "columns" pass this test.
    if (std::strncmp(entry.name, name, namelen) != 0)
      continue;
    // The first namelen bytes are already known to agree, so equal length means equal names. The
    // search can end here, since an exact name wins over longer names that begin with it: "--col"
    // picks "col" even if "color" came earlier in the table.
    if (std::strlen(entry.name) == namelen) {
      found.entry = &entry;
      found.index = i;
      exact = true;
      break;
    }
    if (found.entry == nullptr) {
      found.entry = &entry;
      found.index = i;
    } else {
      found.ambiguous = true;
    }
  }
  // An exact row may come after two longer ones that had already set the mark.
  if (exact)
    found.ambiguous = false;
  return found;
}

// Sets up the scanner on the first call and after optind was set to 0.
void initialise_scan(const char *optstring) {
  if (optind == 0)
    optind = 1;
  // Both ends of the operand range start at optind, which makes it empty: nothing has been passed
  // over yet.
  scan_state.skipped_from = scan_state.skipped_to = optind;
  scan_state.pending_letters = nullptr;
  scan_state.posixly_correct = std::getenv("POSIXLY_CORRECT");
  // A prefix in the option string outranks the environment, so "-" keeps operands in place even
  // with POSIXLY_CORRECT set. The variable counts as set even when it is empty, as only the
  // pointer is tested.
  if (optstring[0] == '+')
    scan_state.policy = SCAN_STOP_AT_OPERAND;
  else if (optstring[0] == '-')
    scan_state.policy = SCAN_OPERANDS_IN_PLACE;
  else if (scan_state.posixly_correct != nullptr)
    scan_state.policy = SCAN_STOP_AT_OPERAND;
  else
    scan_state.policy = SCAN_REORDER;
  scan_state.initialised = true;
}

// Finishes a long option that was found: its argument, the index and the
// flag. element_start is the element's text ("--name..." or "-name...").
int finish_long_option(int argc, char **argv, const char *optstring, const long_match &match,
                       const char *equals, int *longindex) {
  const long_option_entry &entry = *match.entry;
  // The element is kept before optind moves on, because the messages and the test for one or two
  // dashes need it afterwards.
  const char *element = argv[optind];
  ++optind;
  if (equals != nullptr) {
    if (entry.has_arg != LONG_OPT_NO_ARGUMENT) {
      // optarg points into the argv element itself, just past the "=". Nothing is copied, and
      // "--name=" gives an empty string, not NULL.
      optarg = const_cast<char *>(equals + 1);
    } else {
      if (opterr) {
        if (element[1] == '-')
          std::fprintf(stderr, "%s: option `--%s' doesn't allow an argument\n", argv[0],
                       entry.name);
        else
          std::fprintf(stderr, "%s: option `%c%s' doesn't allow an argument\n", argv[0],
                       element[0], entry.name);
      }
      scan_state.pending_letters += std::strlen(scan_state.pending_letters);
      optopt = entry.val;
      return '?';
    }
  } else if (entry.has_arg == LONG_OPT_REQUIRED_ARGUMENT) {
    // The next element is taken as the argument whatever it looks like, even if it starts with
    // "-". An optional argument has no such branch: without "=" it leaves optarg NULL, as the
    // engine set it, and the next element is scanned in its own right.
    if (optind < argc) {
      optarg = argv[optind++];
    } else {
      if (opterr)
        std::fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0], element);
      scan_state.pending_letters += std::strlen(scan_state.pending_letters);
      optopt = entry.val;
      return missing_argument_result(optstring);
    }
  }
  // Moving to the terminating null marks the element as used up. Without this the next call would
  // go on reading the long name as short option letters.
  scan_state.pending_letters += std::strlen(scan_state.pending_letters);
  if (longindex != nullptr)
    *longindex = match.index;
  // With a flag pointer the value goes to the caller's variable, and the returned 0 tells the
  // caller that there is nothing more to dispatch on.
  if (entry.flag != nullptr) {
    *entry.flag = entry.val;
    return 0;
  }
  return entry.val;
}

// "-W word": the word names a long option.
int scan_w_option(int argc, char **argv, const char *optstring,
                  const long_option_entry *longopts, int *longindex, char c) {
  char *word;
  // For "-Wname" the name is the rest of this element and optind still points at it, so it has to
  // be stepped over here. For "-W name" scan_short_option has already moved optind to the word.
  if (*scan_state.pending_letters != '\0') {
    word = scan_state.pending_letters;
    ++optind;
  } else if (optind == argc) {
    if (opterr)
      std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
    optopt = static_cast<unsigned char>(c);
    return missing_argument_result(optstring);
  } else {
    word = argv[optind++];
  }
  scan_state.pending_letters = word;
  const char *equals = std::strchr(word, '=');
  std::size_t namelen = equals != nullptr ? static_cast<std::size_t>(equals - word)
                                          : std::strlen(word);
  long_match match = {nullptr, -1, false};
  if (longopts != nullptr)
    match = match_long_option(longopts, word, namelen);
  if (match.ambiguous) {
    if (opterr)
      std::fprintf(stderr, "%s: option `-W %s' is ambiguous\n", argv[0], word);
    scan_state.pending_letters += std::strlen(scan_state.pending_letters);
    return '?';
  }
  // A word that names no long option is not an error: the caller gets 'W' with the whole word,
  // including any "=", in optarg.
  if (match.entry == nullptr) {
    optarg = word;
    // NULL makes the next call fetch a new element instead of scanning the word as letters.
    scan_state.pending_letters = nullptr;
    return 'W';
  }
  const long_option_entry &entry = *match.entry;
  if (equals != nullptr) {
    if (entry.has_arg == LONG_OPT_NO_ARGUMENT) {
      if (opterr)
        std::fprintf(stderr, "%s: option `-W %s' doesn't allow an argument\n", argv[0],
                     entry.name);
      scan_state.pending_letters += std::strlen(scan_state.pending_letters);
      return '?';
    }
    optarg = const_cast<char *>(equals + 1);
  } else if (entry.has_arg == LONG_OPT_REQUIRED_ARGUMENT) {
    if (optind < argc) {
      optarg = argv[optind++];
    } else {
      if (opterr)
        std::fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0], argv[optind - 1]);
      scan_state.pending_letters += std::strlen(scan_state.pending_letters);
      return missing_argument_result(optstring);
    }
  }
  scan_state.pending_letters += std::strlen(scan_state.pending_letters);
  if (longindex != nullptr)
    *longindex = match.index;
  if (entry.flag != nullptr) {
    *entry.flag = entry.val;
    return 0;
  }
  return entry.val;
}

// The next letter of the current element as a short option.
int scan_short_option(int argc, char **argv, const char *optstring,
                      const long_option_entry *longopts, int *longindex) {
  // The engine calls this only with at least one letter left, so c is not the terminating null,
  // which strchr would find at the end of optstring.
  char c = *scan_state.pending_letters++;
  const char *spec = std::strchr(optstring, c);
  // optind moves on only when the last letter of a cluster is taken. For "-ab" it still points at
  // the element after 'a' is returned, and at the next one after 'b'.
  if (*scan_state.pending_letters == '\0')
    ++optind;
  // ":" and ";" only qualify letters of the option string; they are never
  // options themselves.
  if (spec == nullptr || c == ':' || c == ';') {
    if (opterr) {
      if (scan_state.posixly_correct != nullptr)
        std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
      else
        std::fprintf(stderr, "%s: invalid option -- %c\n", argv[0], c);
    }
    optopt = static_cast<unsigned char>(c);
    return '?';
  }
  if (spec[0] == 'W' && spec[1] == ';')
    return scan_w_option(argc, argv, optstring, longopts, longindex, c);
  if (spec[1] == ':') {
    // Two colons mean an optional argument, which must be attached: "-ofile" sets optarg to
    // "file", while "-o file" gives NULL and leaves "file" to be scanned next.
    if (spec[2] == ':') {
      if (*scan_state.pending_letters != '\0') {
        optarg = scan_state.pending_letters;
        ++optind;
      } else {
        optarg = nullptr;
      }
    } else if (*scan_state.pending_letters != '\0') {
      optarg = scan_state.pending_letters;
      // Letters were left, so the step at the top of this function was not taken. The attached
      // argument uses up the rest of the element, and optind passes it now.
      ++optind;
    } else if (optind == argc) {
      if (opterr)
        std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
      optopt = static_cast<unsigned char>(c);
      scan_state.pending_letters = nullptr;
      return missing_argument_result(optstring);
    } else {
      // Here the letter was the last one, so optind already points at the following element.
      optarg = argv[optind++];
    }
    scan_state.pending_letters = nullptr;
  }
  // Going through unsigned char keeps a letter with its high bit set from coming back negative and
  // being mistaken for the -1 that ends the scan.
  return static_cast<unsigned char>(c);
}

}  // namespace

int option_scan_engine(int argc, char **argv, const char *optstring,
                       const long_option_entry *longopts, int *longindex, int long_only) {
  // Clearing this on entry lets the helpers set optarg only when there is an argument, with
  // nothing left over from the option before.
  optarg = nullptr;
  if (optind == 0 || !scan_state.initialised)
    initialise_scan(optstring);
  // This must follow initialise_scan, which reads the prefix to choose the policy. It is repeated
  // on every call because the caller passes the full string each time.
  if (optstring[0] == '+' || optstring[0] == '-')
    ++optstring;

  if (scan_state.pending_letters == nullptr || *scan_state.pending_letters == '\0') {
    // The caller may have moved optind back since the last call.
    scan_state.skipped_to = std::min(scan_state.skipped_to, optind);
    scan_state.skipped_from = std::min(scan_state.skipped_from, optind);

    if (scan_state.policy == SCAN_REORDER) {
      // If operands are waiting and options were scanned after them, the two trade places. If no
      // operand is waiting, the empty range just moves up to optind. Then the next run of operands
      // is passed over and added to the range.
      if (scan_state.skipped_from != scan_state.skipped_to && scan_state.skipped_to != optind)
        move_options_before_operands(argv);
      else if (scan_state.skipped_to != optind)
        scan_state.skipped_from = optind;
      while (optind < argc && is_operand(argv[optind]))
        ++optind;
      scan_state.skipped_to = optind;
    }

    // Everything after "--" is an operand. For prog a -x -- b, the earlier swap has made prog -x a
    // -- b. This one gives prog -x -- a b with the operands starting at 3, and that becomes the
    // final optind.
    if (optind != argc && std::strcmp(argv[optind], "--") == 0) {
      ++optind;
      if (scan_state.skipped_from != scan_state.skipped_to && scan_state.skipped_to != optind)
        move_options_before_operands(argv);
      else if (scan_state.skipped_from == scan_state.skipped_to)
        scan_state.skipped_from = optind;
      scan_state.skipped_to = argc;
      optind = argc;
    }

    if (optind == argc) {
      // The operands passed over now lie together behind the options, so the caller finds them
      // from optind to argc - 1. If none were skipped, optind stays at argc.
      if (scan_state.skipped_from != scan_state.skipped_to)
        optind = scan_state.skipped_from;
      return -1;
    }

    // Under SCAN_REORDER this test fails, since the loop above has gone past the operands. When
    // stopping, optind is left on the operand for the caller to read.
    if (is_operand(argv[optind])) {
      if (scan_state.policy == SCAN_STOP_AT_OPERAND)
        return -1;
      optarg = argv[optind++];
      return 1;
    }

    // The second dash is skipped only if there is a long-option table. Plain getopt therefore
    // reads "--x" as the letters '-' and 'x'.
    scan_state.pending_letters =
        argv[optind] + 1 + (longopts != nullptr && argv[optind][1] == '-' ? 1 : 0);
  }

  const char *element = argv[optind];
  // Under long_only, a single dash also introduces a long name, unless the element is one letter
  // that optstring knows. "-v" stays a short option if 'v' is listed, while "-verbose" is looked
  // up in the table first.
  bool long_form = longopts != nullptr &&
                   (element[1] == '-' ||
                    (long_only && (element[2] != '\0' || std::strchr(optstring, element[1]) == nullptr)));
  if (long_form) {
    char *name = scan_state.pending_letters;
    const char *equals = std::strchr(name, '=');
    std::size_t namelen = equals != nullptr ? static_cast<std::size_t>(equals - name)
                                            : std::strlen(name);
    long_match match = match_long_option(longopts, name, namelen);
    if (match.ambiguous) {
      if (opterr)
        std::fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], element);
      scan_state.pending_letters += std::strlen(scan_state.pending_letters);
      ++optind;
      optopt = 0;
      return '?';
    }
    if (match.entry != nullptr)
      return finish_long_option(argc, argv, optstring, match, equals, longindex);
    // Not a long option: getopt_long_only falls back to short options when
    // the letter is one.
    if (!long_only || element[1] == '-' || std::strchr(optstring, *name) == nullptr) {
      if (opterr) {
        if (element[1] == '-')
          std::fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], name);
        else
          std::fprintf(stderr, "%s: unrecognized option `%c%s'\n", argv[0], element[0], name);
      }
      // An empty string makes the next call move on to the element after this one.
      scan_state.pending_letters = const_cast<char *>("");
      ++optind;
      optopt = 0;
      return '?';
    }
  }
  return scan_short_option(argc, argv, optstring, longopts, longindex);
}

extern "C" {

// The null table turns off both long forms in the engine, leaving letters only. The cast is needed
// because the engine reorders argv.
int getopt(int argc, char *const *argv, const char *optstring) noexcept {
  return option_scan_engine(argc, const_cast<char **>(argv), optstring, nullptr, nullptr, 0);
}

int getopt_long(int argc, char *const *argv, const char *optstring,
                const long_option_entry *longopts, int *longindex) noexcept {
  return option_scan_engine(argc, const_cast<char **>(argv), optstring, longopts, longindex, 0);
}

int getopt_long_only(int argc, char *const *argv, const char *optstring,
                     const long_option_entry *longopts, int *longindex) noexcept {
  return option_scan_engine(argc, const_cast<char **>(argv), optstring, longopts, longindex, 1);
}

}  // extern "C"
