// One instance of the application per user session, as a desktop expects of
// an application launched twice: the first start owns the application's
// identifier on the session bus (GtkApplication's unique instance); a later
// start only asks that one to come forward and ends.
//
// A restart of the running instance execs the same process again, which
// keeps its process id: finding the identifier still owned by its own former
// self, the new image waits for the bus to let the name go instead of taking
// itself for a second start.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::gtk {

class SingleInstance {
 public:
  // Claims `id` on the session bus; call it on the main thread after GTK is
  // set up. `on_activate` runs on the main thread of the first instance each
  // time a later start asks it to come forward. Without a session bus the
  // process runs as the first instance, unchecked.
  static std::unique_ptr<SingleInstance> claim(const std::string& id, std::function<void()> on_activate);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool is_first() const { return first_; }
  // In a later start: asks the first instance to come forward and returns
  // once the request has been handed to the bus.
  void bring_first_forward();

 private:
  SingleInstance() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool first_ = true;
};

}  // namespace platform::gtk
