// Writing an ELF object or core file once its layout is fixed: relocation
// tables, the sections whose size was not final at layout time, the
// section-name table, the contents held in headers, then the file and
// section headers.

#include <initializer_list>
#include <utility>
#include <cstring>

#include "objlib/elf/section_compress.h"
#include "objlib/elf/write/elf_staged_output.h"
#include "objlib/elf/write/elf_write.h"

namespace {

// Finishes a laid-out file by settling the sizes that were still open and writing contents and
// headers. _oxl_elf_write_object runs the layout if needed, has the relocation tables built in
// memory, and calls elf_place_deferred_sections to place the headers marked with offset -1, close
// the name table and fix the section header offset. Only then can sh_name be turned from a
// string-table index into a byte offset and the contents be written. File and section headers
// follow after the contents, when no field in them is open any more.
constexpr std::uint32_t kNameHeldBack = static_cast<std::uint32_t>(-1);

bool is_ctf_name(const char *name) { return std::strcmp(name, ".ctf") == 0 || std::strncmp(name, ".ctf.", 5) == 0; }

file_ptr raise_to(file_ptr offset, std::uint64_t align) {
  // The -1 of an earlier overflow is passed on unchanged, so the caller needs only one check after
  // several steps.
  if (align <= 1 || offset == -1) return offset;
  auto off = static_cast<std::uint64_t>(offset);
  std::uint64_t raised = (off + align - 1) & ~(align - 1);
  if (raised < off || raised > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return static_cast<file_ptr>(raised);
}

// A debug section whose name was held back until its compressed form was
// known: compress it, choose the name it is written under and give that
// name to its relocation tables too.
bool name_compressed_section(oxl *handle, asection *sec, Elf_Internal_Shdr *hdr) {
  elf_string_table_builder *names = elf_section_name_builder(handle);
  if (!oxl_compress_section_buffer(handle, sec, hdr->contents)) return false;
  const char *name = sec->name;
  // The older compressed form is marked by the section name instead of a compression header, so
  // ".debug_info" becomes ".zdebug_info". When compression did not take effect, or the header form
  // is in use, the name stays.
  if (sec->compress_status == OXL_SECTION_COMPRESSED && (handle->flags & OXL_FILE_ELF_CHDR) == 0 && name[1] == 'd') {
    name = elf_zdebug_name_of(handle, name);
    if (name == nullptr) return false;
  }
  std::uint64_t idx = _oxl_elf_strtab_insert(names, name, false);
  if (idx == ELF_STRTAB_FAILED) return false;
  hdr->sh_name = static_cast<std::uint32_t>(idx);
  elf_section_private *esd = elf_section_data(sec);
  // Relocation tables are named after the final name, for example ".rel.zdebug_info". Their
  // headers also carried -1 until now.
  for (auto [rd, prefix] : {std::pair{&esd->rel_block, ".rel"}, std::pair{&esd->rela_block, ".rela"}}) {
    if (rd->hdr == nullptr) continue;
    char *rname = elf_reloc_section_name(handle, prefix, name);
    if (rname == nullptr) return false;
    std::uint64_t ridx = _oxl_elf_strtab_insert(names, rname, false);
    if (ridx == ELF_STRTAB_FAILED) return false;
    rd->hdr->sh_name = static_cast<std::uint32_t>(ridx);
  }
  // Size and contents are read after compression, which may have changed both. The buffer passes
  // to the header, and the section's pointer is cleared so that it has one holder.
  hdr->sh_size = sec->size;
  hdr->contents = sec->contents;
  sec->contents = nullptr;
  return true;
}

}  // namespace

char *elf_zdebug_name_of(oxl *handle, const char *name) {
  std::size_t len = std::strlen(name);
  // Room for the extra 'z' and the terminator. Copying len bytes from name + 1 includes the
  // terminating null: for ".debug_info", 11 bytes follow the ".z".
  char *out = static_cast<char *>(oxl_handle_alloc(handle, len + 2));
  if (out == nullptr) return nullptr;
  out[0] = '.';
  out[1] = 'z';
  std::memcpy(out + 2, name + 1, len);
  return out;
}

// Must run after the relocation tables have their sizes and before any sh_name is translated. It
// continues from next_file_pos, so deferred sections land behind everything the layout placed.
bool elf_place_deferred_sections(oxl *handle) {
  elf_file_data *data = elf_data(handle);
  elf_output_state *out = data->output_state;
  const elf_class_info *cls = elf_class_of(handle);
  bool full_align = (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 ||
                    oxl_handle_kind(handle) == OXL_KIND_CORE;
  file_ptr off = out->next_file_pos;
  for (unsigned i = 1; i < data->section_count && off != -1; i++) {
    Elf_Internal_Shdr *hdr = data->section_headers[i];
    if (hdr->sh_offset != static_cast<std::uint64_t>(-1)) continue;
    asection *sec = hdr->section;
    // Relocation tables skip this step because their contents and size come from the relocation
    // writer, but they are placed below like the rest.
    if (sec != nullptr && hdr->sh_type != SHT_REL && hdr->sh_type != SHT_RELA) {
      if (is_ctf_name(sec->name)) {
        hdr->sh_size = sec->size;
        hdr->contents = sec->contents;
      } else if (hdr->sh_name == kNameHeldBack) {
        if (!name_compressed_section(handle, sec, hdr)) return false;
      }
    }
    // Executables and core files keep a section's full alignment. In an object it is capped at the
    // class's file alignment, the same rule the first layout used.
    off = _oxl_elf_place_section_at(hdr, off, full_align, full_align ? 0 : cls->file_align_log2);
  }
  if (off == -1) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  elf_string_table_builder *names = out->strtab;
  // No name may be added after this point, since finishing settles the offsets within the table.
  // That is why the held-back names are inserted in the loop above.
  _oxl_elf_strtab_finish(names);
  if (!elf_strtab_fits_name_fields(names)) return false;
  data->section_names_header.sh_size = _oxl_elf_strtab_total_size(names);
  off = _oxl_elf_place_section_at(&data->section_names_header, off, true, 0);
  // With a 4-byte file alignment, names ending at 0x1236 put the header table at 0x1238. Seven
  // headers of 40 bytes take 0x118 bytes, so the file position ends at 0x1350.
  off = raise_to(off, std::uint64_t{1} << cls->file_align_log2);
  std::uint64_t table_size = std::uint64_t{data->header.shnum} * data->header.shentsize;
  if (off == -1 || static_cast<std::uint64_t>(off) > 0xffffffffu ||
      static_cast<std::uint64_t>(off) + table_size > 0xffffffffu) {
    // e_shoff and every sh_offset are 32-bit fields of this class.
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  data->header.shoff = static_cast<std::uint64_t>(off);
  out->next_file_pos = off + static_cast<file_ptr>(table_size);
  return true;
}

bool _oxl_elf_write_object(oxl *handle) {
  // A link has usually laid the file out already; a handle without a link gets its layout here.
  if (!handle->state.output_begun && !_oxl_elf_lay_out_file(handle, nullptr)) return false;
  if (handle->state.direction == OXL_ACCESS_BOTH) {
    if (!handle->state.output_begun) _oxl_report_assertion("elf", __LINE__);
    return true;
  }
  elf_file_data *data = elf_data(handle);
  const elf_backend_data *bed = elf_backend_of(handle);
  const elf_class_info *cls = bed->class_info;
  bool failed = false;
  // This has to come before the deferred sections are placed, because it sets the sh_size and
  // contents of each relocation table.
  oxl_map_over_sections(handle, cls->write_reloc_section, &failed);
  if (failed) return false;

  bool headers = (handle->flags & OXL_FILE_NO_SECTION_HEADERS) == 0;
  if (headers && !elf_place_deferred_sections(handle)) return false;

  elf_string_table_builder *names = data->output_state->strtab;
  // Contents that follow each other in the file (the relocation tables
  // and groups of an object with a section per function) go out in one
  // write; what is staged is written before the back end sees the next
  // header, and before any move.
  elf_staged_output contents(handle);
  std::uint64_t staged_end = 0;
  bool staging = false;
  for (unsigned i = 1; i < data->section_count; i++) {
    Elf_Internal_Shdr *hdr = data->section_headers[i];
    // Until here sh_name is an index into the string-table builder; the file needs the byte
    // offset. The conversion must happen exactly once per header, and only after the table was
    // finished, which is skipped when no section headers are wanted.
    if (headers) hdr->sh_name = static_cast<std::uint32_t>(_oxl_elf_strtab_offset_of(names, hdr->sh_name));
    if (bed->header_pre_write != nullptr) {
      if (!contents.flush()) return false;
      staging = false;
      if (!bed->header_pre_write(handle, hdr)) return false;
    }
    if (hdr->contents != nullptr && hdr->sh_type != SHT_NOBITS) {
      // Contents at 0x40 of size 0x30 end at 0x70. A next piece at 0x70 joins the same run, while
      // one at 0x74 makes the run go out first and the file position move.
      if (!staging || hdr->sh_offset != staged_end) {
        if (!contents.flush() || oxl_move_to(handle, static_cast<file_ptr>(hdr->sh_offset), SEEK_SET) != 0) return false;
        staging = true;
      }
      if (!contents.put(hdr->contents, hdr->sh_size)) return false;
      staged_end = hdr->sh_offset + hdr->sh_size;
    }
  }
  if (!contents.flush()) return false;
  // An offset of -1 means the name table was never placed, so there is nowhere to write it.
  if (names != nullptr && data->section_names_header.sh_offset != static_cast<std::uint64_t>(-1)) {
    if (oxl_move_to(handle, static_cast<file_ptr>(data->section_names_header.sh_offset), SEEK_SET) != 0 ||
        !_oxl_elf_strtab_emit(handle, names))
      return false;
  }
  if (bed->write_finish != nullptr && !bed->write_finish(handle)) return false;
  if (!cls->write_headers(handle)) return false;
  elf_output_state *out = data->output_state;
  if (out->after_write_first != nullptr && !out->after_write_first(handle)) return false;
  if (out->after_write_second != nullptr && !out->after_write_second(handle)) return false;
  return true;
}

bool _oxl_elf_write_core(oxl *handle) { return _oxl_elf_write_object(handle); }
