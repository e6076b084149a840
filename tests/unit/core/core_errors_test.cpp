// Error codes and texts, the printf engine with its %pA and %pB
// directives, message capture during probes, and the lock hooks.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/message_capture.h"
#include "objlib/elf/elf_records.h"
#include "objlib/core/target_template.h"
#include "oxl.h"

namespace {

// Runs the arguments through the library's own engine, which hands its output piece by piece to
// the append callback, so a test can compare the complete text in one string.
std::string doprnt(const char *format, ...) {
  std::string out;
  va_list ap;
  va_start(ap, format);
  _oxl_doprnt(oxltest::append_message_text, &out, format, ap);
  va_end(ap);
  return out;
}

// Messages that reach the handler, formatted with the library's engine.
std::string handled;
// A message handler gets no context pointer, so the text goes to the file-level string. The
// newline added after each message keeps the boundaries visible: two messages "a" and "b" read as
// "a\nb\n".
void collecting_handler(const char *format, va_list ap) {
  _oxl_doprnt(oxltest::append_message_text, &handled, format, ap);
  handled += '\n';
}

// Installing returns the handler that was there before, and the destructor puts it back even when
// a failed ASSERT leaves the test early. The collected text is cleared just once, on entry, so a
// test that loops has to clear it again itself.
struct handler_scope {
  oxl_error_handler previous;
  handler_scope() : previous(oxl_install_message_handler(collecting_handler)) { handled.clear(); }
  ~handler_scope() { oxl_install_message_handler(previous); }
};

constexpr oxl_target_ops make_elf_like() {
  return oxl_make_inert_target("test-elf", OXL_FLAVOUR_ELF, OXL_ENDIAN_LITTLE, 0, 0, '/', 15, 1,
                               nullptr);
}
// Handles keep a pointer to this object and captured messages are sorted by that pointer, so it
// needs static storage and an address of its own.
constexpr oxl_target_ops elf_like_vec = make_elf_like();

constexpr oxl_target_ops make_srec_like() {
  // Only the flavour differs from the ELF-like target. The name stays the same, so tests tell the
  // two apart by address and by flavour.
  oxl_target_ops t = make_elf_like();
  t.flavour = OXL_FLAVOUR_SREC;
  return t;
}
constexpr oxl_target_ops srec_like_vec = make_srec_like();

struct handle_deleter {
  void operator()(oxl *handle) const { _oxl_handle_destroy(handle); }
};
using handle_ptr = std::unique_ptr<oxl, handle_deleter>;

handle_ptr named_handle(const char *name, const oxl_target_ops *vec = &elf_like_vec) {
  handle_ptr h(_oxl_handle_create());
  h->xvec = vec;
  // Stores the pointer itself, so the name has to outlive the handle; the callers pass string
  // literals.
  h->filename = name;
  return h;
}

}  // namespace

TEST(CoreErrors, TextsOfCodes) {
  struct row {
    oxl_error_type code;
    const char *text;
  } rows[] = {
      {OXL_E_NONE, "no error"},
      {OXL_E_BAD_TARGET, "invalid oxl target"},
      {OXL_E_WRONG_FORMAT, "file in wrong format"},
      {OXL_E_NO_ARCHIVE_INDEX, "archive has no index; run arindex to add one"},
      {OXL_E_UNRECOGNIZED, "file format not recognized"},
      {OXL_E_AMBIGUOUS, "file format is ambiguous"},
      {OXL_E_UNSUPPORTED, "sorry, cannot handle this file"},
      {static_cast<oxl_error_type>(57), "#<invalid error code>"},
  };
  for (const row &r : rows) EXPECT_STREQ(oxl_error_text(r.code), r.text) << r.code;
  // The system-error code has no fixed text but takes that of the current errno. It is set after
  // the loop, right before the lookup, so that no earlier call can change it.
  errno = ENOENT;
  EXPECT_STREQ(oxl_error_text(OXL_E_SYSCALL), std::strerror(ENOENT));
}

