// The chunked arena: rounding, small and big chunks, and releasing back to
// a block. The sanitizer build checks that exactly the right chunks are
// freed (no leak, no double free).
#include "util/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/util_test_support.h"

#ifdef UTIL_TEST_ASAN
// A refused allocation must come back as NULL, as it does from the C library.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

char *bytes(void *p) { return static_cast<char *>(p); }

int chunk_count(const chunk_arena *a) {
  int n = 0;
  for (chunk_arena_chunk *c = a->newest; c != nullptr; c = c->next)
    ++n;
  return n;
}

TEST(ChunkArena, RequestsAreRoundedToEightBytes) {
  chunk_arena *a = chunk_arena_create();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->space, 4048u);
  const struct {
    std::uint64_t size, taken;
  } cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 16}, {17, 24}, {505, 512}, {1000, 1000}};
  for (const auto &c : cases) {
    char *p = bytes(chunk_arena_alloc(a, c.size));
    char *next = bytes(chunk_arena_alloc(a, 1));
    EXPECT_EQ(next - p, static_cast<std::ptrdiff_t>(c.taken)) << c.size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
  }
  chunk_arena_destroy(a);
}

TEST(ChunkArena, FirstChunkHoldsFiveHundredSixEightByteBlocks) {
  chunk_arena *a = chunk_arena_create();
  chunk_arena_chunk *first = a->newest;
  for (int i = 0; i < 506; ++i)
    std::memset(chunk_arena_alloc(a, 8), 0xab, 8);
  EXPECT_EQ(a->newest, first);
  EXPECT_EQ(a->space, 0u);
  chunk_arena_alloc(a, 8);
  EXPECT_NE(a->newest, first);
  EXPECT_EQ(a->newest->next, first);
  EXPECT_EQ(a->space, 4040u);
  chunk_arena_destroy(a);
}

// A request that does not fit in the space left gets a big chunk when it is
// 1536 bytes or more after rounding.
TEST(ChunkArena, BigRequestGetsItsOwnChunk) {
  chunk_arena *a = chunk_arena_create();
  char *small = bytes(chunk_arena_alloc(a, 8));
  chunk_arena_alloc(a, 4000);  // fits: 40 bytes are left
  char *big = bytes(chunk_arena_alloc(a, 1529));
  std::memset(big, 0, 1536);
  EXPECT_EQ(chunk_count(a), 2);
  EXPECT_EQ(a->newest->saved_cursor, small + 4008);
  EXPECT_EQ(big, reinterpret_cast<char *>(a->newest) + CHUNK_ARENA_HEADER);
  // The next small request continues where the small chunk left off.
  EXPECT_EQ(bytes(chunk_arena_alloc(a, 8)), small + 4008);
  // A request larger than the space left but below 1536 opens a new small
  // chunk rather than a big one, whether it is short or up to 1528 bytes.
  chunk_arena_alloc(a, 100);
  EXPECT_EQ(chunk_count(a), 3);
  EXPECT_EQ(a->newest->saved_cursor, nullptr);
  chunk_arena_alloc(a, 3900);  // 40 bytes are left
  char *medium = bytes(chunk_arena_alloc(a, 1528));
  EXPECT_EQ(chunk_count(a), 4);
  EXPECT_EQ(a->newest->saved_cursor, nullptr);
  EXPECT_EQ(medium, reinterpret_cast<char *>(a->newest) + CHUNK_ARENA_HEADER);
  EXPECT_EQ(a->space, 4048u - 1528u);
  chunk_arena_destroy(a);
}

TEST(ChunkArena, ImpossibleSizesGiveNull) {
  chunk_arena *a = chunk_arena_create();
  char *before = a->cursor;
  EXPECT_EQ(chunk_arena_alloc(a, UINT64_MAX), nullptr);
  EXPECT_EQ(chunk_arena_alloc(a, UINT64_MAX - 9), nullptr);
  EXPECT_EQ(chunk_arena_alloc(a, std::uint64_t{1} << 62), nullptr);
  EXPECT_EQ(a->cursor, before);
  EXPECT_EQ(chunk_count(a), 1);
  chunk_arena_destroy(a);
}

TEST(ChunkArena, ReleaseToTheFirstBlockEmptiesTheArena) {
  chunk_arena *a = chunk_arena_create();
  chunk_arena_chunk *oldest = a->newest;
  char *first = bytes(chunk_arena_alloc(a, 16));
  for (int i = 0; i < 2000; ++i)
    chunk_arena_alloc(a, i % 7 == 0 ? 1700 : 24);
  ASSERT_GT(chunk_count(a), 10);
  chunk_arena_release_to(a, first);
  EXPECT_EQ(chunk_count(a), 1);
  EXPECT_EQ(a->newest, oldest);
  EXPECT_EQ(a->cursor, first);
  EXPECT_EQ(a->space, 4048u);
  EXPECT_EQ(bytes(chunk_arena_alloc(a, 8)), first);
  chunk_arena_destroy(a);
}

