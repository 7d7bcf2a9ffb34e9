// A scripted key source for tests: the access answer, the prompt's answer, a
// refused tap, a tap whose loop source cannot be made, and the taps it made,
// into which a test delivers events that then run on the tap's own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/key_source.h"

namespace fakes {

// The test's end of one tap the source made.
class FakeTapLine {
 public:
  // Hands one event to the tap's callback on the thread that runs it and
  // waits until the callback has returned; false when the tap is not running
  // (or did not take the event within a few seconds).
  bool deliver(const platform::KeyTapEvent& event);
  // Waits (a few seconds at most) until the tap runs; false when it did not.
  bool wait_running();
  // Makes the tap's loop return, as stopping its run loop would.
  void stop();
  // Waits until the tap is destroyed; false when it was not.
  bool wait_destroyed();

  bool attached() const;
  bool destroyed() const;
  // Every enable(on) the tap was given, in order.
  std::vector<bool> enables() const;

 private:
  friend class FakeKeySource;
  friend class FakeKeyTap;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<platform::KeyTapEvent> inbox_;
  std::size_t delivered_ = 0;  // events the callback has finished
  std::size_t posted_ = 0;     // events put in the inbox
  bool attached_ = false;
  bool running_ = false;
  bool stop_ = false;
  bool destroyed_ = false;
  std::vector<bool> enables_;
};

class FakeKeySource : public platform::KeySource {
 public:
  std::atomic<bool> access{true};           // what listen_access answers
  std::atomic<bool> request_grants{false};  // what request_listen_access answers
  std::atomic<bool> refuse_tap{false};      // create_tap gives none
  std::atomic<bool> fail_attach{false};     // the tap's attach fails

  bool listen_access() override;
  bool request_listen_access() override;
  std::unique_ptr<platform::KeyTap> create_tap(platform::KeyTapCallback callback) override;

  // The n-th tap made (from 1); waits a few seconds for it; null when none.
  std::shared_ptr<FakeTapLine> tap(std::size_t n = 1);
  // How often listen_access was asked, and by how many threads other than
  // the ones that created taps or asked for the access.
  std::size_t access_checks() const;
  std::size_t checking_threads_besides_listeners() const;
  // Waits (a few seconds at most) until listen_access has been asked at
  // least n times in all.
  bool wait_access_checks(std::size_t n) const;
  std::size_t requests() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeTapLine>> taps_;
  std::size_t checks_ = 0;
  std::size_t requests_ = 0;
  std::set<std::thread::id> checkers_;
  std::set<std::thread::id> listeners_;
};

}  // namespace fakes
