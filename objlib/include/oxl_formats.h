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
struct plugin_input_file {
  const char *name;
  std::int32_t fd;
  std::int64_t offset;
  std::int64_t filesize;
  void *handle;
};

typedef oxl *(*oxl_linker_plugin_recognizer)(oxl *abfd, bool may_claim);

void oxl_plugin_set_program_name(const char *program_name);
void oxl_plugin_set_plugin(const char *plugin_file);
void oxl_set_linker_plugin_recognizer(oxl_linker_plugin_recognizer recognizer);
bool oxl_linker_plugin_claims(oxl *abfd);
bool oxl_plugin_list_nonempty();
bool oxl_is_plugin_target(const oxl_target_ops *target);
bool oxl_plugin_open_input(oxl *abfd, plugin_input_file *file);
void oxl_plugin_close_descriptor(oxl *abfd, int fd);
