// Format detection over an injected registry of test vectors whose probes
// answer as each case needs, and over the real registry.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/message_capture.h"
#include "objlib/core/target_template.h"
#include "oxl.h"
#include "oxl_targets.h"

namespace {

// The script for one vector's probe: a test fills it in before detection, test_probe acts on it,
// and calls is read back afterwards. The defaults describe a probe that takes nothing, says
// nothing and refuses the file with OXL_E_WRONG_FORMAT.
struct behaviour {
  bool match = false;
  // Counts down on each call while above zero; at zero the probe refuses even with match set. With
  // 1, the first probe matches and a second one fails.
  int matches_left = -1;        // -1: always
  const char *message = nullptr;
  oxl_error_type leave_code = OXL_E_NONE;
  bool armap = false;
  int sections = 0;
  bool takes_memory = false;  // the probe takes a small and a big block of the handle's memory, filled
  int calls = 0;
};

// Global because a probe is a plain function that receives only the handle; the vector's address
// is the key. Looking up a vector that was not set up adds a default entry, so calls reads as 0
// for a vector that was never probed.
std::map<const oxl_target_ops *, behaviour> behaviours;
std::vector<std::string> cleanups;

// Each matching probe leaves its vector's name as the private data, so that
// a cleanup shows whose state it undid.
void note_cleanup(oxl *handle) { cleanups.push_back(static_cast<const char *>(handle->format_data)); }

// Speaks, makes sections and takes memory before it decides, so a refusing probe leaves just as
// much behind as a matching one and detection has to undo it.
oxl_cleanup test_probe(oxl *handle) {
  behaviour &b = behaviours[handle->xvec];
  b.calls++;
  if (b.message != nullptr) _oxl_emit_message("%s", b.message);
  // With takes_memory the sections carry the vector's name, so a test can tell whose sections the
  // handle ended up with. All of one probe's sections share one name, which calls for the variant
  // that always makes a new section.
  for (int i = 0; i < b.sections; i++) oxl_make_section_always(handle, b.takes_memory ? handle->xvec->name : ".probe");
  if (b.takes_memory)
    for (oxl_size_type size : {oxl_size_type{500}, oxl_size_type{3000}})
      if (void *block = oxl_handle_alloc(handle, size)) std::memset(block, 0x5a, size);
  // The error code is set even when the probe goes on to match, so a stale code can be left next
  // to a success.
  if (b.leave_code != OXL_E_NONE) oxl_set_error(b.leave_code);
  bool matched = b.match && b.matches_left != 0;
  if (b.matches_left > 0) b.matches_left--;
  // A null return means refusal; a match returns the cleanup that discards its state.
  if (!matched) {
    if (b.leave_code == OXL_E_NONE) oxl_set_error(OXL_E_WRONG_FORMAT);
    return nullptr;
  }
  handle->state.has_armap = b.armap;
  handle->format_data = const_cast<char *>(handle->xvec->name);
  return note_cleanup;
}

// One probe serves both objects and archives, so the same script can be run for either kind.
constexpr oxl_target_ops test_vector(const char *name, std::uint8_t priority) {
  oxl_target_ops t = oxl_make_inert_target(name, OXL_FLAVOUR_ELF, OXL_ENDIAN_LITTLE, 0xff, 0xff,
                                           '/', 15, priority, nullptr);
  t.probe_format[OXL_KIND_OBJECT] = test_probe;
  t.probe_format[OXL_KIND_ARCHIVE] = test_probe;
  return t;
}

// The lower priority number wins: t-a beats t-c, while t-a and t-a2 tie, as do t-d and t-e.
constexpr oxl_target_ops vec_a = test_vector("t-a", 1);
constexpr oxl_target_ops vec_a2 = test_vector("t-a2", 1);
constexpr oxl_target_ops vec_c = test_vector("t-c", 2);
constexpr oxl_target_ops vec_d = test_vector("t-d", 3);
constexpr oxl_target_ops vec_e = test_vector("t-e", 3);
constexpr oxl_target_ops vec_binary = test_vector("binary", 255);

std::string handled;
// Ends each message with a newline, so comparing the whole text also shows how many messages came
// through.
void collecting_handler(const char *format, va_list ap) {
  _oxl_doprnt(oxltest::append_message_text, &handled, format, ap);
  handled += '\n';
}

class Detect : public testing::Test {
 protected:
  const oxl_target_ops *saved_default = nullptr;
  oxl_error_handler saved_handler = nullptr;
  char path[64] = "/tmp/core_detect_XXXXXX";
  std::vector<const oxl_target_ops *> registry;

