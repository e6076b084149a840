// The link subcommand's records and passes.  A link runs in order: parse the
// command line (driver_link_options.cpp), open every input
// (driver_link_inputs.cpp, with input scripts read by
// driver_link_script.cpp), add their symbols through the target vectors
// (driver_link_symbols.cpp), place input sections in output sections
// (driver_link_layout.cpp), assign addresses (driver_link_addresses.cpp),
// build the link orders (driver_link_orders.cpp), then run the output
// vector's final link.
// Back-end steps around these passes are reached through the record that
// driver_link_backend.cpp picks for the output.
#ifndef OXL_DRIVER_LINK_H
#define OXL_DRIVER_LINK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objlib/arm/link/arm_link_table.h"
#include "oxl.h"
#include "oxl_link.h"

// One item of the command line's input list, in order.
struct link_item {
  enum kind_type { FILE_NAME, LIBRARY, GROUP_START, GROUP_END };
  kind_type kind = FILE_NAME;
  std::string name;          // a path, or the NAME of -lNAME
  bool as_needed = false;    // --as-needed was in force
  bool static_only = false;  // -static / -Bstatic was in force
};

// An address given for an output section (-Ttext=, -Tdata=, --section-start=).
struct link_section_start {
  std::string section;
  oxl_vma address = 0;
};

// The ARM options: those the ARM back end takes go straight into its
// link-options record, which the ARM back-end step hands over; the rest
// steer the driver's own ARM steps.
struct link_arm_options {
  elf32_arm_link_options record = {
      nullptr, 0,
      0,                    // --target1-rel (--target1-abs clears)
      "got-rel",            // --target2=rel|abs|got-rel
      0,                    // --fix-v4bx 1, --fix-v4bx-interworking 2
      0,                    // --use-blx
      VFP11_FIX_DEFAULT,    // --vfp11-denorm-fix=default|none|scalar|vector
      STM32L4XX_FIX_NONE,   // --stm32l4xx-fix=none|default|all
      0, 0,
      0,                    // --pic-veneer
      -1,                   // --fix-cortex-a8 / --no-fix-cortex-a8 (-1 unset)
      0,
      1,                    // --no-merge-exidx-entries clears
      0,                    // --cmse-implib
      nullptr,
  };
  long stub_group_size = 0;           // --stub-group-size=N
  bool long_plt = false;              // --long-plt
  std::string in_implib;              // --in-implib=
  std::string out_implib;             // --out-implib=
  bool be8 = false;                   // --be8
};

struct link_options {
  std::string output = "a.out";
  unsigned output_kind = OXL_OUTPUT_EXECUTABLE;
  bool static_link = false;
  std::string entry;
  std::string emulation;
  const char *emulation_target = nullptr;  // the output target -m names
  int endian = 0;                     // 0 as the inputs, 1 -EL, 2 -EB
  bool discard_locals = false;        // -X
  bool strip_all = false;             // -s
  bool trace = false;                 // -t / --trace
  bool emit_relocs = false;
  std::string dynamic_linker;
  std::string soname;
  bool sysv_hash = true;
  bool gnu_hash = false;
  bool eh_frame_hdr = false;
  bool gc_sections = false;
  bool print_gc_sections = false;
  std::string version_script;
  std::string dynamic_list;           // --dynamic-list FILE
  bool export_dynamic = false;        // -E / --export-dynamic
  std::string rpath;                  // -rpath DIR, joined with ':'
  bool new_dtags = false;             // --enable-new-dtags: DT_RUNPATH and DT_FLAGS
  std::string build_id;               // --build-id style: sha1, uuid or 0xHEX; empty for none
  // -z keywords.
  bool z_now = false;
  bool z_relro = true;
  bool z_execstack = false;
  bool z_noexecstack = false;
  bool z_separate_code = false;
  bool z_defs = false;
  // -z text makes text relocations errors (2), -z notext silences them (0);
  // by default they are warned about (1).
  unsigned textrel_check = 1;
  bool z_origin = false;
  bool z_nodelete = false;
  bool z_combreloc = true;
  std::int64_t z_stack_size = 0;
  oxl_vma z_max_page_size = 0;
  oxl_vma z_common_page_size = 0;
  std::vector<link_section_start> section_starts;
  std::string oformat;
  link_arm_options arm;
  std::vector<std::string> search_dirs;
  std::vector<link_item> items;
};

// Parses the subcommand's arguments (argv[0] is "link"); false after a
// message when the command line is wrong.
// Readies the process heap for a link's many fresh allocations (huge
// pages where the system has them).
void link_prepare_heap();
bool link_parse_options(int argc, char **argv, link_options &options);

// The parse of an address option's value: hex with or without 0x, as the
// linker's address options take it.  False when it is not a number.
bool link_parse_address(const char *text, oxl_vma *address);

