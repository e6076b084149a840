// srcfind: turns addresses of an executable or object file into function
// names and source file and line pairs, following inlined calls.  Addresses
// come from the operands or, without operands, one per line from standard
// input; every answer is on standard output before the next address is
// waited for, so that another program can drive this one line by line.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "demangle/demangle.h"
#include "oxl.h"
#include "tools/stdin_blocks.h"
#include "tools/tool_support.h"
#include "util/argv.h"
#include "util/char_class.h"
#include "util/digits.h"
#include "util/getopt.h"
#include "util/xmalloc.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::uint8_t show_addresses = 0;   // -a
std::uint8_t do_demangle = 0;      // -C
std::uint8_t strip_dirs = 0;       // -s
std::uint8_t show_functions = 0;   // -f
std::uint8_t pretty_print = 0;     // -p
std::uint8_t unwind_inlines = 0;   // -i
demangle_option_bits demangle_flags = DEMANGLE_OPT_PARAMETERS | DEMANGLE_OPT_TOOL_DEFAULT;

asymbol **symbols = nullptr;
std::int64_t symbol_count = 0;

oxl_vma current_address = 0;
std::uint8_t found = 0;
const char *found_file = nullptr;
const char *found_function = nullptr;
unsigned int found_line = 0;
unsigned int found_discriminator = 0;

