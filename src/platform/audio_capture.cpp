/*
 * Turns a device format that the host describes into a stream configuration, and checks a
 * configuration and its callback before a backend opens a stream. The non-virtual `AudioHost`
 * methods wrap the protected backend hooks: `default_input_config` reads `device_format` and then
 * applies `input_config_from`, and `build_input_stream` calls `open_input_stream` only once every
 * check has passed.
 */
#include "platform/audio_capture.h"

#include <cmath>
#include <limits>

namespace platform {

namespace {

std::uint32_t whole_hertz(double rate) {
  // NaN fails every comparison, so it needs its own test. Without it, NaN would reach the cast,
  // which is undefined for it.
  if (std::isnan(rate) || rate <= 0) return 0;
  constexpr double max = std::numeric_limits<std::uint32_t>::max();
  if (rate >= max) return std::numeric_limits<std::uint32_t>::max();
  // For example, 44100.9 gives 44100.
  return static_cast<std::uint32_t>(rate);  // truncates toward zero
}

bool callback_matches(const DataCallback& data, SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      // The variant must hold the type for this format, and the function must not be empty. An
      // empty `F32Callback` is refused.
      return std::holds_alternative<F32Callback>(data) && std::get<F32Callback>(data);
    case SampleFormat::I16:
      return std::holds_alternative<I16Callback>(data) && std::get<I16Callback>(data);
  }
  // This is reached only for a value outside the enum's members.
  return false;
}

}  // namespace

util::Result<StreamConfig> input_config_from(const DeviceFormat& format) {
  if (!format.linear_pcm) return util::err(NOT_LINEAR_PCM);
  StreamConfig config;
  if (format.is_float && format.is_packed && format.bits_per_channel == 32) {
    config.format = SampleFormat::F32;
  } else if (!format.is_float && format.is_signed_integer && format.is_packed && format.bits_per_channel == 16) {
    config.format = SampleFormat::I16;
  } else {
    return util::err(UNSUPPORTED_SAMPLE_FORMAT);
  }
  // A count above 65535 wraps: 65537 gives 1.
  config.channels = static_cast<std::uint16_t>(format.channels);
  config.sample_rate = whole_hertz(format.sample_rate);
  return config;
}

util::Result<StreamConfig> AudioHost::default_input_config(const AudioDevice& device) {
  auto format = device_format(device);
  if (!format) return util::err(format.error());
  return input_config_from(*format);
}

util::Result<std::unique_ptr<InputStream>> AudioHost::build_input_stream(const AudioDevice& device,
                                                                         const StreamConfig& config,
                                                                         DataCallback data, ErrorCallback error) {
  // The order sets which error is reported: a configuration with 0 channels and a rate of 0 gets
  // ZERO_CHANNELS.
  if (config.channels == 0) return util::err(ZERO_CHANNELS);
  if (config.sample_rate == 0) return util::err(ZERO_SAMPLE_RATE);
  if (!callback_matches(data, config.format)) return util::err("the data callback does not match the sample format");
  return open_input_stream(device, config, std::move(data), std::move(error));
}

}  // namespace platform
