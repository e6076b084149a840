// Planning long-branch stubs: the code sections are grouped once, then
// every branch relocation of every ARM input is looked at with the current
// layout; new stubs grow their stub sections and the linker lays the
// output out again, until a pass finds nothing new.  Branches the
// Cortex-A8 erratum hits get veneers of their own at the end.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stub_plan.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_string_reader.h"

namespace {

constexpr std::uint64_t kDefaultGroupLimit = 4170000;
constexpr std::uint64_t kNoOffset = ~std::uint64_t{0};

std::uint64_t end_of(const asection *sec) { return sec->output_offset + sec->size; }

// Groups the sections of one output section (given last reported first,
// chained through their leader fields) so that each group's stubs, placed
// after its leader, stay within LIMIT bytes of its branches.
void make_groups(elf32_arm_link_state *table, asection *head, std::uint64_t limit, bool stubs_after) {
  std::vector<asection *> order;
  for (asection *sec = head; sec != nullptr && order.size() <= static_cast<std::size_t>(table->max_section_id) + 1;
       sec = table->stub_groups[sec->id].leader)
    order.push_back(sec);
  std::reverse(order.begin(), order.end());
  std::size_t i = 0;
  while (i < order.size()) {
    const std::uint64_t start = order[i]->output_offset;
    std::size_t last = i;
    while (last + 1 < order.size() && end_of(order[last + 1]) - start < limit) last++;
    asection *leader = order[last];
    for (std::size_t k = i; k <= last; k++) table->stub_groups[order[k]->id].leader = leader;
    i = last + 1;
    if (stubs_after) continue;
    // Sections after the leader may still reach back to its stubs.
    while (i < order.size() && end_of(order[i]) - end_of(leader) < limit) {
      table->stub_groups[order[i]->id].leader = leader;
      i++;
    }
  }
}

void group_sections(elf32_arm_link_state *table, std::uint64_t limit, bool stubs_after) {
  if (table->input_sections_by_output == nullptr) return;
  for (std::int32_t i = 0; i <= table->max_output_index; i++) {
    asection *head = table->input_sections_by_output[i];
    if (head == nullptr || head == oxl_abs_section_ptr) continue;
    make_groups(table, head, limit, stubs_after);
  }
  table->input_sections_by_output = nullptr;
}

bool is_planned_type(unsigned r_type) {
  switch (r_type) {
    case R_ARM_THM_CALL: case R_ARM_THM_XPC22: case R_ARM_PLT32: case R_ARM_CALL: case R_ARM_JUMP24:
    case R_ARM_THM_JUMP24: case R_ARM_THM_JUMP19: case R_ARM_TLS_CALL: case R_ARM_THM_TLS_CALL:
      return true;
    default:
      return false;
  }
}

// What a branch relocation reaches, as the stub choice needs it.
struct branch_target {
  asection *section = nullptr;
  oxl_vma value = 0;           // within section
  elf32_arm_link_entry *h = nullptr;
  const char *name = nullptr;
  // The destination is BASE plus the output address of SECTION; a
  // defined symbol's section adds nothing while it has no output section.
  oxl_vma base = 0;
  unsigned char sym_type = STT_NOTYPE;
  arm_st_branch_type branch_type = BRANCH_TARGET_ARM;
  bool address_needs_output = false;
  // Notes of the planned branch that holds the target (see there), kept
  // in what would be the padding of its record.
  bool resolve_each_pass = false;
  bool reach_everywhere = false;

  // The destination with the present layout.
  oxl_vma placed() const {
    const bool add = !address_needs_output || section->output_section != nullptr;
    return base + (add ? elf_output_address(section) : 0);
  }
};

// A branch relocation of a scanned section with its target resolved: what
// a branch reaches does not change while stubs are planned, only where the
// sections lie, so later passes only place it again.  Descriptor calls and
// the branches of an M-profile output (whose secure-gateway veneers the
// first pass makes) are resolved again each pass.
struct planned_branch {
  Elf_Internal_Rela rel;
  branch_target target;
  // Where the branch needs no stub whatever the layout, read once with its
  // target: offsets from reach_low to reach_high, or every offset when
  // target.reach_everywhere; an empty pair where it is not known.  A pass
  // that finds the branch within asks the choice nothing.  The reaches of
  // branch encodings fit 32 bits; one that did not would be kept as not
  // known, which only costs the choice.  (target.resolve_each_pass: the
  // target is resolved again each pass.)
  std::int32_t reach_low;
  std::int32_t reach_high;

