// Allocation that either succeeds or ends the program with one fixed report,
// the program name that report carries, the single exit path of the fatal
// reports, and the text of a system error number.
//
// The object-file library never uses these inside itself (it reports
// "memory exhausted" instead); the programs, the demanglers and some utility
// routines do.
#pragma once

#include <cstddef>
#include <cstdint>

// The name printed before "out of memory allocating ...": borrowed, not
// copied; initially the empty string.
extern const char *alloc_failure_program_name;

// Called by exit_with_cleanup with the exit status before the process ends,
// when set. Nothing in this system installs one.
extern void (*exit_cleanup_hook)(int status);

// Records argv[0] (kept by reference) for the allocation-failure report.
void set_alloc_failure_program_name(const char *name);

// Writes "\n<name>: out of memory allocating <size> bytes\n" (no "<name>: "
// while the name is empty) on standard error and exits with status 1.
[[noreturn]] void report_alloc_failure_and_exit(std::uint64_t size);

// Never return NULL; a size (or count) of 0 is treated as 1.
void *malloc_or_exit(std::size_t size);
void *calloc_or_exit(std::size_t count, std::size_t size);
void *realloc_or_exit(void *block, std::size_t size);
char *strdup_or_exit(const char *string);

// Runs the exit hook (when installed), then exit(status).
[[noreturn]] void exit_with_cleanup(int status);

// strerror(errnum), or "undocumented error #<n>" in a static buffer that the
// next call overwrites.
const char *error_text_of(int errnum);
