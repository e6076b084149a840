// Questions about core files, each a guarded call of the handle's vector,
// and the generic test whether a core file came from a program.

#include <cstring>

#include "oxl.h"
#include "util/filenames.h"

// Each query checks the handle's kind before using its vector; on a mismatch it sets an error and
// returns null, zero or false, so the last error is needed to tell a refusal from an ordinary
// answer. The generic matcher compares the base name of the recorded command with that of the
// program, and answers true when it lacks evidence.
char *oxl_core_command_line(oxl *handle) {
  if (handle->state.kind != OXL_KIND_CORE) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return nullptr;
  }
  return handle->xvec->core_command_line(handle);
}

int oxl_core_signal_number(oxl *handle) {
  if (handle->state.kind != OXL_KIND_CORE) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return 0;
  }
  return handle->xvec->core_signal_number(handle);
}

int oxl_core_process_id(oxl *handle) {
  if (handle->state.kind != OXL_KIND_CORE) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return 0;
  }
  return handle->xvec->core_process_id(handle);
}

bool oxl_core_matches_program(oxl *core, oxl *program) {
  if (core->state.kind != OXL_KIND_CORE || program->state.kind != OXL_KIND_OBJECT) {
    oxl_set_error(OXL_E_WRONG_FORMAT);
    return false;
  }
  return core->xvec->core_matches_program(core, program);
}

bool _oxl_generic_core_matches_program(oxl *core, oxl *program) {
  if (core == nullptr || program == nullptr) return true;
  // Even this refusal answers true; only the error code records it.
  if (core->state.kind != OXL_KIND_CORE) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return true;
  }
  const char *command = core->xvec->core_command_line(core);
  if (command == nullptr || program->filename == nullptr) return true;
  // Only the text after the last slash counts: "/usr/bin/ls" and "./ls" both become "ls" and
  // match.
  const char *core_name = std::strrchr(command, '/');
  core_name = core_name != nullptr ? core_name + 1 : command;
  const char *prog_name = std::strrchr(program->filename, '/');
  prog_name = prog_name != nullptr ? prog_name + 1 : program->filename;
  return path_name_compare(core_name, prog_name) == 0;
}
