/*
 * Implements the scripted key source and the taps it hands out, each tap paired with a FakeTapLine
 * that the source keeps in order of creation and the test fetches with `tap(n)`. The tap's `run`
 * loop and the test's `deliver` meet on the line's one mutex and condition variable: `deliver`
 * queues an event and waits, and the loop takes it, runs the callback and counts it as delivered.
 * The tap's destructor marks the line destroyed, so waits on a tap that never ran end early.
 * `listen_access` and `create_tap` record the calling threads so a test can count checking threads
 * that never made a tap.
 */
#include "fakes/fake_keys.h"

#include <chrono>
#include <utility>

namespace fakes {
namespace {

using namespace std::chrono_literals;
// Bound of every wait: generous, for a loaded machine.
constexpr auto WAIT = 20s;

}  // namespace

// A tap whose loop takes events from its line's inbox.
class FakeKeyTap : public platform::KeyTap {
 public:
  FakeKeyTap(std::shared_ptr<FakeTapLine> line, platform::KeyTapCallback callback, bool fail_attach)
      : line_(std::move(line)), callback_(std::move(callback)), fail_attach_(fail_attach) {}
  // Clearing `running_` and setting `destroyed_` lets a `deliver` that is still waiting for the
  // loop return false at once instead of waiting out the whole bound.
  ~FakeKeyTap() override {
    std::lock_guard lock(line_->mutex_);
    line_->running_ = false;
    line_->destroyed_ = true;
    line_->changed_.notify_all();
  }

  bool attach() override {
    if (fail_attach_) return false;
    std::lock_guard lock(line_->mutex_);
    line_->attached_ = true;
    return true;
  }

  void enable(bool on) override {
    std::lock_guard lock(line_->mutex_);
    line_->enables_.push_back(on);
  }

  void run() override {
    std::unique_lock lock(line_->mutex_);
    line_->running_ = true;
    line_->changed_.notify_all();
    for (;;) {
      // `stop_` is checked before the inbox, so a stop ends the loop even while events are still
      // queued, and those events are never delivered.
      line_->changed_.wait(lock, [&] { return line_->stop_ || !line_->inbox_.empty(); });
      if (line_->stop_) break;
      const platform::KeyTapEvent event = line_->inbox_.front();
      line_->inbox_.pop_front();
      // The callback runs without the line's lock, so it can call `enable` or other line methods
      // (which take that non-recursive mutex) without deadlocking.
      lock.unlock();
      callback_(event);
      lock.lock();
      ++line_->delivered_;
      line_->changed_.notify_all();
    }
    line_->running_ = false;
  }

  void stop() override {
    std::lock_guard lock(line_->mutex_);
    line_->stop_ = true;
    line_->changed_.notify_all();
  }

 private:
  std::shared_ptr<FakeTapLine> line_;
  platform::KeyTapCallback callback_;
  bool fail_attach_;
};

// Returns false when the loop has not started within the bound, or when the tap was destroyed
// before it ran.
bool FakeTapLine::deliver(const platform::KeyTapEvent& event) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, WAIT, [&] { return running_ || destroyed_; }) || !running_) return false;
  inbox_.push_back(event);
  // `mine` is this event's 1-based place among all posted events; the loop takes them in FIFO
  // order, so `delivered_ >= mine` means this event's callback has returned. Two concurrent
  // deliveries get 1 and 2, and the second waits until `delivered_` reaches 2.
  const std::size_t mine = ++posted_;
  changed_.notify_all();
  return changed_.wait_for(lock, WAIT, [&] { return delivered_ >= mine; });
}

bool FakeTapLine::wait_running() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, WAIT, [&] { return running_; });
}

void FakeTapLine::stop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  changed_.notify_all();
}

bool FakeTapLine::wait_destroyed() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, WAIT, [&] { return destroyed_; });
}

bool FakeTapLine::attached() const {
  std::lock_guard lock(mutex_);
  return attached_;
}

bool FakeTapLine::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::vector<bool> FakeTapLine::enables() const {
  std::lock_guard lock(mutex_);
  return enables_;
}

bool FakeKeySource::listen_access() {
  std::lock_guard lock(mutex_);
  ++checks_;
  // A set of thread ids, so a thread that checks many times counts once.
  checkers_.insert(std::this_thread::get_id());
  changed_.notify_all();
  return access.load();
}

bool FakeKeySource::request_listen_access() {
  std::lock_guard lock(mutex_);
  ++requests_;
  return request_grants.load();
}

std::unique_ptr<platform::KeyTap> FakeKeySource::create_tap(platform::KeyTapCallback callback) {
  std::lock_guard lock(mutex_);
  // The caller counts as a listener even when the tap is then refused.
  listeners_.insert(std::this_thread::get_id());
  changed_.notify_all();
  if (refuse_tap.load()) return nullptr;
  auto line = std::make_shared<FakeTapLine>();
  taps_.push_back(line);
  changed_.notify_all();
  return std::make_unique<FakeKeyTap>(line, std::move(callback), fail_attach.load());
}

std::shared_ptr<FakeTapLine> FakeKeySource::tap(std::size_t n) {
  std::unique_lock lock(mutex_);
  // `n` counts from 1: with n = 2 this waits until a second tap exists and returns it.
  if (!changed_.wait_for(lock, WAIT, [&] { return taps_.size() >= n; })) return nullptr;
  return taps_[n - 1];
}

std::size_t FakeKeySource::access_checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

std::size_t FakeKeySource::checking_threads_besides_listeners() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Only threads that checked access and never called `create_tap` are counted.
  for (const std::thread::id& id : checkers_) n += listeners_.count(id) == 0 ? 1 : 0;
  return n;
}

bool FakeKeySource::wait_access_checks(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, WAIT, [&] { return checks_ >= n; });
}

std::size_t FakeKeySource::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace fakes
