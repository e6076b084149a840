// The ELF final link: once the caller has placed every input section in an
// output section (as link orders), sized the dynamic sections and fixed the
// addresses, this writes the whole output file: the layout, every input
// relocated and copied, the relocation link orders, .symtab and .strtab,
// the relocations' symbol indices, .dynamic and the linker-made sections.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/frames/elf_eh_frame.h"
#include "objlib/link/elf/frames/elf_sframe_merge.h"
#include "objlib/link/elf/final/elf_dynamic_final_values.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

constexpr char kFile[] = "elflink.c";

// More output sections than this need an extended section-index table.
constexpr std::uint32_t kShndxThreshold = 0xff00;
// The output symbol buffer never starts smaller than this.
constexpr std::uint64_t kMinimumSymbolBuffer = 20;

bool emit_relocs(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_RELOCATABLE || info->emit_relocations;
}
bool is_relocatable(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_RELOCATABLE;
}
bool is_elf(const oxl *handle) {
  return handle != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF;
}

// Takes a section out of the output: excluded, unlinked, not counted.
void remove_output_section(oxl *output, asection *sec) {
  sec->flags |= SEC_OMIT_FROM_OUTPUT;
  oxl_unlink_section(output, sec);
}

// Object-attribute sections get their contents from the output's merged
// attributes rather than from their inputs; empty groups and empty
// attribute sections leave the output.  The attribute section that is
// kept, or NULL.
asection *settle_attribute_and_group_sections(oxl *output, oxl_link_info *info) {
  const char *std_attrs = elf_backend_of(output)->attributes_section_name;
  asection *attributes = nullptr;
  bool removed = false;
  asection *next = nullptr;
  for (asection *o = output->sections; o != nullptr; o = next) {
    next = o->next;
    bool is_attrs = (std_attrs != nullptr && std::strcmp(o->name, std_attrs) == 0) ||
                    std::strcmp(o->name, ".gnu.attributes") == 0;
    if (is_attrs) {
      for (oxl_link_order *p = o->link_order_head; p != nullptr; p = p->next)
        if (p->order_kind == OXL_LINK_ORDER_INDIRECT && p->input_section != nullptr)
          p->input_section->flags &= ~SEC_FILE_CONTENTS;
      o->size = oxl_elf_obj_attr_size(output);
      o->link_order_head = o->link_order_tail = nullptr;
      if (o->size != 0) {
        attributes = o;
      } else {
        remove_output_section(output, o);
        removed = true;
      }
    } else if ((o->flags & SEC_IS_GROUP) != 0 && o->size == 0) {
      remove_output_section(output, o);
      removed = true;
    }
  }
  if (removed) oxl_move_symbols_from_excluded_sections(output, info);
  return attributes;
}

// The largest buffers any one input will need during the input pass.
struct buffer_needs {
  oxl_size_type contents = 0;
  oxl_size_type external_relocs = 0;
  std::uint64_t internal_relocs = 0;
  std::uint64_t symbols = 0;
  std::uint64_t extended_indices = 0;
  bool merged = false;
  // An input section whose claimed size, or whose relocations' claimed
  // size, runs past the end of its file: nothing is sized from such a claim.
  asection *past_end = nullptr;
  asection *relocs_past_end = nullptr;
};

std::uint64_t header_entries(const Elf_Internal_Shdr *hdr) {
  return hdr == nullptr || hdr->sh_entsize == 0 ? 0 : hdr->sh_size / hdr->sh_entsize;
}

