// The link's heap.  A big static link reads and builds tens of megabytes
// of records, section contents and relocations, nearly all of it in fresh
// heap, and each first touch of a 4 KiB page costs a fault that on a
// virtual machine outweighs the work done in the page.  Before the link
// allocates, the heap is grown once by a large reserve and the reserve is
// marked for huge pages, so that the kernel backs it 2 MiB at a time; the
// reserve costs address space only, the untouched part no memory.  Large
// blocks stay in the heap rather than in mappings of their own, and freed
// memory stays with the process for the next pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "tests/driver/driver_link.h"

#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
namespace {
// The block below the heap's first huge page (see link_prepare_heap),
// through a volatile, so that its making is not taken out as unused.
void *volatile below_huge_pages = nullptr;
}  // namespace
#endif

void link_prepare_heap() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  constexpr std::size_t kReserve = std::size_t{256} << 20;
  constexpr std::size_t kLargestHeapBlock = std::size_t{32} << 20;
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock)) == 0 ||
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(kReserve * 4)) == 0 ||
      mallopt(M_TOP_PAD, static_cast<int>(kReserve)) == 0)
    return;
  auto start = reinterpret_cast<std::uintptr_t>(sbrk(0));
  // A block just larger than what is free at the top makes the heap grow by
  // the reserve; freed, it returns to the top of the heap, which is kept.
  // (Through a volatile, so that the pair is not taken out as having no
  // effect.)  The block is no larger than that, so the top's new header,
  // written at its end, stays below the first huge page: a page touched
  // there before the advice would keep its whole 2 MiB on small pages.
  std::size_t top_free = mallinfo2().keepcost;
  void *volatile block = std::malloc(top_free + 4096);
  if (block == nullptr) return;
  std::free(block);
  auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  // Without huge pages the heap simply stays in small ones.
  if (start == static_cast<std::uintptr_t>(-1) || end <= first) return;
  if (madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE) != 0) return;
  // The heap below the first huge page, up to 2 MiB of it, would take the
  // link's first records in small pages, a fault for every 4 KiB, which
  // costs several times what the same bytes cost in a huge page.  A block
  // that fills it, from the top's start to the first huge page, and is
  // never written (nor freed: the variable keeps it in use), leaves those
  // pages untouched and starts what follows in huge pages.  The top begins
  // keepcost bytes below the heap's end, 16-byte aligned as the huge page
  // is; the block's chunk then spans exactly up to the huge page, where
  // the top's new header goes.
  constexpr std::size_t kChunkHeader = 2 * sizeof(std::size_t);
  const std::uintptr_t top = end - mallinfo2().keepcost;
  if (top % kChunkHeader == 0 && first > top + kChunkHeader)
    below_huge_pages = std::malloc(first - top - kChunkHeader);
#endif
}
