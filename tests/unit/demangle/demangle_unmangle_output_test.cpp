// unmangle must not report success when its output is lost: a write error
// on standard output (here: /dev/full) gives a message and status 1, in
// argument mode, in the filter and for the help text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs the built unmangle program as a child process whose standard output is /dev/full, and
// compares its exit status and exact error text. The fixture first skips a test when the program
// or the device is missing. run_to_dev_full then forks, feeds the input through one pipe, collects
// standard error through a second one and returns both results in a run_result.
struct run_result {
  int status = -1;
  std::string err;
};

run_result run_to_dev_full(const std::vector<std::string> &args, const std::string &input) {
  const std::string program = std::string(OXL_BIN_DIR) + "/unmangle";
  run_result result;
  int in_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(err_pipe) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    const int full = open("/dev/full", O_WRONLY);
    dup2(in_pipe[0], 0);
    dup2(full, 1);
    dup2(err_pipe[1], 2);
    close(in_pipe[1]);
    close(err_pipe[0]);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("unmangle"));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. The status 127 then fails the test's check for 1, and the
    // child does not go on running the test program.
    _exit(127);
  }
  close(in_pipe[0]);
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(err_pipe[1]);
  // The input is small enough for the pipe's buffer.
  const ssize_t written = write(in_pipe[1], input.data(), input.size());
  EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
  // Gives the child end of file on standard input, which a run without operands needs to finish.
  close(in_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which cannot be taken for the expected 1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class UnmangleOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access((std::string(OXL_BIN_DIR) + "/unmangle").c_str(), X_OK) != 0)
      GTEST_SKIP() << "unmangle is not built";
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  }
};

const char *const FULL_MESSAGE = "unmangle: error writing standard output: No space left on device\n";

TEST_F(UnmangleOutput, OperandsToFullDevice) {
  const run_result r = run_to_dev_full({"_Z3foov", "hello"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, FULL_MESSAGE);
}

TEST_F(UnmangleOutput, FilterToFullDevice) {
  const run_result r = run_to_dev_full({}, "call _Z3foov now\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, FULL_MESSAGE);
}

TEST_F(UnmangleOutput, HelpToFullDevice) {
  const run_result r = run_to_dev_full({"--help"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, FULL_MESSAGE);
}

}  // namespace
