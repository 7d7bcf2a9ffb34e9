// Model preload and the transcription thread's own rules: the timing line,
// loading once, and the roads of a poisoned model lock.
#include "lib/transcription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "road_rig.h"

namespace {

using road::Rig;

// One timing_line case: the measured milliseconds, the sample count and the exact expected line;
// PrintTo makes gtest print only the case name.
struct TimingCase {
  const char* name;
  long long ms;
  std::size_t samples;
  const char* line;
  friend void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }
};

class TimingLine : public testing::TestWithParam<TimingCase> {};

TEST_P(TimingLine, ShowsSecondsAndSpeedWithTwoDecimals) {
  const TimingCase& c = GetParam();
  // Audio seconds are samples over 16000, so 8000 gives 0.50s; speed is audio seconds over elapsed
  // seconds, so 250 ms for 0.5s gives 2.00x.
  EXPECT_EQ(timing_line("base.en", c.ms, c.samples), c.line);
}

// 0 ms over 0.5s reads 500.00x, so zero is measured as 1 ms. One sample at 3 ms gives
// 0.0000625/0.003, shown as 0.02x, and 1500 ms for 1s gives 0.67x.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimingLine,
    testing::Values(
        TimingCase{"HalfASecond", 250, 8000, "transcribe: base.en 250 ms for 0.50s audio (2.00x realtime)"},
        TimingCase{"MeasuredAtZero", 0, 8000, "transcribe: base.en 0 ms for 0.50s audio (500.00x realtime)"},
        TimingCase{"SlowerThanRealTime", 1500, 16000, "transcribe: base.en 1500 ms for 1.00s audio (0.67x realtime)"},
        TimingCase{"OneSample", 3, 1, "transcribe: base.en 3 ms for 0.00s audio (0.02x realtime)"},
        TimingCase{"TenMinutes", 60000, 9'600'000, "transcribe: base.en 60000 ms for 600.00s audio (10.00x realtime)"}),
    [](const testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

// Holds a guard while an exception escapes, which leaves the Guarded lock marked poisoned.
template <class T>
void poison(util::Guarded<T>& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("failed while loading");
  } catch (const std::runtime_error&) {
  }
}

// The second call with the same id finds the engine already loaded and returns without a log line;
// no event reaches the user.
TEST(Preload, LoadsTheActiveModelOnceAndArmsTheExitHook) {
  Rig rig;
  rig.install_model(fakes::small_model());
  const std::string path = rig.model_file().string();
  model_preload_thread(rig.app(), "base.en", path);
  ASSERT_TRUE(rig.state->engine.lock()->has_value());
  EXPECT_EQ(*rig.state->loaded_model.lock(), std::optional<std::string>("base.en"));
  // Loaded already: no second load, not a word.
  model_preload_thread(rig.app(), "base.en", path);
  EXPECT_EQ(rig.log(), (std::vector<std::string>{"preload: loading base.en (gpu=true)", "preload: loaded base.en in # ms"}));
  EXPECT_TRUE(rig.shell().events().empty());
}

// A failed load after a good one leaves both slots empty, not holding the earlier model, and posts
// one error event with the load's reason.
TEST(Preload, AFailedLoadEmptiesBothSlotsAndTellsTheUser) {
  Rig rig;
  rig.install_model(fakes::small_model());
  model_preload_thread(rig.app(), "base.en", rig.model_file().string());
  rig.install_bytes("not a model", "tiny.en");
  model_preload_thread(rig.app(), "tiny.en", rig.model_file("tiny.en").string());
  EXPECT_FALSE(rig.state->engine.lock()->has_value());
  EXPECT_FALSE(rig.state->loaded_model.lock()->has_value());
  EXPECT_EQ(rig.events(), std::vector<std::string>{
                              R"(error "Could not load tiny.en: Failed to load model: Failed to create a new whisper context.")"});
}

// Only the engine slot is cleared while loaded_model still names base.en; the second call must
// still load, giving two "loading" lines.
TEST(Preload, AfterTheModelWasReleasedItLoadsAgain) {
  Rig rig;
  rig.install_model(fakes::small_model());
  model_preload_thread(rig.app(), "base.en", rig.model_file().string());
  *rig.state->engine.lock() = std::nullopt;  // as the release at exit leaves it
  model_preload_thread(rig.app(), "base.en", rig.model_file().string());
  EXPECT_TRUE(rig.state->engine.lock()->has_value());
  const auto log = rig.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "preload: loading base.en (gpu=true)"), 2);
}

// With either model lock poisoned, preload leaves the engine empty. The transcription thread stops
// after its starting line and showing the overlay, with no error event.
TEST(PoisonedModelLock, EndsThePreloadAndTheTranscriptionThreadsWithoutTouchingTheSlots) {
  for (const bool engine_lock : {true, false}) {
    SCOPED_TRACE(engine_lock ? "engine" : "loaded_model");
    Rig rig;
    rig.install_model(fakes::small_model());
    if (engine_lock) {
      poison(rig.state->engine);
    } else {
      poison(rig.state->loaded_model);
    }
    model_preload_thread(rig.app(), "base.en", rig.model_file().string());
    transcription_thread(rig.app(), road::tone(16000, 0.5f));
    EXPECT_FALSE(rig.state->engine.lock()->has_value());
    EXPECT_EQ(rig.log(), (std::vector<std::string>{"transcribe: starting", "overlay: show trans"}));
    EXPECT_EQ(rig.events(), (std::vector<std::string>{road::kTrans, "transcribing"}));
  }
}

}  // namespace
