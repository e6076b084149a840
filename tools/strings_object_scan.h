// `strings -d`: scanning only the loadable sections with contents of an
// object file.
#pragma once

// True when the operand was handled by scanning its sections; false when
// the caller must scan the whole file (not an object, no such section).
bool strings_scan_object_sections(const char *path);
