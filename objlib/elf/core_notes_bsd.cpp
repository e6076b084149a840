// Core-file notes of the owners "FreeBSD", "NetBSD-CORE", "OpenBSD", "QNX"
// and "SPU/".

#include <cstdio>
#include <cstring>

#include "objlib/elf/elf_core.h"

// Reads the core notes of several systems, one entry function per owner, each choosing by note
// type what becomes a section and what goes into the core record. Register sections made through
// the shared helper take their number from the core record, so thread and process ids are stored
// before such a section is added. QNX differs: this variable carries the thread id from a status
// note to the register notes that follow, which makes the order of the notes matter. Unknown types
// succeed without effect, while descriptors too short for their fixed fields fail.
std::int64_t elf_qnx_last_thread_id = 1;

namespace {

elf_core_info *core_of(oxl *handle) { return elf_data(handle)->core_info; }

std::uint64_t word32(oxl *handle, const elf_note_record *note, std::size_t at) {
  return handle->xvec->get_u32(note->descdata + at);
}

// A 4- or 8-byte unsigned field.
std::uint64_t sized_word(oxl *handle, const elf_note_record *note, std::size_t at, unsigned bytes) {
  return bytes == 8 ? handle->xvec->get_u64(note->descdata + at) : word32(handle, note, at);
}

bool whole_descriptor(oxl *handle, const char *name, const elf_note_record *note) {
  return _oxl_elf_core_add_register_section(handle, name, note->descsz, note->descpos);
}

const char *text_at(const elf_note_record *note, std::size_t at) {
  return reinterpret_cast<const char *>(note->descdata + at);
}

char *copy_to_handle(oxl *handle, const char *text) {
  std::size_t len = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(oxl_handle_alloc(handle, len));
  if (copy != nullptr) std::memcpy(copy, text, len);
  return copy;
}

// A section over the whole descriptor, made even when the name exists.
asection *always_section(oxl *handle, const char *name, const elf_note_record *note, unsigned power) {
  asection *sec = oxl_make_section_always_with_flags(handle, name, SEC_FILE_CONTENTS);
  if (sec == nullptr) return nullptr;
  sec->size = note->descsz;
  sec->filepos = note->descpos;
  sec->alignment_power = power;
  return sec;
}

// Gives 2 for 32-bit words and 3 for 64-bit words, the exponents of 4 and 8 bytes.
unsigned word_power(oxl *handle) { return oxl_handle_word_bits(handle) / 32 + 1; }

bool read_freebsd_status(oxl *handle, elf_note_record *note) {
  const elf_backend_data *bed = elf_backend_of(handle);
  // The backend may read the note itself; if it returns false, the common layout below is tried.
  if (bed->core_freebsd_status_note != nullptr && bed->core_freebsd_status_note(handle, note)) return true;
  unsigned elf_class = elf_data(handle)->header.ident[EI_CLASS];
  unsigned field;
  std::uint64_t minimum;
  if (elf_class == ELFCLASS32) {
    field = 4;
    minimum = 28;
  } else if (elf_class == ELFCLASS64) {
    field = 8;
    minimum = 48;
  } else {
    return false;
  }
  // The length is tested before the first read, and only layout version 1 is accepted.
  if (note->descsz < minimum || word32(handle, note, 0) != 1) return false;
  std::uint64_t regs_size = sized_word(handle, note, field == 4 ? 8 : 16, field);
  elf_core_info *core = core_of(handle);
  // The first nonzero signal is kept, so status notes of further threads do not replace it.
  if (core->signal_number == 0)
    core->signal_number = static_cast<std::int32_t>(word32(handle, note, field == 4 ? 20 : 36));
  core->thread_id = static_cast<std::int32_t>(word32(handle, note, field == 4 ? 24 : 40));
  std::uint64_t start = field == 4 ? 28 : 48;
  // The start equals the minimum checked above, so the subtraction cannot wrap. For a 64-bit note
  // of 272 bytes, 272 - 48 leaves 224 for registers, and a stated size of 225 is refused.
  if (note->descsz - start < regs_size) return false;
  return _oxl_elf_core_add_register_section(handle, ".reg", regs_size, note->descpos + static_cast<file_ptr>(start));
}

// The class decides where the text starts: offset 8 or 16. A name field of 17 bytes comes first,
// then 81 bytes of arguments.
bool read_freebsd_process_info(oxl *handle, elf_note_record *note) {
  unsigned elf_class = elf_data(handle)->header.ident[EI_CLASS];
  std::uint64_t base;
  if (elf_class == ELFCLASS64) {
    if (note->descsz < 120) return false;
    base = 16;
  } else if (elf_class == ELFCLASS32) {
    if (note->descsz < 108) return false;
    base = 8;
  } else {
    return false;
  }
  if (word32(handle, note, 0) != 1) return false;
  elf_core_info *core = core_of(handle);
  core->program_name = _oxl_elf_core_copy_string(handle, text_at(note, base), 17);
  core->command_line = _oxl_elf_core_copy_string(handle, text_at(note, base + 17), 81);
  // The two texts end at base + 98 and the process id sits at base + 100. A 64-bit note has at
  // least 120 bytes, so it has the id; a 32-bit note may stop at 108, short of the 112 needed, and
  // then the id is left alone.
  if (note->descsz >= base + 104) core->process_id = static_cast<std::int32_t>(word32(handle, note, base + 100));
  return true;
}

// The decimal number after the first '@' of the owner name, read as atoi
// reads it but within the name.
bool netbsd_thread_from_owner(const elf_note_record *note, std::int32_t *thread) {
  // The search and the digit loop are both bounded by namesz, so the name needs no closing NUL.
  const char *at = static_cast<const char *>(std::memchr(note->namedata, '@', note->namesz));
  if (at == nullptr) return false;
  const char *end = note->namedata + note->namesz;
  const char *p = at + 1;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  std::int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    // Clamping at each digit keeps the 64-bit product from overflowing however long the number is.
    // With no digits after the '@' the thread is 0 and the call still succeeds.
    if (value > INT32_MAX) value = INT32_MAX;
  }
  *thread = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

// Takes the number from the last status note and not from the core record, which holds the current
// thread and may differ.
bool qnx_numbered_section(oxl *handle, const char *base, elf_note_record *note) {
  char name[64];
  std::snprintf(name, sizeof name, "%s/%ld", base, static_cast<long>(elf_qnx_last_thread_id));
  char *copy = copy_to_handle(handle, name);
  if (copy == nullptr) return false;
  asection *sec = always_section(handle, copy, note, 2);
  if (sec == nullptr) return false;
  return true;
}

}  // namespace

