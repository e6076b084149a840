// ARM architecture records, processor names, the "arch: " note and the
// ARM special ("$") symbol names.
#include "objlib/arm/arm_arch.h"

#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// The ARM records in list order: ARCH(position, printable name, machine,
// default).  Machine 11 has no record.
#define ARM_ARCH_LIST(ARCH) \
  ARCH(0, "arm", 0, true) \
  ARCH(1, "armv2", 1, false) \
  ARCH(2, "armv2a", 2, false) \
  ARCH(3, "armv3", 3, false) \
  ARCH(4, "armv3m", 4, false) \
  ARCH(5, "armv4", 5, false) \
  ARCH(6, "armv4t", 6, false) \
  ARCH(7, "armv5", 7, false) \
  ARCH(8, "armv5t", 8, false) \
  ARCH(9, "armv5te", 9, false) \
  ARCH(10, "xscale", 10, false) \
  ARCH(11, "iwmmxt", 12, false) \
  ARCH(12, "iwmmxt2", 13, false) \
  ARCH(13, "armv5tej", 14, false) \
  ARCH(14, "armv6", 15, false) \
  ARCH(15, "armv6kz", 16, false) \
  ARCH(16, "armv6t2", 17, false) \
  ARCH(17, "armv6k", 18, false) \
  ARCH(18, "armv7", 19, false) \
  ARCH(19, "armv6-m", 20, false) \
  ARCH(20, "armv6s-m", 21, false) \
  ARCH(21, "armv7e-m", 22, false) \
  ARCH(22, "armv8-a", 23, false) \
  ARCH(23, "armv8-r", 24, false) \
  ARCH(24, "armv8-m.base", 25, false) \
  ARCH(25, "armv8-m.main", 26, false) \
  ARCH(26, "armv8.1-m.main", 27, false) \
  ARCH(27, "armv9-a", 28, false) \
  ARCH(28, "arm_any", 0, false)

struct cpu_name_row {
  const char *name;
  unsigned machine;
};

