// Core-file notes of any owner and of the owner "CORE": register sets and
// other process data become pseudo-sections over the note's descriptor, and
// the process facts go into the core info record.

#include <cstdio>
#include <cstring>

#include "objlib/elf/elf_core.h"

namespace {

// Turns core-file notes into sections that point at the register and process data inside the file,
// and stores signal, process and thread numbers and the program strings in the handle's core
// record. Notes of the owner "CORE" are first matched by descriptor size against fixed layouts,
// then go on to the general reader, which uses backend hooks, the win32 reader or a table of
// types. Register sections are named after the thread id current at that moment, so a status note
// has to be read before the register notes of its thread. Notes that are not recognised count as
// success.
elf_core_info *core_of(oxl *handle) { return elf_data(handle)->core_info; }

// Does not compare the offset with descsz; the caller must have made sure that four bytes are
// there.
std::uint64_t word32(oxl *handle, const elf_note_record *note, std::size_t at) {
  return handle->xvec->get_u32(note->descdata + at);
}

// Section names built in a stack buffer are moved to handle memory here, since the section
// outlives the call.
char *copy_to_handle(oxl *handle, const char *text) {
  std::size_t len = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(oxl_handle_alloc(handle, len));
  if (copy != nullptr) std::memcpy(copy, text, len);
  return copy;
}

// A section over the whole descriptor, under a name made only once.
bool whole_descriptor(oxl *handle, const char *name, const elf_note_record *note) {
  return _oxl_elf_core_add_register_section(handle, name, note->descsz, note->descpos);
}

// The size counts the closing NUL, as in 6 for "LINUX" and 4 for "GDB", so the stored name must
// have the same length and include that byte.
bool owner_is(const elf_note_record *note, const char *name, std::size_t namesz) {
  return note->namesz == namesz && std::memcmp(note->namedata, name, namesz) == 0;
}

enum class note_owner { any, linux, gdb };

// A row with owner any is accepted without looking at the note's name; the others demand their
// owner.
struct register_note {
  std::uint64_t type;
  note_owner owner;
  const char *name;
};

// Register sets and other data kept whole, by note type.
constexpr register_note kRegisterNotes[] = {
    {2, note_owner::any, ".reg2"},
    {256, note_owner::linux, ".reg-ppc-vmx"},
    {258, note_owner::linux, ".reg-ppc-vsx"},
    {259, note_owner::linux, ".reg-ppc-tar"},
    {260, note_owner::linux, ".reg-ppc-ppr"},
    {261, note_owner::linux, ".reg-ppc-dscr"},
    {262, note_owner::linux, ".reg-ppc-ebb"},
    {263, note_owner::linux, ".reg-ppc-pmu"},
    {264, note_owner::linux, ".reg-ppc-tm-cgpr"},
    {265, note_owner::linux, ".reg-ppc-tm-cfpr"},
    {266, note_owner::linux, ".reg-ppc-tm-cvmx"},
    {267, note_owner::linux, ".reg-ppc-tm-cvsx"},
    {268, note_owner::linux, ".reg-ppc-tm-spr"},
    {269, note_owner::linux, ".reg-ppc-tm-ctar"},
    {270, note_owner::linux, ".reg-ppc-tm-cppr"},
    {271, note_owner::linux, ".reg-ppc-tm-cdscr"},
    {514, note_owner::linux, ".reg-xstate"},
    {768, note_owner::linux, ".reg-s390-high-gprs"},
    {769, note_owner::linux, ".reg-s390-timer"},
    {770, note_owner::linux, ".reg-s390-todcmp"},
    {771, note_owner::linux, ".reg-s390-todpreg"},
    {772, note_owner::linux, ".reg-s390-ctrs"},
    {773, note_owner::linux, ".reg-s390-prefix"},
    {774, note_owner::linux, ".reg-s390-last-break"},
    {775, note_owner::linux, ".reg-s390-system-call"},
    {776, note_owner::linux, ".reg-s390-tdb"},
    {777, note_owner::linux, ".reg-s390-vxrs-low"},
    {778, note_owner::linux, ".reg-s390-vxrs-high"},
    {779, note_owner::linux, ".reg-s390-gs-cb"},
    {780, note_owner::linux, ".reg-s390-gs-bc"},
    {1024, note_owner::linux, ".reg-arm-vfp"},
    {1025, note_owner::linux, ".reg-aarch-tls"},
    {1026, note_owner::linux, ".reg-aarch-hw-break"},
    {1027, note_owner::linux, ".reg-aarch-hw-watch"},
    {1029, note_owner::linux, ".reg-aarch-sve"},
    {1030, note_owner::linux, ".reg-aarch-pauth"},
    {1033, note_owner::linux, ".reg-aarch-mte"},
    {1035, note_owner::linux, ".reg-aarch-ssve"},
    {1036, note_owner::linux, ".reg-aarch-za"},
    {1037, note_owner::linux, ".reg-aarch-zt"},
    {1536, note_owner::linux, ".reg-arc-v2"},
    {2304, note_owner::gdb, ".reg-riscv-csr"},
    {2560, note_owner::linux, ".reg-loongarch-cpucfg"},
    {2562, note_owner::linux, ".reg-loongarch-lsx"},
    {2563, note_owner::linux, ".reg-loongarch-lasx"},
    {2564, note_owner::linux, ".reg-loongarch-lbt"},
    {0x46494C45, note_owner::any, ".note.linuxcore.file"},
    {0x46E62B7F, note_owner::linux, ".reg-xfp"},
    {0x53494749, note_owner::any, ".note.linuxcore.siginfo"},
    {0xFF000000, note_owner::gdb, ".gdb-tdesc"},
};

// The minimum covers the fixed words read before the variable part of the descriptor.
struct win32_kind {
  const char *name;
  std::uint64_t minimum;
};
// Indexed by kind minus one, so the order of the rows is the numbering of the kinds. The 64-bit
// module row needs 16 bytes because its address takes 8 bytes at offset 4 and pushes the name size
// to offset 12.
constexpr win32_kind elf_win32pstatus_kinds[] = {
    {"NOTE_INFO_PROCESS", 12},
    {"NOTE_INFO_THREAD", 12},
    {"NOTE_INFO_MODULE", 12},
    {"NOTE_INFO_MODULE64", 16},
};

// Returns false only when a name or section cannot be made. Notes of another owner, of unknown
// kind or too short return true, so that one odd note does not stop the reading of the core.
bool read_win32pstatus(oxl *handle, elf_note_record *note) {
  // The size tests come first, since both the kind word and the five name bytes are read without
  // further checks.
  if (note->descsz < 4 || note->namesz < 5 || std::memcmp(note->namedata, "win32", 5) != 0) return true;
  std::uint64_t kind = word32(handle, note, 0);
  if (kind == 0 || kind > 4) return true;
  const win32_kind &row = elf_win32pstatus_kinds[kind - 1];
  if (note->descsz < row.minimum) {
    _oxl_emit_message("%pB: warning: win32pstatus %s of size %lu bytes is too small", handle, row.name,
                      static_cast<unsigned long>(note->descsz));
    return true;
  }
  elf_core_info *core = core_of(handle);
  char name[64];
  switch (kind) {
    case 1:
      core->process_id = static_cast<std::int32_t>(word32(handle, note, 4));
      core->signal_number = static_cast<std::int32_t>(word32(handle, note, 8));
      return true;
    case 2: {
      std::snprintf(name, sizeof name, ".reg/%ld", static_cast<long>(word32(handle, note, 4)));
      char *copy = copy_to_handle(handle, name);
      if (copy == nullptr) return false;
      asection *sec = oxl_make_section_always_with_flags(handle, copy, SEC_FILE_CONTENTS);
      if (sec == nullptr) return false;
      // The 12 leading bytes are kind, thread id and a flag word; the rest is the register data.
      // The minimum in the table keeps this from wrapping: a descriptor of 728 bytes gives 716
      // bytes at descpos + 12.
      sec->size = note->descsz - 12;
      sec->filepos = note->descpos + 12;
      sec->alignment_power = 2;
      // A nonzero word at offset 8 offers this thread's registers as the plain ".reg" as well. The
      // first such thread keeps the name, as the alias step does nothing when the section exists.
      if (word32(handle, note, 8) != 0 && !_oxl_elf_core_alias_section(handle, ".reg", sec)) return false;
      return true;
    }
    default: {
      std::uint64_t name_size;
      if (kind == 3) {
        std::snprintf(name, sizeof name, ".module/%08lx", static_cast<unsigned long>(word32(handle, note, 4)));
        name_size = word32(handle, note, 8);
      } else {
        std::snprintf(name, sizeof name, ".module/%016lx",
                      static_cast<unsigned long>(handle->xvec->get_u64(note->descdata + 4)));
        name_size = word32(handle, note, 12);
      }
      char *copy = copy_to_handle(handle, name);
      if (copy == nullptr) return false;
      asection *sec = oxl_make_section_always_with_flags(handle, copy, SEC_FILE_CONTENTS);
      if (sec == nullptr) return false;
      if (note->descsz < static_cast<std::uint32_t>(name_size + 12)) {
        _oxl_emit_message("%pB: win32pstatus NOTE_INFO_MODULE of size %lu is too small to contain a name of size %u",
                          handle, static_cast<unsigned long>(note->descsz), static_cast<unsigned>(name_size));
        return true;
      }
      // Unlike a thread section, this one keeps the whole descriptor with its leading words.
      sec->size = note->descsz;
      sec->filepos = note->descpos;
      sec->alignment_power = 2;
      return true;
    }
  }
}

// Offsets of the fields within a status descriptor. The descriptor size picks the row, so the
// sizes must stay distinct.
struct owner_status_layout {
  std::uint64_t descsz, signal, pid, tid, reg_size, reg_at;
};
// In each row the registers run to the end of the descriptor: 356 + 76 = 432, 356 + 152 = 508, 600
// + 224 = 824 and 600 + 304 = 904. A new row can be checked the same way.
constexpr owner_status_layout kStatusLayouts[] = {
    {432, 136, 216, 308, 76, 356},
    {508, 136, 216, 308, 152, 356},
    {824, 264, 360, 520, 224, 600},
    {904, 264, 360, 520, 304, 600},
};

struct owner_info_layout {
  std::uint64_t descsz, program, command;
};
// The command line starts 16 bytes after the program name, which is the width of the name field:
// 84 + 16 = 100 in the first row.
constexpr owner_info_layout kInfoLayouts[] = {{260, 84, 100}, {328, 120, 136}, {360, 88, 104}, {440, 136, 152}};

struct owner_thread_layout {
  std::uint64_t descsz, reg_size, reg_at, fp_size, fp_at;
};
// The floating-point block follows the general registers directly and ends the descriptor: 344 +
// 76 = 420 and 420 + 380 = 800 in the first row.
constexpr owner_thread_layout kThreadLayouts[] = {
    {800, 76, 344, 380, 420},
    {896, 152, 344, 400, 496},
    {1296, 224, 544, 528, 768},
    {1392, 304, 544, 544, 848},
};

// Reads the fields without size checks, relying on the caller having matched descsz exactly. The
// ids must be stored before the section is added, because its name is made from them.
bool read_owner_status(oxl *handle, elf_note_record *note, const owner_status_layout &l) {
  elf_core_info *core = core_of(handle);
  core->signal_number = static_cast<std::int32_t>(handle->xvec->get_u16(note->descdata + l.signal));
  core->process_id = static_cast<std::int32_t>(word32(handle, note, l.pid));
  core->thread_id = static_cast<std::int32_t>(word32(handle, note, l.tid));
  if (asection *reg = oxl_find_section(handle, ".reg")) reg->size = l.reg_size;
  return _oxl_elf_core_add_register_section(handle, ".reg", l.reg_size, note->descpos + static_cast<file_ptr>(l.reg_at));
}

// The fields need not end in a NUL, so the copies are limited to their widths of 16 and 80 bytes.
void elf_read_core_owner_process_info(oxl *handle, elf_note_record *note, const owner_info_layout &l) {
  elf_core_info *core = core_of(handle);
  const char *desc = reinterpret_cast<const char *>(note->descdata);
  core->program_name = _oxl_elf_core_copy_string(handle, desc + l.program, 16);
  core->command_line = _oxl_elf_core_copy_string(handle, desc + l.command, 80);
}

bool elf_read_core_owner_thread_status(oxl *handle, elf_note_record *note, const owner_thread_layout &l) {
  elf_core_info *core = core_of(handle);
  char name[16];
  std::snprintf(name, sizeof name, "%s/%i", ".reg2", core->thread_id);
  core->thread_id = static_cast<std::int32_t>(word32(handle, note, 4));
  core->signal_number = static_cast<std::int32_t>(handle->xvec->get_u16(note->descdata + 12));
  // An existing plain ".reg" is only resized; otherwise the numbered and the plain section are
  // both made from this note.
  if (asection *reg = oxl_find_section(handle, ".reg")) {
    reg->size = l.reg_size;
  } else if (!_oxl_elf_core_add_register_section(handle, ".reg", l.reg_size,
                                                 note->descpos + static_cast<file_ptr>(l.reg_at))) {
    return false;
  }
  if (asection *fp = oxl_find_section(handle, name)) {
    fp->size = l.fp_size;
    fp->filepos = note->descpos + static_cast<file_ptr>(l.fp_at);
    fp->alignment_power = 2;
    return true;
  }
  return _oxl_elf_core_add_register_section(handle, ".reg2", l.fp_size, note->descpos + static_cast<file_ptr>(l.fp_at));
}

}  // namespace

