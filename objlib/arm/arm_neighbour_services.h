// Services of the ELF support and of the generic linker that this back end
// calls and whose owners' headers do not declare them yet.  Each entry is
// removed here once the owning header declares it.
#ifndef OXL_ARM_NEIGHBOUR_SERVICES_H
#define OXL_ARM_NEIGHBOUR_SERVICES_H

#include <cstddef>

#include "objlib/elf/elf_support.h"

// Private data copy and print of the ELF support.
bool _oxl_elf_copy_file_data(oxl *ibfd, oxl *obfd);
bool _oxl_elf_print_file_data(oxl *abfd, void *stream);

// The link information record a linker passes (arm_link_output.cpp): the
// output handle of the link (NULL without one) and the check that an input
// shares the output's byte order.
oxl *arm_link_output_handle(oxl_link_info *info);
bool arm_link_byte_order_matches(oxl *ibfd, oxl_link_info *info);

// Object attribute copy and generic merge steps.
void _oxl_elf_copy_obj_attributes(oxl *ibfd, oxl *obfd);
bool _oxl_elf_merge_attr_compat(oxl *ibfd, oxl_link_info *info);
bool _oxl_elf_merge_unknown_low_attrs(oxl *ibfd, oxl *obfd, unsigned tag);
bool _oxl_elf_merge_unknown_list_attrs(oxl *ibfd, oxl *obfd);

// Core-file note services.
bool _oxl_elf_core_add_register_section(oxl *abfd, const char *name, std::size_t size, file_ptr filepos);
char *_oxl_elf_core_copy_string(oxl *abfd, const char *bytes, std::size_t max_length);
char *elf_note_append(oxl *abfd, char *buf, int *bufsiz, const char *name, int type, const void *input,
                      int size);

#endif
