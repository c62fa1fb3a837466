// Split counters: the sum of changes made on many threads at once.
#include "base/split_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace tl::core {
namespace {

// The accounting counters are changed on many threads at once; the sum is
// exact once they are done, even where one thread only adds and another only
// subtracts.
TEST(SplitCounter, ConcurrentChangesSumExactly) {
  SplitCounter<uint32_t> counter;
  constexpr int kThreads = 12, kChanges = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kChanges; ++i) {
        if (t % 2 == 0)
          counter.fetch_add(3);
        else
          counter.fetch_sub(2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.load(), static_cast<uint32_t>(kThreads / 2 * kChanges * 3 - kThreads / 2 * kChanges * 2));
  counter.fetch_sub(static_cast<uint32_t>(kThreads / 2 * kChanges));
  EXPECT_EQ(counter.load(), 0u);
}

}  // namespace
}  // namespace tl::core
