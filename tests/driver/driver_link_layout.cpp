// The built-in layout: which output section each input section goes to,
// and the order of the output sections.  Sections follow the usual ELF
// order: the read-only data of the headers' segment (notes, dynamic
// symbols and relocations), code, read-only data, the data that is
// read-only after relocation (RELRO), data, then zero-initialised data;
// sections that are not loaded come last.  An input section no rule names
// (an orphan) keeps its name and goes after the last section of its kind.
// A relocatable link keeps every section under its own name, and each
// section group and each of its members in an output section of its own,
// so that the group can still be told apart from its namesakes and dropped
// as a whole by a later link.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "objlib/elf/elf_backend.h"
#include "objlib/elf/elf_constants.h"
#include "tests/driver/driver.h"
#include "tests/driver/driver_link.h"

namespace {

struct layout_rule {
  const char *output;
  link_segment_class segment_class;
  const char *inputs[12];   // names, each also matching NAME.anything
  bool keeps_name;          // every input becomes an output section of its own name
};

constexpr layout_rule layout_rules[] = {
    {".interp", LINK_CLASS_READONLY_HEAD, {".interp"}, false},
    {".note", LINK_CLASS_READONLY_HEAD, {".note"}, true},
    {".hash", LINK_CLASS_READONLY_HEAD, {".hash"}, false},
    {".gnu.hash", LINK_CLASS_READONLY_HEAD, {".gnu.hash"}, false},
    {".dynsym", LINK_CLASS_READONLY_HEAD, {".dynsym"}, false},
    {".dynstr", LINK_CLASS_READONLY_HEAD, {".dynstr"}, false},
    {".gnu.version", LINK_CLASS_READONLY_HEAD, {".gnu.version"}, false},
    {".gnu.version_d", LINK_CLASS_READONLY_HEAD, {".gnu.version_d"}, false},
    {".gnu.version_r", LINK_CLASS_READONLY_HEAD, {".gnu.version_r"}, false},
    {".rel.dyn", LINK_CLASS_READONLY_HEAD,
     {".rel.dyn", ".rel.init", ".rel.text", ".rel.fini", ".rel.rodata", ".rel.data.rel.ro",
      ".rel.data", ".rel.tdata", ".rel.tbss", ".rel.got", ".rel.bss", ".rel.iplt"},
     false},
    {".rela.dyn", LINK_CLASS_READONLY_HEAD,
     {".rela.dyn", ".rela.init", ".rela.text", ".rela.fini", ".rela.rodata", ".rela.data.rel.ro",
      ".rela.data", ".rela.tdata", ".rela.tbss", ".rela.got", ".rela.bss", ".rela.iplt"},
     false},
    {".rel.plt", LINK_CLASS_READONLY_HEAD, {".rel.plt"}, false},
    {".rela.plt", LINK_CLASS_READONLY_HEAD, {".rela.plt"}, false},
    {".init", LINK_CLASS_CODE, {".init"}, false},
    {".plt", LINK_CLASS_CODE, {".plt", ".iplt"}, false},
    {".text", LINK_CLASS_CODE,
     {".text", ".stub", ".glue_7", ".glue_7t", ".vfp11_veneer", ".v4_bx", ".gnu.linkonce.t"},
     false},
    {".fini", LINK_CLASS_CODE, {".fini"}, false},
    {".rodata", LINK_CLASS_READONLY, {".rodata", ".rodata1", ".gnu.linkonce.r"}, false},
    {".ARM.extab", LINK_CLASS_READONLY, {".ARM.extab", ".gnu.linkonce.armextab"}, false},
    {".ARM.exidx", LINK_CLASS_READONLY, {".ARM.exidx", ".gnu.linkonce.armexidx"}, false},
    {".eh_frame_hdr", LINK_CLASS_READONLY, {".eh_frame_hdr"}, false},
    {".eh_frame", LINK_CLASS_READONLY, {".eh_frame"}, false},
    {".gcc_except_table", LINK_CLASS_READONLY, {".gcc_except_table"}, false},
    {".tdata", LINK_CLASS_RELRO, {".tdata", ".gnu.linkonce.td"}, false},
    {".tbss", LINK_CLASS_RELRO, {".tbss", ".gnu.linkonce.tb", ".tcommon"}, false},
    {".preinit_array", LINK_CLASS_RELRO, {".preinit_array"}, false},
    {".init_array", LINK_CLASS_RELRO, {".init_array", ".ctors"}, false},
    {".fini_array", LINK_CLASS_RELRO, {".fini_array", ".dtors"}, false},
    {".data.rel.ro", LINK_CLASS_RELRO, {".data.rel.ro"}, false},
    {".dynamic", LINK_CLASS_RELRO, {".dynamic"}, false},
    {".got", LINK_CLASS_RELRO, {".got.plt", ".igot.plt", ".got", ".igot"}, false},
    {".data", LINK_CLASS_DATA, {".data", ".data1", ".gnu.linkonce.d"}, false},
    {".bss", LINK_CLASS_BSS, {".dynbss", ".bss", ".gnu.linkonce.b", "COMMON"}, false},
};
constexpr std::size_t kRuleCount = sizeof layout_rules / sizeof layout_rules[0];

// The section flags an output section takes over from its inputs.
constexpr flagword kOutputFlags = SEC_OCCUPIES_MEMORY | SEC_LOADABLE | SEC_NOT_WRITABLE |
                                  SEC_EXECUTABLE | SEC_INIT_DATA | SEC_FILE_CONTENTS |
                                  SEC_PER_THREAD | SEC_DEBUG_INFO | SEC_PURE_CODE | SEC_IS_GROUP;

// What makes a section's entries mergeable by a later link.
constexpr flagword kMergeFlags = SEC_MERGE | SEC_NUL_TERMINATED_STRINGS;

// The exception tables of a code section NAME are ".ARM.exidx" and
// ".ARM.extab" followed by NAME, and a NAME of the program's choosing
// ("mysec") need not begin with a period: these patterns match any name
// they begin.
constexpr std::string_view kPrefixPatterns[] = {".ARM.exidx", ".ARM.extab"};

bool name_matches(std::string_view name, std::string_view pattern) {
  if (!name.starts_with(pattern)) return false;
  if (name.size() == pattern.size() || name[pattern.size()] == '.') return true;
  return std::find(std::begin(kPrefixPatterns), std::end(kPrefixPatterns), pattern) != std::end(kPrefixPatterns);
}

// The patterns of the rules grouped by their first four characters, which
// every pattern has: a name can only match a pattern it begins with, so a
// name is compared with the few patterns that begin as it does (".text"
// alone for ".text.f"), not hashed part by part.  Within a group the
// longer patterns come first, so the first that matches is the longest.
// The first rule naming a pattern keeps it.
constexpr std::size_t kPatternHead = 4;

std::uint32_t head_word(const char *text) {
  std::uint32_t word;
  std::memcpy(&word, text, kPatternHead);
  return word;
}

struct pattern_index {
  static constexpr std::size_t kBuckets = 64;  // a power of two
  static constexpr std::size_t kMaxPatterns = 128;
  struct entry {
    std::string_view pattern;
    const layout_rule *rule;
    std::uint32_t head;   // the pattern's first four characters
    bool any_suffix;      // one of kPrefixPatterns
  };
  entry entries[kMaxPatterns];
  // The patterns of bucket b are entries[first[b]] up to entries[first[b + 1]].
  std::uint8_t first[kBuckets + 1] = {};

