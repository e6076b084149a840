// Core-file notes of ARM processes: the NT_PRSTATUS and NT_PRPSINFO
// readers, the writer of both, and the ARM section flag known by name.
#include <cstring>

#include "objlib/arm/elf32_arm.h"
#include "objlib/elf/elf_core.h"

namespace {

// NT_PRSTATUS: 148 bytes, of which these fields matter here.
constexpr std::uint64_t kStatusSize = 148;
constexpr std::size_t kStatusSignal = 12;    // 16 bits
constexpr std::size_t kStatusPid = 24;       // 32 bits
constexpr std::size_t kStatusRegs = 72;
// Room for 18 registers of 4 bytes. The block ends at byte 144 of 148, which the assertion checks.
constexpr std::size_t kStatusRegsSize = 72;
static_assert(kStatusRegs + kStatusRegsSize <= kStatusSize);

// NT_PRPSINFO: 124 bytes.
constexpr std::uint64_t kProcessSize = 124;
constexpr std::size_t kProcessPid = 12;      // 32 bits
constexpr std::size_t kProcessName = 28;
constexpr std::size_t kProcessNameSize = 16;
constexpr std::size_t kProcessArgs = 44;
constexpr std::size_t kProcessArgsSize = 80;
// The arguments end exactly at 44 + 80 = 124, so neither size can grow alone.
static_assert(kProcessArgs + kProcessArgsSize <= kProcessSize);

constexpr int NT_PRSTATUS = 1;
constexpr int NT_PRPSINFO = 3;

// Copies at most `size` bytes of `text` into a zeroed field, without a
// terminator when the text fills it.
void
put_bounded_text(unsigned char *field, std::size_t size, const char *text)
{
  // A null text leaves the field zero.
  if (text != nullptr)
    std::memcpy(field, text, strnlen(text, size));
}

} // namespace

// Takes the signal and thread from the note and exposes its registers as section ".reg".
bool
elf32_arm_read_status_note(oxl *handle, elf_note_record *note)
{
  elf_core_info *core = oxl_elf_data(handle)->core_info;
  // The exact size check is what keeps the fixed offsets inside the note. A note of another size
  // is refused before anything in core is changed.
  if (note->descsz != kStatusSize || note->descdata == nullptr || core == nullptr)
    return false;
  core->signal_number = static_cast<std::int32_t>(handle->xvec->get_u16(note->descdata + kStatusSignal));
  core->thread_id = static_cast<std::int32_t>(handle->xvec->get_u32(note->descdata + kStatusPid));
  // The section is given a file position, not the bytes: a note at 0x200 puts the registers at
  // 0x248.
  return _oxl_elf_core_add_register_section(handle, ".reg", kStatusRegsSize,
                                            note->descpos + static_cast<file_ptr>(kStatusRegs));
}

bool
elf32_arm_read_process_note(oxl *handle, elf_note_record *note)
{
  elf_core_info *core = oxl_elf_data(handle)->core_info;
  if (note->descsz != kProcessSize || note->descdata == nullptr || core == nullptr)
    return false;
  const unsigned char *desc = note->descdata;
  core->process_id = static_cast<std::int32_t>(handle->xvec->get_u32(desc + kProcessPid));
  // The size limit matters, since a name or argument text that fills its field has no terminator.
  core->program_name = _oxl_elf_core_copy_string(
      handle, reinterpret_cast<const char *>(desc + kProcessName), kProcessNameSize);
  core->command_line = _oxl_elf_core_copy_string(
      handle, reinterpret_cast<const char *>(desc + kProcessArgs), kProcessArgsSize);

  // Some kernels leave a blank after the last argument.
  if (char *command = core->command_line) {
    const std::size_t length = std::strlen(command);
    // The length test guards the index for an empty string. One blank is removed, so "ls -l "
    // becomes "ls -l".
    if (length > 0 && command[length - 1] == ' ')
      command[length - 1] = '\0';
  }
  return true;
}

// The arguments after note_type depend on it: two strings for NT_PRPSINFO; a long pid, an int
// signal and a register pointer for NT_PRSTATUS. Callers must pass exactly these types in this
// order. Other types return null and leave buf alone.
char *
elf32_arm_write_core_note(oxl *handle, char *buf, int *bufsiz, int note_type, ...)
{
  va_list ap;
  va_start(ap, note_type);
  char *result = nullptr;
  switch (note_type) {
  case NT_PRPSINFO: {
    unsigned char data[kProcessSize] = {};
    const char *program = va_arg(ap, const char *);
    const char *args = va_arg(ap, const char *);
    put_bounded_text(data + kProcessName, kProcessNameSize, program);
    put_bounded_text(data + kProcessArgs, kProcessArgsSize, args);
    result = elf_note_append(handle, buf, bufsiz, "CORE", note_type, data, sizeof data);
    break;
  }
  case NT_PRSTATUS: {
    // Zeroed so that fields not set below hold no stack contents.
    unsigned char data[kStatusSize] = {};
    const long pid = va_arg(ap, long);
    const int signal = va_arg(ap, int);
    const void *regs = va_arg(ap, const void *);
    handle->xvec->put_32(static_cast<std::uint64_t>(pid), data + kStatusPid);
    handle->xvec->put_16(static_cast<std::uint64_t>(signal), data + kStatusSignal);
    // Copied byte for byte, so regs must point to 72 bytes already in the target's byte order.
    // Null leaves the registers zero.
    if (regs != nullptr)
      std::memcpy(data + kStatusRegs, regs, kStatusRegsSize);
    result = elf_note_append(handle, buf, bufsiz, "CORE", note_type, data, sizeof data);
    break;
  }
  default:
    break;
  }
  // The cases break instead of returning so that each path reaches this call.
  va_end(ap);
  return result;
}

bool
elf32_arm_section_flag_value(const char *name, flagword *flags)
{
  *flags = std::strcmp(name, "SHF_ARM_PURECODE") == 0 ? static_cast<flagword>(SHF_ARM_PURECODE) : 0;
  // An unknown name gives zero flags and false. The comparison is exact, including case.
  return *flags != 0;
}
