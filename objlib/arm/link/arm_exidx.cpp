// The exception index of an ARM output: every code section covered by an
// entry, neighbouring entries that say the same thing dropped, and
// EXIDX_CANTUNWIND entries added where code has no unwind information.
// The edits are recorded per ".ARM.exidx" input section and carried out
// when it is written; in a relocatable link its relocations follow them.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/elf_backend.h"
#include "objlib/link/elf/final/elf_final_link.h"

namespace {

constexpr std::uint32_t EXIDX_CANTUNWIND = 1;
constexpr std::uint32_t kEntryBytes = 8;
constexpr std::uint32_t kAppendIndex = 0xffffffffu;

// An edit lives as long as the input that holds the exidx section.  Out
// of memory, the coverage step fails rather than ending the process.
exidx_edit *new_edit(asection *exidx) {
  return static_cast<exidx_edit *>(oxl_handle_alloc_zeroed(exidx->owner, sizeof(exidx_edit)));
}

// Kinds of the entry last seen while the coverage is walked.
enum last_entry : int { NONE_YET = -1, CANTUNWIND = 0, INLINE = 1, TABLE = 2 };

bool is_relocatable(const oxl_link_info *info) { return info->output_kind == OXL_OUTPUT_RELOCATABLE; }

std::uint32_t section_type(const asection *sec) { return elf_section_head_of(sec)->own_header.sh_type; }

// Keeps the size before the first resize as the raw size, then resizes
// the section and its output section by DELTA.
void resize_exidx(asection *exidx, std::int64_t delta) {
  if (exidx->rawsize == 0) exidx->rawsize = exidx->size;
  exidx->size += static_cast<oxl_size_type>(delta);
  if (exidx->output_section != nullptr && !oxl_is_const_section(exidx->output_section))
    exidx->output_section->size += static_cast<oxl_size_type>(delta);
}

void push_edit(elf32_arm_section_extra *extra, exidx_edit *edit) {
  edit->next = nullptr;
  if (extra->u.edits.exidx_edits_tail == nullptr)
    extra->u.edits.exidx_edits_head = edit;
  else
    extra->u.edits.exidx_edits_tail->next = edit;
  extra->u.edits.exidx_edits_tail = edit;
}

// An ".ARM.exidx" input section tells the code section it covers.
void link_back_exidx_section(oxl *input, asection *sec) {
  const Elf_Internal_Shdr &hdr = elf_section_head_of(sec)->own_header;
  if (hdr.sh_type != SHT_ARM_EXIDX || hdr.sh_link == 0) return;
  asection *linked = oxl_elf_section_of_index(input, hdr.sh_link);
  elf32_arm_section_extra *code = arm_section_extra(linked);
  // A table that names another table (only a broken file has one) links
  // nothing: the other's record holds its edits where a code section's
  // holds the link.
  if (code == nullptr || section_type(linked) == SHT_ARM_EXIDX) return;
  code->u.linked_exidx = sec;
}

void link_back_exidx_sections(oxl_link_info *info) {
  for (oxl *input = info->input_handles; input != nullptr; input = input->link_next) {
    if (!arm_is_arm_elf(input)) continue;
    // The reader noted the file's exidx sections in the order of its
    // section list: only they are visited, not the records of every
    // section, which lie far apart in a big link.
    const elf_noted_sections &tables = elf32_arm_data(input)->exidx_sections;
    if (!tables.incomplete) {
      for (std::uint32_t i = 0; i < tables.count; i++) {
        if (i + 1 < tables.count) __builtin_prefetch(&tables.sections[i + 1]->format_data);
        link_back_exidx_section(input, tables.sections[i]);
      }
      continue;
    }
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      // The next section's line with its format data is asked for now: its
      // first line comes with the step to it, this one would come after.
      if (sec->next != nullptr) __builtin_prefetch(&sec->next->format_data);
      link_back_exidx_section(input, sec);
    }
  }
}

struct coverage_walk {
  oxl_link_info *info;
  bool merge;
  int last_type = NONE_YET;
  std::uint32_t last_unwind = 0;
  asection *last_exidx = nullptr;
  asection *last_text = nullptr;
};