constexpr long_option_entry srcfind_long_options[] = {
    {"addresses", LONG_OPT_NO_ARGUMENT, nullptr, 'a'},
    {"basenames", LONG_OPT_NO_ARGUMENT, nullptr, 's'},
    {"demangle", LONG_OPT_OPTIONAL_ARGUMENT, nullptr, 'C'},
    {"exe", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 'e'},
    {"functions", LONG_OPT_NO_ARGUMENT, nullptr, 'f'},
    {"inlines", LONG_OPT_NO_ARGUMENT, nullptr, 'i'},
    {"pretty-print", LONG_OPT_NO_ARGUMENT, nullptr, 'p'},
    {"recurse-limit", LONG_OPT_NO_ARGUMENT, nullptr, 'R'},
    {"recursion-limit", LONG_OPT_NO_ARGUMENT, nullptr, 'R'},
    {"no-recurse-limit", LONG_OPT_NO_ARGUMENT, nullptr, 'r'},
    {"no-recursion-limit", LONG_OPT_NO_ARGUMENT, nullptr, 'r'},
    {"section", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 'j'},
    {"target", LONG_OPT_REQUIRED_ARGUMENT, nullptr, 'b'},
    {"help", LONG_OPT_NO_ARGUMENT, nullptr, 'H'},
    {"version", LONG_OPT_NO_ARGUMENT, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void srcfind_usage(std::FILE *stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] [addr(s)]\n", tool_program_name);
  std::fputs(" Convert addresses into line number/file name pairs.\n", stream);
  std::fputs(" If no addresses are specified on the command line, they will be read from stdin\n",
             stream);
  std::fputs(
      " The options are:\n"
      "  @<file>                Read options from <file>\n"
      "  -a --addresses         Show addresses\n"
      "  -b --target=<oxlname>  Set the binary file format\n"
      "  -e --exe=<executable>  Set the input file name (default is a.out)\n"
      "  -i --inlines           Unwind inlined functions\n"
      "  -j --section=<name>    Read section-relative offsets instead of addresses\n"
      "  -p --pretty-print      Make the output easier to read for humans\n"
      "  -s --basenames         Strip directory names\n"
      "  -f --functions         Show function names\n"
      "  -C --demangle[=style]  Demangle function names\n"
      "  -R --recurse-limit     Enable a limit on recursion whilst demangling.  [Default]\n"
      "  -r --no-recurse-limit  Disable a limit on recursion whilst demangling\n"
      "  -h --help              Display this information\n"
      "  -v --version           Display the program's version\n"
      "\n",
      stream);
  print_supported_targets(tool_program_name, stream);
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", TOOL_BUG_REPORT_ADDRESS);
  std::exit(status);
}

// The static symbol table, else the dynamic one; none when neither gives a
// symbol.  A table that cannot be read is reported and the run goes on.
void slurp_symbols(oxl *handle) {
  if ((handle->flags & OXL_FILE_HAS_SYMBOLS) == 0) return;
  long storage = handle->xvec->symtab_storage_size(handle);
  bool dynamic = false;
  if (storage == 0) {
    storage = handle->xvec->dynsym_storage_size(handle);
    dynamic = true;
  }
  if (storage < 0) {
    report_library_error(handle->filename);
    return;
  }
  symbols = static_cast<asymbol **>(malloc_or_exit(static_cast<std::size_t>(storage)));
  symbol_count = dynamic ? handle->xvec->read_dynamic_symbols(handle, symbols)
                         : handle->xvec->read_symbol_table(handle, symbols);
  if (symbol_count < 0) report_library_error(handle->filename);
  if (!dynamic && symbol_count == 0) {
    const long dyn_storage = handle->xvec->dynsym_storage_size(handle);
    if (dyn_storage > 0) {
      std::free(symbols);
      symbols = static_cast<asymbol **>(malloc_or_exit(static_cast<std::size_t>(dyn_storage)));
      symbol_count = handle->xvec->read_dynamic_symbols(handle, symbols);
      if (symbol_count < 0) report_library_error(handle->filename);
    }
  }
  if (symbol_count <= 0) {
    std::free(symbols);
    symbols = nullptr;
    symbol_count = 0;
  }
}

// The address of a symbol name, demangled names tried after plain ones;
// 0 when nothing matches.
oxl_vma symbol_address(oxl *handle, const char *name) {
  if (symbols == nullptr) return 0;
  for (std::int64_t i = 0; i < symbol_count; ++i) {
    const asymbol *s = symbols[i];
    if (s != nullptr && s->name != nullptr && std::strcmp(s->name, name) == 0)
      return s->value + (s->section != nullptr ? s->section->vma : 0);
  }
  for (std::int64_t i = 0; i < symbol_count; ++i) {
    const asymbol *s = symbols[i];
    if (s == nullptr || s->name == nullptr) continue;
    char *d = oxl_demangle_symbol(handle, s->name, static_cast<int>(demangle_flags));
    const bool same = d != nullptr && std::strcmp(d, name) == 0;
    std::free(d);
    if (same) return s->value + (s->section != nullptr ? s->section->vma : 0);
  }
  return 0;
}

bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "deadbeef", "0x400000", "main", "main+0x10", "main + 16".
oxl_vma parse_address_text(oxl *handle, char *text) {
  char *c = text;
  while (cc_is_space(*c)) ++c;
  oxl_vma address;
  if (*c == '\0' || cc_is_digit(*c) || (is_hex_letter(*c) && std::strchr(c, '+') == nullptr)) {
    address = oxl_parse_address(text, nullptr, 16);
  } else {
    char *end = c;
    while (*end != '\0' && *end != '+' && !cc_is_space(*end)) ++end;
    char *p = end;
    while (cc_is_space(*p)) ++p;
    oxl_vma offset = 0;
    if (*p == '+') offset = std::strtoul(p + 1, nullptr, 0);
    *end = '\0';
    address = offset + symbol_address(handle, c);
  }
  if (handle->xvec->flavour == OXL_FLAVOUR_ELF) {
    const unsigned bits = oxl_handle_word_bits(handle);
    if (bits > 0 && bits < 64) {
      const oxl_vma top = oxl_vma{1} << (bits - 1);
      address &= (top << 1) - 1;
      if (oxl_addresses_sign_extend(handle) > 0) address = (address ^ top) - top;
    }
  }
  return address;
}

void srcfind_try_section(oxl *handle, asection *sec, void *) {
  if (found) return;
  if ((sec->flags & SEC_OCCUPIES_MEMORY) == 0) return;
  if (current_address < sec->vma || current_address - sec->vma >= sec->size) return;
  found = handle->xvec->nearest_source_line(handle, symbols, sec, current_address - sec->vma,
                                          &found_file, &found_function, &found_line,
                                          &found_discriminator)
              ? 1
              : 0;
}

// Demangled function names, kept for the run: many addresses fall in the
// same functions, and demangling a name is the costliest step of an answer.
// A name that does not demangle is remembered as itself.
// The map is searched by the name as it lies in the debugging data, with
// no string made for the search.
struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
std::unordered_map<std::string, std::string, name_hash, std::equal_to<>> demangled_names;

const char *demangled_name(oxl *handle, const char *name) {
  auto it = demangled_names.find(std::string_view(name));
  if (it == demangled_names.end()) {
    char *alloc = oxl_demangle_symbol(handle, name, static_cast<int>(demangle_flags));
    it = demangled_names.emplace(name, alloc != nullptr ? alloc : name).first;
    std::free(alloc);
  }
  return it->second.c_str();
}

// The same answers by where the name lies: the debugging data hands out
// the same address for a name every time, and its bytes do not change
// while the file is open, so a name met before is answered without reading
// its text or the map's strings, each a cache miss more often than not.
// Open addressing over a power-of-two table, at most half full.
struct name_by_address {
  const char *name;
  const char *demangled;  // a string of demangled_names, which stays put
};
std::vector<name_by_address> names_by_address;
std::size_t names_by_address_used = 0;

std::size_t address_slot(const char *name, std::size_t mask) {
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(name) * 0x9e3779b97f4a7c15ull) >> 20) & mask;
}

