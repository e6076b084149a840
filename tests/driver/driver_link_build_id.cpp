// --build-id: the note that names one build of a program.  Before sections
// are placed, the link gets a ".note.gnu.build-id" section (in the first
// ELF input, copied to the output as that input's sections are) whose
// descriptor is zero;
// as the held output is closed, the descriptor is written into its image
// just before the file is: the SHA-1 of the whole file (descriptor still
// zero), 16 random bytes for "uuid", or the bytes of a "0x" hexadecimal
// string.  The file is written once and not read back.
#include <array>
#include <cstring>
#include <random>

#include "objlib/elf/elf_support.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"
#include "tests/driver/driver_sha1.h"

namespace {

constexpr std::size_t kNoteHeaderSize = 16;   // namesz, descsz, type, "GNU\0"
constexpr std::uint32_t kNoteTypeBuildId = 3;
constexpr std::size_t kSha1Size = sha1_hash::digest_size;
constexpr std::size_t kUuidSize = 16;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_word(const link_state &state, oxl_byte *at, std::uint32_t value) {
  state.output->xvec->put_32(value, at);
}

}  // namespace

bool link_build_id_style_valid(const std::string &style, std::size_t *descriptor_size) {
  if (style == "sha1") return *descriptor_size = kSha1Size, true;
  if (style == "uuid") return *descriptor_size = kUuidSize, true;
  if (style.size() <= 2 || style.compare(0, 2, "0x") != 0 || style.size() % 2 != 0) return false;
  for (std::size_t i = 2; i < style.size(); i++)
    if (hex_digit(style[i]) < 0) return false;
  *descriptor_size = (style.size() - 2) / 2;
  return true;
}

bool link_make_build_id_section(link_state &state) {
  const std::string &style = state.options->build_id;
  if (style.empty() || state.info.output_kind == OXL_OUTPUT_RELOCATABLE ||
      state.output->xvec->flavour != OXL_FLAVOUR_ELF)
    return true;
  oxl *owner = nullptr;
  for (oxl *input = state.info.input_handles; input != nullptr && owner == nullptr; input = input->link_next)
    if (input->xvec->flavour == OXL_FLAVOUR_ELF && (input->flags & OXL_FILE_DYNAMIC) == 0) owner = input;
  std::size_t descriptor_size = 0;
  if (owner == nullptr || !link_build_id_style_valid(style, &descriptor_size)) return true;
  const std::size_t size = kNoteHeaderSize + ((descriptor_size + 3) & ~std::size_t{3});
  asection *sec = oxl_make_new_section_with_flags(
      owner, ".note.gnu.build-id",
      SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_FILE_CONTENTS | SEC_CONTENTS_IN_MEMORY | SEC_NOT_WRITABLE);
  auto *contents = sec != nullptr ? static_cast<oxl_byte *>(oxl_handle_alloc(owner, size)) : nullptr;
  if (contents == nullptr) {
    driver_library_error(link_handle_name(owner).c_str());
    return false;
  }
  std::memset(contents, 0, size);
  put_word(state, contents, 4);
  put_word(state, contents + 4, static_cast<std::uint32_t>(descriptor_size));
  put_word(state, contents + 8, kNoteTypeBuildId);
  std::memcpy(contents + 12, "GNU", 4);
  sec->contents = contents;
  sec->size = size;
  sec->alignment_power = 2;
  if (elf_section_private *data = elf_section_data(sec)) data->own_header.sh_type = SHT_NOTE;
  state.build_id_note = sec;
  return true;
}

void link_type_build_id_output(link_state &state) {
  // The output section takes the input's type only when their flags agree,
  // and a section whose contents live in memory carries a flag an output
  // section never does.
  asection *note = state.build_id_note;
  if (note == nullptr || note->output_section == nullptr || note->output_section == oxl_abs_section_ptr) return;
  if (elf_section_private *data = elf_section_data(note->output_section)) data->own_header.sh_type = SHT_NOTE;
}

namespace {

// The held output's finisher: the descriptor goes into the image, which is
// the file as it will be written, its descriptor still zero.
bool write_build_id(oxl_byte *bytes, oxl_size_type size, void *context) {
  link_state &state = *static_cast<link_state *>(context);
  const std::string &style = state.options->build_id;
  std::size_t descriptor_size = 0;
  if (!link_build_id_style_valid(style, &descriptor_size)) return true;
  const std::uint64_t at = static_cast<std::uint64_t>(state.build_id_position) + kNoteHeaderSize;
  if (state.build_id_position < 0 || at > size || descriptor_size > size - at) {
    driver_error(state.options->output.c_str(), "cannot write the build-id");
    state.build_id_failed = true;
    return false;
  }
  oxl_byte *descriptor = bytes + at;
  if (style == "sha1") {
    sha1_hash hash;
    hash.update(bytes, size);
    const auto digest = hash.finish();
    std::memcpy(descriptor, digest.data(), digest.size());
  } else if (style == "uuid") {
    std::random_device random;
    for (std::size_t i = 0; i < descriptor_size; i++) descriptor[i] = static_cast<oxl_byte>(random());
    descriptor[6] = static_cast<oxl_byte>((descriptor[6] & 0x0f) | 0x40);   // version 4
    descriptor[8] = static_cast<oxl_byte>((descriptor[8] & 0x3f) | 0x80);   // RFC 4122 variant
  } else {
    for (std::size_t i = 0; i < descriptor_size; i++)
      descriptor[i] = static_cast<oxl_byte>(hex_digit(style[2 + 2 * i]) << 4 | hex_digit(style[3 + 2 * i]));
  }
  return true;
}

}  // namespace

bool link_hold_build_id(link_state &state, file_ptr note_position) {
  if (state.build_id_note == nullptr) return true;
  state.build_id_position = note_position;
  if (oxl_finish_held_output_with(state.output, write_build_id, &state)) return true;
  driver_library_error(state.options->output.c_str());
  return false;
}
