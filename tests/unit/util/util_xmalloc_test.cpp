// Allocation that succeeds or ends the program: the zero-size rules and the
// exact failure report, checked in forked children.
#include "util/xmalloc.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/util_test_support.h"

#ifdef UTIL_TEST_ASAN
// A refused allocation must come back as NULL, as it does from the C library.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// The sanitizer announces each refused allocation on its own line; what is
// left is what the program wrote.
std::string without_sanitizer_notes(std::string err) {
  for (std::size_t at; (at = err.find("==")) != std::string::npos &&
                       err.find("WARNING: AddressSanitizer", at) != std::string::npos;) {
    std::size_t end = err.find('\n', at);
    err.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  return err;
}

// Leaves the child a little address space beyond what it already uses, so
// that ordinary small requests soon fail.
void limit_address_space() {
  long pages = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1)
      pages = 0;
    std::fclose(f);
  }
  rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                 (16u << 20);
  struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}

constexpr std::size_t impossible_size = SIZE_MAX / 2;

TEST(CheckedAllocation, ZeroSizesGiveOneUsableByte) {
  auto *m = static_cast<unsigned char *>(malloc_or_exit(0));
  m[0] = 0xAA;
  auto *c = static_cast<unsigned char *>(calloc_or_exit(0, 16));
  EXPECT_EQ(c[0], 0);
  auto *r = static_cast<unsigned char *>(realloc_or_exit(nullptr, 0));
  r[0] = 1;
  std::free(m);
  std::free(c);
  std::free(r);
}

TEST(CheckedAllocation, ReallocKeepsContentsAndStrdupCopies) {
  auto *p = static_cast<char *>(malloc_or_exit(4));
  std::memcpy(p, "abc", 4);
  p = static_cast<char *>(realloc_or_exit(p, 1 << 16));
  EXPECT_STREQ(p, "abc");
  char *d = strdup_or_exit(p);
  EXPECT_NE(d, p);
  EXPECT_STREQ(d, "abc");
  std::free(p);
  std::free(d);
}

TEST(CheckedAllocation, ErrorTextIsTheLibrarysText) {
  EXPECT_STREQ(error_text_of(ENOENT), std::strerror(ENOENT));
  EXPECT_STREQ(error_text_of(EINVAL), std::strerror(EINVAL));
}

struct failure_case {
  const char *title;
  const char *program;  // NULL: none set
  bool needs_address_limit;
  void (*fail)();
  const char *message;
};

const failure_case failure_cases[] = {
    {"no program name", nullptr, false, [] { malloc_or_exit(impossible_size); },
     "\nout of memory allocating 9223372036854775807 bytes\n"},
    {"program name and an impossible malloc", "size", false,
     [] { malloc_or_exit(impossible_size); },
     "\nsize: out of memory allocating 9223372036854775807 bytes\n"},
    {"impossible realloc", "strings", false,
     [] { realloc_or_exit(malloc_or_exit(8), impossible_size); },
     "\nstrings: out of memory allocating 9223372036854775807 bytes\n"},
    {"impossible calloc reports the product", "size", false,
     [] { calloc_or_exit(2, impossible_size / 2); },
     "\nsize: out of memory allocating 9223372036854775806 bytes\n"},
    {"small mallocs under an address-space limit", "size", true,
     [] {
       for (;;)
         malloc_or_exit(4096);
     },
     "\nsize: out of memory allocating 4096 bytes\n"},
    {"small callocs under an address-space limit", "size", true,
     [] {
       for (;;)
         calloc_or_exit(4, 8);
     },
     "\nsize: out of memory allocating 32 bytes\n"},
};

TEST(CheckedAllocation, FailureReportsAndExitsWithOne) {
  for (const failure_case &c : failure_cases) {
#ifdef UTIL_TEST_ASAN
    // The sanitizer's allocator reserves its address space up front and
    // cannot run under RLIMIT_AS.
    if (c.needs_address_limit)
      continue;
#endif
    utiltest::child_outcome out = utiltest::run_in_child([&] {
      if (c.program != nullptr)
        set_alloc_failure_program_name(c.program);
      if (c.needs_address_limit)
        limit_address_space();
      c.fail();
    });
    EXPECT_TRUE(out.exited) << c.title;
    EXPECT_EQ(out.status, 1) << c.title;
    EXPECT_EQ(without_sanitizer_notes(out.err), c.message) << c.title;
  }
}

TEST(CheckedAllocation, ExitRunsTheHookWithTheStatus) {
  utiltest::child_outcome out = utiltest::run_in_child([] {
    exit_cleanup_hook = [](int status) { std::fprintf(stderr, "hook %d\n", status); };
    exit_with_cleanup(3);
  });
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.err, "hook 3\n");
}

}  // namespace
