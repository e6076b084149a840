// Services shared by the four programs: reports of library errors and of
// formatted messages with the program's name, fatal exits, the version
// banner, the lists of targets and formats, the configured default target,
// input file checks, archive-member display names, and a few helpers that
// belong to the same set (temporary files next to a path, number parsing,
// member-path safety, file-mode strings).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "oxl.h"

// The name every report begins with: each program's main stores argv[0]
// here before anything can be reported.
extern const char *tool_program_name;

// The configured default target, made the library's default at start-up.
constexpr const char *CONFIGURED_DEFAULT_TARGET = "arm-gnueabi-freebsd15.1";
// Printed by the help texts of the programs.
constexpr const char *TOOL_BUG_REPORT_ADDRESS = "<https://oxltools.example.org/bugs/>";

// "<program>: <name>: <library error text>" (or without the name) on
// standard error, after flushing standard output; a pending error code of 0
// reads "cause of error unknown".
void report_library_error(const char *name);
[[noreturn]] void exit_on_library_error(const char *name);
// The same report with context: the file (or the handle's display name), the
// section, and an optional formatted message before the error text.
void report_library_error_context(const char *file_name, oxl *handle, const asection *section,
                                  const char *format, ...) __attribute__((format(printf, 4, 5)));

// "archive(member)" for a member of a normal archive, else the handle's own
// name. The text lives in a buffer that the next call may reuse.
const char *oxl_get_archive_filename(const oxl *handle);

// "<program>: <message>\n" on standard error, after flushing standard output.
void report_formatted(const char *format, va_list ap);
[[noreturn]] void exit_with_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warn_with_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Memory from the handle's arena; failure is fatal.
void *handle_alloc_or_exit(oxl *handle, oxl_size_type size);

// Makes CONFIGURED_DEFAULT_TARGET the library's default target, or ends the
// process with a message.
void set_configured_default_target();

// The names that format detection matched (a NULL-terminated malloc'd
// array), on standard error; the array is freed.
void print_matching_formats(char **list);
// One line naming every registered target (or printable architecture).
void print_supported_targets(const char *name, std::FILE *stream);
void print_supported_architectures(const char *name, std::FILE *stream);
// The table of targets against the architectures each accepts; returns
// non-zero when a target could not be probed.
int print_target_arch_matrix();

// One line of a verbose archive listing.
void print_archive_member_line(std::FILE *stream, oxl *member, int verbose, bool show_offset);

// A new file (or directory) in the directory of `path`; the malloc'd name,
// or NULL with the library error "system call error".
char *make_temp_file_near(const char *path, int *descriptor);
char *make_temp_dir_near(const char *path);

// The number in `text` (C conventions: 0x hexadecimal, leading 0 octal), or
// the fatal "<what>: bad number: <text>".
std::uint64_t parse_number_or_exit(const char *text, const char *what);

// The size of a regular file, or -1 after a warning (missing file,
// directory, something else than an ordinary file, negative size). NULL
// gives -1 quietly.
std::int64_t query_regular_file_size(const char *path);

// False for an absolute path or one with a ".." component.
bool is_safe_member_path(const char *path);

// "Kov <program> <release>", the copyright and the licence lines on
// standard output; exit status 0.
[[noreturn]] void print_version_and_exit(const char *program);

// The ten characters of `ls -l` for the mode bits; no terminator is written.
void format_mode_string(unsigned long mode, char *buffer);
