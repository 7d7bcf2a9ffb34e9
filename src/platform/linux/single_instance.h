// One instance of the application per user, as a desktop expects of an
// application launched twice. The running instance holds a lock on a file of
// the user's for its whole life (flock: the system lets it go when the
// process ends, however it ends) and owns the application's identifier on the
// session bus (GtkApplication's unique instance), where it answers a later
// start's request to come forward. A later start finds the lock taken, or
// the name owned by another process, asks over the bus and ends; it never
// runs as a second instance, also when the running one does not answer
// (stopped, or hung): it then gives up after a short wait.
//
// A restart of the running instance execs the same process again, which
// keeps its process id: the lock goes along (its descriptor is kept open
// across the exec), and the new image takes it up again. Finding the
// identifier still owned on the bus by its own former self, or by another
// process that has ended, it waits for the bus to let the name go.
//
// An instance that has begun to end (Quit, a termination signal) may still
// run for seconds: a recognition to finish, the clipboard to hand over to a
// clipboard manager. It says so in its lock file and lets the name go on the
// bus at once; a later start that finds it ending does not ask it to come
// forward but waits for its end, and then runs in its place.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace platform::gtk {

class SingleInstance {
 public:
  // How long a later start waits for the running instance's answer.
  static constexpr std::chrono::seconds kAnswerWithin{5};
  // How long a later start waits for an instance that is ending to end.
  static constexpr std::chrono::seconds kEndWithin{30};

  // The lock file of the application with identifier `id`, in its data
  // folder, which every start of the same user finds whatever its runtime
  // folder; empty when there is none.
  static std::filesystem::path lock_path(const std::string& id);

  // Takes the lock at `lock` and claims `id` on the session bus; call it on
  // the main thread after GTK is set up. `on_activate` runs on the main
  // thread of the first instance each time a later start asks it to come
  // forward. A process that holds the lock or owns the name on the bus makes
  // this start a later one. A lock that cannot be had at all leaves the bus
  // alone to decide; without a session bus either, the process runs
  // unchecked.
  static std::unique_ptr<SingleInstance> claim(const std::string& id, const std::filesystem::path& lock,
                                               std::function<void()> on_activate);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool is_first() const { return first_; }
  // In a later start: asks the running instance to come forward and waits
  // for its answer, at most kAnswerWithin. Fails with what went wrong, to
  // follow "<product> is already running but ": "did not answer within 5
  // seconds", or "did not come forward: " and the error it answered with.
  // When the running instance is ending (found so before or after asking),
  // waits for its end instead, at most kEndWithin ("did not end within 30
  // seconds"), and takes its place: this start is then the first.
  util::Result<void> bring_first_forward();
  // In a later start: the process id of the running instance as its lock
  // file or the bus tells it; 0 when unknown.
  pid_t first_pid() const { return first_pid_; }
  // In the first instance: keeps the lock through the exec of a restart.
  // Call it right before the exec.
  void keep_across_exec();
  // In the first instance: it begins to end. Marks the lock file so, lets
  // the identifier go on the bus and no longer comes forward. Not for a
  // restart. Main thread; later calls do nothing.
  void begin_ending();

 private:
  SingleInstance() = default;
  // Claims the identifier on the bus for the holder of the lock.
  void claim_name();
  // The asking part of bring_first_forward.
  util::Result<void> ask_to_come_forward();
  // The lock file names another instance that is ending; first_pid_ is
  // then that one.
  bool first_is_ending();
  // Waits for the lock of an instance that is ending, then claims the name.
  util::Result<void> take_place_of_ending();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool first_ = true;
  pid_t first_pid_ = 0;
};

}  // namespace platform::gtk
