// The mapped reading of large regular files for `strings`.
#include "tools/strings_mapped_input.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// What the fault handler knows: one file is mapped at a time, and the
// handler reads these only on a fault that the scan's own load caused.
oxl_byte *volatile guard_begin = nullptr;  // the mapping's part still there
oxl_byte *volatile guard_end = nullptr;    // the window handed out and a page after it
volatile sig_atomic_t guard_hit = 0;
oxl_byte guard_filler = 0;
std::size_t guard_page = 4096;
struct sigaction guard_previous;

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// A page past the file's end, or one the kernel could not read: the rest
// of the window becomes filler in fresh pages of memory, and the load is
// made again there. Only system calls and plain stores: nothing here takes
// a lock the interrupted code might hold.
void on_bus_fault(int, siginfo_t *info, void *) {
  const int saved_errno = errno;
  auto *at = static_cast<oxl_byte *>(info->si_addr);
  oxl_byte *begin = guard_begin;
  oxl_byte *end = guard_end;
  const bool fault = info->si_code > 0;  // not sent by kill or the like
  if (fault && at >= begin && at < end) {
    oxl_byte *page = begin + static_cast<std::size_t>(at - begin) / guard_page * guard_page;
    const auto len = static_cast<std::size_t>(end - page);
    void *fresh = mmap(page, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (fresh != MAP_FAILED) {
      std::memset(page, guard_filler, len);
      guard_hit = 1;
      errno = saved_errno;
      return;
    }
  }
  // Not a page of the mapping: the fault comes again under the handler
  // that was there before, and a signal sent is sent again to it.
  sigaction(SIGBUS, &guard_previous, nullptr);
  if (!fault)
    raise(SIGBUS);
  errno = saved_errno;
}

}  // namespace

bool strings_mapped_open(strings_mapped_input &in, int fd, std::uint64_t origin, std::uint64_t size,
                         std::uint64_t threshold, oxl_byte filler) {
  in = strings_mapped_input{};
  in.fd = -1;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || size <= origin || size - origin < threshold)
    return false;
  const auto page_bytes = static_cast<std::uint64_t>(page);
  // The last page of the file is left to the descriptor, and the scan's
  // look-ahead past the bytes handed over stays inside the file.
  if (size - origin <= page_bytes || size - origin / page_bytes * page_bytes > SIZE_MAX)
    return false;
  const std::uint64_t from = origin / page_bytes * page_bytes;
  const auto len = static_cast<std::size_t>(size - from);
  void *map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(from));
  if (map == MAP_FAILED)
    return false;
  madvise(map, len, MADV_SEQUENTIAL);
  guard_page = static_cast<std::size_t>(page);
  guard_filler = filler;
  guard_hit = 0;
  guard_begin = static_cast<oxl_byte *>(map);
  guard_end = static_cast<oxl_byte *>(map);
  struct sigaction ours {};
  ours.sa_sigaction = on_bus_fault;
  ours.sa_flags = SA_SIGINFO;
  sigemptyset(&ours.sa_mask);
  if (sigaction(SIGBUS, &ours, &guard_previous) != 0) {
    munmap(map, len);
    guard_begin = nullptr;
    guard_end = nullptr;
    return false;
  }
  in.fd = fd;
  in.origin = origin;
  in.map = static_cast<oxl_byte *>(map);
  in.map_len = len;
  in.lead = static_cast<std::size_t>(origin - from);
  in.limit = size - origin - page_bytes;
  return true;
}

std::size_t strings_mapped_more(strings_mapped_input &in, std::uint64_t done) {
  // Whole windows the scan is done with go back.
  const std::size_t behind = (in.lead + static_cast<std::size_t>(done)) / strings_map_window * strings_map_window;
  if (behind > in.unmapped) {
    munmap(in.map + in.unmapped, behind - in.unmapped);
    in.unmapped = behind;
    guard_begin = in.map + behind;
  }
  struct stat st;
  const bool known = fstat(in.fd, &st) == 0;
  const std::uint64_t at = in.origin + in.handed;
  if (guard_hit != 0) {
    in.cut_short = true;
    std::uint64_t end = at;
    if (known && st.st_size >= 0)
      end = std::min(end, static_cast<std::uint64_t>(st.st_size));
    lseek(in.fd, static_cast<off_t>(end), SEEK_SET);
    return 0;
  }
  // Windows end on multiples of the window from the mapping's start.
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(strings_map_window - (in.lead + in.handed) % strings_map_window,
                              in.limit - in.handed));
  // The file must still hold the window and the page after it; when it
  // does not, or when all the mapping may give is handed over, the
  // descriptor reads on from here.
  if (n == 0 || !known || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) < at + n + guard_page) {
    lseek(in.fd, static_cast<off_t>(at), SEEK_SET);
    return 0;
  }
  in.handed += n;
  guard_end = in.map + std::min(round_up(in.lead + static_cast<std::size_t>(in.handed), guard_page) + guard_page,
                                round_up(in.map_len, guard_page));
  return n;
}

void strings_mapped_close(strings_mapped_input &in) {
  if (in.map == nullptr)
    return;
  if (in.map_len > in.unmapped)
    munmap(in.map + in.unmapped, in.map_len - in.unmapped);
  sigaction(SIGBUS, &guard_previous, nullptr);
  guard_begin = nullptr;
  guard_end = nullptr;
  in.map = nullptr;
}
