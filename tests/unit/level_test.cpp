/*
 * Tests the level meter's maths and loop: `target` maps a raw level onto a 0..1 display scale,
 * `smooth` follows a rise at once and decays by 0.78 per step, and `Meter::tick` reads the shared
 * level atomic, smooths it and sends an "audio-level" event. `MeterRig` replaces the meter's sleep
 * with a recorder and an optional hook, so a test can change the recording flag or the level while
 * a tick waits. Later tests feed blocks through `audio::input_callback`, checking that values that
 * are not samples are cleaned before they move the meter. The last test runs the real meter
 * thread.
 */
#include "level/level.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <thread>
#include <vector>

#include "audio/audio_recorder.h"
#include "fakes/fake_shell.h"

namespace {

using std::chrono::nanoseconds;

struct TargetCase {
  const char* name;
  float level;
  float expected;
  float tolerance;
  friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
};

class Target : public testing::TestWithParam<TargetCase> {};

TEST_P(Target, MapsTheRawLevelOntoTheDisplayScale) {
  const TargetCase& c = GetParam();
  // Worked points: levels at about -55 dB or lower map to 0, full scale or above clamps to 1, and
  // the scale rises steeply between the two.
  EXPECT_NEAR(level::target(c.level), c.expected, c.tolerance) << c.level;
}

const float kMinus55dB = std::pow(10.0f, -55.0f / 20.0f);

INSTANTIATE_TEST_SUITE_P(
    WorkedValues, Target,
    testing::Values(TargetCase{"Zero", 0.0f, 0.0f, 0.0f}, TargetCase{"FloorExactly", 0.0000001f, 0.0f, 0.0f},
                    TargetCase{"BelowFloor", 1e-9f, 0.0f, 0.0f}, TargetCase{"Minus55dB", kMinus55dB, 0.0f, 1e-3f},
                    TargetCase{"Minus60dB", 0.001f, 0.0f, 0.0f}, TargetCase{"Minus40dB", 0.01f, 0.4027f, 5e-5f},
                    TargetCase{"Minus30dB", 0.0316227766f, 0.5758f, 5e-5f},
                    TargetCase{"Minus20dB", 0.1f, 0.7288f, 5e-5f}, TargetCase{"Minus6dB", 0.5f, 0.9221f, 5e-5f},
                    TargetCase{"FullScale", 1.0f, 1.0f, 0.0f}, TargetCase{"Clipping", 3.5f, 1.0f, 0.0f},
                    TargetCase{"Infinite", std::numeric_limits<float>::infinity(), 1.0f, 0.0f}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

TEST(TargetEdge, ANonNumberIsCarriedThroughNotTakenForSilence) {
  EXPECT_TRUE(std::isnan(level::target(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(level::smooth(0.5f, std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(level::smooth(std::numeric_limits<float>::quiet_NaN(), 0.9f)));
}

TEST(Smooth, RisesAtOnceAndFallsByTheFactor) {
  EXPECT_EQ(level::smooth(0.2f, 0.7f), 0.7f);
  // At equal values the blend still runs: 0.22 of the new value plus 0.78 of the old one.
  EXPECT_EQ(level::smooth(0.7f, 0.7f), 0.22f * 0.7f + 0.78f * 0.7f);
  // Falling to 0 from 1 keeps 0.78 of the old value.
  EXPECT_EQ(level::smooth(1.0f, 0.0f), 0.78f);
}

// A meter on a scripted clock: every sleep is recorded and may change the
// world through `on_sleep` before the meter reads it again.
struct MeterRig {
  explicit MeterRig(bool with_window = true) {
    if (with_window) create_window();
  }
  void create_window() {
    ASSERT_TRUE(fake.shell->create_window({.label = "floating", .page = "floating.html", .visible = false}));
    fake.shell->flush();
  }
  void set_level(float value) { level->store(audio::level_bits(value)); }
  std::vector<platform::Payload> sent() const {
    std::vector<platform::Payload> values;
    for (const auto& event : fake.shell->events_named("audio-level")) values.push_back(event.payload["level"]);
    return values;
  }

  fakes::FakeApp fake;
  std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint32_t>> level = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::vector<nanoseconds> sleeps;
  std::function<void()> on_sleep;
  // Each sleep is recorded, then `on_sleep` runs, so a test can act between a tick's wait and its
  // next read.
  level::Meter meter{fake.app, recording, level, [this](nanoseconds d) {
                       sleeps.push_back(d);
                       if (on_sleep) on_sleep();
                     }};
};

TEST(Meter, FallsByTheFactorAfterALoudBlockAndSendsEachValueWidened) {
  MeterRig rig;
  rig.set_level(1.0f);
  rig.meter.tick();
  rig.set_level(0.0f);
  for (int i = 0; i < 5; ++i) rig.meter.tick();

  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 6u);
  // With the target at 0, each tick multiplies by 0.78: 0.78, then 0.78² = 0.6084, and so on.
  const double expected[] = {1.0, 0.78, 0.6084, 0.4746, 0.3702, 0.2887};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].is_number_float()) << i;
    EXPECT_NEAR(sent[i].get<double>(), expected[i], 1e-4) << i;
  }
  // The value is the 32-bit result, widened: 0.78f is not 0.78.
  EXPECT_EQ(sent[1].get<double>(), static_cast<double>(0.78f));
  EXPECT_EQ(sent[5].get<double>(), static_cast<double>(rig.meter.smoothed()));
  // Each tick sleeps once, for 33 ms.
  EXPECT_EQ(rig.sleeps, std::vector<nanoseconds>(6, nanoseconds(33'000'000)));
}

TEST(Meter, WaitsInTicksWhileIdleSendingNothingAndStartsAgainFromZero) {
  MeterRig rig;
  rig.set_level(1.0f);
  rig.meter.tick();
  ASSERT_EQ(rig.sent().size(), 1u);

  // While not recording, `tick` waits in 33 ms steps and sends nothing. The hook turns recording
  // back on after four idle steps.
  rig.recording->store(false);
  std::vector<std::size_t> sent_while_idle;
  rig.on_sleep = [&] {
    sent_while_idle.push_back(rig.sent().size());
    if (rig.sleeps.size() == 5) {  // the tick's sleep and four idle steps
      rig.set_level(0.1f);
      rig.recording->store(true);
    }
  };
  rig.meter.tick();

  EXPECT_EQ(rig.sleeps, std::vector<nanoseconds>(5, nanoseconds(33'000'000)));
  EXPECT_EQ(sent_while_idle, std::vector<std::size_t>(4, 1u));
  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  // Fresh start: t itself, not a fall from 1.
  EXPECT_EQ(sent[1].get<double>(), static_cast<double>(level::target(0.1f)));
  // Resuming from idle resets the smoothed value, so the first level sent is `target(0.1)` itself,
  // 0.7288.
  EXPECT_NEAR(sent[1].get<double>(), 0.7288, 1e-4);
}

TEST(Meter, ANonNumberIsSentAsNullUntilTheMeterResumesFromIdle) {
  MeterRig rig;
  rig.set_level(std::numeric_limits<float>::quiet_NaN());
  // NaN passes through `smooth`, so both the first tick and the next one (smoothing from NaN) send
  // null.
  rig.meter.tick();
  rig.set_level(0.5f);
  rig.meter.tick();
  rig.recording->store(false);
  const std::size_t before = rig.sleeps.size();
  rig.on_sleep = [&] {
    // Recording resumes after one idle step, which resets smoothing and clears the NaN.
    if (rig.sleeps.size() == before + 2) rig.recording->store(true);  // after one idle step
  };
  rig.meter.tick();

  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].is_null());
  EXPECT_TRUE(sent[1].is_null());
  ASSERT_TRUE(sent[2].is_number_float());
  // After the reset, the value is `target(0.5)` alone.
  EXPECT_NEAR(sent[2].get<double>(), 0.9221, 1e-4);
}

TEST(Meter, WithoutTheWindowItSendsNothingButKeepsSmoothing) {
  MeterRig rig(false);
  rig.set_level(1.0f);
  rig.meter.tick();
  rig.set_level(0.0f);
  rig.meter.tick();
  EXPECT_TRUE(rig.sent().empty());
  // Without the window nothing is sent, yet smoothing still moves: 1.0, then 0.78.
  EXPECT_EQ(rig.meter.smoothed(), 0.78f);

  rig.create_window();
  rig.meter.tick();
  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The first level sent once the window exists continues the smoothing from 0.78.
  EXPECT_EQ(sent[0].get<double>(), static_cast<double>(level::smooth(0.78f, 0.0f)));
}

// What the microphone delivers reaches the meter through the capture
// callback. A block holding values that are not samples (not a number,
// infinite, far out of range) moves the meter as the same block cleaned the
// way the take is: such values count as 0, larger ones as full scale. Later
// blocks move it as usual.
struct DirtyBlockCase {
  const char* name;
  std::vector<float> block;
  std::vector<float> cleaned;
  friend void PrintTo(const DirtyBlockCase& c, std::ostream* os) { *os << c.name; }
};

class MeterFedByTheCallback : public testing::TestWithParam<DirtyBlockCase> {
 protected:
  // The levels the meter sends for `first` and then a few ordinary blocks.
  static std::vector<platform::Payload> levels_after(const std::vector<float>& first) {
    MeterRig rig;
    // The capture target shares the rig's recording flag and level atomic, so each callback block
    // updates the level the meter reads on its next tick.
    audio::CaptureTarget target{rig.recording, std::make_shared<audio::SampleBuffer>(), rig.level, 1};
    // The first block is followed by three ordinary ones. Matching the run of the cleaned block
    // exactly shows that the meter's state also recovers.
    const std::vector<std::vector<float>> blocks = {first, {0.02f, -0.03f, 0.01f}, {0.4f, -0.5f, 0.3f}, {0.0f, 0.0f, 0.0f}};
    for (const auto& block : blocks) {
      audio::input_callback(target, std::span<const float>(block));
      rig.meter.tick();
    }
    return rig.sent();
  }
};

TEST_P(MeterFedByTheCallback, MovesAsTheCleanedBlockWouldAndRecovers) {
  const auto sent = levels_after(GetParam().block);
  const auto expected = levels_after(GetParam().cleaned);
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].is_number_float()) << "level " << i << ": " << sent[i].dump();
    // Values must match exactly, not just approximately, since both runs must take the same path.
    EXPECT_EQ(sent[i].get<double>(), expected[i].get<double>()) << "level " << i;
  }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    DirtySamples, MeterFedByTheCallback,
    testing::Values(DirtyBlockCase{"OneNaN", {0.5f, kNaN, 0.5f}, {0.5f, 0.0f, 0.5f}},
                    DirtyBlockCase{"OnlyNaN", {kNaN, kNaN}, {0.0f, 0.0f}},
                    DirtyBlockCase{"PlusInfinity", {0.5f, kInf, 0.5f}, {0.5f, 0.0f, 0.5f}},
                    DirtyBlockCase{"MinusInfinity", {0.5f, -kInf, 0.5f}, {0.5f, 0.0f, 0.5f}},
                    DirtyBlockCase{"Huge", {0.1f, 1e30f, 0.1f}, {0.1f, 1.0f, 0.1f}},
                    DirtyBlockCase{"HugeNegative", {0.1f, -1e30f, 0.1f}, {0.1f, -1.0f, 0.1f}}),
    [](const testing::TestParamInfo<DirtyBlockCase>& info) { return std::string(info.param.name); });

TEST(MeterThread, SendsTheLevelWhileRecordingOnItsOwnThread) {
  // The thread runs for the rest of the process; it is left idle at the end.
  MeterRig rig;
  rig.set_level(0.1f);
  level::spawn(rig.fake.app, rig.recording, rig.level);
  std::vector<platform::Payload> sent;
  // Polls for up to 1000 × 10 ms until the meter thread sends a level.
  for (int i = 0; i < 1000 && sent.empty(); ++i) {
    sent = rig.sent();
    if (sent.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stops the recording so that the thread stays idle.
  rig.recording->store(false);
  ASSERT_FALSE(sent.empty());
  EXPECT_NEAR(sent[0].get<double>(), 0.7288, 1e-4);
}

}  // namespace
