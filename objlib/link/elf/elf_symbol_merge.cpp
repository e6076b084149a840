// How a new ELF symbol meets the entry the link table holds under its
// name: regular definitions beat shared ones, weak definitions yield,
// shared commons are sized, TLS and non-TLS symbols may not meet,
// visibility takes the most constraining value; and the default-version
// aliases of name@@VERSION.
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/link/elf/elf_link.h"
#include "objlib/link/elf/elf_link_neighbours.h"

namespace {

bool is_shared(const oxl *handle) { return handle != nullptr && (handle->flags & OXL_FILE_DYNAMIC) != 0; }
bool is_plugin(const oxl *handle) {
  return handle != nullptr && (handle->flags & OXL_FILE_PLUGIN_INPUT) != 0;
}
bool is_defined_kind(unsigned kind) { return kind == OXL_LINK_DEFINED || kind == OXL_LINK_DEFWEAK; }

bool on_undefined_list(oxl_link_info *info, elf_link_hash_entry *h) {
  return h->link_entry.undef_next != nullptr || info->link_symbols->undef_tail == &h->link_entry;
}

// The text after the last '@' of a versioned name, none when empty.
const char *version_of(const char *name) {
  const char *p = std::strrchr(name, '@');
  return p == nullptr || p[1] == '\0' ? nullptr : p + 1;
}

bool same_version(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Makes an undefined entry again, referenced by handle, or a new one when
// nothing refers to it any more.
void undefine(oxl_link_info *info, elf_link_hash_entry *h, oxl *handle) {
  if (on_undefined_list(info, h)) {
    h->link_entry.kind = OXL_LINK_UNDEFINED;
    h->link_entry.ref.handle = handle;
  } else {
    h->link_entry.kind = OXL_LINK_NEW;
    h->link_entry.ref.handle = nullptr;
  }
}

void report_tls_conflict(const char *name, oxl *thandle, asection *tsec, bool tdef, oxl *nhandle,
                         asection *nsec, bool ndef) {
  if (tdef && ndef)
    _oxl_emit_message("%s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section %pA",
                      name, thandle, tsec, nhandle, nsec);
  else if (!tdef && !ndef)
    _oxl_emit_message("%s: TLS reference in %pB mismatches non-TLS reference in %pB", name, thandle,
                      nhandle);
  else if (tdef)
    _oxl_emit_message("%s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB",
                      name, thandle, tsec, nhandle);
  else
    _oxl_emit_message("%s: TLS reference in %pB mismatches non-TLS definition in %pB section %pA",
                      name, thandle, nhandle, nsec);
  oxl_set_error(OXL_E_INVALID_VALUE);
}

// A shared object's definition of a variable in allocated but not loaded
// memory behaves as a common symbol of its size.
bool shared_common_section(const asection *sec) {
  return sec != nullptr && (sec->flags & SEC_OCCUPIES_MEMORY) != 0 &&
         (sec->flags & SEC_LOADABLE) == 0;
}

bool old_shared_common(const elf_backend_data *bed, elf_link_hash_entry *h, bool olddyn) {
  return olddyn && h->link_entry.kind == OXL_LINK_DEFINED && h->def_by_shared &&
         shared_common_section(h->link_entry.ref.section) && h->symbol_size > 0 &&
         !elf_is_function_type(bed, h->elf_type);
}

// The rule a default-version alias applies to the dynamic mark.
void alias_makes_dynamic(oxl_link_info *info, oxl *handle, const elf_link_hash_entry *h,
                         bool *dynsym) {
  if (*dynsym) return;
  if (!is_shared(handle)) {
    if (info->output_kind == OXL_OUTPUT_SHARED || h->ref_by_shared || h->def_by_shared)
      *dynsym = true;
  } else if (h->ref_by_object) {
    *dynsym = true;
  }
}

char *table_string(oxl_link_info *info, std::size_t len) {
  return static_cast<char *>(oxl_hash_alloc(&info->link_symbols->table, static_cast<unsigned>(len)));
}

}  // namespace

void elf_force_local(oxl_link_info *info, const elf_backend_data *bed, elf_link_hash_entry *h) {
  if (bed != nullptr && bed->symbol_make_local != nullptr)
    bed->symbol_make_local(info, h, true);
  else
    _oxl_elf_make_symbol_local(info, h, true);
}

void elf_copy_indirect(oxl_link_info *info, const elf_backend_data *bed, elf_link_hash_entry *dir,
                       elf_link_hash_entry *ind) {
  if (bed != nullptr && bed->indirect_symbol_copy != nullptr)
    bed->indirect_symbol_copy(info, dir, ind);
  else
    _oxl_elf_move_indirect_symbol_data(info, dir, ind);
}

bool elf_is_function_type(const elf_backend_data *bed, unsigned type) {
  if (type == STT_NOTYPE) return false;
  return bed->function_type_test != nullptr ? bed->function_type_test(type)
                                            : _oxl_elf_function_symbol_type(type);
}

void elf_combine_symbol_visibility(oxl *handle, elf_link_hash_entry *h, unsigned char st_other,
                                   asection *sec, bool definition, bool dynamic) {
  const elf_backend_data *bed = elf_backend_of(handle);
  if (bed->symbol_other_merge != nullptr) bed->symbol_other_merge(h, st_other, definition, dynamic);
  const unsigned symvis = st_other & 3u;
  if (dynamic) {
    if (symvis != STV_DEFAULT && definition && sec != nullptr && (sec->flags & SEC_NOT_WRITABLE) == 0)
      h->protected_in_shared = 1;
    return;
  }
  const unsigned hvis = elf_visibility(h);
  // Internal, hidden, protected, default: the first of the two in this
  // order wins.
  if (symvis - 1u < hvis - 1u) h->elf_other = (h->elf_other & ~3u) | symvis;
}

void _oxl_elf_copy_symbol_type_and_visibility(oxl *handle, oxl_link_hash_entry *to,
                                              oxl_link_hash_entry *from) {
  elf_link_hash_entry *d = elf_entry(to);
  elf_link_hash_entry *s = elf_entry(from);
  d->elf_type = s->elf_type;
  d->target_extra = s->target_extra;
  elf_combine_symbol_visibility(handle, d, static_cast<unsigned char>(s->elf_other), nullptr, true,
                                false);
}

bool _oxl_elf_resolve_symbol_definition(oxl *handle, oxl_link_info *info, const char *name,
                                        Elf_Internal_Sym *sym, asection **psec,
                                        oxl_vma *pvalue, elf_link_hash_entry **sym_hash,
                                        oxl **pold_handle, bool *pold_weak,
                                        unsigned int *pold_alignment, bool *skip,
                                        oxl **override, bool *type_change_ok,
                                        bool *size_change_ok, bool *matched) {
  *skip = false;
  *override = nullptr;
  elf_link_global_state *htab = elf_link_table(info);
  if (htab == nullptr) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  asection *sec = *psec;
  const elf_backend_data *bed = elf_backend_of(handle);
  const bool newdyn = is_shared(handle);
  const unsigned bind = sym->st_info >> 4;
  const unsigned type = sym->st_info & 0xfu;
  bool newweak = bind == STB_WEAK;
  const bool und = oxl_is_und_section(sec);
  bool newdef = !und && !oxl_is_com_section(sec);
  const bool newfunc = elf_is_function_type(bed, type);
  const bool matched_on_entry = *matched;

  oxl_link_hash_entry *found =
      und ? oxl_find_link_symbol_with_wrap(handle, info, name, true, false, false)
          : oxl_find_link_symbol(info->link_symbols, name, true, false, false);
  if (found == nullptr) return false;
  elf_link_hash_entry *hi = elf_entry(found);
  *sym_hash = hi;

  const char *new_version = nullptr;
  if (hi->version_kind != ELF_VERSION_NONE) {
    const char *p = std::strrchr(name, '@');
    if (p == nullptr) {
      hi->version_kind = ELF_VERSION_NONE;
    } else {
      if (hi->version_kind == ELF_VERSION_UNKNOWN)
        hi->version_kind = (p != name && p[-1] != '@') ? ELF_VERSION_HIDDEN : ELF_VERSION_VERSIONED;
      new_version = p[1] != '\0' ? p + 1 : nullptr;
    }
  }

  elf_link_hash_entry *h = elf_follow_entry(hi);
  if (h == nullptr) {
    _oxl_emit_message("%pB: indirect symbol `%s' to `%s' is a loop", handle, name, name);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }

  if (!*matched) {
    *matched = true;
    if (hi != h && h->link_entry.kind != OXL_LINK_NEW &&
        (h->version_kind == ELF_VERSION_HIDDEN || hi->version_kind == ELF_VERSION_HIDDEN)) {
      const char *old_version = nullptr;
      if (h->version_kind == ELF_VERSION_VERSIONED || h->version_kind == ELF_VERSION_HIDDEN)
        old_version = version_of(h->link_entry.root.key);
      *matched = same_version(old_version, new_version);
    }
  }

  oxl *old_handle = nullptr;
  asection *oldsec = nullptr;
  switch (h->link_entry.kind) {
    case OXL_LINK_UNDEFINED:
    case OXL_LINK_UNDEFWEAK: old_handle = h->link_entry.ref.handle; break;
    case OXL_LINK_DEFINED:
    case OXL_LINK_DEFWEAK:
      oldsec = h->link_entry.ref.section;
      old_handle = oldsec != nullptr ? oldsec->owner : nullptr;
      break;
    case OXL_LINK_COMMON:
      oldsec = h->link_entry.ref.common->section;
      old_handle = oldsec != nullptr ? oldsec->owner : nullptr;
      if (pold_alignment != nullptr) *pold_alignment = h->link_entry.ref.common->align_power;
      break;
    default: break;
  }
  if (pold_handle != nullptr && *pold_handle == nullptr) *pold_handle = old_handle;
  bool oldweak =
      h->link_entry.kind == OXL_LINK_DEFWEAK || h->link_entry.kind == OXL_LINK_UNDEFWEAK;
  if (pold_weak != nullptr) *pold_weak = oldweak;

  // A data symbol when variables are exported, or a name on the dynamic
  // list when the link first meets it, is to be exported.
  if (!h->dynamic_wanted && info->output_kind != OXL_OUTPUT_RELOCATABLE) {
    const bool data = info->dynamic_data &&
                      (h->elf_type == STT_OBJECT || type == STT_OBJECT ||
                       h->elf_type == STT_COMMON || type == STT_COMMON);
    const bool listed = h->made_by_non_elf && elf_dynamic_list_matches(info, h->link_entry.root.key);
    if (data || listed) {
      h->dynamic_wanted = 1;
      h->link_entry.ref_from_shared = 1;
    }
  }

  if (newdyn) {
    if (und && !newweak) {
      h->strong_ref_by_shared = 1;
      hi->strong_ref_by_shared = 1;
    } else if (!und) {
      hi->dynamic_definition = 1;
      if (*matched) h->dynamic_definition = 1;
    }
  }

  if (h->link_entry.kind == OXL_LINK_NEW) {
    h->made_by_non_elf = 0;
    return true;
  }

  if (old_handle == handle && (newweak || oldweak) && (!newdyn || !h->def_by_object)) return true;

  bool olddyn;
  if (old_handle != nullptr)
    olddyn = is_shared(old_handle);
  else
    olddyn = oldsec != nullptr && oldsec->symbol != nullptr &&
             (oldsec->symbol->flags & SYM_DYNAMIC) != 0;

  if (!htab->skip_ir_reference_marks && old_handle != nullptr && is_plugin(old_handle) != is_plugin(handle)) {
    if (newdyn != olddyn) {
      h->link_entry.ref_from_shared = 1;
      hi->link_entry.ref_from_shared = 1;
    } else if (is_plugin(old_handle) && hi->link_entry.kind == OXL_LINK_INDIRECT) {
      hi->link_entry.kind = OXL_LINK_UNDEFINED;
      hi->link_entry.ref.handle = old_handle;
    }
  }

  const unsigned hkind = h->link_entry.kind;
  const bool olddef =
      hkind != OXL_LINK_UNDEFINED && hkind != OXL_LINK_UNDEFWEAK && hkind != OXL_LINK_COMMON;
  const bool oldfunc = elf_is_function_type(bed, h->elf_type);

  if (!(newfunc && oldfunc) && type != STT_NOTYPE && h->elf_type != STT_NOTYPE &&
      type != h->elf_type && (newdef || oxl_is_com_section(sec)) &&
      (olddef || hkind == OXL_LINK_COMMON)) {
    if (newdyn && !olddyn) {
      *skip = true;
      return true;
    }
    if (!newdyn && hi != h && olddyn) {
      elf_force_local(info, bed, hi);
      hi->made_local = 0;
      hi->ref_by_shared = 0;
      hi->def_by_shared = 0;
      hi->dynamic_definition = 0;
      undefine(info, hi, handle);
      return true;
    }
  }

  if (old_handle != nullptr && !is_plugin(old_handle) && !is_plugin(handle) && type != h->elf_type &&
      (type == STT_TLS || h->elf_type == STT_TLS)) {
    if (type == STT_TLS)
      report_tls_conflict(name, handle, sec, newdef, old_handle, oldsec, olddef);
    else
      report_tls_conflict(name, old_handle, oldsec, olddef, handle, sec, newdef);
    return false;
  }

  if (newdyn && !und && elf_visibility(h) != STV_DEFAULT) {
    *skip = true;
    h->ref_by_shared = 1;
    hi->ref_by_shared = 1;
    if (elf_visibility(h) == STV_PROTECTED) return oxl_elf_give_dynamic_index(info, h);
    return true;
  }
  if (!newdyn && (sym->st_other & 3u) != STV_DEFAULT && h->def_by_shared) {
    // The shared definition goes; a hidden or internal definition here
    // stays out of the dynamic symbols.
    elf_link_hash_entry *clean = h;
    if (hi->link_entry.kind == OXL_LINK_INDIRECT && h->ref_by_object) {
      hi->link_entry.kind = h->link_entry.kind;
      hi->link_entry.ref = h->link_entry.ref;
      hi->link_entry.val = h->link_entry.val;
      h->link_entry.kind = OXL_LINK_INDIRECT;
      h->link_entry.ref.target = &hi->link_entry;
      elf_copy_indirect(info, bed, hi, h);
      clean = hi;
    }
    undefine(info, clean, handle);
    if ((sym->st_other & 3u) == STV_PROTECTED) {
      clean->ref_by_shared = 1;
    } else {
      elf_force_local(info, bed, clean);
      clean->made_local = 0;
      clean->ref_by_shared = 0;
    }
    clean->def_by_shared = 0;
    clean->elf_type = STT_NOTYPE;
    clean->symbol_size = 0;
    return true;
  }
  if (!newdyn && newdef && (olddyn || h->link_entry.script_provided)) newweak = false;

  if (olddef && newdyn) oldweak = false;

  if ((newfunc && oldfunc) || newweak || oldweak || (newdef && hkind == OXL_LINK_UNDEFINED))
    *type_change_ok = true;
  if (*type_change_ok || hkind == OXL_LINK_UNDEFINED) *size_change_ok = true;

  const bool newdyncommon = newdyn && newdef && !newweak && shared_common_section(sec) &&
                            sym->st_size > 0 && !newfunc;
  const bool olddyncommon = olddef && old_shared_common(bed, h, olddyn);

  if (bed->definitions_merge != nullptr &&
      !bed->definitions_merge(info, h, sym, psec, newdef, olddef, old_handle, oldsec))
    return false;
  sec = *psec;

  if (newdef && !newweak && !newdyn && hkind == OXL_LINK_DEFINED && !olddyn && !matched_on_entry &&
      h->def_by_object && !(is_plugin(old_handle) && !is_plugin(handle))) {
    if (info->callbacks->report_duplicate_definition != nullptr)
      info->callbacks->report_duplicate_definition(info, &h->link_entry, handle, sec, *pvalue);
    *skip = true;
    return true;
  }

  if (newdyncommon && olddyncommon && sym->st_size != h->symbol_size) {
    if (info->callbacks->report_common_conflict != nullptr)
      info->callbacks->report_common_conflict(info, &h->link_entry, handle, OXL_LINK_COMMON,
                                              sym->st_size);
    if (sym->st_size > h->symbol_size) h->symbol_size = sym->st_size;
    *size_change_ok = true;
  }

  if (newdyn && newdef &&
      (olddef || (hkind == OXL_LINK_COMMON && (newweak || newfunc)))) {
    *override = handle;
    *psec = oxl_und_section_ptr;
    *size_change_ok = true;
    if (hkind == OXL_LINK_COMMON) *type_change_ok = true;
    return true;
  }
  if (newdyncommon && hkind == OXL_LINK_COMMON) {
    *override = old_handle;
    *pvalue = sym->st_size;
    *psec = sec = bed->common_section_get != nullptr ? bed->common_section_get(oldsec)
                                                     : oxl_com_section_ptr;
    *size_change_ok = true;
    newdef = false;
  } else if (newdef && newweak && olddef) {
    if (!(is_plugin(old_handle) && !is_plugin(handle))) {
      *skip = true;
      newdef = false;
    }
    elf_combine_symbol_visibility(handle, h, sym->st_other, sec, newdef, newdyn);
    const unsigned vis = elf_visibility(h);
    if (h->dynsym_index != -1 && (vis == STV_INTERNAL || vis == STV_HIDDEN))
      elf_force_local(info, bed, h);
  }

  if (newdyn) return true;

  elf_link_hash_entry *flip = nullptr;
  const auto redirect_to_flip = [&]() {
    if (hi->link_entry.kind == OXL_LINK_INDIRECT)
      flip = hi;
    else
      h->version_info.verdef = nullptr;
  };
  if ((newdef || (oxl_is_com_section(sec) && (oldweak || oldfunc))) && olddef && olddyn &&
      h->def_by_shared) {
    oxl *owner = h->link_entry.ref.section != nullptr ? h->link_entry.ref.section->owner : nullptr;
    h->link_entry.kind = OXL_LINK_UNDEFINED;
    h->link_entry.ref.handle = owner;
    *size_change_ok = true;
    if (oxl_is_com_section(sec)) {
      if (oldfunc) {
        h->def_by_shared = 0;
        h->elf_type = STT_NOTYPE;
      }
      *type_change_ok = true;
    }
    redirect_to_flip();
  }

  if (oxl_is_com_section(sec) && old_shared_common(bed, h, olddyn)) {
    if (info->callbacks->report_common_conflict != nullptr)
      info->callbacks->report_common_conflict(info, &h->link_entry, handle, OXL_LINK_COMMON,
                                              sym->st_size);
    if (h->symbol_size > *pvalue) *pvalue = h->symbol_size;
    asection *hsec = h->link_entry.ref.section;
    if (pold_alignment != nullptr)
      *pold_alignment = hsec->alignment_power;
    else
      _oxl_report_assertion("elflink.c", 1853);
    h->link_entry.kind = OXL_LINK_UNDEFINED;
    h->link_entry.ref.handle = hsec->owner;
    *size_change_ok = true;
    *type_change_ok = true;
    redirect_to_flip();
  }

  if (flip != nullptr) {
    flip->link_entry.kind = h->link_entry.kind;
    flip->link_entry.ref.handle = h->link_entry.ref.handle;
    h->link_entry.kind = OXL_LINK_INDIRECT;
    h->link_entry.ref.target = &flip->link_entry;
    elf_copy_indirect(info, bed, flip, h);
    if (h->def_by_shared) {
      h->def_by_shared = 0;
      flip->ref_by_shared = 1;
    }
  }
  return true;
}

bool elf_add_default_version_alias(oxl *handle, oxl_link_info *info, elf_link_hash_entry *h,
                                   elf_link_hash_entry *named, const char *name, Elf_Internal_Sym *sym,
                                   asection *sec, oxl_vma value, oxl **pold_handle, bool *dynsym) {
  if (h->version_kind == ELF_VERSION_NONE || h->version_kind == ELF_VERSION_HIDDEN) return true;
  const char *p = std::strchr(name, '@');
  if (h->version_kind == ELF_VERSION_UNKNOWN) {
    if (p == nullptr) {
      h->version_kind = ELF_VERSION_NONE;
      return true;
    }
    if (p[1] != '@') {
      h->version_kind = ELF_VERSION_HIDDEN;
      return true;
    }
    h->version_kind = ELF_VERSION_VERSIONED;
  } else if (p == nullptr || p[1] != '@') {
    return true;
  }

  const elf_backend_data *bed = elf_backend_of(handle);
  const bool collect = elf_backend_flag(bed, ELF_BE_CTOR_BY_NAME);
  const bool newdyn = is_shared(handle);
  const bool definition = !oxl_is_und_section(sec) && !oxl_is_com_section(sec);
  const std::size_t prefix = static_cast<std::size_t>(p - name);

  char *shortname = table_string(info, prefix + 1);
  if (shortname == nullptr) return false;
  std::memcpy(shortname, name, prefix);
  shortname[prefix] = '\0';

  asection *tmp_sec = sec;
  oxl_vma tmp_value = value;
  bool type_change_ok = false, size_change_ok = false, matched = true, skip = false;
  oxl *override = nullptr;
  elf_link_hash_entry *hi = nullptr;
  if (!_oxl_elf_resolve_symbol_definition(handle, info, shortname, sym, &tmp_sec, &tmp_value, &hi,
                                          pold_handle, nullptr, nullptr, &skip, &override,
                                          &type_change_ok, &size_change_ok, &matched))
    return false;

  bool nondefault = false;
  if (!skip) {
    if (hi->def_by_object ||
        (is_defined_kind(hi->link_entry.kind) && !hi->def_by_shared)) {
      if (hi->version_info.script_node == nullptr && info->version_script != nullptr) {
        bool hide = false;
        hi->version_info.script_node = oxl_version_node_for_symbol(
            info->version_script->first, hi->link_entry.root.key, &hide);
        if (hi->version_info.script_node != nullptr && hide) {
          elf_force_local(info, bed, hi);
          nondefault = true;
        }
      }
    }
    if (!nondefault) {
      if (override == nullptr) {
        if (info->output_kind != OXL_OUTPUT_RELOCATABLE) {
          if (is_defined_kind(hi->link_entry.kind) && hi->link_entry.ref.section != nullptr &&
              is_plugin(hi->link_entry.ref.section->owner)) {
            oxl *owner = hi->link_entry.ref.section->owner;
            hi->link_entry.kind = OXL_LINK_UNDEFINED;
            hi->link_entry.ref.handle = owner;
          }
          oxl_link_hash_entry *bh = &hi->link_entry;
          if (!_oxl_generic_link_add_one_symbol(info, handle, shortname, SYM_INDIRECT,
                                                oxl_ind_section_ptr, 0, name, false, collect, &bh,
                                                named != nullptr ? &named->link_entry : nullptr))
            return false;
          hi = elf_entry(bh);
        }
      } else {
        elf_link_hash_entry *real = elf_follow_entry(hi);
        if (real == nullptr) return false;
        h->link_entry.kind = OXL_LINK_INDIRECT;
        h->link_entry.ref.target = &real->link_entry;
        if (h->def_by_shared) {
          h->def_by_shared = 0;
          real->ref_by_shared = 1;
          if ((real->ref_by_object || real->def_by_object) && !oxl_elf_give_dynamic_index(info, real))
            return false;
        }
        hi = h;
      }
      if (hi->link_entry.kind == OXL_LINK_WARNING) hi = elf_entry(hi->link_entry.ref.target);
      if (hi->link_entry.kind == OXL_LINK_INDIRECT) {
        elf_link_hash_entry *t = elf_entry(hi->link_entry.ref.target);
        elf_copy_indirect(info, bed, t, hi);
        elf_combine_symbol_visibility(handle, t, static_cast<unsigned char>(hi->elf_other), sec,
                                      definition, newdyn);
        t->strong_ref_by_shared |= hi->strong_ref_by_shared;
        hi->dynamic_definition |= t->dynamic_definition;
        alias_makes_dynamic(info, handle, hi, dynsym);
      }
    }
  }

  // The single-'@' name: name@@V also answers to name@V.
  const std::size_t len = std::strlen(name);
  char *single = table_string(info, len);
  if (single == nullptr) return false;
  std::memcpy(single, name, prefix + 1);
  std::memcpy(single + prefix + 1, p + 2, len - prefix - 1);

  tmp_sec = sec;
  tmp_value = value;
  hi = nullptr;
  if (!_oxl_elf_resolve_symbol_definition(handle, info, single, sym, &tmp_sec, &tmp_value, &hi,
                                          pold_handle, nullptr, nullptr, &skip, &override,
                                          &type_change_ok, &size_change_ok, &matched))
    return false;
  if (skip) {
    if (!newdyn && h->link_entry.kind == OXL_LINK_DEFWEAK && hi->link_entry.kind == OXL_LINK_DEFINED) {
      h->link_entry.kind = OXL_LINK_DEFINED;
      h->link_entry.ref.section = hi->link_entry.ref.section;
      h->link_entry.val.value = hi->link_entry.val.value;
      hi->link_entry.kind = OXL_LINK_INDIRECT;
      hi->link_entry.ref.target = &h->link_entry;
    } else {
      return true;
    }
  } else if (override != nullptr) {
    if (!is_defined_kind(hi->link_entry.kind))
      _oxl_emit_message("%pB: unexpected redefinition of indirect versioned symbol `%s'", handle,
                        single);
    return true;
  } else {
    oxl_link_hash_entry *bh = &hi->link_entry;
    if (!_oxl_generic_link_add_one_symbol(info, handle, single, SYM_INDIRECT, oxl_ind_section_ptr, 0,
                                          name, false, collect, &bh, named != nullptr ? &named->link_entry : nullptr))
      return false;
    hi = elf_entry(bh);
  }

  if (hi->link_entry.kind == OXL_LINK_INDIRECT) {
    elf_copy_indirect(info, bed, h, hi);
    h->strong_ref_by_shared |= hi->strong_ref_by_shared;
    hi->dynamic_definition |= h->dynamic_definition;
    elf_combine_symbol_visibility(handle, h, static_cast<unsigned char>(hi->elf_other), sec,
                                  definition, newdyn);
    alias_makes_dynamic(info, handle, hi, dynsym);
  }
  return true;
}

bool elf_name_in_needed_chain(const char *name, oxl_needed_entry *head, oxl_needed_entry *stop) {
  for (oxl_needed_entry *l = head; l != nullptr && l != stop; l = l->next) {
    if (l->name == nullptr || std::strcmp(l->name, name) != 0) continue;
    if ((oxl_elf_library_class(l->by) & ELF_LIB_AS_NEEDED) == 0) return true;
    const char *soname = oxl_elf_library_soname(l->by);
    if (soname != nullptr && elf_name_in_needed_chain(soname, head, l)) return true;
  }
  return false;
}

int elf_compare_definitions_for_aliases(const void *a, const void *b) {
  const auto *h1 = *static_cast<elf_link_hash_entry *const *>(a);
  const auto *h2 = *static_cast<elf_link_hash_entry *const *>(b);
  const oxl_vma v1 = h1->link_entry.val.value, v2 = h2->link_entry.val.value;
  if (v1 != v2) return v1 > v2 ? 1 : -1;
  const std::uint32_t s1 = h1->link_entry.ref.section->id, s2 = h2->link_entry.ref.section->id;
  if (s1 != s2) return s1 > s2 ? 1 : -1;
  if (h1->symbol_size != h2->symbol_size) return h1->symbol_size > h2->symbol_size ? 1 : -1;
  if (h1->elf_type != h2->elf_type) return h1->elf_type > h2->elf_type ? 1 : -1;
  const char *n1 = h1->link_entry.root.key, *n2 = h2->link_entry.root.key;
  std::size_t i = 0;
  while (n1[i] != '\0' && n1[i] == n2[i]) ++i;
  if (n1[i] == n2[i]) return 0;
  // An underscore sorts before every other character.
  if (n1[i] == '_') return -1;
  if (n2[i] == '_') return 1;
  return static_cast<signed char>(n1[i]) - static_cast<signed char>(n2[i]);
}
