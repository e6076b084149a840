// Entering the global symbols of one ELF object or shared object into the
// link: warning sections, the dynamic data of shared objects, versioned
// names, merging with the table, reference and definition marks, size,
// type and alignment discrepancies, dynamic symbols, the undoing of an
// unused as-needed library, default versions of name@VERSION and weak
// aliases of shared-object definitions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_as_needed.h"
#include "objlib/link/elf/elf_link.h"
#include "objlib/link/elf/elf_link_neighbours.h"
#include "objlib/link/elf/elf_string_reader.h"

namespace {

constexpr char kWarningPrefix[] = ".gnu.warning.";
// sizeof counts the terminator, so 1 comes off: the array has 14 bytes and the prefix 13. Adding
// this to a section name gives the symbol the warning is about.
constexpr std::size_t kWarningPrefixLen = sizeof kWarningPrefix - 1;

bool is_plugin(const oxl *handle) {
  return handle != nullptr && (handle->flags & OXL_FILE_PLUGIN_INPUT) != 0;
}
bool is_shared(const oxl *handle) { return handle != nullptr && (handle->flags & OXL_FILE_DYNAMIC) != 0; }
bool is_defined_kind(unsigned kind) { return kind == OXL_LINK_DEFINED || kind == OXL_LINK_DEFWEAK; }
bool is_pic_output(const oxl_link_info *info) {
  return info->output_kind == OXL_OUTPUT_PIE || info->output_kind == OXL_OUTPUT_SHARED;
}

// The strong definition a weak shared-object definition aliases: the first
// entry of its ring that is not itself a weak alias.
elf_link_hash_entry *weak_definition(elf_link_hash_entry *h) {
  // The walk ends at null for an entry without a ring, or back at h when the other members are
  // weak aliases too; both give null. With W2 -> W1 -> D -> W2 and only D strong, starting at W2
  // passes W1 and returns D.
  elf_link_hash_entry *d = h->alias_or_hash.alias;
  while (d != nullptr && d != h && d->weak_alias_entry) d = d->alias_or_hash.alias;
  return d == h ? nullptr : d;
}

// .gnu.warning.NAME sections become warning symbols on NAME.
// The names are also noted for the start and stop symbols of the sections
// named by C identifiers, while the sections are at hand.
bool add_warning_sections(oxl *handle, oxl_link_info *info, const elf_backend_data *bed) {
  // This walks handle->sections, so it has to run before read_shared_object_data resets that list.
  const bool dynamic = is_shared(handle);
  bool identifier = false;
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    // (Most names part from the prefix at their second character: no call
    // for them.)
    if (s->name[0] != '.' || s->name[1] != 'g' || std::strncmp(s->name, kWarningPrefix, kWarningPrefixLen) != 0) {
      if (!identifier && elf_is_c_identifier(s->name)) identifier = true;
      continue;
    }
    const char *name = s->name + kWarningPrefixLen;
    if (dynamic) {
      // A name that already has a definition gets no warning from a shared object, since that
      // definition stands in front of the library's. The lookup creates nothing, so an unknown
      // name gives null and goes on to be entered.
      oxl_link_hash_entry *h = oxl_find_link_symbol(info->link_symbols, name, false, false, true);
      if (h != nullptr && is_defined_kind(h->kind)) continue;
    }
    const oxl_size_type sz = s->size;
    const oxl_size_type readable = oxl_readable_size(handle);
    // The section size comes from the input, so it is checked against what can be read before
    // memory of that size is asked for. A readable size of zero gives no bound and skips the
    // check.
    if (readable != 0 && sz > readable) {
      oxl_set_error(OXL_E_TRUNCATED);
      return false;
    }
    // The extra byte holds the terminator written below, because section contents need not end in
    // one. The text is allocated on the handle, as the warning symbol goes on using it after this
    // function returns.
    auto *msg = static_cast<char *>(oxl_handle_alloc(handle, sz + 1));
    if (msg == nullptr) return false;
    if (!oxl_fetch_section_contents(handle, s, msg, 0, sz)) return false;
    msg[sz] = '\0';
    if (!_oxl_generic_link_add_one_symbol(info, handle, name, SYM_WARNING, s, 0, msg, false,
                                          elf_backend_flag(bed, ELF_BE_CTOR_BY_NAME), nullptr))
      return false;
    // The message is in memory by now, so an executable has no use for the section itself. It is
    // emptied and left out. Shared and relocatable outputs keep it.
    if (info->output_kind == OXL_OUTPUT_EXECUTABLE || info->output_kind == OXL_OUTPUT_PIE) {
      s->size = 0;
      s->flags |= SEC_OMIT_FROM_OUTPUT;
    }
  }
  // The count of sections is stored with the answer because the answer covers just the sections
  // present at this moment.
  elf_file_data *ed = elf_data(handle);
  ed->names_seen_section_count = handle->section_count;
  ed->names_seen = true;
  ed->identifier_section_name = identifier;
  return true;
}

