// Entry points of the debug-information readers that the ELF support's
// nearest-line, symbol-line, inlining-caller and cache-release operations
// call.  Names returned through the out-parameters are borrowed from the
// readers' state (or the symbol table) and stay valid until the state is
// released; callers never free them.
#pragma once

#include "objlib/dwarf/dwarf_section_names.h"
#include "oxl.h"

// DWARF 2-5.  STATE is the address of the handle's DWARF 2+ state word
// (dwarf2_state of elf_file_data).  The answer is 0 when nothing was found,
// 1 when the DWARF data gave a line and/or a function, 2 when only the ELF
// symbol table gave a function name.
int _oxl_dwarf2_lookup_source_line_alt(oxl *handle, const char *alt_filename, asymbol **symbols, asymbol *symbol,
                                       asection *section, oxl_vma offset, const char **filename,
                                       const char **functionname, unsigned int *line, unsigned int *discriminator,
                                       const dwarf_debug_section *debug_sections, void **state);
int _oxl_dwarf2_lookup_source_line(oxl *handle, asymbol **symbols, asymbol *symbol, asection *section,
                                   oxl_vma offset, const char **filename, const char **functionname,
                                   unsigned int *line, unsigned int *discriminator,
                                   const dwarf_debug_section *debug_sections, void **state);
// Steps once up the inline chain of the last address lookup.
bool _oxl_dwarf2_inliner_info(oxl *handle, const char **filename, const char **functionname, unsigned int *line,
                              void **state);
// Frees the DWARF 2+ state, closes the debug files it opened and clears the word.
void _oxl_dwarf2_release_info(oxl *handle, void **state);
bool _oxl_dwarf2_prepare_file(oxl *handle, oxl *debug_handle, const dwarf_debug_section *debug_sections,
                              asymbol **symbols, void **state, bool place_sections);
oxl_signed_vma _oxl_dwarf2_symbol_bias(asymbol **symbols, void **state);

// DWARF 1 (".debug" and ".line").  STATE is the dwarf1_state word.
bool _oxl_dwarf1_lookup_source_line(oxl *handle, asymbol **symbols, asection *section, oxl_vma offset,
                                    const char **filename, const char **functionname, unsigned int *line);
void _oxl_dwarf1_release_info(oxl *handle, void **state);

// The function symbol covering OFFSET in SECTION and, when FILENAME is
// given, the STT_FILE symbol before it; NULL when none.
asymbol *_oxl_elf_function_from_symbols(oxl *handle, asymbol **symbols, asection *section, oxl_vma offset,
                                        const char **filename, const char **functionname);