  static std::size_t bucket_of(std::uint32_t head) { return (head * 0x9e3779b1u) >> 26; }
  static_assert(kBuckets == std::size_t{1} << (32 - 26), "the bucket takes the hash's top bits");
};

const pattern_index &rule_patterns() {
  static const pattern_index index = [] {
    pattern_index made;
    std::size_t count = 0;
    for (const layout_rule &rule : layout_rules)
      for (const char *text : rule.inputs) {
        if (text == nullptr) continue;
        std::string_view pattern = text;
        if (pattern.size() < kPatternHead || count == pattern_index::kMaxPatterns) std::abort();
        bool seen = false;
        for (std::size_t i = 0; i < count; i++) seen = seen || made.entries[i].pattern == pattern;
        if (seen) continue;
        bool any_suffix = std::find(std::begin(kPrefixPatterns), std::end(kPrefixPatterns), pattern) !=
                          std::end(kPrefixPatterns);
        made.entries[count++] = {pattern, &rule, head_word(text), any_suffix};
      }
    std::sort(made.entries, made.entries + count, [](const pattern_index::entry &a, const pattern_index::entry &b) {
      std::size_t ba = pattern_index::bucket_of(a.head), bb = pattern_index::bucket_of(b.head);
      if (ba != bb) return ba < bb;
      if (a.pattern.size() != b.pattern.size()) return a.pattern.size() > b.pattern.size();
      return a.pattern < b.pattern;
    });
    std::size_t at = 0;
    for (std::size_t b = 0; b <= pattern_index::kBuckets; b++) {
      while (at < count && pattern_index::bucket_of(made.entries[at].head) < b) at++;
      made.first[b] = static_cast<std::uint8_t>(at);
    }
    made.first[pattern_index::kBuckets] = static_cast<std::uint8_t>(count);
    return made;
  }();
  return index;
}

// The rule of the longest pattern that matches: ".got.plt" is not ".got"
// followed by a suffix.  A pattern matches the whole name or the part
// before one of its dots; a prefix pattern matches any name it begins.
const layout_rule *rule_for(std::string_view name) {
  if (name.size() < kPatternHead) return nullptr;
  const pattern_index &index = rule_patterns();
  const std::uint32_t head = head_word(name.data());
  const std::size_t b = pattern_index::bucket_of(head);
  for (std::size_t i = index.first[b]; i < index.first[b + 1]; i++) {
    const pattern_index::entry &e = index.entries[i];
    const std::size_t length = e.pattern.size();
    if (e.head != head || length > name.size() ||
        std::memcmp(name.data() + kPatternHead, e.pattern.data() + kPatternHead, length - kPatternHead) != 0)
      continue;
    if (length == name.size() || name[length] == '.' || e.any_suffix) return e.rule;
  }
  return nullptr;
}

// The dynamic relocations the linker makes for an input section that no
// rule names (".rel.init_array", or ".relmyset" for a section "myset"
// whose name has no leading period) join the others, where the dynamic
// loader looks for them: it applies only what DT_REL or DT_RELA covers.
const layout_rule *dynamic_reloc_rule(const asection *sec) {
  if ((sec->flags & SEC_MADE_BY_LINKER) == 0 || (sec->flags & SEC_OCCUPIES_MEMORY) == 0) return nullptr;
  std::uint32_t type = 0;
  if (sec->owner != nullptr && sec->owner->xvec->flavour == OXL_FLAVOUR_ELF && sec->format_data != nullptr)
    type = elf_section_data(sec)->own_header.sh_type;
  std::string_view name = sec->name;
  if (type == SHT_RELA || name.starts_with(".rela.")) return rule_for(".rela.dyn");
  if (type == SHT_REL || name.starts_with(".rel.")) return rule_for(".rel.dyn");
  return nullptr;
}

link_segment_class class_of_flags(flagword flags) {
  if ((flags & SEC_OCCUPIES_MEMORY) == 0) return LINK_CLASS_UNLOADED;
  if ((flags & SEC_FILE_CONTENTS) == 0) return LINK_CLASS_BSS;
  if ((flags & SEC_EXECUTABLE) != 0) return LINK_CLASS_CODE;
  if ((flags & SEC_NOT_WRITABLE) != 0) return LINK_CLASS_READONLY;
  return LINK_CLASS_DATA;
}

// Where an output section sorts: a rule's own place, or for an orphan
// after the last rule of its class; ties keep the order of first use.
std::size_t rank_of(const layout_rule *rule, link_segment_class segment_class) {
  if (rule != nullptr) return static_cast<std::size_t>(rule - layout_rules) * 2;
  std::size_t last = 0;
  bool found = false;
  for (std::size_t i = 0; i < kRuleCount; i++)
    if (layout_rules[i].segment_class <= segment_class) last = i, found = true;
  if (segment_class == LINK_CLASS_UNLOADED) return kRuleCount * 2;
  return found ? last * 2 + 1 : 0;
}

struct placer {
  link_state &state;
  std::vector<std::size_t> ranks;   // beside state.outputs
  std::vector<bool> alone;          // beside state.outputs: takes no other input
  // Each output section name met so far, with the index in state.outputs
  // of the section that takes further inputs of that name, or kOnlyAlone
  // while every section of the name was placed alone.  A big link places
  // tens of thousands of inputs into a hundred or so output sections.
  static constexpr std::size_t kOnlyAlone = ~std::size_t{0};
  std::unordered_map<std::string_view, std::size_t> by_name;
  // For each rule that renames its inputs, the index in state.outputs its
  // name stands for in by_name, or kNotLooked: nearly every input goes by a
  // rule to a few names, and by_name changes only when an output section is
  // made, which forgets them all.
  static constexpr std::size_t kNotLooked = ~std::size_t{0};
  std::vector<std::size_t> by_rule = std::vector<std::size_t>(kRuleCount, kNotLooked);