// Processor names a "arm:" prefixed or bare name may use, by machine.
constexpr cpu_name_row arm_cpu_name_table[] = {
  {"arm_any", 0},
  {"arm2", 1},
  {"arm250", 2}, {"arm3", 2},
  {"arm6", 3}, {"arm60", 3}, {"arm600", 3}, {"arm610", 3}, {"arm620", 3}, {"arm7", 3},
  {"arm70", 3}, {"arm700", 3}, {"arm700i", 3}, {"arm710", 3}, {"arm7100", 3},
  {"arm710c", 3}, {"arm720", 3}, {"arm7500", 3}, {"arm7500fe", 3}, {"arm7d", 3},
  {"arm7di", 3},
  {"arm7dm", 4}, {"arm7dmi", 4}, {"arm7m", 4},
  {"arm8", 5}, {"arm810", 5}, {"arm9", 5}, {"fa526", 5}, {"fa626", 5}, {"sa1", 5},
  {"strongarm", 5}, {"strongarm1", 5}, {"strongarm110", 5}, {"strongarm1100", 5},
  {"strongarm1110", 5},
  {"arm710t", 6}, {"arm720t", 6}, {"arm740t", 6}, {"arm7t", 6}, {"arm7tdmi", 6},
  {"arm7tdmi-s", 6}, {"arm920", 6}, {"arm920t", 6}, {"arm922t", 6}, {"arm940t", 6},
  {"arm9tdmi", 6}, {"ep9312", 6},
  {"arm1020t", 8}, {"arm10t", 8}, {"arm10tdmi", 8},
  {"arm946e", 9}, {"arm946e-r0", 9}, {"arm946e-s", 9}, {"arm966e", 9}, {"arm966e-r0", 9},
  {"arm966e-s", 9}, {"arm968e-s", 9}, {"arm9e", 9}, {"arm9e-r0", 9}, {"arm1020", 9},
  {"arm1020e", 9}, {"arm1022e", 9}, {"arm10e", 9}, {"fa606te", 9}, {"fa616te", 9},
  {"fa626te", 9}, {"fa726te", 9}, {"fmp626", 9},
  {"i80200", 10}, {"xscale", 10},
  {"iwmmxt", 12},
  {"iwmmxt2", 13},
  {"arm926ej", 14}, {"arm926ejs", 14}, {"arm926ej-s", 14}, {"arm1026ejs", 14},
  {"arm1026ej-s", 14},
  {"arm1136j-s", 15}, {"arm1136js", 15}, {"arm1136jf-s", 15}, {"arm1136jfs", 15},
  {"arm1176jz-s", 16}, {"arm1176jzf-s", 16},
  {"arm1156t2-s", 17}, {"arm1156t2f-s", 17},
  {"mpcore", 18}, {"mpcorenovfp", 18},
  {"cortex-a5", 19}, {"cortex-a7", 19}, {"cortex-a8", 19}, {"cortex-a9", 19},
  {"cortex-a12", 19}, {"cortex-a15", 19}, {"cortex-a17", 19}, {"cortex-m3", 19},
  {"cortex-r4", 19}, {"cortex-r4f", 19}, {"cortex-r5", 19}, {"cortex-r7", 19},
  {"cortex-r8", 19}, {"marvell-pj4", 19}, {"marvell-whitney", 19},
  {"cortex-m0", 21}, {"cortex-m0plus", 21}, {"cortex-m1", 21},
  {"cortex-m4", 22}, {"cortex-m7", 22},
  {"cortex-a32", 23}, {"cortex-a35", 23}, {"cortex-a53", 23}, {"cortex-a55", 23},
  {"cortex-a57", 23}, {"cortex-a72", 23}, {"cortex-a73", 23}, {"cortex-a75", 23},
  {"cortex-a76", 23}, {"cortex-a76ae", 23}, {"cortex-a77", 23}, {"cortex-a78", 23},
  {"cortex-a78ae", 23}, {"cortex-a78c", 23}, {"cortex-x1", 23}, {"cortex-x1c", 23},
  {"exynos-m1", 23}, {"xgene1", 23}, {"xgene2", 23},
  {"cortex-r52", 24}, {"cortex-r52plus", 24},
  {"cortex-m23", 25},
  {"cortex-m33", 26}, {"cortex-m35p", 26},
  {"cortex-a710", 28},
};
static_assert(std::size(arm_cpu_name_table) == 132);

// Names an "arch: " note may carry.
constexpr cpu_name_row arm_arch_note_table[] = {
  {"armv2", 1}, {"armv2a", 2}, {"armv3", 3}, {"armv3M", 4}, {"armv4", 5},
  {"armv4t", 6}, {"armv5", 7}, {"armv5t", 8}, {"armv5te", 9}, {"XScale", 10},
  {"ep9312", 6}, {"iWMMXt", 12}, {"iWMMXt2", 13}, {"arm_any", 0},
};

// The note's fixed part: name size, description size, type, then the
// 8-byte name "arch: " padded with NULs.
constexpr std::uint64_t kNoteHeaderSize = 12;
constexpr std::uint64_t kNoteNameSize = 8;
constexpr char kNoteName[] = "arch: ";

} // namespace

// Each record points at the next; the last one ends the list.
#define ARM_ARCH_ROW(position, printable, machine, is_default)                     \
  {32, 32, 8, OXL_ARCH_ARM, machine, "arm", printable, 4, is_default,              \
   oxl_arm_arch_compatible, oxl_arm_arch_matches_name, oxl_arch_zero_fill,         \
   (position) + 1 < ARM_ARCH_ROW_COUNT ? &arm_arch_rows[(position) + 1] : nullptr, 0},

const oxl_arch_descriptor arm_arch_rows[ARM_ARCH_ROW_COUNT] = {
  ARM_ARCH_LIST(ARM_ARCH_ROW)
};

#undef ARM_ARCH_ROW

static_assert(sizeof arm_arch_rows / sizeof arm_arch_rows[0] == ARM_ARCH_ROW_COUNT);