  void set_reach(const arm_branch_reach &reach) {
    reach_low = 0;
    reach_high = -1;
    if (!reach.known) return;
    if (reach.low == INT64_MIN && reach.high == INT64_MAX) {
      target.reach_everywhere = true;
      reach_low = 0;
      reach_high = 0;
    } else if (reach.low >= INT32_MIN && reach.high <= INT32_MAX) {
      reach_low = static_cast<std::int32_t>(reach.low);
      reach_high = static_cast<std::int32_t>(reach.high);
    }
  }
  bool reach_known() const { return reach_low <= reach_high; }
  bool within_reach(std::int64_t offset) const {
    return target.reach_everywhere || (offset >= reach_low && offset <= reach_high);
  }
};

// The planned branches, in blocks of a fixed count: a link plans tens of
// thousands, and one growing array would copy them all at each doubling
// and leave the blocks it outgrew behind in freshly touched heap.
class planned_branches {
 public:
  std::size_t size() const { return count_; }
  planned_branch &operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  planned_branch &back() { return (*this)[count_ - 1]; }
  void push_back(const planned_branch &b) {
    if (count_ % kBlock == 0) blocks_.emplace_back(new planned_branch[kBlock]);
    blocks_.back()[count_ % kBlock] = b;
    count_++;
  }

 private:
  static constexpr std::size_t kBlock = 2048;
  std::vector<std::unique_ptr<planned_branch[]>> blocks_;
  std::size_t count_ = 0;
};
// A scanned code section: its branches are [first, end) of the planner's
// branches.
static_assert(sizeof(planned_branch) <= 80, "a planned branch stays small: a link keeps tens of thousands");
struct planned_section {
  asection *sec;
  std::size_t first;
  std::size_t end;
};
// An input whose branches are planned: its scanned code sections are
// [first, end) of the planner's sections, in section order; A8_SITES is
// the code the Cortex-A8 erratum scan looks at.
struct planned_input {
  oxl *input;
  std::size_t first;
  std::size_t end;
  a8_input_sites a8_sites;
};

struct heap_deleter {
  void operator()(void *p) const { std::free(p); }
};

struct planner {
  oxl *output;
  oxl *stub_owner;
  oxl_link_info *info;
  elf32_arm_link_state *table;
  bool fix_a8;
  bool changed = false;
  bool failed = false;
  // The first pass also finds the secure entry functions of an M-profile
  // output, which get their secure-gateway veneers once.
  bool first_scan = true;
  bool m_profile = false;
  std::vector<a8_fix_plan> fixes;

  // One input's local symbols, read on first use, and their names.
  oxl *locals_of = nullptr;
  std::unique_ptr<Elf_Internal_Sym, heap_deleter> locals;
  const Elf_Internal_Sym *local_syms = nullptr;  // the kept ones or LOCALS
  std::optional<elf_string_reader> local_names = std::nullopt;
  arm_stub_facts facts = {};

  bool tls_call_wanted(oxl *input, elf32_arm_link_entry *h, std::uint64_t index) const {
    std::uint8_t kind = 0;
    if (h != nullptr) {
      kind = h->got_tls_kind;
    } else {
      elf32_arm_file_data *file = elf32_arm_data(input);
      if (file->local_got_tls_kinds != nullptr && index < file->local_symbol_count)
        kind = file->local_got_tls_kinds[index];
    }
    if ((kind & GOT_TLS_GDESC) == 0) return false;
    if (info->output_kind == OXL_OUTPUT_SHARED) return true;
    return h != nullptr && h->elf.link_entry.kind == OXL_LINK_UNDEFWEAK;
  }