const char *known_demangled_name(const char *name) {
  if (names_by_address.empty()) return nullptr;
  const std::size_t mask = names_by_address.size() - 1;
  for (std::size_t i = address_slot(name, mask);; i = (i + 1) & mask) {
    if (names_by_address[i].name == name) return names_by_address[i].demangled;
    if (names_by_address[i].name == nullptr) return nullptr;
  }
}

void remember_demangled_name(const char *name, const char *demangled) {
  if (2 * (names_by_address_used + 1) > names_by_address.size()) {
    std::vector<name_by_address> old(std::max<std::size_t>(1024, 2 * names_by_address.size()));
    old.swap(names_by_address);
    const std::size_t mask = names_by_address.size() - 1;
    for (const name_by_address &e : old) {
      if (e.name == nullptr) continue;
      std::size_t i = address_slot(e.name, mask);
      while (names_by_address[i].name != nullptr) i = (i + 1) & mask;
      names_by_address[i] = e;
    }
  }
  const std::size_t mask = names_by_address.size() - 1;
  std::size_t i = address_slot(name, mask);
  while (names_by_address[i].name != nullptr) i = (i + 1) & mask;
  names_by_address[i] = name_by_address{name, demangled};
  ++names_by_address_used;
}

// Writes a line number in decimal: printf's parsing of its format costs
// more than the rest of an answer's output.
void put_decimal(unsigned int value) {
  char text[24];
  char *end = text + sizeof text;
  char *p = digits_before<10>(end, value);
  std::fwrite(p, 1, static_cast<std::size_t>(end - p), stdout);
}

void print_frames(oxl *handle) {
  for (;;) {
    if (show_functions) {
      const char *name = found_function;
      const char *known = name != nullptr && do_demangle ? known_demangled_name(name) : nullptr;
      if (known != nullptr) {
        name = known;
      } else if (name == nullptr || *name == '\0') {
        name = "??";
      } else if (do_demangle) {
        const char *demangled = demangled_name(handle, name);
        remember_demangled_name(name, demangled);
        name = demangled;
      }
      std::fputs(name, stdout);
      std::fputs(pretty_print ? " at " : "\n", stdout);
    }
    const char *file = found_file;
    if (strip_dirs && file != nullptr) {
      const char *slash = std::strrchr(file, '/');
      if (slash != nullptr) file = slash + 1;
    }
    std::fputs(file != nullptr ? file : "??", stdout);
    std::fputc(':', stdout);
    if (found_line != 0) {
      put_decimal(found_line);
      if (found_discriminator != 0) {
        std::fputs(" (discriminator ", stdout);
        put_decimal(found_discriminator);
        std::fputc(')', stdout);
      }
      std::fputc('\n', stdout);
    } else {
      std::fputs("?\n", stdout);
    }
    if (!unwind_inlines) return;
    if (!handle->xvec->inlining_caller_info(handle, &found_file, &found_function, &found_line)) return;
    if (pretty_print) std::fputs(" (inlined by) ", stdout);
  }
}

