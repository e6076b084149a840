// Core-file note writers: each appends one note to a growing heap buffer
// and hands the buffer back, the inverse of the core-note readers.  Every
// register pseudo-section a reader makes has a writer here under the same
// owner and type.

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "objlib/elf/elf_core.h"

namespace {

// Builds ELF core notes in one heap buffer that grows with each call, the caller passing the
// returned pointer and *bufsiz on to the next call. Register writers find a table row and go
// through append_row, while the Linux process-info writers pack a descriptor from a layout table;
// both end in elf_note_append, which lays out the note. The generic process-info and status
// writers call a backend hook instead. They free the buffer when no note comes back, whereas the
// other writers leave it with the caller on failure.
constexpr int NT_PRSTATUS = 1;
constexpr int NT_PRPSINFO = 3;
constexpr unsigned kFreeBsdOsabi = 9;

// Rounds up to a multiple of 4: 5 becomes 8, while 8 and 0 stay as they are.
std::uint64_t align4(std::uint64_t x) { return (x + 3) & ~std::uint64_t{3}; }

// With fixed, the row's owner is used as written; with xstate, append_row replaces it with
// "FreeBSD" when the backend's OS/ABI value is 9.
enum class owner_rule { fixed, xstate };

struct register_note_row {
  const char *section;
  const char *owner;
  // Unsigned because 0xFF000000, the .gdb-tdesc type, does not fit a signed 32-bit int.
  unsigned type;
  owner_rule rule;
};

// In the order the names are compared by elf_write_register_note.
constexpr register_note_row kRegisterNotes[] = {
    {".reg2", "CORE", 2, owner_rule::fixed},
    {".reg-xfp", "LINUX", 0x46E62B7F, owner_rule::fixed},
    {".reg-xstate", "LINUX", 514, owner_rule::xstate},
    {".reg-x86-segbases", "FreeBSD", 512, owner_rule::fixed},
    {".reg-ppc-vmx", "LINUX", 256, owner_rule::fixed},
    {".reg-ppc-vsx", "LINUX", 258, owner_rule::fixed},
    {".reg-ppc-tar", "LINUX", 259, owner_rule::fixed},
    {".reg-ppc-ppr", "LINUX", 260, owner_rule::fixed},
    {".reg-ppc-dscr", "LINUX", 261, owner_rule::fixed},
    {".reg-ppc-ebb", "LINUX", 262, owner_rule::fixed},
    {".reg-ppc-pmu", "LINUX", 263, owner_rule::fixed},
    {".reg-ppc-tm-cgpr", "LINUX", 264, owner_rule::fixed},
    {".reg-ppc-tm-cfpr", "LINUX", 265, owner_rule::fixed},
    {".reg-ppc-tm-cvmx", "LINUX", 266, owner_rule::fixed},
    {".reg-ppc-tm-cvsx", "LINUX", 267, owner_rule::fixed},
    {".reg-ppc-tm-spr", "LINUX", 268, owner_rule::fixed},
    {".reg-ppc-tm-ctar", "LINUX", 269, owner_rule::fixed},
    {".reg-ppc-tm-cppr", "LINUX", 270, owner_rule::fixed},
    {".reg-ppc-tm-cdscr", "LINUX", 271, owner_rule::fixed},
    {".reg-s390-high-gprs", "LINUX", 768, owner_rule::fixed},
    {".reg-s390-timer", "LINUX", 769, owner_rule::fixed},
    {".reg-s390-todcmp", "LINUX", 770, owner_rule::fixed},
    {".reg-s390-todpreg", "LINUX", 771, owner_rule::fixed},
    {".reg-s390-ctrs", "LINUX", 772, owner_rule::fixed},
    {".reg-s390-prefix", "LINUX", 773, owner_rule::fixed},
    {".reg-s390-last-break", "LINUX", 774, owner_rule::fixed},
    {".reg-s390-system-call", "LINUX", 775, owner_rule::fixed},
    {".reg-s390-tdb", "LINUX", 776, owner_rule::fixed},
    {".reg-s390-vxrs-low", "LINUX", 777, owner_rule::fixed},
    {".reg-s390-vxrs-high", "LINUX", 778, owner_rule::fixed},
    {".reg-s390-gs-cb", "LINUX", 779, owner_rule::fixed},
    {".reg-s390-gs-bc", "LINUX", 780, owner_rule::fixed},
    {".reg-arm-vfp", "LINUX", 1024, owner_rule::fixed},
    {".reg-aarch-tls", "LINUX", 1025, owner_rule::fixed},
    {".reg-aarch-hw-break", "LINUX", 1026, owner_rule::fixed},
    {".reg-aarch-hw-watch", "LINUX", 1027, owner_rule::fixed},
    {".reg-aarch-sve", "LINUX", 1029, owner_rule::fixed},
    {".reg-aarch-pauth", "LINUX", 1030, owner_rule::fixed},
    {".reg-aarch-mte", "LINUX", 1033, owner_rule::fixed},
    {".reg-aarch-ssve", "LINUX", 1035, owner_rule::fixed},
    {".reg-aarch-za", "LINUX", 1036, owner_rule::fixed},
    {".reg-aarch-zt", "LINUX", 1037, owner_rule::fixed},
    {".reg-arc-v2", "LINUX", 1536, owner_rule::fixed},
    {".gdb-tdesc", "GDB", 0xFF000000, owner_rule::fixed},
    {".reg-riscv-csr", "GDB", 2304, owner_rule::fixed},
    {".reg-loongarch-cpucfg", "LINUX", 2560, owner_rule::fixed},
    {".reg-loongarch-lbt", "LINUX", 2564, owner_rule::fixed},
    {".reg-loongarch-lsx", "LINUX", 2562, owner_rule::fixed},
    {".reg-loongarch-lasx", "LINUX", 2563, owner_rule::fixed},
};

// The file-mapping note has a writer but is not among the names
// elf_write_register_note accepts.
constexpr register_note_row kLinuxCoreFile = {".note.linuxcore.file", "CORE", 0x46494C45, owner_rule::fixed};

// Settles the owner name and appends the note. The cast to int can turn a large type negative, but
// elf_note_append takes it back through uint32_t, so 0xFF000000 reaches the header unchanged.
char *append_row(oxl *handle, char *buf, int *bufsiz, const register_note_row &row, const void *data, int size) {
  const char *owner = row.owner;
  if (row.rule == owner_rule::xstate && elf_backend_of(handle)->ei_osabi_value == kFreeBsdOsabi) owner = "FreeBSD";
  return elf_note_append(handle, buf, bufsiz, owner, static_cast<int>(row.type), data, size);
}

// Linear search by exact name. A miss returns kLinuxCoreFile by reference, as a marker that
// callers can recognise by its address; returning a copy would break that comparison.
const register_note_row &row_named(const char *section) {
  for (const register_note_row &row : kRegisterNotes)
    if (std::strcmp(row.section, section) == 0) return row;
  return kLinuxCoreFile;
}

// Copies at most `size` bytes of `text` into a zeroed field, without a
// terminator when the text fills it.
void put_bounded_text(unsigned char *field, std::size_t size, const char *text) {
  // strnlen bounds the read as well as the write, so a source array filled to its last byte needs
  // no terminator. The zeros after a shorter text come from the caller having cleared the field.
  std::memcpy(field, text, strnlen(text, size));
}

// The four Linux process-info layouts, by class and id width.
struct process_info_layout {
  // Byte offsets into the descriptor, except flag_size, id_size and size, which are widths. pid is
  // where four consecutive 4-byte ids start.
  unsigned flag, flag_size, uid, gid, id_size, pid, fname, psargs, size;
};
// The offsets chain together: uid at 8 and gid at 10 take 2 bytes each, four ids run from 12 to
// 28, the 16-byte name ends at 44 and the 80-byte arguments end at 124.
constexpr process_info_layout kInfo32Uid16 = {4, 4, 8, 10, 2, 12, 28, 44, 124};
constexpr process_info_layout kInfo32 = {4, 4, 8, 12, 4, 16, 32, 48, 128};
constexpr process_info_layout kInfo64Uid16 = {8, 8, 16, 18, 2, 20, 36, 52, 132};
// The largest layout, which is why its size also dimensions the descriptor buffer in
// write_linux_process_info; a bigger layout would need that buffer enlarged. Bytes 4 to 7 are
// padding that puts the 8-byte flag on an 8-byte boundary.
constexpr process_info_layout kInfo64 = {8, 8, 16, 20, 4, 24, 40, 56, 136};
constexpr unsigned kFnameSize = 16;
constexpr unsigned kPsargsSize = 80;
// Ties the last field to the total size, here 56 + 80 = 136, so a changed offset without a
// matching size stops the build.
static_assert(kInfo64.psargs + kPsargsSize == kInfo64.size);
static_assert(kInfo32Uid16.psargs + kPsargsSize == kInfo32Uid16.size);

// Packs the fields into a local descriptor at the offsets of the given layout, then appends it
// under owner "CORE". Multi-byte values use the target's data byte order, unlike the note header
// words, which use the header order.
char *write_linux_process_info(oxl *handle, char *buf, int *bufsiz, const elf_linux_process_info *info,
                               const process_info_layout &l) {
  // Cleared first, so alignment gaps and the unused tails of the text fields are written as zeros
  // and not as stack contents.
  unsigned char desc[kInfo64.size] = {};
  const oxl_target_ops *t = handle->xvec;
  desc[0] = static_cast<unsigned char>(info->pr_state);
  desc[1] = static_cast<unsigned char>(info->pr_sname);
  desc[2] = static_cast<unsigned char>(info->pr_zomb);
  desc[3] = static_cast<unsigned char>(info->pr_nice);
  if (l.flag_size == 8)
    t->put_64(info->pr_flag, desc + l.flag);
  else
    t->put_32(info->pr_flag, desc + l.flag);
  // Only uid and gid change width with the layout; in the 2-byte form an id above 65535 cannot be
  // represented.
  if (l.id_size == 2) {
    t->put_16(info->pr_uid, desc + l.uid);
    t->put_16(info->pr_gid, desc + l.gid);
  } else {
    t->put_32(info->pr_uid, desc + l.uid);
    t->put_32(info->pr_gid, desc + l.gid);
  }
  // The array order is the order in the descriptor. In kInfo64, where pid is 24, the four values
  // land at 24, 28, 32 and 36.
  const std::int32_t ids[] = {info->pr_pid, info->pr_ppid, info->pr_pgrp, info->pr_sid};
  for (unsigned k = 0; k < 4; k++) t->put_32(static_cast<std::uint32_t>(ids[k]), desc + l.pid + 4 * k);
  put_bounded_text(desc + l.fname, kFnameSize, info->pr_fname);
  put_bounded_text(desc + l.psargs, kPsargsSize, info->pr_psargs);
  // Passes the layout's own size, not sizeof desc, otherwise the three shorter layouts would carry
  // extra zero bytes and a wrong descriptor length.
  return elf_note_append(handle, buf, bufsiz, "CORE", NT_PRPSINFO, desc, static_cast<int>(l.size));
}

}  // namespace

