// The termination signals a desktop sends (SIGTERM at logout, SIGINT from a
// terminal's Control+C, SIGHUP when the terminal closes), taken as end
// requests by the main loop.
//
// GLib's own signal sources (g_unix_signal_add) hand a signal on through a
// worker thread, so the loop of a process that was stopped and goes on may
// take a request that came in over the bus before the signal that came
// earlier: measured, the first instance brought its window forward for a
// later start (which then ended) and quit right after, 2 of 12 times beside a
// busy loop per processor. Here the handler notes the signal where every
// thread sees it at once (`arrived`), and wakes the loop through a pipe.
#pragma once

#include <functional>
#include <vector>

namespace platform::gtk {

class EndSignals {
 public:
  // Catches the signals that were not ignored at the process's start (a
  // launcher's nohup stays in force); `on_end` runs from the default main
  // context after each that comes. One object at a time.
  explicit EndSignals(std::function<void()> on_end);
  // Gives the caught signals back their default action.
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // A termination signal has come since the object was made, whether the
  // loop has taken it or not. Any thread.
  static bool arrived();

 private:
  std::function<void()> on_end_;
  std::vector<int> caught_;
  unsigned source_ = 0;
};

}  // namespace platform::gtk
