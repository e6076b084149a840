// Core-file notes of the owners "FreeBSD", "NetBSD-CORE", "OpenBSD", "QNX"
// and "SPU/".

#include <cstdio>
#include <cstring>

#include "objlib/elf/elf_core.h"

std::int64_t elf_qnx_last_thread_id = 1;

namespace {

elf_core_info *core_of(oxl *abfd) { return elf_data(abfd)->core_info; }

std::uint64_t word32(oxl *abfd, const elf_note_record *note, std::size_t at) {
  return abfd->xvec->get_u32(note->descdata + at);
}

// A 4- or 8-byte unsigned field.
std::uint64_t sized_word(oxl *abfd, const elf_note_record *note, std::size_t at, unsigned bytes) {
  return bytes == 8 ? abfd->xvec->get_u64(note->descdata + at) : word32(abfd, note, at);
}

bool whole_descriptor(oxl *abfd, const char *name, const elf_note_record *note) {
  return _oxl_elf_core_add_register_section(abfd, name, note->descsz, note->descpos);
}

const char *text_at(const elf_note_record *note, std::size_t at) {
  return reinterpret_cast<const char *>(note->descdata + at);
}

char *copy_to_handle(oxl *abfd, const char *text) {
  std::size_t len = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(oxl_handle_alloc(abfd, len));
  if (copy != nullptr) std::memcpy(copy, text, len);
  return copy;
}

// A section over the whole descriptor, made even when the name exists.
asection *always_section(oxl *abfd, const char *name, const elf_note_record *note, unsigned power) {
  asection *sec = oxl_make_section_always_with_flags(abfd, name, SEC_FILE_CONTENTS);
  if (sec == nullptr) return nullptr;
  sec->size = note->descsz;
  sec->filepos = note->descpos;
  sec->alignment_power = power;
  return sec;
}

unsigned word_power(oxl *abfd) { return oxl_handle_word_bits(abfd) / 32 + 1; }

bool read_freebsd_status(oxl *abfd, elf_note_record *note) {
  const elf_backend_data *bed = elf_backend_of(abfd);
  if (bed->core_freebsd_status_note != nullptr && bed->core_freebsd_status_note(abfd, note)) return true;
  unsigned elf_class = elf_data(abfd)->header.ident[EI_CLASS];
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
  if (note->descsz < minimum || word32(abfd, note, 0) != 1) return false;
  std::uint64_t regs_size = sized_word(abfd, note, field == 4 ? 8 : 16, field);
  elf_core_info *core = core_of(abfd);
  if (core->signal_number == 0)
    core->signal_number = static_cast<std::int32_t>(word32(abfd, note, field == 4 ? 20 : 36));
  core->thread_id = static_cast<std::int32_t>(word32(abfd, note, field == 4 ? 24 : 40));
  std::uint64_t start = field == 4 ? 28 : 48;
  if (note->descsz - start < regs_size) return false;
  return _oxl_elf_core_add_register_section(abfd, ".reg", regs_size, note->descpos + static_cast<file_ptr>(start));
}

bool read_freebsd_process_info(oxl *abfd, elf_note_record *note) {
  unsigned elf_class = elf_data(abfd)->header.ident[EI_CLASS];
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
  if (word32(abfd, note, 0) != 1) return false;
  elf_core_info *core = core_of(abfd);
  core->program_name = _oxl_elf_core_copy_string(abfd, text_at(note, base), 17);
  core->command_line = _oxl_elf_core_copy_string(abfd, text_at(note, base + 17), 81);
  if (note->descsz >= base + 104) core->process_id = static_cast<std::int32_t>(word32(abfd, note, base + 100));
  return true;
}

// The decimal number after the first '@' of the owner name, read as atoi
// reads it but within the name.
bool netbsd_thread_from_owner(const elf_note_record *note, std::int32_t *thread) {
  const char *at = static_cast<const char *>(std::memchr(note->namedata, '@', note->namesz));
  if (at == nullptr) return false;
  const char *end = note->namedata + note->namesz;
  const char *p = at + 1;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  std::int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) value = INT32_MAX;
  }
  *thread = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

bool qnx_numbered_section(oxl *abfd, const char *base, elf_note_record *note) {
  char name[64];
  std::snprintf(name, sizeof name, "%s/%ld", base, static_cast<long>(elf_qnx_last_thread_id));
  char *copy = copy_to_handle(abfd, name);
  if (copy == nullptr) return false;
  asection *sec = always_section(abfd, copy, note, 2);
  if (sec == nullptr) return false;
  return true;
}

}  // namespace

