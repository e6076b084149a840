// The archive branch of the copy subcommand: each member of a normal
// archive is copied (objects through driver_copy_object, anything else byte
// for byte) into memory, and the copies become the members of the output
// archive, in the same order and with a symbol map when the input has one.
// A thin archive stays thin: its members are files outside it, which the
// copy names again, relative to where the copy lies.
//
// Nothing of a copy touches the file system but the output itself: a
// large archive has thousands of members, and a file written, statted,
// reopened, read and removed for each cost far more than the copying.
// Each copy carries the header a file of its bytes written by this process
// would have: the current time, the process's owner and group, and the
// mode such a file gets (read and write as the umask allows, execute too
// for a program or shared object).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oxl_archive.h"
#include "tests/driver/driver.h"
#include "util/filenames.h"

namespace {

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

// The bytes of one member's copy, which the output archive reads back
// through callbacks. Handles over bare bytes carry no tables until the
// archive writer reads each in turn (and drops them again), where a
// handle over each copy's in-memory output would keep every copy's tables
// until the end.
struct byte_image {
  std::unique_ptr<oxl_byte, free_deleter> bytes;
  oxl_size_type size = 0;
  bool executable = false;  // a program or shared object
};

void *image_open(oxl *, void *image) { return image; }

file_ptr image_read(oxl *, void *cookie, void *buf, file_ptr nbytes, file_ptr offset) {
  const auto *image = static_cast<const byte_image *>(cookie);
  if (nbytes < 0 || offset < 0) return -1;
  auto pos = static_cast<oxl_size_type>(offset);
  if (pos >= image->size) return 0;
  oxl_size_type count = image->size - pos;
  if (count > static_cast<oxl_size_type>(nbytes)) count = static_cast<oxl_size_type>(nbytes);
  std::memcpy(buf, image->bytes.get() + pos, count);
  return static_cast<file_ptr>(count);
}

int image_stat(oxl *, void *cookie, struct stat *sb) {
  sb->st_size = static_cast<off_t>(static_cast<const byte_image *>(cookie)->size);
  sb->st_mode = S_IFREG | 0644;
  return 0;
}

// Reads the bytes of a member that is no object into an image.
bool copy_bytes(oxl *member, byte_image *image) {
  oxl_size_type size = member->member_header != nullptr ? member->member_header->data_size : 0;
  image->bytes.reset(static_cast<oxl_byte *>(oxl_heap_alloc(size == 0 ? 1 : size)));
  if (image->bytes == nullptr) return false;
  image->size = size;
  if (oxl_move_to(member, 0, SEEK_SET) != 0) return false;
  if (size != 0 && oxl_read_bytes(image->bytes.get(), size, member) != static_cast<file_ptr>(size)) {
    if (oxl_last_error() != OXL_E_SYSCALL) oxl_set_error(OXL_E_TRUNCATED);
    return false;
  }
  return true;
}

file_ptr no_bytes(oxl *, void *, void *, file_ptr, file_ptr) { return -1; }

// A handle that only carries the vector the copies are written for, when
// that is not each member's own; made at the first object member.
class target_carrier {
 public:
  target_carrier() = default;
  target_carrier(const target_carrier &) = delete;
  target_carrier &operator=(const target_carrier &) = delete;
  ~target_carrier() {
    if (handle_ != nullptr) oxl_close_handle_no_write(handle_);
  }

  // The template of a member's copy: the member itself, or the carrier of
  // the named output target.
  const oxl *template_for(oxl *member, const char *output_target) {
    if (output_target == nullptr) return member;
    if (handle_ == nullptr) {
      static char no_cookie;
      handle_ = oxl_open_with_callbacks("", output_target, image_open, &no_cookie, no_bytes, nullptr, nullptr);
    }
    return handle_;
  }