// The dynamic data of a shared object: names from .dynamic, read-only
// relocated data, its section list dropped, its DT_NEEDED name.  *done is
// set when a library of the same name is already in the link.
bool read_shared_object_data(oxl *handle, oxl_link_info *info, elf_link_global_state *htab,
                             bool add_needed, bool *done) {
  elf_file_data *ed = elf_data(handle);
  const char *soname = nullptr;
  const char *audit = nullptr;
  asection *s = oxl_find_section(handle, ".dynamic");
  if (s != nullptr && s->size != 0 && (s->flags & SEC_FILE_CONTENTS) != 0) {
    oxl_byte *dynbuf = nullptr;
    if (!_oxl_elf_map_section_contents(handle, s, &dynbuf)) return false;
    const std::uint32_t elfsec = _oxl_elf_section_index_of(handle, s);
    if (elfsec == SHN_BAD || elfsec >= ed->section_count) {
      _oxl_elf_munmap_section_contents(s, dynbuf);
      return false;
    }
    const unsigned shlink = ed->section_headers[elfsec]->sh_link;
    const elf_class_info *ci = elf_class_of(handle);
    oxl_needed_entry *runpath = nullptr, **runpath_tail = &runpath;
    oxl_needed_entry *rpath = nullptr, **rpath_tail = &rpath;
    bool saw_runpath = false;
    bool ok = true;
    // Offsets are 64 bits wide here but the lookup takes 32, so a larger one becomes null instead
    // of being cut to some other string's offset.
    const auto string_of = [&](std::uint64_t off) -> const char * {
      return off > 0xffffffffu ? nullptr : oxl_elf_string_at(handle, shlink, static_cast<unsigned>(off));
    };
    // Node and text are both allocated on the handle, so the lists hold their own copy of the text
    // and not a pointer into the string table. Either allocation failing gives null, which ends
    // the scan as an error.
    const auto new_node = [&](const char *text) -> oxl_needed_entry * {
      auto *n = static_cast<oxl_needed_entry *>(oxl_handle_alloc(handle, sizeof(oxl_needed_entry)));
      const std::size_t len = std::strlen(text);
      auto *copy = static_cast<char *>(oxl_handle_alloc(handle, len + 1));
      if (n == nullptr || copy == nullptr) return nullptr;
      std::memcpy(copy, text, len + 1);
      n->next = nullptr;
      n->by = handle;
      n->name = copy;
      return n;
    };
    // The subtraction can't wrap, as off stays within the size, and a partial last entry is passed
    // over: 40 bytes of 16-byte entries are read at offsets 0 and 16, and the last 8 bytes are
    // left.
    for (std::uint64_t off = 0; ok && s->size - off >= ci->dyn_size; off += ci->dyn_size) {
      elf_dyn_entry dyn;
      ci->read_dynamic_entry(handle, dynbuf + off, &dyn);
      if (dyn.d_tag == DT_SONAME) {
        soname = string_of(dyn.d_val);
        if (soname == nullptr) ok = false;
      } else if (dyn.d_tag == DT_NEEDED || dyn.d_tag == elf_link_tag::RUNPATH ||
                 (dyn.d_tag == elf_link_tag::RPATH && !saw_runpath)) {
        const char *text = string_of(dyn.d_val);
        oxl_needed_entry *n = text != nullptr ? new_node(text) : nullptr;
        if (n == nullptr) {
          ok = false;
        } else if (dyn.d_tag == DT_NEEDED) {
          // The needed list is shared by the whole link, so its end is found by walking and the
          // node goes there. Libraries thus stay in the order in which they were met. The run-path
          // lists are local at this stage and keep tail pointers instead.
          oxl_needed_entry **pn = &htab->needed_list;
          while (*pn != nullptr) pn = &(*pn)->next;
          *pn = n;
        } else if (dyn.d_tag == elf_link_tag::RUNPATH) {
          // From here on RPATH entries are ignored. Those collected earlier are dropped after the
          // loop, so the result doesn't depend on which tag comes first.
          saw_runpath = true;
          *runpath_tail = n;
          runpath_tail = &n->next;
        } else {
          *rpath_tail = n;
          rpath_tail = &n->next;
        }
      } else if (dyn.d_tag == elf_link_tag::AUDIT) {
        // Unlike the other strings, an unreadable audit string doesn't fail the scan: audit is
        // left null and the library loads without one.
        audit = string_of(dyn.d_val);
      } else if (dyn.d_tag == elf_link_tag::FLAGS_1) {
        if ((dyn.d_val & DF_1_PIE) != 0)
          ed->elf_flags |= ELF_FLAGS_PIE;
        else
          ed->elf_flags &= ~ELF_FLAGS_PIE;
      }
    }
    _oxl_elf_munmap_section_contents(s, dynbuf);
    // The buffer is released before this test so that both outcomes free it. On failure the
    // collected run paths are not joined to the link's list.
    if (!ok) return false;
    // A run path replaces the r-paths; the survivors join the link's list.
    oxl_needed_entry *list = runpath != nullptr ? runpath : rpath;
    if (list != nullptr) {
      oxl_needed_entry **pn = &htab->runpath_list;
      while (*pn != nullptr) pn = &(*pn)->next;
      *pn = list;
    }
  }

  // With more than one such segment the last one counts. A handle without program headers leaves
  // relro null and skips the marking.
  const elf_segment_header *relro = nullptr;
  for (unsigned i = 0; ed->program_headers != nullptr && i < ed->header.phnum; ++i)
    if (ed->program_headers[i].p_type == PT_GNU_RELRO) relro = &ed->program_headers[i];
  if (relro != nullptr) {
    for (asection *sec = handle->sections; sec != nullptr; sec = sec->next) {
      if ((sec->flags & SEC_OCCUPIES_MEMORY) == 0) continue;
      const std::uint64_t opb = oxl_bytes_per_unit(handle, sec);
      const std::uint64_t start = sec->vma * opb;
      // The first test keeps the subtraction from wrapping below zero. The section must lie wholly
      // inside the segment: with a segment at 0x3000 of length 0x1000, a section at 0x3e00 of size
      // 0x200 is marked, and one of size 0x300 is not.
      if (start >= relro->p_vaddr && oxl_range_within(start - relro->p_vaddr, sec->size, relro->p_memsz))
        sec->flags |= SEC_NOT_WRITABLE;
    }
  }

  // The lookup of .dynamic and the pass over read-only data both need the section list, so the
  // reset has to follow them.
  oxl_reset_section_list(handle);

  // The library's own non-empty name comes first, then a name stored on the handle beforehand,
  // then the file name. The result is written back because the duplicate test below compares these
  // stored names.
  const char *name = soname != nullptr && *soname != '\0' ? soname : ed->soname_text;
  if (name == nullptr || *name == '\0') name = handle->filename;
  ed->soname_text = name;
  ed->dt_needed_name = name;

  // Libraries enter this list at the end of elf_link_add_object_symbols. A match makes that
  // function return success without entering this library's symbols a second time.
  for (elf_loaded_shared *l = htab->loaded_shared_list; l != nullptr; l = l->next) {
    const char *other = elf_data(l->handle)->soname_text;
    if (other != nullptr && name != nullptr && std::strcmp(other, name) == 0) {
      *done = true;
      return true;
    }
  }
  // When add_needed is false, the library may turn out to be unused, so the dynamic sections wait
  // until the symbol loop finds a use for it.
  if (add_needed && !_oxl_elf_make_dynamic_link_sections(handle, info)) return false;
  ed->dt_audit = audit;
  return true;
}

