// The audio capture layer: the host's sound devices and their input streams.
//
// The recorder sees the host only through `AudioHost`. The desktop backend
// implements it on PulseAudio (platform/linux/pulse_audio_host.h); the tests
// use a scripted host (tests/fakes/fake_audio.h). No backend type appears here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/result.h"

namespace platform {

// One device as the host knows it. `id` is the host's own key for it
// (PulseAudio: the source's name); it is not meant for the user.
struct AudioDevice {
  std::string id;
  bool operator==(const AudioDevice&) const = default;
};

// The sample formats a capture stream can deliver.
enum class SampleFormat : std::uint8_t { F32, I16 };

// A device's native input format as the host describes it, before the rules
// of `input_config_from` pick a sample format.
struct DeviceFormat {
  bool linear_pcm = true;         // false for compressed or companded formats (A-law, mu-law)
  bool is_float = false;
  bool is_signed_integer = false;
  bool is_packed = true;          // samples fill their bytes (no padding bits)
  bool is_big_endian = false;     // reported, never looked at
  std::uint32_t bits_per_channel = 0;
  std::uint32_t channels = 0;
  double sample_rate = 0;         // the nominal rate in hertz
};

// The configuration an input stream is built with.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // hertz
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

inline constexpr const char* NOT_LINEAR_PCM = "Audio format is not linear PCM";
inline constexpr const char* UNSUPPORTED_SAMPLE_FORMAT =
    "Sample format is not supported; supported formats are F32 and I16";
inline constexpr const char* ZERO_CHANNELS = "channel count must be at least 1";
inline constexpr const char* ZERO_SAMPLE_RATE = "sample rate must be at least 1 Hz";

// The stream configuration of a device format:
// - not linear PCM: NOT_LINEAR_PCM;
// - float, packed, 32 bits: F32; integer, signed, packed, 16 bits: I16; any
//   other combination: UNSUPPORTED_SAMPLE_FORMAT (the byte order is ignored);
// - channels: the format's count cut to 16 bits; rate: whole hertz, truncated
//   toward zero and held within 0..4294967295 (a rate that is not a number
//   gives 0).
util::Result<StreamConfig> input_config_from(const DeviceFormat& format);

// Called once per block on the capture thread with the block's interleaved
// samples (channel after channel within each frame). A block need not hold
// whole frames.
using F32Callback = std::function<void(std::span<const float>)>;
using I16Callback = std::function<void(std::span<const std::int16_t>)>;
// The data callback; its type must match the configuration's sample format.
using DataCallback = std::variant<F32Callback, I16Callback>;
// Called on the layer's threads when a running stream reports an error.
using ErrorCallback = std::function<void(const std::string&)>;

// An open input stream. Destroying it closes it: once the destructor has
// returned, no callback of the stream runs and none will.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts the delivery of blocks. The error is the layer's description of
  // what went wrong.
  virtual util::Result<void> play() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every device of the host, in the host's order; an error text when the
  // list cannot be read.
  virtual util::Result<std::vector<AudioDevice>> devices() = 0;
  // True when the device offers at least one input configuration (an
  // output's monitor does not).
  virtual bool supports_input(const AudioDevice& device) = 0;
  // The device's name for the user, as UTF-8 text.
  virtual util::Result<std::string> device_name(const AudioDevice& device) = 0;
  // The system's default input device; none when the query fails.
  virtual std::optional<AudioDevice> default_input_device() = 0;

  // The device's native input format by the rules of `input_config_from`;
  // the layer's text when the format cannot be read.
  util::Result<StreamConfig> default_input_config(const AudioDevice& device);

  // An input stream on the device with exactly this configuration (no
  // conversion), the layer's default buffer size and no time-out, not yet
  // playing. Refuses a channel count of 0 (ZERO_CHANNELS), then a rate of 0
  // (ZERO_SAMPLE_RATE), then a data callback of the wrong type; any other
  // failure carries the layer's text.
  util::Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device,
                                                                const StreamConfig& config,
                                                                DataCallback data, ErrorCallback error);

 protected:
  virtual util::Result<DeviceFormat> device_format(const AudioDevice& device) = 0;
  // Called only with a configuration and a callback that passed the checks.
  virtual util::Result<std::unique_ptr<InputStream>> open_input_stream(const AudioDevice& device,
                                                                       const StreamConfig& config,
                                                                       DataCallback data,
                                                                       ErrorCallback error) = 0;
};

}  // namespace platform
