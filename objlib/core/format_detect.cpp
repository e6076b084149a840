// Format detection: the caller's vector and then every registered vector
// try the file; each try is undone from a snapshot of the handle, messages
// are held per vector, and priorities, the default vector and the archive
// rules pick the winner or report the file as ambiguous.

#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

bool _oxl_plugins_loaded;

namespace {

// Twice the registry with its end marker: full matches and archive-only
// matches each have room for the whole registry.
constexpr int CANDIDATE_SLOTS = 28;

// The first letters are compared here: every vector of the registry is
// asked about two names for every file detected.
bool is_named(const oxl_target_ops *t, const char *name) {
  return t != nullptr && t->name[0] == name[0] && std::strcmp(t->name, name) == 0;
}

// Puts the snapshot's I/O back, first taking the handle out of the cache
// when a probe changed its operations.
void restore_io(oxl *handle, const oxl_saved_state *saved) {
  if (handle->iovec != saved->iovec) {
    oxl_cache_release_file(handle);
    handle->iovec = saved->iovec;
    handle->iostream = saved->iostream;
  }
  const flagword both = OXL_FILE_CLOSED_BY_CACHE | OXL_FILE_IN_MEMORY;
  if ((handle->flags & both) == both && (saved->flags & both) == 0) oxl_cache_open_file(handle);
}

// The section table a try makes its sections in: a table in the handle's
// own memory, after the marker of the state just saved, so that a handle
// has one arena and not two. Giving back the memory taken since a marker
// then gives back the table made after it too, and the try after it gets
// a new one (renew_marker); the table of the state matched lies before the
// later markers, and the tables saved with a state before their own.
bool new_try_table(oxl *handle) {
  return _oxl_hash_table_setup_in(&handle->section_htab, _oxl_section_entry_new, sizeof(section_hash_entry),
                                  handle->memory);
}

// Gives back what the handle's memory took since the marker and sets a new
// marker, with a new table for the next try; a marker after which nothing
// was taken stays as it is (the try of the first vector, which the handle
// enters having just been saved), and so does the table, which the reset
// for the try has emptied.
bool renew_marker(oxl *handle, oxl_saved_state *state) {
  if (handle->alloc_size == state->alloc_size_at_marker) return true;
  oxl_handle_release_from(handle, state->marker);
  state->marker = oxl_handle_alloc(handle, 1);
  state->alloc_size_at_marker = handle->alloc_size;
  return state->marker != nullptr && new_try_table(handle);
}

}  // namespace

bool oxl_save_handle_state(oxl *handle, oxl_saved_state *saved, oxl_cleanup cleanup) {
  saved->marker = oxl_handle_alloc(handle, 1);
  if (saved->marker == nullptr) return false;
  saved->alloc_size_at_marker = handle->alloc_size;
  saved->format_data = handle->format_data;
  saved->flags = handle->flags;
  saved->iovec = handle->iovec;
  saved->iostream = handle->iostream;
  saved->arch_info = handle->arch_info;
  saved->build_id = handle->build_id;
  saved->cleanup = cleanup;
  saved->sections = handle->sections;
  saved->section_last = handle->section_last;
  saved->section_count = handle->section_count;
  saved->section_id = _oxl_section_id;
  saved->symcount = handle->symcount;
  saved->warned = handle->state.warned;
  saved->start_address = handle->start_address;
  saved->section_htab = handle->section_htab;
  if (!new_try_table(handle)) {
    handle->section_htab = saved->section_htab;
    oxl_handle_release_from(handle, saved->marker);
    saved->marker = nullptr;
    return false;
  }
  return true;
}

void oxl_reset_for_probe(oxl *handle, std::uint32_t section_id, oxl_saved_state *saved,
                         oxl_cleanup cleanup) {
  _oxl_section_id = section_id;
  if (cleanup != nullptr) cleanup(handle);
  handle->format_data = nullptr;
  handle->arch_info = &oxl_unknown_arch;
  restore_io(handle, saved);
  handle->flags = saved->flags;
  handle->symcount = 0;
  handle->state.warned = 0;
  handle->start_address = 0;
  handle->build_id = nullptr;
  oxl_reset_section_list(handle);
}

