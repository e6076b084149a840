// The link subcommand's command line.  Options follow the linker's own
// conventions: long options take one dash or two, and a value is given as
// "--opt=VALUE", "--opt VALUE", or glued to a one-letter option ("-lc",
// "-L/usr/lib", "-zrelro").  Inputs and the options that change how the
// next inputs are read (--as-needed, --start-group, -Bstatic) keep their
// order in link_options::items.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "objlib/arm/link/arm_link_table.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

// Turns an argument vector into a filled link_options, or reports the first error and gives up.
// link_parse_options walks the words once: find_option matches an option word against
// option_table, the walk fetches a value from the next word if one is still needed, and
// apply_option carries the option out. The as-needed, static-only and group-depth state lives in
// link_options's caller loop and is passed by reference, so an option affects only the inputs that
// come after it. Checks that need the whole command line, an unclosed group and the lack of any
// input, run after the walk.
enum option_id {
  OPT_OUTPUT, OPT_RELOCATABLE, OPT_SHARED, OPT_PIE, OPT_NO_PIE, OPT_STATIC, OPT_DYNAMIC,
  OPT_ENTRY, OPT_LIBDIR, OPT_LIBRARY, OPT_EMULATION, OPT_EL, OPT_EB, OPT_DISCARD_LOCALS,
  OPT_STRIP_ALL, OPT_TRACE, OPT_START_GROUP, OPT_END_GROUP, OPT_AS_NEEDED, OPT_NO_AS_NEEDED,
  OPT_EMIT_RELOCS, OPT_DYNAMIC_LINKER, OPT_SONAME, OPT_HASH_STYLE, OPT_EH_FRAME_HDR,
  OPT_GC_SECTIONS, OPT_NO_GC_SECTIONS, OPT_PRINT_GC_SECTIONS, OPT_VERSION_SCRIPT, OPT_Z, OPT_TTEXT, OPT_TDATA,
  OPT_TBSS, OPT_SECTION_START, OPT_OFORMAT, OPT_BUILD_ID,
  OPT_FIX_CORTEX_A8, OPT_NO_FIX_CORTEX_A8, OPT_VFP11, OPT_STM32L4XX, OPT_FIX_V4BX,
  OPT_FIX_V4BX_INTERWORKING, OPT_USE_BLX, OPT_PIC_VENEER, OPT_STUB_GROUP_SIZE, OPT_TARGET1_REL,
  OPT_TARGET1_ABS, OPT_TARGET2, OPT_LONG_PLT, OPT_NO_MERGE_EXIDX, OPT_CMSE_IMPLIB,
  OPT_IN_IMPLIB, OPT_OUT_IMPLIB, OPT_BE8, OPT_EXPORT_DYNAMIC, OPT_NO_EXPORT_DYNAMIC, OPT_RPATH,
  OPT_NEW_DTAGS, OPT_OLD_DTAGS, OPT_DYNAMIC_LIST,
};

// The form decides two things: whether "=V" may follow the name, and whether the next word may be
// taken as the value. A switch written with "=V" matches no row and so is unrecognised. An
// optional value is never taken from the next word: in "--build-id a.o" the second word stays an
// input.
enum value_form {
  NO_VALUE,        // a switch
  VALUE,           // --opt=V, --opt V, and for one-letter options -oV
  OPTIONAL_VALUE,  // --opt or --opt=V
};

// One spelling of an option. Rows that share an id are synonyms, and apply_option cannot tell
// which of them was written.
struct option_spec {
  const char *name;    // without dashes
  value_form form;
  option_id id;
};

