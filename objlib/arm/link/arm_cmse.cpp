// ARMv8-M secure-gateway veneers: the entry functions an input marks with
// a "__acle_se_" symbol each get a veneer in .gnu.sgstubs; an import
// library from an earlier link keeps the veneers it published at their
// places, and the output import library lists the veneers' addresses.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "objlib/arm/arm_attr_rules.h"
#include "objlib/arm/link/arm_link_table.h"
#include "objlib/arm/link/arm_stubs.h"
#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// Checks the secure entry functions of a link and creates or places their veneers in the stub
// table, keyed by the function's plain name. Scanning an input adds a veneer, not yet placed, for
// each valid pair of special and standard symbols, and raises the caller's new_veneers count. The
// import library check then gives published veneers their old offsets and lowers that count, so
// what remains is new. It has to follow the scans, since it looks up the veneers they made. Errors
// are mostly collected rather than ending the work at once, so one run can report several.
constexpr const char kSpecialPrefix[] = "__acle_se_";
// sizeof counts the terminating NUL, hence the minus one: the length is 10.
constexpr std::size_t kSpecialPrefixLength = sizeof kSpecialPrefix - 1;
constexpr const char *kVeneerSection = ".gnu.sgstubs";
// Both halfwords of the SG instruction are 0xe97f, so the word reads the same whichever halfword
// comes first.
constexpr std::uint32_t kSgInsn = 0xe97fe97f;
// Published veneers must have exactly this symbol size and lie at multiples of it from the section
// start.
constexpr oxl_vma kVeneerBytes = 8;

bool is_special(const char *name) { return std::strncmp(name, kSpecialPrefix, kSpecialPrefixLength) == 0; }

bool defined(const elf_link_hash_entry *h) {
  return h->link_entry.kind == OXL_LINK_DEFINED || h->link_entry.kind == OXL_LINK_DEFWEAK;
}

// Weak definitions count as well; a symbol of another type, or one merely referenced, does not.
bool defined_function(const elf_link_hash_entry *h) { return defined(h) && h->elf_type == STT_FUNC; }

elf_link_hash_entry *link_entry_named(elf32_arm_link_state *htab, const char *name, bool create) {
  oxl_link_hash_entry *found = oxl_find_link_symbol(&htab->elf.symbol_table, name, create, create, true);
  return found != nullptr ? elf_entry(found) : nullptr;
}

// The name is the standard one, without the special prefix; null when no veneer has been made for
// it.
arm_stub_entry *veneer_named(elf32_arm_link_state *htab, const char *name) {
  oxl_hash_entry *found = oxl_hash_find(&htab->stub_table, name, false, false);
  return found != nullptr ? arm_stub_of(found) : nullptr;
}

// A new veneer of NAME in the veneer section; NULL after a message when
// neither the section nor the entry can be had.
arm_stub_entry *new_veneer(elf32_arm_link_state *htab, const char *name) {
  asection *sec = arm_stub_section_for(nullptr, nullptr, htab, STUB_SECURE_GATEWAY);
  if (sec == nullptr) return nullptr;
  oxl_hash_entry *entry = oxl_hash_find(&htab->stub_table, name, true, true);
  if (entry == nullptr) {
    _oxl_emit_message("%pB: cannot create stub entry %s", sec->owner, name);
    return nullptr;
  }
  arm_stub_entry *stub = arm_stub_of(entry);
  stub->home_section = sec;
  // All ones means "no place yet". Only the import library check here replaces it, and
  // arm_report_new_entry_function takes a veneer still holding it as new. The target fields are
  // left for the caller to fill in.
  stub->home_offset = static_cast<std::uint64_t>(-1);
  stub->group_section = nullptr;
  stub->kind = STUB_SECURE_GATEWAY;
  stub->local_symbol_name = entry->key;
  return stub;
}

// The locals of an input, cached or read.
struct local_symbols {
  Elf_Internal_Sym *syms = nullptr;
  std::uint64_t count = 0;
  // Set when the symbols were read for this object alone; a cached array belongs to the input's
  // ELF data and must not be freed here.
  bool owned = false;
  ~local_symbols() {
    if (owned) std::free(syms);
  }
};