// Counts, for every output section, the relocations it will carry, and
// measures the buffers the input pass needs.
void count_output_relocs(oxl *output, oxl_link_info *info, buffer_needs *needs) {
  const elf_backend_data *bed = elf_backend_of(output);
  const bool mmap = elf_backend_flag(bed, ELF_BE_MMAP_CONTENTS);
  const bool emit = emit_relocs(info);
  needs->contents = mmap ? _oxl_minimum_mmap_size : 0;
  for (asection *o = output->sections; o != nullptr; o = o->next) {
    elf_section_head *esdo = elf_section_head_of(o);
    o->reloc_count = 0;
    for (oxl_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
      std::uint32_t count = 0;
      std::uint32_t extra = 0;
      if (p->order_kind == OXL_LINK_ORDER_SECTION_RELOC ||
          p->order_kind == OXL_LINK_ORDER_SYMBOL_RELOC) {
        count = 1;
      } else if (p->order_kind == OXL_LINK_ORDER_INDIRECT && p->input_section != nullptr) {
        asection *s = p->input_section;
        s->linker_mark = 1;
        if (needs->past_end == nullptr && oxl_section_size_exceeds_file(s->owner, s)) needs->past_end = s;
        if ((s->flags & SEC_MERGE) != 0) needs->merged = true;
        bool mapped = mmap && s->compress_status == 0 && (s->flags & SEC_MADE_BY_LINKER) == 0 &&
                      s->rawsize == s->size;
        if (!mapped) {
          if (s->rawsize > needs->contents) needs->contents = s->rawsize;
          if (s->size > needs->contents) needs->contents = s->size;
        }
        oxl *owner = s->owner;
        if (is_elf(owner) && (owner->flags & OXL_FILE_DYNAMIC) == 0) {
          elf_file_data *idata = elf_data(owner);
          const Elf_Internal_Shdr *symtab = &idata->symbol_table_header;
          std::uint64_t syms = (idata->elf_flags & ELF_FLAGS_UNSORTED_SYMTAB) != 0
                                   ? symtab->sh_size / elf_class_of(owner)->sym_size
                                   : symtab->sh_info;
          if (syms > needs->symbols) needs->symbols = syms;
          if (idata->shndx_list != nullptr && syms > needs->extended_indices)
            needs->extended_indices = syms;
          unsigned type = elf_section_head_of(s)->own_header.sh_type;
          if (type != SHT_REL && type != SHT_RELA) {
            if (emit) {
              count = s->reloc_count;
              if (bed->relocs_extra_count != nullptr) extra = bed->relocs_extra_count(s);
            } else if (bed->relocs_output_count != nullptr) {
              count = bed->relocs_output_count(s);
            }
          }
          if ((s->flags & SEC_HAS_RELOCS) != 0) {
            elf_section_private *esdi = elf_section_data(s);
            if (needs->relocs_past_end == nullptr &&
                (_oxl_elf_reloc_block_past_end(owner, esdi->rel_block.hdr) ||
                 _oxl_elf_reloc_block_past_end(owner, esdi->rela_block.hdr)))
              needs->relocs_past_end = s;
            if (!mmap) {
              oxl_size_type bytes = 0;
              if (esdi->rel_block.hdr != nullptr) bytes += esdi->rel_block.hdr->sh_size;
              if (esdi->rela_block.hdr != nullptr) bytes += esdi->rela_block.hdr->sh_size;
              if (bytes > needs->external_relocs) needs->external_relocs = bytes;
            }
            if (s->reloc_count > needs->internal_relocs) needs->internal_relocs = s->reloc_count;
          }
        }
      }
      if (count == 0 && extra == 0) continue;
      o->reloc_count += count + extra;
      if (p->order_kind == OXL_LINK_ORDER_INDIRECT && emit) {
        elf_section_private *esdi = elf_section_data(p->input_section);
        if (esdi->rel_block.hdr != nullptr)
          esdo->rel_block.count += static_cast<std::uint32_t>(header_entries(esdi->rel_block.hdr)) + extra;
        if (esdi->rela_block.hdr != nullptr)
          esdo->rela_block.count += static_cast<std::uint32_t>(header_entries(esdi->rela_block.hdr)) + extra;
      } else if (o->use_rela_p) {
        esdo->rela_block.count += count + extra;
      } else {
        esdo->rel_block.count += count + extra;
      }
    }
    if (o->reloc_count != 0) o->flags |= SEC_HAS_RELOCS;
    else o->flags &= ~SEC_HAS_RELOCS;
    if ((o->flags & SEC_OCCUPIES_MEMORY) == 0 && !o->vma_set) o->vma = 0;
  }
}

// Gives one REL or RELA block of an output section its size, zeroed
// contents and symbol-hash array.
bool size_reloc_block(oxl *output, oxl_elf_section_reloc_data *block) {
  Elf_Internal_Shdr *hdr = block->hdr;
  if (hdr == nullptr) return true;
  hdr->sh_size = std::uint64_t{block->count} * hdr->sh_entsize;
  hdr->contents = static_cast<unsigned char *>(oxl_handle_alloc_zeroed(output, hdr->sh_size));
  if (hdr->contents == nullptr && hdr->sh_size != 0) return false;
  if (block->hashes == nullptr && block->count != 0) {
    block->hashes = static_cast<elf_link_hash_entry **>(
        oxl_heap_alloc_zeroed(std::uint64_t{block->count} * sizeof(elf_link_hash_entry *)));
    if (block->hashes == nullptr) return false;
  }
  return true;
}

bool is_ctf_name(const char *name) {
  return std::strcmp(name, ".ctf") == 0 || std::strncmp(name, ".ctf.", 5) == 0;
}

