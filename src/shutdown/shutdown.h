// Release of the loaded speech model when the application quits.
//
// The model is released on up to three roads, whichever comes first: the
// run-event handler on an exit request and on exit, the tray's quit item, and
// the exit hook that `arm` registers with atexit after the first model load.
// The later roads find the slot empty and do nothing.
//
// Note: POSIX declares a function `shutdown` (<sys/socket.h>) in the global
// namespace, so a file that includes this header cannot include that one
// (curl and cpp-httplib pull it in); keep network code in files of its own.
#pragma once

#include "platform/shell.h"

namespace shutdown {

// Takes the engine out of AppState and drops it, which frees the model once
// no recognition holds it any more; `loaded_model` keeps its value. Waits
// while another thread holds the engine (a model load or a recognition).
// Logs "shutdown: model freed" when there was an engine. Does nothing when
// the shell holds no AppState. Never fails towards the caller.
void release_model(const platform::AppHandle& app);

// Keeps the first handle it is given and registers `release_at_exit` with
// atexit once per process. Safe from any thread.
void arm(const platform::AppHandle& app);

// The exit hook: `release_model` with the kept handle, if any. Must not
// throw: a failure in it ends the process at once.
void release_at_exit() noexcept;

}  // namespace shutdown