  // The target of a relocation; false to skip it (*failed set on an error).
  bool target_of(oxl *input, const Elf_Internal_Rela &rel, unsigned r_type, branch_target &t) {
    const std::uint64_t index = rel.r_info >> 8;
    elf_file_data *elf = elf_data(input);
    const std::uint64_t local_count = elf->symbol_table_header.sh_info;
    const oxl_vma addend = static_cast<oxl_vma>(rel.r_addend);
    if (r_type == R_ARM_TLS_CALL || r_type == R_ARM_THM_TLS_CALL) {
      // Descriptor calls go to the trampoline in .plt; the relocation of
      // the call hands the choice its address too, so both decide alike.
      if (table->tls_trampoline_offset == 0) OXL_ASSERTION_FAILED();
      t.section = table->elf.plt_section;
      if (t.section == nullptr) return false;
      t.value = table->tls_trampoline_offset;
      t.base = table->tls_trampoline_offset;
      t.sym_type = STT_FUNC;
      t.branch_type = BRANCH_TARGET_ARM;
      return true;
    }
    if (index < local_count) {
      if (locals_of != input) {
        local_syms = arm_input_local_symbols(input);
        locals.reset(local_syms != nullptr ? nullptr
                                           : oxl_elf_get_elf_syms(input, &elf->symbol_table_header, local_count, 0,
                                                                  nullptr, nullptr, nullptr));
        if (local_syms == nullptr) local_syms = locals.get();
        locals_of = input;
        local_names.emplace(input, elf->symbol_table_header.sh_link);
      }
      if (local_syms == nullptr) return false;
      const Elf_Internal_Sym &sym = local_syms[index];
      if (index == 0) t.section = oxl_und_section_ptr;
      else if (sym.st_shndx == SHN_COMMON) t.section = oxl_com_section_ptr;
      else if (sym.st_shndx == SHN_ABS) t.section = oxl_abs_section_ptr;
      else t.section = oxl_elf_section_of_index(input, sym.st_shndx);
      if (t.section == nullptr) return false;
      t.sym_type = static_cast<unsigned char>(sym.st_info & 0xf);
      t.value = t.sym_type == STT_SECTION ? 0 : sym.st_value;
      t.base = t.value + addend;
      t.branch_type = static_cast<arm_st_branch_type>(sym.st_target_internal & 3);
      t.name = local_names->at(sym.st_name);
      return true;
    }
    if (elf->sym_hashes == nullptr || index - local_count >= symbol_count(input)) return false;
    elf_link_hash_entry *h = elf_follow_entry(elf->sym_hashes[index - local_count]);
    if (h == nullptr) return false;
    t.h = elf32_arm_entry(h);
    t.name = h->link_entry.root.key;
    t.sym_type = static_cast<unsigned char>(h->elf_type);
    t.branch_type = static_cast<arm_st_branch_type>(h->target_extra & 3);
    const bool has_plt = table->elf.plt_section != nullptr && h->plt_use.offset != kNoOffset;
    switch (h->link_entry.kind) {
      case OXL_LINK_DEFINED:
      case OXL_LINK_DEFWEAK:
        if (has_plt) break;
        t.section = h->link_entry.ref.section;
        t.value = h->link_entry.val.value;
        t.base = t.value + addend;
        t.address_needs_output = true;
        return true;
      case OXL_LINK_UNDEFINED:
      case OXL_LINK_UNDEFWEAK:
        if (!has_plt) return false;
        break;
      default:
        oxl_set_error(OXL_E_INVALID_VALUE);
        failed = true;
        return false;
    }
    t.section = table->elf.plt_section;
    t.value = h->plt_use.offset & ~std::uint64_t{1};
    t.base = t.value;
    return true;
  }

  std::uint64_t symbol_count(oxl *input) const {
    const elf_file_data *elf = elf_data(input);
    const Elf_Internal_Shdr &hdr = elf->symbol_table_header;
    const std::uint64_t size = elf_class_of(input)->sym_size;
    return size == 0 ? 0 : hdr.sh_size / size - hdr.sh_info;
  }

