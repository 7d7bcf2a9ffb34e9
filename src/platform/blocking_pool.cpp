#include "platform/blocking_pool.h"

#include <system_error>
#include <thread>

namespace platform {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: workers may still run when the process ends.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

util::Result<void> BlockingPool::spawn(Task task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return {};
  }
  if (threads_ < max_threads_) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
      return {};
    } catch (const std::system_error& e) {
      if (threads_ > 0) return {};  // a busy worker takes it later
      tasks_.pop_back();
      return util::err(std::string("Could not start a worker thread: ") + e.what());
    }
  }
  return {};  // every worker is busy; the task waits for the first free one
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    const bool got = wake_.wait_for(lock, keep_alive_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!got || (stopping_ && tasks_.empty())) break;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace platform