// Searched from the top by exact name, so a name should appear once. The number of dashes is not
// kept here: "-shared" and "--shared" reach the same row. A VALUE row guarantees its case in
// apply_option a value that is not NULL; an OPTIONAL_VALUE row does not, and its case must deal
// with NULL.
constexpr option_spec option_table[] = {
    {"o", VALUE, OPT_OUTPUT},
    {"output", VALUE, OPT_OUTPUT},
    {"r", NO_VALUE, OPT_RELOCATABLE},
    {"relocatable", NO_VALUE, OPT_RELOCATABLE},
    {"shared", NO_VALUE, OPT_SHARED},
    {"Bshareable", NO_VALUE, OPT_SHARED},
    {"pie", NO_VALUE, OPT_PIE},
    {"pic-executable", NO_VALUE, OPT_PIE},
    {"no-pie", NO_VALUE, OPT_NO_PIE},
    {"static", NO_VALUE, OPT_STATIC},
    {"Bstatic", NO_VALUE, OPT_STATIC},
    {"dn", NO_VALUE, OPT_STATIC},
    {"non_shared", NO_VALUE, OPT_STATIC},
    {"Bdynamic", NO_VALUE, OPT_DYNAMIC},
    {"dy", NO_VALUE, OPT_DYNAMIC},
    {"call_shared", NO_VALUE, OPT_DYNAMIC},
    {"e", VALUE, OPT_ENTRY},
    {"entry", VALUE, OPT_ENTRY},
    {"L", VALUE, OPT_LIBDIR},
    {"library-path", VALUE, OPT_LIBDIR},
    {"l", VALUE, OPT_LIBRARY},
    {"library", VALUE, OPT_LIBRARY},
    {"m", VALUE, OPT_EMULATION},
    {"EL", NO_VALUE, OPT_EL},
    {"EB", NO_VALUE, OPT_EB},
    {"X", NO_VALUE, OPT_DISCARD_LOCALS},
    {"discard-locals", NO_VALUE, OPT_DISCARD_LOCALS},
    {"s", NO_VALUE, OPT_STRIP_ALL},
    {"strip-all", NO_VALUE, OPT_STRIP_ALL},
    {"t", NO_VALUE, OPT_TRACE},
    {"trace", NO_VALUE, OPT_TRACE},
    {"start-group", NO_VALUE, OPT_START_GROUP},
    {"(", NO_VALUE, OPT_START_GROUP},
    {"end-group", NO_VALUE, OPT_END_GROUP},
    {")", NO_VALUE, OPT_END_GROUP},
    {"as-needed", NO_VALUE, OPT_AS_NEEDED},
    {"no-as-needed", NO_VALUE, OPT_NO_AS_NEEDED},
    {"emit-relocs", NO_VALUE, OPT_EMIT_RELOCS},
    {"q", NO_VALUE, OPT_EMIT_RELOCS},
    {"dynamic-linker", VALUE, OPT_DYNAMIC_LINKER},
    {"I", VALUE, OPT_DYNAMIC_LINKER},
    {"soname", VALUE, OPT_SONAME},
    {"h", VALUE, OPT_SONAME},
    {"hash-style", VALUE, OPT_HASH_STYLE},
    {"eh-frame-hdr", NO_VALUE, OPT_EH_FRAME_HDR},
    {"gc-sections", NO_VALUE, OPT_GC_SECTIONS},
    {"no-gc-sections", NO_VALUE, OPT_NO_GC_SECTIONS},
    {"print-gc-sections", NO_VALUE, OPT_PRINT_GC_SECTIONS},
    {"version-script", VALUE, OPT_VERSION_SCRIPT},
    {"dynamic-list", VALUE, OPT_DYNAMIC_LIST},
    {"z", VALUE, OPT_Z},
    {"Ttext", VALUE, OPT_TTEXT},
    {"Tdata", VALUE, OPT_TDATA},
    {"Tbss", VALUE, OPT_TBSS},
    {"section-start", VALUE, OPT_SECTION_START},
    {"oformat", VALUE, OPT_OFORMAT},
    {"build-id", OPTIONAL_VALUE, OPT_BUILD_ID},
    {"fix-cortex-a8", NO_VALUE, OPT_FIX_CORTEX_A8},
    {"no-fix-cortex-a8", NO_VALUE, OPT_NO_FIX_CORTEX_A8},
    {"vfp11-denorm-fix", VALUE, OPT_VFP11},
    {"stm32l4xx-fix", VALUE, OPT_STM32L4XX},
    {"fix-v4bx", NO_VALUE, OPT_FIX_V4BX},
    {"fix-v4bx-interworking", NO_VALUE, OPT_FIX_V4BX_INTERWORKING},
    {"use-blx", NO_VALUE, OPT_USE_BLX},
    {"pic-veneer", NO_VALUE, OPT_PIC_VENEER},
    {"stub-group-size", VALUE, OPT_STUB_GROUP_SIZE},
    {"target1-rel", NO_VALUE, OPT_TARGET1_REL},
    {"target1-abs", NO_VALUE, OPT_TARGET1_ABS},
    {"target2", VALUE, OPT_TARGET2},
    {"long-plt", NO_VALUE, OPT_LONG_PLT},
    {"no-merge-exidx-entries", NO_VALUE, OPT_NO_MERGE_EXIDX},
    {"cmse-implib", NO_VALUE, OPT_CMSE_IMPLIB},
    {"in-implib", VALUE, OPT_IN_IMPLIB},
    {"out-implib", VALUE, OPT_OUT_IMPLIB},
    {"be8", NO_VALUE, OPT_BE8},
    {"export-dynamic", NO_VALUE, OPT_EXPORT_DYNAMIC},
    {"E", NO_VALUE, OPT_EXPORT_DYNAMIC},
    {"no-export-dynamic", NO_VALUE, OPT_NO_EXPORT_DYNAMIC},
    {"rpath", VALUE, OPT_RPATH},
    {"enable-new-dtags", NO_VALUE, OPT_NEW_DTAGS},
    {"disable-new-dtags", NO_VALUE, OPT_OLD_DTAGS},
};

