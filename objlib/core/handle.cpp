// Creating, naming, converting, closing and destroying handles.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "objlib/core/spare_block.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "oxl_link.h"
#include "util/arena.h"
#include "util/filenames.h"

namespace {

std::uint32_t next_handle_id;

char *copy_into_handle(oxl *handle, const char *text) {
  std::size_t len = std::strlen(text) + 1;
  char *copy = static_cast<char *>(oxl_handle_alloc(handle, len));
  if (copy != nullptr) std::memcpy(copy, text, len);
  return copy;
}

std::uint32_t state_word(const oxl_state_bits &s) {
  std::uint32_t w;
  std::memcpy(&w, &s, sizeof w);
  return w;
}

oxl_state_bits state_from_word(std::uint32_t w) {
  oxl_state_bits s;
  std::memcpy(&s, &w, sizeof s);
  return s;
}

void close_descriptor(int fd) {
  if (fd >= 0) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
}

// A new handle named path, through the named vector (or the default); NULL,
// with the error set and nothing kept, when either fails.
oxl *named_handle(const char *path, const char *target) {
  oxl *handle = _oxl_handle_create();
  if (handle == nullptr) return nullptr;
  if (oxl_resolve_target(target, handle) == nullptr) {
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  handle->filename = copy_into_handle(handle, path);
  if (handle->filename == nullptr) {
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  return handle;
}

// The mode an open descriptor allows: "r" for read-only, else "r+".
const char *mode_of_descriptor(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl == -1) return nullptr;
  switch (fl & O_ACCMODE) {
    case O_RDONLY: return "r";
    case O_WRONLY:
    case O_RDWR: return "r+";
    default:
      OXL_INTERNAL_ERROR_AT("oxl", "oxl *oxl_fdopenr(const char *, const char *, int)");
  }
}

}  // namespace

namespace {

// The record of the last handle destroyed in the thread is kept for the
// next one made there (spare_block.h).
struct handle_record_kind {};

void release_handle_record(oxl *handle) {
  if (!spare_block<handle_record_kind>::keep(handle)) std::free(handle);
}

// A new handle record with its arena; with its section table unless
// without_sections.
oxl *new_handle_record(bool without_sections) {
  // Cleared here rather than by the allocator, whose zeroed blocks bypass
  // its per-thread cache: a walk of a library makes a record per member.
  oxl *handle = static_cast<oxl *>(spare_block<handle_record_kind>::take());
  if (handle == nullptr) handle = static_cast<oxl *>(oxl_heap_alloc(sizeof(oxl)));
  if (handle == nullptr) return nullptr;
  std::memset(static_cast<void *>(handle), 0, sizeof(oxl));
  if (!oxl_take_lock()) {
    std::free(handle);
    return nullptr;
  }
  handle->id = next_handle_id++;
  if (!oxl_release_lock()) {
    std::free(handle);
    return nullptr;
  }
  handle->memory = chunk_arena_create();
  if (handle->memory == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    std::free(handle);
    return nullptr;
  }
  handle->arch_info = &oxl_unknown_arch;
  if (!without_sections && !oxl_hash_table_setup_sized(&handle->section_htab, _oxl_section_entry_new,
                                                       sizeof(section_hash_entry), OXL_SECTION_TABLE_BUCKETS)) {
    chunk_arena_destroy(handle->memory);
    std::free(handle);
    return nullptr;
  }
  handle->plugin_fd = -1;
  return handle;
}

}  // namespace

oxl *_oxl_handle_create() { return new_handle_record(false); }

oxl *_oxl_member_handle_create(oxl *parent) {
  if ((parent->flags & OXL_FILE_IN_MEMORY) != 0) {
    oxl_set_error(OXL_E_BAD_ARCHIVE);
    return nullptr;
  }
  // A member gets its section table when its format is detected: detection
  // gives every handle a fresh table for its tries and puts back the one
  // the handle had only when it fails (see oxl_restore_handle_state), so a
  // table made here would be thrown away for every member recognised.
  oxl *handle = new_handle_record(true);
  if (handle == nullptr) return nullptr;
  handle->xvec = parent->xvec;
  handle->iovec = parent->iovec;
  if (parent->iovec == &oxl_callback_io_ops) handle->iostream = parent->iostream;
  handle->my_archive = parent;
  handle->state.direction = OXL_ACCESS_READ;
  handle->state.target_defaulted = parent->state.target_defaulted;
  handle->state.no_export = parent->state.no_export;
  handle->state.lto_output = parent->state.lto_output;
  return handle;
}

void _oxl_handle_destroy(oxl *handle) {
  if (handle == nullptr) return;
  // A handle must not stay in the cache's ring once its record is gone.
  if (handle->iovec == &oxl_cache_io_ops && handle->iostream != nullptr)
    oxl_cache_release_file(handle);
  // Only a handle that mapped a section's contents has mappings to undo:
  // the sections of the others (a library's members) are not walked.
  if (handle->state.sections_mapped && handle->xvec != nullptr && handle->xvec->flavour == OXL_FLAVOUR_ELF &&
      handle->xvec->format_backend_data != nullptr)
    _oxl_elf_unmap_section_mappings(handle);
  if (handle->memory != nullptr) {
    // While the handle has its memory the name lies in it. It is not kept
    // past the record: dropping the cached data would otherwise copy it to
    // the heap, to be freed just below.
    handle->filename = nullptr;
    if (handle->xvec != nullptr) handle->xvec->drop_cached_info(handle);
    if (handle->memory != nullptr) {
      oxl_hash_table_release(&handle->section_htab);
      chunk_arena_destroy(handle->memory);
      handle->memory = nullptr;
    } else {
      std::free(const_cast<char *>(handle->filename));
    }
  } else {
    std::free(const_cast<char *>(handle->filename));
  }
  _oxl_unmap_recorded(handle);
  _oxl_cache_drop_view(handle);
  // Whatever its vector, a member leaves its archive's cache with its record.
  _oxl_archive_unlink_member(handle);
  _oxl_archive_release_member_header(handle->member_header);
  release_handle_record(handle);
}

bool _oxl_generic_drop_cached_info(oxl *handle) {
  if (handle->memory == nullptr) return true;
  if (handle->filename != nullptr) {
    char *heap_name = strdup(handle->filename);
    if (heap_name == nullptr) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return false;
    }
    handle->filename = heap_name;
  }
  oxl_hash_table_release(&handle->section_htab);
  chunk_arena_destroy(handle->memory);
  handle->memory = nullptr;
  handle->outsymbols = nullptr;
  handle->sections = nullptr;
  handle->section_last = nullptr;
  handle->section_count = 0;
  handle->format_data = nullptr;
  handle->usrdata = nullptr;
  return true;
}