TEST(CoreErrors, InputErrorNamesTheFile) {
  handle_ptr h = named_handle("a.o");
  // Two codes are involved: the last error becomes the general input-error code, while the
  // truncation code and the handle supply the details of its text.
  oxl_set_input_error(h.get(), OXL_E_TRUNCATED);
  EXPECT_EQ(oxl_last_error(), OXL_E_INPUT_ERROR);
  EXPECT_STREQ(oxl_error_text(OXL_E_INPUT_ERROR), "error reading a.o: file truncated");
  oxl_clear_thread_error();
  EXPECT_EQ(oxl_last_error(), OXL_E_NONE);
}

TEST(CoreErrorsDeathTest, SettingInputErrorCodeDirectlyIsInternalError) {
  // The statement runs in a child process, because the internal error ends the process with status
  // 1. The expected text is a regular expression, so literal parentheses are escaped and the
  // source line number is matched by [0-9]+.
  EXPECT_EXIT(oxl_set_error(OXL_E_INPUT_ERROR), testing::ExitedWithCode(1),
              "OXL: OXL \\(Kov Marlwood\\) 2.44 internal error, aborting at oxl:[0-9]+ in void "
              "oxl_set_error\\(oxl_error_type\\)\nPlease report this bug.");
}

TEST(CoreErrors, InitializeReturnsMagic) { EXPECT_EQ(oxl_initialize(), 272); }

TEST(CoreDoprnt, OrdinaryAndPositionalDirectives) {
  EXPECT_EQ(doprnt("plain %d %s %x%%", 42, "str", 255u), "plain 42 str ff%");
  // The arguments can be taken from the va_list only in the order passed, the int 7 and then the
  // string, although the format prints them the other way round.
  EXPECT_EQ(doprnt("%2$s then %1$d", 7, "x"), "x then 7");
  // A negative star width counts by its size alone: -5 pads the 3 to five columns on the left.
  // Left alignment comes from the '-' flag, as in the next case.
  EXPECT_EQ(doprnt("[%*d]", -5, 3), "[    3]");
  EXPECT_EQ(doprnt("[%-*d]", 4, 3), "[3   ]");
  EXPECT_EQ(doprnt("%ld %lu %#lx", -3L, 9UL, 0x1fUL), "-3 9 0x1f");
  EXPECT_EQ(doprnt("%.2f %c", 1.5, 'z'), "1.50 z");
  // The h modifier narrows the value to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(doprnt("%hd", 70000), "4464");
}

TEST(CoreDoprnt, HandleDirective) {
  handle_ptr archive = named_handle("lib.a");
  handle_ptr member = named_handle("b.o");
  // The link is a plain pointer. The archive is declared first and therefore destroyed last, so
  // the link stays valid for the member's whole life.
  member->my_archive = archive.get();
  EXPECT_EQ(doprnt("%pB: x", member.get()), "lib.a(b.o): x");
  // Members of a thin archive are files of their own, so the name is printed without the archive
  // around it.
  archive->state.is_thin_archive = 1;
  EXPECT_EQ(doprnt("%pB", member.get()), "b.o");
  EXPECT_EQ(doprnt("%pB", archive.get()), "lib.a");
}

TEST(CoreDoprnt, SectionDirectiveShowsGroup) {
  handle_ptr h = named_handle("g.o");
  asection *member = oxl_make_new_section(h.get(), ".text.f");
  asection *group = oxl_make_new_section_with_flags(h.get(), ".group", SEC_IS_GROUP);
  asection *plain = oxl_make_new_section(h.get(), ".data");
  ASSERT_NE(member, nullptr);
  // The ELF section data of a group's members: the group's name and the
  // next member of the group.
  elf_section_private member_data{}, group_data{};
  // The two records form a ring, from member to group and back to member. Both carry the key "f",
  // so only the SEC_IS_GROUP flag can explain why the group section prints without it.
  member_data.group_key = "f";
  member_data.next_group_member = group;
  group_data.group_key = "f";
  group_data.next_group_member = member;
  member->format_data = &member_data;
  group->format_data = &group_data;
  EXPECT_EQ(doprnt("%pA", member), ".text.f[f]");
  EXPECT_EQ(doprnt("%pA", group), ".group");
  EXPECT_EQ(doprnt("%pA", plain), ".data");
  // Only ELF sections carry groups.
  handle_ptr other = named_handle("s.o", &srec_like_vec);
  asection *foreign = oxl_make_new_section(other.get(), ".text.f");
  // The same record hangs on a section whose owner has the S-record flavour. The name comes out
  // bare, which shows that the owner's flavour decides and not the mere presence of format data.
  foreign->format_data = &member_data;
  EXPECT_EQ(doprnt("%pA", foreign), ".text.f");
}

