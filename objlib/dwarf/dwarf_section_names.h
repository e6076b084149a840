// The table of debug-section names that the ELF support hands to the DWARF
// 2-5 reader; the reader refers to its rows by number.
#pragma once

struct dwarf_debug_section {
  const char *uncompressed_name;
  const char *compressed_name;
};

// 27 rows and a closing row of two NULLs.
extern const dwarf_debug_section dwarf_debug_section_names[28];