  // Makes (or refreshes) the stub a relocation needs.
  bool add_stub(oxl *input, asection *sec, const Elf_Internal_Rela &rel, const branch_target &t,
                elf32_arm_stub_type kind, arm_st_branch_type branch_type) {
    asection *leader = table->stub_groups[sec->id].leader;
    if (leader == nullptr) {
      OXL_ASSERTION_FAILED();
      return true;
    }
    std::unique_ptr<char, heap_deleter> key(arm_make_stub_name(leader, t.section, t.h, &rel, kind));
    if (key == nullptr) return false;
    if (oxl_hash_entry *found = oxl_hash_find(&table->stub_table, key.get(), false, false)) {
      arm_stub_of(found)->target_value = t.value;
      return true;
    }
    asection *stub_sec = arm_stub_section_for(&leader, sec, table, kind);
    if (stub_sec == nullptr) return false;
    oxl_hash_entry *made = oxl_hash_find(&table->stub_table, key.get(), true, true);
    if (made == nullptr) {
      _oxl_emit_message("%pB: cannot create stub entry %s", input, key.get());
      return false;
    }
    arm_stub_entry *stub = arm_stub_of(made);
    stub->home_section = stub_sec;
    stub->home_offset = kNoOffset;
    stub->group_section = leader;
    stub->target_value = t.value;
    stub->target_section = t.section;
    stub->kind = kind;
    stub->symbol_entry = t.h;
    stub->target_branch_type = branch_type;
    stub->local_symbol_name =
        arm_make_stub_symbol_name(stub_owner, t.name, static_cast<unsigned>(rel.r_info & 0xff), branch_type);
    if (stub->local_symbol_name == nullptr) return false;
    changed = true;
    return true;
  }

  // Chooses the stub of one branch with the present layout.
  bool choose(oxl *input, asection *sec, const planned_branch &b, std::vector<a8_branch_candidate> &candidates) {
    const Elf_Internal_Rela &rel = b.rel;
    const unsigned r_type = static_cast<unsigned>(rel.r_info & 0xff);
    branch_target fresh;
    const branch_target *t = &b.target;
    const bool each_pass = b.target.resolve_each_pass;
    if (each_pass) {
      if (!target_of(input, rel, r_type, fresh)) return !failed;
      t = &fresh;
    }
    const oxl_vma destination = t->placed();
    arm_st_branch_type branch_type = t->branch_type;
    const oxl_vma address = elf_output_address(sec) + rel.r_offset;
    const std::int64_t offset = static_cast<std::int64_t>(destination - address);
    elf32_arm_stub_type kind = STUB_NONE;
    if (each_pass || !b.within_reach(offset))
      kind = arm_select_stub_kind_with(facts, sec, &rel, t->sym_type, &branch_type, t->h, destination, t->section,
                                       input, t->name);
    if (kind != STUB_NONE && !add_stub(input, sec, rel, *t, kind, branch_type)) return false;
    if (fix_a8) {
      if ((address & 0xfff) == 0xffe && arm_a8_is_candidate(r_type, address))
        candidates.push_back({address, destination, t->h, t->name, r_type, branch_type, kind != STUB_NONE});
    }
    return true;
  }