TEST(ChunkArena, ReleaseToABigBlockRestoresTheSavedCursor) {
  chunk_arena *a = chunk_arena_create();
  char *s1 = bytes(chunk_arena_alloc(a, 40));
  chunk_arena_alloc(a, 4000);  // 8 bytes are left
  char *big = bytes(chunk_arena_alloc(a, 2000));
  chunk_arena_chunk *big_chunk = a->newest;
  EXPECT_EQ(big_chunk->saved_cursor, s1 + 4040);
  chunk_arena_alloc(a, 8);  // continues in the first small chunk
  for (int i = 0; i < 300; ++i)
    chunk_arena_alloc(a, 100);  // opens further small chunks
  chunk_arena_alloc(a, 3000);
  chunk_arena_release_to(a, big);
  EXPECT_EQ(chunk_count(a), 1);
  EXPECT_EQ(a->cursor, s1 + 4040);
  EXPECT_EQ(a->space, 8u);
  EXPECT_EQ(bytes(chunk_arena_alloc(a, 8)), s1 + 4040);
  chunk_arena_destroy(a);
}

TEST(ChunkArena, ReleaseToASmallBlockKeepsOlderBigChunks) {
  chunk_arena *a = chunk_arena_create();
  chunk_arena_alloc(a, 8);
  chunk_arena_alloc(a, 3900);  // 140 bytes are left
  char *kept_big = bytes(chunk_arena_alloc(a, 1600));   // made before the mark
  char *mark = bytes(chunk_arena_alloc(a, 8));
  chunk_arena_alloc(a, 1800);                           // made after the mark
  chunk_arena_alloc(a, 16);
  chunk_arena_release_to(a, mark);
  // The first small chunk and the big chunk made before the mark remain.
  EXPECT_EQ(chunk_count(a), 2);
  EXPECT_EQ(reinterpret_cast<char *>(a->newest) + CHUNK_ARENA_HEADER, kept_big);
  EXPECT_EQ(a->cursor, mark);
  std::memset(kept_big, 1, 1600);
  EXPECT_EQ(bytes(chunk_arena_alloc(a, 8)), mark);
  // Releasing to a block in a small chunk also frees newer small chunks.
  for (int i = 0; i < 1000; ++i)
    chunk_arena_alloc(a, 32);
  chunk_arena_release_to(a, mark);
  EXPECT_EQ(chunk_count(a), 2);
  chunk_arena_destroy(a);
}

// Arenas made and destroyed over and over, many alive at once, reuse the
// records and chunks of the destroyed ones: each new arena starts empty and
// none shares memory with another alive.
TEST(ChunkArena, ArenasMadeAfterOthersAreDestroyedStartAfresh) {
  constexpr int kAlive = 100;
  std::vector<chunk_arena *> arenas;
  std::vector<char *> blocks;
  auto make = [&](int i) {
    chunk_arena *a = chunk_arena_create();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->space, 4048u);
    EXPECT_EQ(chunk_count(a), 1);
    char *p = bytes(chunk_arena_alloc(a, 3000));
    std::memset(p, i & 0xff, 3000);
    arenas[static_cast<std::size_t>(i)] = a;
    blocks[static_cast<std::size_t>(i)] = p;
  };
  arenas.resize(kAlive);
  blocks.resize(kAlive);
  for (int i = 0; i < kAlive; ++i) make(i);
  for (int round = 0; round < 3; ++round) {
    for (int i = round % 2; i < kAlive; i += 2) chunk_arena_destroy(arenas[static_cast<std::size_t>(i)]);
    for (int i = round % 2; i < kAlive; i += 2) make(i);
    for (int i = 0; i < kAlive; ++i) {
      const char *p = blocks[static_cast<std::size_t>(i)];
      for (int k = 0; k < 3000; k += 499) ASSERT_EQ(p[k], static_cast<char>(i & 0xff)) << i << " " << k;
    }
  }
  for (chunk_arena *a : arenas) chunk_arena_destroy(a);
}

TEST(ChunkArenaDeath, ForeignBlocksAbort) {
  chunk_arena *a = chunk_arena_create();
  chunk_arena_alloc(a, 4000);
  char *big = bytes(chunk_arena_alloc(a, 2048));
  int outside = 0;
  EXPECT_DEATH(chunk_arena_release_to(a, big + 8), "");
  EXPECT_DEATH(chunk_arena_release_to(a, &outside), "");
  chunk_arena_destroy(a);
}

}  // namespace