  // The default target and the message handler are global to the process, so both are saved here
  // and put back in TearDown. t-d becomes the default, but matters only in tests that register it.
  void SetUp() override {
    behaviours.clear();
    cleanups.clear();
    handled.clear();
    saved_default = oxl_default_target;
    oxl_default_target = &vec_d;
    saved_handler = oxl_install_message_handler(collecting_handler);
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "some bytes of a file\n", 21), 21);
    close(fd);
  }
  void TearDown() override {
    // Null brings the built-in registry back. The injected one lives in this fixture's vector, so
    // the pointer must not outlast it.
    _oxl_set_probe_registry(nullptr);
    oxl_default_target = saved_default;
    oxl_install_message_handler(saved_handler);
    unlink(path);
  }
  // The list ends with null, and the pointer is handed over only after the last push_back, which
  // may move the storage. The registry stays in force until the next call, also across
  // behaviours.clear().
  void use(std::initializer_list<const oxl_target_ops *> vecs) {
    registry.assign(vecs);
    registry.push_back(nullptr);
    _oxl_set_probe_registry(registry.data());
  }
  // Opening as "default" leaves the vector to be detected; tests of an explicit target change the
  // handle afterwards. The caller closes the handle.
  oxl *open() {
    oxl *handle = oxl_open_for_read(path, "default");
    EXPECT_NE(handle, nullptr);
    return handle;
  }
};

// t-a is tried first and has the better priority, 1 against 3, yet the default takes over as soon
// as it matches, and t-c, which comes after it, is never probed.
TEST_F(Detect, DefaultVectorWinsAtOnce) {
  use({&vec_a, &vec_d, &vec_c});
  behaviours[&vec_a].match = true;
  behaviours[&vec_d].match = true;
  behaviours[&vec_c].match = true;
  oxl *handle = open();
  EXPECT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(handle->xvec, &vec_d);
  EXPECT_EQ(behaviours[&vec_c].calls, 0);
  // The earlier match's state was discarded through its cleanup.
  EXPECT_EQ(cleanups, std::vector<std::string>{"t-a"});
  EXPECT_EQ(oxl_handle_kind(handle), OXL_KIND_OBJECT);
  oxl_close_handle(handle);
}

TEST_F(Detect, BestPriorityWins) {
  // The worse vector comes first, so winning by order would give t-c. The default t-d is
  // registered but refuses, so it plays no part.
  use({&vec_c, &vec_a, &vec_d});
  behaviours[&vec_c].match = true;
  behaviours[&vec_a].match = true;
  oxl *handle = open();
  EXPECT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(handle->xvec, &vec_a);
  oxl_close_handle(handle);
}

TEST_F(Detect, TiesAndTheCandidateList) {
  // t-a and t-a2 tie in every row; with_worse adds a match by t-c at priority 2. The tie is
  // settled, for the first of the two, only when there is a worse match and the caller also asked
  // for the list. The other rows end as ambiguous.
  struct row {
    bool with_worse;
    bool with_list;
    bool ok;
    const oxl_target_ops *winner;
  } rows[] = {
      {false, false, false, nullptr},
      {false, true, false, nullptr},
      {true, false, false, nullptr},
      {true, true, true, &vec_a},
  };
  for (const row &r : rows) {
    behaviours.clear();
    use({&vec_c, &vec_a, &vec_a2, &vec_d});
    behaviours[&vec_a].match = true;
    behaviours[&vec_a2].match = true;
    behaviours[&vec_c].match = r.with_worse;
    oxl *handle = open();
    char **list = nullptr;
    bool ok = oxl_recognize_format_listing(handle, OXL_KIND_OBJECT, r.with_list ? &list : nullptr);
    EXPECT_EQ(ok, r.ok) << r.with_worse << r.with_list;
    if (ok) {
      EXPECT_EQ(handle->xvec, r.winner);
      // A successful call leaves no list to free; an ambiguous one hands out a null-ended array
      // that is freed as one block.
      EXPECT_EQ(list, nullptr);
    } else {
      EXPECT_EQ(oxl_last_error(), OXL_E_AMBIGUOUS);
      EXPECT_EQ(oxl_handle_kind(handle), OXL_KIND_UNKNOWN);
      if (r.with_list) {
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list[0], "t-a");
        EXPECT_STREQ(list[1], "t-a2");
        EXPECT_EQ(list[2], nullptr);
        std::free(list);
      }
    }
    oxl_close_handle(handle);
  }
}

