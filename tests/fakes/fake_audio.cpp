/*
 * Answers an audio host's device queries from the test's own lists, with scripted failures, and
 * records each input stream it builds. The record is a FakeStreamRecord shared by the host's list
 * and the FakeStream handed out. The stream's play and destructor set the record's playing and
 * closed flags. live_stream uses those flags to pick the stream that deliver pushes a test's
 * blocks into, through the data callback the code under test gave at build time.
 */
#include "fakes/fake_audio.h"

namespace fakes {

namespace {

// is_signed_integer is always the opposite of is_float. For example, i16_format(1, 16000) gives an
// integer format that is signed, 16 bits, one channel, 16000 Hz.
platform::DeviceFormat linear_format(bool is_float, std::uint32_t bits, std::uint32_t channels, double rate) {
  platform::DeviceFormat format;
  format.is_float = is_float;
  format.is_signed_integer = !is_float;
  format.bits_per_channel = bits;
  format.channels = channels;
  format.sample_rate = rate;
  return format;
}

}  // namespace

platform::DeviceFormat f32_format(std::uint32_t channels, double rate) { return linear_format(true, 32, channels, rate); }

platform::DeviceFormat i16_format(std::uint32_t channels, double rate) { return linear_format(false, 16, channels, rate); }

namespace {

class FakeStream : public platform::InputStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamRecord> record, std::optional<std::string> play_error)
      : record_(std::move(record)), play_error_(std::move(play_error)) {}
  // on_close runs before the flags change, so a hook that calls deliver still finds this stream
  // through live_stream.
  ~FakeStream() override {
    if (record_->on_close) record_->on_close(*record_);
    record_->playing = false;
    record_->closed = true;
  }
  // play_error was copied when the stream was built, so changing the host's play_error later only
  // affects streams built after that.
  util::Result<void> play() override {
    if (play_error_) return util::err(*play_error_);
    record_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamRecord> record_;
  std::optional<std::string> play_error_;
};

}  // namespace

// A linear search by id; when two devices share an id, the first one in device_list wins.
const FakeAudioDevice* FakeAudioHost::find(const platform::AudioDevice& device) const {
  for (const auto& candidate : device_list) {
    if (candidate.id == device.id) return &candidate;
  }
  return nullptr;
}

// Only the ids are copied, so devices whose name or format cannot be read still show up in the
// list.
util::Result<std::vector<platform::AudioDevice>> FakeAudioHost::devices() {
  if (list_fails) return util::err("the device list cannot be read");
  std::vector<platform::AudioDevice> out;
  for (const auto& device : device_list) out.push_back({device.id});
  return out;
}

bool FakeAudioHost::supports_input(const platform::AudioDevice& device) {
  const auto* found = find(device);
  return found != nullptr && found->input;
}

util::Result<std::string> FakeAudioHost::device_name(const platform::AudioDevice& device) {
  const auto* found = find(device);
  if (found == nullptr || !found->name) return util::err("the device name cannot be read");
  return *found->name;
}

// default_id is not checked against device_list, so it can name a device that the other queries do
// not know.
std::optional<platform::AudioDevice> FakeAudioHost::default_input_device() {
  if (!default_id) return std::nullopt;
  return platform::AudioDevice{*default_id};
}

util::Result<platform::DeviceFormat> FakeAudioHost::device_format(const platform::AudioDevice& device) {
  const auto* found = find(device);
  if (found == nullptr) return util::err("no such device");
  // A string in the variant is the text of a failure to read the format.
  if (const auto* text = std::get_if<std::string>(&found->format)) return util::err(*text);
  return std::get<platform::DeviceFormat>(found->format);
}

util::Result<std::unique_ptr<platform::InputStream>> FakeAudioHost::open_input_stream(
    const platform::AudioDevice& device, const platform::StreamConfig& config, platform::DataCallback data,
    platform::ErrorCallback error) {
  // A failed build leaves no record behind. A record that was built outlives its stream and stays
  // in streams_ with closed set to true.
  if (build_error) return util::err(*build_error);
  auto record = std::make_shared<FakeStreamRecord>();
  record->device_id = device.id;
  record->config = config;
  record->data = std::move(data);
  record->error = std::move(error);
  streams_.push_back(record);
  return std::unique_ptr<platform::InputStream>(std::make_unique<FakeStream>(record, play_error));
}

// It searches from newest to oldest, so when two streams are playing and open, the one built later
// gets the blocks.
std::shared_ptr<FakeStreamRecord> FakeAudioHost::live_stream() const {
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->playing && !(*it)->closed) return *it;
  }
  return nullptr;
}

// The callback runs on the caller's thread before this returns. A stream that wants int16 blocks
// makes this overload return false.
bool FakeAudioHost::deliver(const std::vector<float>& block) {
  auto stream = live_stream();
  if (!stream || !std::holds_alternative<platform::F32Callback>(stream->data)) return false;
  std::get<platform::F32Callback>(stream->data)(block);
  return true;
}

bool FakeAudioHost::deliver(const std::vector<std::int16_t>& block) {
  auto stream = live_stream();
  if (!stream || !std::holds_alternative<platform::I16Callback>(stream->data)) return false;
  std::get<platform::I16Callback>(stream->data)(block);
  return true;
}

}  // namespace fakes