oxl *oxl_open_path(const char *path, const char *target, const char *mode, int fd) {
  oxl *handle = _oxl_handle_create();
  if (handle == nullptr) {
    close_descriptor(fd);
    return nullptr;
  }
  if (oxl_resolve_target(target, handle) == nullptr) {
    close_descriptor(fd);
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  FILE *f = fd < 0 ? host_fopen_cloexec(path, mode) : fdopen(fd, mode);
  if (f == nullptr) {
    oxl_set_error(OXL_E_SYSCALL);
    close_descriptor(fd);
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  handle->iostream = f;
  handle->filename = copy_into_handle(handle, path);
  if (handle->filename == nullptr) {
    std::fclose(f);
    handle->iostream = nullptr;
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  if ((mode[0] == 'a' || mode[0] == 'r' || mode[0] == 'w') && mode[1] == '+')
    handle->state.direction = OXL_ACCESS_BOTH;
  else if (mode[0] == 'r')
    handle->state.direction = OXL_ACCESS_READ;
  else
    handle->state.direction = OXL_ACCESS_WRITE;
  if (!oxl_cache_enter(handle)) {
    std::fclose(f);
    handle->iostream = nullptr;
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  handle->state.opened_once = 1;
  if (fd < 0) handle->state.cacheable = 1;
  return handle;
}

oxl *oxl_open_for_read(const char *path, const char *target) {
  return oxl_open_path(path, target, "r", -1);
}

oxl *oxl_fdopenr(const char *path, const char *target, int fd) {
  const char *mode = mode_of_descriptor(fd);
  if (mode == nullptr) {
    close_descriptor(fd);
    oxl_set_error(OXL_E_SYSCALL);
    return nullptr;
  }
  return oxl_open_path(path, target, mode, fd);
}

oxl *oxl_descriptor_open_write(const char *path, const char *target, int fd) {
  oxl *handle = oxl_fdopenr(path, target, fd);
  if (handle == nullptr) return nullptr;
  if (!oxl_handle_writes(handle)) {
    oxl_close_handle_no_write(handle);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  handle->state.direction = OXL_ACCESS_WRITE;
  return handle;
}

oxl *oxl_stream_open_read(const char *path, const char *target, FILE *stream) {
  oxl *handle = named_handle(path, target);
  if (handle == nullptr) return nullptr;
  handle->iostream = stream;
  handle->state.direction = OXL_ACCESS_READ;
  if (!oxl_cache_enter(handle)) {
    handle->iostream = nullptr;
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  return handle;
}

oxl *oxl_open_with_callbacks(const char *path, const char *target, oxl_open_callback open_fn,
                             void *open_arg, oxl_pread_callback pread_fn,
                             oxl_close_callback close_fn, oxl_stat_callback stat_fn) {
  oxl *handle = named_handle(path, target);
  if (handle == nullptr) return nullptr;
  // The stream is the handle's for as long as the handle reads, so it is
  // kept on the heap, apart from the arena: an archive writer drops a
  // member's arena once it has the member's symbols and then still copies
  // the member's bytes. The callback close operation frees it.
  auto *stream = static_cast<oxl_callback_stream *>(oxl_heap_alloc_zeroed(sizeof(oxl_callback_stream)));
  if (stream == nullptr) {
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  handle->state.direction = OXL_ACCESS_READ;
  void *cookie = open_fn(handle, open_arg);
  if (cookie == nullptr) {
    std::free(stream);
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  stream->cookie = cookie;
  stream->pread = pread_fn;
  stream->close = close_fn;
  stream->stat = stat_fn;
  stream->position = 0;
  handle->iostream = stream;
  handle->iovec = &oxl_callback_io_ops;
  return handle;
}

oxl *oxl_open_for_write(const char *path, const char *target) {
  oxl *handle = named_handle(path, target);
  if (handle == nullptr) return nullptr;
  handle->state.direction = OXL_ACCESS_WRITE;
  if (oxl_cache_open_file(handle) == nullptr) {
    oxl_set_error(OXL_E_SYSCALL);
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  return handle;
}

oxl *oxl_make_empty_handle(const char *name, const oxl *templ) {
  oxl *handle = _oxl_handle_create();
  if (handle == nullptr) return nullptr;
  // Without a template the handle takes the default vector, so that its
  // kind can be set through that vector.
  if (templ != nullptr)
    handle->xvec = templ->xvec;
  else
    oxl_resolve_target("default", handle);
  handle->filename = copy_into_handle(handle, name);
  if (handle->filename == nullptr) {
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  handle->state.direction = OXL_ACCESS_NONE;
  if (!oxl_make_format(handle, OXL_KIND_OBJECT)) {
    _oxl_handle_destroy(handle);
    return nullptr;
  }
  return handle;
}

bool oxl_switch_to_memory_output(oxl *handle) {
  if (handle->state.direction != OXL_ACCESS_NONE) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  auto *mf = static_cast<oxl_memory_file *>(oxl_heap_alloc_zeroed(sizeof(oxl_memory_file)));
  if (mf == nullptr) return false;
  handle->iostream = mf;
  handle->flags |= OXL_FILE_IN_MEMORY;
  handle->iovec = &oxl_memory_io_ops;
  handle->origin = 0;
  handle->where = 0;
  handle->state.direction = OXL_ACCESS_WRITE;
  return true;
}

oxl *oxl_image_from_memory(const oxl *templ, oxl_vma ehdr_vma, oxl_size_type size,
                           oxl_vma *loadbase,
                           int (*read_memory)(oxl_vma, oxl_byte *, oxl_size_type)) {
  if (templ == nullptr || templ->xvec == nullptr || templ->xvec->flavour != OXL_FLAVOUR_ELF ||
      templ->xvec->format_backend_data == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  return _oxl_elf_image_from_memory(templ, ehdr_vma, size, loadbase, read_memory);
}

const char *oxl_rename_handle(oxl *handle, const char *name) {
  if (handle->filename != nullptr) {
    if ((handle->flags & OXL_FILE_CLOSED_BY_CACHE) != 0) {
      oxl_set_error(OXL_E_BAD_OPERATION);
      return nullptr;
    }
    // The cache could no longer reopen the file by its name.
    if (handle->iostream != nullptr) handle->state.cacheable = 0;
  }
  char *copy = copy_into_handle(handle, name);
  if (copy == nullptr) return nullptr;
  handle->filename = copy;
  return copy;
}

bool oxl_make_format(oxl *handle, oxl_file_kind kind) {
  if (oxl_handle_reads(handle) || handle->state.kind >= OXL_KIND_COUNT || kind >= OXL_KIND_COUNT) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (handle->state.kind != OXL_KIND_UNKNOWN) return handle->state.kind == kind;
  if (handle->xvec == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  handle->state.kind = kind;
  if (!handle->xvec->init_format_data[kind](handle)) {
    handle->state.kind = OXL_KIND_UNKNOWN;
    return false;
  }
  return true;
}

const char *oxl_format_kind_name(oxl_file_kind kind) {
  switch (kind) {
    case OXL_KIND_UNKNOWN: return "unknown";
    case OXL_KIND_OBJECT: return "object";
    case OXL_KIND_ARCHIVE: return "archive";
    case OXL_KIND_CORE: return "core";
    default: return "invalid";
  }
}

bool oxl_close_handle(oxl *handle) {
  bool ok = true;
  if (oxl_handle_writes(handle) && handle->xvec != nullptr)
    ok = handle->xvec->write_output[handle->state.kind](handle);
  bool closed = oxl_close_handle_no_write(handle);
  return ok && closed;
}

bool oxl_close_handle_no_write(oxl *handle) {
  bool ok = handle->xvec == nullptr || handle->xvec->release_on_close(handle);
  // A link output gives its link table back whatever its vector's own
  // release step does (the simple formats' does not know of it).
  if (handle->state.link_output && handle->link_hash != nullptr && handle->link_hash->release_hook != nullptr)
    handle->link_hash->release_hook(handle);
  // A member of an ordinary archive reads through its container's stream,
  // which stays open for the archive and the other members.
  bool shares_stream = handle->my_archive != nullptr && !handle->my_archive->state.is_thin_archive;
  if (handle->iovec != nullptr && !shares_stream && handle->iovec->close(handle) != 0) ok = false;
  if (ok && handle->state.direction == OXL_ACCESS_WRITE &&
      (handle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0 && handle->filename != nullptr) {
    struct stat sb;
    if (stat(handle->filename, &sb) == 0 && S_ISREG(sb.st_mode)) {
      mode_t mask = umask(0);
      umask(mask);
      chmod(handle->filename, (sb.st_mode & 0777) | (0111 & ~mask));
    }
  }
  _oxl_handle_destroy(handle);
  return ok;
}

bool oxl_reopen_as_input(oxl *handle) {
  if (handle->state.direction != OXL_ACCESS_WRITE || (handle->flags & OXL_FILE_IN_MEMORY) == 0) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  if (!handle->xvec->write_output[handle->state.kind](handle)) return false;
  if (!handle->xvec->release_on_close(handle)) return false;
  handle->arch_info = &oxl_unknown_arch;
  handle->where = 0;
  handle->my_archive = nullptr;
  handle->origin = 0;
  handle->symcount = 0;
  handle->outsymbols = nullptr;
  handle->format_data = nullptr;
  handle->usrdata = nullptr;
  handle->cached_size = 0;
  oxl_reset_section_list(handle);
  // Keep the last-I/O field, the no-export bit and bits 13 and up.
  std::uint32_t w = state_word(handle->state) & (0x60u | 0x800u | 0xffffe000u);
  handle->state = state_from_word(w);
  handle->state.direction = OXL_ACCESS_READ;
  handle->state.target_defaulted = 1;
  oxl_recognize_format(handle, OXL_KIND_OBJECT);
  return true;
}

char *oxl_dump_object_only_section(oxl *handle) {
  asection *sec = handle->object_only_section;
  if (sec == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  oxl_byte *contents = nullptr;
  if (!oxl_malloc_and_get_section(handle, sec, &contents)) return nullptr;
  oxl_size_type size = oxl_section_readable_size(handle, sec);

  const char *dir = temp_directory_path();
  static const char suffix[] = ".obj-only.o";
  std::size_t len = std::strlen(dir) + std::strlen("oxlXXXXXX") + sizeof suffix;
  char *path = static_cast<char *>(std::malloc(len));
  if (path == nullptr) {
    std::free(contents);
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  std::snprintf(path, len, "%soxlXXXXXX%s", dir, suffix);
  int fd = mkstemps(path, static_cast<int>(sizeof suffix - 1));
  FILE *f = nullptr;
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    f = fdopen(fd, "w");
    if (f == nullptr) {
      close(fd);
      unlink(path);
    }
  }
  if (f == nullptr) {
    std::free(contents);
    std::free(path);
    oxl_set_error(OXL_E_SYSCALL);
    return nullptr;
  }
  oxl_size_type done = 0;
  while (done < size) {
    std::size_t n = std::fwrite(contents + done, 1, size - done, f);
    done += n;
    if (n == 0 && std::ferror(f)) break;
  }
  bool ok = done == size && !std::ferror(f);
  ok = std::fclose(f) == 0 && ok;
  std::free(contents);
  if (!ok) {
    unlink(path);
    std::free(path);
    oxl_set_error(OXL_E_SYSCALL);
    return nullptr;
  }
  return path;
}