// The count is the smaller of sh_info and the number of symbols that fit in the table, so a header
// claiming too many locals cannot lead past the end. No locals is a success with a null array; a
// failed read returns false.
bool read_locals(oxl *handle, local_symbols &locals) {
  elf_file_data *elf = elf_data(handle);
  Elf_Internal_Shdr *symtab = &elf->symbol_table_header;
  const unsigned sym_size = elf_class_of(handle)->sym_size;
  const std::uint64_t total = sym_size != 0 ? symtab->sh_size / sym_size : 0;
  locals.count = symtab->sh_info < total ? symtab->sh_info : total;
  if (locals.count == 0) return true;
  if (elf->link_local_symbols != nullptr) {
    locals.syms = elf->link_local_symbols;
    return true;
  }
  locals.syms = oxl_elf_get_elf_syms(handle, symtab, locals.count, 0, nullptr, nullptr, nullptr);
  locals.owned = true;
  return locals.syms != nullptr;
}

const char *local_name(oxl *handle, const Elf_Internal_Sym &sym) {
  return oxl_elf_string_at(handle, elf_data(handle)->symbol_table_header.sh_link, sym.st_name);
}

bool has_local_named(oxl *handle, const local_symbols &locals, const char *name) {
  // Entry 0 of an ELF symbol table is the reserved null symbol.
  for (std::uint64_t i = 1; i < locals.count; i++) {
    const char *n = local_name(handle, locals.syms[i]);
    if (n != nullptr && std::strcmp(n, name) == 0) return true;
  }
  return false;
}

// State for scanning one input. The locals are held by reference and must outlive the scan. Once
// error is set it stays set: later symbols are still checked and reported, but no more veneers are
// added.
struct entry_scan {
  oxl *handle;
  elf32_arm_link_state *htab;
  const local_symbols &locals;
  bool v8m;
  int *new_veneers;
  bool error = false;

  // One special symbol, global (H) or local (H null).
  void special(const char *name, elf_link_hash_entry *h) {
    if (!v8m) {
      _oxl_emit_message("%pB: special symbol `%s' only allowed for ARMv8-M architecture or later", handle, name);
      error = true;
    }
    if (h == nullptr || !defined_function(h)) {
      _oxl_emit_message("%pB: invalid special symbol `%s'; it must be a global or weak function symbol", handle,
                        name);
      error = true;
      // A local special symbol has no link entry to compare with, so checking ends here; a global
      // one goes on to have its standard symbol checked too.
      if (h == nullptr) return;
    }
    const char *standard = name + kSpecialPrefixLength;
    elf_link_hash_entry *std_h = link_entry_named(htab, standard, false);
    if (std_h == nullptr) {
      if (has_local_named(handle, locals, standard))
        _oxl_emit_message("%pB: invalid standard symbol `%s'; it must be a global or weak function symbol", handle,
                          standard);
      else
        _oxl_emit_message("%pB: absent standard symbol `%s'", handle, standard);
      error = true;
      return;
    }
    if (!defined_function(std_h)) {
      _oxl_emit_message("%pB: invalid standard symbol `%s'; it must be a global or weak function symbol", handle,
                        standard);
      error = true;
    }
    asection *sec = defined(std_h) ? std_h->link_entry.ref.section : nullptr;
    if (sec != h->link_entry.ref.section) {
      _oxl_emit_message("%pB: `%s' and its special symbol are in different sections", handle, standard);
      error = true;
    }
    // Differing addresses mean the function already starts with its own SG, so no veneer is wanted
    // and this is no error. With both symbols at 0x100 a veneer is made; with the standard one at
    // 0x100 and the special one at 0x104 it is not.
    if (std_h->link_entry.val.value != h->link_entry.val.value) return;
    // A function dropped from the output is only reported: error stays as it was and the link can
    // go on.
    if (sec == nullptr || sec->output_section == nullptr) {
      _oxl_emit_message("%pB: entry function `%s' not output", handle, standard);
      return;
    }
    if (std_h->symbol_size == 0) {
      _oxl_emit_message("%pB: entry function `%s' is empty", handle, standard);
      error = true;
    }
    if (!error) add_veneer(standard, std_h, sec);
  }

