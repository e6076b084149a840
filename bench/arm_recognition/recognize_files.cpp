// Opens each file named on the command line (or, with --archive, every
// member of each archive) and reports whether an ARM vector recognised it,
// with its machine.  Any message the library gives while doing so is a
// failure: real toolchain files must be read silently.
//
// Output, one line per object: "<status> <vector> <machine> <name>", where
// status is "ok" or "FAIL".  Exit status 1 when any object failed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oxl.h"
#include "tests/unit/core/message_capture.h"

namespace {

using oxltest::messages;

bool is_arm_vector(const char *name)
{
  return std::strncmp(name, "elf32-littlearm", 15) == 0 || std::strncmp(name, "elf32-bigarm", 12) == 0;
}

bool check_object(oxl *handle, const std::string &label)
{
  messages.clear();
  const bool recognised = oxl_recognize_format(handle, OXL_KIND_OBJECT);
  const char *vector = recognised ? handle->xvec->name : "-";
  const bool ok = recognised && is_arm_vector(vector) && oxl_handle_arch(handle) == OXL_ARCH_ARM
                  && messages.empty();
  std::printf("%s %s %s %s\n", ok ? "ok" : "FAIL", vector, recognised ? oxl_handle_arch_label(handle) : "-",
              label.c_str());
  for (const std::string &m : messages)
    std::printf("  message: %s\n", m.c_str());
  if (!recognised)
    std::printf("  error: %s\n", oxl_error_text(oxl_last_error()));
  return ok;
}

bool check_archive(const char *path)
{
  oxl *archive = oxl_open_for_read(path, nullptr);
  if (archive == nullptr || !oxl_recognize_format(archive, OXL_KIND_ARCHIVE)) {
    std::printf("FAIL - - %s\n  error: not an archive: %s\n", path, oxl_error_text(oxl_last_error()));
    if (archive != nullptr)
      oxl_close_handle(archive);
    return false;
  }
  bool ok = true;
  for (oxl *member = archive->xvec->open_next_member(archive, nullptr); member != nullptr;
       member = archive->xvec->open_next_member(archive, member))
    ok &= check_object(member, std::string(path) + "(" + member->filename + ")");
  oxl_close_handle(archive);
  return ok;
}

} // namespace

int main(int argc, char **argv)
{
  if (oxl_initialize() != OXL_INIT_MAGIC)
    return 2;
  oxl_install_message_handler(oxltest::capture_message);
  bool archives = false;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--archive") == 0) {
      archives = true;
      continue;
    }
    if (archives) {
      ok &= check_archive(argv[i]);
      continue;
    }
    oxl *handle = oxl_open_for_read(argv[i], nullptr);
    if (handle == nullptr) {
      std::printf("FAIL - - %s\n  error: %s\n", argv[i], oxl_error_text(oxl_last_error()));
      ok = false;
      continue;
    }
    ok &= check_object(handle, argv[i]);
    oxl_close_handle(handle);
  }
  return ok ? 0 : 1;
}