TEST_F(Detect, NothingMatches) {
  use({&vec_a, &vec_c});
  oxl *handle = open();
  // A junk pointer to start with, so that the null below proves the call resets it even when there
  // are no candidates.
  char **list = reinterpret_cast<char **>(1);
  EXPECT_FALSE(oxl_recognize_format_listing(handle, OXL_KIND_OBJECT, &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(oxl_last_error(), OXL_E_UNRECOGNIZED);
  oxl_close_handle(handle);
}

// Each try makes its sections in a table of its own in the handle's
// memory, and what a try took is given back before the next: the winner's
// sections are whole and found by name after later tries took and filled
// memory, whether the winner's state was kept from its try (the first
// match) or it was tried again (a better match after a worse one), and
// after the handle takes more memory; a handle no try matched makes
// sections in the table it is left with.
TEST_F(Detect, WinnersSectionsOutliveTheTriesAfterThem) {
  // In the first row t-a matches first and its state is kept while t-e and t-c run. In the second,
  // t-c matches first, so t-a has to be probed again to win. In the third nothing matches. t-e
  // refuses each time but still takes memory between and after the matches.
  struct row {
    std::vector<const oxl_target_ops *> order;
    const oxl_target_ops *winner;
    int sections;
  } rows[] = {
      {{&vec_a, &vec_e, &vec_c, &vec_e}, &vec_a, 3},
      {{&vec_c, &vec_e, &vec_a, &vec_e}, &vec_a, 3},
      {{&vec_e, &vec_e}, nullptr, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.order.size());
    behaviours.clear();
    registry.assign(r.order.begin(), r.order.end());
    registry.push_back(nullptr);
    _oxl_set_probe_registry(registry.data());
    // The three section counts differ, so sections left over from another try would change the
    // totals below.
    behaviours[&vec_a] = {.match = true, .sections = 3, .takes_memory = true};
    behaviours[&vec_c] = {.match = true, .sections = 5, .takes_memory = true};
    behaviours[&vec_e] = {.sections = 4, .takes_memory = true};
    oxl *handle = open();
    EXPECT_EQ(oxl_recognize_format(handle, OXL_KIND_OBJECT), r.winner != nullptr);
    // The second round repeats the checks after 20000 more bytes were taken and filled with 0xa5.
    // If the winner's sections lay in memory already given back, that fill could overwrite them.
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      if (r.winner == nullptr) break;
      EXPECT_EQ(handle->xvec, r.winner);
      ASSERT_EQ(handle->section_count, static_cast<unsigned>(r.sections));
      int listed = 0;
      for (asection *s = handle->sections; s != nullptr; s = s->next, listed++) {
        EXPECT_STREQ(s->name, r.winner->name);
        EXPECT_EQ(s->owner, handle);
      }
      EXPECT_EQ(listed, r.sections);
      // The list and the lookup by name are separate structures, so each is counted: one may be
      // whole while the other still points at a discarded try.
      int found = 0;
      for (asection *s = oxl_find_section(handle, r.winner->name); s != nullptr;
           s = oxl_find_next_section_named(handle, s))
        found++;
      EXPECT_EQ(found, r.sections);
      void *more = oxl_handle_alloc(handle, 20000);
      ASSERT_NE(more, nullptr);
      std::memset(more, 0xa5, 20000);
    }
    if (r.winner == nullptr) {
      EXPECT_EQ(handle->sections, nullptr);
      ASSERT_NE(oxl_make_section_always(handle, ".made"), nullptr);
      EXPECT_NE(oxl_find_section(handle, ".made"), nullptr);
    }
    oxl_close_handle(handle);
  }
}

TEST_F(Detect, FailedDetectionGivesSectionIdsBack) {
  use({&vec_a, &vec_c});
  behaviours[&vec_a].sections = 3;
  behaviours[&vec_c].sections = 2;
  oxl *handle = open();
  // The counter is global, so the test compares it with its value before detection. The two tries
  // use 3 + 2 ids, and all five must be returned.
  std::uint32_t id = _oxl_section_id;
  EXPECT_FALSE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(_oxl_section_id, id);
  EXPECT_EQ(handle->section_count, 0u);
  EXPECT_EQ(handle->sections, nullptr);
  oxl_close_handle(handle);
}

TEST_F(Detect, WinnerKeepsItsSections) {
  use({&vec_a, &vec_c});
  behaviours[&vec_a].sections = 2;
  behaviours[&vec_a].match = true;
  behaviours[&vec_c].sections = 3;
  oxl *handle = open();
  std::uint32_t id = _oxl_section_id;
  ASSERT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(handle->section_count, 2u);
  // The first kept section has the first free id, and the counter ends two above it: the three ids
  // that t-c used after the match were returned.
  EXPECT_EQ(handle->sections->id, id);
  EXPECT_EQ(_oxl_section_id, id + 2);
  oxl_close_handle(handle);
}

TEST_F(Detect, MessagesOnlyFromTheWinner) {
  // Both probes speak, and the one that refuses speaks first; its message must be held back until
  // the result is known, then dropped.
  use({&vec_c, &vec_a});
  behaviours[&vec_c].message = "c complains";
  behaviours[&vec_a].message = "a warns";
  behaviours[&vec_a].match = true;
  oxl *handle = open();
  EXPECT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(handled, "a warns\n");
  oxl_close_handle(handle);
}

// When no vector matches, a message that every probe gave is shown once, not once per probe. If
// the texts differ, none is shown.
TEST_F(Detect, FailureShowsMessagesWhenAllSpokeAlike) {
  for (bool alike : {true, false}) {
    handled.clear();
    behaviours.clear();
    use({&vec_c, &vec_a});
    behaviours[&vec_c].message = "truncated header";
    behaviours[&vec_a].message = alike ? "truncated header" : "other";
    oxl *handle = open();
    EXPECT_FALSE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
    EXPECT_EQ(handled, alike ? "truncated header\n" : "");
    oxl_close_handle(handle);
  }
}

TEST_F(Detect, ArchiveMatchNotDemotedByEarlierCode) {
  // The first vector fails leaving "archive object file in wrong format";
  // the second finds an armap and must count as a full match.
  use({&vec_c, &vec_a, &vec_a2});
  behaviours[&vec_c].leave_code = OXL_E_WRONG_MEMBER_FORMAT;
  behaviours[&vec_a].match = true;
  behaviours[&vec_a].armap = true;
  // Has the same priority as t-a but no armap. If t-a did not count as a full match, the two would
  // tie and detection would end as ambiguous.
  behaviours[&vec_a2].match = true;
  oxl *handle = open();
  EXPECT_TRUE(oxl_recognize_format(handle, OXL_KIND_ARCHIVE));
  EXPECT_EQ(handle->xvec, &vec_a);
  oxl_close_handle(handle);
}

TEST_F(Detect, ArchiveOnlyMatches) {
  // Neither vector finds an armap, and with equal priorities there is nothing to choose by.
  use({&vec_a, &vec_a2});
  behaviours[&vec_a].match = true;
  behaviours[&vec_a2].match = true;
  oxl *handle = open();
  EXPECT_FALSE(oxl_recognize_format(handle, OXL_KIND_ARCHIVE));
  EXPECT_EQ(oxl_last_error(), OXL_E_AMBIGUOUS);
  oxl_close_handle(handle);

  // The same tie with the default vector among the matches: t-d is chosen although its priority,
  // 3, is worse than the 1 of the others.
  behaviours.clear();
  use({&vec_a, &vec_d, &vec_a2});
  behaviours[&vec_a].match = true;
  behaviours[&vec_d].match = true;
  behaviours[&vec_a2].match = true;
  handle = open();
  EXPECT_TRUE(oxl_recognize_format(handle, OXL_KIND_ARCHIVE));
  EXPECT_EQ(handle->xvec, &vec_d);
  oxl_close_handle(handle);
}

TEST_F(Detect, RepeatedProbeFailureFailsDetection) {
  // t-c matches first (its state is kept), t-a wins on priority but then
  // refuses when probed again.
  use({&vec_c, &vec_a});
  behaviours[&vec_c].match = true;
  behaviours[&vec_a].match = true;
  // The first probe uses up the single match. The second, made to rebuild the state of t-a, finds
  // 0 and refuses, and detection then fails instead of falling back to t-c. Hence the two calls
  // expected below.
  behaviours[&vec_a].matches_left = 1;
  oxl *handle = open();
  EXPECT_FALSE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_NE(oxl_last_error(), OXL_E_NONE);
  EXPECT_EQ(oxl_handle_kind(handle), OXL_KIND_UNKNOWN);
  EXPECT_EQ(behaviours[&vec_a].calls, 2);
  oxl_close_handle(handle);
}

TEST_F(Detect, ExplicitTarget) {
  use({&vec_a, &vec_c, &vec_binary});
  behaviours[&vec_c].match = true;
  oxl *handle = open();
  // Makes the handle look as if the caller had named its target: the flag says it was not
  // defaulted, and xvec holds the choice. When that vector matches, t-a is not probed although it
  // comes first in the registry.
  handle->state.target_defaulted = 0;
  handle->xvec = &vec_c;
  EXPECT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(behaviours[&vec_a].calls, 0);
  oxl_close_handle(handle);

  // A wrong explicit target does not stop detection...
  behaviours.clear();
  behaviours[&vec_a].match = true;
  handle = open();
  handle->state.target_defaulted = 0;
  handle->xvec = &vec_c;
  EXPECT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(handle->xvec, &vec_a);
  oxl_close_handle(handle);

  // ...except an archive asked of "binary".
  behaviours.clear();
  behaviours[&vec_a].match = true;
  handle = open();
  handle->state.target_defaulted = 0;
  handle->xvec = &vec_binary;
  EXPECT_FALSE(oxl_recognize_format(handle, OXL_KIND_ARCHIVE));
  EXPECT_EQ(oxl_last_error(), OXL_E_UNRECOGNIZED);
  // t-a would have matched, so the zero count shows that the search never went on to the registry.
  EXPECT_EQ(behaviours[&vec_a].calls, 0);
  oxl_close_handle(handle);
}

TEST_F(Detect, WriteOnlyHandleRefused) {
  use({&vec_a});
  // Made without a file, so it is given back with _oxl_handle_destroy instead of being closed.
  oxl *handle = _oxl_handle_create();
  ASSERT_NE(handle, nullptr);
  handle->xvec = &vec_a;
  handle->state.direction = OXL_ACCESS_WRITE;
  EXPECT_FALSE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(oxl_last_error(), OXL_E_BAD_OPERATION);
  _oxl_handle_destroy(handle);
}

TEST_F(Detect, RealRegistryRefusesText) {
  // Undoes both changes that SetUp and use() make, so that detection runs as it does outside the
  // tests.
  _oxl_set_probe_registry(nullptr);
  oxl_default_target = saved_default;
  oxl *handle = open();
  EXPECT_FALSE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  EXPECT_EQ(oxl_last_error(), OXL_E_UNRECOGNIZED);
  EXPECT_STREQ(oxl_error_text(oxl_last_error()), "file format not recognized");
  oxl_close_handle(handle);
}

TEST_F(Detect, LtoClassification) {
  use({&vec_a});
  behaviours[&vec_a].match = true;
  oxl *handle = open();
  ASSERT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
  // The matching probe made no sections, and a match without any is classed as plain.
  EXPECT_EQ(handle->state.lto_class, OXL_LTO_PLAIN);
  oxl_close_handle(handle);
}

}  // namespace