const oxl_arch_descriptor *
oxl_arm_arch_compatible(const oxl_arch_descriptor *a, const oxl_arch_descriptor *b)
{
  if (a->arch != b->arch)
    return nullptr;
  if (a->mach == b->mach)
    return a;
  // The generic record gives way to any particular machine.
  if (a->is_default)
    return b;
  if (b->is_default)
    return a;
  return a->mach >= b->mach ? a : b;
}

long
arm_cpu_machine(const char *name)
{
  for (const cpu_name_row &row : arm_cpu_name_table)
    if (strcasecmp(row.name, name) == 0)
      return static_cast<long>(row.machine);
  return -1;
}

bool
oxl_arm_arch_matches_name(const oxl_arch_descriptor *record, const char *name)
{
  if (strcasecmp(name, record->printable_name) == 0)
    return true;

  // "arm:cortex-a9", "ar:cortex-a9" and ":cortex-a9" name a processor; any
  // other prefix before the colon names some other architecture.
  if (const char *colon = std::strchr(name, ':')) {
    const std::size_t prefix = static_cast<std::size_t>(colon - name);
    if (prefix > 3 || strncasecmp(name, "arm", prefix) != 0)
      return false;
    name = colon + 1;
  }

  const long machine = arm_cpu_machine(name);
  if (machine >= 0 && static_cast<std::uint64_t>(machine) == record->mach)
    return true;

  return strcasecmp(name, "arm") == 0 && record->is_default;
}

bool
oxl_arm_special_symbol_test(const char *name, unsigned kinds)
{
  if (name == nullptr || name[0] != '$')
    return false;
  unsigned kind;
  switch (name[1]) {
  case 'a': case 'd': case 't':
    kind = ARM_SPECIAL_SYM_MAPPING;
    break;
  case 'f': case 'm': case 'p':
    kind = ARM_SPECIAL_SYM_TAGGING;
    break;
  default:
    if (name[1] < 'a' || name[1] > 'z')
      return false;
    kind = ARM_SPECIAL_SYM_OTHER;
    break;
  }
  return (kinds & kind) != 0 && (name[2] == '\0' || name[2] == '.');
}

std::uint64_t
arm_machine_of_note_name(const char *name, std::uint64_t length)
{
  const std::string_view text(name, length);
  for (const cpu_name_row &row : arm_arch_note_table)
    if (text == row.name)
      return row.machine;
  return 0;
}

const char *
arm_note_name_of_machine(std::uint64_t machine)
{
  for (const cpu_name_row &row : arm_arch_note_table) {
    // "ep9312" and "arm_any" are accepted when read but never written.
    if (row.machine == machine && machine != 0 && std::strcmp(row.name, "ep9312") != 0)
      return row.name;
  }
  return "unknown";
}

bool
oxl_arm_adopt_input_machine(oxl *ihandle, oxl *ohandle)
{
  const std::uint64_t in_mach = oxl_handle_mach(ihandle);
  const std::uint64_t out_mach = oxl_handle_mach(ohandle);
  if (in_mach != 0 && out_mach != 0 && out_mach >= in_mach)
    return true;
  // An input of unknown machine makes the output's unknown as well; the
  // answer of the slot does not matter to the flags merge.
  ohandle->xvec->set_architecture(ohandle, OXL_ARCH_ARM, in_mach);
  return true;
}