bool elf_read_freebsd_core_note(oxl *handle, elf_note_record *note) {
  switch (note->type) {
    case 1: return read_freebsd_status(handle, note);
    case 2: return whole_descriptor(handle, ".reg2", note);
    case 3: return read_freebsd_process_info(handle, note);
    case 7: return whole_descriptor(handle, ".thrmisc", note);
    case 8: return whole_descriptor(handle, ".note.freebsdcore.proc", note);
    case 9: return whole_descriptor(handle, ".note.freebsdcore.files", note);
    case 10: return whole_descriptor(handle, ".note.freebsdcore.vmmap", note);
    // The vector comes after a 4-byte word, which the section leaves out.
    case 16: return _oxl_elf_core_make_auxv_section(handle, note, 4);
    case 17: return whole_descriptor(handle, ".note.freebsdcore.lwpinfo", note);
    case 512: return whole_descriptor(handle, ".reg-x86-segbases", note);
    case 514: return whole_descriptor(handle, ".reg-xstate", note);
    case 1024: return whole_descriptor(handle, ".reg-arm-vfp", note);
    case 1025: return whole_descriptor(handle, ".reg-aarch-tls", note);
    default: return true;
  }
}

bool elf_read_netbsd_core_note(oxl *handle, elf_note_record *note) {
  elf_core_info *core = core_of(handle);
  std::int32_t thread;
  // Has to come before the switch, as the sections made there and below are numbered with this id.
  // "NetBSD-CORE@12" gives 12; without an '@' the earlier id stays.
  if (netbsd_thread_from_owner(note, &thread)) core->thread_id = thread;
  switch (note->type) {
    case 24: return whole_descriptor(handle, ".note.netbsdcore.lwpstatus", note);
    case 2: return _oxl_elf_core_make_auxv_section(handle, note, 4);
    case 1:
      // The last field read is the text of up to 31 bytes at offset 124, which ends at 155, within
      // the 156 required.
      if (note->descsz < 156) return false;
      core->signal_number = static_cast<std::int32_t>(word32(handle, note, 8));
      core->process_id = static_cast<std::int32_t>(word32(handle, note, 80));
      core->command_line = _oxl_elf_core_copy_string(handle, text_at(note, 124), 31);
      return whole_descriptor(handle, ".note.netbsdcore.procinfo", note);
    default: break;
  }
  // From 32 upward the meaning of a type depends on the architecture.
  if (note->type < 32) return true;
  std::uint64_t reg_type, fp_type;
  // The pair must be chosen before comparing, since the same number means different things: 35 is
  // the general set for architecture 28 but the floating-point set in the default case.
  switch (oxl_handle_arch(handle)) {
    case 5:
    case 29:
    case 79:
      reg_type = 32;
      fp_type = 34;
      break;
    case 28:
      reg_type = 35;
      fp_type = 37;
      break;
    default:
      reg_type = 33;
      fp_type = 35;
      break;
  }
  if (note->type == reg_type) return whole_descriptor(handle, ".reg", note);
  if (note->type == fp_type) return whole_descriptor(handle, ".reg2", note);
  return true;
}

