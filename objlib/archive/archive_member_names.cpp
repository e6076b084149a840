// Member names of an archive being written: the name stored in the 16-byte
// header field (whole, or cut to the vector's limit), the long-name table
// for names that do not fit (System V "//" or BSD "ARFILENAMES/"), the
// BSD 4.4 form that stores a long name after the header, and the paths by
// which a thin archive names its members.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "objlib/core/core_internal.h"
#include "oxl.h"
#include "oxl_archive.h"
#include "util/filenames.h"

namespace {

constexpr unsigned kNameWidth = OXL_AR_NAME.width;

unsigned max_name_length(const oxl *handle) {
  unsigned n = handle->xvec->ar_max_namelen;
  return n == 0 || n > kNameWidth ? kNameWidth : n;
}

// The name a member is stored under in a normal archive: its base name, or
// the whole path when the archive keeps full paths.
const char *stored_name(const oxl *archive, const char *filename) {
  if (filename == nullptr) return nullptr;
  return (archive->flags & OXL_FILE_ARCHIVE_FULL_PATH) != 0 ? filename : base_name_of(filename);
}

// Puts a name of at most the limit into the field, with the pad character
// after it while there is room for one.
void put_short_name(const oxl *archive, char *field, const char *name, std::size_t len) {
  std::memcpy(field, name, len);
  unsigned maxlen = max_name_length(archive);
  if (len < maxlen || (len == maxlen && len < kNameWidth)) field[len] = archive->xvec->ar_pad_char;
}

// The path a thin archive stores for a member: its own file name, or that of
// the normal archive it was read from.
const char *thin_member_path(const oxl *member) {
  if (member->my_archive != nullptr && !member->my_archive->state.is_thin_archive)
    return member->my_archive->filename;
  return member->filename;
}

// path made absolute and free of ".", ".." and repeated separators, without
// asking the file system: the fallback when a path has no canonical form.
std::string lexical_absolute(const char *path) {
  std::string in;
  if (path[0] != '/') {
    const char *cwd = current_directory_cached();
    in = cwd != nullptr ? cwd : "";
    in += '/';
  }
  in += path;
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    while (i < in.size() && in[i] == '/') i++;
    std::size_t end = in.find('/', i);
    if (end == std::string::npos) end = in.size();
    std::string part = in.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      std::size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
      continue;
    }
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

// The canonical form of a path, absolute; a path the file system cannot
// resolve comes back as given and is put in that form by its text.
std::string canonical_form(const char *path) {
  char *canon = canonical_path_dup(path);
  std::string out = lexical_absolute(canon != nullptr ? canon : path);
  std::free(canon);
  return out;
}

// The buffer behind _oxl_archive_relative_path's answers.
struct relative_path_buffer {
  char *text = nullptr;
  std::size_t capacity = 0;
  ~relative_path_buffer() { std::free(text); }
};
thread_local relative_path_buffer relative_buffer;

// Appends a name with the table's line end, reusing the previous name's
// offset when a thin archive names the same file twice in a row.
struct table_builder {
  std::string text;
  std::string previous;
  long previous_offset = -1;

  long add(const char *name, std::size_t len, bool trailing_slash, bool dedupe) {
    if (dedupe && previous_offset >= 0 && previous.size() == len &&
        path_name_compare_prefix(previous.c_str(), name, len) == 0)
      return previous_offset;
    long offset = static_cast<long>(text.size());
    text.append(name, len);
    if (trailing_slash) text += '/';
    text += '\n';
    previous.assign(name, len);
    previous_offset = offset;
    return offset;
  }
};

// The name field of a member whose name lives in the table: the pad
// character, then the offset (and for a member of a normal archive inside
// a thin one, ':' and that member's header position).
void put_table_reference(oxl *archive, char *field, long offset, const oxl *member, bool nested) {
  std::memset(field, ' ', kNameWidth);
  field[0] = archive->xvec->ar_pad_char;
  char text[48];
  if (nested)
    std::snprintf(text, sizeof text, "%ld:%ld", offset,
                  static_cast<long>(member->origin) - static_cast<long>(OXL_AR_HEADER_SIZE));
  else
    std::snprintf(text, sizeof text, "%ld", offset);
  std::size_t room = max_name_length(archive) - 1;
  std::size_t len = std::strlen(text);
  std::memcpy(field + 1, text, len < room ? len : room);
}

}  // namespace

