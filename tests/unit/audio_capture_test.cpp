/*
 * Tests how a device's reported format becomes a stream configuration, and how the fake host
 * refuses bad stream requests. input_config_from is checked for which sample formats it accepts,
 * which error it gives and how it narrows the rate and channel count. build_input_stream is
 * checked for the order of its refusals and for leaving no stream behind.
 */
#include "platform/audio_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/fake_audio.h"

namespace {

using platform::DeviceFormat;
using platform::SampleFormat;
using platform::StreamConfig;

// Builds a stereo 48 kHz format with the given flags; fields not set here keep the DeviceFormat
// defaults.
DeviceFormat pcm(bool is_float, bool is_signed, bool packed, std::uint32_t bits) {
  DeviceFormat format;
  format.is_float = is_float;
  format.is_signed_integer = is_signed;
  format.is_packed = packed;
  format.bits_per_channel = bits;
  format.channels = 2;
  format.sample_rate = 48000;
  return format;
}

TEST(InputConfigFrom, AcceptsPackedF32AndSignedPackedI16Only) {
  DeviceFormat big_endian_f32 = pcm(true, false, true, 32);
  big_endian_f32.is_big_endian = true;
  DeviceFormat companded = pcm(false, true, true, 16);
  companded.linear_pcm = false;
  // Unsigned 8-bit would be unsupported even if it were linear, so expecting NOT_LINEAR_PCM shows
  // the linear check is made before the sample-format check.
  DeviceFormat companded_odd = pcm(false, false, true, 8);
  companded_odd.linear_pcm = false;

  struct Case {
    const char* what;
    DeviceFormat format;
    std::optional<SampleFormat> accepted;
    const char* error;
  };
  const Case cases[] = {
      {"f32", pcm(true, false, true, 32), SampleFormat::F32, nullptr},
      {"f32 big-endian", big_endian_f32, SampleFormat::F32, nullptr},
      {"i16", pcm(false, true, true, 16), SampleFormat::I16, nullptr},
      {"u8", pcm(false, false, true, 8), {}, platform::UNSUPPORTED_SAMPLE_FORMAT},
      {"u16", pcm(false, false, true, 16), {}, platform::UNSUPPORTED_SAMPLE_FORMAT},
      {"i16 unpacked", pcm(false, true, false, 16), {}, platform::UNSUPPORTED_SAMPLE_FORMAT},
      {"i24", pcm(false, true, true, 24), {}, platform::UNSUPPORTED_SAMPLE_FORMAT},
      {"i32", pcm(false, true, true, 32), {}, platform::UNSUPPORTED_SAMPLE_FORMAT},
      {"f64", pcm(true, false, true, 64), {}, platform::UNSUPPORTED_SAMPLE_FORMAT},
      {"f32 unpacked", pcm(true, false, false, 32), {}, platform::UNSUPPORTED_SAMPLE_FORMAT},
      {"a-law", companded, {}, platform::NOT_LINEAR_PCM},
      {"mu-law", companded_odd, {}, platform::NOT_LINEAR_PCM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = platform::input_config_from(c.format);
    if (c.accepted) {
      ASSERT_TRUE(config.ok()) << config.error();
      EXPECT_EQ(*config, (StreamConfig{2, 48000, *c.accepted}));
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error(), c.error);
    }
  }
}

TEST(InputConfigFrom, RateInWholeHertzAndChannelsAsA16BitCount) {
  struct Case {
    double rate;
    std::uint32_t channels;
    std::uint32_t want_rate;
    std::uint16_t want_channels;
  };
  // Rates are truncated toward zero, so 48000.9 becomes 48000. Negatives and NaN give 0, and
  // anything above the 32-bit range, infinity included, gives 4294967295. 65537 channels wrap to 1
  // in sixteen bits. A rate of 0 is still accepted here and is only refused when a stream is
  // built.
  const Case cases[] = {
      {48000.9, 1, 48000, 1},
      {0.5, 2, 0, 2},
      {-44100, 2, 0, 2},
      {std::nan(""), 2, 0, 2},
      {1e10, 2, 4294967295u, 2},
      {std::numeric_limits<double>::infinity(), 65537, 4294967295u, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto config = platform::input_config_from(fakes::f32_format(c.channels, c.rate));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->sample_rate, c.want_rate);
    EXPECT_EQ(config->channels, c.want_channels);
  }
}

TEST(BuildInputStream, RefusesNoChannelsThenNoRateThenAMismatchedCallback) {
  fakes::FakeAudioHost host;
  host.device_list = {{"mic", "Mic", true, fakes::f32_format(1, 48000)}};
  platform::F32Callback f32 = [](std::span<const float>) {};
  platform::I16Callback i16 = [](std::span<const std::int16_t>) {};
  struct Case {
    StreamConfig config;
    platform::DataCallback data;
    const char* error;
  };
  // The first case has both zero channels and zero rate and expects the channel error, so channels
  // are checked first. The callback is checked only after both, and an empty F32Callback counts as
  // a mismatch.
  const Case cases[] = {
      {{0, 0, SampleFormat::F32}, f32, platform::ZERO_CHANNELS},
      {{1, 0, SampleFormat::F32}, f32, platform::ZERO_SAMPLE_RATE},
      {{1, 48000, SampleFormat::F32}, i16, "the data callback does not match the sample format"},
      {{1, 48000, SampleFormat::I16}, f32, "the data callback does not match the sample format"},
      {{1, 48000, SampleFormat::F32}, platform::F32Callback(), "the data callback does not match the sample format"},
  };
  for (const auto& c : cases) {
    auto stream = host.build_input_stream({"mic"}, c.config, c.data, [](const std::string&) {});
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), c.error);
  }
  // None of the refused requests left a stream registered with the host.
  EXPECT_TRUE(host.streams().empty());
  // An empty error callback does not stop a valid request from succeeding.
  EXPECT_TRUE(host.build_input_stream({"mic"}, {1, 48000, SampleFormat::F32}, f32, {}).ok());
}

}  // namespace