// One-letter options whose value may be glued to them ("-lc", "-zrelro").
constexpr std::string_view glued_letters = "oeLlmzhI";

// Reads a whole word as a number in C notation: base 0 makes "0x10" 16 and "010" 8. An empty word,
// trailing characters as in "12k", and a value that does not fit a long all fail, and *out is
// written only on success.
bool parse_number(const char *text, long *out) {
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure here.
  errno = 0;
  long v = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

// "-m EMULATION": the emulations of ARM ELF and the output target each
// stands for; the byte order of a "b" emulation is big-endian.
struct emulation_row {
  const char *name;
  const char *target;
};
constexpr emulation_row kEmulations[] = {
    {"armelf", "elf32-littlearm"},
    {"armelf_linux", "elf32-littlearm"},
    {"armelf_linux_eabi", "elf32-littlearm"},
    {"armelf_fbsd", "elf32-littlearm"},
    {"armelf_nbsd", "elf32-littlearm"},
    {"armelfb", "elf32-bigarm"},
    {"armelfb_linux", "elf32-bigarm"},
    {"armelfb_linux_eabi", "elf32-bigarm"},
    {"armelfb_fbsd", "elf32-bigarm"},
    {"armelfb_nbsd", "elf32-bigarm"},
    {"armelf_linux_fdpiceabi", "elf32-littlearm-fdpic"},
    {"armelfb_linux_fdpiceabi", "elf32-bigarm-fdpic"},
    {"armelf_nacl", "elf32-littlearm-nacl"},
    {"armelfb_nacl", "elf32-bigarm-nacl"},
    {"armelf_vxworks", "elf32-littlearm-vxworks"},
    {"armelfb_vxworks", "elf32-bigarm-vxworks"},
};

// Names are compared whole, so "armelfb" never matches the "armelf" row. A known name records both
// itself and its output target, and a later -m replaces both; an unknown one fails the command
// line, unlike an unknown -z keyword.
bool apply_emulation(const char *name, link_options &options) {
  for (const emulation_row &row : kEmulations)
    if (std::strcmp(name, row.name) == 0) {
      options.emulation = name;
      options.emulation_target = row.target;
      return true;
    }
  driver_error(nullptr, "link: unrecognised emulation mode: %s", name);
  return false;
}

// "-z KEYWORD": the keywords the link gives meaning to.  A keyword the
// link does not know is reported and passed over, so that command lines
// made for other linkers still link.
bool apply_z_keyword(const char *keyword, link_options &options) {
  std::string_view k = keyword;
  // Parses what follows PREFIX in the keyword. The caller must have checked that the keyword
  // starts with PREFIX, as the offset is taken without another look. The error message shows the
  // whole keyword, and *out keeps its old value on failure.
  auto value_of = [&](std::string_view prefix, oxl_vma *out) {
    if (!link_parse_address(keyword + prefix.size(), out)) {
      driver_error(nullptr, "link: invalid value in -z %s", keyword);
      return false;
    }
    return true;
  };
  // Keywords that undo each other write the same field, so the last one on the command line wins.
  // The executable-stack pair has two flags instead, and each keyword sets one and clears the
  // other, so that the two requests never stand together.
  if (k == "now") options.z_now = true;
  else if (k == "lazy") options.z_now = false;
  else if (k == "relro") options.z_relro = true;
  else if (k == "norelro") options.z_relro = false;
  else if (k == "execstack") options.z_execstack = true, options.z_noexecstack = false;
  else if (k == "noexecstack") options.z_noexecstack = true, options.z_execstack = false;
  else if (k == "separate-code") options.z_separate_code = true;
  else if (k == "noseparate-code") options.z_separate_code = false;
  else if (k == "defs") options.z_defs = true;
  else if (k == "undefs") options.z_defs = false;
  else if (k == "text") options.textrel_check = 2;
  else if (k == "notext") options.textrel_check = 0;
  else if (k == "origin") options.z_origin = true;
  else if (k == "nodelete") options.z_nodelete = true;
  else if (k == "combreloc") options.z_combreloc = true;
  else if (k == "nocombreloc") options.z_combreloc = false;
  else if (k.starts_with("max-page-size=")) return value_of("max-page-size=", &options.z_max_page_size);
  else if (k.starts_with("common-page-size="))
    return value_of("common-page-size=", &options.z_common_page_size);
  else if (k.starts_with("stack-size=")) {
    // The option's field is a signed 64-bit number while the parser fills an oxl_vma, so the value
    // goes through a local and is converted only once it has parsed.
    oxl_vma size = 0;
    if (!value_of("stack-size=", &size)) return false;
    options.z_stack_size = static_cast<std::int64_t>(size);
  } else
    driver_error(nullptr, "link: warning: -z %s ignored", keyword);
  return true;
}

// The words of an ARM erratum-fix option, in the order of their modes.
struct arm_fix_word {
  const char *word;
  std::uint32_t mode;
};
constexpr arm_fix_word kVfp11Modes[] = {
    {"default", VFP11_FIX_DEFAULT}, {"none", VFP11_FIX_NONE}, {"scalar", VFP11_FIX_SCALAR}, {"vector", VFP11_FIX_VECTOR}};
constexpr arm_fix_word kStm32l4xxModes[] = {
    {"none", STM32L4XX_FIX_NONE}, {"default", STM32L4XX_FIX_DEFAULT}, {"all", STM32L4XX_FIX_ALL}};

// Taking the table by reference lets N be deduced, so the loop covers the whole table without a
// separate count. The word must match exactly, case included; on failure the mode keeps its
// earlier value. OPTION serves only the message.
template <std::size_t N>
bool parse_arm_fix_mode(const char *value, const arm_fix_word (&words)[N], const char *option, std::uint32_t &mode) {
  for (const arm_fix_word &w : words)
    if (std::strcmp(value, w.word) == 0) {
      mode = w.mode;
      return true;
    }
  driver_error(nullptr, "link: unrecognized argument `%s' to option \"%s\"", value, option);
  return false;
}

// Keeps at most one entry for each section name. "-Ttext 8000" followed by
// "--section-start=.text=0x10000" leaves a single .text entry at 0x10000, since all these options
// come through here.
bool add_section_start(link_options &options, const std::string &section, const char *value) {
  link_section_start start;
  start.section = section;
  // The address is parsed before the list is touched, so a bad value neither adds an entry nor
  // changes an existing one.
  if (!link_parse_address(value, &start.address)) {
    driver_error(nullptr, "link: invalid hex number `%s'", value);
    return false;
  }
  for (link_section_start &s : options.section_starts)
    if (s.section == section) {
      s.address = start.address;
      return true;
    }
  options.section_starts.push_back(start);
  return true;
}

// Carries out one recognised option; VALUE is NULL for switches.
bool apply_option(option_id id, const char *value, link_options &options, bool &as_needed,
                  bool &static_only, int &group_depth) {
  link_item item;
  switch (id) {
    case OPT_OUTPUT: options.output = value; break;
    case OPT_RELOCATABLE: options.output_kind = OXL_OUTPUT_RELOCATABLE; break;
    case OPT_SHARED: options.output_kind = OXL_OUTPUT_SHARED; break;
    case OPT_PIE: options.output_kind = OXL_OUTPUT_PIE; break;
    case OPT_NO_PIE:
      // Undoes only an earlier -pie. "-pie -no-pie" gives a plain executable, while "-shared
      // -no-pie" stays a shared object.
      if (options.output_kind == OXL_OUTPUT_PIE) options.output_kind = OXL_OUTPUT_EXECUTABLE;
      break;
    case OPT_STATIC:
      // Two effects with different reach: static_link belongs to the link as a whole, while
      // static_only is copied into the items that follow until -Bdynamic clears it.
      options.static_link = true;
      static_only = true;
      break;
    case OPT_DYNAMIC: static_only = false; break;
    case OPT_ENTRY: options.entry = value; break;
    case OPT_LIBDIR: options.search_dirs.emplace_back(value); break;
    case OPT_LIBRARY:
      // The library is only recorded here, with the modes in force at this point. A later
      // --no-as-needed or -Bdynamic does not change items already in the list.
      item.kind = link_item::LIBRARY;
      item.name = value;
      item.as_needed = as_needed;
      item.static_only = static_only;
      options.items.push_back(item);
      break;
    case OPT_EMULATION: return apply_emulation(value, options);
    case OPT_EL: options.endian = 1; break;
    case OPT_EB: options.endian = 2; break;
    case OPT_DISCARD_LOCALS: options.discard_locals = true; break;
    case OPT_STRIP_ALL: options.strip_all = true; break;
    case OPT_TRACE: options.trace = true; break;
    case OPT_START_GROUP:
      // Refusing a second start keeps group_depth at 0 or 1, so the markers in the item list
      // always alternate start, end, start, end.
      if (group_depth > 0) {
        driver_error(nullptr, "link: may not nest groups (--help for usage)");
        return false;
      }
      group_depth++;
      item.kind = link_item::GROUP_START;
      options.items.push_back(item);
      break;
    case OPT_END_GROUP:
      // Without this test the depth would fall below zero, and an end before its start could
      // cancel out against a later start and pass the final check.
      if (group_depth == 0) {
        driver_error(nullptr, "link: group ended before it began (--help for usage)");
        return false;
      }
      group_depth--;
      item.kind = link_item::GROUP_END;
      options.items.push_back(item);
      break;
    case OPT_AS_NEEDED: as_needed = true; break;
    case OPT_NO_AS_NEEDED: as_needed = false; break;
    case OPT_EMIT_RELOCS: options.emit_relocs = true; break;
    case OPT_DYNAMIC_LINKER: options.dynamic_linker = value; break;
    case OPT_SONAME: options.soname = value; break;
    case OPT_HASH_STYLE: {
      std::string_view v = value;
      if (v == "sysv") options.sysv_hash = true, options.gnu_hash = false;
      else if (v == "gnu") options.sysv_hash = false, options.gnu_hash = true;
      else if (v == "both") options.sysv_hash = true, options.gnu_hash = true;
      else {
        driver_error(nullptr, "link: invalid hash style `%s'", value);
        return false;
      }
      break;
    }
    case OPT_EH_FRAME_HDR: options.eh_frame_hdr = true; break;
    case OPT_GC_SECTIONS: options.gc_sections = true; break;
    case OPT_NO_GC_SECTIONS: options.gc_sections = false; break;
    case OPT_PRINT_GC_SECTIONS: options.print_gc_sections = true; break;
    case OPT_VERSION_SCRIPT: options.version_script = value; break;
    case OPT_DYNAMIC_LIST: options.dynamic_list = value; break;
    case OPT_Z: return apply_z_keyword(value, options);
    case OPT_TTEXT: return add_section_start(options, ".text", value);
    case OPT_TDATA: return add_section_start(options, ".data", value);
    case OPT_TBSS: return add_section_start(options, ".bss", value);
    case OPT_SECTION_START: {
      // Splits at the first '=': ".vectors=0x100" gives section ".vectors" and address text
      // "0x100". An empty section name is refused here; an empty address, as in ".vectors=", is
      // refused by link_parse_address.
      const char *eq = std::strchr(value, '=');
      if (eq == nullptr || eq == value) {
        driver_error(nullptr, "link: invalid argument to option \"--section-start\"");
        return false;
      }
      return add_section_start(options, std::string(value, eq), eq + 1);
    }
    case OPT_OFORMAT: options.oformat = value; break;
    case OPT_BUILD_ID: {
      std::size_t descriptor_size = 0;
      // A bare --build-id means "sha1". "none" clears the field, which also cancels a style given
      // earlier. Any other style must be known and have a descriptor size other than zero.
      options.build_id = value == nullptr ? "sha1" : value;
      if (options.build_id == "none") options.build_id.clear();
      else if (!link_build_id_style_valid(options.build_id, &descriptor_size) || descriptor_size == 0) {
        driver_error(nullptr, "link: unsupported build-id style `%s'", value);
        return false;
      }
      break;
    }
    case OPT_FIX_CORTEX_A8: options.arm.record.fix_cortex_a8 = 1; break;
    case OPT_NO_FIX_CORTEX_A8: options.arm.record.fix_cortex_a8 = 0; break;
    case OPT_VFP11: return parse_arm_fix_mode(value, kVfp11Modes, "--vfp11-denorm-fix", options.arm.record.vfp11_denorm_fix);
    case OPT_STM32L4XX:
      return parse_arm_fix_mode(value, kStm32l4xxModes, "--stm32l4xx-fix", options.arm.record.stm32l4xx_fix);
    // This case and the interworking one write different modes to one field, so whichever option
    // comes last decides.
    case OPT_FIX_V4BX: options.arm.record.fix_v4bx = 1; break;
    case OPT_FIX_V4BX_INTERWORKING: options.arm.record.fix_v4bx = 2; break;
    case OPT_USE_BLX: options.arm.record.use_blx = 1; break;
    case OPT_PIC_VENEER: options.arm.record.pic_veneer = 1; break;
    case OPT_STUB_GROUP_SIZE:
      if (!parse_number(value, &options.arm.stub_group_size)) {
        driver_error(nullptr, "link: invalid number `%s'", value);
        return false;
      }
      break;
    case OPT_TARGET1_REL: options.arm.record.target1_is_rel = 1; break;
    case OPT_TARGET1_ABS: options.arm.record.target1_is_rel = 0; break;
    case OPT_TARGET2: options.arm.record.target2_type = value; break;
    case OPT_LONG_PLT:
      // The back end sizes PLT entries when it makes the link table, so
      // the request goes over as soon as it is read.
      options.arm.long_plt = true;
      oxl_elf32_arm_request_long_plt();
      break;
    case OPT_NO_MERGE_EXIDX: options.arm.record.merge_exidx_entries = 0; break;
    case OPT_CMSE_IMPLIB: options.arm.record.cmse_implib = 1; break;
    case OPT_IN_IMPLIB: options.arm.in_implib = value; break;
    case OPT_OUT_IMPLIB: options.arm.out_implib = value; break;
    case OPT_BE8: options.arm.be8 = true; break;
    case OPT_EXPORT_DYNAMIC: options.export_dynamic = true; break;
    case OPT_NO_EXPORT_DYNAMIC: options.export_dynamic = false; break;
    case OPT_RPATH:
      // Several -rpath options make one search path.
      if (!options.rpath.empty()) options.rpath += ':';
      // "-rpath /a -rpath /b" leaves "/a:/b". The separator is added only when something is
      // already there, so a single path gets no leading colon.
      options.rpath += value;
      break;
    case OPT_NEW_DTAGS: options.new_dtags = true; break;
    case OPT_OLD_DTAGS: options.new_dtags = false; break;
  }
  return true;
}

// Finds ARG's option: BODY is ARG without its dashes.  *VALUE gets a value
// written in the same word ("=V" or glued), else NULL.
const option_spec *find_option(const char *body, bool one_dash, const char **value) {
  *value = nullptr;
  // The name ends at the first '=', so the value may hold more of them:
  // "--section-start=.foo=0x100" has the name "section-start" and the value ".foo=0x100".
  const char *eq = std::strchr(body, '=');
  std::string_view name = eq != nullptr ? std::string_view(body, eq - body) : std::string_view(body);
  for (const option_spec &spec : option_table)
    if (name == spec.name && (eq == nullptr || spec.form != NO_VALUE)) {
      if (eq != nullptr) *value = eq + 1;
      return &spec;
    }
  // Whole-word matches come first, so "-shared" is never "-s hared".
  if (one_dash && body[0] != '\0' && glued_letters.find(body[0]) != std::string_view::npos &&
      body[1] != '\0') {
    // Reached by words such as "-lc", and also by "-L/a=b": its name part "L/a" matches no row, so
    // the value becomes everything after the letter, "/a=b". Each letter in glued_letters needs a
    // one-letter VALUE row in the table, or the search falls through to NULL. Words with two
    // dashes never get here, so "--lc" is unrecognised.
    for (const option_spec &spec : option_table)
      if (spec.name[0] == body[0] && spec.name[1] == '\0') {
        *value = body + 1;
        return &spec;
      }
  }
  return nullptr;
}

}  // namespace

