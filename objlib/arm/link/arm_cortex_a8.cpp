// The Cortex-A8 branch erratum: a 32-bit Thumb-2 branch whose first
// halfword is the last of a 4 KiB page, that follows a 32-bit instruction
// which is not a branch, and whose target lies in the branch's own page,
// may go astray on that core.  While stubs are planned such branches get a
// veneer in their group's stub section (never in the branch's page); when
// the section is written the branch is sent to the veneer, which goes on
// to the real target.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_glue_errata.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_section_output.h"
#include "objlib/arm/link/arm_stub_plan.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"

namespace {

constexpr oxl_vma kPageMask = ~oxl_vma{0xfff};
constexpr std::uint64_t kNoOffset = ~std::uint64_t{0};

// The classes of 32-bit Thumb-2 branches.
enum class branch_class { none, b_w, bl, blx, b_cond };

branch_class classify(std::uint32_t insn) {
  switch (insn & 0xf800d000u) {
    case 0xf0009000u: return branch_class::b_w;
    case 0xf000d000u: return branch_class::bl;
    case 0xf000c000u: return branch_class::blx;
    case 0xf0008000u: return (insn & 0x07f00000u) == 0x03800000u ? branch_class::none : branch_class::b_cond;
    default: return branch_class::none;
  }
}

std::int64_t sign_extend(std::uint64_t value, unsigned bits) {
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((value ^ sign) - sign);
}

// The offset a branch encodes, from its address plus 4.
std::int64_t encoded_offset(std::uint32_t insn, branch_class cls) {
  const std::uint32_t s = (insn >> 26) & 1, j1 = (insn >> 13) & 1, j2 = (insn >> 11) & 1;
  const std::uint32_t imm11 = insn & 0x7ff;
  if (cls == branch_class::b_cond) {
    const std::uint32_t imm6 = (insn >> 16) & 0x3f;
    return sign_extend((s << 20) | (j2 << 19) | (j1 << 18) | (imm6 << 12) | (imm11 << 1), 21);
  }
  const std::uint32_t i1 = (~(j1 ^ s)) & 1, i2 = (~(j2 ^ s)) & 1;
  const std::uint32_t imm10 = (insn >> 16) & 0x3ff;
  std::int64_t offset = sign_extend((s << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1), 25);
  if (cls == branch_class::blx) offset &= ~std::int64_t{3};
  return offset;
}

elf32_arm_stub_type kind_of(branch_class cls) {
  switch (cls) {
    case branch_class::b_cond: return STUB_A8_COND_BRANCH;
    case branch_class::b_w: return STUB_A8_BRANCH;
    case branch_class::bl: return STUB_A8_BRANCH_LINK;
    default: return STUB_A8_BRANCH_LINK_EXCHANGE;
  }
}

struct heap_deleter {
  void operator()(void *p) const { std::free(p); }
};

struct section_scan {
  oxl *input;
  oxl_link_info *info;
  elf32_arm_link_state *table;
  asection *sec;
  oxl_vma base;
  const std::vector<a8_branch_candidate> &candidates;
  std::vector<a8_fix_plan> &fixes;

  const a8_branch_candidate *candidate_at(oxl_vma address) const {
    auto it = std::lower_bound(candidates.begin(), candidates.end(), address,
                               [](const a8_branch_candidate &c, oxl_vma a) { return c.address < a; });
    return it != candidates.end() && it->address == address ? &*it : nullptr;
  }

