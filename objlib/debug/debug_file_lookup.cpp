// Separate debug files: reading .gnu_debuglink, .gnu_debugaltlink and the
// build-id note, building the candidate paths in their fixed order and
// accepting the first that passes its check; writing .gnu_debuglink.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oxl.h"
#include "oxl_debug_files.h"
#include "util/filenames.h"

namespace {

constexpr std::uint32_t NT_GNU_BUILD_ID = 3;

// Entry n is the remainder of the byte n after eight steps of the reflected CRC-32 polynomial. For
// n = 128, seven shifts give 1 and the eighth step gives 0xedb88320, which is table[128]. The
// table is computed on the first call and kept in static storage, so callers must not free it.
const std::uint32_t *crc_table() {
  static std::uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    ready = true;
  }
  return table;
}

// The whole section in a new heap buffer, or NULL.
oxl_byte *read_whole(oxl *handle, asection *sec) {
  // Starting from null makes the free on the failure path valid even when the call stored no
  // buffer.
  oxl_byte *contents = nullptr;
  if (!oxl_malloc_and_get_section(handle, sec, &contents)) {
    std::free(contents);
    return nullptr;
  }
  return contents;
}

// The directory part of a path, up to and including its last '/'; empty
// when it has none.  malloc'd.
char *directory_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  // The slash is counted in: "/usr/bin/ls" has its last slash at 8, so n is 9 and the result is
  // "/usr/bin/". A path without a slash gives n = 0 and an empty string, so a name can be appended
  // either way.
  const std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
  auto *d = static_cast<char *>(std::malloc(n + 1));
  if (d == nullptr) return nullptr;
  std::memcpy(d, path, n);
  d[n] = '\0';
  return d;
}

// Concatenates four strings, none of them null, into one malloc'd string that the caller frees.
// Unused places are passed as "".
char *join(const char *a, const char *b, const char *c, const char *d) {
  const std::size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c),
                    ld = std::strlen(d);
  auto *p = static_cast<char *>(std::malloc(la + lb + lc + ld + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, a, la);
  std::memcpy(p + la, b, lb);
  std::memcpy(p + la + lb, c, lc);
  // The extra byte copies the terminator of the last string, which ends the whole result.
  std::memcpy(p + la + lb + lc, d, ld + 1);
  return p;
}

// Carries the wanted CRC from the name source to the check: debuglink_name writes it and
// debug_candidate_crc_matches reads it, both through the void pointer of the search.
struct crc_check_data {
  std::uint32_t crc;
};

// Computes the CRC of the whole candidate in 8192-byte pieces, feeding each result into the next
// call. A file that cannot be opened or read to its end is rejected, and the search goes on to the
// next path.
bool debug_candidate_crc_matches(const char *path, void *data) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint32_t crc = 0;
  oxl_byte buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    crc = oxl_debuglink_crc32(crc, buf, n);
  }
  ::close(fd);
  return crc == static_cast<crc_check_data *>(data)->crc;
}

// Being openable for reading is the whole test here, so the data pointer is unused and may be
// null.
bool alt_debug_candidate_opens(const char *path, void *) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Opens the candidate as a handle of its own and compares its build-id with the wanted one. The
// format must be recognised before the id is read, because finding and decoding the note depends
// on the handle's target.
bool build_id_candidate_matches(const char *path, void *data) {
  const auto *want = static_cast<const oxl_build_id *>(data);
  oxl *h = oxl_open_for_read(path, nullptr);
  if (h == nullptr) return false;
  bool same = false;
  if (oxl_recognize_format(h, OXL_KIND_OBJECT)) {
    const oxl_build_id *got = oxl_read_build_id(h);
    // Sizes are compared first so that memcmp stays inside both ids. The id found belongs to the
    // candidate's handle, so the comparison has to happen before that handle is closed.
    same = got != nullptr && got->size == want->size &&
           std::memcmp(oxl_build_id_bytes(got), oxl_build_id_bytes(want), want->size) == 0;
  }
  oxl_close_handle(h);
  return same;
}

// Besides returning the name, this stores the section's CRC in the shared data, which the check
// needs for its first candidate.
char *debuglink_name(oxl *handle, void *data) {
  return oxl_read_debuglink(handle, &static_cast<crc_check_data *>(data)->crc);
}

char *alt_link_name(oxl *handle, void *) {
  oxl_size_type len = 0;
  oxl_byte *id = nullptr;
  char *name = oxl_read_alt_debuglink(handle, &len, &id);
  // The search needs just the name; the id comes in a separate heap buffer, which is null when the
  // read failed.
  std::free(id);
  return name;
}

