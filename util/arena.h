// A bump allocator for many small objects that die together: memory comes
// from malloc in fixed chunks, is handed out in 8-byte-aligned blocks, and
// goes back all at once or back to a chosen block (last in, first out).
// Nothing here ends the process: exhaustion gives NULL.
#pragma once

#include <cstddef>
#include <cstdint>

// The header at the start of every chunk.
struct chunk_arena_chunk {
  chunk_arena_chunk *next;  // older chunk
  char *saved_cursor;       // NULL for a small chunk; the arena's cursor when a big one was made
};

struct chunk_arena {
  char *cursor;                // next free byte of the current small chunk
  std::uint32_t space;         // bytes left after the cursor in that chunk
  chunk_arena_chunk *newest;   // newest chunk first
};

constexpr std::size_t CHUNK_ARENA_ALIGN = 8;
constexpr std::size_t CHUNK_ARENA_SMALL_CHUNK = 4064;  // 4096 less the allocator's overhead
constexpr std::size_t CHUNK_ARENA_HEADER = sizeof(chunk_arena_chunk);
constexpr std::size_t CHUNK_ARENA_SMALL_SPACE = CHUNK_ARENA_SMALL_CHUNK - CHUNK_ARENA_HEADER;
constexpr std::size_t CHUNK_ARENA_BIG_REQUEST = 1536;  // rounded requests this big get their own chunk (see arena.cpp)
static_assert(CHUNK_ARENA_HEADER == 16, "chunk header is two pointers");

// An arena with one empty small chunk, or NULL.
chunk_arena *chunk_arena_create();
// What chunk_arena_alloc does when the current small chunk cannot hold
// the request.
void *chunk_arena_alloc_slow(chunk_arena *arena, std::uint64_t size);
// An 8-byte-aligned block of at least size bytes (0 counts as 1), or NULL.
// Most requests fit the current small chunk; they are carved here, inline,
// and only the rest calls out. The space left is a multiple of 8, so a
// request no larger than it fits once rounded up.
inline void *chunk_arena_alloc(chunk_arena *arena, std::uint64_t size) {
  if (size - 1 < arena->space) {
    char *block = arena->cursor;
    std::uint32_t n = (static_cast<std::uint32_t>(size) + (CHUNK_ARENA_ALIGN - 1)) & ~std::uint32_t{CHUNK_ARENA_ALIGN - 1};
    arena->cursor += n;
    arena->space -= n;
    return block;
  }
  return chunk_arena_alloc_slow(arena, size);
}
// Frees every chunk and the arena.
void chunk_arena_destroy(chunk_arena *arena);
// Frees block and everything allocated after it; allocation resumes at
// block. Aborts when the arena did not hand the block out.
void chunk_arena_release_to(chunk_arena *arena, void *block);