// The relocation blocks get their room, and sections whose file position
// is decided later (they will be compressed) a buffer to be written into.
bool prepare_output_sections(oxl *output) {
  for (asection *o = output->sections; o != nullptr; o = o->next) {
    elf_section_private *esdo = elf_section_data(o);
    if ((o->flags & SEC_HAS_RELOCS) != 0) {
      if (!size_reloc_block(output, &esdo->rel_block) ||
          !size_reloc_block(output, &esdo->rela_block))
        return false;
    }
    o->target_index = 0;
    esdo->rel_block.count = 0;
    esdo->rela_block.count = 0;
    Elf_Internal_Shdr *hdr = &esdo->own_header;
    if (hdr->sh_offset == static_cast<std::uint64_t>(-1) && !is_ctf_name(o->name)) {
      if (hdr->contents != nullptr) OXL_INTERNAL_ERROR_AT(kFile, "prepare_output_sections");
      hdr->contents = static_cast<unsigned char *>(oxl_handle_alloc(output, hdr->sh_size));
      if (hdr->contents == nullptr && hdr->sh_size != 0) return false;
    }
  }
  return true;
}

// Adds a symbol through the symbol buffer; false unless it was added.
bool buffer_symbol(elf_final_link_info *flinfo, Elf_Internal_Sym *sym, asection *sec) {
  return elf_buffer_output_symbol(flinfo, nullptr, sym, sec, nullptr) == 1;
}

// The null symbol, then one section symbol for every output section when
// the output keeps them.
bool write_leading_symbols(elf_final_link_info *flinfo) {
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  elf_file_data *odata = elf_data(output);
  Elf_Internal_Shdr *symtab = &odata->symbol_table_header;
  odata->output_state->next_file_pos =
      _oxl_elf_place_section_at(symtab, odata->output_state->next_file_pos, true, 0);
  if (odata->output_state->next_file_pos == -1) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  Elf_Internal_Sym sym{};
  sym.st_shndx = SHN_UNDEF;
  if (!buffer_symbol(flinfo, &sym, oxl_und_section_ptr)) return false;
  if (!output->xvec->keep_unused_section_symbols && !emit_relocs(info)) return true;

  const elf_backend_data *bed = elf_backend_of(output);
  bool names = bed->local_section_symbols_get_names != nullptr &&
               bed->local_section_symbols_get_names(output);
  for (std::uint32_t i = 1; i < odata->section_count; i++) {
    asection *o = oxl_elf_section_of_index(output, i);
    if (o == nullptr) continue;
    Elf_Internal_Sym ssym{};
    ssym.st_info = STT_SECTION;
    ssym.st_shndx = i;
    ssym.st_value = is_relocatable(info) ? 0 : o->vma;
    o->target_index = static_cast<std::int32_t>(output->symcount);
    if (elf_buffer_output_symbol(flinfo, names ? o->name : nullptr, &ssym, o, nullptr) != 1)
      return false;
  }
  return true;
}

// The working buffers of the input pass, each as large as the largest
// input needs; those of contents and relocations are made when first
// needed (elf_link_input.cpp).
bool allocate_input_buffers(elf_final_link_info *flinfo, const buffer_needs &needs) {
  const elf_class_info *cls = elf_class_of(flinfo->output);
  flinfo->contents_most = needs.contents;
  flinfo->ext_reloc_most = needs.external_relocs;
  flinfo->int_reloc_most = needs.internal_relocs * cls->internal_relocs_per_external * sizeof(Elf_Internal_Rela);
  if (needs.symbols != 0) {
    std::uint64_t n = needs.symbols;
    flinfo->ext_sym_buffer = static_cast<oxl_byte *>(oxl_heap_alloc(n * cls->sym_size));
    flinfo->int_sym_buffer =
        static_cast<Elf_Internal_Sym *>(oxl_heap_alloc(n * sizeof(Elf_Internal_Sym)));
    flinfo->local_indices = static_cast<std::int64_t *>(oxl_heap_alloc(n * sizeof(std::int64_t)));
    flinfo->local_sections = static_cast<asection **>(oxl_heap_alloc(n * sizeof(asection *)));
    if (flinfo->ext_sym_buffer == nullptr || flinfo->int_sym_buffer == nullptr ||
        flinfo->local_indices == nullptr || flinfo->local_sections == nullptr)
      return false;
  }
  if (needs.extended_indices != 0) {
    flinfo->local_shndx_buffer = static_cast<Elf_External_Sym_Shndx *>(
        oxl_heap_alloc(needs.extended_indices * sizeof(Elf_External_Sym_Shndx)));
    if (flinfo->local_shndx_buffer == nullptr) return false;
  }
  return true;
}