  void add_veneer(const char *standard, elf_link_hash_entry *std_h, asection *sec) {
    arm_stub_entry *stub = veneer_named(htab, standard);
    if (stub != nullptr) {
      stub->target_value = std_h->link_entry.val.value;
      OXL_ASSERTION_FAILED();
      ++*new_veneers;
      return;
    }
    stub = new_veneer(htab, standard);
    if (stub == nullptr) {
      error = true;
      return;
    }
    stub->target_value = std_h->link_entry.val.value;
    stub->target_section = sec;
    stub->symbol_entry = elf32_arm_entry(std_h);
    // The low two bits of target_extra hold the branch type.
    stub->target_branch_type = static_cast<arm_st_branch_type>(std_h->target_extra & 3);
    ++*new_veneers;
  }
};

// One symbol of an input import library; false when it spoils the check.
struct implib_check {
  oxl *implib;
  elf32_arm_link_state *htab;
  oxl_vma section_start;
  int *new_veneers;
  // Starts at the highest address so that the first accepted symbol replaces it. If none is
  // accepted, it cannot match an ordinary section start and the final comparison fails.
  oxl_vma lowest = ~oxl_vma{0};
  bool ok = true;

  // Whether the first word of a function is the SG instruction.
  static bool starts_with_sg(const elf_link_hash_entry *h) {
    asection *sec = h->link_entry.ref.section;
    if (sec == nullptr || sec->owner == nullptr) return false;
    const oxl_vma at = h->link_entry.val.value - sec->vma;
    oxl_byte word[4];
    if (!oxl_range_within(at, 4, sec->size) ||
        !oxl_fetch_section_contents(sec->owner, sec, word, static_cast<file_ptr>(at), 4))
      return false;
    return sec->owner->xvec->get_u32(word) == kSgInsn;
  }

  // False only when the link step must stop: a veneer cannot be made.
  bool symbol(asymbol *sym) {
    const char *name = sym->name;
    const auto *elf_sym = reinterpret_cast<const elf_symbol_record *>(sym);
    const bool global = (sym->flags & SYM_GLOBAL) != 0;
    // Weak symbols pass as well as global ones. A rejected entry clears ok but returns true, so
    // the remaining symbols are still examined.
    if (!oxl_is_abs_section(sym->section) || (sym->flags & (SYM_GLOBAL | SYM_WEAK)) == 0 ||
        (sym->flags & SYM_FUNCTION) == 0 || (elf_sym->internal_elf_sym.st_target_internal & 3) != BRANCH_TARGET_THUMB) {
      _oxl_emit_message(
          "%pB: invalid import library entry: `%s'; symbol should be absolute, global and refer to Thumb functions",
          implib, name);
      ok = false;
      return true;
    }
    const oxl_vma address = sym->value;
    arm_stub_entry *stub = veneer_named(htab, name);
    elf_link_hash_entry *h = link_entry_named(htab, name, false);
    // Neither a veneer nor a link symbol has this name, so the function existed in the earlier
    // link only. A link symbol is created for the placeholder veneer to refer to, and the absolute
    // section makes its value the published address itself.
    if (stub == nullptr && h == nullptr) {
      _oxl_emit_message("entry function `%s' disappeared from secure code", name);
      h = link_entry_named(htab, name, true);
      if (h == nullptr) return false;
      stub = veneer_named(htab, name);
      if (stub != nullptr) {
        stub->target_value = address;
        OXL_ASSERTION_FAILED();
      } else {
        stub = new_veneer(htab, name);
        if (stub == nullptr) return false;
        stub->target_value = address;
        stub->target_section = oxl_abs_section_ptr;
        stub->symbol_entry = elf32_arm_entry(h);
        stub->target_branch_type = BRANCH_TARGET_THUMB;
      }
      // The function is gone: its slot stays, empty.
      stub->byte_size = 0;
      stub->template_words = 0;
      // Balances the decrement below, so that a vanished function does not count as new.
      ++*new_veneers;
    } else if (stub == nullptr) {
      // A link symbol without a veneer is accepted only if the function begins with its own SG.
      // The scan never counted such a function, so the count and the lowest address are left
      // alone.
      if (!defined_function(h) || !starts_with_sg(h)) {
        _oxl_emit_message("`%s' refers to a non entry function", name);
        ok = false;
      }
      return true;
    }
    OXL_ASSERT(stub->kind == STUB_SECURE_GATEWAY);
    // A change between global and weak is only reported; ok is not cleared.
    if (global != (h->link_entry.kind == OXL_LINK_DEFINED))
      _oxl_emit_message("%pB: visibility of symbol `%s' has changed", implib, name);
    // With the section at 0x10000, a symbol at 0x10018 gets offset 0x18, which is a multiple of 8,
    // and the next free offset becomes at least 0x20.
    stub->home_offset = address - section_start;
    if (elf_sym->internal_elf_sym.st_size != kVeneerBytes) {
      _oxl_emit_message("%pB: incorrect size for symbol `%s'", implib, name);
      ok = false;
    }
    // The subtraction above is unsigned and has wrapped in this case, so the offset is replaced by
    // 0 before it can be used.
    if (address < section_start) {
      stub->home_offset = 0;
      ok = false;
      return true;
    }
    if (stub->home_offset % kVeneerBytes != 0) {
      _oxl_emit_message("offset of veneer for entry function `%s' not a multiple of its size", name);
      ok = false;
      return true;
    }
    // After any failure the bookkeeping stops, since the whole check will return false anyway.
    // Until then, each placed veneer is taken off the count, and the next offset ends up just past
    // the furthest one, whatever order the symbols come in.
    if (ok) {
      --*new_veneers;
      if (address < lowest) lowest = address;
      if (stub->home_offset + kVeneerBytes > htab->sg_stub_next_offset)
        htab->sg_stub_next_offset = stub->home_offset + kVeneerBytes;
    }
    return true;
  }
};