  bool relocatable() const { return state.info.output_kind == OXL_OUTPUT_RELOCATABLE; }

  // Input sections that go nowhere: discarded (their symbols then count
  // as in a discarded section), or already dealt with by the library.
  // A relocatable output keeps the groups that survived duplicate removal.
  bool dropped(const asection *sec) const {
    if (sec->output_section != nullptr) return true;
    if ((sec->flags & SEC_OMIT_FROM_OUTPUT) != 0) return true;
    if ((sec->flags & SEC_IS_GROUP) != 0 && !relocatable()) return true;
    // A relocatable output keeps the notes as its inputs carry them, the
    // empty markers among them: the link that reads it takes its stack
    // permissions from .note.GNU-stack.
    if (relocatable() && name_matches(sec->name, ".note")) return false;
    // (Most names part from it at their second character: no call for them.)
    if (sec->name[0] == '.' && sec->name[1] == 'n' && std::strcmp(sec->name, ".note.GNU-stack") == 0) return true;
    bool loaded = (sec->flags & SEC_OCCUPIES_MEMORY) != 0;
    // Stripping every symbol takes the debugging sections with it, as a
    // user stripping a program expects; the link does not scan their
    // relocations under that rule either.
    if (state.info.strip_rule == 3 && (sec->flags & SEC_DEBUG_INFO) != 0 && !loaded) return true;
    // Formats without section headers keep loaded bytes only.
    if (!loaded && state.output->xvec->flavour != OXL_FLAVOUR_ELF) return true;
    // A section the linker made is sized later, and left out then when it
    // stays empty.
    return !loaded && sec->size == 0 && (sec->flags & SEC_MADE_BY_LINKER) == 0;
  }

