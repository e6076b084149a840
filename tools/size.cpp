// The `size` program: the sizes of the sections of object files, archive
// members and core files, as one Berkeley or kov line per file or as a
// System V table of every section.

#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "oxl.h"
#include "oxl_archive.h"
#include "tools/tool_support.h"
#include "util/argv.h"
#include "util/digits.h"
#include "util/getopt.h"
#include "util/xmalloc.h"

// The argument vector after response-file expansion, which may be a heap
// copy; it lives as long as the process, since settings point into it.
char **size_argv;

namespace {

enum size_layout : int { LAYOUT_BERKELEY = 0, LAYOUT_SYSV = 1, LAYOUT_KOV = 2 };
enum size_radix : int { RADIX_DECIMAL = 0, RADIX_OCTAL = 1, RADIX_HEX = 2 };

struct size_settings {
  size_layout layout = LAYOUT_BERKELEY;
  size_radix radix = RADIX_DECIMAL;
  int show_totals = 0;
  int show_common = 0;
  const char *target_name = nullptr;
  int version_asked = 0;
  int help_asked = 0;
};

size_settings settings;


// Running state.
std::uint64_t common_total;
std::uint64_t text_sum, data_sum, bss_sum;
std::uint64_t grand_text, grand_data, grand_bss;
unsigned long files_printed;
int size_exit_status;

// The System V table of the current handle.
struct sysv_state {
  std::size_t name_width = 0;
  std::uint64_t largest_vma = 0;
  std::uint64_t total = 0;
  int size_width = 0;
  int address_width = 0;
};
sysv_state sysv;

void set_status(int status) { size_exit_status = status; }

// The base is a constant in each branch, so no division is done by a
// variable.
char *digits_in_base(char *end, std::uint64_t v, unsigned base) {
  switch (base) {
    case 8: return digits_before<8>(end, v);
    case 16: return digits_before<16>(end, v);
    default: return digits_before<10>(end, v);
  }
}

// A number as the radix writes it: octal with a leading 0, hexadecimal
// with 0x, decimal bare; written backwards so that it ends at end.
char *radix_digits_before(char *end, std::uint64_t value) {
  char *p;
  switch (settings.radix) {
    case RADIX_OCTAL:
      p = digits_in_base(end, value, 8);
      *--p = '0';
      break;
    case RADIX_HEX:
      p = digits_in_base(end, value, 16);
      *--p = 'x';
      *--p = '0';
      break;
    default: p = digits_in_base(end, value, 10);
  }
  return p;
}

int format_number(char *buf, std::size_t len, std::uint64_t value) {
  char digits[32];
  char *end = digits + sizeof digits;
  char *p = radix_digits_before(end, value);
  std::size_t n = static_cast<std::size_t>(end - p);
  if (len != 0) {
    std::size_t copied = n < len - 1 ? n : len - 1;
    std::memcpy(buf, p, copied);
    buf[copied] = '\0';
  }
  return static_cast<int>(n);
}

// Copies text to out right-aligned in a field of width characters; returns
// the end of what it wrote.
char *put_padded(char *out, int width, const char *text, std::size_t length) {
  for (int pad = width - static_cast<int>(length); pad > 0; pad--) *out++ = ' ';
  std::memcpy(out, text, length);
  return out + length;
}

// name, of length characters, left-aligned in width characters (printf's
// %-*s) at out.
char *put_left(char *out, const char *name, std::size_t length, std::size_t width) {
  std::memcpy(out, name, length);
  out += length;
  if (width > length) {
    std::memset(out, ' ', width - length);
    out += width - length;
  }
  return out;
}

// A number field is made in a block of blanks and copied out whole, a
// fixed number of bytes: a field of the listing is a few characters, and
// the calls that would pad it and copy its digits cost more than the
// digits. The caller leaves kFieldCopy bytes of room at out (and width
// beyond it for a wider field).
constexpr std::size_t kFieldCopy = 32;

char *put_field(char *out, int width, char (&field)[2 * kFieldCopy], const char *digits) {
  const char *end = field + kFieldCopy;
  std::size_t length = static_cast<std::size_t>(end - digits);
  if (width < 0 || static_cast<std::size_t>(width) > kFieldCopy) return put_padded(out, width, digits, length);
  std::size_t shown = length < static_cast<std::size_t>(width) ? static_cast<std::size_t>(width) : length;
  std::memcpy(out, end - shown, kFieldCopy);
  return out + shown;
}

// A number in the radix, right-aligned in width.
char *put_number(char *out, int width, std::uint64_t value) {
  char field[2 * kFieldCopy];
  std::memset(field, ' ', sizeof field);
  return put_field(out, width, field, radix_digits_before(field + kFieldCopy, value));
}

// The value's digits in base, right-aligned in width 7 (printf's %7lo,
// %7lu or %7lx).
char *put_bare_digits(char *out, std::uint64_t value, unsigned base) {
  char field[2 * kFieldCopy];
  std::memset(field, ' ', sizeof field);
  return put_field(out, 7, field, digits_in_base(field + kFieldCopy, value, base));
}

int number_width(std::uint64_t value) {
  char buf[32];
  return format_number(buf, sizeof buf, value);
}

// The listing's text is gathered here and written a line (a System V
// table a member) at a time: a call of the stream for every field and
// blank cost more than the rest of the listing. Nothing between the
// gathering and the write asks the library anything, so no message of
// its can come between lines printed before it.
struct listing_text {
  std::string text = std::string(1024, '\0');
  std::size_t used = 0;