bool elf_read_freebsd_core_note(oxl *abfd, elf_note_record *note) {
  switch (note->type) {
    case 1: return read_freebsd_status(abfd, note);
    case 2: return whole_descriptor(abfd, ".reg2", note);
    case 3: return read_freebsd_process_info(abfd, note);
    case 7: return whole_descriptor(abfd, ".thrmisc", note);
    case 8: return whole_descriptor(abfd, ".note.freebsdcore.proc", note);
    case 9: return whole_descriptor(abfd, ".note.freebsdcore.files", note);
    case 10: return whole_descriptor(abfd, ".note.freebsdcore.vmmap", note);
    case 16: return _oxl_elf_core_make_auxv_section(abfd, note, 4);
    case 17: return whole_descriptor(abfd, ".note.freebsdcore.lwpinfo", note);
    case 512: return whole_descriptor(abfd, ".reg-x86-segbases", note);
    case 514: return whole_descriptor(abfd, ".reg-xstate", note);
    case 1024: return whole_descriptor(abfd, ".reg-arm-vfp", note);
    case 1025: return whole_descriptor(abfd, ".reg-aarch-tls", note);
    default: return true;
  }
}

bool elf_read_netbsd_core_note(oxl *abfd, elf_note_record *note) {
  elf_core_info *core = core_of(abfd);
  std::int32_t thread;
  if (netbsd_thread_from_owner(note, &thread)) core->thread_id = thread;
  switch (note->type) {
    case 24: return whole_descriptor(abfd, ".note.netbsdcore.lwpstatus", note);
    case 2: return _oxl_elf_core_make_auxv_section(abfd, note, 4);
    case 1:
      if (note->descsz < 156) return false;
      core->signal_number = static_cast<std::int32_t>(word32(abfd, note, 8));
      core->process_id = static_cast<std::int32_t>(word32(abfd, note, 80));
      core->command_line = _oxl_elf_core_copy_string(abfd, text_at(note, 124), 31);
      return whole_descriptor(abfd, ".note.netbsdcore.procinfo", note);
    default: break;
  }
  if (note->type < 32) return true;
  std::uint64_t reg_type, fp_type;
  switch (oxl_handle_arch(abfd)) {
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
  if (note->type == reg_type) return whole_descriptor(abfd, ".reg", note);
  if (note->type == fp_type) return whole_descriptor(abfd, ".reg2", note);
  return true;
}

bool elf_read_openbsd_core_note(oxl *abfd, elf_note_record *note) {
  elf_core_info *core = core_of(abfd);
  switch (note->type) {
    case 10:
      if (note->descsz < 104) return false;
      core->signal_number = static_cast<std::int32_t>(word32(abfd, note, 8));
      core->process_id = static_cast<std::int32_t>(word32(abfd, note, 32));
      core->command_line = _oxl_elf_core_copy_string(abfd, text_at(note, 72), 31);
      return true;
    case 20: return whole_descriptor(abfd, ".reg", note);
    case 21: return whole_descriptor(abfd, ".reg2", note);
    case 22: return whole_descriptor(abfd, ".reg-xfp", note);
    case 11: return always_section(abfd, ".auxv", note, word_power(abfd)) != nullptr;
    case 23: return always_section(abfd, ".wcookie", note, word_power(abfd)) != nullptr;
    default: return true;
  }
}

bool elf_read_qnx_core_note(oxl *abfd, elf_note_record *note) {
  elf_core_info *core = core_of(abfd);
  switch (note->type) {
    case 7: return whole_descriptor(abfd, ".qnx_core_info", note);
    case 8: {
      if (note->descsz < 16) return false;
      core->process_id = static_cast<std::int32_t>(word32(abfd, note, 0));
      elf_qnx_last_thread_id = static_cast<std::int64_t>(word32(abfd, note, 4));
      std::uint64_t flags = word32(abfd, note, 8);
      std::int64_t signal = abfd->xvec->get_s16(note->descdata + 14);
      if (signal > 0) {
        core->signal_number = static_cast<std::int32_t>(signal);
        core->thread_id = static_cast<std::int32_t>(elf_qnx_last_thread_id);
      }
      if ((flags & 0x80) != 0) core->thread_id = static_cast<std::int32_t>(elf_qnx_last_thread_id);
      if (!qnx_numbered_section(abfd, ".qnx_core_status", note)) return false;
      if (oxl_find_section(abfd, ".qnx_core_status") == nullptr &&
          always_section(abfd, ".qnx_core_status", note, 2) == nullptr)
        return false;
      return true;
    }
    case 9:
    case 10: {
      const char *base = note->type == 9 ? ".reg" : ".reg2";
      if (!qnx_numbered_section(abfd, base, note)) return false;
      if (core->thread_id == elf_qnx_last_thread_id && oxl_find_section(abfd, base) == nullptr &&
          always_section(abfd, base, note, 2) == nullptr)
        return false;
      return true;
    }
    default: return true;
  }
}

bool elf_read_spu_core_note(oxl *abfd, elf_note_record *note) {
  if (note->namesz == 0) return true;
  auto *name = static_cast<char *>(oxl_handle_alloc(abfd, note->namesz));
  if (name == nullptr) return false;
  std::memcpy(name, note->namedata, note->namesz);
  name[note->namesz - 1] = '\0';
  return always_section(abfd, name, note, 1) != nullptr;
}
