// The serial executor of the main thread.
//
// Work from any thread is queued here and run on the main thread one task at
// a time, in the order it was queued. A task may be asynchronous: it gets a
// `Done` callback and holds the queue until it calls it, while the main loop
// underneath keeps running (timers fire, the clipboard is served, pages get
// their replies). Nothing queued behind it runs before it is done.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

using Task = std::function<void()>;
// Ends an asynchronous task; callable once from any thread, later calls do nothing.
using Done = std::function<void()>;
using AsyncTask = std::function<void(Done)>;

class MainQueue {
 public:
  // `wake` asks the main loop to call `drain` soon; it is called from any
  // thread, never with the queue's lock held, and never from inside `drain`.
  explicit MainQueue(std::function<void()> wake);
  // Closes the queue; safe from inside one of its own tasks.
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // False once the queue is closed: the task is dropped.
  bool push(Task task);
  bool push_async(AsyncTask task);

  // Runs queued tasks on the main thread until the queue is empty or an
  // asynchronous task holds it.
  void drain();

  // Refuses further tasks and drops the queued ones.
  void close();

  // Nothing queued and nothing held.
  bool idle() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;  // shared with the Done callbacks in flight
};

}  // namespace platform
