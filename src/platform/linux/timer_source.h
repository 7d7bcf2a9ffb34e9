// A main-loop timer that runs its task when it is due, not up to a
// millisecond later. GLib's timeouts wake the loop through poll's timeout,
// which counts whole milliseconds rounded up: on an idle loop each came
// 0.5 to 1 ms late (a paste waits on two between the chord and Return). A
// timerfd wakes the loop on time. Where no timerfd can be made, GLib's
// timeout serves.
#pragma once

#include <chrono>
#include <functional>

namespace platform::gtk {

// Runs `task` once on the default main context after `delay`.
void add_timer(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace platform::gtk