// The header words go in the header byte order; name and descriptor are
// each padded to 4 bytes whatever the class.  A note that would take the
// buffer past what its int count can hold is refused like a failed
// allocation, leaving the old buffer as it was.
char *elf_note_append(oxl *handle, char *buf, int *bufsiz, const char *name, int type, const void *input, int size) {
  // Negative counts must be caught before the casts to 64-bit unsigned below, which would turn
  // them into huge lengths. The buffer stays with the caller.
  if (*bufsiz < 0 || size < 0) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return nullptr;
  }
  // The terminating NUL counts towards the name length. A null name gives length 0 and no name
  // bytes, while an empty string gives length 1 and takes 4 bytes after padding.
  std::uint64_t namesz = name != nullptr ? std::strlen(name) + 1 : 0;
  // Three 4-byte header words plus both padded parts. For "CORE" with a 124-byte descriptor this
  // is 12 + 8 + 124 = 144.
  std::uint64_t grow = 12 + align4(namesz) + align4(static_cast<std::uint64_t>(size));
  std::uint64_t total = static_cast<std::uint64_t>(*bufsiz) + grow;
  // The sums are 64-bit, so they can be compared with the limits before anything is narrowed. The
  // name length must fit its header word and the new total must fit *bufsiz.
  if (namesz > UINT32_MAX || total > INT_MAX) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  // A null buf with *bufsiz of 0 starts a new buffer, since realloc then allocates. The result
  // goes into a separate variable because a failed realloc leaves the old block valid and still
  // owned by the caller.
  auto *fresh = static_cast<char *>(std::realloc(buf, total));
  if (fresh == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  // *bufsiz still holds the old length here, so p is the end of the existing notes; it must not be
  // updated before this.
  unsigned char *p = reinterpret_cast<unsigned char *>(fresh) + *bufsiz;
  // Supplies the padding bytes after the name and the descriptor, which the copies below do not
  // touch.
  std::memset(p, 0, grow);
  const oxl_target_ops *t = handle->xvec;
  // Both length words hold the unpadded lengths, for example 5 for "CORE"; a reader does the
  // rounding itself.
  t->hdr_put_32(namesz, p);
  t->hdr_put_32(static_cast<std::uint64_t>(size), p + 4);
  t->hdr_put_32(static_cast<std::uint32_t>(type), p + 8);
  p += 12;
  if (namesz != 0) std::memcpy(p, name, namesz);
  p += align4(namesz);
  // With size 0 the input is never touched, so it may be null.
  if (size != 0) std::memcpy(p, input, static_cast<std::size_t>(size));
  *bufsiz = static_cast<int>(total);
  // The block may have moved, so after success the caller must use only this pointer and drop the
  // one passed in.
  return fresh;
}

