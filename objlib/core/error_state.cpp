// The thread's error code and its texts, the library initialiser and the
// optional lock hooks.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

namespace {

// Failures are recorded as a code per thread, which indexes this table when a text is wanted. An
// input error also needs a formatted text naming the file; the thread's state owns that text and
// frees it when the error is cleared or another is formatted. The lock hooks, by contrast, are
// shared by all threads and are installed once, as a pair.
constexpr const char *error_texts[] = {
    "no error",
    "system call error",
    "invalid oxl target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run arindex to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};
// A code added without a text stops the build here, but the order of the texts is not checked.
static_assert(sizeof(error_texts) / sizeof(error_texts[0]) == OXL_E_CODE_OUT_OF_RANGE + 1);

thread_local oxl_thread_error_state thread_state;

oxl_lock_fn unlock_callback;
void *lock_data;

void free_input_error_text() {
  std::free(thread_state.input_error_text);
  thread_state.input_error_text = nullptr;
}

}  // namespace

oxl_lock_fn _oxl_lock_hook;

oxl_thread_error_state &_oxl_thread_state() { return thread_state; }

oxl_error_type oxl_last_error() { return thread_state.code; }

void oxl_set_error(oxl_error_type code) {
  // An input error needs its text, so it is set through oxl_set_input_error instead.
  if (code >= OXL_E_INPUT_ERROR)
    OXL_INTERNAL_ERROR_AT("oxl", "void oxl_set_error(oxl_error_type)");
  thread_state.code = code;
}

void oxl_clear_thread_error() {
  thread_state.code = OXL_E_NONE;
  free_input_error_text();
}

// The previous text is freed before formatting, so no argument may point to it. The caller must
// not free the result.
char *oxl_format_thread_message(const char *format, ...) {
  free_input_error_text();
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  if (n < 0) {
    thread_state.code = OXL_E_OUT_OF_MEMORY;
    return nullptr;
  }
  thread_state.input_error_text = text;
  return text;
}

void oxl_set_input_error(oxl *handle, oxl_error_type code) {
  // Saved first, since clearing the old error calls free, which may change errno.
  int saved_errno = errno;
  oxl_clear_thread_error();
  if (code >= OXL_E_INPUT_ERROR)
    OXL_INTERNAL_ERROR_AT("oxl", "void oxl_set_input_error(oxl *, oxl_error_type)");
  const char *text = code == OXL_E_SYSCALL ? std::strerror(saved_errno) : error_texts[code];
  const char *name = handle != nullptr && handle->filename != nullptr ? handle->filename : "";
  // With "a.o" and OXL_E_TRUNCATED the text is "error reading a.o: file truncated". If formatting
  // fails, the out-of-memory code it set stays.
  if (oxl_format_thread_message("error reading %s: %s", name, text) != nullptr)
    thread_state.code = OXL_E_INPUT_ERROR;
}

const char *oxl_error_text(oxl_error_type code) {
  // errno is read now, not when the error was set, so calls in between can change the text.
  if (code == OXL_E_SYSCALL) return std::strerror(errno);
  if (code == OXL_E_INPUT_ERROR)
    return thread_state.input_error_text != nullptr ? thread_state.input_error_text
                                                    : error_texts[OXL_E_INPUT_ERROR];
  if (code > OXL_E_INPUT_ERROR) return error_texts[OXL_E_CODE_OUT_OF_RANGE];
  return error_texts[code];
}

void oxl_print_error_line(const char *prefix) {
  // Flushing stdout first keeps earlier output ahead of the error when both go to one place.
  std::fflush(stdout);
  const char *text = oxl_error_text(thread_state.code);
  if (prefix != nullptr && *prefix != '\0')
    std::fprintf(stderr, "%s: %s\n", prefix, text);
  else
    std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

int oxl_initialize() {
  oxl_clear_thread_error();
  oxl_install_message_handler(oxl_default_message_handler);
  oxl_install_assertion_handler(oxl_default_assertion_handler);
  return OXL_INIT_MAGIC;
}

bool oxl_install_lock_hooks(oxl_lock_fn lock, oxl_lock_fn unlock, void *data) {
  // A non-null unlock hook means a pair is already installed, so a second installation is refused.
  if (lock == nullptr || unlock == nullptr || unlock_callback != nullptr) {
    oxl_set_error(OXL_E_BAD_OPERATION);
    return false;
  }
  _oxl_lock_hook = lock;
  unlock_callback = unlock;
  lock_data = data;
  return true;
}

bool oxl_locking_enabled() { return _oxl_lock_hook != nullptr; }

// Without hooks this succeeds, so callers such as the file cache can take the lock
// unconditionally.
bool oxl_take_lock() { return _oxl_lock_hook == nullptr || _oxl_lock_hook(lock_data); }

bool oxl_release_lock() { return unlock_callback == nullptr || unlock_callback(lock_data); }
