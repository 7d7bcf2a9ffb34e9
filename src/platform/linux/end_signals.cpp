#include "platform/linux/end_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace platform::gtk {

namespace {

std::atomic<bool> end_arrived{false};
// Made once per process and kept: a handler may still write to it while an
// object goes.
int wake[2] = {-1, -1};

void note(int) {
  const int saved = errno;
  end_arrived.store(true);
  (void)!write(wake[1], "e", 1);
  errno = saved;
}

gboolean take(gint fd, GIOCondition, gpointer on_end) {
  char drained[64];
  while (read(fd, drained, sizeof(drained)) > 0) {
  }
  (*static_cast<std::function<void()>*>(on_end))();
  return G_SOURCE_CONTINUE;
}

}  // namespace

EndSignals::EndSignals(std::function<void()> on_end) : on_end_(std::move(on_end)) {
  end_arrived = false;
  if (wake[0] < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("termination signals end the application at once");
    return;
  }
  source_ = g_unix_fd_add(wake[0], G_IO_IN, take, &on_end_);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signal, &action, nullptr) == 0) caught_.push_back(signal);
  }
}

EndSignals::~EndSignals() {
  for (const int signal : caught_) ::signal(signal, SIG_DFL);
  if (source_ != 0) g_source_remove(source_);
}

bool EndSignals::arrived() { return end_arrived.load(); }

}  // namespace platform::gtk