 private:
  oxl *handle_ = nullptr;
};

// Copies an object member through the library into an in-memory output
// and takes the output's bytes into the image.
bool copy_object(oxl *member, const char *name, const driver_copy_options &options, target_carrier *carrier,
                 byte_image *image) {
  const oxl *templ = carrier->template_for(member, options.output_target);
  if (templ == nullptr) return false;
  oxl *ohandle = oxl_make_empty_handle(name, templ);
  if (ohandle == nullptr) return false;
  bool ok = oxl_switch_to_memory_output(ohandle) && driver_copy_object(member, ohandle, options) &&
            ohandle->xvec->write_output[OXL_KIND_OBJECT](ohandle);
  if (ok) {
    image->executable = (ohandle->flags & (OXL_FILE_EXECUTABLE | OXL_FILE_DYNAMIC)) != 0;
    auto *file = static_cast<oxl_memory_file *>(ohandle->iostream);
    image->bytes.reset(file->buffer);
    image->size = file->size;
    file->buffer = nullptr;
    file->size = 0;
  }
  oxl_error_type code = oxl_last_error();
  if (!oxl_close_handle_no_write(ohandle)) ok = false;
  if (!ok) oxl_set_error(code);
  return ok;
}

// The header fields every copy shares, taken once.
struct copy_header_facts {
  long date;
  long uid;
  long gid;
  unsigned long mode;       // a regular file's type and permissions
  unsigned long exec_bits;  // what a program or shared object adds
};

copy_header_facts header_facts() {
  mode_t mask = umask(0);
  umask(mask);
  return {static_cast<long>(oxl_timestamp_now(0)), static_cast<long>(geteuid()), static_cast<long>(getegid()),
          S_IFREG | (0666 & ~static_cast<unsigned long>(mask)), 0111 & ~static_cast<unsigned long>(mask)};
}

// Gives a copy its member header, named through the archive's vector.
bool give_header(oxl *archive, oxl *copy, const byte_image &image, const copy_header_facts &facts) {
  auto *info = static_cast<member_header_info *>(oxl_heap_alloc_zeroed(sizeof(member_header_info)));
  if (info == nullptr) return false;
  char *hdr = info->header_copy;
  std::memset(hdr, ' ', OXL_AR_HEADER_SIZE);
  unsigned long mode = facts.mode | (image.executable ? facts.exec_bits : 0);
  oxl_pad_archive_field(hdr + OXL_AR_DATE.offset, OXL_AR_DATE.width, "%-12ld", facts.date);
  oxl_pad_archive_field(hdr + OXL_AR_UID.offset, OXL_AR_UID.width, "%ld", facts.uid);
  oxl_pad_archive_field(hdr + OXL_AR_GID.offset, OXL_AR_GID.width, "%ld", facts.gid);
  oxl_pad_archive_field(hdr + OXL_AR_MODE.offset, OXL_AR_MODE.width, "%-8lo", static_cast<long>(mode));
  if (!oxl_pad_archive_size(hdr + OXL_AR_SIZE.offset, image.size)) {
    std::free(info);
    return false;
  }
  oxl_end_archive_header(hdr);
  info->raw_header = hdr;
  info->data_size = image.size;
  copy->member_header = info;
  archive->xvec->store_member_name(archive, copy->filename, hdr);
  return true;
}

// "ARCHIVE(MEMBER)", the name under which a member's failure is reported.
std::string member_label(const oxl *archive, const oxl *member) {
  std::string label = archive->filename != nullptr ? archive->filename : "";
  label += '(';
  label += member->filename != nullptr ? member->filename : "";
  label += ')';
  return label;
}

// The copies, in member order, closed together unless the output archive
// took them.
class copy_list {
 public:
  copy_list() = default;
  copy_list(const copy_list &) = delete;
  copy_list &operator=(const copy_list &) = delete;
  ~copy_list() {
    while (head_ != nullptr) {
      oxl *next = head_->archive_next;
      oxl_close_handle_no_write(head_);
      head_ = next;
    }
  }
  void append(oxl *copy) {
    *link_ = copy;
    link_ = &copy->archive_next;
  }
  oxl *head() const { return head_; }
  oxl *release() {
    oxl *h = head_;
    head_ = nullptr;
    return h;
  }