TEST(CoreDoprntDeathTest, NullHandleIsInternalError) {
  // The cast gives the variadic argument a real pointer type, which a bare nullptr macro or zero
  // would not guarantee.
  EXPECT_EXIT(doprnt("%pB", static_cast<oxl *>(nullptr)), testing::ExitedWithCode(1),
              "internal error");
}

TEST(CoreMessages, DefaultHandlerPrefix) {
  oxl_initialize();
  // A null name selects the default prefix "OXL". The setting outlives the test, so it is put back
  // at the end as well.
  oxl_set_message_prefix_name(nullptr);
  testing::internal::CaptureStderr();
  _oxl_emit_message("warning: %s", "thing");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "OXL: warning: thing\n");
  oxl_set_message_prefix_name("size");
  testing::internal::CaptureStderr();
  _oxl_emit_message("%d", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "size: 5\n");
  oxl_set_message_prefix_name(nullptr);
}

TEST(CoreMessages, CaptureHoldsFiveMessagesPerTargetCutAt1023) {
  handler_scope scope;
  handle_ptr h = named_handle("c.o");
  oxl_message_capture head{h.get(), OXL_NO_TARGET_YET, nullptr, nullptr};
  oxl_message_capture *previous = _oxl_begin_message_capture(&head);
  // Seven messages are emitted under one target, but just the first five, 0 to 4, are kept; the
  // other two are dropped.
  for (int i = 0; i < 7; i++) _oxl_emit_message("message %d", i);
  std::string long_text(2000, 'x');
  // Changing the handle's target sends the next message to a second list, linked from the head,
  // with its own room for five. The full first list therefore does not block it.
  h->xvec = &srec_like_vec;
  _oxl_emit_message("%s", long_text.c_str());
  // Nothing reaches the handler while the capture is active; the messages wait in the lists until
  // the flush.
  EXPECT_EQ(handled, "");
  _oxl_end_message_capture(previous);

  int held = 0;
  for (oxl_captured_message *m = head.first; m != nullptr; m = m->next) held++;
  EXPECT_EQ(held, 5);
  ASSERT_NE(head.next, nullptr);
  EXPECT_EQ(head.next->target, &srec_like_vec);
  EXPECT_EQ(std::strlen(oxl_captured_message_text(head.next->first)), 1023u);

  // Shows the messages of the named target and empties both lists. The long text held for the
  // other target is discarded, so it does not appear in the handled output.
  flush_captured_messages(&head, &elf_like_vec);
  EXPECT_EQ(handled, "message 0\nmessage 1\nmessage 2\nmessage 3\nmessage 4\n");
  EXPECT_EQ(head.first, nullptr);
  EXPECT_EQ(head.next, nullptr);
}

TEST(CoreMessages, FailedProbeShowsMessagesOnlyWhenAllAgree) {
  handler_scope scope;
  handle_ptr h = named_handle("d.o");
  // Each round plays a probe that tries two targets. When both leave the same message it is shown
  // once, not twice; when they differ nothing is shown.
  for (bool agree : {true, false}) {
    handled.clear();
    oxl_message_capture head{h.get(), OXL_NO_TARGET_YET, nullptr, nullptr};
    oxl_message_capture *previous = _oxl_begin_message_capture(&head);
    h->xvec = &elf_like_vec;
    _oxl_emit_message("bad header");
    h->xvec = &srec_like_vec;
    _oxl_emit_message(agree ? "bad header" : "other");
    _oxl_end_message_capture(previous);
    flush_captured_messages(&head, OXL_NO_TARGET_YET);
    EXPECT_EQ(handled, agree ? "bad header\n" : "");
  }
}

