// The `strings` program's entry points.
#pragma once

#include <cstdio>

// The argument vector the program works on, after response-file expansion.
extern char **strings_argv;

// Runs the program; returns the exit status (0 or 1).
int strings_main(int argc, char **argv);

// The help text on `stream`, then exit with `status`.
[[noreturn]] void strings_show_help(std::FILE *stream, int status);

// Sets the minimum run length from `text`, or ends the process with a
// message naming the text.
void strings_parse_min_length(const char *text);
