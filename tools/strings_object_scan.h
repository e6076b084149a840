// `strings -d`: scanning only the loadable sections with contents of an
// object file.
#pragma once

#include "oxl.h"

// True when the operand was handled by scanning its sections; false when
// the caller must scan the whole file (not an object, no such section).
bool strings_scan_object_sections(const char *path);

// How the scan closes an object (oxl_close_handle unless a test puts in a
// closer that fails); NULL restores oxl_close_handle.
typedef bool (*strings_object_closer)(oxl *handle);
void strings_set_object_closer(strings_object_closer closer);
