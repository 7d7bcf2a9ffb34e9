// The level meter: while a recording runs, turns the recorder's raw input
// level (the RMS of the latest captured block) into a display value from 0
// to 1 about thirty times a second and sends it to the pages as
// "audio-level"; the overlay page draws its wave from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/shell.h"

namespace level {

// One tick of the meter, and one step of its idle wait.
inline constexpr std::chrono::nanoseconds TICK{33'000'000};

// The display target of a raw level: 0 at or below 1e-7 and at -55 dBFS and
// below, 1 at 0 dBFS and above, the dB scale bent upward by the power 0.7 in
// between. A level that is not a number comes out as not a number.
float target(float level);

// The next smoothed value: an instant rise to a higher target, otherwise a
// fall by the factor 0.78 towards it.
float smooth(float smoothed, float target);

// How the meter waits; the real one sleeps the whole time, resuming after a
// signal for the time that remains.
using Sleep = std::function<void(std::chrono::nanoseconds)>;
void sleep_whole(std::chrono::nanoseconds duration);

// The meter's loop, one tick at a time, with its only state `smoothed`.
class Meter {
 public:
  Meter(platform::AppHandle app, std::shared_ptr<std::atomic<bool>> recording,
        std::shared_ptr<std::atomic<std::uint32_t>> level, Sleep sleep = sleep_whole);

  // Sleeps one tick; while nothing records, waits in steps of one tick and
  // starts again from 0; then maps and smooths the level and sends it when
  // the window `floating` exists.
  void tick();
  float smoothed() const { return smoothed_; }

 private:
  platform::AppHandle app_;
  std::shared_ptr<std::atomic<bool>> recording_;
  std::shared_ptr<std::atomic<std::uint32_t>> level_;
  Sleep sleep_;
  float smoothed_ = 0.0f;
};

// The body of the meter's thread: ticks for the life of the process.
[[noreturn]] void level_meter_thread(platform::AppHandle app, std::shared_ptr<std::atomic<bool>> recording,
                                     std::shared_ptr<std::atomic<std::uint32_t>> level);

// Starts the meter's thread, detached, and returns at once. Called once, by
// the setup hook, with the recorder's `recording` and `level` handles.
void spawn(const platform::AppHandle& app, std::shared_ptr<std::atomic<bool>> recording,
           std::shared_ptr<std::atomic<std::uint32_t>> level);

}  // namespace level
