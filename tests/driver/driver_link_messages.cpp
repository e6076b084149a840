// The link callbacks: how the library's link events reach the user.  The
// library passes message texts with the linker's directives (%P the
// program, %X the link has failed, %F the link ends here, %E the current
// library error, %V and %W addresses, %v values, %pA a section, %pB an
// input, %pR a relocation) beside the ordinary printf ones; this file
// interprets them.  It also traces the archive members a link loads and
// chains them into the link's inputs.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "oxl_archive.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

link_state *bound_state = nullptr;

void mark_failed() {
  if (bound_state != nullptr) bound_state->failed = true;
}

// A %F message ends the link: the output, if any, goes before the process
// ends so that nothing half-written is left behind.
[[noreturn]] void end_link() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (bound_state != nullptr && bound_state->options != nullptr)
    ::unlink(bound_state->options->output.c_str());
  std::exit(1);
}

std::string section_name(const asection *sec) {
  return sec != nullptr && sec->name != nullptr ? sec->name : "*unknown*";
}

std::string hex(oxl_vma value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  return buffer;
}

// Formats one message: the linker's directives and the printf ones, each
// printf conversion with its flags, width, precision and length.
std::string format_message(const char *format, va_list ap, bool *fatal) {
  std::string out;
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char *start = p++;
    switch (*p) {
      case '\0': return out;
      case '%': out += '%'; continue;
      case 'P': out += "oxl-driver"; continue;
      case 'X': mark_failed(); continue;
      case 'F': *fatal = true; mark_failed(); continue;
      case 'E': out += oxl_error_text(oxl_last_error()); continue;
      case 'V':
      case 'W':
      case 'v': out += hex(va_arg(ap, oxl_vma)); continue;
      case 'p':
        if (p[1] == 'A') {
          p++;
          out += section_name(va_arg(ap, asection *));
          continue;
        }
        if (p[1] == 'B') {
          p++;
          out += link_handle_name(va_arg(ap, oxl *));
          continue;
        }
        if (p[1] == 'R') {
          p++;
          const arelent *reloc = va_arg(ap, arelent *);
          out += reloc != nullptr && reloc->howto != nullptr && reloc->howto->reloc_name != nullptr
                     ? reloc->howto->reloc_name
                     : "*unknown*";
          continue;
        }
        break;
      default: break;
    }
    // An ordinary conversion: copy it whole and let snprintf do it.
    while (*p != '\0' && std::strchr("-+ #0123456789.", *p) != nullptr) p++;
    int longs = 0;
    bool size_t_length = false;
    while (*p == 'l' || *p == 'h' || *p == 'z') {
      if (*p == 'l') longs++;
      if (*p == 'z') size_t_length = true;
      p++;
    }
    if (*p == '\0') return out;
    std::string spec(start, p + 1);
    char buffer[256];
    switch (*p) {
      case 'd':
      case 'i':
        if (longs >= 2) std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, long long));
        else if (longs == 1 || size_t_length) std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, long));
        else std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (longs >= 2) std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, unsigned long long));
        else if (longs == 1 || size_t_length) std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, unsigned long));
        else std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, unsigned int));
        break;
      case 'c': std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, int)); break;
      case 's': {
        const char *s = va_arg(ap, const char *);
        out += s != nullptr ? s : "(null)";
        continue;
      }
      case 'p': std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, void *)); break;
      default: buffer[0] = '\0'; break;
    }
    out += buffer;
  }
  return out;
}

void emit(const std::string &text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
}

void print_error(const char *format, ...) {
  bool fatal = false;
  va_list ap;
  va_start(ap, format);
  std::string text = format_message(format, ap, &fatal);
  va_end(ap);
  emit(text);
  if (fatal) end_link();
}

void print_map_info(const char *, ...) {}

// "oxl-driver: FILE: (SECTION+0xOFFSET): TEXT": where in an input a
// problem lies.
void report_at(oxl *handle, asection *sec, oxl_vma offset, const std::string &text) {
  std::string where = handle != nullptr ? link_handle_name(handle) : std::string("oxl-driver");
  std::string place;
  if (sec != nullptr) place = "(" + section_name(sec) + "+" + hex(offset) + "): ";
  emit("oxl-driver: " + where + ": " + place + text);
}

