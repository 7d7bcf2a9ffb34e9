// The termination signals a desktop sends (SIGTERM at logout, SIGINT from a
// terminal's Control+C, SIGHUP when the terminal closes), taken as end
// requests by the main loop.
//
// GLib's own signal sources (g_unix_signal_add) hand a signal on through a
// worker thread, so the loop of a process that was stopped and goes on may
// take a request that came in over the bus before the signal that came
// earlier: measured, the first instance brought its window forward for a
// later start (which then ended) and quit right after, 2 of 12 times beside a
// busy loop per processor. A handler that notes the signal at once still
// left a gap (1 of 40 loaded AddressSanitizer runs): the thread that took the
// signal may wait for a processor between taking it and running the
// handler. So the signals are held back in every thread (`hold_back`, before
// any thread starts) and the main thread reads them: one that came is either
// still pending or read, both seen from the main thread (`arrived`).
#pragma once

#include <functional>

namespace platform::gtk {

class EndSignals {
 public:
  // Holds the termination signals back in the calling thread and in every
  // thread it starts from then on; they wait for an object to read them.
  // First thing in the process, before any other thread starts. Processes
  // started from then on inherit the hold (WebKit's helpers, which end with
  // this one), and so does an exec, with any signal pending.
  static void hold_back();

  // Catches the signals that were not ignored at the process's start (a
  // launcher's nohup stays in force), reading those held back; `on_end`
  // runs from the default main context after each that comes. One object at
  // a time.
  explicit EndSignals(std::function<void()> on_end);
  // Gives the caught signals back their default action.
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // A termination signal has come since the object was made, whether the
  // loop has taken it or not. Main thread.
  static bool arrived();

 private:
  std::function<void()> on_end_;
  unsigned source_ = 0;
  int held_ = -1;  // signalfd
  unsigned held_source_ = 0;
};

}  // namespace platform::gtk
