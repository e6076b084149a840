// Relocating and copying one input file during the final link: its local
// symbols go to the output symbol buffer, complex-relocation symbols are
// evaluated, references to discarded sections are reported (and sent to
// the kept copy where the back end asks), the back end relocates every
// section, relocations are converted for outputs that keep them, and each
// section's contents go to their place in the output or to the editor
// that owns them.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/frames/elf_sframe_merge.h"
#include "objlib/link/elf/elf_string_reader.h"
#include "objlib/link/elf/final/elf_final_link.h"
#include "util/filenames.h"

const oxl_byte *elf_section_contents_in_file_view(oxl *input, asection *s, oxl_size_type *wanted) {
  if (!oxl_handle_reads(input) || elf_backend_flag(elf_backend_of(input), ELF_BE_MMAP_CONTENTS)) return nullptr;
  *wanted = s->rawsize != 0 ? s->rawsize : s->size;
  if (*wanted == 0 || *wanted > oxl_section_readable_size(input, s)) return nullptr;
  return oxl_section_bytes_in_view(input, s);
}

namespace {

constexpr char kFile[] = "elflink.c";

// The OSABI feature bit of SHF_GNU_RETAIN, which only relocatable outputs
// carry on.
constexpr std::uint32_t kRetainFeature = elf_gnu_osabi_retain << ELF_FLAGS_GNU_OSABI_SHIFT;

unsigned st_type(const Elf_Internal_Sym &sym) { return sym.st_info & 0xfu; }
unsigned st_bind(const Elf_Internal_Sym &sym) { return sym.st_info >> 4; }

bool defined_kind(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
}

// Whether an output section has been taken out of the output's list.
bool removed_from_output(const oxl *output, const asection *o) {
  return o->next == nullptr ? output->section_last != o : o->next->prev != o;
}

// What one input file looks like to the pass.
struct input_view {
  elf_final_link_info *flinfo;
  oxl *input;
  oxl *output;
  oxl_link_info *info;
  Elf_Internal_Shdr *symtab;
  Elf_Internal_Sym *locals;
  std::uint64_t local_count;
  std::uint64_t first_global;
  std::uint64_t global_count;
  bool unsorted;
  unsigned shift;
  std::uint64_t type_mask;
  bool first_written;   // a symbol of this input has been written