// Forwards to the backend hook. If there is no hook, or it returns null, buf is freed here, so the
// caller must not use it again and the hook must not have freed it itself.
char *elf_write_core_process_info_note(oxl *handle, char *buf, int *bufsiz, const char *fname, const char *psargs) {
  auto hook = elf_backend_of(handle)->core_note_write;
  char *result = hook != nullptr ? hook(handle, buf, bufsiz, NT_PRPSINFO, fname, psargs) : nullptr;
  if (result == nullptr) std::free(buf);
  return result;
}

// Has the same ownership rule as elf_write_core_process_info_note. The hook is shared and told
// apart by the note type, so for NT_PRSTATUS it must read a long, an int and a pointer, in that
// order.
char *elf_write_core_status_note(oxl *handle, char *buf, int *bufsiz, long pid, int cursig, const void *gregs) {
  auto hook = elf_backend_of(handle)->core_note_write;
  char *result = hook != nullptr ? hook(handle, buf, bufsiz, NT_PRSTATUS, pid, cursig, gregs) : nullptr;
  if (result == nullptr) std::free(buf);
  return result;
}

// The backend flag picks between 2-byte and 4-byte uid and gid, giving descriptors of 124 or 128
// bytes. On failure buf is not freed.
char *elf_write_linux_process_info32(oxl *handle, char *buf, int *bufsiz, const elf_linux_process_info *info) {
  bool uid16 = elf_backend_flag(elf_backend_of(handle), ELF_BE_PRPSINFO32_UID16);
  return write_linux_process_info(handle, buf, bufsiz, info, uid16 ? kInfo32Uid16 : kInfo32);
}

