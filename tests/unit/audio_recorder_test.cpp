/*
 * Tests the recorder that turns a host input stream into a mono take. Start picks a device, opens
 * a stream and raises a shared recording flag. The stream callback appends the first channel of
 * each block to a shared sample buffer and stores the block's RMS level as float bits. Stop closes
 * the stream, lowers the flag and hands back the buffer. The flag, buffer and level are
 * shared_ptrs, so the callback and clones see the same state, and the fake host lets tests deliver
 * blocks, fail calls and watch streams.
 */
#include "audio/audio_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <thread>

#include "fakes/fake_audio.h"

namespace {

using fakes::f32_format;
using fakes::FakeAudioDevice;
using fakes::FakeAudioHost;
using fakes::i16_format;
using platform::SampleFormat;
using platform::StreamConfig;

// Copies the buffer under its lock, so the test never holds the lock across an expectation.
std::vector<float> peek_samples(audio::AudioRecorder& recorder) { return *recorder.samples->lock(); }
// The level lives in an atomic 32-bit integer holding a float's bits; load_level turns it back
// into a float.
float level_of(const audio::AudioRecorder& recorder) { return audio::load_level(*recorder.level); }

struct RecorderFixture : ::testing::Test {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  audio::AudioRecorder recorder{host};

  // One stereo 16-bit microphone at 48 kHz, the default.
  void one_microphone() {
    host->device_list = {{"mic", "Built-in Microphone", true, i16_format(2, 48000)}};
    host->default_id = "mic";
  }

