// The ring of queued records keeps FIFO order while it wraps and grows.
#include "events/record_queue.h"

#include <gtest/gtest.h>

#include <deque>

namespace tl::core {
namespace {

EventParms numbered(uint64_t n) {
  EventParms e{};
  e.param = n;
  return e;
}

TEST(RecordQueue, KeepsOrderWhileItWrapsGrowsAndGivesBackRoom) {
  // Rounds of (appends, takes): the ring starts at 64 records, so these wrap
  // around before growing, grow while wrapped, and drain completely.
  const std::pair<int, int> rounds[] = {{40, 30}, {50, 50}, {100, 20}, {3000, 2900}, {5, 195}, {70, 0}, {0, 70}};
  RecordQueue queue;
  std::deque<uint64_t> expected;
  uint64_t next = 0;
  for (const auto& [appends, takes] : rounds) {
    for (int i = 0; i < appends; ++i) {
      queue.push_back(numbered(next));
      expected.push_back(next++);
    }
    ASSERT_EQ(queue.size(), expected.size());
    if (!expected.empty()) {
      EXPECT_EQ(queue.back().param, expected.back());
    }
    size_t at = 0;
    for (const auto& record : queue) ASSERT_EQ(record.param, expected[at++]);
    for (int i = 0; i < takes; ++i) {
      ASSERT_EQ(queue.front().param, expected.front());
      queue.pop_front();
      expected.pop_front();
    }
    if (queue.empty()) queue.releaseSpareRoom();
  }
  EXPECT_TRUE(queue.empty());
  queue.push_back(numbered(7));
  EXPECT_EQ(queue.front().param, 7u) << "usable after its room was given back";
  queue.releaseSpareRoom();  // not empty: keeps its record
  EXPECT_EQ(queue.size(), 1u);
  queue.clear();
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace tl::core