const char *_oxl_archive_relative_path(const char *p, const char *a) {
  std::string member = canonical_form(p);
  std::string archive = canonical_form(a);
  // Drop the leading directories the two share.
  std::size_t common = 0;
  for (std::size_t i = 0; i < member.size() && i < archive.size() && member[i] == archive[i]; i++)
    if (member[i] == '/') common = i + 1;
  std::string result;
  for (std::size_t i = common; i < archive.size(); i++)
    if (archive[i] == '/') result += "../";
  result.append(member, common, std::string::npos);

  relative_path_buffer &buf = relative_buffer;
  if (result.size() + 1 > buf.capacity) {
    char *bigger = static_cast<char *>(std::realloc(buf.text, result.size() + 1));
    if (bigger == nullptr) {
      oxl_set_error(OXL_E_OUT_OF_MEMORY);
      return nullptr;
    }
    buf.text = bigger;
    buf.capacity = result.size() + 1;
  }
  std::memcpy(buf.text, result.c_str(), result.size() + 1);
  return buf.text;
}

bool _oxl_archive_build_long_names(oxl *handle, char **table, oxl_size_type *table_size,
                                   const char **member_name, const char *table_name,
                                   bool trailing_slash) {
  *table = nullptr;
  *table_size = 0;
  *member_name = table_name;
  const unsigned maxlen = max_name_length(handle);
  const bool thin = handle->state.is_thin_archive != 0;
  const bool traditional = (handle->flags & OXL_FILE_TRADITIONAL) != 0;
  table_builder names;

  for (oxl *m = handle->archive_head; m != nullptr; m = m->archive_next) {
    if (m->member_header == nullptr) continue;
    char *field = m->member_header->header_copy;
    if (!thin) {
      const char *name = stored_name(handle, m->filename);
      if (name == nullptr) continue;
      std::size_t len = std::strlen(name);
      if (traditional && len > maxlen) len = maxlen;
      if (len > maxlen) {
        put_table_reference(handle, field, names.add(name, len, trailing_slash, false), m, false);
      } else if (std::memcmp(field, name, len) != 0 ||
                 (len < kNameWidth && field[len] != handle->xvec->ar_pad_char)) {
        std::memset(field, ' ', kNameWidth);
        put_short_name(handle, field, name, len);
      }
      continue;
    }
    const char *path = thin_member_path(m);
    if (path == nullptr) continue;
    // The reader finds a relative name beside the archive, wherever the
    // archive itself was named from.
    if (path[0] != '/' && handle->filename != nullptr) {
      path = _oxl_archive_relative_path(path, handle->filename);
      if (path == nullptr) return false;
    }
    bool nested = m->my_archive != nullptr && !m->my_archive->state.is_thin_archive && m->origin > 0;
    long offset = names.add(path, std::strlen(path), trailing_slash, true);
    put_table_reference(handle, field, offset, m, nested);
  }

  if (names.text.empty()) return true;
  auto *text = static_cast<char *>(oxl_handle_alloc(handle, names.text.size()));
  if (text == nullptr) return false;
  std::memcpy(text, names.text.data(), names.text.size());
  *table = text;
  *table_size = names.text.size();
  return true;
}

bool _oxl_archive_build_long_name_table(oxl *handle, char **table, oxl_size_type *table_size,
                                        const char **member_name) {
  return _oxl_archive_build_long_names(handle, table, table_size, member_name, "//", true);
}

bool _oxl_archive_build_bsd_long_names(oxl *handle, char **table, oxl_size_type *table_size,
                                       const char **member_name) {
  return _oxl_archive_build_long_names(handle, table, table_size, member_name, "ARFILENAMES/", false);
}

