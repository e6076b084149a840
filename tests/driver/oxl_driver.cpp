// oxl-driver: the test instrument of the library's write and link side.
// It starts the library as the programs do and hands the rest of the
// command line to the subcommand named first.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "tests/driver/driver.h"
#include "tools/tool_support.h"
#include "util/argv.h"
#include "util/xmalloc.h"

namespace {

struct subcommand {
  const char *name;
  int (*run)(int argc, char **argv);
  const char *synopsis;
};

constexpr subcommand subcommands[] = {
    {"copy", driver_copy, "copy [--output-target=NAME] [--strip-debug] [--strip-all] IN OUT"},
    {"print", driver_print, "print FILE"},
    {"synthetic", driver_synthetic, "synthetic FILE"},
    {"archive", driver_archive, "archive [--thin] [-D] OUT MEMBER..."},
    {"link", driver_link, "link [OPTION...] INPUT..."},
};

int usage(std::FILE *stream, int status) {
  std::fputs("Usage: oxl-driver SUBCOMMAND [ARGUMENT...]\n", stream);
  for (const subcommand &s : subcommands) std::fprintf(stream, "  oxl-driver %s\n", s.synopsis);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  tool_program_name = "oxl-driver";
  set_alloc_failure_program_name("oxl-driver");
  oxl_set_message_prefix_name("oxl-driver");
  argv_expand_response_files(&argc, &argv);
  if (oxl_initialize() != OXL_INIT_MAGIC) {
    driver_error(nullptr, "fatal error: liboxl ABI mismatch");
    return 1;
  }
  set_configured_default_target();

  if (argc < 2) return usage(stderr, 1);
  if (std::strcmp(argv[1], "--help") == 0) return usage(stdout, 0);
  for (const subcommand &s : subcommands)
    if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 1, argv + 1);
  driver_error(nullptr, "unknown subcommand '%s'", argv[1]);
  return usage(stderr, 1);
}
