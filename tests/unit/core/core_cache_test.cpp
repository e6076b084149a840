// The open-file cache under a small open-file limit: every check runs in a
// forked child whose RLIMIT_NOFILE is 64, so the cache keeps 10 streams.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxl.h"

namespace {

// Four more than the 10 streams the cache keeps, so having all the files open at once forces
// evictions.
constexpr int FILES = 14;

// The files are made in the parent, before EXPECT_EXIT forks. The child leaves through _exit,
// which runs no destructors, so only the parent unlinks them.
struct files {
  std::vector<std::string> paths;
  files() {
    for (int i = 0; i < FILES; i++) {
      char path[64] = "/tmp/core_cache_XXXXXX";
      int fd = mkstemp(path);
      std::string text;
      // File i holds 16 letters starting at 'a' + i and wrapping after 'z': file 13 is
      // "nopqrstuvwxyzabc". A read from the wrong file or the wrong offset therefore shows up as a
      // wrong letter.
      for (int j = 0; j < 16; j++) text += static_cast<char>('a' + (i + j) % 26);
      if (fd < 0 || write(fd, text.data(), text.size()) != 16) std::abort();
      close(fd);
      paths.push_back(path);
    }
  }
  ~files() {
    for (const std::string &p : paths) unlink(p.c_str());
  }
};

// Runs in the child, where the exit status is what reaches the parent. Each check in a function
// has its own code, so the status that EXPECT_EXIT reports tells which one failed.
#define CHILD_CHECK(cond, code) \
  do {                          \
    if (!(cond)) _exit(code);   \
  } while (0)

// Lowers the hard limit along with the soft one, which an unprivileged process cannot undo; this
// must run only in the forked child.
void limit_open_files() {
  struct rlimit rl = {64, 64};
  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0, 90);
}

char expected(int file, int offset) { return static_cast<char>('a' + (file + offset) % 26); }

void evicted_files_reopen_at_their_position(const files &f) {
  limit_open_files();
  CHILD_CHECK(oxl_cache_limit() == 10, 2);
  std::vector<oxl *> handles;
  for (int i = 0; i < FILES; i++) {
    oxl *handle = oxl_open_for_read(f.paths[i].c_str(), nullptr);
    CHILD_CHECK(handle != nullptr, 3);
    char buf[4];
    CHILD_CHECK(oxl_read_bytes(buf, 4, handle) == 4, 4);
    CHILD_CHECK(buf[0] == expected(i, 0), 5);
    handles.push_back(handle);
    CHILD_CHECK(oxl_cache_open_count() <= 10, 6);
  }
  // The first handle has lost its stream by now, because later opens needed the room.
  CHILD_CHECK((handles[0]->flags & OXL_FILE_CLOSED_BY_CACHE) != 0, 7);
  // A stream the cache has closed cannot be renamed away from its file.
  CHILD_CHECK(oxl_rename_handle(handles[0], "other") == nullptr, 8);
  CHILD_CHECK(oxl_last_error() == OXL_E_BAD_OPERATION, 9);
  // The first read took bytes 0 to 3; these rounds take 4 to 15, the rest of the file. Going round
  // 14 handles with 10 streams makes evicted files reopen and seek back to where they stopped:
  // file 2 in round 1 must give "ghij".
  for (int round = 1; round < 4; round++)
    for (int i = 0; i < FILES; i++) {
      char buf[4];
      CHILD_CHECK(oxl_read_bytes(buf, 4, handles[i]) == 4, 10);
      CHILD_CHECK(std::memcmp(buf, std::string{expected(i, 4 * round), expected(i, 4 * round + 1),
                                               expected(i, 4 * round + 2),
                                               expected(i, 4 * round + 3)}
                                       .data(),
                              4) == 0,
                  11);
      CHILD_CHECK(oxl_cache_open_count() <= 10, 12);
    }
  // Closing must also succeed for handles whose stream is evicted at that moment.
  for (oxl *handle : handles) CHILD_CHECK(oxl_close_handle(handle), 13);
  CHILD_CHECK(oxl_cache_open_count() == 0, 14);
  _exit(0);
}

void descriptor_and_pinned_handles_stay_open(const files &f) {
  limit_open_files();
  // These two handles are opened before the twelve others, so they are the oldest when the cache
  // runs out of room.
  int fd = open(f.paths[0].c_str(), O_RDONLY);
  oxl *by_fd = oxl_fdopenr(f.paths[0].c_str(), nullptr, fd);
  CHILD_CHECK(by_fd != nullptr, 2);
  oxl *pinned = oxl_open_for_read(f.paths[1].c_str(), nullptr);
  CHILD_CHECK(pinned != nullptr, 3);
  // Starts as true so that the check proves the call stored the old state, false.
  bool previous = true;
  CHILD_CHECK(oxl_cache_pin_file(pinned, true, &previous) && !previous, 4);
  std::vector<oxl *> others;
  for (int i = 2; i < FILES; i++) others.push_back(oxl_open_for_read(f.paths[i].c_str(), nullptr));
  // The streams are checked before any read, since a read would reopen an evicted file and hide
  // the eviction.
  CHILD_CHECK(by_fd->iostream != nullptr, 5);
  CHILD_CHECK(pinned->iostream != nullptr, 6);
  char buf[2];
  CHILD_CHECK(oxl_read_bytes(buf, 2, by_fd) == 2 && buf[0] == expected(0, 0), 7);
  CHILD_CHECK(oxl_cache_pin_file(pinned, false, &previous) && previous, 8);
  CHILD_CHECK(oxl_read_bytes(buf, 2, pinned) == 2 && buf[0] == expected(1, 0), 9);
  for (oxl *handle : others) oxl_close_handle(handle);
  oxl_close_handle(pinned);
  oxl_close_handle(by_fd);
  _exit(0);
}

}  // namespace

TEST(CoreCacheDeathTest, ElevenAndMoreFilesStayUsable) {
  files f;
  EXPECT_EXIT(evicted_files_reopen_at_their_position(f), testing::ExitedWithCode(0), "");
}

TEST(CoreCacheDeathTest, DescriptorAndPinnedHandlesAreNotEvicted) {
  files f;
  EXPECT_EXIT(descriptor_and_pinned_handles_stay_open(f), testing::ExitedWithCode(0), "");
}
