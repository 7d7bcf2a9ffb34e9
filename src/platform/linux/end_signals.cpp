#include "platform/linux/end_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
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
// The signals caught by the object.
sigset_t caught;

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The termination signals that were not ignored at the process's start.
sigset_t not_ignored() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndSignals) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) sigaddset(&set, signal);
  }
  return set;
}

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

// Signals held back in every thread, read here on the main thread.
gboolean take_held(gint fd, GIOCondition, gpointer on_end) {
  signalfd_siginfo info;
  bool any = false;
  while (read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) any = true;
  if (!any) return G_SOURCE_CONTINUE;
  end_arrived.store(true);
  (*static_cast<std::function<void()>*>(on_end))();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void EndSignals::hold_back() {
  const sigset_t held = not_ignored();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

EndSignals::EndSignals(std::function<void()> on_end) : on_end_(std::move(on_end)) {
  end_arrived = false;
  sigemptyset(&caught);
  if (wake[0] < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("termination signals end the application at once");
    return;
  }
  source_ = g_unix_fd_add(wake[0], G_IO_IN, take, &on_end_);
  const sigset_t wanted = not_ignored();
  for (const int signal : kEndSignals) {
    if (sigismember(&wanted, signal) != 1) continue;
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signal, &action, nullptr) == 0) sigaddset(&caught, signal);
  }
  // Those held back since the start are read here; a thread that does not
  // hold one back takes it through the handler.
  sigset_t blocked;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return;
  sigset_t held;
  sigandset(&held, &caught, &blocked);
  if (sigisemptyset(&held) == 0) {
    held_ = signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC);
    if (held_ >= 0) held_source_ = g_unix_fd_add(held_, G_IO_IN, take_held, &on_end_);
  }
}

// Signals held back stay so: one that comes after the loop is over does not
// cut the end short.
EndSignals::~EndSignals() {
  for (const int signal : kEndSignals) {
    if (sigismember(&caught, signal) == 1) ::signal(signal, SIG_DFL);
  }
  if (source_ != 0) g_source_remove(source_);
  if (held_source_ != 0) g_source_remove(held_source_);
  if (held_ >= 0) close(held_);
}

bool EndSignals::arrived() {
  if (end_arrived.load()) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  sigset_t ours;
  sigandset(&ours, &caught, &pending);
  return sigisemptyset(&ours) == 0;
}

}  // namespace platform::gtk