bool report_new_entry(oxl_hash_entry *entry, void *data) {
  return arm_report_new_entry_function(arm_stub_of(entry), static_cast<oxl_link_info *>(data));
}

}  // namespace

// Returns false if the locals cannot be read or any special symbol was in error. The count at
// new_veneers is only added to, never reset, so it can run on over several inputs.
bool arm_cmse_scan_input(oxl *handle, oxl_link_info *info, int *new_veneers) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr || !arm_is_arm_elf(handle)) return true;
  const std::uint64_t arch = oxl_elf_obj_attr_int_value(htab->output, ATTR_VENDOR_CPU, Tag_CPU_arch);
  const std::uint64_t profile = oxl_elf_obj_attr_int_value(htab->output, ATTR_VENDOR_CPU, Tag_CPU_arch_profile);
  local_symbols locals;
  if (!read_locals(handle, locals)) return false;
  entry_scan scan{handle, htab, locals, arch >= 16 && profile == 'M', new_veneers};

  for (std::uint64_t i = 1; i < locals.count; i++) {
    const char *name = local_name(handle, locals.syms[i]);
    // The null entry makes special() report this symbol as invalid: an entry function cannot be
    // marked by a local symbol.
    if (name != nullptr && is_special(name)) scan.special(name, nullptr);
  }
  const elf_file_data *elf = elf_data(handle);
  const unsigned sym_size = elf_class_of(handle)->sym_size;
  const std::uint64_t total = sym_size != 0 ? elf->symbol_table_header.sh_size / sym_size : 0;
  const std::uint64_t first_global = elf->symbol_table_header.sh_info;
  for (std::uint64_t i = first_global; elf->sym_hashes != nullptr && i < total; i++) {
    // The hash array starts at the first global, not at symbol 0: with sh_info 5, symbol 7 is
    // sym_hashes[2].
    elf_link_hash_entry *h = elf->sym_hashes[i - first_global];
    if (h == nullptr || !is_special(h->link_entry.root.key)) continue;
    scan.special(h->link_entry.root.key, h);
  }
  return !scan.error;
}