void translate_one(oxl *handle, asection *section, char *text) {
  current_address = parse_address_text(handle, text);
  if (show_addresses) {
    std::fputs("0x", stdout);
    oxl_print_address(handle, stdout, current_address);
    std::fputs(pretty_print ? ": " : "\n", stdout);
  }
  found = 0;
  if (section != nullptr) {
    if ((section->flags & SEC_OCCUPIES_MEMORY) != 0 && current_address < section->size)
      found = handle->xvec->nearest_source_line(handle, symbols, section, current_address,
                                              &found_file, &found_function, &found_line,
                                              &found_discriminator)
                  ? 1
                  : 0;
  } else {
    oxl_map_over_sections(handle, srcfind_try_section, nullptr);
  }
  if (!found) {
    if (show_functions) std::fputs(pretty_print ? "?? " : "??\n", stdout);
    std::fputs("??:0\n", stdout);
  } else {
    print_frames(handle);
  }
}

void translate_addresses(oxl *handle, asection *section, int argc, char **argv) {
  if (argc > 0) {
    for (int i = 0; i < argc; ++i) {
      translate_one(handle, section, argv[i]);
      std::fflush(stdout);
    }
    return;
  }
  // Each answer is flushed as soon as it is written, so that a program
  // driving srcfind through pipes, one address at a time, gets it at once.
  // Lines as fgets into a 100-byte buffer would cut them.
  static stdin_blocks input;
  char line[100];
  while (input.next_line(line, sizeof line)) {
    translate_one(handle, section, line);
    std::fflush(stdout);
  }
}

// The tables a program's debugging information makes (abbreviations, line
// rows, function lookups, record pointers, the symbol table) are mostly
// written once, each in fresh memory, and a fresh 4 KiB page is dearer to
// touch than all the work done on it: on a virtual machine one costs tens of
// microseconds. So the heap first grows by a reservation in proportion to the
// file, which is then asked to be backed by 2 MiB pages, one fault for 512;
// untouched parts of it cost nothing. Where the C library is not the one
// whose heap this knows how to steer, or the system refuses, nothing changes
// but the speed.
void reserve_heap_on_huge_pages(std::int64_t file_size) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t piece = std::size_t{16} << 20;
  constexpr std::size_t most_pieces = 64;  // 1 GiB of address space at most
  // A debugging reader's tables come to about twice its file; the margin
  // keeps a program with unusually dense information on the large pages.
  const std::uint64_t wanted = static_cast<std::uint64_t>(file_size) * 4;
  std::size_t pieces = static_cast<std::size_t>(wanted / piece) + 1;
  if (pieces > most_pieces) pieces = most_pieces;
  // Blocks below the mapping threshold come from the heap and freed memory
  // stays there: the reservation must neither be a separate mapping nor be
  // given back before the tables fill it.
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(piece * 2)) == 0) return;
  if (mallopt(M_TRIM_THRESHOLD, static_cast<int>(piece * most_pieces * 2)) == 0) return;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  // The heap's free end rarely lies on a 2 MiB boundary, and the part of it
  // below the first boundary would stay on small pages: the first tables
  // filled it, hundreds of faults. A block that reaches up to just short of
  // the boundary is taken and kept for the run (never written, so it costs
  // no memory), and the tables start on the large pages. It stops short so
  // that the heap's own header for what follows it is written below the
  // boundary: a page of a 2 MiB span written before the advice is given
  // keeps that whole span on small pages. A block of a size no freed chunk
  // holds yet comes from the heap's free end.
  static void *volatile alignment_pad = nullptr;
  std::uintptr_t boundary = 0;
  if (alignment_pad == nullptr) {
    constexpr std::size_t probe_size = std::size_t{1} << 20;
    void *probe = std::malloc(probe_size);
    if (probe != nullptr) {
      // A heap block's header is two words in front of what malloc returns.
      const std::uintptr_t block = reinterpret_cast<std::uintptr_t>(probe) - 2 * sizeof(std::size_t);
      std::free(probe);
      constexpr std::uintptr_t short_of = 4 * sizeof(std::size_t);
      std::uintptr_t gap = ((block + huge - 1) & ~(huge - 1)) - block;
      // The probe's end was written too (the header of the free space after
      // it): that must not fall in the span the tables start in either.
      if (gap < probe_size + 4 * short_of) gap += huge;
      alignment_pad = std::malloc(gap - short_of - sizeof(std::size_t));
      if (reinterpret_cast<std::uintptr_t>(alignment_pad) == block + 2 * sizeof(std::size_t))
        boundary = block + gap;
    }
  }
  char *const start = static_cast<char *>(sbrk(0));
  void *volatile taken[most_pieces] = {};
  for (std::size_t i = 0; i < pieces; ++i) taken[i] = std::malloc(piece);
  for (std::size_t i = pieces; i-- > 0;) std::free(taken[i]);
  char *const end = static_cast<char *>(sbrk(0));
  if (start == reinterpret_cast<char *>(-1) || end == reinterpret_cast<char *>(-1)) return;
  // The boundary the pad reaches, if the pad could be placed; the break
  // itself may lie further on when the pad had to grow the heap.
  std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(start) + huge - 1) & ~(huge - 1);
  if (boundary != 0 && boundary < lo) lo = boundary;
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(end) & ~(huge - 1);
  if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)file_size;
