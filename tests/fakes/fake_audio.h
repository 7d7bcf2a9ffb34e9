// A scripted audio capture layer for tests: devices with names, input
// support and formats, a default device, failures of every step, and the
// streams built on it, into which a test pushes blocks by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_capture.h"

namespace fakes {

struct FakeAudioDevice {
  std::string id;
  std::optional<std::string> name;  // none: the name cannot be read
  bool input = true;                // false: output only
  // The native format, or the text of a failure to read it.
  std::variant<platform::DeviceFormat, std::string> format = platform::DeviceFormat{};
};

// A device format of the common kinds.
platform::DeviceFormat f32_format(std::uint32_t channels, double rate);
platform::DeviceFormat i16_format(std::uint32_t channels, double rate);

// One stream the host built, as the host and the test see it.
struct FakeStreamRecord {
  std::string device_id;
  platform::StreamConfig config;
  platform::DataCallback data;
  platform::ErrorCallback error;
  bool playing = false;
  bool closed = false;
  // Runs while the stream closes, before the close returns: what a layer's
  // capture thread may still do then, such as hand over a last block.
  std::function<void(FakeStreamRecord&)> on_close;
};

class FakeAudioHost : public platform::AudioHost {
 public:
  std::vector<FakeAudioDevice> device_list;
  bool list_fails = false;
  std::optional<std::string> default_id;  // none: the default-device query fails
  std::optional<std::string> build_error;  // every stream build fails with this text
  std::optional<std::string> play_error;   // every play fails with this text

  util::Result<std::vector<platform::AudioDevice>> devices() override;
  bool supports_input(const platform::AudioDevice& device) override;
  util::Result<std::string> device_name(const platform::AudioDevice& device) override;
  std::optional<platform::AudioDevice> default_input_device() override;

  // Every stream built so far, in order.
  const std::vector<std::shared_ptr<FakeStreamRecord>>& streams() const { return streams_; }
  // The latest stream that is open and playing; null when there is none.
  std::shared_ptr<FakeStreamRecord> live_stream() const;
  // Delivers one block to the live stream's data callback; false when there
  // is no live stream or the block's type does not match its format.
  bool deliver(const std::vector<float>& block);
  bool deliver(const std::vector<std::int16_t>& block);

 protected:
  util::Result<platform::DeviceFormat> device_format(const platform::AudioDevice& device) override;
  util::Result<std::unique_ptr<platform::InputStream>> open_input_stream(const platform::AudioDevice& device,
                                                                         const platform::StreamConfig& config,
                                                                         platform::DataCallback data,
                                                                         platform::ErrorCallback error) override;

 private:
  const FakeAudioDevice* find(const platform::AudioDevice& device) const;
  std::vector<std::shared_ptr<FakeStreamRecord>> streams_;
};

}  // namespace fakes