  // The output section NAME, made when missing; a section made ALONE is
  // never found again and takes that one input only.
  link_output_section *output_named(const char *name, link_segment_class segment_class,
                                    std::size_t rank, bool by_itself) {
    // A group member and a section outside any group may share a name (an
    // explicit instantiation beside a COMDAT copy of the same object): the
    // name may then stand for more than one output section.
    // A section placed alone is always made anew, so only the others look
    // for the name (a relocatable link places every group member alone).
    bool taken = false;
    if (!by_itself) {
      auto found = by_name.find(name);
      if (found != by_name.end()) {
        if (found->second != kOnlyAlone) return &state.outputs[found->second];
        taken = true;
      }
    }
    std::size_t length = std::strlen(name);
    char *copy = static_cast<char *>(oxl_handle_alloc(state.output, length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, name, length + 1);
    asection *sec = by_itself || taken ? oxl_make_section_always_with_flags(state.output, copy, 0)
                              : oxl_make_new_section_with_flags(state.output, copy, 0);
    if (sec == nullptr) return nullptr;
    std::fill(by_rule.begin(), by_rule.end(), kNotLooked);
    // An output section is its own output section, so that a symbol the
    // link defines in it is relocated as one in an input section is.
    sec->output_section = sec;
    link_output_section out;
    out.section = sec;
    out.segment_class = segment_class;
    state.outputs.push_back(out);
    ranks.push_back(rank);
    alone.push_back(by_itself);
    // The first section of a name that takes others keeps them; sections
    // placed alone never do.  The key is the copy kept in the output.
    if (by_itself)
      by_name.try_emplace(std::string_view(copy), kOnlyAlone);
    else
      by_name.insert_or_assign(std::string_view(copy), state.outputs.size() - 1);
    return &state.outputs.back();
  }

  bool place(oxl *input, asection *sec) {
    if (dropped(sec)) {
      if (sec->output_section == nullptr) sec->output_section = oxl_abs_section_ptr;
      return true;
    }
    const layout_rule *rule = nullptr;
    const char *name = sec->name;
    link_segment_class segment_class = class_of_flags(sec->flags);
    // The rules place loaded sections: an unloaded one whose name a rule
    // names (".rela.plt.unloaded") keeps its own output section.
    if (!relocatable() && segment_class != LINK_CLASS_UNLOADED) {
      rule = rule_for(sec->name);
      if (rule == nullptr) rule = dynamic_reloc_rule(sec);
      if (rule != nullptr) {
        segment_class = rule->segment_class;
        if (!rule->keeps_name) name = rule->output;
        // Lazy binding writes the PLT's GOT slots while the program runs,
        // so the GOT is read-only after relocation only when every symbol
        // is bound at start-up.
        if (rule->output[1] == 'g' && std::strcmp(rule->output, ".got") == 0 && !state.options->z_now)
          segment_class = LINK_CLASS_DATA;
      }
    }
    const bool in_group = relocatable() && input->xvec->is_section_group(input, sec);
    const bool by_rule_name = rule != nullptr && name == rule->output && !in_group;
    std::size_t *known = by_rule_name ? &by_rule[static_cast<std::size_t>(rule - layout_rules)] : nullptr;
    link_output_section *out = known != nullptr && *known != kNotLooked
                                   ? &state.outputs[*known]
                                   : output_named(name, segment_class, rank_of(rule, segment_class), in_group);
    if (out != nullptr && known != nullptr) *known = static_cast<std::size_t>(out - state.outputs.data());
    if (out == nullptr) {
      driver_library_error(state.options->output.c_str());
      return false;
    }
    asection *osec = out->section;
    if (out->inputs.empty()) {
      osec->flags = sec->flags & kOutputFlags;
      // A COMDAT group stays one: a later link keeps one copy of it.
      if ((sec->flags & SEC_IS_GROUP) != 0) osec->flags |= sec->flags & SEC_ONE_COPY;
      // Strings and constants stay mergeable for the later link while every
      // input of the output section agrees on them.
      if (relocatable()) {
        osec->flags |= sec->flags & kMergeFlags;
        osec->entsize = sec->entsize;
      }
      if (input->xvec->flavour == state.output->xvec->flavour &&
          !state.output->xvec->init_output_section_data(input, sec, state.output, osec, &state.info)) {
        driver_library_error(link_handle_name(input).c_str());
        return false;
      }
      osec->map_head = sec;
    } else {
      if ((sec->flags & SEC_NOT_WRITABLE) == 0) osec->flags &= ~SEC_NOT_WRITABLE;
      osec->flags |= sec->flags & kOutputFlags & ~SEC_NOT_WRITABLE;
      if ((osec->flags & kMergeFlags) != (sec->flags & kMergeFlags) || osec->entsize != sec->entsize)
        osec->flags &= ~kMergeFlags;
      out->inputs.back()->map_head = sec;
    }
    sec->map_tail = out->inputs.empty() ? nullptr : out->inputs.back();
    sec->map_head = nullptr;
    osec->map_tail = sec;
    osec->linker_has_input = 1;
    osec->alignment_power = std::max(osec->alignment_power, sec->alignment_power);
    sec->output_section = osec;
    sec->output_offset = 0;
    out->inputs.push_back(sec);
    return true;
  }
};

// The GOT's origin, where _GLOBAL_OFFSET_TABLE_ lies, is the start of
// ".got.plt"; GOT-relative relocations count from the start of the output
// ".got".  The two agree when ".got.plt" (then ".igot.plt") opens the
// output section, whatever order the inputs came in.
void put_got_origin_first(link_state &state) {
  for (link_output_section &out : state.outputs) {
    if (std::strcmp(out.section->name, ".got") != 0 || out.inputs.empty()) continue;
    auto rank = [](const asection *sec) {
      if (std::strcmp(sec->name, ".got.plt") == 0) return 0;
      if (std::strcmp(sec->name, ".igot.plt") == 0) return 1;
      return 2;
    };
    std::stable_sort(out.inputs.begin(), out.inputs.end(),
                     [&](const asection *a, const asection *b) { return rank(a) < rank(b); });
    for (std::size_t i = 0; i < out.inputs.size(); i++) {
      out.inputs[i]->map_head = i + 1 < out.inputs.size() ? out.inputs[i + 1] : nullptr;
      out.inputs[i]->map_tail = i == 0 ? nullptr : out.inputs[i - 1];
    }
    out.section->map_head = out.inputs.front();
    out.section->map_tail = out.inputs.back();
  }
}

// The priority of a constructor or destructor array input:
// ".init_array.N" and ".fini_array.N" carry it as N; the plain arrays
// (and ".ctors", ".dtors") come after every numbered one.
constexpr std::uint64_t kDefaultPriority = ~std::uint64_t{0};

std::uint64_t array_priority(std::string_view name, std::string_view array) {
  if (name.size() <= array.size() + 1 || !name.starts_with(array) || name[array.size()] != '.')
    return kDefaultPriority;
  std::string_view digits = name.substr(array.size() + 1);
  std::uint64_t priority = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), priority);
  if (error != std::errc() || end != digits.data() + digits.size()) return kDefaultPriority;
  return priority;
}

