// Recognising 32-bit ELF core files, answering the core queries, matching
// a core against its program, and finding the build-id of the program whose
// image a core holds.

#include <cstdio>
#include <cstring>

#include "objlib/elf/elf_core.h"

namespace {

// Decides whether a handle holds a 32-bit ELF core and, if it does, fills the per-file record with
// the file header, the program headers and the sections made from them. The queries then read the
// core record hanging off that data, and answer with null or zero when there is none. Program
// matching trusts equal build-ids first and falls back on the recorded program name. The build-id
// search treats an offset in the core as the start of another ELF image and feeds its note
// segments to the note reader, which leaves its result in handle->build_id.
constexpr unsigned kEhdrSize = 52;
constexpr unsigned kShdrSize = 40;
constexpr unsigned kPhdrSize = 32;
// At 32 bytes a header, this many segments take 0x7fffffe0 bytes, so the table size stays below 2
// GiB.
constexpr std::uint64_t kMaxSegments = 0x3ffffff;

oxl_cleanup reject() {
  oxl_set_error(OXL_E_WRONG_FORMAT);
  return nullptr;
}

bool read_exact(oxl *handle, void *buf, oxl_size_type count) {
  return oxl_read_bytes(buf, count, handle) == static_cast<file_ptr>(count);
}

bool has_elf_magic(const unsigned char *h) { return h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F'; }

// The header's byte order must be the vector's.
bool byte_order_fits(const oxl_target_ops *vec, unsigned char data) {
  if (data == ELFDATA2LSB) return vec->header_byteorder == OXL_ENDIAN_LITTLE;
  if (data == ELFDATA2MSB) return vec->header_byteorder == OXL_ENDIAN_BIG;
  return false;
}

// The kind is tested before elf_data is used, so a handle that is not a core gives null instead of
// a misread record.
elf_core_info *core_info_of(oxl *handle) {
  if (oxl_handle_kind(handle) != OXL_KIND_CORE || handle->format_data == nullptr) return nullptr;
  return elf_data(handle)->core_info;
}

}  // namespace

oxl_cleanup oxl_elf32_recognize_core(oxl *handle) {
  unsigned char ehdr[kEhdrSize];
  if (!read_exact(handle, ehdr, sizeof ehdr)) {
    // A failed system call keeps its own error; a file that is merely too short is reported as the
    // wrong format.
    if (oxl_last_error() == OXL_E_SYSCALL) return nullptr;
    return reject();
  }
  if (!has_elf_magic(ehdr) || ehdr[EI_CLASS] != ELFCLASS32) return reject();
  const oxl_target_ops *vec = handle->xvec;
  if (!byte_order_fits(vec, ehdr[EI_DATA])) return reject();

  // This must run before elf_data is used, since it creates the record that the header is read
  // into.
  if (!vec->init_format_data[OXL_KIND_CORE](handle)) return nullptr;
  elf_file_data *data = elf_data(handle);
  const elf_backend_data *bed = elf_backend_of(handle);
  elf_file_header *h = &data->header;
  elf32_read_file_header(handle, ehdr, h);

  // Alternates count only when nonzero; otherwise a header with machine 0 would match a back end
  // that has no alternate.
  const bool machine_fits = h->machine == bed->e_machine_value ||
                            (bed->e_machine_alt_1 != 0 && h->machine == bed->e_machine_alt_1) ||
                            (bed->e_machine_alt_2 != 0 && h->machine == bed->e_machine_alt_2);
  // A back end whose machine value is 0 takes a core of any machine.
  if (!machine_fits && bed->e_machine_value != 0) return reject();
  if (bed->e_machine_value != 0 && bed->ei_osabi_value != 0 && bed->ei_osabi_value != ehdr[EI_OSABI])
    return reject();
  // The table is read in strides of kPhdrSize, so another entry size cannot be accepted.
  if (h->phoff == 0 || h->type != ET_CORE || h->phentsize != kPhdrSize) return reject();

  // A count too large for the header lives in section header 0.
  if (h->shoff != 0 && h->phnum == 0xffff) {
    if (h->shoff < kEhdrSize) return reject();
    unsigned char raw[kShdrSize];
    if (oxl_move_to(handle, static_cast<file_ptr>(h->shoff), SEEK_SET) != 0 || !read_exact(handle, raw, sizeof raw))
      return nullptr;
    Elf_Internal_Shdr first{};
    elf32_shdr_from_external(handle, raw, &first);
    // A zero sh_info leaves the count at 0xffff.
    if (first.sh_info != 0) h->phnum = first.sh_info;
  }

  // The last header must be in the file before the table is allocated.
  if (h->phnum > 1) {
    if (h->phnum > kMaxSegments) return reject();
    // With phoff 52 and three segments, the last header starts at 52 + 2 * 32 = 116.
    std::uint64_t last = h->phoff + static_cast<std::uint64_t>(h->phnum - 1) * kPhdrSize;
    if (last <= h->phoff) return reject();
    unsigned char raw[kPhdrSize];
    if (oxl_move_to(handle, static_cast<file_ptr>(last), SEEK_SET) != 0 || !read_exact(handle, raw, sizeof raw))
      return nullptr;
  }

  // The probes above moved the file position, so the sequential reads below need this seek.
  if (oxl_move_to(handle, static_cast<file_ptr>(h->phoff), SEEK_SET) != 0) return reject();
  // Room for one entry is taken even when the count is 0, so the request is never for zero bytes.
  auto *phdrs = static_cast<elf_segment_header *>(
      oxl_handle_alloc_zeroed(handle, sizeof(elf_segment_header) * (h->phnum == 0 ? 1 : h->phnum)));
  if (phdrs == nullptr) return nullptr;
  data->program_headers = phdrs;
  for (std::uint32_t i = 0; i < h->phnum; i++) {
    unsigned char raw[kPhdrSize];
    if (!read_exact(handle, raw, sizeof raw)) return nullptr;
    elf32_phdr_from_external(handle, raw, &phdrs[i]);
  }

  if (!oxl_select_arch_mach(handle, static_cast<int>(bed->architecture), 0) && bed->e_machine_value != 0)
    return nullptr;
  // The back end's check runs once the headers are loaded, and before any section is made.
  if (bed->accept_object != nullptr && !bed->accept_object(handle)) return reject();

  for (std::uint32_t i = 0; i < h->phnum; i++)
    if (!elf_sections_from_segments(handle, &phdrs[i], i)) return nullptr;

  oxl_size_type filesize = oxl_readable_size(handle);
  // A size of 0 is taken as unknown, and the check is skipped.
  if (filesize != 0) {
    for (std::uint32_t i = 0; i < h->phnum; i++) {
      const elf_segment_header *p = &phdrs[i];
      if (p->p_filesz == 0) continue;
      // Subtracting instead of adding offset and size avoids overflow. In a file of 1000 bytes, a
      // segment at 900 with 200 bytes fails because only 100 remain. The core is still accepted,
      // with a single warning.
      if (p->p_offset >= filesize || p->p_filesz > filesize - p->p_offset) {
        _oxl_emit_message("warning: %pB has a segment extending past end of file", handle);
        handle->state.warned = 1;
        break;
      }
    }
  }
  handle->start_address = h->entry;
  return _oxl_cleanup_nothing;
}

char *elf32_core_command_line(oxl *handle) {
  elf_core_info *core = core_info_of(handle);
  return core != nullptr ? core->command_line : nullptr;
}

int elf32_core_signal(oxl *handle) {
  elf_core_info *core = core_info_of(handle);
  return core != nullptr ? core->signal_number : 0;
}

int elf32_core_pid(oxl *handle) {
  elf_core_info *core = core_info_of(handle);
  return core != nullptr ? core->process_id : 0;
}

bool elf32_core_matches_program(oxl *core, oxl *exec) {
  if (core->xvec != exec->xvec) {
    oxl_set_error(OXL_E_SYSCALL);
    return false;
  }
  const oxl_build_id *a = core->build_id;
  const oxl_build_id *b = exec->build_id;
  // Sizes are compared first so that memcmp stays inside both ids. Differing ids do not settle the
  // matter; the name is tried next.
  if (a != nullptr && b != nullptr && a->size == b->size &&
      std::memcmp(oxl_build_id_bytes(a), oxl_build_id_bytes(b), a->size) == 0)
    return true;
  elf_core_info *info = core_info_of(core);
  const char *program = info != nullptr ? info->program_name : nullptr;
  // Without a recorded name there is nothing to contradict the match, so it is accepted.
  if (program == nullptr) return true;
  const char *exec_name = exec->filename != nullptr ? exec->filename : "";
  const char *slash = std::strrchr(exec_name, '/');
  // Only the last path component is compared: "/usr/bin/foo" counts as "foo".
  if (slash != nullptr) exec_name = slash + 1;
  return std::strcmp(program, exec_name) == 0;
}

bool elf32_core_build_id_find(oxl *handle, oxl_vma offset) {
  unsigned char ehdr[kEhdrSize];
  // The offset must fit the signed file_ptr before it is cast.
  if (offset > static_cast<oxl_vma>(INT64_MAX) || oxl_move_to(handle, static_cast<file_ptr>(offset), SEEK_SET) != 0)
    return false;
  if (!read_exact(handle, ehdr, sizeof ehdr)) {
    if (oxl_last_error() != OXL_E_SYSCALL) oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  const oxl_target_ops *vec = handle->xvec;
  if (!has_elf_magic(ehdr) || ehdr[EI_VERSION] != EV_CURRENT || ehdr[EI_CLASS] != ELFCLASS32 ||
      !byte_order_fits(vec, ehdr[EI_DATA])) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  std::uint64_t phoff = vec->hdr_get_u32(ehdr + 28);
  std::uint64_t phentsize = vec->hdr_get_u16(ehdr + 42);
  std::uint64_t phnum = vec->hdr_get_u16(ehdr + 44);
  if (phentsize != kPhdrSize || phnum == 0) return false;

  // The table must be in the file before it is allocated.
  oxl_size_type filesize = oxl_readable_size(handle);
  std::uint64_t table = offset + phoff;
  // The first test catches a sum that wrapped; the others keep the whole table within a file of
  // known size.
  if (table < offset || (filesize != 0 && (table > filesize || phnum * kPhdrSize > filesize - table))) return false;
  auto *raw = static_cast<unsigned char *>(oxl_handle_alloc(handle, phnum * kPhdrSize));
  if (raw == nullptr) return false;
  if (oxl_move_to(handle, static_cast<file_ptr>(table), SEEK_SET) != 0 || !read_exact(handle, raw, phnum * kPhdrSize))
    return false;
  for (std::uint64_t i = 0; i < phnum; i++) {
    elf_segment_header p{};
    elf32_phdr_from_external(handle, raw + i * kPhdrSize, &p);
    if (p.p_type != PT_NOTE || p.p_filesz == 0) continue;
    // Offsets in the image's headers count from the image's start: an image at 0x1000 with notes
    // at 0x114 is read at 0x1114.
    std::uint64_t where = offset + p.p_offset;
    if (where < offset || where > static_cast<std::uint64_t>(INT64_MAX)) continue;
    // The result is ignored on purpose of the search: a bad note segment does not stop later ones
    // from being tried, and only a stored build-id counts as success.
    elf_read_note_range(handle, static_cast<file_ptr>(where), p.p_filesz, p.p_align);
    if (handle->build_id != nullptr) return true;
  }
  return false;
}
