// The connection table on its own: it holds nothing before its first
// connection, grows a block at a time up to its capacity, never moves a
// slot or its session storage, and gives a freed slot out again under a
// new generation.

#include "lirn/io/connection_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace lirn::io {
namespace {

TEST(ConnectionTable, GrowsByBlocksUpToItsCapacityAndNeverMovesASlot) {
  struct Case {
    int capacity;
    std::size_t session_size;
    std::size_t session_align;
  };
  for (const Case c : {Case{1, 8, 8}, Case{64, 496, 16}, Case{65, 100, 64}, Case{200, 1, 1}}) {
    SCOPED_TRACE(c.capacity);
    ConnectionTable table;
    std::string error;
    ASSERT_TRUE(table.open(c.capacity, c.session_size, c.session_align, error)) << error;
    EXPECT_EQ(table.bytes_held(), 0u);
    std::vector<ConnectionTable::Slot*> taken;
    std::vector<void*> storage;
    std::size_t one_block = 0;
    for (int i = 0; i < c.capacity; ++i) {
      ConnectionTable::Slot* slot = table.take(1000 + i);
      ASSERT_NE(slot, nullptr) << i;
      if (i == 0) one_block = table.bytes_held();
      EXPECT_EQ(slot->fd, 1000 + i);
      EXPECT_EQ(&table[slot->index], slot);
      const auto address = reinterpret_cast<std::uintptr_t>(table.session_storage(*slot));
      EXPECT_EQ(address % std::max(c.session_align, alignof(std::max_align_t)), 0u);
      taken.push_back(slot);
      storage.push_back(table.session_storage(*slot));
    }
    // Whole blocks only as far as the connections reach.
    const std::size_t blocks = (static_cast<std::size_t>(c.capacity) + 63) / 64;
    EXPECT_EQ(table.size(), blocks * ConnectionTable::kBlock);
    EXPECT_GE(table.bytes_held(),
              blocks * ConnectionTable::kBlock * (sizeof(ConnectionTable::Slot) + c.session_size));
    EXPECT_LE(table.bytes_held(), 2 * blocks * one_block);
    EXPECT_EQ(table.take(1), nullptr) << "past the capacity";
    // No slot and no session storage moved while the table grew, and no
    // two share one.
    std::set<std::uint32_t> indices;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(&table[taken[i]->index], taken[i]);
      EXPECT_EQ(table.session_storage(*taken[i]), storage[i]);
      indices.insert(taken[i]->index);
    }
    EXPECT_EQ(indices.size(), taken.size());
    // A freed slot is given out again, as a new connection of it.
    ConnectionTable::Slot& freed = *taken[taken.size() / 2];
    const std::uint32_t generation = freed.generation;
    table.free_slot(freed);
    EXPECT_EQ(freed.fd, -1);
    ConnectionTable::Slot* again = table.take(7);
    ASSERT_EQ(again, &freed);
    EXPECT_EQ(again->generation, generation + 1);
    EXPECT_EQ(again->fd, 7);
  }
}

}  // namespace
}  // namespace lirn::io
