// The microphone recorder: opens an input device through the audio capture
// layer, keeps the first channel of every block as 32-bit float samples at
// the device's own rate and publishes the RMS of the latest block.
//
// Thread use: `start`, `stop` and the plain fields (`stream`, `device_name`,
// `sample_rate`) belong to whoever holds the lock around the recorder (the
// `recorder` field of the application state). The capture thread reaches
// only the three shared handles, through its own clones; the level meter
// clones `recording` and `level` and reads them without any lock.
#pragma once

#include <atomic>
#include <bit>
#include <exception>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_capture.h"
#include "util/guarded.h"
#include "util/result.h"

namespace audio {

// The sample rate an idle recorder reports before its first start.
inline constexpr std::uint32_t IDLE_SAMPLE_RATE = 16000;

inline constexpr const char* NO_MICROPHONE = "No microphone found";
inline constexpr const char* START_FAILED = "Failed to start audio unit";

// The mono take at the capture rate, behind its own lock.
using SampleBuffer = util::Guarded<std::vector<float>>;

// `level` holds the bits of a 32-bit float.
inline float level_value(std::uint32_t bits) { return std::bit_cast<float>(bits); }
inline std::uint32_t level_bits(float value) { return std::bit_cast<std::uint32_t>(value); }
inline float load_level(const std::atomic<std::uint32_t>& level) {
  return level_value(level.load(std::memory_order_relaxed));
}

class AudioRecorder {
 public:
  // An idle recorder on this host: not recording, level 0.0, no samples, no
  // stream, `device_name` empty, `sample_rate` 16000.
  explicit AudioRecorder(std::shared_ptr<platform::AudioHost> host);
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Starts recording the input device with this exact name (byte for byte),
  // or the system's default input device when there is no name or nothing
  // matches. A start while recording succeeds and changes nothing. On failure
  // the recorder is idle again (buffer empty, level 0.0, no stream) and the
  // text says why; `device_name` and `sample_rate` keep what the steps before
  // the failure stored.
  util::Result<void> start(const std::optional<std::string>& name);

  // Closes the stream, lowers the flag, zeroes the level and hands the take
  // over; none when nothing was recorded. The buffer is left empty, so a
  // take is handed out once.
  std::optional<std::vector<float>> stop();

  // Shared handles, made once with the recorder and never replaced.
  const std::shared_ptr<std::atomic<bool>> recording;
  const std::shared_ptr<std::atomic<std::uint32_t>> level;
  const std::shared_ptr<SampleBuffer> samples;

  // The open capture stream; present exactly while recording (outside
  // `start` and `stop`).
  std::unique_ptr<platform::InputStream> stream;
  // The device chosen by the latest start that got that far; "unknown" when
  // its name could not be read.
  std::string device_name;
  // The capture rate found by the latest start that read a device format.
  std::uint32_t sample_rate = IDLE_SAMPLE_RATE;

  // The capture layer this recorder uses.
  const std::shared_ptr<platform::AudioHost>& host() const { return host_; }

 private:
  std::optional<platform::AudioDevice> choose_device(const std::optional<std::string>& name);

  std::shared_ptr<platform::AudioHost> host_;
};

// What one stream's data callback holds: clones of the recorder's shared
// handles and the stream's channel count.
struct CaptureTarget {
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<SampleBuffer> samples;
  std::shared_ptr<std::atomic<std::uint32_t>> level;
  std::uint16_t channels = 1;
};

// The data callback, once per block on the capture thread: while recording,
// appends the first channel of every frame (16-bit samples scaled by 2^-15)
// and stores the RMS of what it appended (0.0 for nothing) as the level, both
// under the buffer's lock. The level counts each sample as clean_sample gives
// it back, as the take is later cleaned; the buffer keeps what came. No logging, no events; the only allocation is the
// buffer's own growth. A poisoned buffer lock ends the program.
void input_callback(const CaptureTarget& target, std::span<const float> block) noexcept;
void input_callback(const CaptureTarget& target, std::span<const std::int16_t> block) noexcept;

// The error callback: one line "Audio stream error: {}" on standard error.
void stream_error_callback(const std::string& text);

// The names of the host's input devices in the host's order, duplicates
// included; devices whose name cannot be read are left out; empty when the
// device list cannot be read.
std::vector<std::string> input_device_names(platform::AudioHost& host);

// Thrown by `start` and `stop` when the sample buffer's lock is poisoned:
// the thread that meets it is meant to end.
struct PoisonedBuffer : std::exception {
  const char* what() const noexcept override { return "the audio sample buffer lock is poisoned"; }
};

}  // namespace audio
