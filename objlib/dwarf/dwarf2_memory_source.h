// Drives the DWARF 2-5 reader from debug sections held in memory rather
// than from an object-file handle: for tests and fuzz targets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objlib/dwarf/dwarf2_reader.h"

struct dwarf2_memory_section {
  std::string name;                 // ".debug_info", ...
  std::vector<std::uint8_t> bytes;
};

struct dwarf2_memory_source {
  std::vector<dwarf2_memory_section> main_sections;
  std::vector<dwarf2_memory_section> alt_sections;  // empty: no supplementary file
  std::vector<std::string> messages;                // every message printed
  std::vector<dwarf2_failure> failures;
};

// Adds the debug sections dumped into DIR, one file each named after the
// section without its leading dot ("debug_info", ...); missing ones are
// skipped.  Answers how many were found.
int dwarf2_memory_add_directory(std::vector<dwarf2_memory_section> *sections, const std::string &dir);

// A reader state over SOURCE, which must outlive it; NULL when the sections
// hold no .debug_info.
std::unique_ptr<dwarf2_debug> dwarf2_open_memory(dwarf2_memory_source *source, bool big_endian);