oxl_cleanup oxl_restore_handle_state(oxl *handle, oxl_saved_state *saved) {
  oxl_hash_table_release(&handle->section_htab);
  // An archive member enters detection without a section table of its own;
  // one that leaves it unrecognised gets an empty table, as every other
  // handle has. Without memory for one, it finds no section and makes none.
  if (saved->section_htab.memory == nullptr && handle->memory != nullptr)
    static_cast<void>(oxl_hash_table_setup_sized(&saved->section_htab, _oxl_section_entry_new, sizeof(section_hash_entry),
                                                 OXL_SECTION_TABLE_BUCKETS));
  handle->format_data = saved->format_data;
  handle->arch_info = saved->arch_info;
  restore_io(handle, saved);
  handle->flags = saved->flags;
  handle->section_htab = saved->section_htab;
  handle->sections = saved->sections;
  handle->section_last = saved->section_last;
  handle->section_count = saved->section_count;
  _oxl_section_id = saved->section_id;
  handle->symcount = saved->symcount;
  handle->state.warned = saved->warned;
  handle->start_address = saved->start_address;
  handle->build_id = saved->build_id;
  oxl_handle_release_from(handle, saved->marker);
  saved->marker = nullptr;
  return saved->cleanup;
}

void oxl_discard_saved_state(oxl *handle, oxl_saved_state *saved) {
  if (saved->cleanup != nullptr) {
    void *current = handle->format_data;
    handle->format_data = saved->format_data;
    saved->cleanup(handle);
    handle->format_data = current;
  }
  oxl_hash_table_release(&saved->section_htab);
  saved->marker = nullptr;
}

void oxl_classify_lto_content(oxl *handle) {
  if (handle->state.kind != OXL_KIND_OBJECT || handle->state.lto_class != OXL_LTO_UNCLASSIFIED)
    return;
  if ((handle->flags & OXL_FILE_DYNAMIC) != 0) return;
  if (handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF &&
      (handle->flags & OXL_FILE_EXECUTABLE) != 0)
    return;
  std::uint32_t cls = OXL_LTO_PLAIN;
  // Both names sought begin ".gnu": a handle that never had a section of
  // that family is plain without a look at its sections.
  if (!handle->state.gnu_section_named) {
    handle->state.lto_class = cls;
    return;
  }
  bool ir_read = false;
  static const char lto_prefix[] = ".gnu.lto_.lto.";
  for (asection *s = handle->sections; s != nullptr; s = s->next) {
    // Both names sought begin ".gnu"; most sections are passed on that.
    const char *name = s->name;
    if (name[0] != '.' || name[1] != 'g' || name[2] != 'n' || name[3] != 'u') continue;
    if (std::strcmp(s->name, ".gnu_object_only") == 0) {
      handle->object_only_section = s;
      cls = OXL_LTO_MIXED;
      break;
    }
    if (!ir_read && std::strncmp(s->name, lto_prefix, sizeof lto_prefix - 1) == 0) {
      oxl_byte head[8];
      if (oxl_fetch_section_contents(handle, s, head, 0, sizeof head)) {
        ir_read = true;
        cls = head[4] != 0 ? OXL_LTO_SLIM_IR : OXL_LTO_FAT_IR;
      }
    }
  }
  handle->state.lto_class = cls;
}

bool oxl_recognize_format(oxl *handle, oxl_file_kind kind) {
  return oxl_recognize_format_listing(handle, kind, nullptr);
}