// The entries of one code section's exidx section: which to drop.
bool walk_exidx_entries(coverage_walk &w, asection *text, asection *exidx) {
  elf32_arm_section_extra *extra = arm_section_extra(exidx);
  if (extra == nullptr || section_type(exidx) != SHT_ARM_EXIDX) return true;
  if (exidx->output_section != nullptr && oxl_is_abs_section(exidx->output_section)) return true;

  const oxl_byte *contents = elf_section_head_of(exidx)->own_header.contents;
  std::unique_ptr<oxl_byte, decltype(&std::free)> owned(nullptr, &std::free);
  // Read in place where the file's view holds the whole contents: a big
  // link has thousands of exidx sections, each otherwise copied to the heap
  // to be looked at once.
  oxl_size_type in_view = 0;
  if (contents == nullptr) contents = elf_section_contents_in_file_view(exidx->owner, exidx, &in_view);
  if (contents == nullptr) {
    oxl_byte *read = nullptr;
    if (!oxl_malloc_and_get_section(exidx->owner, exidx, &read)) return true;
    owned.reset(read);
    contents = read;
  }
  const oxl_size_type size = oxl_section_readable_size(exidx->owner, exidx);
  const oxl_target_ops *xvec = exidx->owner->xvec;

  if ((w.last_type == INLINE || w.last_type == TABLE) && size >= 4 && xvec->get_u32(contents) != text->vma) {
    if (!exidx_append_cantunwind(w.last_text, w.last_exidx)) return false;
    w.last_type = CANTUNWIND;
  }

  std::uint64_t deleted = 0;
  const std::uint64_t count = size / kEntryBytes;
  for (std::uint64_t j = 0; j < count; j++) {
    const std::uint32_t second = static_cast<std::uint32_t>(xvec->get_u32(contents + j * kEntryBytes + 4));
    bool elide = false;
    int type;
    if (second == EXIDX_CANTUNWIND) {
      elide = w.last_type == CANTUNWIND;
      type = CANTUNWIND;
    } else if ((second & 0x80000000u) != 0) {
      elide = w.merge && w.last_type == INLINE && w.last_unwind == second;
      type = INLINE;
      w.last_unwind = second;
    } else {
      type = TABLE;
    }
    if (elide && !is_relocatable(w.info) && j <= 0xfffffffeu) {
      exidx_edit *edit = new_edit(exidx);
      if (edit == nullptr) return false;
      edit->type = EXIDX_EDIT_DELETE;
      edit->index = static_cast<std::uint32_t>(j);
      push_edit(extra, edit);
      deleted += kEntryBytes;
    }
    w.last_type = type;
  }
  if (deleted != 0) resize_exidx(exidx, -static_cast<std::int64_t>(deleted));
  w.last_exidx = exidx;
  w.last_text = text;
  return true;
}

}  // namespace

bool exidx_append_cantunwind(asection *text_sec, asection *exidx_sec) {
  elf32_arm_section_extra *extra = arm_section_extra(exidx_sec);
  if (extra == nullptr) return true;
  exidx_edit *edit = new_edit(exidx_sec);
  if (edit == nullptr) return false;
  edit->type = EXIDX_EDIT_APPEND_CANTUNWIND;
  edit->linked_section = text_sec;
  edit->index = kAppendIndex;
  push_edit(extra, edit);
  extra->extra_reloc_count++;
  resize_exidx(exidx_sec, kEntryBytes);
  return true;
}

namespace {

// The ARM record of an ARM input's section, as it stands (its rest not
// cleared if it was not yet).
const elf32_arm_section_extra *arm_record_as_is(const asection *sec) {
  if (sec->owner == nullptr || sec->format_data == nullptr || !arm_is_arm_elf(sec->owner)) return nullptr;
  return static_cast<const elf32_arm_section_extra *>(sec->format_data);
}

// Asks for what the coverage walk reads of the code section I + 2 on and
// its exidx section to be fetched, in steps each reading what the one
// before fetched: the section record eight on, its ELF and ARM record four
// on, and the exidx section that names two on.  The code sections come in
// address order, their records (and their exidx sections') lying apart.
void fetch_coverage_ahead(asection *const *text_sections, unsigned count, unsigned i) {
  if (i + 8 < count) __builtin_prefetch(&text_sections[i + 8]->format_data);
  if (i + 4 < count) {
    if (const elf32_arm_section_extra *extra = arm_record_as_is(text_sections[i + 4])) {
      __builtin_prefetch(&extra->elf.own_header.sh_type);
      __builtin_prefetch(&extra->u.linked_exidx);
    }
  }
  if (i + 2 < count) {
    const asection *text = text_sections[i + 2];
    const elf32_arm_section_extra *extra = arm_record_as_is(text);
    // The ARM part holds the link only once cleared.
    const asection *exidx = extra != nullptr && !text->rest_uncleared ? extra->u.linked_exidx : nullptr;
    if (exidx != nullptr) {
      __builtin_prefetch(exidx);
      __builtin_prefetch(&exidx->output_section);
      __builtin_prefetch(&exidx->format_data);
    }
  }
}

}  // namespace

