// The C++ demangler's entry points beyond the two string forms declared in
// demangle.h: the sink forms, constructor and destructor queries, and
// printing a tree built elsewhere.
#pragma once

#include <cstddef>

#include "demangle/demangle.h"

struct cxx_node;

int cxx_demangle_with_sink(const char *mangled, demangle_option_bits options,
                           demangle_sink_fn sink, void *opaque);
int java_demangle_with_sink(const char *mangled, demangle_sink_fn sink, void *opaque);

// 1 when the name denotes a constructor (kind 1..5 in *ctor_kind) or a
// destructor (kind 1..5 in *dtor_kind); both are set to 0 first.
int cxx_ctor_dtor_kinds_of(const char *mangled, int *ctor_kind, int *dtor_kind);
int cxx_constructor_kind_of(const char *mangled);
int cxx_destructor_kind_of(const char *mangled);

// Prints a tree into a new malloc'd string of at least `estimate` bytes;
// *allocated is its size, 1 when memory ran out, 0 when printing failed.
char *cxx_print_to_string(demangle_option_bits options, cxx_node *tree, std::size_t estimate,
                          std::size_t *allocated);

// The sink behind every string result: appends to a demangle_out_buffer,
// doubling it; a failed allocation frees it and ignores every later piece.
void cxx_string_sink(const char *text, std::size_t length, void *opaque);
