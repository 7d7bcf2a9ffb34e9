#include "shutdown/shutdown.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/app_state.h"
#include "logging/logging.h"

namespace shutdown {
namespace {

// The once-cell: the first handle stored stays for the life of the process.
// It is never freed, so it outlives every static object the exit hook might
// run after.
std::atomic<platform::AppHandle*> APP{nullptr};

// Guards the single registration of the exit hook.
std::once_flag HOOK_ARMED;

}  // namespace

void release_model(const platform::AppHandle& app) {
  const auto state = app.state<AppState>();
  if (!state) return;

  std::optional<whisper_engine::WhisperEngine> engine;
  {
    // A holder that failed does not stop the release: the value is taken all the same.
    auto slot = state->engine.lock();
    engine = std::exchange(*slot, std::nullopt);
  }
  if (!engine) return;
  app_log(app, "shutdown: model freed");
  engine.reset();
}

void arm(const platform::AppHandle& app) {
  if (APP.load(std::memory_order_acquire) == nullptr) {
    auto* kept = new platform::AppHandle(app);
    platform::AppHandle* empty = nullptr;
    if (!APP.compare_exchange_strong(empty, kept, std::memory_order_acq_rel)) delete kept;
  }
  std::call_once(HOOK_ARMED, [] { std::atexit(release_at_exit); });
}

void release_at_exit() noexcept {
  if (const platform::AppHandle* app = APP.load(std::memory_order_acquire)) release_model(*app);
}

}  // namespace shutdown