TEST(CoreMessages, NestedCaptureDropsMessages) {
  handler_scope scope;
  handle_ptr h = named_handle("e.o");
  oxl_message_capture outer{h.get(), OXL_NO_TARGET_YET, nullptr, nullptr};
  oxl_message_capture inner{h.get(), OXL_NO_TARGET_YET, nullptr, nullptr};
  oxl_message_capture *p1 = _oxl_begin_message_capture(&outer);
  // Starting a second capture on the same handle suspends the outer one, and its return value is
  // what the end call needs to bring the outer one back. The two must end in reverse order.
  oxl_message_capture *p2 = _oxl_begin_message_capture(&inner);
  _oxl_emit_message("inner");
  _oxl_end_message_capture(p2);
  _oxl_emit_message("outer");
  _oxl_end_message_capture(p1);
  // The inner message is in neither list, so it was dropped and not passed outward.
  EXPECT_EQ(inner.first, nullptr);
  ASSERT_NE(outer.first, nullptr);
  EXPECT_STREQ(oxl_captured_message_text(outer.first), "outer");
  flush_captured_messages(&outer, OXL_NO_TARGET_YET);
  EXPECT_EQ(handled, "outer\n");
}

TEST(CoreMessages, AssertionReportContinues) {
  handler_scope scope;
  oxl_install_assertion_handler(oxl_default_assertion_handler);
  // The call returns and its report goes through the installed message handler, which is why the
  // scope can collect it.
  _oxl_report_assertion("format", 12);
  EXPECT_EQ(handled, "OXL (Kov Marlwood) 2.44 assertion fail format:12\n");
}

// Once installed, the hooks are taken and given back in pairs, by every
// section made too (whose path skips them while none are installed).
TEST(CoreLocks, SecondInstallFailsAndFirstStays) {
  // Static counters can be used by lambdas without a capture, which the conversion to plain
  // function pointers requires. They also stay valid after the test, as the hooks remain
  // installed.
  static int locks = 0;
  static int unlocks = 0;
  auto lock = [](void *) {
    locks++;
    return true;
  };
  auto unlock = [](void *) {
    unlocks++;
    return true;
  };
  auto other = [](void *) { return false; };
  // A lock without an unlock is refused and leaves nothing installed, or the valid pair two lines
  // below would fail as a second install.
  EXPECT_FALSE(oxl_install_lock_hooks(lock, nullptr, nullptr));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  ASSERT_TRUE(oxl_install_lock_hooks(lock, unlock, nullptr));
  // The rejected hooks return false, so had they replaced the first pair, taking the lock below
  // would fail.
  EXPECT_FALSE(oxl_install_lock_hooks(other, other, nullptr));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  EXPECT_TRUE(oxl_locking_enabled());
  EXPECT_TRUE(oxl_take_lock());
  EXPECT_EQ(locks, 1);
  EXPECT_TRUE(oxl_release_lock());
  EXPECT_EQ(unlocks, 1);

  std::string path = testing::TempDir() + "/oxl_core_locks_" + std::to_string(getpid()) + ".o";
  oxl *out = oxl_open_for_write(path.c_str(), "elf32-little");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(oxl_make_format(out, OXL_KIND_OBJECT));
  // Opening the file and setting its format may take the lock too, so the count starts here. Each
  // new section must then add at least one.
  const int before = locks;
  ASSERT_NE(oxl_make_section_always(out, ".one"), nullptr);
  ASSERT_NE(oxl_make_section_always(out, ".two"), nullptr);
  EXPECT_GE(locks, before + 2);
  EXPECT_EQ(unlocks, locks);
  oxl_close_handle_no_write(out);
  std::remove(path.c_str());
  EXPECT_EQ(unlocks, locks);
}

TEST(CoreErrors, PrintErrorLine) {
  oxl_set_error(OXL_E_UNRECOGNIZED);
  // Three calls print the same error, so printing does not clear it. An empty prefix and a null
  // one both drop the colon as well.
  testing::internal::CaptureStderr();
  oxl_print_error_line("size");
  oxl_print_error_line("");
  oxl_print_error_line(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "size: file format not recognized\nfile format not recognized\n"
            "file format not recognized\n");
}
