#include "level/level.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "audio/audio_recorder.h"
#include "overlay/overlay.h"
#include "util/thread.h"

namespace level {

// The arithmetic stays in 32-bit floats throughout, with no fused
// multiply-add (the build turns contraction off for this file), so the
// values are the same on every machine.
float target(float level) {
  if (level <= 0.0000001f) return 0.0f;
  float v = (20.0f * std::log10(level) + 55.0f) / 55.0f;
  // Written as comparisons so that a value that is not a number passes
  // through both bounds instead of being taken for one of them.
  if (v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return std::pow(v, 0.7f);
}

float smooth(float smoothed, float target) {
  if (smoothed < target) return target;
  return 0.22f * target + 0.78f * smoothed;
}

void sleep_whole(std::chrono::nanoseconds duration) {
  timespec left{static_cast<std::time_t>(duration.count() / 1'000'000'000),
                static_cast<long>(duration.count() % 1'000'000'000)};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

Meter::Meter(platform::AppHandle app, std::shared_ptr<std::atomic<bool>> recording,
             std::shared_ptr<std::atomic<std::uint32_t>> level, Sleep sleep)
    : app_(std::move(app)), recording_(std::move(recording)), level_(std::move(level)), sleep_(std::move(sleep)) {}

void Meter::tick() {
  sleep_(TICK);
  if (!recording_->load(std::memory_order_relaxed)) {
    do {
      sleep_(TICK);
    } while (!recording_->load(std::memory_order_relaxed));
    smoothed_ = 0.0f;
  }
  smoothed_ = smooth(smoothed_, target(audio::load_level(*level_)));
  if (!app_.window(overlay::WINDOW)) return;
  platform::Payload payload = platform::Payload::object();
  if (std::isfinite(smoothed_)) {
    payload["level"] = static_cast<double>(smoothed_);
  } else {
    payload["level"] = nullptr;
  }
  (void)app_.emit("audio-level", payload);
}

void level_meter_thread(platform::AppHandle app, std::shared_ptr<std::atomic<bool>> recording,
                        std::shared_ptr<std::atomic<std::uint32_t>> level) {
  Meter meter(std::move(app), std::move(recording), std::move(level));
  for (;;) meter.tick();
}

void spawn(const platform::AppHandle& app, std::shared_ptr<std::atomic<bool>> recording,
           std::shared_ptr<std::atomic<std::uint32_t>> level) {
  auto started = util::spawn_detached("level meter", [app, recording = std::move(recording),
                                                     level = std::move(level)]() mutable {
    level_meter_thread(std::move(app), std::move(recording), std::move(level));
  });
  if (!started) std::fprintf(stderr, "level meter not started: %s\n", started.error().c_str());
}

}  // namespace level
