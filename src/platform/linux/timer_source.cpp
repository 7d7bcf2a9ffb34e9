/*
 * Runs a task once on the default main context. A heap Timer holds the task and, when one can be
 * armed, a timerfd that g_unix_fd_add_full watches; otherwise a GLib timeout carries the same
 * Timer. Each source returns G_SOURCE_REMOVE after one run, and its destroy notify, drop, deletes
 * the Timer, whose destructor closes the descriptor.
 */
#include "platform/linux/timer_source.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <utility>

namespace platform::gtk {
namespace {

using Task = std::function<void()>;

struct Timer {
  Task task;
  int fd = -1;
  ~Timer() {
    if (fd >= 0) close(fd);
  }
};

gboolean fire(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  // The task is moved out before it runs, so it is released when it returns rather than when the
  // source is torn down.
  Task task = std::move(timer->task);
  timer->task = nullptr;
  if (task) task();
  return G_SOURCE_REMOVE;
}

gboolean fd_ready(gint, GIOCondition, gpointer data) { return fire(data); }

void drop(gpointer data) { delete static_cast<Timer*>(data); }

}  // namespace

void add_timer(std::chrono::milliseconds delay, Task task) {
  auto* timer = new Timer{std::move(task)};
  timer->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer->fd >= 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    itimerspec when{};
    // Example: 1500 ms is 1 500 000 000 ns, set as 1 s and 500 000 000 ns.
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // A zero time would disarm it: due at once is due in a nanosecond.
    if (ns <= 0) when.it_value.tv_nsec = 1;
    if (timerfd_settime(timer->fd, 0, &when, nullptr) == 0) {
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, timer->fd, G_IO_IN, fd_ready, timer, drop);
      return;
    }
    // The descriptor is closed and cleared here, so the Timer's destructor does not close it a
    // second time once the GLib timeout takes over.
    close(timer->fd);
    timer->fd = -1;
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), fire, timer, drop);
}

}  // namespace platform::gtk