// The versioned name of a symbol: name@VER or name@@VER.  *name is left
// alone when the version word asks for none.
bool apply_version(oxl *handle, oxl_link_info *info, Elf_Internal_Sym *isym, asection *sec,
                   const elf_backend_data *bed, std::uint16_t word, const char **name) {
  elf_file_data *ed = elf_data(handle);
  // The word holds a version number and a hidden bit: 0x8003 is version 3, hidden, and 0x0003 is
  // version 3 as the default.
  const unsigned vernum = word & VERSYM_VERSION;
  const bool hidden = (word & VERSYM_HIDDEN) != 0;
  // A name stays plain when it isn't hidden and its version is 0 or 1, or when it is an absolute
  // symbol that isn't a function. Symbols that stand for the version nodes themselves are of that
  // last kind.
  if (!hidden && !(vernum > 1 && (!oxl_is_abs_section(sec) ||
                                  elf_is_function_type(bed, isym->st_info & 0xfu))))
    return true;
  const char *verstr = nullptr;
  const bool defined = isym->st_shndx != SHN_UNDEF;
  if (defined) {
    // The number indexes version_definitions as vernum - 1, so a number above the count has to be
    // refused before the access.
    if (vernum > ed->definition_count) {
      _oxl_emit_message("%pB: %s: invalid version %u (max %d)", handle, *name, vernum,
                        static_cast<int>(ed->definition_count));
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
    // Versions 0 and 1 (local and base) name no definition of their own;
    // a hidden word with version 0 must not reach definition -1.
    verstr = vernum > 1 ? ed->version_definitions[vernum - 1].vd_nodename : "";
    if (verstr == nullptr) verstr = "";
  } else {
    // An undefined symbol takes its version from the needs of other libraries, searched by number.
    // The outer condition tests verstr, so the inner break also ends the whole search. A record
    // without a name gives an empty version, which still counts as found.
    for (elf_verneed_record *t = ed->version_needs; t != nullptr && verstr == nullptr;
         t = t->vn_nextref)
      for (elf_vernaux_record *a = t->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        if (a->vna_other == vernum) {
          verstr = a->vna_nodename != nullptr ? a->vna_nodename : "";
          break;
        }
    if (verstr == nullptr) {
      _oxl_emit_message("%pB: %s: invalid needed version %d", handle, *name, static_cast<int>(vernum));
      oxl_set_error(OXL_E_INVALID_VALUE);
      return false;
    }
  }
  const std::size_t namelen = std::strlen(*name), verlen = std::strlen(verstr);
  // The double sign marks a default version, which just a visible definition can have. A reference
  // or a hidden definition gets a single one.
  const bool two = !hidden && defined;
  // The 3 or 2 covers the signs and the terminator: "foo" with default version "V1" takes 3 + 2 +
  // 3 = 8 bytes, for foo@@V1 and its null. The memory belongs to the link's hash table, since the
  // name may become a key there.
  const std::size_t newlen = namelen + verlen + (two ? 3 : 2);
  auto *newname = static_cast<char *>(
      oxl_hash_alloc(&info->link_symbols->table, static_cast<unsigned>(newlen)));
  if (newname == nullptr) return false;
  char *p = newname;
  std::memcpy(p, *name, namelen);
  p += namelen;
  *p++ = '@';
  if (two) *p++ = '@';
  std::memcpy(p, verstr, verlen + 1);
  *name = newname;
  return true;
}

void report_alignment(oxl_link_info *, elf_link_hash_entry *h, const char *name,
                      Elf_Internal_Sym *isym, unsigned old_alignment, oxl *old_handle, oxl *handle) {
  asection *hsec = h->link_entry.ref.section;
  const std::uint32_t low = static_cast<std::uint32_t>(h->link_entry.val.value);
  // The lowest set bit of the offset limits the symbol's alignment: 0x1008 gives 3, that is 8
  // bytes. Offset zero sets no limit, and __builtin_ctz is undefined for zero, so it gets the
  // largest value instead.
  const unsigned symbol_align = low == 0 ? ~0u : static_cast<unsigned>(__builtin_ctz(low));
  unsigned normal_align = symbol_align;
  // In a regular object the section's own alignment is a second limit, as an offset is no better
  // aligned than the section that holds it. For shared objects and plugin inputs the offset alone
  // decides.
  if (hsec != nullptr && hsec->owner != nullptr && !is_shared(hsec->owner) && !is_plugin(hsec->owner))
    normal_align = std::min<unsigned>(hsec->alignment_power, symbol_align);
  unsigned common_align;
  oxl *common_handle, *normal_handle;
  // A nonzero old alignment says that the earlier symbol was the common one and this input brings
  // the definition. Otherwise the roles are reversed.
  if (old_alignment != 0) {
    common_align = old_alignment;
    common_handle = old_handle;
    normal_handle = handle;
  } else {
    // For a common symbol st_value holds the required alignment, not an address, so 16 gives the
    // power 4.
    common_align = oxl_ceil_log2(isym->st_value);
    common_handle = handle;
    normal_handle = old_handle;
  }
  if (normal_align >= common_align) return;
  // Powers are turned into byte counts for the message. The remainder keeps the shift within the
  // width of the type, where a larger shift would be undefined.
  const std::uint32_t nval = std::uint32_t{1} << (normal_align % 32);
  const std::uint32_t cval = std::uint32_t{1} << (common_align % 32);
  if (normal_handle != nullptr)
    _oxl_emit_message("warning: alignment %u of normal symbol `%s' in %pB is smaller than %u used by the common definition in %pB",
                      nval, name, normal_handle, cval, common_handle);
  else
    _oxl_emit_message("warning: alignment %u of common symbol `%s' in %pB is greater than the alignment (%u) of its section %pA",
                      cval, name, common_handle, nval, hsec);
  _oxl_emit_message("warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised.");
}

// Pairs each weak shared-object definition with the strong definition at
// the same address and section, so both become dynamic together.
bool link_weak_aliases(oxl *handle, oxl_link_info *info, const elf_backend_data *bed,
                       std::vector<elf_link_hash_entry *> &weaks, elf_link_hash_entry **hashes,
                       std::uint64_t count) {
  std::vector<elf_link_hash_entry *> sorted;
  for (std::uint64_t i = 0; i < count; ++i) {
    elf_link_hash_entry *h = hashes[i];
    // Candidates for the strong side are data symbols defined strongly in this input. Slots can be
    // null, as skipped symbols leave theirs unset.
    if (h != nullptr && h->link_entry.kind == OXL_LINK_DEFINED && !elf_is_function_type(bed, h->elf_type))
      sorted.push_back(h);
  }
  // The binary search below compares addresses first and section ids second, so this comparison
  // has to order the entries by the same keys. If one changes, the other must change with it.
  std::sort(sorted.begin(), sorted.end(), [](elf_link_hash_entry *a, elf_link_hash_entry *b) {
    return elf_compare_definitions_for_aliases(&a, &b) < 0;
  });
  (void)handle;
  for (elf_link_hash_entry *hlook : weaks) {
    // The queue was filled during the symbol loop, and later symbols may have changed an entry
    // since, so its state is tested again here.
    if (hlook->weak_alias_entry || !is_defined_kind(hlook->link_entry.kind)) continue;
    const oxl_vma vlook = hlook->link_entry.val.value;
    const asection *slook = hlook->link_entry.ref.section;
    // Binary search for the run of definitions at this address.
    std::size_t lo = 0, hi = sorted.size();
    // The size of the vector is no valid index and therefore stands for "not found".
    std::size_t found = sorted.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      elf_link_hash_entry *h = sorted[mid];
      const oxl_vma v = h->link_entry.val.value;
      int cmp = v < vlook ? -1 : v > vlook ? 1 : 0;
      if (cmp == 0) {
        const std::uint32_t a = h->link_entry.ref.section->id, b = slook->id;
        cmp = a < b ? -1 : a > b ? 1 : 0;
      }
      if (cmp < 0) {
        lo = mid + 1;
      } else if (cmp > 0) {
        hi = mid;
      } else {
        found = mid;
        break;
      }
    }
    if (found == sorted.size()) continue;
    // The search may land anywhere in a run of equal entries, so j first moves to the run's end
    // and the loop then goes backward. If the run is 4 to 6 and the search hits 5, j becomes 6 and
    // entry 6 is taken, unless it is hlook itself.
    std::size_t j = found;
    while (j + 1 < sorted.size() && sorted[j + 1]->link_entry.val.value == vlook &&
           sorted[j + 1]->link_entry.ref.section == slook)
      ++j;
    elf_link_hash_entry *h = nullptr;
    for (std::size_t k = j + 1; k-- > 0;) {
      if (sorted[k]->link_entry.val.value != vlook || sorted[k]->link_entry.ref.section != slook) break;
      if (sorted[k] != hlook) {
        h = sorted[k];
        break;
      }
    }
    if (h == nullptr) continue;
    // A strong definition without a ring starts as a ring of one, and the weak entry goes in right
    // behind it. D -> D becomes D -> W1 -> D, and a second one gives D -> W2 -> W1 -> D.
    // weak_definition depends on the ring being closed and on the weak flag set here.
    hlook->weak_alias_entry = 1;
    if (h->alias_or_hash.alias == nullptr) h->alias_or_hash.alias = h;
    hlook->alias_or_hash.alias = h->alias_or_hash.alias;
    h->alias_or_hash.alias = hlook;
    // If either name is dynamic, the other is made so as well, or the output and the library could
    // end up using different copies of one variable.
    if (hlook->dynsym_index != -1 && h->dynsym_index == -1) {
      if (!oxl_elf_give_dynamic_index(info, h)) return false;
    } else if (h->dynsym_index != -1 && hlook->dynsym_index == -1) {
      if (!oxl_elf_give_dynamic_index(info, hlook)) return false;
    }
  }
  return true;
}

// name@VER defined here also stands for a plain name defined at the same
// place: the plain name becomes an alias of the versioned one.
void fold_plain_names(oxl *handle, oxl_link_info *info, const elf_backend_data *bed,
                      const std::vector<elf_link_hash_entry *> &queue, elf_link_hash_entry **hashes,
                      std::uint64_t count) {
  // The queue comes from the symbol loop and holds regular definitions whose name has a single @.
  // Their state is checked again because later symbols may have changed it.
  for (elf_link_hash_entry *h : queue) {
    if (!is_defined_kind(h->link_entry.kind)) continue;
    const char *name = h->link_entry.root.key;
    const char *p = std::strchr(name, '@');
    if (p == nullptr) continue;
    // The part before the sign is copied because the key belongs to the hash table and must not be
    // cut in place: foo@V1 gives foo. The lookup creates no entry, so a missing plain name just
    // means there is nothing to fold.
    std::vector<char> buf(name, p);
    buf.push_back('\0');
    elf_link_hash_entry *hi =
        elf_entry(oxl_find_link_symbol(info->link_symbols, buf.data(), false, false, false));
    if (hi == nullptr || hi == h || hi->link_entry.kind != h->link_entry.kind ||
        hi->link_entry.val.value != h->link_entry.val.value ||
        hi->link_entry.ref.section != h->link_entry.ref.section)
      continue;
    // The order matters: the plain entry is made local while it still stands for itself, then
    // becomes indirect, and after that its collected marks are copied to the versioned entry.
    elf_force_local(info, bed, hi);
    hi->link_entry.kind = OXL_LINK_INDIRECT;
    hi->link_entry.ref.target = &h->link_entry;
    elf_copy_indirect(info, bed, h, hi);
    // Relocations find their symbol by slot, so slots that held the plain entry are pointed
    // straight at the versioned one.
    for (std::uint64_t i = 0; i < count; ++i)
      if (hashes[i] == hi) hashes[i] = h;
  }
  (void)handle;
}

// The relocations of a regular input mark the globals they name as
// referenced from outside intermediate code.
bool mark_reloc_references(oxl *handle, oxl_link_info *info, std::uint64_t extsymoff,
                           std::uint64_t extsymcount) {
  elf_file_data *ed = elf_data(handle);
  // The symbol index is the upper part of r_info: above 8 bits in 32-bit files and above 32 bits
  // in 64-bit ones. A 32-bit r_info of 0x0502 names symbol 5.
  const int shift = elf_class_of(handle)->address_bits == 32 ? 8 : 32;
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_HAS_RELOCS) == 0 || s->reloc_count == 0 ||
        (s->flags & (SEC_DEBUG_INFO | SEC_OMIT_FROM_OUTPUT)) != 0)
      continue;
    Elf_Internal_Rela *relocs =
        _oxl_elf_read_section_relocs(handle, info, s, nullptr, nullptr, elf_keep_relocs_cached(info));
    if (relocs == nullptr) return false;
    // One relocation in the file can be several in memory on some targets, so the count is scaled,
    // in 64 bits to keep the product from overflowing.
    const std::uint64_t n =
        std::uint64_t{s->reloc_count} * elf_class_of(handle)->internal_relocs_per_external;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t r_symndx = relocs[i].r_info >> shift;
      // Indexes below extsymoff are local symbols without a slot. Testing that first keeps the
      // subtraction from wrapping, and the second test keeps a bad index out of sym_hashes.
      if (r_symndx < extsymoff || r_symndx - extsymoff >= extsymcount) continue;
      elf_link_hash_entry *h = ed->sym_hashes[r_symndx - extsymoff];
      // The entries passed on the way are marked too, so a later look at any name in the chain
      // sees the reference. The break stops a chain that leads back to its start.
      while (h != nullptr && (h->link_entry.kind == OXL_LINK_INDIRECT ||
                              h->link_entry.kind == OXL_LINK_WARNING)) {
        h->link_entry.ref_from_object = 1;
        h = elf_entry(h->link_entry.ref.target);
        if (h == ed->sym_hashes[r_symndx - extsymoff]) break;
      }
      if (h != nullptr) h->link_entry.ref_from_object = 1;
    }
    // Relocations cached on the section belong to it and must stay. A buffer that wasn't cached
    // belongs to this loop.
    if (elf_section_data(s)->cached_relocs != relocs) std::free(relocs);
  }
  return true;
}