namespace {

// One "arch: " note as it lies in a section's contents.
struct arch_note_view {
  std::uint64_t desc_offset;
  std::uint64_t desc_size;
  std::uint64_t name_length;   // of the description's text, up to its NUL
};

// Checks the note at the head of `contents`; sizes are summed in 64 bits so
// that a description size near 2^32 cannot wrap past the section's end.
bool
view_arch_note(const oxl *handle, const oxl_byte *contents, std::uint64_t size, arch_note_view *view)
{
  if (size < kNoteHeaderSize)
    return false;
  const std::uint64_t namesz = handle->xvec->get_u32(contents);
  const std::uint64_t descsz = handle->xvec->get_u32(contents + 4);
  if (namesz != kNoteNameSize)
    return false;
  if (kNoteHeaderSize + namesz + descsz > size)
    return false;
  if (std::memcmp(contents + kNoteHeaderSize, kNoteName, sizeof kNoteName) != 0)
    return false;
  view->desc_offset = kNoteHeaderSize + namesz;
  view->desc_size = descsz;
  const void *nul = std::memchr(contents + view->desc_offset, 0, descsz);
  view->name_length = nul != nullptr
      ? static_cast<std::uint64_t>(static_cast<const oxl_byte *>(nul) - (contents + view->desc_offset))
      : descsz;
  return true;
}

struct heap_buffer {
  oxl_byte *data = nullptr;
  ~heap_buffer() { std::free(data); }
};

} // namespace

std::uint64_t
oxl_arm_machine_from_note(oxl *handle, const char *section_name)
{
  asection *sec = oxl_find_section(handle, section_name);
  if (sec == nullptr || (sec->flags & SEC_FILE_CONTENTS) == 0 || sec->size == 0)
    return 0;
  heap_buffer buf;
  if (!oxl_malloc_and_get_section(handle, sec, &buf.data))
    return 0;
  arch_note_view view;
  if (!view_arch_note(handle, buf.data, sec->size, &view))
    return 0;
  return arm_machine_of_note_name(reinterpret_cast<const char *>(buf.data + view.desc_offset),
                                  view.name_length);
}

bool
oxl_arm_refresh_arch_note(oxl *handle, const char *section_name)
{
  asection *sec = oxl_find_section(handle, section_name);
  if (sec == nullptr || (sec->flags & SEC_FILE_CONTENTS) == 0)
    return true;
  if (sec->size == 0)
    return false;
  heap_buffer buf;
  if (!oxl_malloc_and_get_section(handle, sec, &buf.data))
    return false;
  arch_note_view view;
  if (!view_arch_note(handle, buf.data, sec->size, &view))
    return false;

  const char *name = arm_note_name_of_machine(oxl_handle_mach(handle));
  const std::uint64_t length = std::strlen(name);
  const char *old_text = reinterpret_cast<const char *>(buf.data + view.desc_offset);
  if (std::string_view(old_text, view.name_length) == name)
    return true;

  bool stored;
  if (length + 1 <= view.desc_size) {
    // The new name fits the old description: overwrite it, NUL-filling the
    // rest so no trace of the longer old name remains.
    std::memset(buf.data + view.desc_offset, 0, view.desc_size);
    std::memcpy(buf.data + view.desc_offset, name, length);
    stored = oxl_store_section_contents(handle, sec, buf.data, 0, sec->size);
  } else {
    // A longer name gets a rebuilt note with a description that holds it
    // (padded to a word); writing it in place would run past the
    // description into whatever follows.  The section grows to match.
    const std::uint64_t desc_size = length + 1;
    const std::uint64_t padded = (desc_size + 3) & ~std::uint64_t{3};
    const std::uint64_t new_size = kNoteHeaderSize + kNoteNameSize + padded;
    heap_buffer rebuilt;
    rebuilt.data = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(new_size));
    if (rebuilt.data == nullptr)
      return false;
    std::memcpy(rebuilt.data, buf.data, kNoteHeaderSize + kNoteNameSize);
    handle->xvec->put_32(desc_size, rebuilt.data + 4);
    std::memcpy(rebuilt.data + kNoteHeaderSize + kNoteNameSize, name, length);
    const oxl_size_type old_size = sec->size;
    stored = oxl_assign_section_size(sec, new_size)
             && oxl_store_section_contents(handle, sec, rebuilt.data, 0, new_size);
    if (!stored)
      sec->size = old_size;
  }
  if (!stored) {
    _oxl_emit_message("warning: unable to update contents of %s section in %pB",
                      section_name, handle);
    return false;
  }
  return true;
}