#endif
}

int process_file(const char *file_name, const char *section_name, const char *target, int argc,
                 char **argv) {
  const std::int64_t file_size = query_regular_file_size(file_name);
  if (file_size < 1) return 1;
  reserve_heap_on_huge_pages(file_size);
  oxl *handle = oxl_open_for_read(file_name, target);
  if (handle == nullptr) exit_on_library_error(file_name);
  handle->flags |= OXL_FILE_DECOMPRESS;
  if (oxl_recognize_format(handle, OXL_KIND_ARCHIVE)) {
    warn_with_message("%s: cannot get addresses from archive", file_name);
    oxl_close_handle(handle);
    return 1;
  }
  char **matching = nullptr;
  if (!oxl_recognize_format_listing(handle, OXL_KIND_OBJECT, &matching)) {
    report_library_error(handle->filename);
    if (oxl_last_error() == OXL_E_AMBIGUOUS) print_matching_formats(matching);
    oxl_close_handle(handle);
    return 1;
  }
  asection *section = nullptr;
  if (section_name != nullptr) {
    section = oxl_find_section(handle, section_name);
    if (section == nullptr) {
      warn_with_message("%s: cannot find section %s", file_name, section_name);
      oxl_close_handle(handle);
      return 1;
    }
  }
  slurp_symbols(handle);
  translate_addresses(handle, section, argc, argv);
  std::free(symbols);
  symbols = nullptr;
  oxl_close_handle(handle);
  return 0;
}

int srcfind_main(int argc, char **argv) {
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  tool_program_name = argv[0];
  set_alloc_failure_program_name(argv[0]);
  oxl_set_message_prefix_name(argv[0]);
  argv_expand_response_files(&argc, &argv);
  if (oxl_initialize() != OXL_INIT_MAGIC) exit_with_message("fatal error: liboxl ABI mismatch");
  set_configured_default_target();

  const char *file_name = nullptr;
  const char *section_name = nullptr;
  const char *target = nullptr;
  int c;
  while ((c = getopt_long(argc, argv, "ab:Ce:rRsfHhij:pVv", srcfind_long_options, nullptr)) !=
         -1) {
    switch (c) {
      case 0: break;
      case 'a': show_addresses = 1; break;
      case 'b': target = optarg; break;
      case 'C':
        do_demangle = 1;
        if (optarg != nullptr) {
          const demangle_style_code style = demangler_style_from_name(optarg);
          if (style == STYLE_UNKNOWN) exit_with_message("unknown demangling style `%s'", optarg);
          demangler_select_style(style);
        }
        break;
      case 'r': demangle_flags |= DEMANGLE_OPT_NO_RECURSION_LIMIT; break;
      case 'R': demangle_flags &= ~DEMANGLE_OPT_NO_RECURSION_LIMIT; break;
      case 'e': file_name = optarg; break;
      case 's': strip_dirs = 1; break;
      case 'f': show_functions = 1; break;
      case 'v':
      case 'V': print_version_and_exit("srcfind");
      case 'h':
      case 'H': srcfind_usage(stdout, 0);
      case 'i': unwind_inlines = 1; break;
      case 'j': section_name = optarg; break;
      case 'p': pretty_print = 1; break;
      default: srcfind_usage(stderr, 1);
    }
  }
  if (file_name == nullptr) file_name = "a.out";
  return process_file(file_name, section_name, target, argc - optind, argv + optind);
}

}  // namespace

int main(int argc, char **argv) { return srcfind_main(argc, argv); }