bool oxl_elf32_arm_complete_exidx_coverage(asection **text_sections, unsigned count, oxl_link_info *info,
                                           bool merge_entries) {
  link_back_exidx_sections(info);
  coverage_walk w{info, merge_entries};
  for (unsigned i = 0; i < count; i++) {
    fetch_coverage_ahead(text_sections, count, i);
    asection *text = text_sections[i];
    elf32_arm_section_extra *extra = arm_section_extra(text);
    if (extra == nullptr || section_type(text) == SHT_ARM_EXIDX) continue;
    asection *exidx = extra->u.linked_exidx;
    if (exidx == nullptr) {
      if (w.last_type != CANTUNWIND && w.last_exidx != nullptr && text->size != 0) {
        if (!exidx_append_cantunwind(w.last_text, w.last_exidx)) return false;
        w.last_type = CANTUNWIND;
      }
      continue;
    }
    if (!walk_exidx_entries(w, text, exidx)) return false;
  }
  if (!is_relocatable(info) && w.last_exidx != nullptr && w.last_type != CANTUNWIND)
    return exidx_append_cantunwind(w.last_text, w.last_exidx);
  return true;
}

bool arm_write_edited_exidx(oxl *output, oxl_link_info *info, asection *exidx, const oxl_byte *contents) {
  elf32_arm_section_extra *extra = arm_section_extra(exidx);
  const oxl_size_type out_size = exidx->size;
  const oxl_size_type in_size = exidx->rawsize != 0 ? exidx->rawsize : exidx->size;
  std::vector<oxl_byte> buffer(out_size);
  const bool relocatable = is_relocatable(info);
  const oxl_vma out_base = exidx->output_section->vma + exidx->output_offset;
  const oxl_target_ops *xvec = output->xvec;

  std::uint64_t in_index = 0, out_index = 0;
  std::uint32_t adjust = 0;
  const std::uint64_t in_count = contents != nullptr ? in_size / kEntryBytes : 0;
  const std::uint64_t out_count = out_size / kEntryBytes;
  exidx_edit *edit = extra != nullptr ? extra->u.edits.exidx_edits_head : nullptr;
  while ((in_index < in_count || edit != nullptr) && out_index <= out_count) {
    const std::uint64_t edit_index = edit != nullptr ? edit->index : kAppendIndex;
    if (in_index < in_count && (edit == nullptr || in_index < edit_index)) {
      if (out_index == out_count) break;
      std::uint32_t first = static_cast<std::uint32_t>(xvec->get_u32(contents + in_index * kEntryBytes));
      std::uint32_t second = static_cast<std::uint32_t>(xvec->get_u32(contents + in_index * kEntryBytes + 4));
      // Entries that moved back keep pointing where they did.
      if ((first & 0x80000000u) == 0) first = ((first + adjust) & 0x7fffffffu);
      if (second != EXIDX_CANTUNWIND && (second & 0x80000000u) == 0) second = ((second + adjust) & 0x7fffffffu);
      xvec->put_32(first, buffer.data() + out_index * kEntryBytes);
      xvec->put_32(second, buffer.data() + out_index * kEntryBytes + 4);
      in_index++, out_index++;
      continue;
    }
    if (edit == nullptr) break;
    if (edit->type == EXIDX_EDIT_DELETE) {
      if (in_index == edit->index) {
        in_index++;
        adjust += kEntryBytes;
      }
    } else if (out_index < out_count && edit->linked_section != nullptr) {
      const asection *text = edit->linked_section;
      const oxl_vma entry_address = out_base + out_index * kEntryBytes;
      std::uint64_t prel31;
      if (relocatable)
        prel31 = text->output_offset + text->size;
      else
        prel31 = (text->output_section->vma + text->output_offset + text->size - entry_address) & 0x7fffffffu;
      xvec->put_32(prel31, buffer.data() + out_index * kEntryBytes);
      xvec->put_32(EXIDX_CANTUNWIND, buffer.data() + out_index * kEntryBytes + 4);
      out_index++;
      adjust -= kEntryBytes;
    }
    edit = edit->next;
  }
  if ((exidx->flags & (SEC_OMIT_FROM_OUTPUT | SEC_SKIP_LOAD)) == 0 && out_size != 0 &&
      !oxl_store_section_contents(output, exidx->output_section, buffer.data(),
                                  static_cast<file_ptr>(exidx->output_offset), out_size))
    return false;
  return true;
}
