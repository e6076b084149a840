// Building stubs once addresses are final: each stub's template is written
// at the end of its stub section and the words that carry the target are
// relocated like any branch or address of an input.  Cortex-A8 veneers,
// which need only halfword alignment, are built in a second pass, after
// every other stub of their section.
#include <cstring>
#include <unordered_map>

#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_relocate.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"

namespace {

// Fills in the contents of the stub sections, in two stages per stub: the template's words are
// written in order, then the words that carry the target are relocated in place.
// oxl_elf32_arm_emit_stubs allocates zeroed contents at the planned size, keeps that size as the
// section's capacity and resets the size, which from then on is the place where the next stub is
// appended. It then walks the stub table with build_one, which hands the target words to
// relocate_word. A shared build_state carries the pass and the failure flag through the walks, so
// the caller tests the flag after each walk.
constexpr std::uint64_t kNoOffset = ~std::uint64_t{0};

// The A8 template made of an ARM word is left out, because it needs word alignment and so belongs
// to the first pass. The conditional veneer is 2 + 4 + 4 = 10 bytes, which would leave a stub
// appended after it off a word boundary.
bool is_a8_halfword_kind(elf32_arm_stub_type kind) {
  return kind == STUB_A8_COND_BRANCH || kind == STUB_A8_BRANCH || kind == STUB_A8_BRANCH_LINK;
}

struct build_state {
  oxl_link_info *info;
  elf32_arm_link_state *table;
  bool second_pass;
  bool failed;
  // The bytes each stub section's contents hold, so that no stub is
  // written past what planning reserved.
  std::unordered_map<const asection *, oxl_size_type> capacity;
};

void store16(oxl *handle, oxl_byte *at, std::uint32_t value) {
  if (handle->xvec->byteorder == OXL_ENDIAN_BIG) {
    at[0] = static_cast<oxl_byte>(value >> 8);
    at[1] = static_cast<oxl_byte>(value);
  } else {
    at[0] = static_cast<oxl_byte>(value);
    at[1] = static_cast<oxl_byte>(value >> 8);
  }
}

// Both halves go through store16, so the byte order is decided per handle: 0xe51ff004 becomes 04
// f0 1f e5 on a little-endian one and e5 1f f0 04 on a big-endian one.
void store32(oxl *handle, oxl_byte *at, std::uint32_t value) {
  if (handle->xvec->byteorder == OXL_ENDIAN_BIG) {
    store16(handle, at, value >> 16);
    store16(handle, at + 2, value & 0xffff);
  } else {
    store16(handle, at, value & 0xffff);
    store16(handle, at + 2, value >> 16);
  }
}

// An error that is already set is kept, since it tells more than the general one. The false result
// lets callers fail and return in one statement.
bool fail_stub(build_state &state) {
  state.failed = true;
  if (oxl_last_error() == OXL_E_NONE) oxl_set_error(OXL_E_INVALID_VALUE);
  return false;
}

// Relocates one template word of STUB at OFFSET in its section with VALUE.
bool relocate_word(build_state &state, arm_stub_entry *stub, const insn_sequence &word, oxl_vma offset,
                   oxl_vma value) {
  oxl *owner = state.table->stub_owner;
  asection *sec = stub->home_section;
  const reloc_howto_type *howto = elf32_arm_howto_for_type(word.reloc_type);
  if (howto == nullptr) {
    OXL_ASSERTION_FAILED();
    return fail_stub(state);
  }
  // The relocation is made up on the spot and names no symbol. Its r_addend stays zero because
  // build_one has already added the template's addend to the value; setting it here as well would
  // risk counting it twice.
  Elf_Internal_Rela rel{};
  rel.r_offset = offset;
  rel.r_info = word.reloc_type;
  bool unresolved = false;
  char *error_message = nullptr;
  arm_reloc_request request{howto,
                            owner,
                            state.info->output_handle,
                            sec,
                            sec->contents,
                            &rel,
                            value,
                            state.info,
                            stub->target_section,
                            "",
                            STT_FUNC,
                            stub->target_branch_type,
                            stub->symbol_entry != nullptr ? &stub->symbol_entry->elf : nullptr,
                            &unresolved,
                            &error_message};
  const oxl_reloc_status_type status = elf32_arm_final_link_relocate(request);
  if (status == OXL_RS_DONE) return true;
  // A stub that cannot reach where it must go would send the branch
  // elsewhere: the link fails rather than write it.
  _oxl_emit_message("%pB(%pA+%#lx): stub %s: %s relocation cannot be applied (%s)", owner, sec,
                    static_cast<unsigned long>(offset), stub->entry.key, howto->reloc_name,
                    status == OXL_RS_FIELD_OVERFLOW ? "target out of range"
                    : error_message != nullptr      ? error_message
                                                    : "unsupported");
  return fail_stub(state);
}

// A BE8 image swaps its stubs' code, written in data byte order, by the
// stub sections' mapping maps; the maps must not depend on whether the
// link writes mapping symbols.
bool map_stub_words(const arm_stub_entry *stub) {
  // Starting from 'd' gives a stub that opens with code an entry of its own, whatever the stub
  // before it ended with. For the Thumb prefix, one ARM load and a data word at offset 0, the
  // entries are 't' at 0, 'a' at 4 and 'd' at 8.
  char previous = 'd';
  oxl_vma at = stub->home_offset;
  for (std::int32_t i = 0; i < stub->template_words; i++) {
    const unsigned kind = stub->stub_template[i].kind;
    const char type = kind == WORD_ARM ? 'a' : kind == WORD_DATA ? 'd' : 't';
    if (type != previous && !arm_add_mapping_entry(stub->home_section, at, type)) return false;
    previous = type;
    at += arm_stub_word_size(kind);
  }
  return true;
}

bool build_one(oxl_hash_entry *entry, void *data) {
  build_state &state = *static_cast<build_state *>(data);
  arm_stub_entry *stub = arm_stub_of(entry);
  if (stub->kind == STUB_NONE || stub->kind >= STUB_KIND_COUNT) {
    OXL_ASSERTION_FAILED();
    return fail_stub(state);
  }
  // A stub of the other pass is skipped with success, so that the walk goes on and the other pass
  // can build it.
  if (is_a8_halfword_kind(stub->kind) != state.second_pass) return true;
  if (stub->template_words == 0) return true;   // an empty secure-gateway slot
  asection *sec = stub->home_section;
  if (sec == nullptr || sec->contents == nullptr || stub->stub_template == nullptr || stub->target_section == nullptr) {
    OXL_ASSERTION_FAILED();
    return fail_stub(state);
  }
  oxl *owner = state.table->stub_owner;

  // A stub without an offset is appended at the section's current size. One whose offset was fixed
  // earlier is written there and leaves the size alone.
  const bool placed_now = stub->home_offset == kNoOffset;
  if (placed_now) stub->home_offset = sec->size;
  const oxl_size_type room = state.capacity.count(sec) != 0 ? state.capacity[sec] : 0;
  // The negative size is tested before the cast would make it huge, and the offset before the
  // subtraction could wrap. With room 24 and offset 16, a 12-byte stub fails because 12 > 8. A
  // section without a recorded capacity has room 0.
  if (stub->byte_size < 0 || stub->home_offset > room || static_cast<oxl_size_type>(stub->byte_size) > room - stub->home_offset) {
    _oxl_emit_message("%pB(%pA): stub %s does not fit the room planned for it", owner, sec, stub->entry.key);
    return fail_stub(state);
  }
  const oxl_vma symbol = elf_output_address(stub->target_section) + stub->target_value;

  // Three slots are enough for the present templates, which hold at most two relocated words; a
  // template with more than three needs a larger array and limit.
  struct relocated_word {
    std::int32_t index;
    oxl_vma position;
  } relocated[3];
  int relocated_count = 0;
  oxl_vma position = 0;
  oxl_byte *base = sec->contents + stub->home_offset;
  for (std::int32_t i = 0; i < stub->template_words; i++) {
    const insn_sequence &word = stub->stub_template[i];
    std::uint32_t value = word.value;
    switch (word.kind) {
      case WORD_THUMB16:
        // On a 16-bit word a nonzero addend is a flag: copy the condition of the replaced branch,
        // bits 22 to 25 of its encoding, into bits 8 to 11. For 0xf0408000 the condition is 1
        // (NE), so 0xd001 becomes 0xd101.
        if (word.addend != 0) {
          if ((value & 0xff00) != 0xd000) OXL_ASSERTION_FAILED();
          value |= ((static_cast<std::uint32_t>(stub->branch_insn) >> 22) & 0xf) << 8;
        }
        store16(owner, base + position, value);
        break;
      case WORD_THUMB32:
        // A 32-bit Thumb instruction is two halfwords with the leading one first in either byte
        // order, so store32 would swap them on a little-endian handle.
        store16(owner, base + position, value >> 16);
        store16(owner, base + position + 2, value & 0xffff);
        break;
      case WORD_ARM:
      case WORD_DATA:
        store32(owner, base + position, value);
        break;
      default:
        OXL_ASSERTION_FAILED();
        return fail_stub(state);
    }
    // The byte position is kept with the index because words are 2 or 4 bytes wide, so one cannot
    // be had from the other by a plain multiplication.
    if (arm_stub_word_is_relocated(word)) {
      if (relocated_count == 3) {
        OXL_ASSERTION_FAILED();
        return fail_stub(state);
      }
      relocated[relocated_count++] = {i, position};
    }
    position += arm_stub_word_size(word.kind);
  }
  if (placed_now) sec->size += position;
  // The words written must add up to the byte_size that planning used, and at least one of them
  // must carry the target, or the stub would lead nowhere.
  if (position != static_cast<oxl_vma>(stub->byte_size) || relocated_count == 0) {
    OXL_ASSERTION_FAILED();
    return fail_stub(state);
  }
  if (state.table->be8_swap_code && !map_stub_words(stub)) return fail_stub(state);

  const oxl_vma thumb_bit = stub->target_branch_type == BRANCH_TARGET_THUMB ? 1 : 0;
  for (int k = 0; k < relocated_count; k++) {
    const insn_sequence &word = stub->stub_template[relocated[k].index];
    // The addend is sign-extended first, so that -4 or -8 subtracts in the wider address type. A
    // Thumb target at 0x8000 with addend -4 gives 0x8001 - 4 = 0x7ffd, with the Thumb bit set
    // before the addition.
    oxl_vma value = static_cast<oxl_vma>(static_cast<std::int64_t>(word.addend)) + (symbol | thumb_bit);
    // The conditional veneer's first jump returns to the instruction after
    // the veneered branch.
    if (stub->kind == STUB_A8_COND_BRANCH && k == 0)
      value = elf_output_address(stub->target_section) + stub->branch_source;
    if (!relocate_word(state, stub, word, stub->home_offset + relocated[k].position, value)) return false;
  }
  return true;
}

}  // namespace