// The 64-bit counterpart has its own backend flag, so a target can differ between the two classes;
// the descriptor is 132 or 136 bytes.
char *elf_write_linux_process_info64(oxl *handle, char *buf, int *bufsiz, const elf_linux_process_info *info) {
  bool uid16 = elf_backend_flag(elf_backend_of(handle), ELF_BE_PRPSINFO64_UID16);
  return write_linux_process_info(handle, buf, bufsiz, info, uid16 ? kInfo64Uid16 : kInfo64);
}

char *elf_write_register_note(oxl *handle, char *buf, int *bufsiz, const char *section, const void *data, int size) {
  const register_note_row &row = row_named(section);
  // An unknown section gives null without setting an error and without touching buf. The name
  // ".note.linuxcore.file" also ends here, because that row is outside the searched table.
  if (&row == &kLinuxCoreFile) return nullptr;
  return append_row(handle, buf, bufsiz, row, data, size);
}

// One writer per register set, each the row of its pseudo-section.
#define OXL_REGISTER_NOTE_WRITER(fn, section)                                                   \
  char *fn(oxl *handle, char *buf, int *bufsiz, const void *data, int size) {                     \
    return append_row(handle, buf, bufsiz, row_named(section), data, size);                       \
  }
// The section literal must match a kRegisterNotes row exactly. These writers do not test for the
// fallback row, so a mistyped name would compile and emit a file-mapping note instead.
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg2, ".reg2")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_xfp, ".reg-xfp")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_xstate, ".reg-xstate")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_x86_segbases, ".reg-x86-segbases")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_vmx, ".reg-ppc-vmx")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_vsx, ".reg-ppc-vsx")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tar, ".reg-ppc-tar")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_ppr, ".reg-ppc-ppr")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_dscr, ".reg-ppc-dscr")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_ebb, ".reg-ppc-ebb")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_pmu, ".reg-ppc-pmu")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cgpr, ".reg-ppc-tm-cgpr")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cfpr, ".reg-ppc-tm-cfpr")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cvmx, ".reg-ppc-tm-cvmx")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cvsx, ".reg-ppc-tm-cvsx")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_spr, ".reg-ppc-tm-spr")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_ctar, ".reg-ppc-tm-ctar")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cppr, ".reg-ppc-tm-cppr")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_ppc_tm_cdscr, ".reg-ppc-tm-cdscr")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_timer, ".reg-s390-timer")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_todcmp, ".reg-s390-todcmp")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_todpreg, ".reg-s390-todpreg")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_ctrs, ".reg-s390-ctrs")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_prefix, ".reg-s390-prefix")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_last_break, ".reg-s390-last-break")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_system_call, ".reg-s390-system-call")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_tdb, ".reg-s390-tdb")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_vxrs_low, ".reg-s390-vxrs-low")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_vxrs_high, ".reg-s390-vxrs-high")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_gs_cb, ".reg-s390-gs-cb")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_s390_gs_bc, ".reg-s390-gs-bc")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_arm_vfp, ".reg-arm-vfp")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_tls, ".reg-aarch-tls")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_hw_break, ".reg-aarch-hw-break")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_hw_watch, ".reg-aarch-hw-watch")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_sve, ".reg-aarch-sve")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_pauth, ".reg-aarch-pauth")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_mte, ".reg-aarch-mte")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_ssve, ".reg-aarch-ssve")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_za, ".reg-aarch-za")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_aarch_zt, ".reg-aarch-zt")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_arc_v2, ".reg-arc-v2")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_loongarch_cpucfg, ".reg-loongarch-cpucfg")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_loongarch_lbt, ".reg-loongarch-lbt")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_loongarch_lsx, ".reg-loongarch-lsx")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_loongarch_lasx, ".reg-loongarch-lasx")
OXL_REGISTER_NOTE_WRITER(elf_write_note_reg_riscv_csr, ".reg-riscv-csr")
OXL_REGISTER_NOTE_WRITER(elf_write_note_gdb_tdesc, ".gdb-tdesc")
#undef OXL_REGISTER_NOTE_WRITER

char *elf_write_note_linuxcore_file(oxl *handle, char *buf, int *bufsiz, const void *data, int size) {
  // Uses the row directly, as a lookup by name is only meant to find register rows.
  return append_row(handle, buf, bufsiz, kLinuxCoreFile, data, size);
}
