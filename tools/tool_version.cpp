// The version banner shared by the programs.
#include <cstdio>
#include <cstdlib>

#include "tools/tool_support.h"

// Prints the banner through stdio and leaves by std::exit, which flushes it, so an option switch
// needs no break after the call.
void print_version_and_exit(const char *program) {
  std::printf("Kov %s %s\n", program, OXL_RELEASE_TEXT);
  std::printf("Copyright (C) 2026 The oxltools developers.\n");
  std::printf("This is free software under the MIT License; it comes with no warranty.\n");
  std::exit(0);
}
