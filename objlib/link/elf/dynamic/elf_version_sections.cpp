// The contents of .gnu.version_d (the versions the output defines: the
// base version named after the output, the default version when asked
// for, and one per node of the version script) and .gnu.version_r (the
// versions the output needs from each shared library).  Names are written
// as .dynstr indexes; the .dynstr sizing turns them into offsets.
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/elf/write/elf_write.h"
#include "objlib/link/elf/dynamic/elf_dynamic.h"

namespace {

// Both sizing functions work in two passes: the first adds up the record sizes so that one zeroed
// block can be allocated, the second fills it through a moving pointer. The two passes must count
// the same records, or the writes leave the block. Links between records are byte distances from
// the record that holds them, with 0 ending a chain. Definitions also enter each version name as a
// dynamic symbol, and the .dynstr index found that way is kept in the script node for versions
// that depend on it.
constexpr std::uint64_t kVerdefSize = 20;
constexpr std::uint64_t kVerdauxSize = 8;
constexpr std::uint64_t kVerneedSize = 16;
constexpr std::uint64_t kVernauxSize = 16;
constexpr std::uint16_t VER_FLG_WEAK = 2;

const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::uint64_t dependency_count(const version_script_node *node) {
  std::uint64_t n = 0;
  for (const version_script_dependency *d = node->dependencies; d != nullptr; d = d->next) ++n;
  return n;
}

// An anonymous node (number 0) at the head is stepped over, so a script holding nothing else
// yields null, the same as no script.
version_script_node *first_definition(oxl_link_info *info) {
  if (info->version_script == nullptr) return nullptr;
  version_script_node *t = info->version_script->first;
  if (t != nullptr && t->version_number == 0) t = t->next;
  return t;
}

// Defines NAME as a global absolute symbol of value 0 in the dynamic owner
// carrying NODE as its version, with a place in .dynsym; the .dynstr index
// of its name, -1 on failure.
std::uint64_t define_version_symbol(oxl_link_info *info, const char *name, version_script_node *node) {
  elf_link_global_state *htab = elf_link_table(info);
  oxl *owner = htab->dynamic_owner;
  oxl_link_hash_entry *bh = nullptr;
  if (!_oxl_generic_link_add_one_symbol(info, owner, name, SYM_GLOBAL, oxl_abs_section_ptr, 0, nullptr,
                                        false, elf_backend_flag(elf_backend_of(owner), ELF_BE_CTOR_BY_NAME),
                                        &bh) ||
      bh == nullptr)
    return static_cast<std::uint64_t>(-1);
  elf_link_hash_entry *h = elf_entry(bh);
  h->made_by_non_elf = 0;
  h->def_by_object = 1;
  h->elf_type = STT_OBJECT;
  h->version_info.script_node = node;
  if (!oxl_elf_give_dynamic_index(info, h)) return static_cast<std::uint64_t>(-1);
  // Both paths leave the caller with a reference of its own on the name. A symbol that got no
  // .dynsym place has no usable dynstr_offset, so the name is inserted directly; otherwise the
  // string the symbol already uses gains one more reference.
  if (h->dynsym_index == -1) return _oxl_elf_strtab_insert(htab->dynstr_table, name, false);
  _oxl_elf_strtab_ref(htab->dynstr_table, h->dynstr_offset);
  return h->dynstr_offset;
}

void put_verdef(oxl *output, oxl_byte *p, std::uint16_t flags, std::uint16_t ndx, std::uint16_t cnt,
                std::uint32_t hash, std::uint64_t aux, std::uint64_t next) {
  elf_verdef_record d{};
  d.vd_version = 1;
  d.vd_flags = flags;
  d.vd_ndx = ndx;
  d.vd_cnt = cnt;
  d.vd_hash = hash;
  d.vd_aux = aux;
  d.vd_next = next;
  elf_verdef_to_external(output, &d, p);
}

void put_verdaux(oxl *output, oxl_byte *p, std::uint64_t name, std::uint64_t next) {
  elf_verdaux_record a{};
  a.vda_name = name;
  a.vda_next = next;
  elf_verdaux_to_external(output, &a, p);
}

}  // namespace

// Takes an untyped pointer so that callers need not know the node type; null gives 0, the number
// of the anonymous version.
std::uint32_t elf_version_node_number(const void *node) {
  return node != nullptr ? static_cast<const version_script_node *>(node)->version_number : 0;
}