// With no input import library there is nothing to compare and the result is true. A library given
// without the CMSE option fails the check, but its symbols are still gone through for their
// messages.
bool arm_cmse_check_import_library(oxl_link_info *info, int *new_veneers) {
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  oxl *implib = htab != nullptr ? htab->input_import_library : nullptr;
  if (implib == nullptr) return true;
  bool result = true;
  if (!htab->cmse_import_library) {
    _oxl_emit_message("%pB: --in-implib only supported for Secure Gateway import libraries", implib);
    result = false;
  }
  const long storage = implib->xvec->symtab_storage_size(implib);
  if (storage < 0) return false;
  std::unique_ptr<asymbol *, decltype(&std::free)> symbols(
      static_cast<asymbol **>(oxl_heap_alloc(static_cast<oxl_size_type>(storage))), &std::free);
  if (symbols == nullptr && storage != 0) return false;
  const long count = storage != 0 ? implib->xvec->read_symbol_table(implib, symbols.get()) : 0;
  if (count < 0) return false;

  // Reset before the loop, because each accepted symbol can only raise it.
  htab->sg_stub_next_offset = 0;
  asection *veneers = oxl_find_section(htab->output, kVeneerSection);
  implib_check check{implib, htab, veneers != nullptr ? veneers->vma : 0, new_veneers};
  for (long i = 0; i < count; i++)
    if (!check.symbol(symbols.get()[i])) return false;

  // Comes after the loop because the listing picks out veneers without an offset, and published
  // ones have theirs only now. It informs but does not fail the check.
  if (info->import_library == nullptr && *new_veneers != 0) {
    OXL_ASSERT(*new_veneers > 0);
    _oxl_emit_message("new entry function(s) introduced but no output import library specified:");
    oxl_hash_walk(&htab->stub_table, report_new_entry, info);
  }
  // Callers built against the old library hold fixed addresses, so the lowest published veneer
  // must still sit at the start of the section. An absent section counts as starting at 0.
  if (check.lowest != check.section_start) {
    _oxl_emit_message("start address of `%s' is different from previous link", kVeneerSection);
    return false;
  }
  return result && check.ok;
}

// Always returns true, so that a walk over the stub table visits the other entries too.
bool arm_report_new_entry_function(arm_stub_entry *stub, oxl_link_info *info) {
  if (stub->kind != STUB_SECURE_GATEWAY || info->import_library != nullptr) return true;
  if (stub->home_offset == static_cast<std::uint64_t>(-1)) _oxl_emit_message("  %s", stub->entry.key);
  return true;
}

// Sets the keep flag on the veneer section of the output, if there is one; relocatable links are
// left alone.
void oxl_elf32_arm_keep_veneer_output_section(oxl_link_info *info) {
  if (info->output_kind == OXL_OUTPUT_RELOCATABLE || info->output_handle == nullptr) return;
  if (asection *sec = oxl_find_section(info->output_handle, kVeneerSection)) sec->flags |= SEC_ALWAYS_KEEP;
}

// Compacts the array in place: kept never passes i, so no unread symbol is overwritten. The
// closing null needs a slot beyond count when every symbol is kept. Links without the CMSE option
// use the generic filter instead.
unsigned elf32_arm_filter_entry_symbols(oxl *output, oxl_link_info *info, asymbol **syms, unsigned count) {
  OXL_ASSERT(info->import_library == nullptr ||
                        (info->import_library->flags & OXL_FILE_EXECUTABLE) == 0);
  elf32_arm_link_state *htab = elf32_arm_link_table(info);
  if (htab == nullptr || !htab->cmse_import_library) return _oxl_elf_keep_defined_globals(output, info, syms, count);
  if (htab->stub_owner == nullptr || htab->stub_owner->sections == nullptr) {
    if (syms != nullptr) syms[0] = nullptr;
    return 0;
  }
  unsigned kept = 0;
  std::string special;
  for (unsigned i = 0; i < count; i++) {
    asymbol *sym = syms[i];
    if ((sym->flags & (SYM_GLOBAL | SYM_WEAK)) == 0 || (sym->flags & SYM_FUNCTION) == 0) continue;
    // A function foo stays only if __acle_se_foo is a defined function in the link. The special
    // symbols themselves drop out, because the name looked up for them carries the prefix twice.
    special.assign(kSpecialPrefix).append(sym->name);
    elf_link_hash_entry *h = link_entry_named(htab, special.c_str(), false);
    if (h == nullptr || !defined_function(h)) continue;
    syms[kept++] = sym;
  }
  syms[kept] = nullptr;
  return kept;
}