  // Idle means all five at once: flag down, level zero, buffer empty, no stream kept by the
  // recorder and none live on the host.
  void expect_idle() {
    EXPECT_FALSE(recorder.recording->load());
    EXPECT_EQ(level_of(recorder), 0.0f);
    EXPECT_TRUE(peek_samples(recorder).empty());
    EXPECT_EQ(recorder.stream, nullptr);
    EXPECT_EQ(host->live_stream(), nullptr);
  }
};

TEST_F(RecorderFixture, StartsIdleAndStopWhileIdleReturnsNothing) {
  // Before any start the rate reads 16000 and the name is empty.
  EXPECT_EQ(recorder.sample_rate, 16000u);
  EXPECT_EQ(recorder.device_name, "");
  expect_idle();
  EXPECT_EQ(recorder.stop(), std::nullopt);
  expect_idle();
}

TEST_F(RecorderFixture, RecordsTheFirstChannelOfAStereo16BitDevice) {
  one_microphone();
  ASSERT_TRUE(recorder.start(std::nullopt).ok());

  EXPECT_TRUE(recorder.recording->load());
  EXPECT_NE(recorder.stream, nullptr);
  EXPECT_EQ(recorder.device_name, "Built-in Microphone");
  EXPECT_EQ(recorder.sample_rate, 48000u);
  ASSERT_EQ(host->streams().size(), 1u);
  EXPECT_EQ(host->streams()[0]->device_id, "mic");
  EXPECT_EQ(host->streams()[0]->config, (StreamConfig{2, 48000, SampleFormat::I16}));

  // Five values over two channels make the frames (8192,1), (-16384,2) and a partial frame holding
  // 32767. The first channel of each, divided by 32768, gives 0.25, -0.5 and 0.999969482421875,
  // and the level is the RMS of those three.
  ASSERT_TRUE(host->deliver(std::vector<std::int16_t>{8192, 1, -16384, 2, 32767}));
  const std::vector<float> expected{0.25f, -0.5f, 0.999969482421875f};
  EXPECT_EQ(peek_samples(recorder), expected);
  float sum = 0.0f;
  for (float v : expected) sum += v * v;
  EXPECT_EQ(level_of(recorder), std::sqrt(sum / 3.0f));

  // -32768 maps to exactly -1.0, and the take holds every block since start.
  ASSERT_TRUE(host->deliver(std::vector<std::int16_t>{-32768, 7}));
  auto take = recorder.stop();
  ASSERT_TRUE(take.has_value());
  EXPECT_EQ(*take, (std::vector<float>{0.25f, -0.5f, 0.999969482421875f, -1.0f}));

  EXPECT_TRUE(host->streams()[0]->closed);
  expect_idle();
  // The take was handed over once.
  EXPECT_EQ(recorder.stop(), std::nullopt);
}

TEST_F(RecorderFixture, FloatBlocksAreKeptAsTheyAreAndTheLevelFollowsTheLatestBlock) {
  host->device_list = {{"f", "Float Mic", true, f32_format(1, 44100)}};
  host->default_id = "f";
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  EXPECT_EQ(host->streams()[0]->config, (StreamConfig{1, 44100, SampleFormat::F32}));

  // Kept as they came; the level counts them as the take will be cleaned,
  // clipped to full scale.
  ASSERT_TRUE(host->deliver(std::vector<float>{3.0f, -4.0f}));
  // The take keeps 3 and -4 as delivered, but the level clips each to full scale, so both squares
  // count as 1 and the RMS is 1.
  EXPECT_EQ(level_of(recorder), 1.0f);
  ASSERT_TRUE(host->deliver(std::vector<float>{}));
  // An empty block sets the level to 0 rather than keeping the last one.
  EXPECT_EQ(level_of(recorder), 0.0f);
  ASSERT_TRUE(host->deliver(std::vector<float>{0.5f}));
  EXPECT_EQ(level_of(recorder), 0.5f);

  EXPECT_EQ(recorder.stop(), (std::vector<float>{3.0f, -4.0f, 0.5f}));
}

// A block the capture thread hands over while the stream closes belongs to
// the take: stop closes the stream before it lowers the flag.
TEST_F(RecorderFixture, ABlockDeliveredWhileTheStreamClosesIsInTheTake) {
  one_microphone();
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  ASSERT_TRUE(host->deliver(std::vector<std::int16_t>{16384, 0}));
  host->streams()[0]->on_close = [](fakes::FakeStreamRecord& stream) {
    std::get<platform::I16Callback>(stream.data)(std::vector<std::int16_t>{-8192, 0});
  };
  // 16384/32768 from before stop and -8192/32768 delivered from inside the close both land in the
  // take, since the flag is still up while the stream closes.
  EXPECT_EQ(recorder.stop(), (std::vector<float>{0.5f, -0.25f}));
  expect_idle();
}

TEST_F(RecorderFixture, ATakeWithoutBlocksReturnsNothing) {
  one_microphone();
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  ASSERT_TRUE(host->deliver(std::vector<std::int16_t>{}));
  // A take whose only block was empty gives nullopt, the same as stop while idle.
  EXPECT_EQ(recorder.stop(), std::nullopt);
}

TEST(InputCallback, WalksTheFirstChannelOfBlocksThatHoldPartFrames) {
  audio::CaptureTarget target{std::make_shared<std::atomic<bool>>(true), std::make_shared<audio::SampleBuffer>(),
                              std::make_shared<std::atomic<std::uint32_t>>(0), 3};
  const auto sixteenths = [](std::initializer_list<float> values) {
    std::vector<float> block;
    for (float v : values) block.push_back(v / 16.0f);
    return block;
  };
  audio::input_callback(target, std::span<const float>(sixteenths({1, 2, 3, 4})));
  audio::input_callback(target, std::span<const float>(sixteenths({5, 6, 7, 8, 9, 10, 11})));
  // Each block is walked from its own start in steps of three. The first block gives 1 and 4; the
  // second, not carrying the partial frame over, gives 5, 8 and 11.
  EXPECT_EQ(*target.samples->lock(), sixteenths({1, 4, 5, 8, 11}));
  // The level comes from the last block only: 5, 8 and 11 sixteenths, squared to 25, 64 and 121
  // over 256, averaged over three.
  EXPECT_EQ(audio::load_level(*target.level), std::sqrt((25.0f + 64.0f + 121.0f) / 256.0f / 3.0f));
}

// The level's sum of squares is kept in single precision, in block order: a
// loud sample followed by many quiet ones gives a sum in which the quiet
// ones vanish, which a double sum would keep.
TEST(InputCallback, SumsTheLevelInSinglePrecision) {
  std::vector<float> block(1001, 1e-4f);
  block[0] = 1.0f;
  float single = 0.0f;
  double wide = 0.0;
  for (float v : block) {
    single += v * v;
    wide += static_cast<double>(v) * v;
  }
  const float expected = std::sqrt(single / 1001.0f);
  // Each 1e-8 square is below half a float step at 1.0, so the single-precision sum stays at 1.0
  // while the double sum reaches about 1.00001.
  ASSERT_NE(expected, static_cast<float>(std::sqrt(wide / 1001.0)));  // the block tells the two apart

  audio::CaptureTarget target{std::make_shared<std::atomic<bool>>(true), std::make_shared<audio::SampleBuffer>(),
                              std::make_shared<std::atomic<std::uint32_t>>(0), 1};
  audio::input_callback(target, std::span<const float>(block));
  EXPECT_EQ(audio::load_level(*target.level), expected);
}

TEST_F(RecorderFixture, BlocksArrivingWhileNotRecordingChangeNothing) {
  one_microphone();
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  auto callback = std::get<platform::I16Callback>(host->streams()[0]->data);
  ASSERT_TRUE(host->deliver(std::vector<std::int16_t>{16384, 0}));
  auto take = recorder.stop();
  ASSERT_TRUE(take.has_value());

  // A late block from the closed stream, after the flag went down.
  std::vector<std::int16_t> late{8192, 0};
  // The callback copy outlives the recording; with the flag down its block is dropped and the
  // level stays 0.
  callback(late);
  expect_idle();
}

TEST_F(RecorderFixture, StartWhileRecordingChangesNothing) {
  host->device_list = {{"a", "Mic A", true, i16_format(1, 48000)}, {"b", "Mic B", true, f32_format(1, 22050)}};
  host->default_id = "a";
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  ASSERT_TRUE(host->deliver(std::vector<std::int16_t>{16384}));

  // A second start returns success yet keeps the first device, rate, stream, samples and level.
  ASSERT_TRUE(recorder.start(std::string("Mic B")).ok());
  EXPECT_EQ(host->streams().size(), 1u);
  EXPECT_EQ(recorder.device_name, "Mic A");
  EXPECT_EQ(recorder.sample_rate, 48000u);
  EXPECT_EQ(peek_samples(recorder), std::vector<float>{0.5f});
  EXPECT_EQ(level_of(recorder), 0.5f);
  EXPECT_FALSE(host->streams()[0]->closed);
}

TEST_F(RecorderFixture, NewStartEmptiesTheBufferAndZeroesTheLevel) {
  one_microphone();
  // A block that slipped in after the previous take was handed over.
  recorder.samples->lock()->assign({0.1f, 0.2f});
  // level_bits is the inverse of load_level, storing 0.7 as float bits.
  recorder.level->store(audio::level_bits(0.7f));
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  EXPECT_TRUE(peek_samples(recorder).empty());
  EXPECT_EQ(level_of(recorder), 0.0f);
}

TEST_F(RecorderFixture, SavedNameIsMatchedExactlyAmongInputDevices) {
  host->device_list = {
      {"out", "USB Mic", false, i16_format(2, 48000)},   // output only, same name
      {"nameless", std::nullopt, true, i16_format(1, 48000)},
      {"lower", "usb mic", true, i16_format(1, 48000)},
      {"blank", "USB Mic ", true, i16_format(1, 48000)},
      {"usb", "USB Mic", true, i16_format(1, 48000)},
      {"dup1", "Twin", true, i16_format(1, 48000)},
      {"dup2", "Twin", true, i16_format(1, 48000)},
      {"default", "Built-in", true, i16_format(1, 48000)},
  };
  host->default_id = "default";
  struct Case {
    std::optional<std::string> name;
    bool list_fails;
    const char* chosen;
  };
  // Matching is exact, case and trailing spaces included. Output-only and nameless devices are
  // never matched, and the first of two equal names wins. An unmatched, empty or absent name, or a
  // failing device list, falls back to the default device.
  const Case cases[] = {
      {"USB Mic", false, "usb"},      {"usb MIC", false, "default"}, {"USB Mic  ", false, "default"},
      {"Twin", false, "dup1"},        {"Nothing", false, "default"}, {std::nullopt, false, "default"},
      {"USB Mic", true, "default"},   {"", false, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)") + (c.list_fails ? " with a failing list" : ""));
    host->list_fails = c.list_fails;
    ASSERT_TRUE(recorder.start(c.name).ok());
    EXPECT_EQ(host->streams().back()->device_id, c.chosen);
    // Each start needs the previous take stopped, or it would be ignored as in
    // StartWhileRecordingChangesNothing.
    recorder.stop();
  }
}

TEST_F(RecorderFixture, ADefaultDeviceWithoutANameRecordsAsUnknown) {
  host->device_list = {{"anon", std::nullopt, true, i16_format(1, 16000)}};
  host->default_id = "anon";
  // "anon" is the device id, not a name, so nothing matches and the default is used; having no
  // name, it is recorded as unknown.
  ASSERT_TRUE(recorder.start(std::string("anon")).ok());
  EXPECT_EQ(recorder.device_name, "unknown");
}

TEST_F(RecorderFixture, AFractionalNominalRateIsTruncated) {
  host->device_list = {{"odd", "Odd", true, f32_format(1, 48000.9)}};
  host->default_id = "odd";
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  EXPECT_EQ(recorder.sample_rate, 48000u);
  EXPECT_EQ(host->streams()[0]->config.sample_rate, 48000u);
}

// Every failure leaves the recorder idle, with the device name and the rate
// as far as the start got before failing.
TEST_F(RecorderFixture, FailedStartsLeaveTheRecorderIdle) {
  platform::DeviceFormat alaw = i16_format(1, 8000);
  alaw.linear_pcm = false;
  platform::DeviceFormat s24 = i16_format(2, 96000);
  s24.bits_per_channel = 24;

  struct Case {
    const char* what;
    std::variant<platform::DeviceFormat, std::string> format;
    bool no_default;
    std::optional<std::string> build_error, play_error;
    std::string text;
    bool names_device, sets_rate;
  };
  const std::vector<Case> cases = {
      {"no default device", i16_format(1, 8000), true, {}, {}, "No microphone found", false, false},
      {"not linear PCM", alaw, false, {}, {}, "Audio format is not linear PCM", true, false},
      {"24-bit integers", s24, false, {}, {},
       "Sample format is not supported; supported formats are F32 and I16", true, false},
      {"unreadable format", std::string("format property unreadable"), false, {}, {}, "format property unreadable",
       true, false},
      {"no channels", f32_format(0, 8000), false, {}, {}, "channel count must be at least 1", true, true},
      {"rate 0", f32_format(1, 0), false, {}, {}, "sample rate must be at least 1 Hz", true, true},
      {"build fails", i16_format(1, 8000), false, std::string("Connection refused"), {}, "Connection refused", true,
       true},
      {"play fails", i16_format(1, 8000), false, {}, std::string("Bad state"),
       "Failed to start audio unit: Bad state", true, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = std::make_shared<FakeAudioHost>();
    audio::AudioRecorder recorder(host);
    // A first take on another device sets the name and the rate.
    host->device_list = {{"prior", "Prior", true, i16_format(1, 44100)},
                         {"bad", "Failing Device", true, c.format}};
    host->default_id = "prior";
    ASSERT_TRUE(recorder.start(std::nullopt).ok());
    ASSERT_TRUE(host->deliver(std::vector<std::int16_t>{100}));
    ASSERT_TRUE(recorder.stop().has_value());
    // A failed start must still empty the buffer, as the checks below expect.
    recorder.samples->lock()->push_back(0.3f);  // a late block

    host->default_id = c.no_default ? std::nullopt : std::optional<std::string>("bad");
    host->build_error = c.build_error;
    host->play_error = c.play_error;
    // With no default, a name that matches nothing leaves no device to fall back on.
    auto started = recorder.start(c.no_default ? std::optional<std::string>("Missing") : std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.text);

    EXPECT_FALSE(recorder.recording->load());
    EXPECT_EQ(audio::load_level(*recorder.level), 0.0f);
    EXPECT_TRUE(recorder.samples->lock()->empty());
    EXPECT_EQ(recorder.stream, nullptr);
    EXPECT_EQ(host->live_stream(), nullptr);
    for (const auto& stream : host->streams()) EXPECT_TRUE(stream->closed);
    // The name is set once a device is chosen, so only the no-default case keeps "Prior". The rate
    // is set only after the format is accepted, so format failures keep 44100. Zero-channel,
    // zero-rate, build and play failures record the bad device's rate, 8000 or 0.
    EXPECT_EQ(recorder.device_name, c.names_device ? "Failing Device" : "Prior");
    // A string in place of a format has no rate; the 0 used here is never compared, since those
    // cases do not set the rate.
    const std::uint32_t bad_rate = std::get_if<platform::DeviceFormat>(&c.format) != nullptr
                                       ? static_cast<std::uint32_t>(std::get<platform::DeviceFormat>(c.format).sample_rate)
                                       : 0;
    EXPECT_EQ(recorder.sample_rate, c.sets_rate ? bad_rate : 44100u);
    EXPECT_EQ(recorder.stop(), std::nullopt);

    // The next start tries again from the beginning.
    host->default_id = "prior";
    host->build_error.reset();
    host->play_error.reset();
    // A failed start leaves nothing behind that blocks the next one.
    EXPECT_TRUE(recorder.start(std::nullopt).ok());
    EXPECT_EQ(recorder.device_name, "Prior");
    EXPECT_TRUE(recorder.recording->load());
  }
}

TEST_F(RecorderFixture, TakesHoldWholeBlocksWhileTheCaptureThreadRuns) {
  host->device_list = {{"mic", "Mic", true, f32_format(2, 48000)}};
  host->default_id = "mic";
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  auto callback = std::get<platform::F32Callback>(host->streams()[0]->data);

  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  std::thread capture([&] {
    // Each block is 480 stereo frames, so a take cut anywhere but between blocks would not be a
    // multiple of 480.
    const std::vector<float> block(960, 0.25f);  // 10 ms of stereo
    while (!done.load()) {
      callback(block);
      blocks.fetch_add(1);
    }
  });
  while (blocks.load() < 50) std::this_thread::yield();
  auto take = recorder.stop();
  done.store(true);
  capture.join();

  ASSERT_TRUE(take.has_value());
  EXPECT_GE(take->size(), 480u * 50);
  // Each block lands in the take whole or not at all, even with stop racing the capture thread.
  EXPECT_EQ(take->size() % 480, 0u);
}

TEST(RecorderPoisonedBuffer, StartAndStopThrowAndTheCallbackEndsTheProgram) {
  auto host = std::make_shared<FakeAudioHost>();
  audio::AudioRecorder recorder(host);
  try {
    auto lock = recorder.samples->lock();
    // Throwing while the lock is held poisons the buffer.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(recorder.samples->is_poisoned());
  EXPECT_THROW(recorder.start(std::nullopt), audio::PoisonedBuffer);
  EXPECT_THROW(recorder.stop(), audio::PoisonedBuffer);

  audio::CaptureTarget target{recorder.recording, recorder.samples, recorder.level, 1};
  // The flag is raised by hand so the callback gets as far as the buffer.
  target.recording->store(true);
  const std::vector<float> block{0.5f};
  // Where start and stop throw, the callback ends the process, with a message containing
  // "poisoned".
  EXPECT_DEATH(audio::input_callback(target, std::span<const float>(block)), "poisoned");
}

TEST(RecorderHandles, ClonesTakenUnderTheStateLockFollowTheRecorder) {
  // As the application state holds it, and as the level meter clones it.
  auto host = std::make_shared<FakeAudioHost>();
  host->device_list = {{"mic", "Mic", true, i16_format(1, 16000)}};
  host->default_id = "mic";
  // Guarded forwards the host to the recorder's constructor.
  util::Guarded<audio::AudioRecorder> state(host);
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<std::atomic<std::uint32_t>> level;
  {
    auto recorder = state.lock();
    EXPECT_EQ(recorder->sample_rate, 16000u);
    // Clones of the shared flag and level taken under the lock keep tracking the recorder after
    // the lock is released.
    recording = recorder->recording;
    level = recorder->level;
    ASSERT_TRUE(recorder->start(std::nullopt).ok());
  }
  EXPECT_TRUE(recording->load());
  ASSERT_TRUE(host->deliver(std::vector<std::int16_t>{-16384}));
  // -16384/32768 is -0.5, an RMS of 0.5 seen through the clone.
  EXPECT_EQ(audio::load_level(*level), 0.5f);
  EXPECT_TRUE(state.lock()->stop().has_value());
  EXPECT_FALSE(recording->load());
  EXPECT_EQ(audio::load_level(*level), 0.0f);
}

TEST(InputDeviceNames, KeepsInputDevicesWithNamesInTheHostsOrder) {
  FakeAudioHost host;
  host.device_list = {
      {"z", "Zeta", true},          {"spk", "Speakers", false}, {"anon", std::nullopt, true},
      {"a", "Alpha", true},         {"z2", "Zeta", true},
  };
  // Output-only and nameless devices are dropped; duplicate names stay, in the host's order.
  EXPECT_EQ(audio::input_device_names(host), (std::vector<std::string>{"Zeta", "Alpha", "Zeta"}));
  host.list_fails = true;
  // A failing list gives no names rather than an error.
  EXPECT_TRUE(audio::input_device_names(host).empty());
}

TEST(StreamErrorCallback, WritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  audio::stream_error_callback("device unplugged");
  // Exactly one line: a fixed prefix, the message and a newline.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Audio stream error: device unplugged\n");
}

}  // namespace