  bool relocatable() const { return info->output_kind == OXL_OUTPUT_RELOCATABLE; }
  // Whether symbol index r of a relocation names a global symbol.
  bool is_global(std::uint64_t r) const {
    return r >= local_count || (unsorted && flinfo->local_sections[r] == nullptr);
  }
  // The link entry of global symbol r, followed through indirect and
  // warning entries, or NULL when the input has none.
  elf_link_hash_entry *global_entry(std::uint64_t r) const {
    elf_link_hash_entry **hashes = elf_data(input)->sym_hashes;
    if (hashes == nullptr || r < first_global || r - first_global >= global_count) return nullptr;
    return elf_follow_entry(hashes[r - first_global]);
  }
};

// A symbol of the input as the output sees it: its section's output index,
// its output value.
bool place_symbol(input_view &v, Elf_Internal_Sym *sym, asection *sec) {
  asection *osec = sec->output_section;
  std::uint32_t index = _oxl_elf_section_index_of(v.output, osec);
  if (index == SHN_BAD) return false;
  sym->st_shndx = index;
  sym->st_value += sec->output_offset;
  if (!v.relocatable()) {
    sym->st_value += osec->vma;
    if (st_type(*sym) == STT_TLS) {
      asection *tls = elf_link_table(v.info)->tls_section;
      if (tls != nullptr) sym->st_value -= tls->vma;
      else sym->st_info = static_cast<unsigned char>((sym->st_info & 0xf0u) | STT_NOTYPE);
    }
  }
  return true;
}

// Writes local symbol i now (for a relocation or a group that needs it)
// and records its output index.
bool write_needed_local(input_view &v, std::uint64_t i, oxl_vma extra_value) {
  Elf_Internal_Sym sym = v.locals[i];
  asection *sec = v.flinfo->local_sections[i];
  if (sec == nullptr || sec->output_section == nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  const char *name = oxl_elf_string_at(v.input, v.symtab->sh_link, sym.st_name);
  if (name == nullptr) return false;
  if (!place_symbol(v, &sym, sec)) return false;
  sym.st_value += extra_value;
  const std::int64_t index = static_cast<std::int64_t>(v.output->symcount);
  int added = elf_buffer_output_symbol(v.flinfo, name, &sym, sec, nullptr);
  if (added == 0) return false;
  if (added == 2) OXL_INTERNAL_ERROR_AT(kFile, "elf_link_input_oxl");
  v.flinfo->local_indices[i] = index;
  return true;
}

// The file symbol written before an input's first local symbol when the
// input has none of its own.
bool write_file_symbol(input_view &v) {
  Elf_Internal_Sym sym{};
  sym.st_info = STT_FILE;
  sym.st_shndx = SHN_ABS;
  const char *name = v.input->state.lto_output ? nullptr : base_name_of(v.input->filename);
  if (elf_buffer_output_symbol(v.flinfo, name, &sym, oxl_abs_section_ptr, nullptr) == 0)
    return false;
  v.flinfo->file_symbol_count++;
  return true;
}

// The section a local symbol belongs to; values in merged sections move
// to the merged output.
asection *local_symbol_section(input_view &v, Elf_Internal_Sym *sym) {
  asection *sec;
  if (sym->st_shndx == SHN_UNDEF) sec = oxl_und_section_ptr;
  else if (sym->st_shndx == SHN_ABS) sec = oxl_abs_section_ptr;
  else if (sym->st_shndx == SHN_COMMON) sec = oxl_com_section_ptr;
  else {
    sec = oxl_elf_section_of_index(v.input, sym->st_shndx);
    if (sec == nullptr) sec = oxl_und_section_ptr;
  }
  if (sec->edit_kind == SEC_EDIT_MERGE && st_type(*sym) != STT_SECTION)
    sym->st_value = _oxl_map_offset_into_merged_section(v.output, &sec,
                                                        elf_section_data(sec)->sec_info,
                                                        sym->st_value);
  return sec;
}

// Asks for what a local symbol's section lookup reads to be fetched a few
// symbols ahead: its section header record eight on, and the section
// record its header names four on, by when that header has come.  The
// symbols of a big input name sections whose records lie apart, and each
// lookup would otherwise wait on both in turn.
void fetch_local_section_ahead(const input_view &v, std::uint64_t i) {
  const elf_file_data *data = elf_data(v.input);
  if (data->section_headers == nullptr) return;
  if (i + 8 < v.local_count) {
    const unsigned index = v.locals[i + 8].st_shndx;
    if (index < data->section_count) __builtin_prefetch(data->section_headers[index]);
  }
  if (i + 4 < v.local_count) {
    const unsigned index = v.locals[i + 4].st_shndx;
    if (index < data->section_count) {
      const Elf_Internal_Shdr *hdr = data->section_headers[index];
      if (hdr != nullptr && hdr->section != nullptr) {
        const char *record = reinterpret_cast<const char *>(hdr->section);
        __builtin_prefetch(record);
        __builtin_prefetch(record + 64);
      }
    }
  }
}

bool write_local_symbols(input_view &v) {
  oxl_link_info *info = v.info;
  elf_final_link_info *flinfo = v.flinfo;
  elf_string_reader names(v.input, v.symtab->sh_link);
  for (std::uint64_t i = 0; i < v.local_count; i++) {
    fetch_local_section_ahead(v, i);
    flinfo->local_indices[i] = -1;
    Elf_Internal_Sym sym = v.locals[i];
    if (v.unsorted && st_bind(sym) != STB_LOCAL) {
      flinfo->local_sections[i] = nullptr;
      continue;
    }
    asection *sec = local_symbol_section(v, &sym);
    flinfo->local_sections[i] = sec;
    v.locals[i].st_value = sym.st_value;

    if (oxl_is_und_section(sec) || st_type(sym) == STT_SECTION) continue;
    if (info->strip_rule == 3 || info->discard_rule == 3) continue;
    if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE &&
        (sec->output_section == nullptr || removed_from_output(v.output, sec->output_section)))
      continue;

    const char *name = names.at(sym.st_name);
    if (name == nullptr) return false;
    if (info->strip_rule == 2 &&
        (info->keep_names == nullptr ||
         oxl_hash_find(info->keep_names, name, false, false) == nullptr))
      continue;
    if ((info->discard_rule == 2 ||
         (info->discard_rule == 0 && (sec->flags & SEC_MERGE) != 0 && !v.relocatable())) &&
        v.input->xvec->is_local_label(v.input, name))
      continue;

    if (st_type(sym) == STT_FILE) {
      if (v.input->state.lto_output) continue;
      flinfo->file_symbol_count++;
    } else if (!v.first_written) {
      if (!write_file_symbol(v)) return false;
    }
    v.first_written = true;

    if (sec->output_section == nullptr) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    if (!place_symbol(v, &sym, sec)) return false;
    const std::int64_t index = static_cast<std::int64_t>(v.output->symcount);
    int added = elf_buffer_output_symbol(flinfo, name, &sym, sec, nullptr);
    if (added == 0) return false;
    if (added == 1) flinfo->local_indices[i] = index;
  }
  return true;
}

// A group section of a relocatable output names its group by a symbol:
// the group's signature symbol gets its output index.
bool settle_group_symbol(input_view &v, asection *s) {
  OXL_ASSERT_AT(kFile, v.relocatable());
  Elf_Internal_Shdr &ohdr = elf_section_head_of(s->output_section)->own_header;
  const std::uint64_t k = elf_section_head_of(s)->own_header.sh_info;
  if (k >= v.local_count || (v.unsorted && v.flinfo->local_sections[k] == nullptr)) {
    elf_link_hash_entry *h = v.global_entry(k);
    if (h == nullptr) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    h->output_symbol_index = -2;
    ohdr.sh_info = static_cast<std::uint32_t>(-2);
    return true;
  }
  if (st_type(v.locals[k]) == STT_SECTION) {
    asection *sec = v.flinfo->local_sections[k];
    if (sec == nullptr || sec->output_section == nullptr) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    ohdr.sh_info = static_cast<std::uint32_t>(sec->output_section->target_index);
    return true;
  }
  if (v.flinfo->local_indices[k] == -1 && !write_needed_local(v, k, s->output_offset)) return false;
  ohdr.sh_info = static_cast<std::uint32_t>(v.flinfo->local_indices[k]);
  return true;
}

// Plain contents that lie whole in the input's file view are copied from
// there into the link's buffer, as the general read would copy them, but
// without its seek and read through the stream layers for every section.
// False when the general read must do it (mapped or held contents, a
// compressed or zero-read section, a claim past the readable bytes).
bool copy_from_file_view(oxl *input, asection *s, oxl_byte *buffer) {
  if (buffer == nullptr) return false;
  oxl_size_type wanted = 0;
  const oxl_byte *bytes = elf_section_contents_in_file_view(input, s, &wanted);
  if (bytes == nullptr) return false;
  std::memcpy(buffer, bytes, wanted);
  return true;
}

// Plain contents the plain writer would store whole at S's place in a
// held output are instead written there first, from the file view, and
// relocated where they lie: one copy instead of three (into the link's
// buffer, through the store, into the image).  NULL when S does not go
// that way: an editor, a back end that writes it itself, a size that
// differs from what is read, an output section kept in memory or placed
// later, or an output not held whole.  The image stays pinned while the
// returned contents are in use.
oxl_byte *contents_in_place(input_view &v, asection *s) {
  const elf_backend_data *bed = elf_backend_of(v.output);
  const elf_section_head *esd = elf_section_head_of(s);
  asection *o = s->output_section;
  const oxl_size_type word = elf_class_of(v.output)->address_bits / 8;
  if (esd->own_header.contents != nullptr || s->edit_kind != SEC_EDIT_PLAIN ||
      (s->flags & SEC_OMIT_FROM_OUTPUT) != 0 || ((s->flags & SEC_REVERSED_CONTENTS) != 0 && s->size > word) ||
      (s->rawsize != 0 && s->rawsize != s->size) || s->size == 0)
    return nullptr;
  if (bed->section_contents_write != nullptr &&
      (bed->section_contents_write_takes == nullptr || bed->section_contents_write_takes(v.info, s)))
    return nullptr;
  // What the store of the contents would check and where it would put them.
  if ((o->flags & SEC_FILE_CONTENTS) == 0 || ((o->flags & SEC_CONTENTS_IN_MEMORY) != 0 && o->contents != nullptr) ||
      !oxl_range_within(s->output_offset, s->size, o->size) ||
      elf_section_head_of(o)->own_header.sh_offset == static_cast<std::uint64_t>(-1) || o->filepos < 0 ||
      static_cast<std::uint64_t>(o->filepos) > static_cast<std::uint64_t>(INT64_MAX) - s->output_offset ||
      !v.output->state.output_begun || !oxl_handle_writes(v.output) || v.output->contents_source != nullptr)
    return nullptr;
  oxl_size_type wanted = 0;
  const oxl_byte *bytes = elf_section_contents_in_file_view(v.input, s, &wanted);
  if (bytes == nullptr) return nullptr;
  return oxl_write_held_output_in_place(v.output, static_cast<file_ptr>(o->filepos + s->output_offset), bytes,
                                        s->size);
}

// Keeps the output's image pinned while contents in it are relocated.
struct image_pin {
  oxl *output;
  bool held;
  ~image_pin() {
    if (held) oxl_unpin_held_output(output);
  }
};

// Makes *buffer hold at least need bytes: when it is first needed, or
// larger than it was, then at least twice its size up to the most any
// section needs (never less than need).  Its bytes are scratch, not kept.
// Left NULL when no section needs one (most zero), as the readers then go
// their own way.
template <typename T>
bool fit_work_buffer(T **buffer, oxl_size_type *capacity, oxl_size_type most, oxl_size_type need) {
  if (most == 0 || need <= *capacity) return true;
  constexpr oxl_size_type kFirstSize = 64 * 1024;
  oxl_size_type size = *capacity > most / 2 ? most : *capacity * 2;
  if (size < kFirstSize) size = kFirstSize < most ? kFirstSize : most;
  if (size < need) size = need;
  std::free(*buffer);
  *buffer = static_cast<T *>(oxl_heap_alloc(size));
  *capacity = *buffer != nullptr ? size : 0;
  return *buffer != nullptr;
}

bool fit_contents_buffer(elf_final_link_info *flinfo, const asection *s) {
  const oxl_size_type need = s->rawsize > s->size ? s->rawsize : s->size;
  return fit_work_buffer(&flinfo->contents_buffer, &flinfo->contents_capacity, flinfo->contents_most, need);
}

// The relocation buffers for S's relocations, unless the scan kept them.
bool fit_reloc_buffers(elf_final_link_info *flinfo, oxl *output, asection *s) {
  const elf_section_head *esd = elf_section_head_of(s);
  if (esd->cached_relocs != nullptr || s->reloc_count == 0) return true;
  oxl_size_type external = 0;
  if (esd->rel_block.hdr != nullptr) external += esd->rel_block.hdr->sh_size;
  if (esd->rela_block.hdr != nullptr) external += esd->rela_block.hdr->sh_size;
  const oxl_size_type internal =
      oxl_size_type{s->reloc_count} * elf_class_of(output)->internal_relocs_per_external * sizeof(Elf_Internal_Rela);
  return fit_work_buffer(&flinfo->ext_reloc_buffer, &flinfo->ext_reloc_capacity, flinfo->ext_reloc_most, external) &&
         fit_work_buffer(&flinfo->int_reloc_buffer, &flinfo->int_reloc_capacity, flinfo->int_reloc_most, internal);
}

// The contents the back end relocates: cached ones, else read into (or
// mapped over) the link's buffer.  NULL with *ok true: none needed.
oxl_byte *section_contents(input_view &v, asection *s, bool *ok) {
  *ok = true;
  const elf_backend_data *bed = elf_backend_of(v.output);
  elf_section_private *esd = elf_section_data(s);
  if (esd->own_header.contents != nullptr) {
    oxl_byte *contents = esd->own_header.contents;
    if (elf_backend_flag(bed, ELF_BE_RAWSIZE_CACHED) && s->rawsize != 0 && s->rawsize < s->size) {
      if (!fit_contents_buffer(v.flinfo, s)) return *ok = false, nullptr;
      std::memcpy(v.flinfo->contents_buffer, contents, s->rawsize);
      contents = v.flinfo->contents_buffer;
    }
    return contents;
  }
  if (s->edit_kind == SEC_EDIT_MERGE && (s->flags & SEC_HAS_RELOCS) == 0 &&
      bed->section_contents_write == nullptr)
    return nullptr;
  if (!fit_contents_buffer(v.flinfo, s)) return *ok = false, nullptr;
  oxl_byte *contents = v.flinfo->contents_buffer;
  if (copy_from_file_view(v.input, s, contents)) return contents;
  if (!_oxl_elf_link_map_section_contents(v.input, s, &contents)) *ok = false;
  return contents;
}

// The name of local symbol r.
const char *local_name(const input_view &v, std::uint64_t r) {
  return oxl_elf_name_of_symbol(v.input, v.symtab, &v.locals[r], v.flinfo->local_sections[r]);
}

// A reference from S to a symbol whose definition was discarded: reported,
// and sent to the kept copy when the back end asks for that.  The back
// end's policy for S is asked at the first such reference (*action -1
// until then), as most sections have none.  NAME is the global symbol's,
// or local r's when it has been looked up already.
void handle_discarded_definition(input_view &v, asection *s, int *action_of_s, const char *name,
                                 elf_link_hash_entry *h, std::uint64_t r) {
  asection *def = h != nullptr ? (defined_kind(h) ? h->link_entry.ref.section : nullptr)
                               : v.flinfo->local_sections[r];
  if (def == nullptr || !elf_section_is_discarded(def)) return;
  if (*action_of_s < 0) {
    const elf_backend_data *obed = elf_backend_of(v.output);
    *action_of_s = obed->discarded_symbol_action != nullptr
                       ? static_cast<int>(obed->discarded_symbol_action(s))
                       : 0;
  }
  const unsigned action = static_cast<unsigned>(*action_of_s);
  if ((action & ELF_DISCARDED_COMPLAIN) != 0 && h == nullptr && name == nullptr) name = local_name(v, r);
  if ((action & ELF_DISCARDED_COMPLAIN) != 0)
    v.info->callbacks->print_error(
        "%X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of %pB\n",
        name, s, v.input, def, def->owner);
  if ((action & ELF_DISCARDED_PRETEND) == 0) return;
  asection *kept = _oxl_elf_find_kept_section(def, v.info);
  if (kept == nullptr) return;
  if (h != nullptr) h->link_entry.ref.section = kept;
  else v.flinfo->local_sections[r] = kept;
}

// Before the back end relocates S: complex-relocation symbols get their
// values and references to discarded definitions are dealt with.
bool prepare_relocations(input_view &v, asection *s, Elf_Internal_Rela *relocs,
                         std::uint64_t count) {
  const elf_backend_data *ibed = elf_backend_of(v.input);
  const bool checks_discarded =
      s->edit_kind != SEC_EDIT_STABS && s->edit_kind != SEC_EDIT_EH_FRAME &&
      s->edit_kind != SEC_EDIT_EH_FRAME_ENTRY && s->edit_kind != SEC_EDIT_SFRAME &&
      (ibed->discarded_relocs_ignored == nullptr || !ibed->discarded_relocs_ignored(s));
  int action = -1;
  // Most locals are named in the symbol string table, or are section
  // symbols named in the section-name table, both loaded by now: their
  // lookups are seen to be quiet here without asking for each.  Nothing the
  // pass does unloads a table; one it loads only makes asking needless.
  const elf_file_data *data = elf_data(v.input);
  const std::uint64_t quiet_below = oxl_elf_quiet_string_limit(v.input, v.symtab->sh_link);
  const std::uint64_t quiet_section_names_below = oxl_elf_quiet_string_limit(v.input, data->header.shstrndx);
  for (std::uint64_t i = 0; i < count; i++) {
    Elf_Internal_Rela *rel = &relocs[i];
    const std::uint64_t r = rel->r_info >> v.shift;
    if (r == 0) continue;
    elf_link_hash_entry *h = nullptr;
    unsigned type;
    const char *name;
    if (v.is_global(r)) {
      h = v.global_entry(r);
      if (h == nullptr) {
        _oxl_emit_message(
            "error: %pB contains a reloc (%#lx) for section %pA that references a "
            "non-existent global symbol",
            v.input, static_cast<unsigned long>(rel->r_info), s);
        oxl_set_error(OXL_E_INVALID_VALUE);
        return false;
      }
      if ((h->link_entry.ref_from_object || h->link_entry.ref_from_shared) && defined_kind(h)) {
        asection *def = h->link_entry.ref.section;
        if (def != nullptr && (def->flags & SEC_MADE_BY_LINKER) == 0 && def->owner != nullptr &&
            (def->owner->flags & OXL_FILE_PLUGIN_INPUT) != 0) {
          h->link_entry.kind = OXL_LINK_UNDEFINED;
          h->link_entry.ref.handle = def->owner;
        }
      }
      type = h->elf_type;
      name = h->link_entry.root.key;
    } else {
      type = st_type(v.locals[r]);
      // A local's name is wanted only by a complex relocation or a report
      // of a discarded definition; looked up now only when the lookup has
      // something to say.
      name = nullptr;
      const Elf_Internal_Sym &sym = v.locals[r];
      const bool seen_quiet =
          sym.st_name != 0 ? sym.st_name < quiet_below
                           : st_type(sym) == STT_SECTION && sym.st_shndx < data->section_count &&
                                 data->section_headers[sym.st_shndx]->sh_name < quiet_section_names_below;
      const bool quiet = seen_quiet || oxl_elf_symbol_name_lookup_is_quiet(v.input, v.symtab, &sym);
      if (!quiet) name = local_name(v, r);
    }

    if ((type == STT_RELC || type == STT_SRELC) && !v.relocatable()) {
      if (name == nullptr && h == nullptr) name = local_name(v, r);
      asection *o = s->output_section;
      oxl_vma place = rel->r_offset + s->output_offset + (o != nullptr ? o->vma : 0);
      oxl_vma value = 0;
      const char *cursor = name;
      if (cursor == nullptr ||
          !elf_evaluate_expression_symbol(&value, &cursor, v.input, v.flinfo, place, v.locals,
                                          v.local_count, type == STT_SRELC))
        return false;
      if (h == nullptr && st_bind(v.locals[r]) == STB_LOCAL) {
        v.locals[r].st_shndx = SHN_ABS;
        v.locals[r].st_value = value;
      } else if (h != nullptr) {
        if (!v.unsorted && r < v.local_count) _oxl_report_assertion(kFile, __LINE__);
        h->link_entry.kind = OXL_LINK_DEFINED;
        h->link_entry.ref.section = oxl_abs_section_ptr;
        h->link_entry.val.value = value;
      }
      continue;
    }
    if (checks_discarded) handle_discarded_definition(v, s, &action, name, h, r);
  }
  return true;
}

// The symbol index an output relocation against local section symbol r
// takes, with the addend moved to match.
bool section_symbol_index(input_view &v, std::uint64_t r, Elf_Internal_Rela *rel,
                          std::uint64_t *index) {
  asection *sec = v.flinfo->local_sections[r];
  if (sec != nullptr && oxl_is_abs_section(sec)) {
    *index = 0;
    return true;
  }
  if (sec == nullptr || sec->owner == nullptr || sec->output_section == nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  asection *osec = sec->output_section;
  if (oxl_is_abs_section(osec) && sec->kept_section != nullptr &&
      sec->kept_section->output_section != nullptr) {
    osec = sec->kept_section->output_section;
    rel->r_addend -= static_cast<std::int64_t>(osec->vma);
  }
  *index = 0;
  if (!oxl_is_abs_section(osec)) {
    *index = static_cast<std::uint64_t>(osec->target_index);
    if (*index == 0) {
      rel->r_addend += static_cast<std::int64_t>(osec->vma);
      osec = _oxl_nearest_kept_section(v.output, osec, osec->vma);
      if (osec == nullptr) {
        oxl_set_error(OXL_E_INVALID_VALUE);
        return false;
      }
      rel->r_addend -= static_cast<std::int64_t>(osec->vma);
      *index = static_cast<std::uint64_t>(osec->target_index);
    }
  }
  if (elf_backend_flag(elf_backend_of(v.output), ELF_BE_RELA_ADDEND_ADJUST))
    rel->r_addend += static_cast<std::int64_t>(sec->output_offset);
  return true;
}

std::uint64_t block_entries(const Elf_Internal_Shdr *hdr) {
  return hdr == nullptr || hdr->sh_entsize == 0 ? 0 : hdr->sh_size / hdr->sh_entsize;
}

// Converts S's relocations for the output (places, symbol indices) and
// appends them to the output section's blocks.
bool output_relocations(input_view &v, asection *s, Elf_Internal_Rela *relocs) {
  const elf_backend_data *bed = elf_backend_of(v.output);
  const unsigned irpe = elf_class_of(v.output)->internal_relocs_per_external;
  asection *o = s->output_section;
  elf_section_private *esdo = elf_section_data(o);
  elf_section_private *esdi = elf_section_data(s);
  Elf_Internal_Shdr *rel_hdr = esdi->rel_block.hdr;
  Elf_Internal_Shdr *rela_hdr = esdi->rela_block.hdr;
  const std::uint64_t rel_internal = block_entries(rel_hdr) * irpe;
  const std::uint64_t total = std::uint64_t{s->reloc_count} * irpe;

  oxl_vma last_offset = s->output_offset + (v.relocatable() ? 0 : o->vma);
  for (std::uint64_t i = 0; i < total; i++) {
    Elf_Internal_Rela *rel = &relocs[i];
    const bool in_rela = i >= rel_internal;
    oxl_elf_section_reloc_data &block = in_rela ? esdo->rela_block : esdo->rel_block;
    const std::uint64_t external = (in_rela ? i - rel_internal : i) / irpe;
    const std::uint64_t room = block_entries(block.hdr);
    elf_link_hash_entry **slot = nullptr;
    if (block.hashes != nullptr && block.count + external < room)
      slot = &block.hashes[block.count + external];

    oxl_vma offset = _oxl_elf_output_offset(v.output, v.info, s, rel->r_offset);
    if (offset == static_cast<oxl_vma>(-1) || offset == static_cast<oxl_vma>(-2)) {
      rel->r_offset = last_offset;
      rel->r_info = 0;
      rel->r_addend = 0;
      continue;
    }
    offset += s->output_offset;
    if (!v.relocatable()) offset += o->vma;
    rel->r_offset = offset;
    last_offset = offset;

    const std::uint64_t r = rel->r_info >> v.shift;
    if (r == 0) continue;
    if (v.is_global(r)) {
      elf_link_hash_entry *h = v.global_entry(r);
      if (h == nullptr || slot == nullptr) {
        oxl_set_error(OXL_E_INVALID_VALUE);
        return false;
      }
      OXL_ASSERT_AT(kFile, h->output_symbol_index < 0);
      h->output_symbol_index = -2;
      *slot = h;
      continue;
    }
    if (slot != nullptr) *slot = nullptr;
    std::uint64_t index;
    if (st_type(v.locals[r]) == STT_SECTION) {
      if (!section_symbol_index(v, r, rel, &index)) return false;
    } else {
      if (v.flinfo->local_indices[r] == -1) {
        if (v.info->strip_rule == 3) {
          oxl_set_error(OXL_E_BAD_OPERATION);
          return false;
        }
        if (!write_needed_local(v, r, 0)) return false;
      }
      index = static_cast<std::uint64_t>(v.flinfo->local_indices[r]);
    }
    rel->r_info = (index << v.shift) | (rel->r_info & v.type_mask);
  }

  auto write_block = [&](Elf_Internal_Shdr *hdr, oxl_elf_section_reloc_data &out,
                         Elf_Internal_Rela *first) {
    if (hdr == nullptr || hdr->sh_size == 0) return true;
    elf_link_hash_entry **hashes = out.hashes != nullptr ? out.hashes + out.count : nullptr;
    return (bed->relocs_output != nullptr ? bed->relocs_output : _oxl_elf_write_output_relocs)(
        v.output, s, hdr, first, hashes);
  };
  if (!write_block(rel_hdr, esdo->rel_block, relocs)) return false;
  return write_block(rela_hdr, esdo->rela_block, relocs + rel_internal);
}

// Writes a section whose words are stored in reverse order: the last
// address-sized word of the input goes first.
bool write_reversed(input_view &v, asection *s, const oxl_byte *contents, file_ptr offset) {
  const unsigned irpe = elf_class_of(v.output)->internal_relocs_per_external;
  const oxl_size_type word = elf_class_of(v.output)->address_bits / 8;
  if (s->size % word != 0 ||
      ((s->flags & SEC_HAS_RELOCS) != 0 && s->size * irpe != std::uint64_t{s->reloc_count} * word)) {
    _oxl_emit_message("error: %pB: size of section %pA is not multiple of address size", v.input, s);
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }
  const oxl_size_type words = s->size / word;
  for (oxl_size_type i = 0; i < words; i++) {
    const oxl_byte *from = contents + (words - 1 - i) * word;
    if (!oxl_store_section_contents(v.output, s->output_section, from,
                                    offset + static_cast<file_ptr>(i * word), word))
      return false;
  }
  return true;
}

// Hands S to the editor that owns its contents, or writes them at S's
// place in its output section.
bool write_section(input_view &v, asection *s, oxl_byte *contents) {
  const elf_backend_data *bed = elf_backend_of(v.output);
  if (bed->section_contents_write != nullptr &&
      bed->section_contents_write(v.output, v.info, s, contents))
    return true;
  elf_section_private *esd = elf_section_data(s);
  switch (s->edit_kind) {
    case SEC_EDIT_STABS:
      return _oxl_emit_section_stabs(v.output, &elf_link_table(v.info)->stab_state, s,
                                     &esd->sec_info, contents);
    case SEC_EDIT_MERGE:
      return _oxl_write_merged_section(v.output, s, esd->sec_info);
    case SEC_EDIT_EH_FRAME:
      return _oxl_elf_emit_eh_frame(v.output, v.info, s, contents);
    case SEC_EDIT_EH_FRAME_ENTRY:
      return _oxl_elf_emit_eh_frame_entry(v.output, v.info, s, contents);
    case SEC_EDIT_SFRAME:
      return _oxl_elf_combine_sframe_section(v.output, v.info, s, contents);
    default:
      break;
  }
  if ((s->flags & SEC_OMIT_FROM_OUTPUT) != 0) return true;
  if (contents == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  const file_ptr offset = static_cast<file_ptr>(s->output_offset);
  const oxl_size_type word = elf_class_of(v.output)->address_bits / 8;
  if ((s->flags & SEC_REVERSED_CONTENTS) != 0 && s->size > word)
    return write_reversed(v, s, contents, offset);
  return oxl_store_section_contents(v.output, s->output_section, contents, offset, s->size);
}

// Asks for the records the walk of an input's sections reads to be
// fetched ahead: the section two on, and the ELF record of the one next,
// whose section record the step before asked for.
void fetch_sections_ahead(const asection *s) {
  const asection *next = s->next;
  if (next != nullptr && next->format_data != nullptr) {
    const auto *esd = static_cast<const elf_section_private *>(next->format_data);
    __builtin_prefetch(&esd->own_header.contents);
  }
  elf_fetch_section_two_on(s);
}

// Relocates and writes one marked section of the input.
bool link_input_section(input_view &v, asection *s) {
  const elf_backend_data *bed = elf_backend_of(v.output);
  if (!v.info->resolve_groups && (s->flags & SEC_IS_GROUP) != 0 &&
      (s->flags & SEC_MADE_BY_LINKER) == 0 && !settle_group_symbol(v, s))
    return false;
  if ((s->flags & SEC_FILE_CONTENTS) == 0 ||
      (s->size == 0 && (s->flags & SEC_HAS_RELOCS) == 0) ||
      (s->flags & SEC_MADE_BY_LINKER) != 0)
    return true;
  if (s->output_section == nullptr || s->output_section->format_data == nullptr) {
    oxl_set_error(OXL_E_INVALID_VALUE);
    return false;
  }

  bool ok = true;
  oxl_byte *contents = contents_in_place(v, s);
  const image_pin pin{v.output, contents != nullptr};
  if (!pin.held) contents = section_contents(v, s, &ok);
  if (!ok) return false;

  if ((s->flags & SEC_HAS_RELOCS) != 0) {
    elf_final_link_info *flinfo = v.flinfo;
    if (!fit_reloc_buffers(flinfo, v.output, s)) return false;
    Elf_Internal_Rela *relocs = _oxl_elf_read_section_relocs(
        v.input, v.info, s, flinfo->ext_reloc_buffer, flinfo->int_reloc_buffer, false);
    if (relocs == nullptr && s->reloc_count != 0) return false;
    const std::uint64_t count =
        relocs == nullptr ? 0
                          : std::uint64_t{s->reloc_count} *
                                elf_class_of(v.output)->internal_relocs_per_external;
    if (!prepare_relocations(v, s, relocs, count)) return false;
    if (bed->section_relocate == nullptr) {
      // Only the back end knows how to apply its relocations.
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    int done = bed->section_relocate(v.output, v.info, v.input, s, contents, relocs, v.locals,
                                     flinfo->local_sections);
    if (done == 0) return false;
    if ((done == 2 || v.relocatable() || v.info->emit_relocations) && relocs != nullptr &&
        !output_relocations(v, s, relocs))
      return false;
  }

  if (pin.held) {
    // Written already; the back end's edits of the contents are made there.
    if (bed->section_contents_write != nullptr && bed->section_contents_write(v.output, v.info, s, contents))
      OXL_INTERNAL_ERROR_AT(kFile, "link_input_section");
  } else if (!write_section(v, s, contents)) {
    return false;
  }
  _oxl_elf_link_munmap_section_contents(s);
  return true;
}

}  // namespace

bool elf_link_input_oxl(elf_final_link_info *flinfo, oxl *input) {
  if ((input->flags & OXL_FILE_DYNAMIC) != 0) return true;
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;

  const elf_backend_data *obed = elf_backend_of(output);
  elf_file_data *idata = elf_data(input);
  elf_file_data *odata = elf_data(output);
  if (obed->ei_osabi_value == 0 || obed->ei_osabi_value == 3 || obed->ei_osabi_value == 9) {
    std::uint32_t features = idata->elf_flags & ELF_FLAGS_GNU_OSABI_MASK;
    if (info->output_kind != OXL_OUTPUT_RELOCATABLE) features &= ~kRetainFeature;
    odata->elf_flags |= features;
  }

  const elf_class_info *cls = elf_class_of(output);
  input_view v{};
  v.flinfo = flinfo;
  v.input = input;
  v.output = output;
  v.info = info;
  v.symtab = &idata->symbol_table_header;
  v.unsorted = (idata->elf_flags & ELF_FLAGS_UNSORTED_SYMTAB) != 0;
  const std::uint64_t all_symbols =
      elf_class_of(input)->sym_size == 0 ? 0 : v.symtab->sh_size / elf_class_of(input)->sym_size;
  v.local_count = v.unsorted ? all_symbols : v.symtab->sh_info;
  v.first_global = v.unsorted ? 0 : v.symtab->sh_info;
  if (v.local_count > all_symbols) v.local_count = all_symbols;
  v.global_count = all_symbols > v.first_global ? all_symbols - v.first_global : 0;
  v.shift = cls->address_bits == 32 ? 8 : 32;
  v.type_mask = cls->address_bits == 32 ? 0xff : 0xffffffffu;

  if (v.local_count != 0) {
    // The pass changes the values it works on, so even symbols kept by
    // the back end are copied into the pass's own buffer.
    const elf_backend_data *ibed = elf_backend_of(input);
    const Elf_Internal_Sym *kept = nullptr;
    if (!v.unsorted && v.local_count == v.symtab->sh_info && flinfo->int_sym_buffer != nullptr &&
        ibed->kept_local_symbols != nullptr)
      kept = ibed->kept_local_symbols(input);
    if (kept != nullptr) {
      v.locals = flinfo->int_sym_buffer;
      std::memcpy(v.locals, kept, v.local_count * sizeof(Elf_Internal_Sym));
    } else {
      v.locals = oxl_elf_get_elf_syms(input, v.symtab, v.local_count, 0, flinfo->int_sym_buffer,
                                      flinfo->ext_sym_buffer, flinfo->local_shndx_buffer);
    }
    if (v.locals == nullptr) return false;
  }
  if (!write_local_symbols(v)) return false;

  for (asection *s = input->sections; s != nullptr; s = s->next) {
    fetch_sections_ahead(s);
    if (!s->linker_mark) continue;
    if (!link_input_section(v, s)) return false;
  }
  return true;
}