bool oxl_recognize_format_listing(oxl *handle, oxl_file_kind kind, char ***matching) {
  if (matching != nullptr) *matching = nullptr;
  if (!oxl_handle_reads(handle) || handle->state.kind >= OXL_KIND_COUNT || kind >= OXL_KIND_COUNT) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (handle->state.kind != OXL_KIND_UNKNOWN) {
    oxl_classify_lto_content(handle);
    return handle->state.kind == kind;
  }

  // The list of matching formats handed back to the caller, made only for
  // an ambiguous file: nearly every detection has a single winner.
  const oxl_target_ops **candidates = nullptr;
  // Only a file read through the open-file cache is pinned; for any other
  // (an archive's member, one of thousands in a library) pinning and
  // unpinning change nothing and are not asked for.
  const bool pins = handle->iovec == &oxl_cache_io_ops;
  bool old_pinned = handle->state.pinned;
  if (pins && !oxl_cache_pin_file(handle, true, &old_pinned)) {
    std::free(candidates);
    return false;
  }
  handle->state.kind = kind;
  const oxl_target_ops *entry_target = handle->xvec;
  oxl_message_capture head{handle, OXL_NO_TARGET_YET, nullptr, nullptr};
  oxl_message_capture *previous_capture = _oxl_begin_message_capture(&head);
  if (!oxl_take_lock()) {
    handle->state.kind = OXL_KIND_UNKNOWN;
    _oxl_end_message_capture(previous_capture);
    flush_captured_messages(&head, OXL_NO_TARGET_YET);
    if (pins) oxl_cache_pin_file(handle, old_pinned, nullptr);
    std::free(candidates);
    return false;
  }

  // Saving a state sets every field; until then only the markers are
  // looked at.
  oxl_saved_state entry_state;
  oxl_saved_state match_state;
  entry_state.marker = nullptr;
  match_state.marker = nullptr;
  const std::uint32_t entry_section_id = _oxl_section_id;
  oxl_cleanup pending = nullptr;        // cleanup of the state the handle holds now
  const oxl_target_ops *saved_vec = nullptr;
  const oxl_target_ops *chosen = nullptr;
  const oxl_target_ops *best_choice = nullptr;
  const oxl_target_ops *archive_choice = nullptr;
  int match_count = 0, archive_count = 0, best_count = 0;
  unsigned int best_priority = 256;
  // Read only below their counts.
  const oxl_target_ops *full_matches[CANDIDATE_SLOTS / 2];
  const oxl_target_ops *archive_matches[CANDIDATE_SLOTS / 2];
  bool ambiguous = false;
  bool handed_out = false;

  if (!oxl_save_handle_state(handle, &entry_state, nullptr)) goto failure;

  // The caller named a target: it goes first.
  if (!handle->state.target_defaulted) {
    if (oxl_move_to(handle, 0, SEEK_SET) != 0) goto failure;
    oxl_set_error(OXL_E_NONE);
    if (handle->xvec->probe_format[kind](handle) != nullptr) goto success;
    if (kind == OXL_KIND_ARCHIVE && is_named(handle->xvec, "binary")) goto not_recognized;
  }

  for (const oxl_target_ops *const *tp = _oxl_probe_registry(); *tp != nullptr; tp++) {
    const oxl_target_ops *t = *tp;
    if (is_named(t, "binary")) continue;
    if (is_named(t, "plugin") && (match_count + archive_count > 0 || _oxl_plugins_loaded)) continue;
    if (!handle->state.target_defaulted && t == entry_target) continue;

    oxl_reset_for_probe(handle, entry_section_id, &entry_state, pending);
    pending = nullptr;
    if (!renew_marker(handle, match_state.marker != nullptr ? &match_state : &entry_state))
      goto failure;
    handle->xvec = t;
    if (oxl_move_to(handle, 0, SEEK_SET) != 0) goto failure;
    // A code left by an earlier vector must not colour this vector's answer.
    oxl_set_error(OXL_E_NONE);
    oxl_cleanup cleanup = t->probe_format[kind](handle);
    if (cleanup == nullptr) continue;

    bool full = kind != OXL_KIND_ARCHIVE ||
                (handle->state.has_armap && oxl_last_error() != OXL_E_WRONG_MEMBER_FORMAT);
    if (!full) {
      if (archive_count < CANDIDATE_SLOTS / 2) archive_matches[archive_count] = t;
      archive_count++;
      if (archive_choice != oxl_default_target) archive_choice = t;
    } else {
      if (t == oxl_default_target) {
        pending = cleanup;
        goto success;
      }
      if (match_count < CANDIDATE_SLOTS / 2) full_matches[match_count] = t;
      match_count++;
      if (t->match_priority < best_priority) {
        best_priority = t->match_priority;
        best_count = 1;
        best_choice = t;
      } else if (t->match_priority == best_priority) {
        best_count++;
        best_choice = t;
      }
    }
    if (match_state.marker == nullptr) {
      if (!oxl_save_handle_state(handle, &match_state, cleanup)) {
        cleanup(handle);
        goto failure;
      }
      saved_vec = t;
    } else {
      pending = cleanup;
    }
  }

  // Decide.
  if (best_count == 1) {
    chosen = best_choice;
  } else if (match_count == 0) {
    if (archive_choice != nullptr && archive_choice == oxl_default_target) {
      chosen = archive_choice;
    } else if (archive_count == 0) {
      chosen = nullptr;
    } else if (archive_count == 1) {
      chosen = archive_choice;
    } else if (matching == nullptr) {
      ambiguous = true;
    } else {
      chosen = archive_matches[0];
    }
    if (ambiguous || (chosen == nullptr && archive_count > 1)) {
      for (int i = 0; i < archive_count && i < CANDIDATE_SLOTS / 2; i++)
        full_matches[i] = archive_matches[i];
      match_count = archive_count;
    }
  } else if (matching == nullptr) {
    ambiguous = true;
  } else {
    bool all_best = true;
    for (int i = 0; i < match_count && i < CANDIDATE_SLOTS / 2; i++)
      if (full_matches[i]->match_priority != best_priority) all_best = false;
    if (all_best) {
      ambiguous = true;
    } else {
      for (int i = 0; i < match_count && i < CANDIDATE_SLOTS / 2; i++)
        if (full_matches[i]->match_priority == best_priority) {
          chosen = full_matches[i];
          break;
        }
    }
  }

  if (match_state.marker != nullptr) {
    // Undo the last try before the matched state comes back.
    oxl_reset_for_probe(handle, entry_section_id, &entry_state, pending);
    pending = oxl_restore_handle_state(handle, &match_state);
  }

  if (chosen != nullptr && !ambiguous) {
    handle->xvec = chosen;
    if (chosen == saved_vec) goto success;
    oxl_reset_for_probe(handle, entry_section_id, &entry_state, pending);
    pending = nullptr;
    if (!renew_marker(handle, &entry_state)) goto failure;
    if (oxl_move_to(handle, 0, SEEK_SET) != 0) goto failure;
    oxl_set_error(OXL_E_NONE);
    pending = chosen->probe_format[kind](handle);
    if (pending != nullptr) goto success;
    // The vector that matched before refuses now: the file is not what it
    // seemed, so detection fails rather than reporting a half-built handle.
    if (oxl_last_error() == OXL_E_NONE) oxl_set_error(OXL_E_UNRECOGNIZED);
    goto failure;
  }

  if (ambiguous) {
    handle->xvec = entry_target;
    handle->state.kind = OXL_KIND_UNKNOWN;
    if (matching != nullptr) {
      candidates = static_cast<const oxl_target_ops **>(
          oxl_heap_alloc_zeroed(CANDIDATE_SLOTS * sizeof(oxl_target_ops *)));
      if (candidates == nullptr) {
        if (pending != nullptr) {
          pending(handle);
          pending = nullptr;
        }
        goto failure;
      }
    }
    oxl_set_error(OXL_E_AMBIGUOUS);
    if (candidates != nullptr) {
      char **names = reinterpret_cast<char **>(const_cast<oxl_target_ops **>(candidates));
      int n = match_count < CANDIDATE_SLOTS - 1 ? match_count : CANDIDATE_SLOTS - 1;
      for (int i = 0; i < n; i++) names[i] = const_cast<char *>(full_matches[i]->name);
      names[n] = nullptr;
      *matching = names;
      handed_out = true;
    }
    if (pending != nullptr) {
      pending(handle);
      pending = nullptr;
    }
    goto failure;
  }

not_recognized:
  oxl_set_error(OXL_E_UNRECOGNIZED);
  if (pending != nullptr) {
    pending(handle);
    pending = nullptr;
  }

failure: {
  oxl_error_type code = oxl_last_error();
  handle->xvec = entry_target;
  handle->state.kind = OXL_KIND_UNKNOWN;
  if (!handed_out) std::free(candidates);
  if (match_state.marker != nullptr) oxl_discard_saved_state(handle, &match_state);
  if (pending != nullptr) pending(handle);
  if (entry_state.marker != nullptr) oxl_restore_handle_state(handle, &entry_state);
  _oxl_end_message_capture(previous_capture);
  flush_captured_messages(&head, OXL_NO_TARGET_YET);
  if (pins) oxl_cache_pin_file(handle, old_pinned, nullptr);
  oxl_release_lock();
  oxl_set_error(code == OXL_E_NONE ? OXL_E_UNRECOGNIZED : code);
  return false;
}

success: {
  if (handle->state.direction == OXL_ACCESS_BOTH) handle->state.output_begun = 1;
  std::free(candidates);
  if (match_state.marker != nullptr) oxl_discard_saved_state(handle, &match_state);
  oxl_discard_saved_state(handle, &entry_state);
  _oxl_end_message_capture(previous_capture);
  flush_captured_messages(&head, handle->xvec);
  oxl_classify_lto_content(handle);
  bool ok = !pins || oxl_cache_pin_file(handle, old_pinned, nullptr);
  ok = oxl_release_lock() && ok;
  return ok;
}
}
