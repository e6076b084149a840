// Response files and option scanning. The input is up to four parts
// separated by NUL bytes: a command line, then the texts of the response
// files "@1", "@2" and "@3". A file may only name files numbered above its
// own and each part names at most eight, so that expansion always ends
// below the "@" limit (a cycle is refused by ending the process, which is
// specified and not worth a fuzzer's time). Every other "@" becomes '#', so
// that no host file is read. The expanded vector is then written quoted,
// re-split, and scanned by getopt_long and getopt_long_only.
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "util/argv.h"
#include "util/getopt.h"

namespace {

constexpr int FILES = 3;
constexpr int REFERENCES_PER_PART = 8;

std::string response_directory;

void remove_response_files() {
  for (int k = 1; k <= FILES; k++) unlink((response_directory + "/r" + std::to_string(k)).c_str());
  rmdir(response_directory.c_str());
}

std::string directory() {
  if (response_directory.empty()) {
    // Three files are written for every input: on a memory file system that
    // costs no waiting on the disk.
    std::string templ = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    templ += "/oxl-fuzz-argv-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    response_directory = templ;
    std::atexit(remove_response_files);
  }
  return response_directory;
}

// `part` 0 is the command line; file k may name files k+1 and up.
std::string confine_references(const std::string &text, int part) {
  std::string out;
  int references = 0;
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c != '@') {
      out += c;
      continue;
    }
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next >= '1' && next <= '0' + FILES && next - '0' > part && references < REFERENCES_PER_PART) {
      out += '@';
      out += directory();
      out += "/r";
      references++;
    } else {
      out += '#';
    }
  }
  return out;
}

constexpr long_option_entry long_options[] = {
    {"format", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 's'},
    {"help", LONG_OPT_NO_ARGUMENT, nullptr, 'h'},
    {"radix", LONG_OPT_OPTIONAL_ARGUMENT, nullptr, 'r'},
    {"no-params", LONG_OPT_NO_ARGUMENT, nullptr, 'p'},
    {"no-verbose", LONG_OPT_NO_ARGUMENT, nullptr, 'i'},
    {"common", LONG_OPT_NO_ARGUMENT, nullptr, 0},
    {"com", LONG_OPT_NO_ARGUMENT, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};
constexpr const char *option_strings[] = {"ABdhe:n:o::t:", "+ab:c::", "-x:y", ":ps:_"};

void scan(char **vector, const char *optstring, bool long_only) {
  const int count = argv_count_entries(vector);
  optind = 0;
  opterr = 0;
  for (int rounds = 0; rounds < 10000; rounds++) {
    int index = -1;
    const int c = long_only ? getopt_long_only(count, vector, optstring, long_options, &index)
                            : getopt_long(count, vector, optstring, long_options, &index);
    if (c == -1) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  std::string parts[FILES + 1];
  int part = 0;
  for (std::size_t i = 1; i < size; i++) {
    if (data[i] == 0 && part < FILES) {
      part++;
      continue;
    }
    parts[part] += static_cast<char>(data[i] == 0 ? ' ' : data[i]);
  }
  for (int k = 1; k <= FILES; k++) {
    const std::string path = directory() + "/r" + std::to_string(k);
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::abort();
    const std::string text = confine_references(parts[k], k);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  const std::string line = "prog " + confine_references(parts[0], 0);
  char **words = argv_split_words(line.c_str());
  int argc = argv_count_entries(words);
  char **argv = words;
  argv_expand_response_files(&argc, &argv);
  if (argc != argv_count_entries(argv)) std::abort();

  std::FILE *sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) {
    argv_write_quoted(argv, sink);
    std::fclose(sink);
  }
  char **copy = argv_duplicate(argv);
  scan(copy, option_strings[selector & 3], (selector & 4) != 0);
  argv_free_all(copy);
  if (argv != words) argv_free_all(argv);
  argv_free_all(words);
  return 0;
}