void oxl_dont_truncate_arname(oxl *handle, const char *filename, char *header) {
  if ((handle->flags & OXL_FILE_TRADITIONAL) != 0) {
    _oxl_archive_store_name_cut(handle, filename, header);
    return;
  }
  const char *name = stored_name(handle, filename);
  if (name == nullptr) OXL_INTERNAL_ERROR_AT("archive", "void oxl_dont_truncate_arname(oxl *, const char *, char *)");
  std::size_t len = std::strlen(name);
  // A longer name is left to the long-name table.
  if (len <= max_name_length(handle)) put_short_name(handle, header, name, len);
}

void _oxl_archive_store_name_cut(oxl *handle, const char *filename, char *header) {
  const char *name = base_name_of(filename);
  std::size_t len = std::strlen(name);
  unsigned maxlen = max_name_length(handle);
  if (len >= maxlen) {
    std::memcpy(header, name, maxlen);
    return;
  }
  std::memcpy(header, name, len);
  header[len] = handle->xvec->ar_pad_char;
}

void _oxl_archive_store_name_cut_keep_o(oxl *handle, const char *filename, char *header) {
  const char *name = base_name_of(filename);
  std::size_t len = std::strlen(name);
  unsigned maxlen = max_name_length(handle);
  if (len > maxlen) {
    std::memcpy(header, name, maxlen);
    // The cut name still says it is an object.
    if (name[len - 2] == '.' && name[len - 1] == 'o') {
      header[maxlen - 2] = '.';
      header[maxlen - 1] = 'o';
    }
    len = maxlen;
  } else {
    std::memcpy(header, name, len);
  }
  if (len < kNameWidth) header[len] = handle->xvec->ar_pad_char;
}

bool _oxl_archive_use_bsd44_names(oxl *handle, char **table, oxl_size_type *table_size,
                                  const char **member_name) {
  *table = nullptr;
  *table_size = 0;
  *member_name = nullptr;
  const unsigned maxlen = max_name_length(handle);
  for (oxl *m = handle->archive_head; m != nullptr; m = m->archive_next) {
    const char *name = stored_name(handle, m->filename);
    if (name == nullptr || m->member_header == nullptr) continue;
    std::size_t len = std::strlen(name);
    if (len <= maxlen && std::strchr(name, ' ') == nullptr) continue;
    std::size_t extra = (len + 3) & ~std::size_t{3};
    m->member_header->extra_size = extra;
    char *field = m->member_header->header_copy;
    std::memset(field, ' ', maxlen);
    oxl_pad_archive_field(field, maxlen, "#1/%lu", static_cast<long>(extra));
  }
  return true;
}

bool _oxl_archive_write_bsd44_header(oxl *archive, oxl *member) {
  member_header_info *info = member->member_header;
  if (info == nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  char *hdr = info->header_copy;
  if (std::memcmp(hdr, "#1/", 3) != 0)
    return oxl_write_bytes(hdr, OXL_AR_HEADER_SIZE, archive) == static_cast<file_ptr>(OXL_AR_HEADER_SIZE);

  const char *name = stored_name(archive, member->filename);
  std::size_t len = name != nullptr ? std::strlen(name) : 0;
  oxl_size_type extra = info->extra_size;
  if (name == nullptr || ((len + 3) & ~std::size_t{3}) != extra) {
    _oxl_report_assertion("archive", __LINE__);
    return false;
  }
  char out[OXL_AR_HEADER_SIZE];
  std::memcpy(out, hdr, sizeof out);
  std::memset(out + OXL_AR_SIZE.offset, ' ', OXL_AR_SIZE.width);
  if (!oxl_pad_archive_size(out + OXL_AR_SIZE.offset, info->data_size + extra)) return false;
  char tail[4] = {0, 0, 0, 0};
  return oxl_write_bytes(out, sizeof out, archive) == static_cast<file_ptr>(sizeof out) &&
         oxl_write_bytes(name, len, archive) == static_cast<file_ptr>(len) &&
         oxl_write_bytes(tail, extra - len, archive) == static_cast<file_ptr>(extra - len);
}
