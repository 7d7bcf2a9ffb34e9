/*
 * Checks platform::BlockingPool through spawn, which must accept each task. Two default-pool tasks
 * each wait up to 5 s for the other to start, so both finish only if they run at the same time. A
 * pool capped at one thread must run twenty tasks in the order they were spawned.
 */
#include "platform/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, TasksThatWaitForEachOtherRunAtTheSameTime) {
  platform::BlockingPool pool;
  std::promise<void> a_started;
  std::promise<void> b_started;
  auto a_seen = a_started.get_future().share();
  auto b_seen = b_started.get_future().share();
  std::atomic<int> finished{0};
  ASSERT_TRUE(pool.spawn([&] {
    a_started.set_value();
    if (b_seen.wait_for(5s) == std::future_status::ready) ++finished;
  }));
  ASSERT_TRUE(pool.spawn([&] {
    b_started.set_value();
    if (a_seen.wait_for(5s) == std::future_status::ready) ++finished;
  }));
  // Polls at most 500 times every 10 ms, about 5 s, and stops early once both tasks have finished.
  for (int i = 0; i < 500 && finished < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, 2);
}

TEST(BlockingPool, WithOneThreadTasksWaitTheirTurnInOrder) {
  platform::BlockingPool pool(1, 50ms);
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.spawn([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (order.size() == 20) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
