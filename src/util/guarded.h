// Locks that remember when a holder failed.
//
// A holder "fails" when an exception leaves its critical section. The lock
// then counts as poisoned for every later holder, who decides what that means:
// fall back to a default, skip the work, or give up. Taking a poisoned lock
// still succeeds; `poisoned()` tells the new holder about it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace util {

template <class T>
class Guarded {
 public:
  template <class... A>
  constexpr explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_.load(std::memory_order_relaxed)) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_.store(true, std::memory_order_relaxed);
    }
    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_.value_; }
    T* operator->() const { return &owner_.value_; }

   private:
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_;
  };

  Lock lock() { return Lock(*this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Reader-writer form: only a writer that fails poisons it, since readers
// cannot leave the value half-changed.
template <class T>
class RwGuarded {
 public:
  template <class... A>
  constexpr explicit RwGuarded(A&&... args) : value_(std::forward<A>(args)...) {}
  RwGuarded(const RwGuarded&) = delete;
  RwGuarded& operator=(const RwGuarded&) = delete;

  class ReadLock {
   public:
    explicit ReadLock(RwGuarded& owner)
        : owner_(owner), lock_(owner.mutex_), poisoned_(owner.poisoned_.load(std::memory_order_relaxed)) {}
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    bool poisoned() const { return poisoned_; }
    const T& operator*() const { return owner_.value_; }
    const T* operator->() const { return &owner_.value_; }

   private:
    RwGuarded& owner_;
    std::shared_lock<std::shared_mutex> lock_;
    bool poisoned_;
  };

  class WriteLock {
   public:
    explicit WriteLock(RwGuarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_.load(std::memory_order_relaxed)) {}
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    ~WriteLock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_.store(true, std::memory_order_relaxed);
    }
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_.value_; }
    T* operator->() const { return &owner_.value_; }

   private:
    RwGuarded& owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
    bool poisoned_;
  };

  ReadLock read() { return ReadLock(*this); }
  WriteLock write() { return WriteLock(*this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace util
