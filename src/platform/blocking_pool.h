// The async runtime's pool of blocking threads: long work that must not hold
// the main thread (a model download) runs here. Threads are started as the
// work needs them and end after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/main_queue.h"
#include "util/result.h"

namespace platform {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the task on a worker; an error when no thread can be started for
  // it and none is free.
  util::Result<void> spawn(Task task);

  // The process-wide pool.
  static BlockingPool& shared();

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<Task> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs `task` on the shared pool.
inline util::Result<void> spawn_blocking(Task task) { return BlockingPool::shared().spawn(std::move(task)); }

}  // namespace platform
