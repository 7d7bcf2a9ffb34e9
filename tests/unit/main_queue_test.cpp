/*
 * Tests a queue that runs tasks on one thread. Pushing a task calls the wake callback given at
 * construction, and drain() then runs the queued tasks in order. An asynchronous task receives a
 * Done handle and holds every task behind it until that handle is called, from any thread. Each
 * Done works once and only for its own task. close() drops what is queued and makes later pushes
 * return false, and a Done that outlives its queue does nothing.
 */
#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using platform::Done;
using platform::MainQueue;

// The wake callback only counts its calls, so each test can tell how many drains the queue asked
// for.
struct QueueFixture : testing::Test {
  std::atomic<int> wakes{0};
  MainQueue queue{[this] { ++wakes; }};
  std::vector<std::string> ran;
};

TEST_F(QueueFixture, RunsTasksInOrderAndWakesOnceUntilDrained) {
  ASSERT_TRUE(queue.push([this] { ran.push_back("a"); }));
  ASSERT_TRUE(queue.push([this] { ran.push_back("b"); }));
  // Two pushes before a drain give one wake, because the second push finds a drain already
  // requested.
  EXPECT_EQ(wakes, 1);
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue.idle());
  ASSERT_TRUE(queue.push([this] { ran.push_back("c"); }));
  // Once the queue has been drained and is idle, the next push asks again, so the count goes from
  // 1 to 2.
  EXPECT_EQ(wakes, 2);
}

TEST_F(QueueFixture, AnAsynchronousTaskHoldsTheQueueUntilDone) {
  Done finish;
  ASSERT_TRUE(queue.push_async([&](Done done) {
    ran.push_back("async");
    finish = done;
  }));
  ASSERT_TRUE(queue.push([this] { ran.push_back("after"); }));
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"async"}));
  // The async task's body has returned, but the queue is not idle until its Done is called.
  EXPECT_FALSE(queue.idle());
  queue.drain();  // a stray drain changes nothing while it is held
  EXPECT_EQ(ran.size(), 1u);

  const int before = wakes;
  std::thread([&] { finish(); }).join();  // Done from another thread
  EXPECT_EQ(wakes, before + 1);           // asks for a drain
  finish();                               // a second call does nothing
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"async", "after"}));
  EXPECT_TRUE(queue.idle());
}

TEST_F(QueueFixture, ADoneCalledInsideTheTaskLetsTheRestRun) {
  ASSERT_TRUE(queue.push_async([this](Done done) {
    ran.push_back("async");
    // Done is called while the task is still running, so the same drain goes on to run "after".
    done();
  }));
  ASSERT_TRUE(queue.push([this] { ran.push_back("after"); }));
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"async", "after"}));
}

TEST_F(QueueFixture, ADoneOfAnEarlierTaskDoesNotReleaseALaterOne) {
  Done first;
  Done second;
  ASSERT_TRUE(queue.push_async([&](Done done) {
    first = done;
    done();
  }));
  ASSERT_TRUE(queue.push_async([&](Done done) { second = done; }));
  ASSERT_TRUE(queue.push([this] { ran.push_back("last"); }));
  queue.drain();
  // This Done was already spent inside its own task, so calling it again leaves the second task
  // holding the queue.
  first();  // already used
  queue.drain();
  EXPECT_TRUE(ran.empty());
  second();
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"last"}));
}

TEST_F(QueueFixture, ClosingDropsQueuedTasksAndRefusesNewOnes) {
  ASSERT_TRUE(queue.push([this] { ran.push_back("dropped"); }));
  queue.close();
  // After close, both kinds of push report refusal by returning false.
  EXPECT_FALSE(queue.push([this] { ran.push_back("late"); }));
  EXPECT_FALSE(queue.push_async([](Done) {}));
  queue.drain();
  EXPECT_TRUE(ran.empty());
}

TEST(MainQueue, ADoneAfterTheQueueIsGoneIsHarmless) {
  Done finish;
  {
    MainQueue queue([] {});
    ASSERT_TRUE(queue.push_async([&](Done done) { finish = done; }));
    queue.drain();
  }
  // The queue no longer exists when this runs; the test only requires that the call returns.
  finish();
}

}  // namespace

namespace {

// The last reference to a shell can go inside one of its own tasks: the
// queue goes with it, and the tasks behind are dropped, not run.
TEST(MainQueueOwner, ATaskThatDestroysTheQueueEndsTheDrainSafely) {
  std::vector<std::string> ran;
  std::atomic<int> wakes{0};
  auto queue = std::make_unique<MainQueue>([&wakes] { ++wakes; });
  // The raw pointer keeps drain callable after the first task resets the owning pointer.
  MainQueue* raw = queue.get();
  platform::Done finish;
  ASSERT_TRUE(raw->push([&] {
    ran.push_back("destroys");
    queue.reset();
  }));
  ASSERT_TRUE(raw->push([&] { ran.push_back("behind"); }));
  // The queue is destroyed inside its own drain; the drain returns after that task, and "behind"
  // never runs.
  raw->drain();
  EXPECT_EQ(ran, std::vector<std::string>{"destroys"});

  // An asynchronous task whose queue went away may still call Done.
  auto second = std::make_unique<MainQueue>([&wakes] { ++wakes; });
  ASSERT_TRUE(second->push_async([&](platform::Done done) { finish = done; }));
  second->drain();
  second.reset();
  const int before = wakes;
  finish();
  // A Done whose queue is gone asks for no wake.
  EXPECT_EQ(wakes, before);
}

}  // namespace