// Constructors run in the order of ".init_array", destructors in the
// reverse order of ".fini_array": both arrays hold their inputs by rising
// priority, so that constructors of a lower number run first and their
// destructors last; inputs of the same priority keep the order they
// came in.
void sort_by_priority(link_state &state) {
  for (link_output_section &out : state.outputs) {
    std::string_view array = out.section->name;
    if (array != ".init_array" && array != ".fini_array") continue;
    std::stable_sort(out.inputs.begin(), out.inputs.end(), [&](const asection *a, const asection *b) {
      return array_priority(a->name, array) < array_priority(b->name, array);
    });
    link_chain_inputs(out);
  }
}

bool allocate_common(oxl_link_hash_entry *entry, void *data) {
  link_state &state = *static_cast<link_state *>(data);
  if (entry->kind != OXL_LINK_COMMON) return true;
  if (state.output->xvec->allocate_common_symbol(state.output, &state.info, entry)) return true;
  driver_library_error(entry->root.key);
  state.failed = true;
  return false;
}

}  // namespace

void link_chain_inputs(link_output_section &out) {
  asection *previous = nullptr;
  out.section->map_head = out.inputs.empty() ? nullptr : out.inputs.front();
  for (asection *sec : out.inputs) {
    sec->map_tail = previous;
    sec->map_head = nullptr;
    if (previous != nullptr) previous->map_head = sec;
    previous = sec;
  }
  out.section->map_tail = previous;
}