// Room for the output's symbols: the output keeps at most the inputs'
// symbols and a section symbol for each output section, besides the few
// the back end adds (the buffer grows for those), so the buffer is made
// that large once rather than doubled from the largest input's locals.
// Untouched room costs address space only; the count is capped, as the
// inputs' tables are only claimed sizes until they are read.
std::uint64_t expected_output_symbols(oxl *output, oxl_link_info *info, std::uint64_t at_least) {
  constexpr std::uint64_t kMostRoomAtOnce = std::uint64_t{1} << 20;
  std::uint64_t expected = output->section_count + kMinimumSymbolBuffer;
  for (oxl *input = info->input_handles; input != nullptr && expected < kMostRoomAtOnce; input = input->link_next) {
    if (!is_elf(input) || input->format_data == nullptr || (input->flags & OXL_FILE_DYNAMIC) != 0) continue;
    const unsigned sym_size = elf_class_of(input)->sym_size;
    if (sym_size != 0) expected += elf_data(input)->symbol_table_header.sh_size / sym_size;
  }
  if (expected > kMostRoomAtOnce) expected = kMostRoomAtOnce;
  return expected > at_least ? expected : at_least;
}

// The size of the TLS segment: from the first thread-local section to the
// end of the last one that follows it.
void size_tls_segment(oxl *output, elf_link_global_state *table) {
  asection *first = table->tls_section;
  if (first == nullptr) return;
  oxl_vma end = 0;
  for (asection *s = first; s != nullptr && (s->flags & SEC_PER_THREAD) != 0; s = s->next) {
    oxl_size_type size = s->size;
    if (size == 0 && (s->flags & SEC_FILE_CONTENTS) == 0 && s->link_order_tail != nullptr)
      size = s->link_order_tail->offset + s->link_order_tail->size;
    end = s->vma + size;
  }
  if (elf_backend_of(output)->static_tls_align == 1) {
    oxl_vma align = oxl_vma{1} << first->alignment_power;
    end = (end + align - 1) & ~(align - 1);
  }
  table->tls_segment_size = end - first->vma;
}

const char *class_name(unsigned code) {
  switch (code) {
    case 0: return "ELFCLASSNONE";
    case 1: return "ELFCLASS32";
    case 2: return "ELFCLASS64";
    default: OXL_INTERNAL_ERROR_AT(kFile, "class_name");
  }
}

unsigned class_code_of(const oxl *handle) { return elf_class_of(handle)->class_code; }

// Every input file is relocated and copied once, at the first of its
// sections in output order; relocation link orders become output
// relocations; other orders are the generic linker's.
bool run_input_pass(elf_final_link_info *flinfo) {
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next)
    input->state.output_begun = 0;
  const unsigned out_class = class_code_of(output);
  for (asection *o = output->sections; o != nullptr; o = o->next) {
    for (oxl_link_order *p = o->link_order_head; p != nullptr; p = p->next) {
      asection *s = p->order_kind == OXL_LINK_ORDER_INDIRECT ? p->input_section : nullptr;
      oxl *owner = s != nullptr ? s->owner : nullptr;
      if (is_elf(owner) && class_code_of(owner) == out_class) {
        if (owner->state.output_begun) continue;
        if (!elf_link_input_oxl(flinfo, owner)) return false;
        owner->state.output_begun = 1;
        continue;
      }
      if (p->order_kind == OXL_LINK_ORDER_SECTION_RELOC ||
          p->order_kind == OXL_LINK_ORDER_SYMBOL_RELOC) {
        if (!elf_reloc_link_order(output, info, o, p)) return false;
        continue;
      }
      if (_oxl_default_link_order(output, info, o, p)) continue;
      if (is_elf(owner)) {
        oxl_set_error(OXL_E_WRONG_FORMAT);
        _oxl_emit_message("%pB: file class %s incompatible with %s", owner,
                          class_name(class_code_of(owner)), class_name(out_class));
      }
      return false;
    }
  }
  return true;
}

// Inputs' symbol buffers are not needed once every input is written.  The
// buffer (the per-section symbol index duplicate-section matching builds)
// lives in its input's memory and goes with the input; it is only dropped
// here, never freed.
void release_input_symbol_buffers(oxl_link_info *info) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (!is_elf(input) || input->format_data == nullptr) continue;
    elf_data(input)->symbol_buffer = nullptr;
  }
}