// Reads an address that is always hexadecimal, with or without "0x": "10" is 16. NULL, an empty
// string, a bare "0x" and any character that is not a hex digit fail, and *address is written only
// on success.
bool link_parse_address(const char *text, oxl_vma *address) {
  if (text == nullptr || *text == '\0') return false;
  const char *p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  if (*p == '\0') return false;
  oxl_vma v = 0;
  for (; *p != '\0'; p++) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else return false;
    // Tested before the shift, while the top four bits can still be seen; shifting them out would
    // wrap the address without notice. The test looks at the value and not at the digit count, so
    // leading zeros do no harm: sixteen f digits pass and one more fails.
    if (v >> 60 != 0) return false;
    // Each digit moves the value up four bits and fills the gap: "1f" goes from 1 to 0x10, then to
    // 0x1f, which is 31.
    v = v << 4 | static_cast<oxl_vma>(digit);
  }
  *address = v;
  return true;
}

// Fills OPTIONS from argv, skipping the program's or subcommand's word at index 0. It stops at the
// first error, which has been reported by then, and OPTIONS keeps whatever was set before it, so
// the caller should not use it after false.
bool link_parse_options(int argc, char **argv, link_options &options) {
  // These modes are stamped on each item as it is added. In "--as-needed -lm --no-as-needed -lc"
  // the item for m has as_needed set and the one for c does not.
  bool as_needed = false;
  bool static_only = false;
  int group_depth = 0;
  bool only_inputs = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    // A lone "-" counts as an input name and not as an option. The test on arg[1] runs only when
    // arg[0] is a dash, so an empty word is not read past its end.
    if (only_inputs || arg[0] != '-' || arg[1] == '\0') {
      link_item item;
      item.name = arg;
      item.as_needed = as_needed;
      item.static_only = static_only;
      options.items.push_back(item);
      continue;
    }
    // Must come before the option lookup, which would find an empty name here and fail. After "--"
    // even a word like "-lc" is taken as a file name.
    if (std::strcmp(arg, "--") == 0) {
      only_inputs = true;
      continue;
    }
    bool one_dash = arg[1] != '-';
    const char *body = one_dash ? arg + 1 : arg + 2;
    const char *value = nullptr;
    const option_spec *spec = find_option(body, one_dash, &value);
    if (spec == nullptr) {
      driver_error(nullptr, "link: unrecognized option '%s'", arg);
      return false;
    }
    // Only a missing value takes the next word: "--entry=" has an empty value, not a NULL one, and
    // leaves the next word alone.
    if (spec->form == VALUE && value == nullptr) {
      if (i + 1 >= argc) {
        driver_error(nullptr, "link: option '%s' requires an argument", arg);
        return false;
      }
      // The next word is taken whatever it looks like, so "-o -r" names the output "-r". Advancing
      // i keeps the loop from reading the value again as an input or option.
      value = argv[++i];
    }
    if (!apply_option(spec->id, value, options, as_needed, static_only, group_depth)) return false;
  }
  // Can be known only at the end of the line, since the closing option may come after any number
  // of inputs.
  if (group_depth != 0) {
    driver_error(nullptr, "link: no matching --end-group for --start-group");
    return false;
  }
  // Group markers share the list with the inputs, so a list that is not empty proves nothing:
  // "--start-group --end-group" alone still ends in the error below.
  bool has_input = false;
  for (const link_item &item : options.items)
    if (item.kind == link_item::FILE_NAME || item.kind == link_item::LIBRARY) has_input = true;
  if (!has_input) {
    driver_error(nullptr, "link: no input files");
    return false;
  }
  return true;
}