  // The first pass over a section: its branch relocations are read, their
  // targets resolved and kept, and their stubs chosen.
  bool plan_section(oxl *input, asection *sec, std::vector<a8_branch_candidate> &candidates) {
    Elf_Internal_Rela *relocs = _oxl_elf_get_section_relocs(input, sec, nullptr, nullptr, false);
    if (relocs == nullptr) return false;
    elf_section_private *esd = elf_section_data(sec);
    std::unique_ptr<Elf_Internal_Rela, heap_deleter> owned(esd->cached_relocs == relocs ? nullptr : relocs);
    const std::uint64_t count =
        std::uint64_t{sec->reloc_count} * elf_class_of(input)->internal_relocs_per_external;
    elf_file_data *elf = elf_data(input);
    const std::uint64_t local_count = elf->symbol_table_header.sh_info;
    const std::uint64_t globals = symbol_count(input);
    sections.push_back({sec, branches.size(), branches.size()});
    for (std::uint64_t i = 0; i < count; i++) {
      const Elf_Internal_Rela &rel = relocs[i];
      const unsigned r_type = static_cast<unsigned>(rel.r_info & 0xff);
      if (!is_planned_type(r_type)) continue;
      const bool tls = r_type == R_ARM_TLS_CALL || r_type == R_ARM_THM_TLS_CALL;
      if (tls) {
        elf32_arm_link_entry *global = nullptr;
        const std::uint64_t index = rel.r_info >> 8;
        if (index >= local_count && elf->sym_hashes != nullptr && index - local_count < globals)
          global = elf32_arm_entry(elf_follow_entry(elf->sym_hashes[index - local_count]));
        if (!tls_call_wanted(input, global, index)) continue;
      }
      planned_branch b{rel, {}, 0, -1};
      if (tls || m_profile) {
        b.target.resolve_each_pass = true;
      } else {
        if (!target_of(input, rel, r_type, b.target)) {
          if (failed) return false;
          continue;
        }
        const arm_branch_reach reach =
            arm_branch_reach_of(facts, sec, r_type, b.target.sym_type, b.target.branch_type, b.target.section,
                                b.target.h, input, rel.r_info >> 8);
        b.set_reach(reach);
      }
      branches.push_back(b);
      sections.back().end = branches.size();
      if (!choose(input, sec, branches.back(), candidates)) return false;
    }
    return true;
  }

  // What the first pass keeps: the inputs whose branches are planned, in
  // link order, their scanned sections and those sections' branches.
  std::vector<planned_input> inputs = {};
  std::vector<planned_section> sections = {};
  planned_branches branches = {};

  bool scan_input(oxl *input) {
    if (!arm_is_arm_elf(input)) return true;
    elf_file_data *elf = elf_data(input);
    if ((input->flags & OXL_FILE_DYNAMIC) != 0 &&
        (elf->sym_hashes == nullptr || (elf->elf_flags & DYN_AS_NEEDED) != 0))
      return true;
    if (elf->symbol_table_header.sh_info == 0) return true;
    if (m_profile) {
      int new_veneers = 0;
      if (!arm_cmse_scan_input(input, info, &new_veneers)) return false;
      if (new_veneers != 0) changed = true;
    }
    inputs.push_back({input, sections.size(), sections.size(), {}});
    std::vector<a8_branch_candidate> candidates;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
      elf_fetch_section_two_on(sec);
      if ((sec->flags & (SEC_HAS_RELOCS | SEC_EXECUTABLE)) != (SEC_HAS_RELOCS | SEC_EXECUTABLE) ||
          sec->reloc_count == 0 || sec->output_section == nullptr || sec->output_section->owner != output ||
          (sec->flags & SEC_MADE_BY_LINKER) != 0)
        continue;
      if (!plan_section(input, sec, candidates)) return false;
      inputs.back().end = sections.size();
    }
    return finish_input(inputs.back(), candidates);
  }

  // A later pass over an input the first pass planned.  A branch whose
  // offset lies where it surely needs no stub is settled here.
  bool rescan_input(planned_input &planned) {
    std::vector<a8_branch_candidate> candidates;
    for (std::size_t si = planned.first; si < planned.end; si++) {
      const planned_section &ps = sections[si];
      const oxl_vma section_address = elf_output_address(ps.sec);
      for (std::size_t bi = ps.first; bi < ps.end; bi++) {
        const planned_branch &b = branches[bi];
        if (b.reach_known() && !b.target.resolve_each_pass) {
          const oxl_vma address = section_address + b.rel.r_offset;
          const oxl_vma destination = b.target.placed();
          const std::int64_t offset = static_cast<std::int64_t>(destination - address);
          if (b.within_reach(offset)) {
            if (fix_a8 && (address & 0xfff) == 0xffe) {
              const unsigned r_type = static_cast<unsigned>(b.rel.r_info & 0xff);
              if (arm_a8_is_candidate(r_type, address))
                candidates.push_back(
                    {address, destination, b.target.h, b.target.name, r_type, b.target.branch_type, false});
            }
            continue;
          }
        }
        if (!choose(planned.input, ps.sec, b, candidates)) return false;
      }
    }
    return finish_input(planned, candidates);
  }