// Makes a numbered section for the current thread and, if none exists yet, a plain one over the
// same bytes. With thread 71 and then 72, ".reg" yields ".reg/71", ".reg" and ".reg/72", and the
// plain one stays with thread 71.
bool _oxl_elf_core_add_register_section(oxl *handle, const char *name, std::size_t size, file_ptr filepos) {
  const elf_core_info *core = core_of(handle);
  // Zero means that no thread id has been read, and the process id stands in for it.
  int thread = core->thread_id != 0 ? core->thread_id : core->process_id;
  char buf[100];
  std::snprintf(buf, sizeof buf, "%s/%d", name, thread);
  char *numbered = copy_to_handle(handle, buf);
  if (numbered == nullptr) return false;
  asection *sec = oxl_make_section_always_with_flags(handle, numbered, SEC_FILE_CONTENTS);
  if (sec == nullptr) return false;
  sec->size = size;
  sec->filepos = filepos;
  // The alignment is a power of two, so 2 means 4 bytes.
  sec->alignment_power = 2;
  if (oxl_find_section(handle, name) == nullptr) {
    asection *plain = oxl_make_new_section_with_flags(handle, name, SEC_FILE_CONTENTS);
    if (plain == nullptr) return false;
    plain->size = size;
    plain->filepos = filepos;
    plain->alignment_power = 2;
  }
  return true;
}