  // A branch at OFFSET that the erratum may hit.
  void consider(std::uint64_t offset, std::uint32_t insn, branch_class cls) {
    const oxl_vma address = base + offset;
    const a8_branch_candidate *found = candidate_at(address);
    bool use_plt = false, force_arm = false, force_thumb = false;
    if (found != nullptr) {
      if (found->stubbed || arm_lookup_thumb_to_arm_glue(info, found->name, nullptr) != nullptr) return;
      use_plt = table->elf.plt_section != nullptr && found->h != nullptr && found->h->elf.plt_use.offset != kNoOffset;
      if (found->r_type == R_ARM_THM_CALL) {
        if (found->branch_type == BRANCH_TARGET_ARM || use_plt) force_arm = true;
        else force_thumb = true;
      }
    }
    std::int64_t branch_offset = encoded_offset(insn, cls);
    elf32_arm_stub_type kind = kind_of(cls);
    if (kind == STUB_A8_BRANCH_LINK && force_arm && table->blx_allowed) kind = STUB_A8_BRANCH_LINK_EXCHANGE;
    else if (kind == STUB_A8_BRANCH_LINK_EXCHANGE && force_thumb) kind = STUB_A8_BRANCH_LINK;

    oxl_vma pc = address + 4;
    if (kind == STUB_A8_BRANCH_LINK_EXCHANGE) pc &= ~oxl_vma{3};
    if (found != nullptr) branch_offset = static_cast<std::int64_t>(found->destination - pc);
    if (kind != STUB_A8_BRANCH_LINK_EXCHANGE && use_plt) branch_offset -= 4;
    const oxl_vma target = pc + static_cast<oxl_vma>(branch_offset);
    if ((target & kPageMask) != (address & kPageMask)) return;
    fixes.push_back({input, sec, offset, target - base, insn, kind,
                     kind == STUB_A8_BRANCH_LINK_EXCHANGE ? BRANCH_TARGET_ARM : BRANCH_TARGET_THUMB});
  }

  // The branches of the section that sit at the last halfword of a page
  // with the section's present address.
  void scan_sites(const std::vector<a8_branch_site> &sites) {
    for (const a8_branch_site &site : sites)
      if (((base + site.offset) & 0xfff) == 0xffe) consider(site.offset, site.insn, classify(site.insn));
  }
};

// Adds the sites of the Thumb code of [start, end) of CONTENTS: the 32-bit
// branches that follow a 32-bit instruction which is not a branch.  Where
// the instructions begin does not depend on where the section is placed,
// so a span is decoded once for all the layouts planning tries.
void collect_sites(const oxl_byte *contents, std::uint64_t start, std::uint64_t end,
                   std::vector<a8_branch_site> &sites) {
  const auto halfword = [contents](std::uint64_t at) {
    return contents[at] | (std::uint32_t{contents[at + 1]} << 8);
  };
  // A first halfword is that of a 32-bit instruction when its top five
  // bits are 0b11101, 0b11110 or 0b11111, that is when its high byte is
  // 0xe8 or more.  Most Thumb code is 16-bit instructions, which are no
  // site and end any run, so they are stepped over on that byte alone.
  constexpr oxl_byte kFirst32bitHigh = 0xe8;
  bool last_was_32bit = false, last_was_branch = false;
  for (std::uint64_t at = start; at + 2 <= end;) {
    if (contents[at + 1] < kFirst32bitHigh) {
      do at += 2;
      while (at + 2 <= end && contents[at + 1] < kFirst32bitHigh);
      last_was_32bit = false;
      last_was_branch = false;
      continue;
    }
    if (at + 4 > end) break;
    const std::uint32_t insn = (halfword(at) << 16) | halfword(at + 2);
    const bool is_branch = classify(insn) != branch_class::none;
    if (is_branch && last_was_32bit && !last_was_branch) sites.push_back({at, insn});
    last_was_32bit = true;
    last_was_branch = is_branch;
    at += 4;
  }
  sites.shrink_to_fit();
}

}  // namespace

bool arm_a8_is_candidate(unsigned r_type, oxl_vma address) {
  const bool branch = r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_XPC22 || r_type == R_ARM_THM_JUMP24 ||
                      r_type == R_ARM_THM_JUMP19;
  return branch && (address & 0xfff) == 0xffe;
}

void arm_a8_stub_key(const a8_fix_plan &fix, char (&key)[18]) {
  std::snprintf(key, sizeof key, "%x:%x", fix.section->id, static_cast<unsigned>(fix.offset));
}

