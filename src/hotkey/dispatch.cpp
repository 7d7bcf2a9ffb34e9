#include "hotkey/dispatch.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/resample.h"
#include "lib/app_state.h"
#include "lib/cycle.h"
#include "lib/transcription.h"
#include "logging/logging.h"
#include "mic/mic.h"
#include "model/settings.h"
#include "overlay/overlay.h"
#include "util/fixed.h"
#include "util/thread.h"

namespace hotkey {
namespace {

// Below this peak a take counts as silence.
constexpr float SILENCE_PEAK = 0.005f;

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

void start_step(const platform::AppHandle& app) {
  const auto device = model::read_input_device(app);
  const auto state = app.state<AppState>();
  if (!state) return;
  std::string failure;
  {
    auto recorder = state->recorder.lock();
    if (recorder.poisoned()) return;
    app_log(app, "recording: start()");
    auto started = recorder->start(device);
    if (started) {
      app_log(app, "recording: started ok on " + in_quotes(recorder->device_name));
      overlay::show(app, "rec", "Recording…");
      (void)app.emit("recording-started", platform::Payload());
      return;
    }
    failure = started.error();
    app_log(app, "recording: ERROR " + failure);
  }
  finish_cycle(app);
  (void)app.emit("error", "Recording error: " + failure);
}

// The end of a stop that has no take to transcribe.
void nothing_recorded(const platform::AppHandle& app) {
  app_log(app, "transcribe: no samples");
  finish_cycle(app);
}

void stop_step(const platform::AppHandle& app) {
  const auto state = app.state<AppState>();
  if (!state) return;
  std::uint32_t rate = 0;
  std::string device;
  std::optional<std::vector<float>> take;
  {
    auto recorder = state->recorder.lock();
    if (recorder.poisoned()) return;
    rate = recorder->sample_rate;
    device = recorder->device_name;
    take = recorder->stop();
  }
  if (!take || take->empty()) {
    nothing_recorded(app);
    return;
  }

  // The take is made what the speech engine may be given before it is
  // judged, so that a microphone delivering NaN or infinities is silent. One
  // pass for that and the peak, one for the sum of squares, in sample order
  // and in 32-bit floats.
  float peak = 0.0f;
  for (float& s : *take) {
    s = audio::clean_sample(s);
    if (std::fabs(s) > peak) peak = std::fabs(s);
  }
  float sum = 0.0f;
  for (const float s : *take) sum += s * s;
  const float rms = std::sqrt(sum / static_cast<float>(take->size()));
  app_log(app, "transcribe: captured " + std::to_string(take->size()) + " samples from " + in_quotes(device) + " @ " +
                   std::to_string(rate) + " Hz peak=" + util::fixed(peak, 4) + " rms=" + util::fixed(rms, 4));

  if (peak < SILENCE_PEAK) {
    app_log(app, "transcribe: silent input from " + in_quotes(device) + " — skipping");
    finish_cycle(app);
    if (mic::status(app).kind == mic::Status::Kind::Authorized) {
      (void)app.emit("error", "No audio came from " + in_quotes(device) +
                                  ". Pick a different input device below, or check that it is not muted.");
    } else {
      (void)app.emit("error", std::string(mic::NO_ACCESS_TEXT));
    }
    return;
  }
  std::vector<float> out = audio::resample_to_16k(*take, rate);
  take.reset();
  // A take shorter than one sample at 16 kHz (a single sample at 48 kHz).
  if (out.empty()) {
    nothing_recorded(app);
    return;
  }
  stop_and_transcribe(app, std::move(out));
}

void cancel_step(const platform::AppHandle& app) {
  bool discarded = false;
  if (const auto state = app.state<AppState>()) {
    auto recorder = state->recorder.lock();
    if (!recorder.poisoned()) discarded = recorder->stop().has_value();
  }
  app_log(app, std::string("recording: cancelled by a key press (discarded audio: ") +
                   (discarded ? "true" : "false") + ")");
  finish_cycle(app);
}

// The dispatch thread and the actions waiting for it, in arrival order. Never
// freed: the thread outlives every static object.
struct Pending {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::pair<platform::AppHandle, Action>> actions;
  bool thread_running = false;
};

Pending& pending() {
  static Pending* queue = new Pending;
  return *queue;
}

[[noreturn]] void run_dispatch_thread() {
  Pending& queue = pending();
  for (;;) {
    std::optional<std::pair<platform::AppHandle, Action>> next;
    {
      std::unique_lock lock(queue.mutex);
      queue.arrived.wait(lock, [&] { return !queue.actions.empty(); });
      next.emplace(std::move(queue.actions.front()));
      queue.actions.pop_front();
    }
    // A step that fails ends alone; the ones behind it still run.
    try {
      hotkey_dispatch_thread(next->first, next->second);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hotkey %s step ended by a failure: %s\n", std::string(action_name(next->second)).c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "hotkey %s step ended by a failure\n", std::string(action_name(next->second)).c_str());
    }
  }
}

}  // namespace

void dispatch(const platform::AppHandle& app, Action action) {
  if (action.kind != Action::Kind::Captured) app_log(app, "hotkey: " + std::string(action_name(action)));
  Pending& queue = pending();
  bool start_thread = false;
  {
    std::lock_guard lock(queue.mutex);
    queue.actions.emplace_back(app, action);
    start_thread = !queue.thread_running;
    queue.thread_running = true;
  }
  queue.arrived.notify_one();
  if (!start_thread) return;
  if (auto started = util::spawn_detached("hotkey dispatch", run_dispatch_thread); !started) {
    // The action stays queued; the next one tries again.
    std::fprintf(stderr, "hotkey dispatch thread not started: %s\n", started.error().c_str());
    std::lock_guard lock(queue.mutex);
    queue.thread_running = false;
  }
}

void hotkey_dispatch_thread(const platform::AppHandle& app, const Action& action) {
  switch (action.kind) {
    case Action::Kind::Start:
      start_step(app);
      break;
    case Action::Kind::Stop:
      stop_step(app);
      break;
    case Action::Kind::Toggle:
      if (is_recording(app)) {
        stop_step(app);
      } else {
        start_step(app);
      }
      break;
    case Action::Kind::Cancel:
      cancel_step(app);
      break;
    case Action::Kind::Captured:
      apply_capture(app, action.capture_kind, action.event);
      break;
  }
}

}  // namespace hotkey

bool is_recording(const platform::AppHandle& app) {
  const auto state = app.state<AppState>();
  if (!state) return false;
  auto recorder = state->recorder.lock();
  if (recorder.poisoned()) return false;
  return recorder->recording->load();
}