// Gives a section a second name with the same extent in the file. An existing section of that name
// is left as it is and counts as success, so the first caller decides what the name refers to.
bool _oxl_elf_core_alias_section(oxl *handle, const char *name, asection *sec) {
  if (oxl_find_section(handle, name) != nullptr) return true;
  asection *alias = oxl_make_new_section_with_flags(handle, name, sec->flags);
  if (alias == nullptr) return false;
  alias->size = sec->size;
  alias->filepos = sec->filepos;
  alias->alignment_power = sec->alignment_power;
  return true;
}

// Stops at the first NUL or at max_length, whichever comes first, and adds its own NUL. A full
// 16-byte field without one therefore needs 17 bytes. Returns null when memory runs out.
char *_oxl_elf_core_copy_string(oxl *handle, const char *bytes, std::size_t max_length) {
  std::size_t len = strnlen(bytes, max_length);
  auto *copy = static_cast<char *>(oxl_handle_alloc(handle, len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, bytes, len);
  copy[len] = '\0';
  return copy;
}

// SKIP is the length of a size word before the vector, or 0 when there is none. With 324 bytes and
// a skip of 4 the section covers 320 bytes from descpos + 4.
bool _oxl_elf_core_make_auxv_section(oxl *handle, elf_note_record *note, std::uint64_t skip) {
  // A descriptor shorter than its leading size word has no vector; a wrapped
  // size would describe most of the address space.
  if (note->descsz < skip) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  asection *sec = oxl_make_section_always_with_flags(handle, ".auxv", SEC_FILE_CONTENTS);
  if (sec == nullptr) return false;
  sec->size = note->descsz - skip;
  sec->filepos = note->descpos + static_cast<file_ptr>(skip);
  // Aligns to the word of the handle: 32 bits give 2, or 4 bytes, and 64 bits give 3, or 8 bytes.
  sec->alignment_power = oxl_handle_word_bits(handle) / 32 + 1;
  return true;
}

// The types in the switch go to code of their own; the rest are looked up in the table, and a type
// found in neither is passed over.
bool elf_read_core_note(oxl *handle, elf_note_record *note) {
  const elf_backend_data *bed = elf_backend_of(handle);
  switch (note->type) {
    case 1:
      // What the hook makes of the note is not looked at, so it cannot end the reading.
      if (bed->core_status_note != nullptr) bed->core_status_note(handle, note);
      return true;
    case 3:
    case 13:
      if (bed->core_process_note != nullptr) bed->core_process_note(handle, note);
      return true;
    case 6:
      return _oxl_elf_core_make_auxv_section(handle, note, 0);
    case 18:
      return read_win32pstatus(handle, note);
    default:
      break;
  }
  for (const register_note &row : kRegisterNotes) {
    if (row.type != note->type) continue;
    // The search ends at the first row of the type even when the owner differs. That works because
    // no type appears twice; a second row for the same type under another owner would not be
    // reached.
    if (row.owner == note_owner::linux && !owner_is(note, "LINUX", 6)) return true;
    if (row.owner == note_owner::gdb && !owner_is(note, "GDB", 4)) return true;
    return whole_descriptor(handle, row.name, note);
  }
  return true;
}

// A descriptor size that matches no layout is not an error: the fields are left alone and the note
// still reaches the general reader.
bool elf_read_core_owner_note(oxl *handle, elf_note_record *note) {
  const std::uint32_t type = static_cast<std::uint32_t>(note->type);
  if (type == 1) {
    for (const owner_status_layout &l : kStatusLayouts)
      if (note->descsz == l.descsz) {
        if (!read_owner_status(handle, note, l)) return false;
        break;
      }
  } else if (type == 3 || type == 13) {
    for (const owner_info_layout &l : kInfoLayouts)
      if (note->descsz == l.descsz) {
        elf_read_core_owner_process_info(handle, note, l);
        break;
      }
  } else if (type == 16) {
    for (const owner_thread_layout &l : kThreadLayouts)
      if (note->descsz == l.descsz) {
        if (!elf_read_core_owner_thread_status(handle, note, l)) return false;
        break;
      }
  } else if (type == 17 && (note->descsz == 128 || note->descsz == 152)) {
    // These two sizes carry nothing that is kept except the thread id, which names the register
    // sections made afterwards.
    core_of(handle)->thread_id = static_cast<std::int32_t>(word32(handle, note, 4));
  }
  // Runs after a matched layout too, so status and process notes also reach the backend's hooks.
  return elf_read_core_note(handle, note);
}
