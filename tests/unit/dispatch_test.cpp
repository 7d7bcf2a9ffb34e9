// The order of the dictation cycle's actions and its poisoned-lock roads.
#include "hotkey/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "road_rig.h"

namespace {

using hotkey::Action;
using road::Rig;

// Fails while holding the recorder lock, as a step that threw would.
void poison_recorder(AppState& state) {
  try {
    auto recorder = state.recorder.lock();
    throw std::runtime_error("failed while recording");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.recorder.is_poisoned());
}

std::vector<std::string> without_hotkey_lines(std::vector<std::string> log) {
  log.erase(std::remove_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("hotkey: ", 0) == 0; }),
            log.end());
  return log;
}

TEST(Dispatch, EveryVeryShortPressEndsItsOwnTake) {
  Rig rig;
  constexpr int kPresses = 40;
  for (int i = 0; i < kPresses; ++i) {
    rig.act(Action::start());
    rig.act(Action::stop());
  }
  rig.wait_for("transcription-done", kPresses);

  EXPECT_FALSE(is_recording(rig.app()));
  EXPECT_EQ(rig.audio->live_stream(), nullptr);
  ASSERT_EQ(rig.audio->streams().size(), static_cast<std::size_t>(kPresses));
  for (const auto& stream : rig.audio->streams()) EXPECT_TRUE(stream->closed);

  // Each start is followed by its own stop, never by the next start.
  std::vector<std::string> one = {"recording: start()", R"(recording: started ok on "Mic")", "overlay: show rec",
                                  "transcribe: no samples", "overlay: hide"};
  std::vector<std::string> expected;
  for (int i = 0; i < kPresses; ++i) expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(without_hotkey_lines(rig.log()), expected);

  std::vector<std::string> events;
  for (int i = 0; i < kPresses; ++i) {
    events.insert(events.end(), {road::kRec, "recording-started", "transcription-done"});
  }
  EXPECT_EQ(rig.events(), events);
}

TEST(Dispatch, ActionsRunInTheOrderTheyArrived) {
  Rig rig;
  rig.install_model(fakes::small_model());
  // A take stopped by the toggle, a stray hold release behind it, then a
  // cancel with nothing recording: each ends its own cycle, in order.
  rig.act(Action::toggle());
  rig.wait_for("recording-started");
  ASSERT_TRUE(rig.audio->deliver(road::tone(16000, 0.5f)));
  rig.act(Action::toggle());
  rig.act(Action::stop());
  rig.act(Action::cancel());
  rig.wait_for("transcription-done", 3);
  rig.wait_for("transcription");

  const auto log = without_hotkey_lines(rig.log());
  const auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  EXPECT_LT(at(R"(transcribe: captured 16000 samples from "Mic" @ 16000 Hz peak=0.5000 rms=0.5000)"),
            at("transcribe: no samples"));
  EXPECT_LT(at("transcribe: no samples"), at("recording: cancelled by a key press (discarded audio: false)"));
  EXPECT_EQ(rig.shell().events_named("transcription").size(), 1u);
  EXPECT_EQ(rig.desktop.clipboard->contents(), "Hello world.");
}

TEST(Dispatch, CapturedActionsApplyTheCaptureWithoutALogLineOfTheirOwn) {
  Rig rig;
  rig.act(Action::captured(hotkey::CaptureKind::Toggle, hotkey::CaptureEvent::cancelled()));
  rig.wait_for("hotkey-capture");
  // Only the capture outcome's own line.
  const auto log = rig.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("hotkey: capture toggle cancelled", 0), 0u) << log[0];
}

TEST(IsRecording, FollowsTheRecorderAndReadsFalseWithoutState) {
  Rig rig;
  EXPECT_FALSE(is_recording(rig.app()));
  rig.act(Action::start());
  rig.wait_for("recording-started");
  EXPECT_TRUE(is_recording(rig.app()));
  rig.act(Action::cancel());
  rig.wait_for("transcription-done");
  EXPECT_FALSE(is_recording(rig.app()));

  fakes::FakeApp bare;
  EXPECT_FALSE(is_recording(bare.app));
}

TEST(PoisonedRecorder, IsRecordingReadsFalseAndStartAndStopEndWhileCancelStillEndsTheCycle) {
  Rig rig;
  rig.act(Action::start());
  rig.wait_for("recording-started");
  poison_recorder(*rig.state);
  EXPECT_FALSE(is_recording(rig.app()));

  // Actions run in order, so the cancel's line shows the three before it ended quietly.
  rig.act(Action::stop());
  rig.act(Action::start());
  rig.act(Action::toggle());
  rig.act(Action::cancel());
  rig.wait_for("transcription-done");
  EXPECT_EQ(rig.log(), (std::vector<std::string>{"hotkey: Start", "recording: start()",
                                                 R"(recording: started ok on "Mic")", "overlay: show rec",
                                                 "hotkey: Stop", "hotkey: Start", "hotkey: Toggle", "hotkey: Cancel",
                                                 "recording: cancelled by a key press (discarded audio: false)",
                                                 "overlay: hide"}));
  EXPECT_EQ(rig.events(), (std::vector<std::string>{road::kRec, "recording-started", "transcription-done"}));
  // The cancel skipped the stop: the recorder was not touched.
  EXPECT_NE(rig.audio->live_stream(), nullptr);
}

}  // namespace
