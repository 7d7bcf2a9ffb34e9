// The shortcut listener: a thread of its own that asks for the access to
// listen to every key, installs a listen-only tap on the desktop's key source
// (`platform::KeySource`, managed state) and feeds each key event to the
// detector; and the Input Monitoring watcher, which restarts the application
// once that access has been granted and no recording runs.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "hotkey/detector.h"
#include "platform/key_source.h"
#include "platform/shell.h"

namespace hotkey {

// The tap that is listening, while its loop runs; the callback turns it back
// on when the desktop disabled it.
extern std::atomic<platform::KeyTap*> TAP_PORT;
// Set by the first listener that starts the watcher: one watcher per process.
extern std::atomic<bool> POLLING;

// How long the watcher sleeps between two looks (2 s).
inline constexpr std::chrono::milliseconds WATCH_INTERVAL{2000};
// The watcher's sleep; WATCH_INTERVAL unless a test shortens it.
extern std::atomic<std::chrono::milliseconds> watch_interval;

// Where the callback hands the detector's actions, once the detector's lock
// is released: `hotkey::dispatch`, unless a test put a recorder in its place.
using ActionHandler = void (*)(const platform::AppHandle&, Action);
extern std::atomic<ActionHandler> action_handler;

// Sent as "error" when the access is missing; it names the hold shortcut.
std::string input_monitoring_text(const Config& cfg);
inline constexpr const char* NO_LISTENER_TEXT =
    "Could not install the shortcut listener. Grant Input Monitoring to Quorraveline in System Settings and "
    "relaunch.";

// Starts the listener thread, detached, with a copy of the handle. Called
// once by the setup hook, after the saved shortcuts have been applied.
void spawn(const platform::AppHandle& app);

// The listener thread's body: runs the tap for the life of the process, or
// returns at once when no tap can be installed.
void hotkey_listener_thread(platform::AppHandle app);

// The tap's callback, on the listener thread.
void hotkey_tap_callback(const platform::AppHandle& app, const platform::KeyTapEvent& event);

// The watcher thread's body: every `watch_interval`, when the access has been
// granted and the recorder is not recording (or its lock is poisoned), asks
// the shell to restart the application and returns.
void input_monitoring_watcher(platform::AppHandle app);

}  // namespace hotkey