bool link_place_sections(link_state &state) {
  oxl_walk_link_symbols(state.info.link_symbols, allocate_common, &state);
  if (state.failed) return false;

  placer p{state, {}, {}, {}};
  for (oxl *input = state.info.input_handles; input != nullptr; input = input->link_next) {
    if ((input->flags & OXL_FILE_DYNAMIC) != 0) continue;
    for (asection *sec = input->sections; sec != nullptr; sec = sec->next)
      if (!p.place(input, sec)) return false;
  }

  put_got_origin_first(state);
  sort_by_priority(state);

  // The output's section list and state.outputs follow the layout order;
  // the section table by name stays as it is.
  std::vector<std::size_t> order(state.outputs.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p.ranks[a] < p.ranks[b]; });
  std::vector<link_output_section> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(state.outputs[i]));
  state.outputs = std::move(sorted);
  for (std::size_t i = 0; i < state.outputs.size(); i++) {
    asection *sec = state.outputs[i].section;
    sec->prev = i == 0 ? nullptr : state.outputs[i - 1].section;
    sec->next = i + 1 < state.outputs.size() ? state.outputs[i + 1].section : nullptr;
    sec->index = static_cast<std::uint32_t>(i);
  }
  if (!state.outputs.empty()) {
    state.output->sections = state.outputs.front().section;
    state.output->section_last = state.outputs.back().section;
  }
  state.output->section_count = static_cast<std::uint32_t>(state.outputs.size());
  link_type_build_id_output(state);

  // A relocatable output keeps every string and constant where the
  // relocations it carries point: merging waits for the final link.
  if (state.info.output_kind != OXL_OUTPUT_RELOCATABLE &&
      !state.output->xvec->merge_like_sections(state.output, &state.info)) {
    driver_library_error(state.options->output.c_str());
    return false;
  }
  return true;
}