// The dynamic symbols that stand for output sections and for the inputs'
// local symbols entered in .dynsym.
bool write_local_dynamic_symbols(elf_final_link_info *flinfo, elf_link_global_state *table) {
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  asection *dynsym = table->dynsym_section;
  if (!table->dynamic_sections_made || dynsym == nullptr || dynsym->output_section == nullptr ||
      oxl_is_abs_section(dynsym->output_section))
    return true;
  const elf_class_info *cls = elf_class_of(output);
  elf_section_head_of(dynsym->output_section)->own_header.sh_info =
      static_cast<std::uint32_t>(table->dynsym_local_count + 1);
  auto observe = info->callbacks->observers.observe_dynamic_symbol;
  auto fits = [&](const Elf_Internal_Sym *sym) {
    return elf_check_section_index_limit(output, sym);
  };
  auto place = [&](std::int64_t index) -> unsigned char * {
    std::uint64_t offset = static_cast<std::uint64_t>(index) * cls->sym_size;
    if (dynsym->contents == nullptr || !oxl_range_within(offset, cls->sym_size, dynsym->size)) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return nullptr;
    }
    return dynsym->contents + offset;
  };
  bool pic = info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED;
  if (pic || table->section_symbols_dynamic) {
    for (asection *o = output->sections; o != nullptr; o = o->next) {
      elf_section_private *esdo = elf_section_data(o);
      if (esdo == nullptr || esdo->dynamic_symbol_index <= 0) continue;
      Elf_Internal_Sym sym{};
      sym.st_info = STT_SECTION;
      sym.st_shndx = esdo->elf_index;
      OXL_ASSERT_AT(kFile, sym.st_shndx > 0);
      if (!fits(&sym)) return false;
      sym.st_value = o->vma;
      if (observe != nullptr) observe(static_cast<std::uint64_t>(esdo->dynamic_symbol_index), &sym);
      unsigned char *dest = place(esdo->dynamic_symbol_index);
      if (dest == nullptr) return false;
      cls->write_symbol(output, &sym, dest, nullptr);
    }
  }
  for (elf_local_dynamic_entry *e = table->local_dynamic_list; e != nullptr; e = e->next) {
    Elf_Internal_Sym sym = e->isym;
    sym.st_other &= ~3u;
    sym.st_shndx = 0;
    asection *isec = oxl_elf_section_of_index(e->input, e->isym.st_shndx);
    if (isec != nullptr && isec->output_section != nullptr &&
        isec->output_section->format_data != nullptr) {
      asection *osec = isec->output_section;
      sym.st_shndx = elf_section_head_of(osec)->elf_index;
      if (!fits(&sym)) return false;
      sym.st_value += osec->vma + isec->output_offset;
    }
    if (observe != nullptr) observe(static_cast<std::uint64_t>(e->dynsym_index), &sym);
    unsigned char *dest = place(e->dynsym_index);
    if (dest == nullptr) return false;
    cls->write_symbol(output, &sym, dest, nullptr);
  }
  return true;
}

// The extended section-index table and .strtab follow .symtab.
bool write_symbol_tables(elf_final_link_info *flinfo) {
  oxl *output = flinfo->output;
  elf_file_data *odata = elf_data(output);
  const elf_backend_data *bed = elf_backend_of(output);
  Elf_Internal_Shdr *symtab = &odata->symbol_table_header;
  file_ptr off = static_cast<file_ptr>(symtab->sh_offset + symtab->sh_size);
  elf_section_list_node *shndx = odata->shndx_list;
  if (shndx != nullptr && shndx->hdr.sh_name != 0) {
    Elf_Internal_Shdr *hdr = &shndx->hdr;
    hdr->sh_type = SHT_SYMTAB_SHNDX;
    hdr->sh_entsize = 4;
    hdr->sh_addralign = 4;
    hdr->sh_size = std::uint64_t{4} * output->symcount;
    off = _oxl_elf_place_section_at(hdr, off, true, 0);
    if (off == -1) {
      oxl_set_error(OXL_E_TOO_BIG);
      return false;
    }
    if (flinfo->shndx_out == nullptr || flinfo->shndx_out == ELF_SHNDX_OUT_PENDING ||
        oxl_move_to(output, static_cast<file_ptr>(hdr->sh_offset), SEEK_SET) != 0 ||
        oxl_write_bytes(flinfo->shndx_out, hdr->sh_size, output) !=
            static_cast<file_ptr>(hdr->sh_size)) {
      if (oxl_last_error() == OXL_E_NONE) oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
  }
  Elf_Internal_Shdr *strtab = &odata->symbol_strings_header;
  strtab->sh_type = SHT_STRTAB;
  strtab->sh_flags = bed->strtab_flags;
  strtab->sh_addr = 0;
  strtab->sh_size = _oxl_elf_strtab_total_size(flinfo->symbol_names);
  strtab->sh_entsize = 0;
  strtab->sh_link = 0;
  strtab->sh_info = 0;
  strtab->sh_addralign = 1;
  off = _oxl_elf_place_section_at(strtab, off, true, 0);
  if (off == -1) {
    oxl_set_error(OXL_E_TOO_BIG);
    return false;
  }
  odata->output_state->next_file_pos = off;
  return oxl_move_to(output, static_cast<file_ptr>(strtab->sh_offset), SEEK_SET) == 0 &&
         _oxl_elf_strtab_emit(output, flinfo->symbol_names);
}

// Every output relocation gets its symbol's final index; the generic
// writer then has nothing left to write for these sections.
bool adjust_output_relocs(oxl *output, oxl_link_info *info) {
  const elf_backend_data *bed = elf_backend_of(output);
  for (asection *o = output->sections; o != nullptr; o = o->next) {
    if ((o->flags & SEC_HAS_RELOCS) == 0) continue;
    elf_section_private *esdo = elf_section_data(o);
    bool sort = bed->relocs_sort_wanted == nullptr || bed->relocs_sort_wanted(o);
    for (oxl_elf_section_reloc_data *block : {&esdo->rel_block, &esdo->rela_block}) {
      if (block->hdr == nullptr) continue;
      if (!elf_link_adjust_relocs(output, o, block, sort, info)) return false;
    }
    o->reloc_count = 0;
  }
  return true;
}

// The linker-made sections of the dynamic owner, with .dynstr emitted from
// its builder.
bool write_dynamic_owner_sections(oxl *output, elf_link_global_state *table) {
  oxl *dynobj = table->dynamic_owner;
  for (asection *s = dynobj->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_FILE_CONTENTS) == 0 || s->size == 0 ||
        (s->flags & SEC_MADE_BY_LINKER) == 0 || s->output_section == nullptr ||
        oxl_is_abs_section(s->output_section))
      continue;
    if (s == table->stab_state.stabstr) continue;
    if (std::strcmp(s->name, ".eh_frame_hdr") == 0) continue;
    if (std::strcmp(s->name, ".dynstr") == 0) {
      const Elf_Internal_Shdr &hdr = elf_section_head_of(s->output_section)->own_header;
      if (table->dynstr_table == nullptr ||
          oxl_move_to(output, static_cast<file_ptr>(hdr.sh_offset), SEEK_SET) != 0 ||
          !_oxl_elf_strtab_emit(output, table->dynstr_table)) {
        if (oxl_last_error() == OXL_E_NONE) oxl_set_error(OXL_E_BAD_OPERATION);
        return false;
      }
      continue;
    }
    if (s->contents == nullptr ||
        !oxl_store_section_contents(output, s->output_section, s->contents,
                                    static_cast<file_ptr>(s->output_offset), s->size))
      return false;
  }
  return true;
}

