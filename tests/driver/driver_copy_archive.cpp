// The archive branch of the copy subcommand: each member of a normal
// archive is copied (objects through driver_copy_object, anything else byte
// for byte) into a file of its own name in a temporary directory, and the
// copies become the members of the output archive, in the same order and
// with a symbol map when the input has one. A thin archive stays thin: its
// members are files outside it, which the copy names again, relative to
// where the copy lies.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "oxl_archive.h"
#include "tests/driver/driver.h"
#include "util/filenames.h"

namespace {

// The temporary files and directories of one copy, removed when it ends.
class scratch_space {
 public:
  scratch_space() {
    std::string pattern = temp_directory_path();
    pattern += "oxl-copyXXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) root_ = buf.data();
  }
  scratch_space(const scratch_space &) = delete;
  scratch_space &operator=(const scratch_space &) = delete;
  ~scratch_space() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
    if (!root_.empty()) ::rmdir(root_.c_str());
  }
  bool ok() const { return !root_.empty(); }

  // A path for the copy of member number index, named as the member is:
  // each member gets a directory of its own, so equal names do not collide.
  std::string member_path(std::size_t index, const char *name) {
    std::string dir = root_ + "/" + std::to_string(index);
    if (::mkdir(dir.c_str(), 0700) != 0) return std::string();
    dirs_.push_back(dir);
    std::string path = dir + "/" + base_name_of(name);
    files_.push_back(path);
    return path;
  }

 private:
  std::string root_;
  std::vector<std::string> dirs_;
  std::vector<std::string> files_;
};

// Copies the bytes of a member that is no object into a file.
bool copy_bytes(oxl *member, const std::string &path) {
  oxl_size_type left = member->member_header != nullptr ? member->member_header->data_size : 0;
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    oxl_set_error(OXL_E_SYSCALL);
    return false;
  }
  bool ok = oxl_move_to(member, 0, SEEK_SET) == 0;
  std::vector<char> buf(64 * 1024);
  while (ok && left > 0) {
    std::size_t piece = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
    if (oxl_read_bytes(buf.data(), piece, member) != static_cast<file_ptr>(piece)) {
      if (oxl_last_error() != OXL_E_SYSCALL) oxl_set_error(OXL_E_TRUNCATED);
      ok = false;
    } else if (std::fwrite(buf.data(), 1, piece, f) != piece) {
      oxl_set_error(OXL_E_SYSCALL);
      ok = false;
    }
    left -= piece;
  }
  if (std::fclose(f) != 0 && ok) {
    oxl_set_error(OXL_E_SYSCALL);
    ok = false;
  }
  return ok;
}

// Copies an object member through the library into a file.
bool copy_object(oxl *member, const std::string &path, const driver_copy_options &options) {
  const char *target = options.output_target != nullptr ? options.output_target : member->xvec->name;
  oxl *ohandle = oxl_open_for_write(path.c_str(), target);
  if (ohandle == nullptr) return false;
  if (!oxl_make_format(ohandle, OXL_KIND_OBJECT) || !driver_copy_object(member, ohandle, options)) {
    oxl_error_type code = oxl_last_error();
    oxl_close_handle_no_write(ohandle);
    oxl_set_error(code);
    return false;
  }
  return oxl_close_handle(ohandle);
}

// "ARCHIVE(MEMBER)", the name under which a member's failure is reported.
std::string member_label(const oxl *archive, const oxl *member) {
  std::string label = archive->filename != nullptr ? archive->filename : "";
  label += '(';
  label += member->filename != nullptr ? member->filename : "";
  label += ')';
  return label;
}

}  // namespace

int driver_copy_archive(oxl *ihandle, const char *out, const driver_copy_options &options) {
  const bool thin = ihandle->state.is_thin_archive != 0;
  scratch_space scratch;
  if (!thin && !scratch.ok()) {
    driver_error(out, "cannot make a temporary directory");
    return 1;
  }

  // The copies, opened for reading in member order.
  oxl *head = nullptr;
  oxl **link = &head;
  auto close_copies = [&head]() {
    while (head != nullptr) {
      oxl *next = head->archive_next;
      oxl_close_handle_no_write(head);
      head = next;
    }
  };
  std::size_t index = 0;
  for (oxl *m = oxl_next_archive_member(ihandle, nullptr); m != nullptr; m = oxl_next_archive_member(ihandle, m)) {
    std::string path;
    if (thin) {
      path = m->filename;
    } else {
      path = scratch.member_path(index++, m->filename);
      bool copied = !path.empty() && (oxl_recognize_format(m, OXL_KIND_OBJECT) ? copy_object(m, path, options)
                                                                              : copy_bytes(m, path));
      if (!copied) {
        driver_library_error(member_label(ihandle, m).c_str());
        close_copies();
        return 1;
      }
    }
    oxl *copy = oxl_open_for_read(path.c_str(), nullptr);
    if (copy == nullptr) {
      driver_library_error(path.c_str());
      close_copies();
      return 1;
    }
    *link = copy;
    link = &copy->archive_next;
  }
  if (oxl_last_error() != OXL_E_END_OF_ARCHIVE && oxl_last_error() != OXL_E_NONE) {
    driver_library_error(ihandle->filename);
    close_copies();
    return 1;
  }

  driver_output_guard guard(out);
  const char *target = options.output_target != nullptr ? options.output_target : ihandle->xvec->name;
  oxl *ohandle = oxl_open_for_write(out, target);
  if (ohandle == nullptr || !oxl_make_format(ohandle, OXL_KIND_ARCHIVE)) {
    driver_library_error(out);
    if (ohandle != nullptr) oxl_close_handle_no_write(ohandle);
    close_copies();
    return 1;
  }
  ohandle->state.has_armap = ihandle->state.has_armap;
  ohandle->state.is_thin_archive = thin ? 1 : 0;
  oxl_set_archive_head(ohandle, head);
  if (!oxl_close_handle(ohandle)) {
    driver_library_error(out);
    return 1;
  }
  guard.keep();
  return 0;
}