bool arm_a8_scan_input(oxl *input, oxl_link_info *info, std::vector<a8_branch_candidate> &candidates,
                       std::vector<a8_fix_plan> &fixes, a8_input_sites &sites) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return true;
  if (!sites.listed) {
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      if (sec->size == 0 || !arm_erratum_scans_section(sec, nullptr)) continue;
      elf32_arm_section_extra *extra = arm_section_extra(sec);
      arm_sort_mapping_map(extra);
      sites.sections.push_back({sec, std::vector<a8_span_sites>(extra->map_count)});
    }
    sites.sections.shrink_to_fit();
    sites.listed = true;
  }
  for (a8_section_sites &listed : sites.sections) {
    asection *sec = listed.sec;
    const elf32_arm_section_extra *extra = arm_section_extra(sec);
    std::vector<a8_span_sites> &spans = listed.spans;
    if (spans.size() != extra->map_count) spans.assign(extra->map_count, {});
    // The contents are read only when a span not yet decoded crosses a
    // page with this layout.
    std::unique_ptr<oxl_byte, heap_deleter> owned;
    const oxl_byte *contents = sec->contents;
    section_scan scan{input, info, table, sec, elf_output_address(sec), candidates, fixes};
    for (std::uint32_t i = 0; i < extra->map_count; i++) {
      if (extra->map[i].type != 't') continue;
      // Spans are clamped to the section, whatever the mapping symbols say.
      const std::uint64_t start = std::min<std::uint64_t>(extra->map[i].offset, sec->size);
      const std::uint64_t end =
          std::min<std::uint64_t>(i + 1 < extra->map_count ? extra->map[i + 1].offset : sec->size, sec->size);
      // Only spans that cross a page hold a branch at a page's end.
      if (start >= end || ((scan.base + start) & kPageMask) == ((scan.base + end) & kPageMask)) continue;
      if (!spans[i].decoded) {
        if (contents == nullptr) {
          oxl_byte *read = nullptr;
          if (!oxl_malloc_and_get_section(input, sec, &read)) return false;
          owned.reset(read);
          contents = read;
        }
        collect_sites(contents, start, end, spans[i].sites);
        spans[i].decoded = true;
      }
      scan.scan_sites(spans[i].sites);
    }
  }
  return true;
}

void oxl_elf32_arm_default_cortex_a8_fix(oxl *output, oxl_link_info *info) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr || table->fix_cortex_a8 != -1) return;
  const std::uint32_t arch = oxl_elf_obj_attr_int_value(output, ATTR_VENDOR_CPU, Tag_CPU_arch);
  const std::uint32_t profile = oxl_elf_obj_attr_int_value(output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile);
  table->fix_cortex_a8 = arch == 10 && (profile == 'A' || profile == 0) ? 1 : 0;
}

