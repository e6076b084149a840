// The chunked allocation arena. Small requests are carved from 4064-byte
// chunks; a request of 1536 bytes or more gets a chunk of its own that
// remembers where the small-chunk cursor stood, so that releasing back to a
// block can restore the cursor exactly. A smaller one that does not fit opens
// a fresh small chunk, usually a spare: it abandons at most that many bytes
// of the old chunk's tail, leaves at least 2.5 KiB for what follows, and
// costs no trip to the allocator (an ELF file's 1,232-byte table of known
// attributes is made this way once a member).
#include "util/arena.h"

#include <cstdlib>

// Under AddressSanitizer every chunk goes back to the allocator at once, so
// that a use of an arena's memory after its release is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define CHUNK_ARENA_NO_SPARES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHUNK_ARENA_NO_SPARES 1
#endif
#endif

namespace {

#ifdef CHUNK_ARENA_NO_SPARES
constexpr bool kKeepSpares = false;
#else
constexpr bool kKeepSpares = true;
#endif

// Small chunks released by the arenas of a thread, handed to the next
// arenas made there: a program that opens and closes many small files one
// after another reuses the same few chunks instead of asking the allocator
// for fresh ones every time.
constexpr unsigned kMaxSpareChunks = 64;

// The list itself has no destructor, so it stays usable while the
// thread's other objects are destroyed (an arena released then frees its
// chunks outright); the guard, made with the first spare, frees the list
// when the thread ends and closes it.
// The records of destroyed arenas are kept the same way, linked through
// their newest-chunk pointers: a library's walk makes two arenas a member.
struct spare_chunks {
  chunk_arena_chunk *head;
  unsigned count;
  bool closed;
  chunk_arena *records;
  unsigned record_count;
};
thread_local spare_chunks spares = {nullptr, 0, false, nullptr, 0};

struct spare_chunks_guard {
  ~spare_chunks_guard() {
    while (spares.head != nullptr) {
      chunk_arena_chunk *next = spares.head->next;
      std::free(spares.head);
      spares.head = next;
    }
    spares.count = 0;
    while (spares.records != nullptr) {
      chunk_arena *next = reinterpret_cast<chunk_arena *>(spares.records->newest);
      std::free(spares.records);
      spares.records = next;
    }
    spares.record_count = 0;
    spares.closed = true;
  }
};
thread_local spare_chunks_guard spares_guard;

char *chunk_start(chunk_arena_chunk *chunk) { return reinterpret_cast<char *>(chunk); }
char *chunk_body(chunk_arena_chunk *chunk) { return chunk_start(chunk) + CHUNK_ARENA_HEADER; }
bool is_small(const chunk_arena_chunk *chunk) { return chunk->saved_cursor == nullptr; }
// The block may belong to any allocation, so addresses are compared as
// integers.
std::uintptr_t address_of(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

chunk_arena_chunk *new_small_chunk(chunk_arena_chunk *next) {
  chunk_arena_chunk *chunk = spares.head;
  if (chunk != nullptr) {
    spares.head = chunk->next;
    spares.count--;
  } else {
    chunk = static_cast<chunk_arena_chunk *>(std::malloc(CHUNK_ARENA_SMALL_CHUNK));
  }
  if (chunk != nullptr) {
    chunk->next = next;
    chunk->saved_cursor = nullptr;
  }
  return chunk;
}

void free_chunk(chunk_arena_chunk *chunk) {
  if (kKeepSpares && is_small(chunk) && spares.count < kMaxSpareChunks && !spares.closed) {
    if (spares.count == 0) static_cast<void>(&spares_guard);
    chunk->next = spares.head;
    spares.head = chunk;
    spares.count++;
    return;
  }
  std::free(chunk);
}

// Frees chunks from the arena's newest up to, not including, stop.
void free_chunks_until(chunk_arena *arena, chunk_arena_chunk *stop) {
  while (arena->newest != stop) {
    chunk_arena_chunk *older = arena->newest->next;
    free_chunk(arena->newest);
    arena->newest = older;
  }
}

}  // namespace

chunk_arena *chunk_arena_create() {
  chunk_arena *arena = spares.records;
  if (arena != nullptr) {
    spares.records = reinterpret_cast<chunk_arena *>(arena->newest);
    spares.record_count--;
  } else {
    arena = static_cast<chunk_arena *>(std::malloc(sizeof(chunk_arena)));
    if (arena == nullptr)
      return nullptr;
  }
  chunk_arena_chunk *chunk = new_small_chunk(nullptr);
  if (chunk == nullptr) {
    std::free(arena);
    return nullptr;
  }
  arena->newest = chunk;
  arena->cursor = chunk_body(chunk);
  arena->space = CHUNK_ARENA_SMALL_SPACE;
  return arena;
}

void *chunk_arena_alloc_slow(chunk_arena *arena, std::uint64_t size) {
  constexpr std::uint64_t align_mask = CHUNK_ARENA_ALIGN - 1;
  std::uint64_t n = size == 0 ? CHUNK_ARENA_ALIGN : (size + align_mask) & ~align_mask;
  if (n + CHUNK_ARENA_HEADER < size)
    return nullptr;
  if (n <= arena->space) {
    char *block = arena->cursor;
    arena->cursor += n;
    arena->space -= static_cast<std::uint32_t>(n);
    return block;
  }
  if (n >= CHUNK_ARENA_BIG_REQUEST) {
    auto *big = static_cast<chunk_arena_chunk *>(std::malloc(n + CHUNK_ARENA_HEADER));
    if (big == nullptr)
      return nullptr;
    big->next = arena->newest;
    big->saved_cursor = arena->cursor;
    arena->newest = big;
    return chunk_body(big);
  }
  // The rest of the current small chunk is abandoned.
  chunk_arena_chunk *chunk = new_small_chunk(arena->newest);
  if (chunk == nullptr)
    return nullptr;
  arena->newest = chunk;
  char *block = chunk_body(chunk);
  arena->cursor = block + n;
  arena->space = static_cast<std::uint32_t>(CHUNK_ARENA_SMALL_SPACE - n);
  return block;
}

void chunk_arena_destroy(chunk_arena *arena) {
  if (arena == nullptr)
    return;
  free_chunks_until(arena, nullptr);
  if (kKeepSpares && spares.record_count < kMaxSpareChunks && !spares.closed) {
    if (spares.count == 0 && spares.record_count == 0) static_cast<void>(&spares_guard);
    arena->newest = reinterpret_cast<chunk_arena_chunk *>(spares.records);
    spares.records = arena;
    spares.record_count++;
    return;
  }
  std::free(arena);
}

void chunk_arena_release_to(chunk_arena *arena, void *block) {
  char *b = static_cast<char *>(block);
  chunk_arena_chunk *owner = nullptr;
  chunk_arena_chunk *last_small_passed = nullptr;
  for (chunk_arena_chunk *c = arena->newest; c != nullptr; c = c->next) {
    if (is_small(c)) {
      std::uintptr_t start = address_of(c);
      if (address_of(b) > start && address_of(b) < start + CHUNK_ARENA_SMALL_CHUNK) {
        owner = c;
        break;
      }
      last_small_passed = c;
    } else if (b == chunk_body(c)) {
      owner = c;
      break;
    }
  }
  if (owner == nullptr)
    std::abort();

  if (!is_small(owner)) {
    // Everything from the newest chunk through the big block goes; the
    // small-chunk cursor returns to where it stood when the block was made.
    char *saved = owner->saved_cursor;
    free_chunks_until(arena, owner->next);
    chunk_arena_chunk *small = arena->newest;
    while (small != nullptr && !is_small(small))
      small = small->next;
    if (small == nullptr)
      std::abort();
    arena->cursor = saved;
    arena->space = static_cast<std::uint32_t>(chunk_start(small) + CHUNK_ARENA_SMALL_CHUNK - saved);
    return;
  }

  // Small chunks newer than the owner, and big chunks newer than them, were
  // all made after the block.
  if (last_small_passed != nullptr)
    free_chunks_until(arena, last_small_passed->next);
  // Big chunks made while the owner was current are newer than the block
  // exactly when the cursor had passed the block.
  while (arena->newest != owner && address_of(arena->newest->saved_cursor) > address_of(b)) {
    chunk_arena_chunk *older = arena->newest->next;
    free_chunk(arena->newest);
    arena->newest = older;
  }
  arena->cursor = b;
  arena->space = static_cast<std::uint32_t>(chunk_start(owner) + CHUNK_ARENA_SMALL_CHUNK - b);
}
