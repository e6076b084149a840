// Settings and public operations of the simple formats and the plugin
// format that callers outside the library may use.
#pragma once

#include "oxl.h"

// S-records: data bytes per written record (initially 16), and whether
// every data record uses a 32-bit address (initially false).
extern unsigned int srec_record_length;
extern bool srec_force_s3;

// Verilog hex: word width in bytes (initially 1) and the byte order of a
// word: 0 big-endian, 1 little-endian, 2 that of the handle's target.
extern unsigned int verilog_data_width;
extern int verilog_data_byte_order;

// Plugins. Nothing is loaded until a program names itself or a plugin.
// A plugin is a shared object exporting `onload`, which receives the
// transfer vector below and registers a claim-file hook; a hook that claims
// a file reports its symbols through the add-symbols callback.

// The file handed to a claim hook: the file's name, a descriptor open on
// it, where the claimed bytes start and how many there are, and the handle
// to pass back to the add-symbols callback.
struct plugin_input_file {
  const char *name;
  std::int32_t fd;
  std::int64_t offset;
  std::int64_t filesize;
  void *handle;
};

// One symbol a plugin reports (the plugin interface's layout).
struct plugin_symbol {
  char *name;
  char *version;
  std::uint8_t def;            // plugin_symbol_kind
  std::uint8_t symbol_type;    // 2: a variable
  std::uint8_t section_kind;   // 1: in bss
  std::uint8_t unused;
  std::int32_t visibility;
  std::uint64_t size;
  char *comdat_key;
  std::int32_t resolution;
};
static_assert(sizeof(plugin_symbol) == 48, "a plugin symbol is 48 bytes");

enum plugin_symbol_kind : std::uint8_t {
  PLUGIN_DEF = 0,
  PLUGIN_WEAK_DEF = 1,
  PLUGIN_UNDEF = 2,
  PLUGIN_WEAK_UNDEF = 3,
  PLUGIN_COMMON = 4,
};
constexpr std::uint8_t PLUGIN_SYMBOL_TYPE_VARIABLE = 2;
constexpr std::uint8_t PLUGIN_SECTION_KIND_BSS = 1;

typedef int (*plugin_message_fn)(int level, const char *format, ...);
typedef int (*plugin_claim_file_fn)(const plugin_input_file *file, int *claimed);
typedef int (*plugin_claim_file_v2_fn)(const plugin_input_file *file, int *claimed,
                                       int known_used);
typedef int (*plugin_register_claim_file_fn)(plugin_claim_file_fn hook);
typedef int (*plugin_register_claim_file_v2_fn)(plugin_claim_file_v2_fn hook);
typedef int (*plugin_add_symbols_fn)(void *handle, int count, const plugin_symbol *symbols);

// Transfer-vector tags, and the vector's entries.
enum plugin_transfer_tag : std::int32_t {
  PLUGIN_TV_END = 0,
  PLUGIN_TV_REGISTER_CLAIM_FILE = 5,
  PLUGIN_TV_ADD_SYMBOLS = 8,
  PLUGIN_TV_MESSAGE = 11,
  PLUGIN_TV_ADD_SYMBOLS_V2 = 33,
  PLUGIN_TV_REGISTER_CLAIM_FILE_V2 = 35,
};
struct plugin_transfer_entry {
  std::int32_t tag;
  union {
    long value;
    void *pointer;
    plugin_message_fn message;
    plugin_register_claim_file_fn register_claim_file;
    plugin_register_claim_file_v2_fn register_claim_file_v2;
    plugin_add_symbols_fn add_symbols;
  } u;
};
// A plugin's entry point: 0 when it loaded.
typedef int (*plugin_onload_fn)(plugin_transfer_entry *tv);

// Add-symbols results.
constexpr int PLUGIN_OK = 0;
constexpr int PLUGIN_ERROR = 3;

typedef oxl *(*oxl_linker_plugin_recognizer)(oxl *handle, bool may_claim);

void oxl_plugin_set_program_name(const char *program_name);
void oxl_plugin_set_plugin(const char *plugin_file);
void oxl_set_linker_plugin_recognizer(oxl_linker_plugin_recognizer recognizer);
bool oxl_linker_plugin_claims(oxl *handle);
bool oxl_plugin_list_nonempty();
bool oxl_is_plugin_target(const oxl_target_ops *target);
bool oxl_plugin_open_input(oxl *handle, plugin_input_file *file);
void oxl_plugin_close_descriptor(oxl *handle, int fd);