  bool finish_input(planned_input &planned, std::vector<a8_branch_candidate> &candidates) {
    if (fix_a8) {
      std::sort(candidates.begin(), candidates.end(),
                [](const a8_branch_candidate &a, const a8_branch_candidate &b) { return a.address < b.address; });
      if (!arm_a8_scan_input(planned.input, info, candidates, fixes, planned.a8_sites)) return false;
    }
    locals.reset();
    local_syms = nullptr;
    locals_of = nullptr;
    local_names.reset();
    return true;
  }

  bool scan_all() {
    if (!first_scan) {
      for (planned_input &planned : inputs)
        if (!rescan_input(planned)) return false;
      return true;
    }
    for (oxl *input = info->input_handles; input != nullptr; input = input->link_next)
      if (!scan_input(input)) return false;
    return true;
  }

  bool measure_and_relayout() {
    for (asection *sec = stub_owner->sections; sec != nullptr; sec = sec->next)
      if (std::strstr(sec->name, ".__stub") != nullptr) sec->size = 0;
    if (table->sg_stub_section != nullptr) table->sg_stub_section->size = table->sg_stub_next_offset;
    oxl_hash_walk(&table->stub_table, measure, table);
    if (table->sg_stub_section != nullptr)
      table->sg_stub_section->size = (table->sg_stub_section->size + 31) & ~oxl_size_type{31};
    for (const a8_fix_plan &fix : fixes) {
      asection *stub_sec = arm_stub_section_for(nullptr, fix.section, table, fix.kind);
      if (stub_sec == nullptr) return false;
      const stub_kind_row &row = stub_kind_table[fix.kind];
      stub_sec->size += static_cast<oxl_size_type>(arm_stub_template_size(row.words, row.count));
    }
    table->relayout();
    return true;
  }

  static bool measure(oxl_hash_entry *entry, void *data) {
    arm_stub_entry *stub = arm_stub_of(entry);
    (void)data;
    if (stub->kind == STUB_NONE || stub->kind >= STUB_KIND_COUNT) {
      OXL_ASSERTION_FAILED();
      return true;
    }
    const stub_kind_row &row = stub_kind_table[stub->kind];
    const std::int32_t size = arm_stub_template_size(row.words, row.count);
    if (stub->template_words != 0) {
      stub->byte_size = size;
      stub->stub_template = row.words;
      stub->template_words = row.count;
    }
    if (stub->home_offset == kNoOffset && stub->home_section != nullptr)
      stub->home_section->size += static_cast<oxl_size_type>((size + 7) & ~7);
    return true;
  }

