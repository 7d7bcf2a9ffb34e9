// Start-up and the shell's lifecycle: `run` assembles the application on the
// shell and hands the main thread to its event loop; `handle_run_event`
// reacts to ready (microphone check, update bridge) and to the exit (a paste
// in flight ends, the model is released).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/audio_capture.h"
#include "platform/shell.h"
#include "util/result.h"

// Builds and runs the application on this desktop and returns the process's
// exit status: 0 on quit, 101 when start-up fails (after a message on
// standard error). A start while the application runs already brings that
// one forward and ends with 0, or with 101 and a message when it does not
// answer. Call it on the main thread.
int run();

// The run-event callback: ready runs the microphone check and starts the
// update bridge unless a controller exists; an exit request and the exit
// end the pastes in flight and release the loaded model. Every other event
// is ignored.
void handle_run_event(const platform::AppHandle& app, const platform::RunEvent& event);

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextStackSize = std::size_t{8} << 20;

// What `run` takes from the desktop it runs on; the tests give fakes.
class RunPlatform {
 public:
  virtual ~RunPlatform() = default;

  virtual std::shared_ptr<platform::LaunchAtLogin> launch_at_login() = 0;
  virtual std::shared_ptr<platform::AudioHost> audio_host() = 0;
  // The other desktop services (clipboard, keys, ...), as managed state.
  virtual void install_services(platform::Builder& builder) = 0;
  // Runs on the context thread; a failure is an exception.
  virtual platform::AppContext build_context() = 0;
  virtual std::size_t context_stack_size() const { return kContextStackSize; }
  // The shell, built from what `run` installed; its error text on failure.
  virtual util::Result<void> build_shell(platform::Builder builder, platform::AppContext context) = 0;
  // Runs the event loop until the application ends; the exit status.
  virtual int run_loop(platform::RunCallback callback) = 0;
};

// `run` on the given desktop.
int run_on(RunPlatform& desktop);