// .stab sections share one string table across the link.
bool merge_stabs(oxl *handle, elf_link_global_state *htab) {
  asection *stabstr = oxl_find_section(handle, ".stabstr");
  if (stabstr == nullptr) return true;
  // The offset is handed by address from one stab section to the next, so it carries over within
  // this input and starts again at zero for the next one.
  oxl_size_type string_offset = 0;
  for (asection *stab = handle->sections; stab != nullptr; stab = stab->next) {
    const char *n = stab->name;
    // This accepts .stab and names such as .stab.1. It turns away .stabstr, whose sixth character
    // is an s, so the string table isn't taken for a stab section.
    const bool named = std::strncmp(n, ".stab", 5) == 0 &&
                       (n[5] == '\0' || (n[5] == '.' && n[6] >= '0' && n[6] <= '9'));
    // Sections already merged another way, and sections without a real place in the output,
    // contribute no stabs.
    if (!named || (stab->flags & SEC_MERGE) != 0 || stab->output_section == nullptr ||
        oxl_is_abs_section(stab->output_section))
      continue;
    elf_section_private *esd = elf_section_data(stab);
    if (esd == nullptr) continue;
    if (!_oxl_merge_section_stabs(handle, &htab->stab_state, stab, stabstr, &esd->sec_info,
                                  &string_offset))
      return false;
    // The edit kind is set just when the merge left its data behind, since code that sees the kind
    // will look for that data.
    if (esd->sec_info != nullptr) stab->edit_kind = SEC_EDIT_STABS;
  }
  return true;
}

}  // namespace

