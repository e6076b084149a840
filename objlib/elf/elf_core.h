// ELF core files: recognition, the core queries of the ELF vectors, the
// build-id search, images read from another process's memory, and the
// readers of core-file notes with the pseudo-sections they make.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objlib/elf/elf_support.h"

// Recognition and queries (the core slots of every ELF vector).
oxl_cleanup oxl_elf32_recognize_core(oxl *abfd);
char *elf32_core_command_line(oxl *abfd);
int elf32_core_signal(oxl *abfd);
int elf32_core_pid(oxl *abfd);
bool elf32_core_matches_program(oxl *core, oxl *exec);

// Back-end hooks of every ELF record.
bool elf32_core_build_id_find(oxl *abfd, oxl_vma offset);
oxl *elf32_image_from_memory(oxl *templ, oxl_vma ehdr_vma, oxl_size_type size, oxl_vma *loadbase,
                             int (*read_memory)(oxl_vma, oxl_byte *, oxl_size_type));

// Note readers, chosen by owner name.
bool elf_read_core_note(oxl *abfd, elf_note_record *note);
bool elf_read_freebsd_core_note(oxl *abfd, elf_note_record *note);
bool elf_read_netbsd_core_note(oxl *abfd, elf_note_record *note);
bool elf_read_openbsd_core_note(oxl *abfd, elf_note_record *note);
bool elf_read_qnx_core_note(oxl *abfd, elf_note_record *note);
bool elf_read_spu_core_note(oxl *abfd, elf_note_record *note);
bool elf_read_core_owner_note(oxl *abfd, elf_note_record *note);

// Services of the readers, also used by back ends.
bool _oxl_elf_core_add_register_section(oxl *abfd, const char *name, std::size_t size, file_ptr filepos);
bool _oxl_elf_core_alias_section(oxl *abfd, const char *name, asection *sec);
char *_oxl_elf_core_copy_string(oxl *abfd, const char *bytes, std::size_t max_length);
bool _oxl_elf_core_make_auxv_section(oxl *abfd, elf_note_record *note, std::uint64_t skip);

// The thread id of the last QNX status note read, shared by the process.
extern std::int64_t elf_qnx_last_thread_id;

// The core slots of an ELF vector.
constexpr void oxl_fill_elf_core_slots(oxl_target_ops &t) {
  t.probe_format[OXL_KIND_CORE] = oxl_elf32_recognize_core;
  t.core_command_line = elf32_core_command_line;
  t.core_signal_number = elf32_core_signal;
  t.core_process_id = elf32_core_pid;
  t.core_matches_program = elf32_core_matches_program;
}

// The core hooks of an ELF back-end record.
constexpr void oxl_fill_elf_core_hooks(elf_backend_data &b) {
  b.core_build_id_find = elf32_core_build_id_find;
  b.image_from_memory = elf32_image_from_memory;
}
