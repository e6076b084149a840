// ELF core files: recognition, the core queries of the ELF vectors, the
// build-id search, images read from another process's memory, and the
// readers of core-file notes with the pseudo-sections they make.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objlib/elf/elf_support.h"

// Recognition and queries (the core slots of every ELF vector).
oxl_cleanup oxl_elf32_recognize_core(oxl *handle);
char *elf32_core_command_line(oxl *handle);
int elf32_core_signal(oxl *handle);
int elf32_core_pid(oxl *handle);
bool elf32_core_matches_program(oxl *core, oxl *exec);

// Back-end hooks of every ELF record.
bool elf32_core_build_id_find(oxl *handle, oxl_vma offset);
oxl *elf32_image_from_memory(oxl *templ, oxl_vma ehdr_vma, oxl_size_type size, oxl_vma *loadbase,
                             int (*read_memory)(oxl_vma, oxl_byte *, oxl_size_type));

// Note readers, chosen by owner name.
bool elf_read_core_note(oxl *handle, elf_note_record *note);
bool elf_read_freebsd_core_note(oxl *handle, elf_note_record *note);
bool elf_read_netbsd_core_note(oxl *handle, elf_note_record *note);
bool elf_read_openbsd_core_note(oxl *handle, elf_note_record *note);
bool elf_read_qnx_core_note(oxl *handle, elf_note_record *note);
bool elf_read_spu_core_note(oxl *handle, elf_note_record *note);
bool elf_read_core_owner_note(oxl *handle, elf_note_record *note);

// Services of the readers, also used by back ends.
bool _oxl_elf_core_add_register_section(oxl *handle, const char *name, std::size_t size, file_ptr filepos);
bool _oxl_elf_core_alias_section(oxl *handle, const char *name, asection *sec);
char *_oxl_elf_core_copy_string(oxl *handle, const char *bytes, std::size_t max_length);
bool _oxl_elf_core_make_auxv_section(oxl *handle, elf_note_record *note, std::uint64_t skip);

// Note writers: each appends one note to a heap buffer of *bufsiz bytes
// (NULL and 0 to start), updates the count and returns the grown buffer,
// or NULL on failure.  elf_note_append and the Linux process-info writers
// then leave the old buffer allocated; the two writers that go through the
// back end's core_note_write hook free it.
char *elf_note_append(oxl *handle, char *buf, int *bufsiz, const char *name, int type, const void *input, int size);
char *elf_write_core_process_info_note(oxl *handle, char *buf, int *bufsiz, const char *fname, const char *psargs);
char *elf_write_core_status_note(oxl *handle, char *buf, int *bufsiz, long pid, int cursig, const void *gregs);

// What the Linux process-info writers put in a "CORE" NT_PRPSINFO note.
struct elf_linux_process_info {
  char pr_state;
  char pr_sname;
  char pr_zomb;
  char pr_nice;
  std::uint64_t pr_flag;
  std::uint32_t pr_uid;
  std::uint32_t pr_gid;
  std::int32_t pr_pid;
  std::int32_t pr_ppid;
  std::int32_t pr_pgrp;
  std::int32_t pr_sid;
  char pr_fname[17];
  char pr_psargs[81];
};
char *elf_write_linux_process_info32(oxl *handle, char *buf, int *bufsiz, const elf_linux_process_info *info);
char *elf_write_linux_process_info64(oxl *handle, char *buf, int *bufsiz, const elf_linux_process_info *info);

// The register-note writers, one per pseudo-section the readers make, and
// the writer chosen by pseudo-section name (NULL, buffer untouched, for a
// name it does not know).
char *elf_write_register_note(oxl *handle, char *buf, int *bufsiz, const char *section, const void *data, int size);
#define OXL_DECLARE_REGISTER_NOTE_WRITER(fn) char *fn(oxl *handle, char *buf, int *bufsiz, const void *data, int size);
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg2)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_xfp)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_xstate)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_x86_segbases)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_vmx)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_vsx)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tar)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_ppr)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_dscr)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_ebb)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_pmu)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cgpr)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cfpr)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cvmx)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cvsx)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_spr)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_ctar)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cppr)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cdscr)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_timer)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_todcmp)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_todpreg)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_ctrs)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_prefix)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_last_break)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_system_call)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_tdb)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_vxrs_low)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_vxrs_high)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_gs_cb)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_gs_bc)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_arm_vfp)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_tls)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_hw_break)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_hw_watch)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_sve)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_pauth)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_mte)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_ssve)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_za)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_zt)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_arc_v2)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_loongarch_cpucfg)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_loongarch_lbt)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_loongarch_lsx)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_loongarch_lasx)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_reg_riscv_csr)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_gdb_tdesc)
OXL_DECLARE_REGISTER_NOTE_WRITER(elf_write_note_linuxcore_file)
#undef OXL_DECLARE_REGISTER_NOTE_WRITER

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
