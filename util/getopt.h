// The option scanner: getopt, getopt_long and getopt_long_only with their
// four variables. They have C linkage and the C library's names so that
// every program (and every test) uses these instead of the system's; the
// prototypes are exactly those of <unistd.h>, so both headers may be
// included in one translation unit. Do not include the system <getopt.h>
// together with this header: its getopt_long takes a different record type.
#pragma once

// One row of a long-option table; the table ends with a row whose name is
// NULL.
struct long_option_entry {
  const char *name;
  int has_arg;  // LONG_OPT_NO_ARGUMENT, LONG_OPT_REQUIRED_ARGUMENT or LONG_OPT_OPTIONAL_ARGUMENT
  int *flag;    // when set, val is stored there and 0 returned
  int val;
};

constexpr int LONG_OPT_NO_ARGUMENT = 0;
constexpr int LONG_OPT_REQUIRED_ARGUMENT = 1;
constexpr int LONG_OPT_OPTIONAL_ARGUMENT = 2;

extern "C" {
extern char *optarg;  // argument of the option just returned, or NULL
extern int optind;    // next element of argv to scan; 0 restarts the scanner
extern int opterr;    // non-zero: diagnostics go to standard error
extern int optopt;    // option that caused the last error; 0 for unknown long options

// argv is permuted in place although its type says otherwise: the type is the
// traditional one, which callers and the system headers share.
int getopt(int argc, char *const *argv, const char *optstring) noexcept;
int getopt_long(int argc, char *const *argv, const char *optstring,
                const long_option_entry *longopts, int *longindex) noexcept;
int getopt_long_only(int argc, char *const *argv, const char *optstring,
                     const long_option_entry *longopts, int *longindex) noexcept;
}

// What to do with operands met before the options end.
enum operand_policy : int {
  SCAN_STOP_AT_OPERAND = 0,    // "+" prefix or POSIXLY_CORRECT: stop at the first operand
  SCAN_REORDER = 1,            // default: move operands behind the options
  SCAN_OPERANDS_IN_PLACE = 2,  // "-" prefix: return each operand as option 1
};

// The scanner's hidden state between calls (process-wide).
struct option_scan_state {
  char *pending_letters;  // unscanned rest of the current option element, or NULL
  int skipped_from;       // [skipped_from, skipped_to): operands passed over, not yet moved
  int skipped_to;
  operand_policy policy;
  const char *posixly_correct;  // POSIXLY_CORRECT as read at initialisation
  bool initialised;
};

// The engine behind all three entry points; long_only is non-zero for
// getopt_long_only.
int option_scan_engine(int argc, char **argv, const char *optstring,
                       const long_option_entry *longopts, int *longindex, int long_only);