// An input script of the GROUP / INPUT / AS_NEEDED / OUTPUT_FORMAT form.
struct link_script {
  std::vector<link_item> items;       // GROUP(...) wraps its files in a group
  std::string output_format;          // the first name of OUTPUT_FORMAT
};

// Reads TEXT (the bytes of the file PATH) as an input script; false after a
// message naming PATH when it is not one.
bool link_parse_script(const char *path, const std::string &text, link_script &script);

// A version script read from its file (driver_link_version_script.cpp);
// NULL after a message naming the file when it cannot be read or parsed.
struct link_version_script;
link_version_script *link_read_version_script(const char *path);
void link_release_version_script(link_version_script *script);
// The nodes in the form the link information takes them.
version_script_info *link_version_script_info(link_version_script *script);
// A dynamic list, "{ PATTERN; ... };" one or more times, read from its file
// into one anonymous node whose global patterns are the list; released as
// a version script.  NULL after a message naming the file.
link_version_script *link_read_dynamic_list(const char *path);
// The list's node, as the link information's dynamic list takes it.
version_script_node *link_dynamic_list_node(link_version_script *list);

// One opened input, in command-line order.
struct link_input {
  enum kind_type { OBJECT, ARCHIVE, SHARED, GROUP_START, GROUP_END };
  kind_type kind = OBJECT;
  std::string path;
  oxl *handle = nullptr;              // owned; closed by link_inputs unless kept until exit
  bool as_needed = false;
};

// Every opened input and what the scripts said.
struct link_inputs {
  std::vector<link_input> list;
  std::string script_output_format;   // OUTPUT_FORMAT of an input script
  link_inputs() = default;
  link_inputs(const link_inputs &) = delete;
  link_inputs &operator=(const link_inputs &) = delete;
  ~link_inputs();
  // Hands the open inputs over to the end of the process instead of
  // closing them here (see driver_link_inputs.cpp); the list is left empty.
  void keep_until_exit();
};

// Opens every input item (-l searched in the -L directories, scripts
// expanded); false after a message naming the input that failed.
bool link_open_inputs(const link_options &options, link_inputs &inputs);

// The classes of output sections, in the order their segments follow one
// another; a change of class starts a new page in an ELF output.
enum link_segment_class {
  LINK_CLASS_READONLY_HEAD,  // headers' segment: notes, dynamic symbols, relocations
  LINK_CLASS_CODE,
  LINK_CLASS_READONLY,
  LINK_CLASS_RELRO,          // written at load, read-only afterwards
  LINK_CLASS_DATA,
  LINK_CLASS_BSS,
  LINK_CLASS_UNLOADED,       // not loaded: debugging, comments, attributes
};

// One output section and the input sections placed in it, in order.
struct link_output_section {
  asection *section = nullptr;
  link_segment_class segment_class = LINK_CLASS_UNLOADED;
  std::vector<asection *> inputs;
};

// Asks for the records of the input a few places after index I to be
// fetched: the passes over an output section's inputs visit records that
// lie apart (each input's own), and the first two lines of each hold
// what they look at.
inline void link_fetch_input_ahead(const link_output_section &out, std::size_t i) {
  constexpr std::size_t kAhead = 8;
  if (i + kAhead < out.inputs.size()) {
    const char *record = reinterpret_cast<const char *>(out.inputs[i + kAhead]);
    __builtin_prefetch(record);
    __builtin_prefetch(record + 64);
  }
}

// The state of one link shared by the passes after the inputs are open.
struct link_state {
  const link_options *options = nullptr;
  link_inputs *inputs = nullptr;
  oxl_link_info info{};
  oxl *output = nullptr;
  bool failed = false;                // an error was reported (%X or a callback)
  bool entry_warned = false;          // addresses are assigned on every layout pass
  std::vector<link_output_section> outputs;  // in layout order
  asection *build_id_note = nullptr;  // the linker-made build-id note, with --build-id
  file_ptr build_id_position = 0;     // where the note lies in the output file
  bool build_id_failed = false;       // its descriptor could not be written (reported)
  // The import library written beside the output (--out-implib=): its
  // handle is info.import_library until the final link writes and closes
  // it; a failed link removes the file as it does the output, or, when
  // the link also read it as its input import library, writes back the
  // bytes it held (import_library_previous).
  std::string import_library_path;
  const std::string *import_library_previous = nullptr;
  // The symbols the link defines itself (driver_link_provided.cpp).
  struct provided {
    oxl_link_hash_entry *entry;
    unsigned row;                     // in that file's table
  };
  std::vector<provided> provided_symbols;
  std::vector<oxl_link_hash_entry *> start_stop_symbols;
};

// The link callbacks: messages with the linker's directives, tracing of
// loaded archive members, undefined and multiply defined symbols.
const oxl_link_callback_table *link_callbacks();
// The link the callbacks report for (one link per process).
void link_callbacks_bind(link_state *state);
// Prints an input handle as the trace and the messages show it: a member
// as archive(member).
std::string link_handle_name(const oxl *handle);