bool oxl_elf32_arm_emit_stubs(oxl_link_info *info) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return false;
  build_state state{info, table, false, false, {}};
  if (table->stub_owner != nullptr) {
    for (asection *sec = table->stub_owner->sections; sec != nullptr; sec = sec->next) {
      // The stub owner may hold other sections; the name suffix given to stub sections picks out
      // those whose contents and size are reset here.
      if (std::strstr(sec->name, ".__stub") == nullptr) continue;
      if (sec->size != 0) {
        sec->contents = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(table->stub_owner, sec->size));
        if (sec->contents == nullptr) return false;
      }
      // The capacity must be taken before the size is cleared, because build_one checks against
      // the planned size while the size itself grows again from zero.
      state.capacity[sec] = sec->size;
      sec->size = 0;
    }
  }
  // This has to follow the loop, which may just have cleared this size. Gateway stubs with fixed
  // offsets do not advance it, so it is set past their slots, and a stub still without a place is
  // appended after them.
  if (table->sg_stub_section != nullptr) table->sg_stub_section->size = table->sg_stub_next_offset;

  oxl_hash_walk(&table->stub_table, build_one, &state);
  if (state.failed) return false;
  if (table->fix_cortex_a8 > 0) {
    state.second_pass = true;
    oxl_hash_walk(&table->stub_table, build_one, &state);
    if (state.failed) return false;
  }
  return true;
}