// A true result with a count of 0 means there is nothing to define: the section is absent, or it
// is marked for omission because there is neither a named version nor a default one. False means
// that memory, a string or a symbol could not be had.
bool elf_size_version_definitions(oxl *output, oxl_link_info *info, const char *soname,
                                  std::uint32_t *definition_count) {
  *definition_count = 0;
  elf_link_global_state *htab = elf_link_table(info);
  asection *s = oxl_find_linker_made_section(htab->dynamic_owner, ".gnu.version_d");
  if (s == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
    return true;
  }
  version_script_node *first = first_definition(info);
  if (first == nullptr && !info->default_versions) {
    s->flags |= SEC_OMIT_FROM_OUTPUT;
    return true;
  }

  // The base definition takes 20 + 8 bytes. A default version adds 20, as it shares the base's
  // auxiliary record, and a node with two dependencies adds 20 + 8 * 3 = 44. With both present the
  // total is 92.
  std::uint64_t size = kVerdefSize + kVerdauxSize;
  std::uint32_t count = 1;
  if (info->default_versions) size += kVerdefSize, ++count;
  for (version_script_node *t = first; t != nullptr; t = t->next) {
    if (t->version_number == 0) continue;
    size += kVerdefSize + kVerdauxSize * (1 + dependency_count(t));
    ++count;
  }
  auto *p = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, size));
  if (p == nullptr) return false;
  s->contents = p;
  s->size = size;

  std::uint64_t name_index;
  const char *name;
  if (soname != nullptr) {
    name = soname;
    name_index = _oxl_elf_strtab_insert(htab->dynstr_table, soname, true);
  } else {
    name = base_name(output->filename != nullptr ? output->filename : "");
    name_index = _oxl_elf_strtab_insert(htab->dynstr_table, name, false);
  }
  if (name_index == static_cast<std::uint64_t>(-1)) return false;
  const std::uint32_t name_hash = elf_classic_hash(name);

  if (info->default_versions) {
    // Two definitions come first and one auxiliary record follows them. The base at 0 points 40
    // bytes ahead and the default at 20 points 20 bytes ahead, so both reach the name at offset
    // 40.
    put_verdef(output, p, VER_FLG_BASE, 1, 1, name_hash, 2 * kVerdefSize, kVerdefSize);
    if (define_version_symbol(info, name, nullptr) == static_cast<std::uint64_t>(-1)) return false;
    // The next script node starts at 48, which is 28 bytes past this record; without one the chain
    // ends here.
    put_verdef(output, p + kVerdefSize, 0, 2, 1, name_hash, kVerdefSize,
               first != nullptr ? kVerdefSize + kVerdauxSize : 0);
    put_verdaux(output, p + 2 * kVerdefSize, name_index, 0);
    p += 2 * kVerdefSize + kVerdauxSize;
  } else {
    // Control gets here with at least one script node, since the early return took the case of
    // none, so the base can link onward unconditionally.
    put_verdef(output, p, VER_FLG_BASE, 1, 1, name_hash, kVerdefSize, kVerdefSize + kVerdauxSize);
    put_verdaux(output, p + kVerdefSize, name_index, 0);
    p += kVerdefSize + kVerdauxSize;
  }

  for (version_script_node *t = first; t != nullptr; t = t->next) {
    if (t->version_number == 0) {
      // The anonymous version has no definition and must come last.
      if (t->next != nullptr) _oxl_report_assertion("elflink.c", __LINE__);
      continue;
    }
    const std::uint64_t deps = dependency_count(t);
    // A version that lists no symbols and is not marked as used is flagged weak.
    const std::uint16_t flags =
        (t->globals == nullptr && t->locals == nullptr && !t->used) ? VER_FLG_WEAK : 0;
    // Index 1 belongs to the base and index 2 to the default version if there is one, so script
    // version 1 becomes 2 or 3.
    const std::uint16_t ndx =
        static_cast<std::uint16_t>(t->version_number + (info->default_versions ? 2 : 1));
    const std::uint16_t cnt = static_cast<std::uint16_t>(1 + deps);
    // An anonymous node writes no record, so a chain followed by one has to stop here.
    const bool more = t->next != nullptr && t->next->version_number != 0;
    const std::uint64_t index = define_version_symbol(info, t->name, t);
    if (index == static_cast<std::uint64_t>(-1)) return false;
    // Stored before the dependency records of later nodes are written, because they read it.
    t->dynstr_index = index;
    // The count covers the version's own name plus its dependencies. With two of them cnt is 3,
    // and the next definition lies 20 + 8 * 3 = 44 bytes on.
    put_verdef(output, p, flags, ndx, cnt, elf_classic_hash(t->name), kVerdefSize,
               more ? kVerdefSize + kVerdauxSize * cnt : 0);
    p += kVerdefSize;
    put_verdaux(output, p, index, deps != 0 ? kVerdauxSize : 0);
    p += kVerdauxSize;
    for (version_script_dependency *d = t->dependencies; d != nullptr; d = d->next) {
      std::uint64_t dep_index = 0;
      if (d->node != nullptr) {
        // This index is set when the loop passes the node depended on, so that node has to come
        // earlier in the script list. A dependency without a node keeps name index 0, yet its
        // record is still written because the sizes and counts include it.
        dep_index = d->node->dynstr_index;
        _oxl_elf_strtab_ref(htab->dynstr_table, dep_index);
      }
      put_verdaux(output, p, dep_index, d->next != nullptr ? kVerdauxSize : 0);
      p += kVerdauxSize;
    }
  }
  *definition_count = count;
  // The count covers the base and default definitions too, not just the script's nodes.
  elf_data(output)->definition_count = count;
  return true;
}