// Adds the symbols of every input through its vector, pulling archive
// members through their maps and rescanning groups; false on failure.
bool link_add_symbols(link_state &state);

// Hands every input's relocations to its back end's scan, which records
// the GOT slots, PLT entries and dynamic relocations the symbols need.
bool link_scan_relocations(link_state &state);

// Loads, for their symbols, the libraries that the link's shared objects
// need and no input provides (driver_link_needed.cpp), each through ADD;
// false when ADD fails.
bool link_add_needed_libraries(link_state &state, bool (*add)(link_state &, link_input &));

// Places input sections in output sections by the built-in layout.
bool link_place_sections(link_state &state);
// Links OUT's inputs, in the order of its list, into the chain of input
// sections the library walks (map_head and map_tail).
void link_chain_inputs(link_output_section &out);

// Exception frames: the linker-made .eh_frame_hdr section, made before
// sections are placed; the editing of the inputs' .eh_frame sections and
// the sizing of .eh_frame_hdr, once they are placed.
bool link_make_frame_sections(link_state &state);
bool link_edit_frames(link_state &state);

// --build-id: whether STYLE is one the link writes, and the size of its
// descriptor; the note section, made before sections are placed; its
// output section's note type, once sections are placed; its
// descriptor, written into the output file once it is complete (the note
// starting at NOTE_POSITION in the file).
bool link_build_id_style_valid(const std::string &style, std::size_t *descriptor_size);
bool link_make_build_id_section(link_state &state);
void link_type_build_id_output(link_state &state);
// Has the held output's close write the build-id descriptor into the
// image before the file is written, the note then lying at note_position.
bool link_hold_build_id(link_state &state, file_ptr note_position);

// Symbols the link defines when the program refers to them
// (driver_link_provided.cpp): __start_NAME and __stop_NAME, entered before
// garbage collection; the array, exception-index and image bounds,
// entered once sections are placed; all settled again once addresses are
// final.
bool link_provide_start_stop_symbols(link_state &state);
bool link_provide_layout_symbols(link_state &state);
void link_settle_provided_symbols(link_state &state);

// Gives every output section its address and size and every input section
// its output offset.
bool link_assign_addresses(link_state &state);
// The same after a change confined to the output sections RESIZE marks
// (beside state.outputs): their inputs are measured again, the others keep
// the sizes and offsets the last assignment gave them, and every output
// section gets its address again.  A pass that moves or resizes inputs of
// a few output sections need not walk the tens of thousands of the others.
bool link_reassign_addresses(link_state &state, const std::vector<bool> &resize);
// Puts the inputs that describe other sections (SHF_LINK_ORDER) in the
// address order of the sections they describe, once addresses are given,
// and gives addresses again when any moved (driver_link_link_order.cpp).
bool link_order_describing_sections(link_state &state);

// Sizes the dynamic sections once input sections are placed: DT_NEEDED
// of the shared objects kept, exported symbols, versions, .dynamic
// entries, .dynsym, the hash tables and .dynstr, and the interpreter
// name; output sections left with nothing to hold are dropped.
bool link_size_dynamic_sections(link_state &state);

// Maps the sections of an ELF program or shared object to segments,
// moving them again when the plan needs more program headers than their
// addresses left room for.
bool link_plan_segments(link_state &state);

// Builds the link orders that copy each input section into its output
// section.
bool link_build_orders(link_state &state);

// The back-end steps a link runs around its passes, picked for the output
// from its target vector's back-end record.  Every step may be NULL.
struct link_backend_steps {
  // Before any symbol is added: hand over back-end options, make glue
  // sections.
  bool (*before_symbols)(link_state &state);
  // After symbols are added, before layout: size dynamic sections.
  bool (*after_symbols)(link_state &state);
  // After layout, before addresses: reserve glue.
  bool (*before_addresses)(link_state &state);
  // After addresses, before the final link: plan and size stubs, then
  // the edits that must see every code section (exception-index
  // coverage).
  bool (*after_addresses)(link_state &state);
  // Once segments are planned and addresses final, before the link
  // orders: make what depends on final addresses (stubs).
  bool (*after_segments)(link_state &state);
};
const link_backend_steps &link_backend_for(const oxl *output);

// ARM long-branch stubs (driver_link_stubs.cpp): planned once addresses
// are given, laying the output out again as stubs grow; built once
// addresses are final.
bool link_arm_plan_stubs(link_state &state);
bool link_arm_build_stubs(link_state &state);

// Section removal (driver_link_gc.cpp): drops an input's duplicate
// link-once sections and groups as it joins the link; collects unused
// sections with --gc-sections (false after a message).
void link_drop_duplicate_sections(oxl_link_info &info, oxl *input);
bool link_collect_garbage(link_state &state);

// Marks a shared object named under --as-needed so that its back end
// records it as needed only when it defines a symbol the link refers to.
void link_mark_as_needed(oxl *input);

#endif