bool elf_read_openbsd_core_note(oxl *handle, elf_note_record *note) {
  elf_core_info *core = core_of(handle);
  switch (note->type) {
    case 10:
      // Covers the last field read, up to 31 bytes of text from offset 72.
      if (note->descsz < 104) return false;
      core->signal_number = static_cast<std::int32_t>(word32(handle, note, 8));
      core->process_id = static_cast<std::int32_t>(word32(handle, note, 32));
      core->command_line = _oxl_elf_core_copy_string(handle, text_at(note, 72), 31);
      return true;
    case 20: return whole_descriptor(handle, ".reg", note);
    case 21: return whole_descriptor(handle, ".reg2", note);
    case 22: return whole_descriptor(handle, ".reg-xfp", note);
    // These two belong to the process as a whole, so they get no thread number.
    case 11: return always_section(handle, ".auxv", note, word_power(handle)) != nullptr;
    case 23: return always_section(handle, ".wcookie", note, word_power(handle)) != nullptr;
    default: return true;
  }
}

bool elf_read_qnx_core_note(oxl *handle, elf_note_record *note) {
  elf_core_info *core = core_of(handle);
  switch (note->type) {
    case 7: return whole_descriptor(handle, ".qnx_core_info", note);
    case 8: {
      // The furthest field is the 16-bit signal at offset 14, which ends at byte 16.
      if (note->descsz < 16) return false;
      core->process_id = static_cast<std::int32_t>(word32(handle, note, 0));
      elf_qnx_last_thread_id = static_cast<std::int64_t>(word32(handle, note, 4));
      std::uint64_t flags = word32(handle, note, 8);
      std::int64_t signal = handle->xvec->get_s16(note->descdata + 14);
      // A thread with a signal becomes the current one. Other threads leave both fields as they
      // were, unless the flag below is set.
      if (signal > 0) {
        core->signal_number = static_cast<std::int32_t>(signal);
        core->thread_id = static_cast<std::int32_t>(elf_qnx_last_thread_id);
      }
      if ((flags & 0x80) != 0) core->thread_id = static_cast<std::int32_t>(elf_qnx_last_thread_id);
      if (!qnx_numbered_section(handle, ".qnx_core_status", note)) return false;
      // The plain section is made once, from the first status note; later threads add only a
      // numbered one.
      if (oxl_find_section(handle, ".qnx_core_status") == nullptr &&
          always_section(handle, ".qnx_core_status", note, 2) == nullptr)
        return false;
      return true;
    }
    case 9:
    case 10: {
      const char *base = note->type == 9 ? ".reg" : ".reg2";
      if (!qnx_numbered_section(handle, base, note)) return false;
      // Only the current thread supplies the plain section. If thread 1 has no signal or flag and
      // thread 2 has signal 11, the results are ".reg/1", ".reg/2" and a ".reg" over the registers
      // of thread 2.
      if (core->thread_id == elf_qnx_last_thread_id && oxl_find_section(handle, base) == nullptr &&
          always_section(handle, base, note, 2) == nullptr)
        return false;
      return true;
    }
    default: return true;
  }
}

// The owner name itself becomes the section name, so each note keeps its own identity.
bool elf_read_spu_core_note(oxl *handle, elf_note_record *note) {
  // An empty name would make the index of the last byte below wrap around.
  if (note->namesz == 0) return true;
  auto *name = static_cast<char *>(oxl_handle_alloc(handle, note->namesz));
  if (name == nullptr) return false;
  std::memcpy(name, note->namedata, note->namesz);
  // Overwrites the last byte, normally the NUL already there, so that the name ends even when the
  // file left it out.
  name[note->namesz - 1] = '\0';
  return always_section(handle, name, note, 1) != nullptr;
}