void report_textrel(oxl_link_info *info, elf_link_global_state *table) {
  if (info->textrel_check == 0 || table->dynamic_section == nullptr ||
      table->dynamic_section->size == 0 || table->dynamic_section->contents == nullptr)
    return;
  asection *dyn = table->dynamic_section;
  oxl *output = info->output_handle;
  const elf_class_info *cls = elf_class_of(output);
  for (oxl_size_type off = 0; off + cls->dyn_size <= dyn->size; off += cls->dyn_size) {
    elf_dyn_entry entry{};
    cls->read_dynamic_entry(output, dyn->contents + off, &entry);
    if (entry.d_tag != elf_link_tag::TEXTREL) continue;
    const char *text;
    if (info->textrel_check == 2) text = "%P%X: read-only segment has dynamic relocations\n";
    else if (info->output_kind == OXL_OUTPUT_EXECUTABLE)
      text = "%P: warning: creating DT_TEXTREL in a PDE\n";
    else if (info->output_kind == OXL_OUTPUT_SHARED)
      text = "%P: warning: creating DT_TEXTREL in a shared object\n";
    else text = "%P: warning: creating DT_TEXTREL in a PIE\n";
    info->callbacks->print_error(text);
    return;
  }
}

// What follows the input pass and the symbols: .dynamic, the back end's
// dynamic sections, the dynamic owner's sections, groups, stab strings,
// .eh_frame_hdr and .sframe.
bool finish_linker_made_sections(elf_final_link_info *flinfo, elf_link_global_state *table) {
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  const elf_backend_data *bed = elf_backend_of(output);

  std::uint64_t relative_count = 0;
  asection *sorted = nullptr;
  if (table->dynamic_sections_made && table->dynamic_owner != nullptr &&
      info->combine_dynamic_relocs)
    relative_count = elf_order_dynamic_relocs(output, info, &sorted);

  std::uint64_t relr_entsize = 0;
  asection *relr = table->relr_section;
  if (relr != nullptr && relr->output_section != nullptr && relr->size != 0) {
    Elf_Internal_Shdr &hdr = elf_section_head_of(relr->output_section)->own_header;
    if (hdr.sh_entsize == 0) hdr.sh_entsize = elf_class_of(output)->address_bits / 8;
    relr_entsize = hdr.sh_entsize;
  }

  if (table->dynamic_sections_made) {
    OXL_ASSERT_AT(kFile, table->dynamic_section != nullptr);
    if (table->dynamic_section != nullptr &&
        !elf_rewrite_dynamic_entries(output, info, table, relative_count, sorted, relr_entsize))
      return false;
  }

  if (table->dynamic_owner != nullptr) {
    asection *dyn = table->dynamic_section;
    if (bed->dynamic_sections_finish != nullptr &&
        !bed->dynamic_sections_finish(output, info, dyn != nullptr ? dyn->contents : nullptr))
      return false;
    report_textrel(info, table);
    if (!write_dynamic_owner_sections(output, table)) return false;
  }

  if (!info->resolve_groups) {
    OXL_ASSERT_AT(kFile, is_relocatable(info));
    bool failed = false;
    oxl_map_over_sections(output, _oxl_elf_fill_group_contents, &failed);
    if (failed) return false;
  }

  if (table->stab_state.stabstr != nullptr && !_oxl_emit_stab_string_table(output, &table->stab_state))
    return false;
  if (!_oxl_elf_emit_eh_frame_hdr(output, info))
    return false;
  if (!_oxl_elf_emit_sframe(output, info)) return false;
  if (info->callbacks->observers.final_link_done != nullptr)
    info->callbacks->observers.final_link_done();
  return true;
}