bool load_archive_member(oxl_link_info *info, oxl *member, const char *, oxl **) {
  if (bound_state != nullptr && bound_state->options->trace)
    std::printf("%s\n", link_handle_name(member).c_str());
  member->link_next = nullptr;
  *info->input_tail = member;
  info->input_tail = &member->link_next;
  link_drop_duplicate_sections(*info, member);
  return true;
}

void report_duplicate_definition(oxl_link_info *, oxl_link_hash_entry *entry, oxl *handle,
                                 asection *sec, oxl_vma value) {
  std::string text = std::string("multiple definition of `") + entry->root.key + "'";
  if (entry->kind == OXL_LINK_DEFINED || entry->kind == OXL_LINK_DEFWEAK) {
    asection *first = entry->ref.section;
    if (first != nullptr && first->owner != nullptr)
      text += "; " + link_handle_name(first->owner) + ": (" + section_name(first) + "+" +
              hex(entry->val.value) + "): first defined here";
  }
  report_at(handle, sec, value, text);
  mark_failed();
}

void report_common_conflict(oxl_link_info *, oxl_link_hash_entry *, oxl *, oxl_link_entry_kind,
                            oxl_size_type) {}

void record_set_element(oxl_link_info *, oxl_link_hash_entry *, oxl_reloc_code, oxl *,
                        asection *, oxl_vma) {}

void record_constructor(oxl_link_info *, bool, const char *, oxl *, asection *, oxl_vma) {}

void report_symbol_warning(oxl_link_info *, const char *warning, const char *, oxl *handle,
                           asection *sec, oxl_vma offset) {
  report_at(handle, sec, offset, std::string("warning: ") + (warning != nullptr ? warning : ""));
}

void report_undefined_reference(oxl_link_info *, const char *name, oxl *handle, asection *sec,
                                oxl_vma offset, bool is_error) {
  report_at(handle, sec, offset,
            std::string(is_error ? "" : "warning: ") + "undefined reference to `" +
                (name != nullptr ? name : "") + "'");
  if (is_error) mark_failed();
}

void report_field_overflow(oxl_link_info *, oxl_link_hash_entry *, const char *name,
                           const char *reloc_name, oxl_vma, oxl *handle, asection *sec,
                           oxl_vma offset) {
  report_at(handle, sec, offset,
            std::string("relocation truncated to fit: ") + (reloc_name != nullptr ? reloc_name : "") +
                " against `" + (name != nullptr ? name : "") + "'");
  mark_failed();
}

// A relocation the back end could not apply (unsupported, outside its
// section, or not safe to apply) leaves a wrong field behind: the link
// fails.
void report_risky_reloc(oxl_link_info *, const char *message, oxl *handle, asection *sec,
                        oxl_vma offset) {
  report_at(handle, sec, offset, std::string("dangerous relocation: ") + (message != nullptr ? message : ""));
  mark_failed();
}

void report_reloc_without_symbol(oxl_link_info *, const char *name, oxl *handle, asection *sec,
                                 oxl_vma offset) {
  report_at(handle, sec, offset,
            std::string("reloc refers to symbol `") + (name != nullptr ? name : "") +
                "' which is not being output");
  mark_failed();
}

bool observe_symbol(oxl_link_info *, oxl_link_hash_entry *, oxl_link_hash_entry *, oxl *,
                    asection *, oxl_vma, flagword) {
  return true;
}

constexpr oxl_link_callback_table callback_table = {
    load_archive_member,
    report_duplicate_definition,
    report_common_conflict,
    record_set_element,
    record_constructor,
    report_symbol_warning,
    report_undefined_reference,
    report_field_overflow,
    report_risky_reloc,
    report_reloc_without_symbol,
    observe_symbol,
    print_error,
    print_error,
    print_map_info,
    {},
};

}  // namespace

const oxl_link_callback_table *link_callbacks() { return &callback_table; }

void link_callbacks_bind(link_state *state) { bound_state = state; }

std::string link_handle_name(const oxl *handle) {
  if (handle == nullptr) return "*unknown*";
  std::string name = handle->filename != nullptr ? handle->filename : "*unknown*";
  if (handle->my_archive != nullptr && handle->my_archive->filename != nullptr)
    return std::string(handle->my_archive->filename) + "(" + name + ")";
  return name;
}