 private:
  oxl *head_ = nullptr;
  oxl **link_ = &head_;
};

// Closes the input member that was copied last.
class member_closer {
 public:
  member_closer() = default;
  member_closer(const member_closer &) = delete;
  member_closer &operator=(const member_closer &) = delete;
  ~member_closer() { reset(nullptr); }
  void reset(oxl *m) {
    if (member_ != nullptr) oxl_close_handle_no_write(member_);
    member_ = m;
  }
  oxl *get() const { return member_; }

 private:
  oxl *member_ = nullptr;
};

}  // namespace

int driver_copy_archive(oxl *ihandle, const char *out, const driver_copy_options &options) {
  const bool thin = ihandle->state.is_thin_archive != 0;
  // Declared first, the images outlive every handle that reads them.
  std::vector<std::unique_ptr<byte_image>> images;
  target_carrier carrier;
  copy_list copies;
  {
    // Each input member is closed once the next is found, so that the
    // tables its copy read are not kept for the whole archive.
    member_closer last;
    for (;;) {
      oxl *m = oxl_next_archive_member(ihandle, last.get());
      if (m == nullptr) break;
      if (m == last.get()) {
        oxl_set_error(OXL_E_BAD_ARCHIVE);
        break;
      }
      last.reset(m);
      oxl *copy = nullptr;
      if (thin) {
        copy = oxl_open_for_read(m->filename, nullptr);
        if (copy == nullptr) {
          driver_library_error(m->filename);
          return 1;
        }
      } else {
        const char *name = base_name_of(m->filename != nullptr ? m->filename : "");
        // An empty name would be written as the symbol map's.
        if (*name == '\0') {
          driver_error(member_label(ihandle, m).c_str(), "a member without a name cannot be copied");
          return 1;
        }
        images.push_back(std::make_unique<byte_image>());
        byte_image *image = images.back().get();
        bool copied = oxl_recognize_format(m, OXL_KIND_OBJECT) ? copy_object(m, name, options, &carrier, image)
                                                               : copy_bytes(m, image);
        if (copied)
          copy = oxl_open_with_callbacks(name, nullptr, image_open, image, image_read, nullptr, image_stat);
        if (copy == nullptr) {
          driver_library_error(member_label(ihandle, m).c_str());
          return 1;
        }
      }
      copies.append(copy);
    }
    if (oxl_last_error() != OXL_E_END_OF_ARCHIVE && oxl_last_error() != OXL_E_NONE) {
      driver_library_error(ihandle->filename);
      return 1;
    }
  }

  driver_output_guard guard(out);
  const char *target = options.output_target != nullptr ? options.output_target : ihandle->xvec->name;
  oxl *ohandle = oxl_open_for_write(out, target);
  if (ohandle == nullptr || !oxl_make_format(ohandle, OXL_KIND_ARCHIVE)) {
    driver_library_error(out);
    if (ohandle != nullptr) oxl_close_handle_no_write(ohandle);
    return 1;
  }
  ohandle->state.has_armap = ihandle->state.has_armap;
  ohandle->state.is_thin_archive = thin ? 1 : 0;
  if (!thin) {
    const copy_header_facts facts = header_facts();
    std::size_t index = 0;
    for (oxl *c = copies.head(); c != nullptr; c = c->archive_next, index++) {
      if (!give_header(ohandle, c, *images[index], facts)) {
        driver_library_error(c->filename);
        oxl_close_handle_no_write(ohandle);
        return 1;
      }
    }
  }
  oxl_set_archive_head(ohandle, copies.release());
  if (!oxl_close_handle(ohandle)) {
    driver_library_error(out);
    return 1;
  }
  guard.keep();
  return 0;
}