  // Room for n more characters.
  char *room(std::size_t n) {
    if (text.size() - used < n) text.resize((used + n) * 2);
    return text.data() + used;
  }
  void add(const char *s, std::size_t n) {
    std::memcpy(room(n), s, n);
    used += n;
  }
  void add(const char *s) { add(s, std::strlen(s)); }
  void add_char(char c) { *room(1) = c; used++; }
  // s left-aligned in a field of width characters (printf's %-*s).
  void add_left(const char *s, int width) {
    std::size_t n = std::strlen(s);
    std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
    char *out = room(n + w);
    used += static_cast<std::size_t>(put_left(out, s, n, w) - out);
  }
  // s right-aligned in a field of width characters (printf's %*s).
  void add_right(const char *s, int width) {
    std::size_t n = std::strlen(s);
    std::size_t shown = width > 0 && static_cast<std::size_t>(width) > n ? static_cast<std::size_t>(width) : n;
    char *out = room(shown);
    std::memset(out, ' ', shown - n);
    std::memcpy(out + shown - n, s, n);
    used += shown;
  }
  void add_number(int width, std::uint64_t value) {
    std::size_t need = kFieldCopy + (width > 0 ? static_cast<std::size_t>(width) : 0);
    char *out = room(need);
    used += static_cast<std::size_t>(put_number(out, width, value) - out);
  }
  // The program starts no threads, so the stream's lock is not taken.
  // A line that fits the room left in standard output's buffer is copied
  // there as the C library's own putc_unlocked stores a character (a walk
  // of a large library writes a line a member, and the stream's call for
  // each cost more than the line's digits); anything else goes through
  // the stream.
  void write() {
#if defined(__GLIBC__)
    std::FILE *out = stdout;
    if (out->_IO_write_ptr != nullptr && out->_IO_write_end - out->_IO_write_ptr > static_cast<std::ptrdiff_t>(used)) {
      std::memcpy(out->_IO_write_ptr, text.data(), used);
      out->_IO_write_ptr += used;
      used = 0;
      return;
    }
#endif
    fwrite_unlocked(text.data(), 1, used, stdout);
    used = 0;
  }
};
listing_text listing;

// The " (ex ARCHIVE)" that ends the line of every member of an archive,
// made once for the archive being walked. The archive is known by its
// record and its number, since the next archive's record may take the
// place of the last one's.
struct archive_suffix_text {
  const oxl *archive = nullptr;
  std::uint32_t id = 0;
  std::string text;
};
archive_suffix_text suffix;

void add_archive_suffix(const oxl *archive) {
  if (archive != suffix.archive || archive->id != suffix.id) {
    suffix.archive = archive;
    suffix.id = archive->id;
    suffix.text = " (ex ";
    suffix.text += archive->filename != nullptr ? archive->filename : "(null)";
    suffix.text += ")";
  }
  listing.add(suffix.text.data(), suffix.text.size());
}

void show_help(std::FILE *stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", tool_program_name);
  std::fputs(" Displays the sizes of sections inside binary files\n", stream);
  std::fputs(" If no input file(s) are specified, a.out is assumed\n", stream);
  std::fprintf(stream,
               " The options are:\n"
               "  -A|-B|-K  --format={sysv|berkeley|kov}  Select output style (default is %s)\n"
               "  -o|-d|-x  --radix={8|10|16}         Display numbers in octal, decimal or hex\n"
               "  -t        --totals                  Display the total sizes (Berkeley only)\n"
               "  -f                                  Ignored.\n"
               "            --common                  Display total size for *COM* syms\n"
               "            --target=<oxlname>        Set the binary file format\n"
               "            @<file>                   Read options from <file>\n"
               "  -h|-H|-?  --help                    Display this information\n"
               "  -v|-V     --version                 Display the program's version\n"
               "\n",
               "berkeley");
  print_supported_targets(tool_program_name, stream);
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", TOOL_BUG_REPORT_ADDRESS);
  std::exit(status);
}

// Handles closed when they go out of scope.
struct handle_closer {
  void operator()(oxl *handle) const { oxl_close_handle(handle); }
};

void add_common_symbols(oxl *handle) {
  common_total = 0;
  if ((handle->flags & OXL_FILE_HAS_SYMBOLS) == 0 ||
      (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0)
    return;
  long storage = handle->xvec->symtab_storage_size(handle);
  if (storage < 0) exit_on_library_error(handle->filename);
  std::unique_ptr<asymbol *, decltype(&std::free)> symbols(
      storage > 0 ? static_cast<asymbol **>(malloc_or_exit(static_cast<std::size_t>(storage))) : nullptr,
      &std::free);
  long count = handle->xvec->read_symbol_table(handle, symbols.get());
  if (count < 0) exit_on_library_error(handle->filename);
  for (long i = 0; i < count; i++) {
    const asymbol *sym = symbols.get()[i];
    if (oxl_is_com_section(sym->section) && (sym->flags & SYM_SECTION) == 0) common_total += sym->value;
  }
}

void berkeley_add_section(const asection *sec) {
  if ((sec->flags & SEC_OCCUPIES_MEMORY) == 0) return;
  std::uint64_t size = sec->size;
  if ((sec->flags & SEC_EXECUTABLE) != 0 ||
      ((sec->flags & SEC_NOT_WRITABLE) != 0 && settings.layout == LAYOUT_BERKELEY))
    text_sum += size;
  else if ((sec->flags & SEC_FILE_CONTENTS) != 0)
    data_sum += size;
  else
    bss_sum += size;
}

// The total column: kov writes it in the radix, Berkeley twice (decimal or
// octal, then hexadecimal).
char *put_berkeley_total(char *out, std::uint64_t total) {
  std::uint64_t v = static_cast<unsigned long>(total);
  if (settings.layout == LAYOUT_KOV) return put_number(out, 10, total);
  out = put_bare_digits(out, v, settings.radix == RADIX_OCTAL ? 8 : 10);
  *out++ = '\t';
  return put_bare_digits(out, v, 16);
}

// The four or five number columns of a Berkeley or kov line and the
// separator after them, written to out, which has room for
// kSumColumnsRoom characters; returns the end of what it wrote.
constexpr std::size_t kSumColumnsRoom = 256;
char *put_sum_columns(char *out, std::uint64_t text, std::uint64_t data, std::uint64_t bss) {
  const bool kov = settings.layout == LAYOUT_KOV;
  const int width = kov ? 10 : 7;
  const char separator = kov ? ' ' : '\t';
  out = put_number(out, width, text);
  *out++ = separator;
  out = put_number(out, width, data);
  *out++ = separator;
  out = put_number(out, width, bss);
  *out++ = separator;
  out = put_berkeley_total(out, text + data + bss);
  *out++ = separator;
  return out;
}

void print_sum_columns(std::uint64_t text, std::uint64_t data, std::uint64_t bss) {
  char line[kSumColumnsRoom];
  char *out = put_sum_columns(line, text, data, bss);
  std::fwrite(line, 1, static_cast<std::size_t>(out - line), stdout);
}

// The line of a file or member, ended by a newline when ends_line.
void print_berkeley_line(oxl *handle, bool ends_line) {
  text_sum = data_sum = bss_sum = 0;
  // The list is walked here, not through a callback a section: a library's
  // line is the sum of a dozen sections a member.
  for (const asection *sec = handle->sections; sec != nullptr; sec = sec->next) berkeley_add_section(sec);
  bss_sum += common_total;
  if (files_printed++ == 0) {
    if (settings.layout == LAYOUT_KOV)
      std::puts("      text       data        bss      total filename");
    else if (settings.radix == RADIX_OCTAL)
      std::puts("   text\t   data\t    bss\t    oct\t    hex\tfilename");
    else
      std::puts("   text\t   data\t    bss\t    dec\t    hex\tfilename");
  }
  if (settings.show_totals) {
    grand_text += text_sum;
    grand_data += data_sum;
    grand_bss += bss_sum;
  }
  char *columns = listing.room(kSumColumnsRoom);
  listing.used += static_cast<std::size_t>(put_sum_columns(columns, text_sum, data_sum, bss_sum) - columns);
  listing.add(handle->filename != nullptr ? handle->filename : "");
  if (handle->my_archive != nullptr) {
    add_archive_suffix(handle->my_archive);
  }
  if (ends_line) listing.add_char('\n');
  listing.write();
}

bool sysv_counts(const asection *sec) {
  return sec->flags != 0 && (sec->flags & SEC_COMMON_SYMBOLS) == 0 && !oxl_is_abs_section(sec) &&
         !oxl_is_und_section(sec);
}

void sysv_measure_section(oxl *, asection *sec, void *) {
  if (!sysv_counts(sec)) return;
  std::size_t len = std::strlen(sec->name);
  if (len > sysv.name_width) sysv.name_width = len;
  sysv.total += sec->size;
  if (sec->vma > sysv.largest_vma) sysv.largest_vma = sec->vma;
}

void sysv_add_row(const char *name, std::uint64_t size, std::uint64_t vma) {
  std::size_t length = std::strlen(name);
  std::size_t width = static_cast<int>(sysv.name_width) > 0 ? sysv.name_width : 0;
  char *start = listing.room(length + width + 2 * kFieldCopy + static_cast<std::size_t>(sysv.size_width) +
                             static_cast<std::size_t>(sysv.address_width) + 8);
  char *out = put_left(start, name, length, width);
  std::memcpy(out, "   ", 3);
  out = put_number(out + 3, sysv.size_width, size);
  std::memcpy(out, "   ", 3);
  out = put_number(out + 3, sysv.address_width, vma);
  *out++ = '\n';
  listing.used += static_cast<std::size_t>(out - start);
}

// The rows gathered so far go out with the last section's, before the
// section walk's own check of the list.
void sysv_print_section_row(oxl *, asection *sec, void *) {
  if (sysv_counts(sec)) {
    sysv.total += sec->size;
    sysv_add_row(sec->name, sec->size, sec->vma);
  }
  if (sec->next == nullptr) listing.write();
}

void print_sysv_table(oxl *handle) {
  sysv = sysv_state{};
  oxl_map_over_sections(handle, sysv_measure_section, nullptr);
  if (settings.show_common) {
    if (sysv.name_width <= 4) sysv.name_width = 5;
    sysv.total += common_total;
  }
  sysv.address_width = number_width(sysv.largest_vma);
  if (sysv.address_width < 4) sysv.address_width = 4;
  sysv.size_width = number_width(sysv.total);
  if (sysv.size_width < 4) sysv.size_width = 4;
  sysv.total = 0;

  listing.add(handle->filename != nullptr ? handle->filename : "");
  listing.add("  ", 2);
  if (handle->my_archive != nullptr) {
    add_archive_suffix(handle->my_archive);
  }
  listing.add(":\n", 2);
  listing.add_left("section", static_cast<int>(sysv.name_width));
  listing.add("   ", 3);
  listing.add_right("size", sysv.size_width);
  listing.add("   ", 3);
  listing.add_right("addr", sysv.address_width);
  listing.add_char('\n');
  if (handle->sections == nullptr) listing.write();
  oxl_map_over_sections(handle, sysv_print_section_row, nullptr);
  if (settings.show_common) {
    sysv.total += common_total;
    sysv_add_row("*COM*", common_total, 0);
  }
  listing.add_left("Total", static_cast<int>(sysv.name_width));
  listing.add("   ", 3);
  listing.add_number(sysv.size_width, sysv.total);
  listing.add("\n\n", 2);
  listing.write();
}

// The sizes of a file or member; a Berkeley or kov line is ended by a
// newline when ends_line, which the caller otherwise writes.
void size_print_sizes(oxl *handle, bool ends_line) {
  if (settings.show_common) add_common_symbols(handle);
  if (settings.layout == LAYOUT_SYSV) {
    print_sysv_table(handle);
    if (ends_line) std::putchar('\n');
  } else {
    print_berkeley_line(handle, ends_line);
  }
}

// The matching-format list handed back by detection, freed here unless
// printed (printing frees it).
struct format_list {
  char **names = nullptr;
  ~format_list() { std::free(names); }
  void print() {
    print_matching_formats(names);
    names = nullptr;
  }
};

// Every archive begins with one of the two archive magic strings; a member
// that does not is spared the archive probes of every vector, which would
// all refuse it (a walk of a large library asks this for every member).
bool may_be_archive(oxl *handle) {
  char read_magic[OXL_SARMAG];
  const void *magic = oxl_read_in_place_at(handle, 0, OXL_SARMAG);
  if (magic == nullptr) {
    if (oxl_move_to(handle, 0, SEEK_SET) != 0) return true;
    magic = oxl_read_in_place(handle, OXL_SARMAG);
  }
  if (magic == nullptr) {
    if (oxl_read_bytes(read_magic, sizeof read_magic, handle) != static_cast<file_ptr>(sizeof read_magic)) return true;
    magic = read_magic;
  }
  return std::memcmp(magic, OXL_ARMAG, OXL_SARMAG) == 0 || std::memcmp(magic, OXL_THINMAG, OXL_SARMAG) == 0;
}

void size_report_handle(oxl *handle) {
  // Archives inside archives are not walked.
  if ((handle->my_archive == nullptr || may_be_archive(handle)) && oxl_recognize_format(handle, OXL_KIND_ARCHIVE))
    return;

  format_list list;
  if (oxl_recognize_format_listing(handle, OXL_KIND_OBJECT, &list.names)) {
    size_print_sizes(handle, true);
    return;
  }
  if (oxl_last_error() == OXL_E_AMBIGUOUS) {
    report_library_error(handle->filename);
    list.print();
    set_status(3);
    return;
  }
  std::free(list.names);
  list.names = nullptr;
  if (oxl_recognize_format_listing(handle, OXL_KIND_CORE, &list.names)) {
    size_print_sizes(handle, false);
    std::fputs(" (core file", stdout);
    const char *command = oxl_core_command_line(handle);
    if (command != nullptr) std::printf(" invoked as %s", command);
    std::fputs(")\n\n", stdout);
    return;
  }
  report_library_error(handle->filename);
  if (oxl_last_error() == OXL_E_AMBIGUOUS) list.print();
  set_status(3);
}

void size_report_file(const char *path) {
  if (query_regular_file_size(path) <= 0) {
    set_status(1);
    return;
  }
  oxl *handle = oxl_open_for_read(path, settings.target_name);
  if (handle == nullptr) {
    report_library_error(path);
    set_status(1);
    return;
  }
  if (oxl_recognize_format(handle, OXL_KIND_ARCHIVE)) {
    // Each member is closed as the next one is opened.
    for (oxl *member = nullptr;;) {
      member = oxl_next_archive_member_replacing(handle, member);
      if (member == nullptr) break;
      size_report_handle(member);
    }
    if (oxl_last_error() != OXL_E_END_OF_ARCHIVE) {
      report_library_error(handle->filename);
      set_status(2);
    }
  } else {
    size_report_handle(handle);
  }
  if (!oxl_close_handle(handle)) {
    report_library_error(path);
    set_status(1);
  }
}

void print_totals_line() {
  print_sum_columns(grand_text, grand_data, grand_bss);
  std::fputs("(TOTALS)\n", stdout);
}

enum long_option_value : int { OPTION_FORMAT = 200, OPTION_RADIX = 201, OPTION_TARGET = 202 };

void set_format(const char *word) {
  switch (word[0]) {
    case 's':
    case 'S': settings.layout = LAYOUT_SYSV; break;
    case 'b':
    case 'B': settings.layout = LAYOUT_BERKELEY; break;
    case 'k':
    case 'K': settings.layout = LAYOUT_KOV; break;
    default: exit_with_message("invalid argument to --format: %s", word);
  }
}

// The leading decimal number of text, as atol reads it.
long leading_number(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (value > 100000) return 0;   // every accepted radix is short
    value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

void set_radix(const char *text) {
  switch (leading_number(text)) {
    case 8: settings.radix = RADIX_OCTAL; break;
    case 10: settings.radix = RADIX_DECIMAL; break;
    case 16: settings.radix = RADIX_HEX; break;
    default: exit_with_message("Invalid radix: %s\n", text);
  }
}

}  // namespace

// Standard output's buffer when it is not a terminal: a large library's
// listing is megabytes, written 64 KiB a call instead of the stream's
// default 4 KiB. A terminal keeps its line buffering. Messages flush
// standard output before they are written, so their place among the lines
// does not change.
namespace {
char output_buffer[64 * 1024];
}  // namespace

int size_main(int argc, char **argv) {
  if (isatty(fileno(stdout)) == 0) std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  tool_program_name = argv[0];
  set_alloc_failure_program_name(argv[0]);
  oxl_set_message_prefix_name(argv[0]);
  argv_expand_response_files(&argc, &argv);
  size_argv = argv;

  if (oxl_initialize() != OXL_INIT_MAGIC) exit_with_message("fatal error: liboxl ABI mismatch");
  set_configured_default_target();

  const long_option_entry long_options[] = {
      {"common", LONG_OPT_NO_ARGUMENT, &settings.show_common, 1},
      {"format", LONG_OPT_REQUIRED_ARGUMENT, nullptr, OPTION_FORMAT},
      {"radix", LONG_OPT_REQUIRED_ARGUMENT, nullptr, OPTION_RADIX},
      {"target", LONG_OPT_REQUIRED_ARGUMENT, nullptr, OPTION_TARGET},
      {"totals", LONG_OPT_NO_ARGUMENT, &settings.show_totals, 1},
      {"version", LONG_OPT_NO_ARGUMENT, &settings.version_asked, 1},
      {"help", LONG_OPT_NO_ARGUMENT, &settings.help_asked, 1},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "ABKHhVvdfotx", long_options, nullptr)) != -1) {
    switch (c) {
      case 0: break;
      case OPTION_FORMAT: set_format(optarg); break;
      case OPTION_RADIX: set_radix(optarg); break;
      case OPTION_TARGET: settings.target_name = optarg; break;
      case 'A': settings.layout = LAYOUT_SYSV; break;
      case 'B': settings.layout = LAYOUT_BERKELEY; break;
      case 'K': settings.layout = LAYOUT_KOV; break;
      case 'o': settings.radix = RADIX_OCTAL; break;
      case 'd': settings.radix = RADIX_DECIMAL; break;
      case 'x': settings.radix = RADIX_HEX; break;
      case 't': settings.show_totals = 1; break;
      case 'f': break;
      case 'v':
      case 'V': settings.version_asked = 1; break;
      default: show_help(stderr, 1);
    }
  }

  if (settings.version_asked) print_version_and_exit("size");
  if (settings.help_asked) show_help(stdout, 0);

  if (optind == argc) {
    size_report_file("a.out");
  } else {
    for (int i = optind; i < argc; i++) size_report_file(argv[i]);
  }
  if (settings.show_totals && settings.layout != LAYOUT_SYSV) print_totals_line();
  return size_exit_status;
}

int main(int argc, char **argv) { return size_main(argc, argv); }