bool elf_link_add_object_symbols(oxl *handle, oxl_link_info *info) {
  // This is null when the link's table isn't an ELF one. Regular inputs may still be added then,
  // with plain symbols, while shared objects are refused below.
  elf_link_global_state *htab = elf_link_table(info);
  const elf_backend_data *bed = elf_backend_of(handle);
  const elf_class_info *ci = elf_class_of(handle);
  elf_file_data *ed = elf_data(handle);
  const bool dynamic = is_shared(handle);
  const bool plugin = is_plugin(handle);
  const bool collect = elf_backend_flag(bed, ELF_BE_CTOR_BY_NAME);
  oxl *output = info->output_handle;

  if ((handle->flags & OXL_FILE_NO_SECTION_HEADERS) != 0) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  if (dynamic) {
    if (info->output_kind == OXL_OUTPUT_RELOCATABLE) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    // The dynamic data of a library is tied to one target format, so input and output have to
    // share the same one.
    if (htab == nullptr || output == nullptr || handle->xvec != output->xvec) {
      oxl_set_error(OXL_E_WRONG_FORMAT);
      return false;
    }
  } else if (plugin && htab != nullptr && htab->first_definition_table == nullptr) {
    // The first plugin input creates this table and later ones reuse it. It is stored in htab
    // after setup has succeeded, so a half-built table is not left there.
    auto *t = static_cast<oxl_hash_table *>(oxl_heap_alloc_zeroed(sizeof(oxl_hash_table)));
    if (t == nullptr ||
        !oxl_hash_table_setup(t, elf_new_first_definer_entry, sizeof(elf_first_definer_entry))) {
      std::free(t);
      if (info->callbacks->print_error != nullptr)
        info->callbacks->print_error("%F%P: first_hash failed to create: %E\n");
      return false;
    }
    htab->first_definition_table = t;
  }

  if (info->warn_machine_alternates && ed->header.machine != bed->e_machine_value &&
      ((bed->e_machine_alt_1 != 0 && ed->header.machine == bed->e_machine_alt_1) ||
       (bed->e_machine_alt_2 != 0 && ed->header.machine == bed->e_machine_alt_2)))
    _oxl_emit_message("alternate ELF machine code found (%d) in %pB, expecting %d",
                      static_cast<int>(ed->header.machine), handle,
                      static_cast<int>(bed->e_machine_value));

  if (!add_warning_sections(handle, info, bed)) return false;

  // This is read before read_shared_object_data resets the section list, after which the first
  // section would no longer be found.
  const bool just_syms = handle->sections != nullptr && handle->sections->edit_kind == SEC_EDIT_SYMBOLS_ONLY;
  bool add_needed = true;

  if (!dynamic) {
    const bool wants_dynamic =
        is_pic_output(info) ||
        (info->output_kind == OXL_OUTPUT_EXECUTABLE && info->no_interpreter &&
         (info->export_all_dynamic || info->dynamic_list_given));
    // The first suitable regular input makes the dynamic sections and the flag keeps later ones
    // from making them again. An input in a format other than the output's can't be the one they
    // are attached to.
    if (!just_syms && wants_dynamic && htab != nullptr && output != nullptr &&
        handle->xvec == output->xvec && !htab->dynamic_sections_made &&
        !_oxl_elf_make_dynamic_link_sections(handle, info))
      return false;
  } else {
    if (just_syms) {
      // The caller asked for the symbols of a shared object only; the
      // library refuses rather than ending the link.
      _oxl_report_assertion("elflink.c", __LINE__);
      oxl_set_error(OXL_E_BAD_OPERATION);
      return false;
    }
    const unsigned cls = oxl_elf_library_class(handle);
    // With any of these class bits set, the library isn't recorded as needed yet. The symbol loop
    // turns add_needed on once a symbol shows that the link depends on it.
    add_needed = (cls & (ELF_LIB_AS_NEEDED | ELF_LIB_DT_NEEDED | ELF_LIB_NO_NEEDED)) == 0;
    bool done = false;
    if (!read_shared_object_data(handle, info, htab, add_needed, &done)) return false;
    // A duplicate ends here with success. Nothing has been allocated yet that finish would have to
    // free.
    if (done) return true;
  }

  // The symbols: a shared object's dynamic ones, else the static table.
  Elf_Internal_Shdr *hdr = dynamic && ed->dynsym_section_index != 0 ? &ed->dynamic_symbols_header
                                                                    : &ed->symbol_table_header;
  const std::uint64_t symcount = hdr->sh_size / ci->sym_size;
  const bool bad_symtab = (ed->elf_flags & ELF_FLAGS_BAD_SYMBOL_TABLE) != 0;
  // sh_info is the index of the first global symbol. A bad table mixes locals and globals, so it
  // is read from zero. With 100 symbols and sh_info 12, 88 symbols are read and slot 0 of
  // sym_hashes stands for symbol 12.
  std::uint64_t extsymoff = bad_symtab ? 0 : hdr->sh_info;
  // An sh_info beyond the table gives no symbols at all, where a plain subtraction would wrap to a
  // huge count.
  std::uint64_t extsymcount = extsymoff <= symcount ? symcount - extsymoff : 0;
  if (extsymoff > symcount) extsymoff = symcount;

  Elf_Internal_Sym *isymbuf = nullptr;
  unsigned char *extversym = nullptr;
  std::uint64_t versym_words = 0;
  elf_as_needed_save *saved = nullptr;
  std::vector<elf_link_hash_entry *> weaks;
  std::vector<elf_link_hash_entry *> nondeflt;
  bool ok = false;

  // Exits from here on go through this, so the buffers and the saved table are freed once. Code
  // that frees one of them earlier has to null its pointer.
  const auto finish = [&](bool result) {
    std::free(isymbuf);
    std::free(extversym);
    if (saved != nullptr) elf_as_needed_discard(saved);
    return result;
  };

  if (extsymcount != 0) {
    isymbuf = oxl_elf_get_elf_syms(handle, hdr, extsymcount, extsymoff, nullptr, nullptr, nullptr);
    if (isymbuf == nullptr) return finish(false);
    if (ed->sym_hashes == nullptr) {
      ed->sym_hashes = static_cast<elf_link_hash_entry **>(
          oxl_handle_alloc_zeroed(handle, extsymcount * sizeof(elf_link_hash_entry *)));
      if (ed->sym_hashes == nullptr) return finish(false);
    }
  }

  if (dynamic) {
    if (!_oxl_elf_read_versions(handle, info->versioned_imports_default)) return finish(false);
    if (ed->versym_section_index != 0) {
      const Elf_Internal_Shdr &vh = ed->version_words_header;
      if (oxl_move_to(handle, static_cast<file_ptr>(vh.sh_offset), SEEK_SET) != 0) return finish(false);
      extversym = static_cast<unsigned char *>(elf_read_bytes_checked(handle, vh.sh_size, vh.sh_size));
      if (extversym == nullptr) return finish(false);
      versym_words = vh.sh_size / 2;
    }
  }

  // The copy has to be taken before the first symbol is entered, since it is what the table
  // returns to if the library proves unused.
  if (htab != nullptr && dynamic && (oxl_elf_library_class(handle) & ELF_LIB_AS_NEEDED) != 0) {
    saved = elf_as_needed_save_table(handle, info, htab);
    if (saved == nullptr) return finish(false);
  }

  std::uint64_t ever = 0;
  if (extversym != nullptr) {
    // The version words run parallel to the whole dynamic symbol table, locals included, so the
    // counter starts at the first symbol read and not at zero.
    ever = extsymoff;
    if (ever >= versym_words && extsymcount != 0) {
      _oxl_emit_message("%pB: invalid version offset %lx (max %lx)", handle,
                        static_cast<unsigned long>(extsymoff),
                        static_cast<unsigned long>(versym_words));
      oxl_set_error(OXL_E_INVALID_VALUE);
      return finish(false);
    }
  }

  if (info->output_kind != OXL_OUTPUT_RELOCATABLE && handle->state.lto_class == OXL_LTO_SLIM_IR)
    _oxl_emit_message("%pB: plugin needed to handle lto object", handle);

  const char *symtab_name = nullptr;
  elf_string_reader names(handle, hdr->sh_link);
  for (std::uint64_t i = 0; i < extsymcount; ++i, ++ever) {
    Elf_Internal_Sym *isym = &isymbuf[i];
    elf_link_hash_entry **sym_hash = &ed->sym_hashes[i];
    flagword flags = 0;
    bool common = bed->common_symbol_test != nullptr ? bed->common_symbol_test(isym)
                                                     : _oxl_elf_is_common_index(isym);
    if (common && info->commons_as_undefined) {
      isym->st_shndx = SHN_UNDEF;
      common = false;
    }
    unsigned bind = isym->st_info >> 4;
    // A local among the globals is expected in a bad table and skipped silently. In a shared
    // object it is reported and skipped, and in a regular object it ends the link.
    if (bind == STB_LOCAL) {
      if (bad_symtab) continue;
      if (symtab_name == nullptr)
        symtab_name = oxl_elf_string_at(handle, ed->header.shstrndx, hdr->sh_name);
      _oxl_emit_message("%pB: %s local symbol at index %lu (>= sh_info of %lu)", handle,
                        symtab_name != nullptr ? symtab_name : "", 
                        static_cast<unsigned long>(extsymoff + i),
                        static_cast<unsigned long>(hdr->sh_info));
      if (dynamic) continue;
      oxl_set_error(OXL_E_INVALID_VALUE);
      return finish(false);
    }
    // An undefined or common global keeps flags at zero, because its section, chosen below,
    // already tells what it is.
    if (bind == STB_GLOBAL) {
      if (isym->st_shndx != SHN_UNDEF && !common) flags = SYM_GLOBAL;
    } else if (bind == STB_WEAK) {
      flags = SYM_WEAK;
    } else if (bind == STB_GNU_UNIQUE) {
      flags = SYM_UNIQUE;
    }

    bool discarded = false;
    oxl_vma value = isym->st_value;
    asection *sec;
    if (isym->st_shndx == SHN_UNDEF) {
      sec = oxl_und_section_ptr;
    } else if (isym->st_shndx == SHN_ABS) {
      sec = oxl_abs_section_ptr;
    } else if (isym->st_shndx == SHN_COMMON) {
      sec = oxl_com_section_ptr;
      // A common symbol has no address yet, so the table takes its size as the value. The
      // alignment stays behind in st_value.
      value = isym->st_size;
    } else {
      sec = oxl_elf_section_of_index(handle, isym->st_shndx);
      if (sec == nullptr) {
        sec = oxl_abs_section_ptr;
      } else if (elf_section_is_discarded(sec)) {
        // A definition in a discarded section turns into a reference, so that it can bind to the
        // copy that was kept. The flag remembers this for output_symbol_index further down.
        sec = oxl_und_section_ptr;
        isym->st_shndx = SHN_UNDEF;
        discarded = true;
      } else if ((handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0) {
        // Linked files store addresses, while the table wants offsets within the section: 0x2010
        // in a section at 0x2000 becomes 0x10.
        value -= sec->vma;
      }
    }

    const char *name = names.at(isym->st_name);
    if (name == nullptr) {
      oxl_set_error(OXL_E_INVALID_VALUE);
      return finish(false);
    }

    const unsigned type = isym->st_info & 0xfu;
    // Commons from plugins and thread-local commons get sections of their own, made on first use
    // and found by name afterwards. These two cases bypass the back end's hook.
    if (common && plugin) {
      asection *xc = oxl_find_section(handle, "COMMON");
      if (xc == nullptr)
        xc = oxl_make_section_always_with_flags(
            handle, "COMMON",
            SEC_OCCUPIES_MEMORY | SEC_COMMON_SYMBOLS | SEC_OMIT_FROM_OUTPUT | SEC_ALWAYS_KEEP);
      if (xc == nullptr) return finish(false);
      sec = xc;
    } else if (common && type == STT_TLS && info->output_kind != OXL_OUTPUT_RELOCATABLE) {
      asection *tc = oxl_find_section(handle, ".tcommon");
      if (tc == nullptr)
        tc = oxl_make_section_always_with_flags(
            handle, ".tcommon",
            SEC_OCCUPIES_MEMORY | SEC_PER_THREAD | SEC_COMMON_SYMBOLS | SEC_MADE_BY_LINKER);
      if (tc == nullptr) return finish(false);
      sec = tc;
    } else if (bed->link_symbol_added != nullptr) {
      if (!bed->link_symbol_added(handle, info, isym, &name, &flags, &sec, &value))
        return finish(false);
      // The hook may drop a symbol by clearing its name.
      if (name == nullptr) continue;
      // The back end may have rebound the symbol (VxWorks makes its GOT
      // symbols weak): the reference is as weak as the symbol now is.
      bind = isym->st_info >> 4;
    }
    if (sec == nullptr) {
      _oxl_report_assertion("elflink.c", __LINE__);
      oxl_set_error(OXL_E_BAD_OPERATION);
      return finish(false);
    }
    if (type == STT_TLS && sec->edit_kind == SEC_EDIT_SYMBOLS_ONLY) continue;

    // The section decides, not st_shndx, because the hook may have moved the symbol. Commons count
    // as neither defined nor undefined here, so later tests ask about them separately.
    bool definition = !oxl_is_und_section(sec) && !oxl_is_com_section(sec);
    const bool new_weak = bind == STB_WEAK;
    // The resolver below may replace sec, and the alignment of a common still needs the section
    // the symbol came with.
    asection *new_sec = sec;
    bool size_change_ok = false;
    bool type_change_ok = elf_backend_flag(bed, ELF_BE_SYMBOL_TYPE_CHANGE_OK);
    bool old_weak = false;
    unsigned old_alignment = 0;
    oxl *old_handle = nullptr;
    oxl *override = nullptr;
    bool matched = false;
    unsigned vernum = 0;

    if (htab == nullptr) {
      // A table of another kind takes the plain symbol.
      oxl_link_hash_entry *bh = nullptr;
      if (!_oxl_generic_link_add_one_symbol(info, handle, name, flags, sec, value, nullptr, false,
                                            collect, &bh))
        return finish(false);
      continue;
    }

    std::uint16_t word = 0;
    if (extversym == nullptr) {
      // Without version words a symbol can still be given the library's last definition, if the
      // link asks for it. Otherwise zero leaves the name plain.
      word = info->versioned_imports_default ? static_cast<std::uint16_t>(ed->definition_count) : 0;
    } else if (ever >= versym_words) {
      _oxl_emit_message("%pB: not enough version information", handle);
      oxl_set_error(OXL_E_INVALID_VALUE);
      return finish(false);
    } else {
      elf_versym_from_external(handle, extversym + 2 * ever, &word);
    }
    vernum = word & VERSYM_VERSION;
    // This must come before the resolver, which looks the symbol up by its full name: foo@V1 and
    // foo@@V2 are different entries.
    if (!apply_version(handle, info, isym, sec, bed, word, &name)) return finish(false);
    const bool must_copy = name != nullptr && std::strchr(name, '@') != nullptr;

    // Definitions from such an input are hidden, except internal ones, whose visibility is
    // stricter already and must not be loosened.
    if (!dynamic && handle->state.no_export && definition && (isym->st_other & 3u) != STV_INTERNAL)
      isym->st_other = static_cast<unsigned char>((isym->st_other & ~3u) | STV_HIDDEN);

    elf_link_hash_entry *h = nullptr;
    bool skip = false;
    if (!_oxl_elf_resolve_symbol_definition(handle, info, name, isym, &sec, &value, &h, &old_handle,
                                            &old_weak, &old_alignment, &skip, &override,
                                            &type_change_ok, &size_change_ok, &matched))
      return finish(false);
    if (skip) {
      // The symbol yields to what the table holds (a weak definition after
      // a strong one, a duplicate definition): its slot still names that
      // entry, so relocations and a section group naming the symbol reach
      // the definition that stands.
      *sym_hash = h;
      continue;
    }

    // The table's entry wins over this one, so the symbol is treated as a reference. The exception
    // is an as-needed library recorded as the first definer of a name that objects use: it keeps
    // its definition, and so can still become needed.
    if (override != nullptr && matched) {
      definition = false;
      if (htab->first_definition_table != nullptr && h->link_entry.ref_from_object &&
          (oxl_elf_library_class(handle) & ELF_LIB_AS_NEEDED) != 0) {
        auto *e = reinterpret_cast<elf_first_definer_entry *>(
            oxl_hash_find(htab->first_definition_table, name, false, false));
        if (e != nullptr && e->definer == handle) definition = true;
      }
    }

    elf_link_hash_entry *real = elf_follow_entry(h);
    // The version is attached to the entry at the end of the chain, since the names leading there
    // share it. The range test protects the index, and versions 0 and 1 name no definition of
    // their own.
    if (real != nullptr && real->version_kind != ELF_VERSION_NONE && ed->definition_count > 0 &&
        vernum > 1 && vernum <= ed->definition_count && definition)
      real->version_info.verdef = &ed->version_definitions[vernum - 1];

    oxl_link_hash_entry *bh = &h->link_entry;
    if (!_oxl_generic_link_add_one_symbol(info, override != nullptr ? override : handle, name, flags,
                                          sec, value, nullptr, false, collect, &bh))
      return finish(false);
    // From here on hi is the entry found under this name and h the one it leads to. They differ
    // when the name is an indirection to another version, and some marks below go on both.
    elf_link_hash_entry *hi = elf_entry(bh);
    h = elf_follow_entry(hi);
    if (h == nullptr) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      return finish(false);
    }
    *sym_hash = h;

    if (discarded) h->output_symbol_index = -3;

    // These are candidates for link_weak_aliases. Functions are left out, as are entries that
    // already belong to a ring.
    if (dynamic && definition && new_weak && !elf_is_function_type(bed, type) &&
        !h->weak_alias_entry && h->alias_or_hash.alias == nullptr)
      weaks.push_back(h);

    if (h->link_entry.kind == OXL_LINK_COMMON) {
      oxl_link_common_info *c = h->link_entry.ref.common;
      if (common) {
        const unsigned align = oxl_ceil_log2(isym->st_value);
        // The stricter alignment wins: a new common asking for 32 gives 5, and with an old power
        // of 3 the result stays 5.
        c->align_power = std::max(align, old_alignment);
      } else if (oxl_is_com_section(new_sec) && !oxl_is_const_section(new_sec)) {
        c->align_power = std::max<unsigned>(old_alignment, new_sec->alignment_power);
      }
    }

    if (plugin) {
      // References from intermediate code are noted apart from those of real objects, because the
      // code a plugin later delivers may no longer contain them.
      if (isym->st_shndx == SHN_UNDEF && bind != STB_WEAK) h->strong_ref_by_ir = 1;
    } else if (!dynamic) {
      if (!definition) {
        h->ref_by_object = 1;
        if (bind != STB_WEAK) h->strong_ref_by_object = 1;
      } else {
        h->def_by_object = 1;
        // A regular definition takes over from a library's. The library is then counted as
        // referring to the symbol, which makes it dynamic below so that the library finds this
        // definition.
        if (h->def_by_shared) {
          h->def_by_shared = 0;
          h->ref_by_shared = 1;
        }
      }
    } else if (!definition) {
      h->ref_by_shared = 1;
      hi->ref_by_shared = 1;
    } else {
      h->def_by_shared = 1;
      hi->def_by_shared = 1;
    }

    // A symbol has to be dynamic when both a regular object and a library deal with it. If main.o
    // refers to foo and a library then defines it, ref_by_object is already set and the answer is
    // true. For a shared output the regular symbols qualify without that.
    bool dynsym = false;
    if (hi != h && hi->made_local) {
      dynsym = false;
    } else if (!dynamic) {
      dynsym = info->output_kind == OXL_OUTPUT_SHARED || h->def_by_shared || h->ref_by_shared;
    } else {
      elf_link_hash_entry *def = h->weak_alias_entry ? weak_definition(h) : nullptr;
      dynsym = h->def_by_object || h->ref_by_object || (def != nullptr && def->dynsym_index != -1);
    }

    // The helper enters the plain name for a default version and may set dynsym, so it must run
    // before dynsym is acted on. A hidden version gets no such alias.
    if ((definition || (override == nullptr && h->link_entry.kind == OXL_LINK_COMMON)) &&
        !(hi != h && hi->version_kind == ELF_VERSION_HIDDEN)) {
      if (!elf_add_default_version_alias(handle, info, h, hi, name, isym, sec, value, &old_handle, &dynsym))
        return finish(false);
    }

    // A common met a real definition, in either order, and the definition won. Its alignment is
    // then compared with what the common asked for.
    if ((old_alignment != 0 || common) && h->link_entry.kind != OXL_LINK_COMMON) {
      if (!is_defined_kind(h->link_entry.kind)) {
        _oxl_report_assertion("elflink.c", __LINE__);
      } else {
        report_alignment(info, h, name, isym, old_alignment, old_handle, handle);
      }
    }

    // A definition sets the size, while a mere common fills it in just when none is known. The
    // warning needs two different nonzero sizes.
    if (isym->st_size != 0 && isym->st_shndx != SHN_UNDEF && (definition || h->symbol_size == 0)) {
      if (h->symbol_size != 0 && h->symbol_size != isym->st_size && !size_change_ok) {
        _oxl_emit_message("warning: size of symbol `%s' changed from %lu in %pB to %lu in %pB", name,
                          static_cast<unsigned long>(h->symbol_size), old_handle,
                          static_cast<unsigned long>(isym->st_size), handle);
        _oxl_emit_message("warning: NOTE: size discrepancies can cause real problems.  Investigation is advised.");
      }
      h->symbol_size = isym->st_size;
    }
    // For a common the table holds the merged size, which replaces whatever this one symbol said.
    if (h->link_entry.kind == OXL_LINK_COMMON) h->symbol_size = h->link_entry.val.size;

    // A strong definition decides the type. Otherwise the new type is taken if none was known, or
    // if a weak symbol gave way to a common.
    if (type != STT_NOTYPE && ((definition && !new_weak) ||
                               (old_weak && h->link_entry.kind == OXL_LINK_COMMON) ||
                               h->elf_type == STT_NOTYPE)) {
      unsigned t = type;
      // The library's own indirect function is resolved at run time by the dynamic linker, so to
      // this output it is an ordinary function.
      if (t == STT_GNU_IFUNC && dynamic) t = STT_FUNC;
      if (h->elf_type != t) {
        if (h->elf_type != STT_NOTYPE && !type_change_ok)
          _oxl_emit_message("warning: type of symbol `%s' changed from %d to %d in %pB", name,
                            static_cast<int>(h->elf_type), static_cast<int>(t), handle);
        h->elf_type = t;
      }
    }

    elf_combine_symbol_visibility(handle, h, isym->st_other, sec, definition, dynamic);

    if (definition && (sec->flags & SEC_DEBUG_INFO) != 0 &&
        info->output_kind != OXL_OUTPUT_RELOCATABLE)
      dynsym = false;
    if (plugin) dynsym = false;

    if (definition) {
      h->target_extra = isym->st_target_internal;
      h->unique_binding = (flags & SYM_UNIQUE) != 0;
    }

    if (definition && !dynamic && !plugin) {
      const char *p = std::strchr(name, '@');
      // Looking at the character after the first sign separates foo@V1, which is queued for
      // fold_plain_names, from the default foo@@V1.
      if (p != nullptr && p[1] != '@') nondeflt.push_back(h);
    }

    if (dynsym && h->dynsym_index == -1) {
      if (!oxl_elf_give_dynamic_index(info, h)) return finish(false);
      // The strong partner of a weak alias must be dynamic too, as link_weak_aliases also
      // requires. Here the ring already existed before this symbol came.
      if (h->weak_alias_entry) {
        elf_link_hash_entry *def = weak_definition(h);
        if (def != nullptr && def->dynsym_index == -1 && !oxl_elf_give_dynamic_index(info, def))
          return finish(false);
      }
    } else if (h->dynsym_index != -1 &&
               (elf_visibility(h) == STV_INTERNAL || elf_visibility(h) == STV_HIDDEN)) {
      // The entry got its dynamic index before its visibility was known to be hidden or internal,
      // so that is withdrawn now.
      elf_force_local(info, bed, h);
      dynsym = false;
    }

    // A library so far not recorded becomes needed when one of its definitions is taken and
    // something real wants it: a strong reference from an object, one from intermediate code while
    // that is still being read, or one from another library that isn't covered by the needed list.
    if (!add_needed && matched && definition && h->link_entry.kind != OXL_LINK_INDIRECT &&
        ((dynsym && h->strong_ref_by_object) ||
         (old_handle != nullptr && is_plugin(old_handle) && h->strong_ref_by_ir &&
          !info->ir_symbols_all_read) ||
         (h->strong_ref_by_shared && (oxl_elf_library_class(handle) & ELF_LIB_AS_NEEDED) != 0 &&
          !elf_name_in_needed_chain(ed->soname_text, htab->needed_list, nullptr)))) {
      if (info->callbacks->print_map_info != nullptr)
        info->callbacks->print_map_info("%!", ed->soname_text, old_handle, name);
      // The library was barred from satisfying references of its own accord, so the link fails and
      // names the missing library instead of quietly adding it.
      if (old_handle != nullptr && (oxl_elf_library_class(handle) & ELF_LIB_NO_NEEDED) != 0) {
        _oxl_emit_message("%pB: undefined reference to symbol '%s'", old_handle, name);
        oxl_set_error(OXL_E_SHARED_LIB_MISSING);
        return finish(false);
      }
      // Clearing this bit is what keeps the symbols: the test after the loop restores the old
      // table while it is set. Setting add_needed stops this branch from running again and gets
      // the library listed at the end.
      oxl_elf_store_library_class(handle, oxl_elf_library_class(handle) & ~ELF_LIB_AS_NEEDED);
      if (!_oxl_elf_make_dynamic_link_sections(handle, info)) return finish(false);
      add_needed = true;
    } else if (dynamic && is_defined_kind(h->link_entry.kind) &&
               h->link_entry.ref.section != nullptr && h->link_entry.ref.section->owner == handle) {
      elf_note_first_definer(handle, info, name, must_copy);
    }
  }

  // The slots in sym_hashes must be filled first, which is why this follows the loop. Without an
  // active plugin nobody asks where a reference came from.
  if (htab != nullptr && info->ir_plugin_active && info->output_kind != OXL_OUTPUT_RELOCATABLE &&
      !dynamic && !plugin && !just_syms && extsymcount != 0 &&
      !mark_reloc_references(handle, info, extsymoff, extsymcount))
    return finish(false);

  std::free(extversym);
  // Nulling both pointers keeps finish from freeing the buffers a second time.
  extversym = nullptr;
  std::free(isymbuf);
  isymbuf = nullptr;

  if (saved != nullptr && (oxl_elf_library_class(handle) & ELF_LIB_AS_NEEDED) != 0) {
    // Nobody needed the library: the table goes back to what it was.
    if (extsymcount != 0)
      std::memset(ed->sym_hashes, 0, extsymcount * sizeof(elf_link_hash_entry *));
    // The slots were cleared first because the entries they named may vanish with the restore.
    // Folding, alias pairing and the list of loaded libraries are skipped as well.
    elf_as_needed_restore_table(saved, info, htab);
    const bool ev = bed->as_needed_event == nullptr || bed->as_needed_event(handle, info, 1);
    elf_as_needed_discard(saved);
    saved = nullptr;
    return ev;
  }
  if (saved != nullptr) {
    // The library is staying, so the back end is told with a different event code and the saved
    // copy can go.
    if (bed->as_needed_event != nullptr && !bed->as_needed_event(handle, info, 2)) return finish(false);
    elf_as_needed_discard(saved);
    saved = nullptr;
  }

  if (htab != nullptr && info->output_kind != OXL_OUTPUT_RELOCATABLE)
    fold_plain_names(handle, info, bed, nondeflt, ed->sym_hashes, extsymcount);

  // This follows the folding, which replaces slots in sym_hashes, so the pairing sees the entries
  // that finally stand.
  if (htab != nullptr && !weaks.empty() &&
      !link_weak_aliases(handle, info, bed, weaks, ed->sym_hashes, extsymcount))
    return finish(false);

  if (bed->directives_scan != nullptr && !bed->directives_scan(handle, info)) return finish(false);

  if (dynamic) {
    // Listing the library here lets read_shared_object_data recognise a later one of the same
    // name.
    if (add_needed) {
      auto *n = static_cast<elf_loaded_shared *>(oxl_handle_alloc(handle, sizeof(elf_loaded_shared)));
      if (n == nullptr) return finish(false);
      n->handle = handle;
      n->next = htab->loaded_shared_list;
      htab->loaded_shared_list = n;
    } else if ((oxl_elf_library_class(handle) & ELF_LIB_DT_NEEDED) != 0) {
      // A library reached through another's DT_NEEDED that nothing has used directly is barred
      // from now on from satisfying references by itself.
      oxl_elf_store_library_class(handle, oxl_elf_library_class(handle) | ELF_LIB_NO_NEEDED);
    }
  } else if (htab != nullptr && !info->traditional_output && info->strip_rule != 1 &&
             info->strip_rule != 3 && !merge_stabs(handle, htab)) {
    return finish(false);
  }
  ok = true;
  return finish(ok);
}