bool arm_redirect_to_cortex_a8_stub(oxl_hash_entry *entry, void *data) {
  const arm_stub_entry *stub = arm_stub_of(entry);
  const arm_a8_write_state &state = *static_cast<const arm_a8_write_state *>(data);
  if (stub->target_section != state.section || stub->kind <= STUB_SECURE_GATEWAY || stub->kind >= STUB_KIND_COUNT)
    return true;
  asection *sec = state.section;
  const oxl_vma stub_address = elf_output_address(stub->home_section) + stub->home_offset;
  oxl_vma from = elf_output_address(sec) + stub->branch_source;
  if (stub->kind == STUB_A8_BRANCH_LINK_EXCHANGE) from &= ~oxl_vma{3};
  if ((stub_address ^ from) <= 0xfff) {
    _oxl_emit_message("%pB: error: Cortex-A8 erratum stub is allocated in unsafe location", sec->owner);
    return false;
  }
  if (stub->kind > STUB_A8_BRANCH_LINK_EXCHANGE) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  const std::int64_t offset = static_cast<std::int64_t>(stub_address - from - 4);
  if (offset < -0x1000000 || offset > 0xfffffe) {
    _oxl_emit_message("%pB: error: Cortex-A8 erratum stub out of range (input file too large)", sec->owner);
    return false;
  }
  if (state.contents == nullptr || stub->branch_source > sec->size || sec->size - stub->branch_source < 4) {
    OXL_ASSERTION_FAILED();
    return false;
  }
  std::uint32_t insn = stub->kind == STUB_A8_BRANCH_LINK             ? 0xf000d000u
                       : stub->kind == STUB_A8_BRANCH_LINK_EXCHANGE ? 0xf000c000u
                                                                     : 0xf0009000u;
  const std::uint32_t u = static_cast<std::uint32_t>(offset);
  const std::uint32_t s = (u >> 24) & 1;
  insn |= (u >> 1) & 0x7ff;
  insn |= ((u >> 12) & 0x3ff) << 16;
  insn |= (((~u >> 22) & 1) ^ s) << 11;
  insn |= (((~u >> 23) & 1) ^ s) << 13;
  insn |= s << 26;
  oxl_byte *at = state.contents + stub->branch_source;
  const bool big = sec->owner->xvec->byteorder == OXL_ENDIAN_BIG;
  for (int half = 0; half < 2; half++) {
    const std::uint32_t value = half == 0 ? insn >> 16 : insn & 0xffff;
    at[half * 2 + (big ? 0 : 1)] = static_cast<oxl_byte>(value >> 8);
    at[half * 2 + (big ? 1 : 0)] = static_cast<oxl_byte>(value);
  }
  return true;
}

namespace {

bool note_redirecting_stub(oxl_hash_entry *entry, void *data) {
  const arm_stub_entry *stub = arm_stub_of(entry);
  if (stub->kind > STUB_SECURE_GATEWAY && stub->kind < STUB_KIND_COUNT)
    static_cast<std::vector<arm_a8_redirect> *>(data)->push_back({stub->target_section, entry});
  return true;
}

bool section_before(const arm_a8_redirect &a, const arm_a8_redirect &b) {
  return std::less<const asection *>()(a.section, b.section);
}

// Indexes the stubs that can rewrite a branch by their target section,
// keeping the stub table's order within a section: every section written
// would otherwise walk the whole table.
bool index_redirecting_stubs(oxl *output, elf32_arm_link_state *table) {
  std::vector<arm_a8_redirect> found;
  oxl_hash_walk(&table->stub_table, note_redirecting_stub, &found);
  std::stable_sort(found.begin(), found.end(), section_before);
  arm_a8_redirect *kept = nullptr;
  if (!found.empty()) {
    kept = static_cast<arm_a8_redirect *>(oxl_handle_alloc(output, found.size() * sizeof(arm_a8_redirect)));
    if (kept == nullptr) return false;
    std::copy(found.begin(), found.end(), kept);
  }
  table->a8_redirects = kept;
  table->a8_redirect_count = static_cast<std::uint32_t>(found.size());
  table->a8_redirects_stub_count = table->stub_table.count;
  return true;
}

}  // namespace

void arm_redirect_cortex_a8_branches(oxl_link_info *info, asection *sec, oxl_byte *contents) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr) return;
  arm_a8_write_state state{sec, contents};
  if (table->a8_redirects_stub_count != table->stub_table.count &&
      !index_redirecting_stubs(info->output_handle, table)) {
    // Without the index every stub is looked at.
    table->a8_redirects_stub_count = ~std::uint64_t{0};
    oxl_hash_walk(&table->stub_table, arm_redirect_to_cortex_a8_stub, &state);
    return;
  }
  const arm_a8_redirect *begin = table->a8_redirects;
  const arm_a8_redirect *end = begin + table->a8_redirect_count;
  const auto [first, last] = std::equal_range(begin, end, arm_a8_redirect{sec, nullptr}, section_before);
  for (const arm_a8_redirect *r = first; r != last; ++r)
    if (!arm_redirect_to_cortex_a8_stub(r->stub, &state)) break;
}