namespace {

// The real ARM vectors once built, or their generic ELF fall-backs before.
const oxl_target_ops *expected_arm_vector(const oxl_target_ops *arm, const oxl_target_ops *generic) {
  return arm->format_backend_data != nullptr ? arm : generic;
}

}  // namespace

TEST(DetectReal, ArmObjectsOfBothByteOrders) {
  struct row {
    const char *file;
    const oxl_target_ops *arm;
    const oxl_target_ops *generic;
  } rows[] = {
      {"arm_le.o", &elf32_littlearm_vec, &elf32_le_vec},
      {"arm_be.o", &elf32_bigarm_vec, &elf32_be_vec},
  };
  for (const row &r : rows) {
    std::string path(OXL_FIXTURES_DIR);
    path += "/core/";
    path += r.file;
    oxl *handle = oxl_open_for_read(path.c_str(), nullptr);
    ASSERT_NE(handle, nullptr) << path;
    // Read after opening but before detection. The first section must get exactly this id, so
    // whatever ids other vectors' tries used have been returned.
    std::uint32_t id = _oxl_section_id;
    ASSERT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT)) << r.file;
    EXPECT_EQ(handle->xvec, expected_arm_vector(r.arm, r.generic)) << r.file;
    EXPECT_EQ(oxl_handle_kind(handle), OXL_KIND_OBJECT);
    EXPECT_GT(handle->section_count, 0u);
    EXPECT_NE(oxl_find_section(handle, ".text"), nullptr);
    EXPECT_EQ(handle->sections->id, id);
    // Asking again answers from the kind already found.
    EXPECT_TRUE(oxl_recognize_format(handle, OXL_KIND_OBJECT));
    // The handle is already known to be an object, so asking for another kind is refused.
    EXPECT_FALSE(oxl_recognize_format(handle, OXL_KIND_ARCHIVE));
    EXPECT_TRUE(oxl_close_handle(handle));
  }
}
