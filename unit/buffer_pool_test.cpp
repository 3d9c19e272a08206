// The pools that lend connections their memory: most recently given back
// first, and blocks nobody needed for a while handed back to the system.

#include "lirn/io/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lirn::io {
namespace {

TEST(BufferPool, LendsWholeWritableBlocksAndTakesTheLastGivenBackFirst) {
  BufferPool pool(10000);  // not a whole number of pages
  char* a = pool.take();
  char* b = pool.take();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  std::memset(a, 'a', pool.block_size());
  std::memset(b, 'b', pool.block_size());
  EXPECT_EQ(a[9999], 'a');
  EXPECT_EQ(pool.lent(), 2u);

  pool.give(a);
  pool.give(b);
  EXPECT_EQ(pool.lent(), 0u);
  EXPECT_EQ(pool.kept(), 2u);
  EXPECT_EQ(pool.take(), b);  // still in cache
  EXPECT_EQ(pool.take(), a);
  pool.give(a);
  pool.give(b);
}

// trim() frees exactly the blocks no take() needed since the previous trim:
// what the last interval needed at its busiest stays.
TEST(BufferPool, TrimFreesOnlyTheBlocksUnusedSinceTheLastTrim) {
  BufferPool pool(4096);
  std::vector<char*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(pool.take());
  for (char* block : blocks) pool.give(block);
  pool.trim();  // the first interval needed all eight
  EXPECT_EQ(pool.kept(), 8u);

  // The next interval needs three at once.
  char* x = pool.take();
  char* y = pool.take();
  char* z = pool.take();
  pool.give(z);
  pool.give(y);
  pool.give(x);
  pool.trim();
  EXPECT_EQ(pool.kept(), 3u);
  EXPECT_EQ(pool.take(), x);  // the ones kept are those in use last
  pool.give(x);

  pool.trim();  // one needed in this interval
  EXPECT_EQ(pool.kept(), 1u);
  pool.trim();  // none
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.lent(), 0u);

  char* again = pool.take();  // a new block when none is kept
  ASSERT_NE(again, nullptr);
  again[4095] = 1;
  pool.give(again);
}

// Blocks lent across a trim are not touched by it.
TEST(BufferPool, TrimLeavesLentBlocksAlone) {
  BufferPool pool(4096);
  char* lent = pool.take();
  char* kept = pool.take();
  pool.give(kept);
  pool.trim();
  pool.trim();
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.lent(), 1u);
  std::memset(lent, 'x', 4096);
  pool.give(lent);
  EXPECT_EQ(pool.kept(), 1u);
}

}  // namespace
}  // namespace lirn::io
