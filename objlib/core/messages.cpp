// The library's message reporter, its installable handlers, the holding of
// messages per target vector during format probes, and the assertion and
// internal-error reports.

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objlib/core/core_internal.h"
#include "oxl.h"

namespace {

// Routes each message given to _oxl_emit_message_v by the capture pointer in the thread state: to
// the installed handler when it is null, nowhere when it is OXL_CAPTURE_DROP, and otherwise into a
// list with one node per target vector. _oxl_begin_message_capture and _oxl_end_message_capture
// bracket a capture, and flush_captured_messages then prints or discards what was held. Assertion
// reports have their own handler, whose default feeds the same routing, while a fatal internal
// error writes straight to stderr and ends the process.
oxl_error_handler message_handler;
oxl_assertion_handler assertion_handler;
const char *prefix_name;

// Counts the terminator, so a held message keeps at most 1023 characters and the rest is cut off.
constexpr std::size_t CAPTURE_BUFFER = 1024;
constexpr int MAX_MESSAGES_PER_TARGET = 5;

int file_print(void *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vfprintf(static_cast<FILE *>(stream), format, ap);
  va_end(ap);
  return n;
}

// The output cursor of a fixed text buffer.
struct bounded_buffer {
  char *pos;
  std::int32_t left;
};

// vsnprintf returns the length the whole text would have had, so n can exceed the room: with left
// 10 and n 25, pos moves on 10, left becomes 0, and later pieces write nothing.
int bounded_buffer_print(void *stream, const char *format, ...) {
  auto *b = static_cast<bounded_buffer *>(stream);
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(b->pos, static_cast<std::size_t>(b->left), format, ap);
  va_end(ap);
  if (n < 0) return n;
  if (n > b->left) {
    b->pos += b->left;
    b->left = 0;
  } else {
    b->pos += n;
    b->left -= n;
  }
  return n;
}

// The text is formatted at once, because ap and what it refers to need not outlive the call.
void capture_message(oxl_message_capture *head, const char *format, va_list ap) {
  char text[CAPTURE_BUFFER];
  text[0] = '\0';
  bounded_buffer cursor{text, static_cast<std::int32_t>(sizeof text)};
  _oxl_doprnt(bounded_buffer_print, &cursor, format, ap);
  text[sizeof text - 1] = '\0';

  const oxl_target_ops *target = head->handle != nullptr ? head->handle->xvec : nullptr;
  oxl_message_capture *node = nullptr;
  // The first message claims the caller's own head node, so messages from a single vector need no
  // node from malloc.
  if (head->target == OXL_NO_TARGET_YET) {
    head->target = target;
    node = head;
  } else {
    oxl_message_capture *last = head;
    for (oxl_message_capture *n = head; n != nullptr; n = n->next) {
      last = n;
      if (n->target == target) {
        node = n;
        break;
      }
    }
    if (node == nullptr) {
      // New nodes go at the end, keeping vectors in the order they first reported. If malloc fails
      // the message is dropped and the list stays as it was.
      node = static_cast<oxl_message_capture *>(std::malloc(sizeof *node));
      if (node == nullptr) return;
      node->handle = head->handle;
      node->target = target;
      node->first = nullptr;
      node->next = nullptr;
      last->next = node;
    }
  }

  int held = 0;
  oxl_captured_message **tail = &node->first;
  while (*tail != nullptr) {
    held++;
    tail = &(*tail)->next;
  }
  // The first five messages of a vector are kept and later ones dropped.
  if (held >= MAX_MESSAGES_PER_TARGET) return;
  std::size_t len = std::strlen(text);
  // Record and text share one block, so free_list releases both with a single free.
  auto *m = static_cast<oxl_captured_message *>(std::malloc(sizeof(oxl_captured_message) + len + 1));
  if (m == nullptr) return;
  m->next = nullptr;
  std::memcpy(oxl_captured_message_text(m), text, len + 1);
  *tail = m;
}

bool same_messages(oxl_captured_message *a, oxl_captured_message *b) {
  while (a != nullptr && b != nullptr) {
    if (std::strcmp(oxl_captured_message_text(a), oxl_captured_message_text(b)) != 0)
      return false;
    a = a->next;
    b = b->next;
  }
  return a == nullptr && b == nullptr;
}

void emit_list(oxl_captured_message *m) {
  // The text is already formatted; passing it through "%s" keeps a percent sign in it from being
  // read as a conversion.
  for (; m != nullptr; m = m->next) _oxl_emit_message("%s", oxl_captured_message_text(m));
}

void free_list(oxl_captured_message *m) {
  while (m != nullptr) {
    oxl_captured_message *next = m->next;
    std::free(m);
    m = next;
  }
}

}  // namespace

