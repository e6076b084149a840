// Reads one encoded name per line and demangles each with the C++ demangler;
// prints "REFUSED <name>" for every name that is not demangled and a count
// at the end. Exit status 1 when any name was refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demangle/demangle.h"

int main(int argc, char **argv) {
  demangle_option_bits options = DEMANGLE_OPT_PARAMETERS | DEMANGLE_OPT_TOOL_DEFAULT;
  if (argc > 1) options = static_cast<demangle_option_bits>(std::strtoul(argv[1], nullptr, 0));
  char line[65536];
  unsigned long total = 0;
  unsigned long refused = 0;
  unsigned long long out_bytes = 0;
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::size_t len = std::strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (len == 0) continue;
    ++total;
    char *text = cxx_demangle_to_string(line, options);
    if (text == nullptr) {
      ++refused;
      std::printf("REFUSED %zu %s\n", len, line);
    } else {
      out_bytes += std::strlen(text);
      std::free(text);
    }
  }
  std::printf("names %lu refused %lu output bytes %llu\n", total, refused, out_bytes);
  return refused == 0 ? 0 : 1;
}