char *build_id_name(oxl *handle, void *) {
  // The id was already read by oxl_find_build_id_debug_file, so this call returns the copy kept in
  // the handle.
  const oxl_build_id *id = oxl_read_build_id(handle);
  if (id == nullptr) return nullptr;
  return build_id_debug_path(oxl_build_id_bytes(id), id->size);
}

}  // namespace

// Inverting on entry and on exit lets calls be chained: the inversion at the end of one piece is
// undone at the start of the next. Start with 0; an empty or negative length returns the value
// unchanged.
std::uint32_t oxl_debuglink_crc32(std::uint32_t crc, const oxl_byte *buf, long len) {
  if (len <= 0) return crc;
  const std::uint32_t *table = crc_table();
  crc = ~crc;
  for (long i = 0; i < len; ++i) crc = table[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Returns the section buffer itself as the name, because the name starts at its first byte; the
// caller frees it. The CRC output is written only on success.
char *oxl_read_debuglink(oxl *handle, std::uint32_t *crc_out) {
  asection *sec = oxl_find_section(handle, ".gnu_debuglink");
  if (sec == nullptr || (sec->flags & SEC_FILE_CONTENTS) == 0) return nullptr;
  const oxl_size_type size = oxl_section_readable_size(handle, sec);
  // Eight bytes are the least possible: a name of up to three characters with its terminator fills
  // four, and the CRC takes four more.
  if (size < 8) return nullptr;
  oxl_byte *contents = read_whole(handle, sec);
  if (contents == nullptr) return nullptr;
  // The name must end inside the section, and the CRC after its padding.
  const auto *nul = static_cast<const oxl_byte *>(std::memchr(contents, 0, size));
  if (nul == nullptr) {
    std::free(contents);
    return nullptr;
  }
  const oxl_size_type name_len = static_cast<oxl_size_type>(nul - contents);
  // Rounds the name with its terminator up to a multiple of four. A 9-character name gives (9 + 4)
  // & ~3 = 12, so two padding bytes follow the terminator; an 8-character name also gives 12.
  const oxl_size_type crc_offset = (name_len + 4) & ~static_cast<oxl_size_type>(3);
  // The subtraction cannot wrap because size is at least 8 here.
  if (crc_offset > size - 4) {
    std::free(contents);
    return nullptr;
  }
  *crc_out = static_cast<std::uint32_t>(handle->xvec->get_u32(contents + crc_offset));
  return reinterpret_cast<char *>(contents);
}

// Splits the section into a name and the build-id bytes that fill the rest. Both outputs are
// cleared first, so they stay 0 and null on failure; on success the caller frees the name and the
// id separately.
char *oxl_read_alt_debuglink(oxl *handle, oxl_size_type *build_id_len, oxl_byte **build_id) {
  *build_id_len = 0;
  *build_id = nullptr;
  asection *sec = oxl_find_section(handle, ".gnu_debugaltlink");
  if (sec == nullptr || (sec->flags & SEC_FILE_CONTENTS) == 0) return nullptr;
  const oxl_size_type size = oxl_section_readable_size(handle, sec);
  if (size < 8) return nullptr;
  oxl_byte *contents = read_whole(handle, sec);
  if (contents == nullptr) return nullptr;
  const auto *nul = static_cast<const oxl_byte *>(std::memchr(contents, 0, size));
  // A missing terminator is mapped to size, so the next test rejects it together with a name that
  // leaves no id bytes. With size 30 and a 9-character name, after is 10 and the id has 20 bytes.
  const oxl_size_type after = nul != nullptr ? static_cast<oxl_size_type>(nul - contents) + 1 : size;
  if (after >= size) {
    std::free(contents);
    return nullptr;
  }
  auto *id = static_cast<oxl_byte *>(oxl_heap_alloc(size - after));
  if (id == nullptr) {
    std::free(contents);
    return nullptr;
  }
  std::memcpy(id, contents + after, size - after);
  *build_id = id;
  *build_id_len = size - after;
  return reinterpret_cast<char *>(contents);
}

// The result belongs to the handle and must not be freed by the caller. After the first success it
// is kept in handle->build_id, and later calls return it without reading the section.
const oxl_build_id *oxl_read_build_id(oxl *handle) {
  if (handle->build_id != nullptr && handle->build_id->size != 0) return handle->build_id;
  asection *sec = oxl_find_section(handle, ".note.gnu.build-id");
  if (sec == nullptr || (sec->flags & SEC_FILE_CONTENTS) == 0) {
    oxl_set_error(OXL_E_DEBUG_SECTION_MISSING);
    return nullptr;
  }
  const oxl_size_type size = oxl_section_readable_size(handle, sec);
  // Header (12 bytes) and the padded name "GNU" (4 bytes) must be there; a
  // descriptor of any length (SHA-1, MD5, UUID, 8-byte ids) follows.
  if (size < 16) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  oxl_byte *contents = read_whole(handle, sec);
  if (contents == nullptr) return nullptr;
  const oxl_target_ops *t = handle->xvec;
  // The three note words are read in header byte order: name size, descriptor size and type. The
  // name then starts at byte 12 and the descriptor at byte 16.
  const std::uint64_t namesz = t->hdr_get_u32(contents);
  const std::uint64_t descsz = t->hdr_get_u32(contents + 4);
  const std::uint64_t type = t->hdr_get_u32(contents + 8);
  // size is at least 16, so size - 16 cannot wrap, and the last test keeps the copy below inside
  // the section: a 20-byte descriptor needs a section of at least 36 bytes.
  if (type != NT_GNU_BUILD_ID || namesz != 4 || std::memcmp(contents + 12, "GNU", 3) != 0 ||
      descsz == 0 || descsz > 0x7ffffffe || descsz > size - 16) {
    std::free(contents);
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  // One block from the handle holds the structure and the descriptor bytes, so there is nothing
  // separate to free later.
  auto *id = static_cast<oxl_build_id *>(oxl_handle_alloc(handle, sizeof(oxl_build_id) + descsz));
  if (id == nullptr) {
    std::free(contents);
    return nullptr;
  }
  id->size = descsz;
  std::memcpy(oxl_build_id_bytes(id), contents + 16, descsz);
  std::free(contents);
  handle->build_id = id;
  return id;
}

// The first byte names a directory and the rest the file: ab cd ef becomes
// ".build-id/ab/cdef.debug", 23 characters, and len is 10 + 2 + 1 + 4 + 6 + 1 = 24 with the
// terminator. The caller frees the result.
char *build_id_debug_path(const oxl_byte *bytes, oxl_size_type size) {
  if (size == 0) return nullptr;
  // ".build-id/" + 2 hex + "/" + 2 hex per remaining byte + ".debug"
  const oxl_size_type len = 10 + 2 + 1 + 2 * (size - 1) + 6 + 1;
  auto *p = static_cast<char *>(std::malloc(len));
  if (p == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
    return nullptr;
  }
  char *q = p;
  q += std::sprintf(q, ".build-id/%02x/", bytes[0]);
  for (oxl_size_type i = 1; i < size; ++i) q += std::sprintf(q, "%02x", bytes[i]);
  std::strcpy(q, ".debug");
  return p;
}

// Gets the name once, builds five paths from it and returns the first one that check accepts, as a
// malloc'd string the caller frees. The data pointer goes to both callbacks, so the name source
// can prepare what the check reads.
char *search_debug_file_candidates(oxl *handle, const char *global_dir, bool with_dirs,
                                   debug_name_source name_source, debug_candidate_check check,
                                   void *data) {
  if (handle->filename == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  char *name = name_source(handle, data);
  if (name == nullptr) return nullptr;
  if (name[0] == '\0') {
    std::free(name);
    oxl_set_error(OXL_E_DEBUG_SECTION_MISSING);
    return nullptr;
  }
  // Without directories an empty heap string stands in, so the first two candidates are relative
  // to the working directory and the frees at the end need no special case.
  char *dir = with_dirs ? directory_of(handle->filename) : static_cast<char *>(std::calloc(1, 1));
  char *canon_path = canonical_path_dup(handle->filename);
  char *canon_dir = canon_path != nullptr ? directory_of(canon_path) : nullptr;
  std::free(canon_path);
  char *result = nullptr;
  if (dir == nullptr || canon_dir == nullptr) {
    oxl_set_error(OXL_E_OUT_OF_MEMORY);
  } else {
    const char *global = global_dir != nullptr ? global_dir : ".";
    const char *mid = with_dirs ? canon_dir : "/";
    const std::size_t glen = std::strlen(global);
    // With "/opt/debug" and canonical directory "/usr/bin/" no slash is added, since the directory
    // brings its own; without directories the name would otherwise run into "debug".
    const bool add_slash = glen > 1 && global[glen - 1] != '/' &&
                           !(with_dirs && canon_dir[0] == '/');
    // For "/usr/bin/ls" and "ls.debug" the list starts with /usr/bin/ls.debug,
    // /usr/bin/.debug/ls.debug and /usr/lib/debug/usr/bin/ls.debug. A join that ran out of memory
    // leaves null, which the loop skips.
    char *candidates[5] = {
        join(dir, name, "", ""),
        join(dir, ".debug/", name, ""),
        join("/usr/lib/debug", mid, name, ""),
        join("/usr/lib/debug/usr", mid, name, ""),
        join(global, add_slash ? "/" : "", with_dirs ? canon_dir : "", name),
    };
    // The loop goes through all five even after a hit, because it also frees them. The accepted
    // path is taken out of its slot first, so the free there gets null.
    for (char *&c : candidates) {
      if (result == nullptr && c != nullptr && check(c, data)) {
        result = c;
        c = nullptr;
      }
      std::free(c);
    }
  }
  std::free(name);
  std::free(dir);
  std::free(canon_dir);
  return result;
}

char *oxl_find_debuglink_file(oxl *handle, const char *dir) {
  crc_check_data data{0};
  // The name source fills the CRC before the first candidate is checked.
  return search_debug_file_candidates(handle, dir, true, debuglink_name,
                                      debug_candidate_crc_matches, &data);
}

char *oxl_find_alt_debug_file(oxl *handle, const char *dir) {
  return search_debug_file_candidates(handle, dir, true, alt_link_name, alt_debug_candidate_opens,
                                      nullptr);
}

char *oxl_find_build_id_debug_file(oxl *handle, const char *dir) {
  // The id is read before the search because the check compares against it. The const_cast below
  // only lets it pass through the void pointer; the check casts it back to const.
  const oxl_build_id *id = oxl_read_build_id(handle);
  if (id == nullptr) return nullptr;
  return search_debug_file_candidates(handle, dir, false, build_id_name,
                                      build_id_candidate_matches,
                                      const_cast<oxl_build_id *>(id));
}

// Creates the section and sets its size, without contents; oxl_fill_debuglink_section writes those
// later and has to be given a name with the same base-name length. A handle that already has the
// section is refused.
asection *oxl_add_debuglink_section(oxl *handle, const char *filename) {
  if (handle == nullptr || filename == nullptr || oxl_find_section(handle, ".gnu_debuglink") != nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  asection *sec = oxl_make_section_always_with_flags(
      handle, ".gnu_debuglink", SEC_DEBUG_INFO | SEC_FILE_CONTENTS | SEC_NOT_WRITABLE);
  if (sec == nullptr) return nullptr;
  sec->alignment_power = 2;
  const oxl_size_type n = std::strlen(base_name_of(filename));
  // Equals the size the fill step writes: for 9 characters, 8 + 8 = 16, the same as a CRC offset
  // of 12 plus 4.
  if (!oxl_assign_section_size(sec, (n & ~static_cast<oxl_size_type>(3)) + 8)) return nullptr;
  return sec;
}

// The debug file must exist in its final form by now, since its bytes are read here for the CRC.
// Only the base name goes into the section, not the directory.
bool oxl_fill_debuglink_section(oxl *handle, asection *sec, const char *filename) {
  if (handle == nullptr || sec == nullptr || filename == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  std::FILE *f = std::fopen(filename, "rbe");
  if (f == nullptr) {
    oxl_set_error(OXL_E_SYSCALL);
    return false;
  }
  std::uint32_t crc = 0;
  oxl_byte buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    crc = oxl_debuglink_crc32(crc, buf, static_cast<long>(n));
  std::fclose(f);
  const char *base = base_name_of(filename);
  const oxl_size_type len = std::strlen(base);
  const oxl_size_type crc_offset = (len + 4) & ~static_cast<oxl_size_type>(3);
  // The zeroed buffer supplies the name's terminator and the padding before the CRC.
  auto *contents = static_cast<oxl_byte *>(oxl_heap_alloc_zeroed(crc_offset + 4));
  if (contents == nullptr) return false;
  std::memcpy(contents, base, len);
  handle->xvec->put_32(crc, contents + crc_offset);
  const bool ok = oxl_store_section_contents(handle, sec, contents, 0, crc_offset + 4);
  std::free(contents);
  return ok;
}