// The steps from the layout to the last linker-made section.  The
// attribute section, when kept, is written by the caller once the state
// is released.
bool write_output(elf_final_link_info *flinfo, elf_link_global_state *table) {
  oxl *output = flinfo->output;
  oxl_link_info *info = flinfo->link_info;
  const elf_backend_data *bed = elf_backend_of(output);
  const elf_class_info *cls = bed->class_info;
  elf_file_data *odata = elf_data(output);

  buffer_needs needs;
  count_output_relocs(output, info, &needs);
  if (needs.past_end != nullptr)
    _oxl_emit_message("%pB(%pA): section extends past end of file", needs.past_end->owner, needs.past_end);
  if (needs.relocs_past_end != nullptr)
    _oxl_emit_message("%pB(%pA): relocations extend past end of file", needs.relocs_past_end->owner,
                      needs.relocs_past_end);
  if (needs.past_end != nullptr || needs.relocs_past_end != nullptr) {
    oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  // The walks of the global entries add none: after the first they go by
  // its list.
  if (!is_relocatable(info) && needs.merged)
    elf_walk_link_symbols_in_order(table, elf_relocate_symbol_into_merged_section, output);

  const bool symbols_kept = info->strip_rule != 3 || emit_relocs(info);
  output->symcount = symbols_kept ? 1 : 0;
  OXL_ASSERT_AT(kFile, !output->state.output_begun);
  if (!_oxl_elf_lay_out_file(output, info)) return false;
  if (!prepare_output_sections(output)) return false;
  // Room for every section's contents at once: the image does not move
  // while input sections are relocated in it (nor grow a step at a time).
  if (odata->output_state->next_file_pos > 0)
    oxl_reserve_held_output(output, static_cast<oxl_size_type>(odata->output_state->next_file_pos));

  output->symcount = 0;
  Elf_Internal_Shdr *symtab = &odata->symbol_table_header;
  symtab->sh_type = SHT_SYMTAB;
  symtab->sh_entsize = cls->sym_size;
  symtab->sh_addralign = std::uint64_t{1} << cls->file_align_log2;
  if (needs.symbols < kMinimumSymbolBuffer) needs.symbols = kMinimumSymbolBuffer;
  const std::uint64_t symbol_room = expected_output_symbols(output, info, needs.symbols);
  table->output_symbols = oxl_heap_alloc(symbol_room * cls->sym_size);
  if (table->output_symbols == nullptr) return false;
  table->output_symbol_capacity = symbol_room;
  // The room counts every symbol of every input; the names kept are about
  // half as many (locals dropped or shared, names seen in many inputs), and
  // a table sized for all would be twice as large, its buckets spread
  // over more of the cache, for nothing.
  _oxl_elf_strtab_expect(flinfo->symbol_names, symbol_room / 2);
  flinfo->shndx_out = output->section_count > kShndxThreshold ? ELF_SHNDX_OUT_PENDING : nullptr;

  if (symbols_kept && !write_leading_symbols(flinfo)) return false;
  if (bed->locals_only_sections != nullptr && bed->locals_only_sections(output))
    symtab->sh_info = static_cast<std::uint32_t>(output->symcount);

  if (!allocate_input_buffers(flinfo, needs)) return false;
  size_tls_segment(output, table);

  if (!_oxl_elf_fixup_eh_frame_hdr(info)) return false;
  if (info->relr_relocations && bed->relative_relocs_finish != nullptr &&
      !bed->relative_relocs_finish(output, info))
    info->callbacks->print_error("%F%P: %pB: failed to finish relative relocations\n", output);

  if (!run_input_pass(flinfo)) return false;
  if (!info->reduce_memory) release_input_symbol_buffers(info);

  elf_extsym_walk_state walk{false, true, false, flinfo};
  elf_walk_link_symbols_in_order(table, elf_link_output_extsym, &walk);
  if (walk.failed) return false;
  if (bed->extra_local_symbols_emit != nullptr &&
      !bed->extra_local_symbols_emit(output, info, flinfo, elf_buffer_output_symbol_hook))
    return false;
  if (symtab->sh_info == 0) symtab->sh_info = static_cast<std::uint32_t>(output->symcount);

  if (!write_local_dynamic_symbols(flinfo, table)) return false;

  walk = {false, false, false, flinfo};
  elf_walk_link_symbols_in_order(table, elf_link_output_extsym, &walk);
  if (walk.failed) return false;
  if (bed->extra_symbols_emit != nullptr && symbols_kept && !bed->extra_symbols_emit(output, info))
    return false;

  _oxl_elf_strtab_finish(flinfo->symbol_names);
  if (!elf_flush_output_symbols(flinfo)) return false;
  std::free(table->output_symbols);
  table->output_symbols = nullptr;

  if (output->symcount != 0 && !write_symbol_tables(flinfo)) return false;

  if (info->import_library != nullptr) {
    // A writer that got as far as closing the import library has released
    // its handle, so the message names the file by a copy of its name.
    const std::string implib_name =
        info->import_library->filename != nullptr ? info->import_library->filename : "";
    if (!elf_write_import_library(output, info)) {
      _oxl_emit_message("%s: failed to generate import library", implib_name.c_str());
      return false;
    }
  }

  if (!adjust_output_relocs(output, info)) return false;
  return finish_linker_made_sections(flinfo, table);
}

// The merged object attributes, written once everything else is.  A
// failed write fails the link: the output would otherwise carry a section
// of the right size and no attributes in it.
bool write_attribute_section(oxl *output, asection *attributes) {
  oxl_size_type size = attributes->size;
  auto *contents = static_cast<oxl_byte *>(oxl_heap_alloc(size));
  if (contents == nullptr) return false;
  bool ok = oxl_elf_set_obj_attr_contents(output, contents, size) &&
            oxl_store_section_contents(output, attributes, contents, 0, size);
  std::free(contents);
  return ok;
}

}  // namespace

