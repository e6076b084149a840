// ARM architecture records, processor names and the "arch: " note.
#ifndef OXL_ARM_ARCH_H
#define OXL_ARM_ARCH_H

#include <cstdint>

#include "oxl.h"

// The ARM records of the library's architecture list, in list order: the
// default record "arm" first and "arm_any" last.  Each record's `next`
// points at the following one; the last ends the list.
inline constexpr int ARM_ARCH_ROW_COUNT = 29;
extern const oxl_arch_descriptor arm_arch_rows[ARM_ARCH_ROW_COUNT];

const oxl_arch_descriptor *oxl_arm_arch_compatible(const oxl_arch_descriptor *a,
                                                   const oxl_arch_descriptor *b);
bool oxl_arm_arch_matches_name(const oxl_arch_descriptor *record, const char *name);

// The machine of a processor name (compared without regard to case), or -1
// when the processor table does not hold it.
long arm_cpu_machine(const char *name);

// Kinds of "$" names for oxl_arm_special_symbol_test.
inline constexpr unsigned ARM_SPECIAL_SYM_MAPPING = 1;
inline constexpr unsigned ARM_SPECIAL_SYM_TAGGING = 2;
inline constexpr unsigned ARM_SPECIAL_SYM_OTHER = 4;
inline constexpr unsigned ARM_SPECIAL_SYM_ANY = 7;
bool oxl_arm_special_symbol_test(const char *name, unsigned kinds);

// The machine an "arch: " note names (exact comparison), 0 when none does.
std::uint64_t arm_machine_of_note_name(const char *name, std::uint64_t length);
// The name written into the note for a machine.
const char *arm_note_name_of_machine(std::uint64_t machine);

bool oxl_arm_adopt_input_machine(oxl *ihandle, oxl *ohandle);
std::uint64_t oxl_arm_machine_from_note(oxl *handle, const char *section_name);
bool oxl_arm_refresh_arch_note(oxl *handle, const char *section_name);

#endif