// Works on the list of needed versions already hanging off the output. An empty list omits the
// section and counts as success.
bool elf_size_version_needs(oxl *output, oxl_link_info *info) {
  elf_link_global_state *htab = elf_link_table(info);
  asection *s = oxl_find_linker_made_section(htab->dynamic_owner, ".gnu.version_r");
  if (s == nullptr) {
    _oxl_report_assertion("elflink.c", __LINE__);
    return true;
  }
  elf_file_data *ed = elf_data(output);
  if (ed->version_needs == nullptr) {
    s->flags |= SEC_OMIT_FROM_OUTPUT;
    return true;
  }
  std::uint64_t size = 0;
  std::uint32_t needs = 0;
  for (elf_verneed_record *n = ed->version_needs; n != nullptr; n = n->vn_nextref) {
    size += kVerneedSize;
    ++needs;
    for (elf_vernaux_record *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr) size += kVernauxSize;
  }
  auto *p = static_cast<oxl_byte *>(oxl_handle_alloc_zeroed(output, size));
  if (p == nullptr) return false;
  s->contents = p;
  s->size = size;
  // The list is unchanged since it was sized, so this walk fills the block exactly.
  for (elf_verneed_record *n = ed->version_needs; n != nullptr; n = n->vn_nextref) {
    std::uint16_t cnt = 0;
    for (elf_vernaux_record *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr) ++cnt;
    const char *file = nullptr;
    if (n->vn_owner != nullptr && n->vn_owner->format_data != nullptr)
      file = elf_data(n->vn_owner)->dt_needed_name;
    // Without a recorded DT_NEEDED name, the last component of the library's path stands in.
    if (file == nullptr) file = base_name(n->vn_owner != nullptr ? n->vn_owner->filename : "");
    const std::uint64_t file_index = _oxl_elf_strtab_insert(htab->dynstr_table, file, false);
    if (file_index == static_cast<std::uint64_t>(-1)) return false;
    n->vn_version = 1;
    n->vn_cnt = cnt;
    n->vn_file = file_index;
    n->vn_filename = file;
    n->vn_aux = kVerneedSize;
    // Skips this record and its auxiliaries: with two versions needed from a library, the next one
    // starts 16 + 16 * 2 = 48 bytes on.
    n->vn_next = n->vn_nextref != nullptr ? kVerneedSize + kVernauxSize * cnt : 0;
    elf_verneed_to_external(output, n, p);
    p += kVerneedSize;
    for (elf_vernaux_record *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr) {
      const std::uint64_t name_index = _oxl_elf_strtab_insert(htab->dynstr_table, a->vna_nodename, false);
      if (name_index == static_cast<std::uint64_t>(-1)) return false;
      // The hash is taken from the version name itself, while vna_name holds the .dynstr index of
      // the same name.
      a->vna_hash = elf_classic_hash(a->vna_nodename);
      a->vna_name = name_index;
      a->vna_next = a->vna_nextptr != nullptr ? kVernauxSize : 0;
      elf_vernaux_to_external(output, a, p);
      p += kVernauxSize;
    }
  }
  // Counts libraries, not the versions needed from them.
  ed->need_count = needs;
  return true;
}
