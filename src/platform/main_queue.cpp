#include "platform/main_queue.h"

#include <atomic>
#include <utility>

namespace platform {

struct MainQueue::Inner {
  struct Entry {
    Task task;
    AsyncTask async;
  };

  std::function<void()> wake;
  std::mutex mutex;
  std::deque<Entry> queue;
  bool closed = false;
  bool scheduled = false;  // a wake is on its way
  bool held = false;       // an asynchronous task runs
  std::uint64_t generation = 0;

  bool push(Entry entry) {
    bool need_wake = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      queue.push_back(std::move(entry));
      if (!scheduled && !held) {
        scheduled = true;
        need_wake = true;
      }
    }
    if (need_wake) wake();
    return true;
  }

  void release(std::uint64_t which) {
    bool need_wake = false;
    {
      std::lock_guard lock(mutex);
      if (!held || which != generation) return;
      held = false;
      if (!queue.empty() && !scheduled && !closed) {
        scheduled = true;
        need_wake = true;
      }
    }
    if (need_wake) wake();
  }
};

MainQueue::MainQueue(std::function<void()> wake) : inner_(std::make_shared<Inner>()) { inner_->wake = std::move(wake); }

bool MainQueue::push(Task task) { return inner_->push({std::move(task), {}}); }

bool MainQueue::push_async(AsyncTask task) { return inner_->push({{}, std::move(task)}); }

MainQueue::~MainQueue() { close(); }

void MainQueue::drain() {
  // A task may destroy the queue's owner and the queue with it (the last
  // reference to a shell can go in one of its own tasks): keep the shared
  // part alive and touch nothing else once a task has run. The destructor
  // closes the queue, so the loop ends there.
  const std::shared_ptr<Inner> inner = inner_;
  Inner& in = *inner;
  std::unique_lock lock(in.mutex);
  in.scheduled = false;
  while (!in.held && !in.queue.empty()) {
    Inner::Entry entry = std::move(in.queue.front());
    in.queue.pop_front();
    if (entry.async) {
      in.held = true;
      const std::uint64_t generation = ++in.generation;
      std::weak_ptr<Inner> weak = inner;
      auto once = std::make_shared<std::atomic<bool>>(false);
      lock.unlock();
      entry.async([weak, once, generation] {
        if (once->exchange(true)) return;
        if (auto alive = weak.lock()) alive->release(generation);
      });
    } else {
      lock.unlock();
      entry.task();
    }
    entry = {};  // captures go before the lock is taken again
    lock.lock();
  }
}

void MainQueue::close() {
  std::deque<Inner::Entry> dropped;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->closed = true;
    dropped.swap(inner_->queue);
  }
  // The tasks are destroyed here, outside the lock: their captures may post.
}

bool MainQueue::idle() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->queue.empty() && !inner_->held;
}

}  // namespace platform
