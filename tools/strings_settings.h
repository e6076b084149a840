// The settings of one run of `strings`: filled from the command line before
// any input is read and fixed afterwards; the scanner reads them.
#pragma once

#include <cstdint>

// How UTF-8 sequences are treated; anything but UTF8_SHOW_DEFAULT makes the
// scan byte-wide with the 8-bit encoding.
enum utf8_display_mode : int {
  UTF8_SHOW_DEFAULT = 0,    // not interpreted: the encoding alone decides
  UTF8_SHOW_LOCALE = 1,     // a string character, written unchanged
  UTF8_SHOW_ESCAPE = 2,     // a string character, written as \u escape
  UTF8_SHOW_HEX = 3,        // a string character, written as <0x..>
  UTF8_SHOW_HIGHLIGHT = 4,  // as escape, coloured on a terminal
  UTF8_SHOW_INVALID = 5,    // a sequence ends a run
};

struct strings_settings {
  std::uint32_t min_run = 4;        // characters a run needs to be printed
  bool whole_whitespace = false;    // -w: all white space is string text
  bool show_offsets = false;
  int offset_radix = 0;             // 8, 10 or 16 once show_offsets is set
  bool show_file_names = false;
  bool data_only = false;           // -d: only the data sections of objects
  const char *target_name = nullptr;
  char encoding_letter = 's';       // s, S, b, l, B or L
  int char_width = 1;               // bytes per character, from the letter
  const char *separator = nullptr;  // written after each run; NULL: newline
  utf8_display_mode utf8_mode = UTF8_SHOW_DEFAULT;
};

// The process-wide settings of the running program.
extern strings_settings strings_config;
