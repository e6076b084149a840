// Helpers shared by the util tests: UTIL_TEST_ASAN when the address
// sanitizer is on, argument vectors as a program receives them, and code
// run in a forked child whose standard error is captured (for the paths that
// end the process or fill process-wide caches).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define UTIL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UTIL_TEST_ASAN 1
#endif
#endif
#ifdef UTIL_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace utiltest {

// The program name, then the words, then NULL; the strings are writable
// and live as long as the holder.
class arg_vector {
 public:
  arg_vector(const std::string &program, const std::vector<std::string> &words) : strings_(words) {
    strings_.insert(strings_.begin(), program);
    for (std::string &s : strings_)
      pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  arg_vector(const arg_vector &) = delete;
  arg_vector &operator=(const arg_vector &) = delete;

  int argc() const { return static_cast<int>(strings_.size()); }
  char **argv() { return pointers_.data(); }
  const std::vector<std::string> &strings() const { return strings_; }
  const std::vector<char *> &pointers() const { return pointers_; }

 private:
  std::vector<std::string> strings_;
  std::vector<char *> pointers_;
};

struct child_outcome {
  bool exited;      // false: ended by a signal
  int status;       // the exit status, or -signal
  std::string err;  // what the child wrote to standard error
};

// Runs body in a child and waits for it; a body that returns ends the child
// with status 0.  The child gives up after a minute rather than hang the
// test.
template <typename F>
child_outcome run_in_child(F body) {
  int fds[2];
  if (pipe(fds) != 0)
    return {false, -1000, "pipe failed"};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
#ifdef UTIL_TEST_ASAN
    __lsan_disable();  // the child ends without freeing, on purpose
#endif
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    alarm(60);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    err.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus))
    return {true, WEXITSTATUS(wstatus), err};
  return {false, WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : -1, err};
}

}  // namespace utiltest