void elf_release_final_link_state(oxl *output, elf_final_link_info *flinfo) {
  if (flinfo->symbol_names != nullptr) _oxl_elf_strtab_release(flinfo->symbol_names);
  std::free(flinfo->contents_buffer);
  std::free(flinfo->ext_reloc_buffer);
  std::free(flinfo->int_reloc_buffer);
  std::free(flinfo->ext_sym_buffer);
  std::free(flinfo->local_shndx_buffer);
  std::free(flinfo->int_sym_buffer);
  std::free(flinfo->local_indices);
  std::free(flinfo->local_sections);
  if (flinfo->shndx_out != nullptr && flinfo->shndx_out != ELF_SHNDX_OUT_PENDING)
    std::free(flinfo->shndx_out);
  std::free(flinfo->observed_symbols);
  for (asection *o = output->sections; o != nullptr; o = o->next) {
    elf_section_private *esdo = elf_section_data(o);
    if (esdo == nullptr) continue;
    std::free(esdo->rel_block.hashes);
    std::free(esdo->rela_block.hashes);
  }
}

bool oxl_elf_final_link(oxl *output, oxl_link_info *info) {
  elf_link_global_state *table = elf_link_table(info);
  if (table == nullptr) return false;
  if (info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED)
    output->flags |= OXL_FILE_DYNAMIC;

  elf_final_link_info flinfo{};
  flinfo.link_info = info;
  flinfo.output = output;
  flinfo.symbol_names = _oxl_elf_strtab_new();
  if (flinfo.symbol_names == nullptr) return false;
  if (table->dynamic_sections_made && table->dynamic_owner != nullptr) {
    flinfo.dyn_hash_section = oxl_find_linker_made_section(table->dynamic_owner, ".hash");
    flinfo.dyn_versym_section = oxl_find_linker_made_section(table->dynamic_owner, ".gnu.version");
  }
  if (info->unique_local_names) {
    if (!oxl_hash_table_setup(&flinfo.local_name_table, elf_new_local_name_entry,
                              sizeof(elf_local_name_entry))) {
      _oxl_elf_strtab_release(flinfo.symbol_names);
      return false;
    }
  }

  asection *attributes = settle_attribute_and_group_sections(output, info);
  bool ok = write_output(&flinfo, table);
  if (!ok) {
    std::free(table->output_symbols);
    table->output_symbols = nullptr;
  }
  elf_release_final_link_state(output, &flinfo);
  if (ok && attributes != nullptr) ok = write_attribute_section(output, attributes);
  if (info->unique_local_names) oxl_hash_table_release(&flinfo.local_name_table);
  return ok;
}
