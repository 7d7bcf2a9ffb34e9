/*
 * Drives microphone capture. start empties the shared buffer, zeroes the level and raises the
 * recording flag. It then picks a device and its default format and builds a stream. On the
 * capture thread, that stream's data callback appends the first channel of each block to the
 * buffer and stores the block's RMS as level bits. Any failure after the flag goes up lowers it
 * again through one helper. stop releases the stream, lowers the flag and moves the take out under
 * the buffer lock.
 */
#include "audio/audio_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "audio/resample.h"

namespace audio {

namespace {

// Calls `visit(device, name)` for every input device whose name can be read,
// in the host's order, until it returns true. False when the device list
// cannot be read.
template <class Visit>
bool walk_input_devices(platform::AudioHost& host, Visit visit) {
  auto devices = host.devices();
  if (!devices) return false;
  for (const auto& device : *devices) {
    if (!host.supports_input(device)) continue;
    auto name = host.device_name(device);
    if (!name) continue;
    // A true from visit ends the walk. choose_device uses this to keep the first match, and
    // input_device_names never stops it.
    if (visit(device, *name)) break;
  }
  return true;
}

template <class Sample, class Convert>
void append_first_channel(const CaptureTarget& target, std::span<const Sample> block, Convert convert) noexcept {
  // Blocks that arrive while the flag is down are dropped without taking the lock.
  if (!target.recording->load(std::memory_order_acquire)) return;
  auto lock = target.samples->lock();
  // The callback is noexcept, so it cannot throw PoisonedBuffer as start and stop do, and ends the
  // program instead.
  if (lock.poisoned()) {
    std::fputs("audio: the sample buffer lock is poisoned\n", stderr);
    std::abort();
  }
  std::vector<float>& buffer = *lock;
  // Stepping by the channel count takes index 0 and then every channels-th sample, with a count of
  // 0 treated as 1. Example: 2 channels and a block of 6 samples keep indices 0, 2 and 4.
  const std::size_t step = std::max<std::size_t>(target.channels, 1);
  float sum = 0.0f;
  std::size_t count = 0;
  for (std::size_t i = 0; i < block.size(); i += step) {
    const float value = convert(block[i]);
    buffer.push_back(value);
    // The level is that of the samples as the take will be cleaned: a NaN
    // would otherwise stay in the meter's smoothing for the rest of the take.
    const float heard = clean_sample(value);
    sum += heard * heard;
    ++count;
  }
  // Example: kept values 0.5 and -0.5 give sqrt(0.5 / 2) = 0.5. A block that yields no samples
  // stores 0.0 instead of dividing by zero.
  const float level = count == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(count));
  target.level->store(level_bits(level), std::memory_order_relaxed);
}

}  // namespace

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioHost> host)
    : recording(std::make_shared<std::atomic<bool>>(false)),
      level(std::make_shared<std::atomic<std::uint32_t>>(level_bits(0.0f))),
      samples(std::make_shared<SampleBuffer>()),
      host_(std::move(host)) {}

std::optional<platform::AudioDevice> AudioRecorder::choose_device(const std::optional<std::string>& name) {
  if (name) {
    std::optional<platform::AudioDevice> chosen;
    // Only the first device whose name matches byte for byte is taken, and later duplicates are
    // not visited.
    walk_input_devices(*host_, [&](const platform::AudioDevice& device, const std::string& device_name) {
      if (device_name != *name) return false;
      chosen = device;
      return true;
    });
    if (chosen) return chosen;
  }
  // An unmatched name, or an unreadable device list, falls back to the default device instead of
  // failing.
  return host_->default_input_device();
}

util::Result<void> AudioRecorder::start(const std::optional<std::string>& name) {
  if (recording->load(std::memory_order_acquire)) return {};

  {
    // The buffer and level are reset before the flag goes up, so the first block kept belongs to
    // this take.
    auto buffer = samples->lock();
    if (buffer.poisoned()) throw PoisonedBuffer();
    buffer->clear();
  }
  level->store(level_bits(0.0f), std::memory_order_relaxed);
  recording->store(true, std::memory_order_release);

  // Every failure below returns through this helper, which lowers the flag raised above.
  auto fail = [this](std::string text) -> util::Result<void> {
    recording->store(false, std::memory_order_release);
    return util::err(std::move(text));
  };

  auto device = choose_device(name);
  if (!device) return fail(NO_MICROPHONE);

  auto chosen_name = host_->device_name(*device);
  // Stored before the format is read, so it survives a later failure.
  device_name = chosen_name ? *chosen_name : "unknown";

  auto config = host_->default_input_config(*device);
  if (!config) return fail(config.error());
  sample_rate = config->sample_rate;

  // The callback holds its own copies of the shared handles, so it does not depend on the
  // recorder's lifetime.
  CaptureTarget target{recording, samples, level, config->channels};
  platform::DataCallback data;
  // Any format other than F32 is read as 16-bit samples.
  if (config->format == platform::SampleFormat::F32) {
    data = platform::F32Callback([target](std::span<const float> block) { input_callback(target, block); });
  } else {
    data = platform::I16Callback([target](std::span<const std::int16_t> block) { input_callback(target, block); });
  }
  auto built = host_->build_input_stream(*device, *config, std::move(data), stream_error_callback);
  if (!built) return fail(built.error());

  // stream is assigned only after play succeeds, so a failed start leaves it empty.
  std::unique_ptr<platform::InputStream> fresh = std::move(*built);
  if (auto played = fresh->play(); !played) {
    fresh.reset();
    return fail(std::string(START_FAILED) + ": " + played.error());
  }
  stream = std::move(fresh);
  return {};
}

std::optional<std::vector<float>> AudioRecorder::stop() {
  // The stream is released before the flag drops and before the take is taken from the buffer.
  if (auto closing = std::move(stream)) closing.reset();
  recording->store(false, std::memory_order_release);
  level->store(level_bits(0.0f), std::memory_order_relaxed);

  auto buffer = samples->lock();
  if (buffer.poisoned()) throw PoisonedBuffer();
  // With nothing recorded, none is returned.
  if (buffer->empty()) return std::nullopt;
  std::vector<float> take = std::move(*buffer);
  // A moved-from vector is valid but unspecified, so clear makes it empty for the next take.
  buffer->clear();
  return take;
}

void input_callback(const CaptureTarget& target, std::span<const float> block) noexcept {
  append_first_channel(target, block, [](float sample) { return sample; });
}

void input_callback(const CaptureTarget& target, std::span<const std::int16_t> block) noexcept {
  // Example: -32768 maps to exactly -1.0, and 32767 maps to about 0.99997.
  constexpr float scale = 1.0f / 32768.0f;  // 2^-15, exact
  append_first_channel(target, block, [](std::int16_t sample) { return static_cast<float>(sample) * scale; });
}

void stream_error_callback(const std::string& text) { std::fprintf(stderr, "Audio stream error: %s\n", text.c_str()); }

std::vector<std::string> input_device_names(platform::AudioHost& host) {
  std::vector<std::string> names;
  walk_input_devices(host, [&](const platform::AudioDevice&, const std::string& name) {
    names.push_back(name);
    // The walk never stops, so every readable name is listed, duplicates included.
    return false;
  });
  return names;
}

}  // namespace audio