  // Every fix becomes the stub entry of its veneer; the fixes stay with the
  // link for the rewrite of the branches.
  bool record_fixes() {
    if (!fix_a8) {
      table->cortex_a8_fixes = nullptr;
      table->cortex_a8_fix_count = 0;
      return true;
    }
    a8_erratum_fix *kept = nullptr;
    if (!fixes.empty()) {
      kept = static_cast<a8_erratum_fix *>(oxl_handle_alloc_zeroed(output, fixes.size() * sizeof(a8_erratum_fix)));
      if (kept == nullptr) return false;
    }
    for (std::size_t i = 0; i < fixes.size(); i++) {
      const a8_fix_plan &fix = fixes[i];
      char key[18];
      arm_a8_stub_key(fix, key);
      asection *leader = nullptr;
      asection *stub_sec = arm_stub_section_for(&leader, fix.section, table, fix.kind);
      oxl_hash_entry *made = stub_sec != nullptr ? oxl_hash_find(&table->stub_table, key, true, true) : nullptr;
      if (made == nullptr) {
        _oxl_emit_message("%pB: cannot create stub entry %s", fix.input, key);
        return false;
      }
      arm_stub_entry *stub = arm_stub_of(made);
      const stub_kind_row &row = stub_kind_table[fix.kind];
      stub->home_section = stub_sec;
      stub->home_offset = kNoOffset;
      stub->group_section = leader;
      stub->kind = fix.kind;
      stub->branch_source = fix.offset;
      stub->target_section = fix.section;
      stub->target_value = fix.target_offset;
      stub->branch_insn = fix.branch_insn;
      stub->target_branch_type = fix.branch_type;
      stub->byte_size = arm_stub_template_size(row.words, row.count);
      stub->stub_template = row.words;
      stub->template_words = row.count;
      kept[i] = {fix.input, fix.section, fix.offset, fix.target_offset, fix.branch_insn, made->key, fix.kind,
                 static_cast<std::uint8_t>(fix.branch_type)};
    }
    table->cortex_a8_fixes = kept;
    table->cortex_a8_fix_count = static_cast<std::uint32_t>(fixes.size());
    return true;
  }
};

bool same_fixes(const std::vector<a8_fix_plan> &a, const std::vector<a8_fix_plan> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (a[i].section != b[i].section || a[i].offset != b[i].offset) return false;
  return true;
}

}  // namespace

bool oxl_elf32_arm_plan_stubs(oxl *output, oxl *stub_owner, oxl_link_info *info, std::int64_t group_size,
                              arm_add_stub_section_fn add_stub_section, arm_relayout_fn relayout) {
  elf32_arm_link_state *table = elf32_arm_link_table(info);
  if (table == nullptr || stub_owner == nullptr || relayout == nullptr || add_stub_section == nullptr) return false;
  if (table->stub_groups == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  const bool fix_a8 = table->fix_cortex_a8 > 0;

  stub_owner->xvec->set_architecture(stub_owner, oxl_handle_arch(output), oxl_handle_mach(output));
  table->stub_owner = stub_owner;
  table->add_stub_section = add_stub_section;
  table->relayout = relayout;

  const bool stubs_after = group_size < 0 || fix_a8;
  std::uint64_t limit = group_size < 0 ? static_cast<std::uint64_t>(-(group_size + 1)) + 1
                                       : static_cast<std::uint64_t>(group_size);
  if (limit == 1) limit = kDefaultGroupLimit;
  if (table->input_sections_by_output != nullptr) {
    group_sections(table, limit, stubs_after);
    if (fix_a8) relayout();
  }

  planner p{output, stub_owner, info, table, fix_a8, false, false, true,
            oxl_elf_obj_attr_int_value(output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile) == 'M', {}, nullptr,
            nullptr};
  if (!arm_read_stub_facts(info, &p.facts)) return false;
  bool result = true;
  std::vector<a8_fix_plan> previous;
  // New stubs only ever add to the table, so they settle; veneers that
  // keep moving with the layout are given up on after a while.
  constexpr unsigned kVeneerRounds = 64;
  for (unsigned veneer_rounds = 0;;) {
    p.changed = false;
    previous.swap(p.fixes);
    p.fixes.clear();
    if (!p.scan_all()) return false;
    // An import library names the veneers earlier links placed; a fault in
    // it fails the link, but planning goes on so every fault is reported.
    if (p.first_scan && table->input_import_library != nullptr) {
      int new_veneers = 0;
      if (!arm_cmse_check_import_library(info, &new_veneers)) result = false;
      if (new_veneers != 0) p.changed = true;
    }
    p.first_scan = false;
    if (!p.changed && fix_a8 && !same_fixes(previous, p.fixes) && ++veneer_rounds <= kVeneerRounds)
      p.changed = true;
    if (!p.changed) break;
    if (!p.measure_and_relayout()) return false;
  }
  return p.record_fixes() && result;
}
