#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "inject/inject.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "mic/mic.h"
#include "shutdown/shutdown.h"
#include "updater/updater.h"

void handle_run_event(const platform::AppHandle& app, const platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEventKind::Ready:
      mic::check_at_ready(app);
      if (!updater::controller_exists()) updater::start(app);
      break;
    case platform::RunEventKind::ExitRequested:
    case platform::RunEventKind::Exit:
      // A paste in flight ends first: it puts back the key it changed.
      inject::end_pastes(app);
      shutdown::release_model(app);
      break;
    default:
      break;
  }
}

namespace {

// The context thread's work and what became of it.
struct ContextJob {
  RunPlatform* desktop = nullptr;
  std::optional<platform::AppContext> context;
  std::string failure;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = job->desktop->build_context();
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "an unknown exception";
  }
  return nullptr;
}

// Builds the context on a thread of its own with the desktop's stack size and
// waits for it; the status to end with when that fails.
std::optional<int> build_context_on_thread(RunPlatform& desktop, ContextJob& job) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int failed = pthread_attr_setstacksize(&attributes, desktop.context_stack_size());
  pthread_t thread{};
  if (failed == 0) failed = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(failed));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "thread 'context' failed: %s\n", job.failure.c_str());
    std::fprintf(stderr, "the generated application context failed during creation\n");
    return 101;
  }
  return std::nullopt;
}

}  // namespace

int run_on(RunPlatform& desktop) {
  platform::Builder builder;
  builder.launch_at_login(desktop.launch_at_login());

  std::shared_ptr<platform::AudioHost> audio = desktop.audio_host();
  builder.manage(std::make_shared<AppState>(audio));
  builder.manage<platform::AudioHost>(audio);
  desktop.install_services(builder);

  builder.invoke_handler(dispatch_command);
  builder.on_menu_event(handle_menu_event);
  builder.on_window_event(handle_window_event);
  builder.setup(setup_app);
  // Ending from outside (a logout, Control+C) takes the road of the tray's Quit.
  builder.on_end_request(quit);

  ContextJob job;
  job.desktop = &desktop;
  if (auto failed = build_context_on_thread(desktop, job)) return *failed;

  if (auto built = desktop.build_shell(std::move(builder), std::move(*job.context)); !built) {
    std::fprintf(stderr, "error while building Quorraveline: %s\n", built.error().c_str());
    return 101;
  }
  return desktop.run_loop(handle_run_event);
}
