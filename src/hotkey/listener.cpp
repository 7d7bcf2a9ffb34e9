#include "hotkey/listener.h"

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "hotkey/dispatch.h"
#include "logging/logging.h"
#include "util/thread.h"

namespace hotkey {
namespace {

using platform::KeyTapEvent;

std::string yes_no(bool value) { return value ? "true" : "false"; }

// Starts a thread of the listener's on its own, detached; false (and a log
// line) when the system cannot start one.
bool start_detached(const platform::AppHandle& app, std::string_view what, std::function<void()> body) {
  const util::Result<void> started = util::spawn_detached(what, std::move(body));
  if (!started) app_log(app, "hotkey: ERROR could not start the " + std::string(what) + ": " + started.error());
  return started.ok();
}

}  // namespace

std::atomic<platform::KeyTap*> TAP_PORT{nullptr};
std::atomic<bool> POLLING{false};
std::atomic<std::chrono::milliseconds> watch_interval{WATCH_INTERVAL};
std::atomic<ActionHandler> action_handler{&dispatch};

std::string input_monitoring_text(const Config& cfg) {
  return cfg.hold.label() +
         " only works while Quorraveline is focused until you turn on Input Monitoring. Open System Settings > "
         "Privacy & Security > Input Monitoring and enable Quorraveline \u2014 it restarts itself once you do.";
}

void spawn(const platform::AppHandle& app) {
  start_detached(app, "hotkey listener", [app] { hotkey_listener_thread(app); });
}

void hotkey_listener_thread(platform::AppHandle app) {
  app_log(app, "hotkey: thread started");
  const std::shared_ptr<platform::KeySource> source = app.state<platform::KeySource>();

  const bool trusted = source && source->listen_access();
  app_log(app, "hotkey: input-monitoring trusted=" + yes_no(trusted));
  if (!trusted) {
    const bool granted = source && source->request_listen_access();
    app_log(app, "hotkey: listen-access request granted=" + yes_no(granted));
    (void)app.emit("error", platform::Payload(input_monitoring_text(config())));
    if (!POLLING.exchange(true)) {
      if (!start_detached(app, "input monitoring watcher", [app] { input_monitoring_watcher(app); })) {
        POLLING.store(false);
      }
    }
  }

  // Attempted also without the access: the desktop decides.
  std::unique_ptr<platform::KeyTap> tap;
  if (source) {
    tap = source->create_tap([app](const KeyTapEvent& event) { hotkey_tap_callback(app, event); });
  }
  if (!tap) {
    app_log(app, "hotkey: FAILED to create event tap (permission denied)");
    (void)app.emit("error", platform::Payload(NO_LISTENER_TEXT));
    return;
  }
  if (!tap->attach()) {
    app_log(app, "hotkey: FAILED to create runloop source");
    return;
  }

  TAP_PORT.store(tap.get());
  tap->enable(true);
  app_log(app, "hotkey: tap installed, listening");

  tap->run();

  // Clear the port only if it is still this tap's.
  platform::KeyTap* mine = tap.get();
  TAP_PORT.compare_exchange_strong(mine, nullptr);
  app_log(app, "hotkey: runloop exited");
}

void hotkey_tap_callback(const platform::AppHandle& app, const KeyTapEvent& event) {
  if (event.type == KeyTapEvent::Type::TapDisabledByTimeout ||
      event.type == KeyTapEvent::Type::TapDisabledByUserInput) {
    if (platform::KeyTap* port = TAP_PORT.load()) port->enable(true);
    const char* why =
        event.type == KeyTapEvent::Type::TapDisabledByTimeout ? "TapDisabledByTimeout" : "TapDisabledByUserInput";
    app_log(app, std::string("hotkey: tap disabled (") + why + ") \u2014 re-enabled");
    return;
  }

  KeyEvent key;
  switch (event.type) {
    case KeyTapEvent::Type::KeyDown:
      key = KeyEvent::key_down(event.keycode, event.autorepeat);
      break;
    case KeyTapEvent::Type::KeyUp:
      key = KeyEvent::key_up(event.keycode);
      break;
    default:
      key = KeyEvent::flags_changed(Mods::from_flags(event.flags), now());
      break;
  }
  key.stamp = event.stamp;
  // The configuration is read, then the detector's lock taken for the step
  // alone; the action leaves only after the lock is released.
  const std::optional<Action> action = feed_event(key);
  if (!action) return;
  const ActionHandler handler = action_handler.load();
  if (!handler) return;
  try {
    handler(app, *action);
  } catch (const std::exception& e) {
    // The tap keeps listening.
    app_log(app, std::string("hotkey: ERROR ") + e.what());
  }
}

void input_monitoring_watcher(platform::AppHandle app) {
  for (;;) {
    // sleep_for resumes after a signal for the rest of the time.
    std::this_thread::sleep_for(watch_interval.load());
    const std::shared_ptr<platform::KeySource> source = app.state<platform::KeySource>();
    if (!source || !source->listen_access()) continue;
    // The restart waits for a recording to end; a poisoned recorder lock
    // reads as not recording.
    if (is_recording(app)) continue;
    app_log(app, "hotkey: input monitoring granted \u2014 restarting to apply");
    (void)app.shell().restart();
    return;
  }
}

}  // namespace hotkey