void _oxl_emit_message_v(const char *format, va_list ap) {
  oxl_message_capture *capture = _oxl_thread_state().capture;
  if (capture == OXL_CAPTURE_DROP) return;
  if (capture == nullptr) {
    (message_handler != nullptr ? message_handler : oxl_default_message_handler)(format, ap);
    return;
  }
  capture_message(capture, format, ap);
}

void _oxl_emit_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  _oxl_emit_message_v(format, ap);
  va_end(ap);
}

// Installing null brings back the default handler. The result may be null too, and can be passed
// back in to restore the earlier state.
oxl_error_handler oxl_install_message_handler(oxl_error_handler handler) {
  oxl_error_handler previous = message_handler;
  message_handler = handler;
  return previous;
}

oxl_assertion_handler oxl_install_assertion_handler(oxl_assertion_handler handler) {
  oxl_assertion_handler previous = assertion_handler;
  assertion_handler = handler;
  return previous;
}

// Only the pointer is kept, so the string must stay valid while messages can be printed.
void oxl_set_message_prefix_name(const char *name) { prefix_name = name; }

const char *oxl_message_prefix_name() { return prefix_name != nullptr ? prefix_name : "OXL"; }

void oxl_print_prefixed_message(oxl_print_callback callback, void *stream, const char *format,
                                va_list ap) {
  callback(stream, "%s: ", oxl_message_prefix_name());
  _oxl_doprnt(callback, stream, format, ap);
}

void oxl_default_message_handler(const char *format, va_list ap) {
  // Pending standard output goes first, so the message appears after it when both streams share a
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", oxl_message_prefix_name());
  _oxl_doprnt(file_print, stderr, format, ap);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void oxl_default_assertion_handler(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  _oxl_emit_message_v(format, ap);
  va_end(ap);
}

// A capture begun inside another drops its messages and leaves its own head untouched. Pass the
// result to _oxl_end_message_capture, innermost capture first.
oxl_message_capture *_oxl_begin_message_capture(oxl_message_capture *head) {
  oxl_thread_error_state &ts = _oxl_thread_state();
  oxl_message_capture *previous = ts.capture;
  ts.capture = previous == nullptr ? head : OXL_CAPTURE_DROP;
  return previous;
}

void _oxl_end_message_capture(oxl_message_capture *previous) {
  _oxl_thread_state().capture = previous;
}

// Without a target, messages are printed once if every node holds the same texts in the same
// order, and not at all otherwise. Printing uses the normal routing, so the capture must have
// ended for the handler to see them.
void flush_captured_messages(oxl_message_capture *list, const oxl_target_ops *target) {
  if (list == nullptr) return;
  if (target == OXL_NO_TARGET_YET) {
    bool all_same = true;
    for (oxl_message_capture *n = list->next; n != nullptr; n = n->next)
      if (!same_messages(list->first, n->first)) all_same = false;
    if (all_same) emit_list(list->first);
  } else {
    for (oxl_message_capture *n = list; n != nullptr; n = n->next)
      if (n->target == target) {
        emit_list(n->first);
        break;
      }
  }
  // The head node is the caller's and only loses its messages; the nodes after it came from malloc
  // and are freed.
  free_list(list->first);
  list->first = nullptr;
  oxl_message_capture *n = list->next;
  while (n != nullptr) {
    oxl_message_capture *next = n->next;
    free_list(n->first);
    std::free(n);
    n = next;
  }
  list->next = nullptr;
}

void _oxl_report_assertion(const char *file, int line) {
  (assertion_handler != nullptr ? assertion_handler : oxl_default_assertion_handler)(
      "OXL %s assertion fail %s:%d", OXL_RELEASE_TEXT, file, line);
}

void _oxl_fatal_internal_error(const char *file, int line, const char *function) {
  // _exit does not flush stdio buffers, so standard output is flushed by hand.
  std::fflush(stdout);
  if (function != nullptr)
    std::fprintf(stderr, "%s: OXL %s internal error, aborting at %s:%d in %s\n",
                 oxl_message_prefix_name(), OXL_RELEASE_TEXT, file, line, function);
  else
    std::fprintf(stderr, "%s: OXL %s internal error, aborting at %s:%d\n",
                 oxl_message_prefix_name(), OXL_RELEASE_TEXT, file, line);
  std::fputs("Please report this bug.\n", stderr);
  _exit(1);
}
