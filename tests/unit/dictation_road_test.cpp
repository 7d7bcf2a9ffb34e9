// The whole road of one dictation on fakes: an action, the recorder, the
// overlay, the transcription thread with a synthetic model, the paste task
// and the end of the cycle, as the pages and the log see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "inject/inject.h"
#include "lib/transcription.h"
#include "mic/mic.h"
#include "road_rig.h"

namespace {

using hotkey::Action;
using road::kRec;
using road::kTrans;
using road::Rig;
using road::tone;

// Expected payload of the error event for a silent take on the device "Mic"; the inner quotes are
// escaped because the event line prints its payload quoted.
const std::string kNoAudio =
    R"(error "No audio came from \"Mic\". Pick a different input device below, or check that it is not muted.")";

// The log of a start that opened "Mic".
std::vector<std::string> started(const char* action = "Start") {
  // These are the four log lines of a start that opens "Mic". The action argument names only the
  // first, hotkey line, so a take started by the toggle passes "Toggle".
  return {std::string("hotkey: ") + action, "recording: start()", R"(recording: started ok on "Mic")",
          "overlay: show rec"};
}
// Takes a by value and appends b, so a chain like started() + {...} + transcribed(...) builds one
// expected vector and leaves every operand as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The log of a transcription that loads base.en and pastes `chars` bytes.
std::vector<std::string> transcribed(const std::string& seconds, int chars, bool pasted = true,
                                     const std::string& paste = "paste: ok") {
  // These are the lines from the transcription thread's start up to the overlay hide. seconds is
  // the take's length at 16 kHz as printed: 16000 samples give "1.00" and 8000 give "0.50". The
  // timing line keeps "#" where the measured milliseconds and speed factor stand, matching what
  // rig.log() returns for those fields.
  std::vector<std::string> lines = {"transcribe: starting",
                                    "overlay: show trans",
                                    "model: loading base.en (gpu=true)",
                                    "model: loaded base.en",
                                    "transcribe: language=auto",
                                    "transcribe: base.en # ms for " + seconds + "s audio (#x realtime)",
                                    "transcribe: ok (" + std::to_string(chars) + " chars)",
                                    "overlay: hide"};
  // The paste line comes after the overlay hides. PasteFails passes its error line here instead of
  // "paste: ok", and pasted=false drops the line altogether.
  if (pasted) lines.push_back(paste);
  return lines;
}
// This is the summary of what the recorder held: n samples at the device rate, with peak and rms
// to four decimals. tone(16000, 0.5f) gives peak=0.5000 and rms=0.5000, so every sample of a tone
// has the same magnitude.
std::string captured(std::size_t n, const char* peak, const char* rms, int rate = 16000) {
  return "transcribe: captured " + std::to_string(n) + R"( samples from "Mic" @ )" + std::to_string(rate) +
         " Hz peak=" + peak + " rms=" + rms;
}
// These are the page events of a take that transcribes "Hello world.". kRec comes just ahead of
// "recording-started" and kTrans just ahead of "transcribing".
const std::vector<std::string> kHello = {kRec, "recording-started", kTrans, "transcribing",
                                         R"(transcription "Hello world.")", "transcription-done"};

// Each row is one case. setup and drive receive the same fresh Rig. events and log are compared
// whole and in order, and check adds assertions of its own after the shared ones.
struct RoadCase {
  const char* name;
  std::function<void(Rig&)> setup;  // before anything runs
  std::function<void(Rig&)> drive;  // the actions, to the end of the last cycle
  std::vector<std::string> events;
  std::vector<std::string> log;
  std::function<void(Rig&)> check = {};
  // Lets gtest print a failing parameter by its name rather than as raw bytes.
  friend void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }
};

// Installs the synthetic model whose takes come out as "Hello world." with 12 bytes pasted.
void hello_model(Rig& rig) { rig.install_model(fakes::small_model()); }
// This is a one-second take: 16000 samples of magnitude 0.5 at the default 16 kHz. The expected
// logs show it is started with Start and ended with Stop.
void one_second_take(Rig& rig) { rig.take(tone(16000, 0.5f)); }

class DictationRoad : public testing::TestWithParam<RoadCase> {};

TEST_P(DictationRoad, ReachesThePagesAndTheLogInOrder) {
  const RoadCase& c = GetParam();
  Rig rig;
  // setup is optional and runs before drive issues any action, so a preload or a changed setting
  // is in place when the first hotkey arrives.
  if (c.setup) c.setup(rig);
  c.drive(rig);
  // Events arrive from the transcription thread, so the test first waits until as many events as
  // the case expects have arrived. Comparing any earlier could see a partial list.
  rig.wait_for_events(c.events.size());
  EXPECT_EQ(rig.events(), c.events);
  EXPECT_EQ(rig.log(), c.log);
  // Every cycle leaves nothing recording and the pill hidden.
  EXPECT_FALSE(is_recording(rig.app()));
  // A null live stream means the recorder's input was closed, whether the cycle was transcribed,
  // cancelled or failed.
  EXPECT_EQ(rig.audio->live_stream(), nullptr);
  EXPECT_FALSE(rig.shell().window_state("floating")->visible);
  // check runs last, so it sees the state the shared assertions just verified.
  if (c.check) c.check(rig);
}

// Each row drives whole cycles. A row with no setup starts from the bare Rig, which has no model
// installed.
const RoadCase kCases[] = {
    {"SuccessfulTake", hello_model, one_second_take, kHello,
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000")} +
         transcribed("1.00", 12),
     [](Rig& rig) {
       // The recognised text is left on the clipboard after the paste.
       EXPECT_EQ(rig.desktop.clipboard->contents(), "Hello world.");
       // The journal fixes the paste order. The clipboard is written and trust is queried, then a
       // synthesizer presses Control+V and afterwards Return, and it is discarded at the end.
       EXPECT_EQ(rig.desktop.journal->lines(),
                 (std::vector<std::string>{"clipboard write Hello world.", "trusted?", "synth create", "down Control",
                                           "down v +Control", "up v +Control", "up Control", "down Return",
                                           "up Return", "synth discard"}));
     }},
    {"FailedStart", nullptr,
     [](Rig& rig) {
       // With no listed device and no default, the start has no input it can open.
       rig.audio->device_list.clear();
       rig.audio->default_id.reset();
       rig.act(Action::start());
       // A failed start still ends the cycle. "transcription-done" arrives before the error event,
       // and no overlay line is logged.
       rig.wait_for("transcription-done");
     },
     {"transcription-done", R"(error "Recording error: No microphone found")"},
     {"hotkey: Start", "recording: start()", "recording: ERROR No microphone found"}},
    {"SilentTakeAuthorised", hello_model, [](Rig& rig) { rig.take(tone(16000, 0.004f)); },
     {kRec, "recording-started", "transcription-done", kNoAudio},
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.0040", "0.0040"),
                                          R"(transcribe: silent input from "Mic" — skipping)", "overlay: hide"}},
    {"SilentTakeDenied", [](Rig& rig) { rig.desktop.microphone->set_status(2); },
     [](Rig& rig) { rig.take(tone(16000, 0.004f)); },
     {kRec, "recording-started", "transcription-done", "error " + platform::Payload(mic::NO_ACCESS_TEXT).dump()},
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.0040", "0.0040"),
                                          R"(transcribe: silent input from "Mic" — skipping)", "overlay: hide"}},
    // Samples that are not finite count as silence, before the take is judged.
    {"NotANumberTakeIsSilence", hello_model,
     [](Rig& rig) { rig.take(std::vector<float>(4000, std::numeric_limits<float>::quiet_NaN())); },
     {kRec, "recording-started", "transcription-done", kNoAudio},
     started() + std::vector<std::string>{"hotkey: Stop", captured(4000, "0.0000", "0.0000"),
                                          R"(transcribe: silent input from "Mic" — skipping)", "overlay: hide"}},
    {"InfiniteTakeIsSilence", hello_model,
     [](Rig& rig) { rig.take(tone(4000, std::numeric_limits<float>::infinity())); },
     {kRec, "recording-started", "transcription-done", kNoAudio},
     started() + std::vector<std::string>{"hotkey: Stop", captured(4000, "0.0000", "0.0000"),
                                          R"(transcribe: silent input from "Mic" — skipping)", "overlay: hide"}},
    // In speech, samples that are not finite count as silence and huge ones
    // are clipped: the take is measured and transcribed as cleaned.
    {"NonFiniteAndHugeSamplesInSpeech", hello_model,
     [](Rig& rig) {
       std::vector<float> samples = tone(16000, 0.5f);
       // Every 100th sample is damaged: i=0,200,… become -infinity, i=100,300,… become NaN, and
       // each i+50 becomes 1e30. That is 160 non-finite and 160 huge samples, and the last write
       // lands at 15950, inside the 16000.
       for (std::size_t i = 0; i < samples.size(); i += 100) {
         samples[i] = i % 200 ? std::numeric_limits<float>::quiet_NaN() : -std::numeric_limits<float>::infinity();
         samples[i + 50] = 1e30f;
       }
       // Cleaned, the non-finite samples count as 0 and the huge ones as 1.0. So peak=1.0000 and
       // rms=sqrt((15680·0.25+160·1)/16000)=sqrt(0.255)≈0.5050, as the expected capture line says.
       rig.take(samples);
     },
     kHello,
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "1.0000", "0.5050")} +
         transcribed("1.00", 12)},
    {"PeakExactlyAtTheThresholdIsTranscribed", hello_model, [](Rig& rig) { rig.take(tone(16000, 0.005f)); },
     kHello,
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.0050", "0.0050")} +
         transcribed("1.00", 12)},
    {"ToggleStartsThenStops", hello_model,
     [](Rig& rig) { rig.take(tone(16000, 0.5f), Action::toggle(), Action::toggle()); }, kHello,
     started("Toggle") + std::vector<std::string>{"hotkey: Toggle", captured(16000, "0.5000", "0.5000")} +
         transcribed("1.00", 12)},
    {"StrayStop", hello_model,
     [](Rig& rig) {
       // A stop with nothing recording ends the cycle with "transcribe: no samples". It brings no
       // overlay line and no error event.
       rig.act(Action::stop());
       rig.wait_for("transcription-done");
     },
     {"transcription-done"}, {"hotkey: Stop", "transcribe: no samples"}},
    {"CancelWithAudio", hello_model,
     [](Rig& rig) { rig.take(tone(16000, 0.5f), Action::start(), Action::cancel()); },
     {kRec, "recording-started", "transcription-done"},
     started() + std::vector<std::string>{"hotkey: Cancel", "recording: cancelled by a key press (discarded audio: true)",
                                          "overlay: hide"}},
    {"CancelWithoutAudio", hello_model,
     [](Rig& rig) {
       // A cancel with nothing recording logs that no audio was discarded and still sends
       // "transcription-done".
       rig.act(Action::cancel());
       rig.wait_for("transcription-done");
     },
     {"transcription-done"}, {"hotkey: Cancel", "recording: cancelled by a key press (discarded audio: false)"}},
    {"FailedRecognition",
     [](Rig& rig) {
       rig.install_model(fakes::small_model(true));
       // The language string holds three bytes with a null at index 1. The log escapes it as
       // e\x00n, and the failure comes after the model loaded and the timing line was written, so
       // the pill still hides and no paste follows.
       rig.set("language", std::string("e\0n", 3));
     },
     one_second_take,
     {kRec, "recording-started", kTrans, "transcribing",
      R"(error "Transcription error: A null byte was detected in a user-provided string. Index: 1")",
      "transcription-done"},
     started() + std::vector<std::string>{"hotkey: Stop",
                                          captured(16000, "0.5000", "0.5000"),
                                          "transcribe: starting",
                                          "overlay: show trans",
                                          "model: loading base.en (gpu=true)",
                                          "model: loaded base.en",
                                          R"(transcribe: language=e\x00n)",
                                          "transcribe: base.en # ms for 1.00s audio (#x realtime)",
                                          "transcribe: ERROR A null byte was detected in a user-provided string. "
                                          "Index: 1",
                                          "overlay: hide"}},
    {"FailedLoad", [](Rig& rig) { rig.install_bytes("not a model"); }, one_second_take,
     {kRec, "recording-started", kTrans, "transcribing",
      R"(error "Transcription error: Failed to load model: Failed to create a new whisper context.")",
      "transcription-done"},
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000"), "transcribe: starting",
                                          "overlay: show trans", "model: loading base.en (gpu=true)",
                                          "transcribe: ERROR Failed to load model: Failed to create a new whisper "
                                          "context.",
                                          "overlay: hide"},
     [](Rig& rig) {
       // The failed load leaves both the engine and loaded_model empty, so no half-built engine is
       // cached for the next take.
       EXPECT_FALSE(rig.state->engine.lock()->has_value());
       EXPECT_FALSE(rig.state->loaded_model.lock()->has_value());
     }},
    {"PasteFails",
     [](Rig& rig) {
       hello_model(rig);
       // Recognition succeeds but the paste does not. The error event comes ahead of the
       // transcription event, the text is still reported, and the paste line carries the error.
       rig.desktop.clipboard->set_answer(platform::ClipboardWrite::NoClipboard);
     },
     one_second_take,
     {kRec, "recording-started", kTrans, "transcribing",
      "error " + platform::Payload("Paste error: " + std::string(inject::kNoClipboardText)).dump(),
      R"(transcription "Hello world.")", "transcription-done"},
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000")} +
         transcribed("1.00", 12, true, "paste: ERROR " + std::string(inject::kNoClipboardText))},
    {"ModelNotDownloaded", [](Rig& rig) { ASSERT_TRUE(rig.shell().call([&] { preload_active_model(rig.app()); })); },
     one_second_take,
     {kRec, "recording-started", kTrans, "transcribing",
      R"(error "Transcription error: Model not downloaded. Open Quorraveline and download it.")",
      "transcription-done"},
     std::vector<std::string>{"preload: base.en not downloaded, skipping"} + started() +
         std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000"), "transcribe: starting",
                                  "overlay: show trans",
                                  "transcribe: ERROR Model not downloaded. Open Quorraveline and download it.",
                                  "overlay: hide"}},
    {"UnknownModel",
     [](Rig& rig) {
       // The model file is installed first, yet the take fails because "large-v9" is not a known
       // model. No model line is logged, and the preload of that name logs nothing either.
       hello_model(rig);
       rig.set("activeModel", "large-v9");
       ASSERT_TRUE(rig.shell().call([&] { preload_active_model(rig.app()); }));
     },
     one_second_take,
     {kRec, "recording-started", kTrans, "transcribing", R"(error "Transcription error: Unknown model")",
      "transcription-done"},
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000"), "transcribe: starting",
                                          "overlay: show trans", "transcribe: ERROR Unknown model", "overlay: hide"}},
    {"FailedPreloadThenATake",
     [](Rig& rig) {
       // The preload of an unreadable file fails and posts an error event. Waiting for it keeps
       // that event first in the expected list.
       rig.install_bytes("not a model");
       ASSERT_TRUE(rig.shell().call([&] { preload_active_model(rig.app()); }));
       rig.wait_for("error");
       // The real model replaces the bad bytes before the take, and the take logs a fresh load, so
       // the failed preload kept nothing.
       hello_model(rig);
     },
     one_second_take,
     {R"(error "Could not load base.en: Failed to load model: Failed to create a new whisper context.")", kRec,
      "recording-started", kTrans, "transcribing", R"(transcription "Hello world.")", "transcription-done"},
     std::vector<std::string>{"preload: loading base.en (gpu=true)",
                              "preload: could not load base.en: Failed to load model: Failed to create a new whisper "
                              "context."} +
         started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000")} +
         transcribed("1.00", 12)},
    {"EmptyText", [](Rig& rig) { rig.install_model(road::model_saying({"  "}, "blank.en")); }, one_second_take,
     {kRec, "recording-started", kTrans, "transcribing", "transcription-done"},
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000"), "transcribe: starting",
                                          "overlay: show trans", "model: loading base.en (gpu=true)",
                                          "model: loaded base.en", "transcribe: language=auto",
                                          "transcribe: base.en # ms for 1.00s audio (#x realtime)",
                                          "transcribe: ok (0 chars)", "overlay: hide"},
     [](Rig& rig) { EXPECT_TRUE(rig.desktop.journal->lines().empty()); }},
    {"HalfASecond", hello_model, [](Rig& rig) { rig.take(tone(8000, 0.5f)); }, kHello,
     started() + std::vector<std::string>{"hotkey: Stop", captured(8000, "0.5000", "0.5000")} +
         transcribed("0.50", 12)},
    {"NonAsciiCountedInBytes", [](Rig& rig) { rig.install_model(road::model_saying({" é"}, "e-acute.en")); },
     one_second_take,
     {kRec, "recording-started", kTrans, "transcribing", R"(transcription "é")", "transcription-done"},
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000")} +
         transcribed("1.00", 2)},
    {"OneSample", hello_model, [](Rig& rig) { rig.take({0.5f}); }, kHello,
     started() + std::vector<std::string>{"hotkey: Stop", captured(1, "0.5000", "0.5000")} + transcribed("0.00", 12)},
    {"ModelDeletedAfterItLoaded", hello_model,
     [](Rig& rig) {
       // The first take loads the model from its file, and the file is then removed. The second
       // take's log has no model lines yet still transcribes, so the loaded engine is reused
       // without reading the file again.
       one_second_take(rig);
       std::filesystem::remove(rig.model_file());
       rig.take(tone(16000, 0.5f));
     },
     kHello + kHello,
     started() + std::vector<std::string>{"hotkey: Stop", captured(16000, "0.5000", "0.5000")} +
         transcribed("1.00", 12) + started() +
         std::vector<std::string>{"hotkey: Stop",
                                  captured(16000, "0.5000", "0.5000"),
                                  "transcribe: starting",
                                  "overlay: show trans",
                                  "transcribe: language=auto",
                                  "transcribe: base.en # ms for 1.00s audio (#x realtime)",
                                  "transcribe: ok (12 chars)",
                                  "overlay: hide",
                                  "paste: ok"}},
};

// Test names come from RoadCase::name. gtest needs each one unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Takes, DictationRoad, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

TEST(DictationRoadFaults, WithoutThePillWindowTheTakeStillGoesThrough) {
  Rig rig;
  hello_model(rig);
  // Closing the pill window and flushing the shell leaves the overlay no window to show or hide.
  ASSERT_TRUE(rig.shell().close_window("floating"));
  rig.shell().flush();
  ASSERT_FALSE(rig.shell().has_window("floating"));
  one_second_take(rig);
  // Without the window, kRec and kTrans are absent from the events, while the page events still
  // arrive in order.
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"recording-started", "transcribing", R"(transcription "Hello world.")",
                                                    "transcription-done"}));
  const auto log = rig.log();
  // Both attempts to show the pill log the missing window, and no hide is logged.
  EXPECT_EQ(std::count(log.begin(), log.end(), "overlay: MISSING floating window"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "overlay: hide"), 0);
  EXPECT_EQ(rig.desktop.clipboard->contents(), "Hello world.");
}

TEST(DictationRoadFaults, AMicrophoneThatVanishesMidTakeKeepsWhatItRecordedAndTheNextTakeWorks) {
  Rig rig;
  hello_model(rig);
  rig.act(Action::start());
  rig.wait_for("recording-started");
  // 8000 samples, half a second at 16 kHz, reach the recorder before the device goes away.
  ASSERT_TRUE(rig.audio->deliver(tone(8000, 0.5f)));
  // The device goes: the stream reports it and the host no longer lists it.
  rig.audio->live_stream()->error("The requested device is no longer available.");
  rig.audio->device_list.clear();
  rig.audio->default_id.reset();
  // The stop still hands the half-second it holds to the transcription thread, as the captured
  // line checked below shows.
  rig.act(Action::stop());
  rig.wait_for("transcription-done");
  // The next press finds no microphone and says so; once it is back, takes work again.
  rig.act(Action::start());
  // The second "transcription-done" belongs to the start that found no microphone, and that start
  // posts its error event after it.
  rig.wait_for("transcription-done", 2);
  // Restores one device, id "mic" named "Mic" with one f32 channel at 16000 Hz, and makes it the
  // default so the next take opens it.
  rig.audio->device_list = {{"mic", "Mic", true, fakes::f32_format(1, 16000)}};
  rig.audio->default_id = "mic";
  rig.take(tone(16000, 0.5f));

  EXPECT_EQ(rig.events(), (std::vector<std::string>{kRec, "recording-started", kTrans, "transcribing",
                                                    R"(transcription "Hello world.")", "transcription-done",
                                                    "transcription-done",
                                                    R"(error "Recording error: No microphone found")", kRec,
                                                    "recording-started", kTrans, "transcribing",
                                                    R"(transcription "Hello world.")", "transcription-done"}));
  const auto log = rig.log();
  EXPECT_NE(std::find(log.begin(), log.end(), captured(8000, "0.5000", "0.5000")), log.end());
  EXPECT_FALSE(is_recording(rig.app()));
  EXPECT_FALSE(rig.shell().window_state("floating")->visible);
}

TEST(DictationRoadFaults, ATenMinuteTakeIsMeasuredAndHandedOverWholeAndTheNextTakeWorks) {
  // No model yet: the long take goes all the way to the transcription thread,
  // which fails fast, so the test does not wait for ten minutes of recognition.
  Rig rig;
  rig.act(Action::start());
  rig.wait_for("recording-started");
  const std::vector<float> second = tone(16000, 0.25f);
  // 600 deliveries of one second each make 600 × 16000 = 9,600,000 samples, and the captured line
  // must show them whole.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(rig.audio->deliver(second));
  rig.act(Action::stop());
  rig.wait_for("transcription-done");
  // The model arrives only after the long take failed, and the take after it transcribes, so that
  // failure did not block the next cycle.
  hello_model(rig);
  rig.take(tone(16000, 0.5f));

  const auto log = rig.log();
  EXPECT_NE(std::find(log.begin(), log.end(), captured(9'600'000, "0.2500", "0.2500")), log.end());
  const auto errors = rig.shell().events_named("error");
  // Only the long take reports an error, and only the later take yields a transcription.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, "Transcription error: Model not downloaded. Open Quorraveline and download it.");
  EXPECT_EQ(rig.shell().events_named("transcription").size(), 1u);
  // The recorder's sample buffer is empty once both takes are done, so the ten minutes are not
  // carried into a later take.
  EXPECT_TRUE(rig.state->recorder.lock()->samples->lock()->empty());
}

TEST(DictationRoadRate, ATakeAtTheDeviceRateIsConvertedBeforeItIsTranscribed) {
  // The fake device records at 48000 Hz instead of the default 16000.
  Rig rig(48000);
  hello_model(rig);
  rig.take(tone(48000, 0.5f));
  EXPECT_EQ(rig.events(), kHello);
  const auto log = rig.log();
  // 48000 samples are logged at 48000 Hz but timed as "1.00s audio", the same as 16000 samples at
  // 16 kHz, so the take is converted before the timing is measured.
  EXPECT_NE(std::find(log.begin(), log.end(), captured(48000, "0.5000", "0.5000", 48000)), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "transcribe: base.en # ms for 1.00s audio (#x realtime)"), log.end());
}

// A take too short to give one sample at 16 kHz has nothing to transcribe.
TEST(DictationRoadRate, ATakeShorterThanOneSampleAt16kHzEndsAsNothingRecorded) {
  Rig rig(48000);
  hello_model(rig);
  rig.take({0.5f});
  EXPECT_EQ(rig.events(), (std::vector<std::string>{kRec, "recording-started", "transcription-done"}));
  EXPECT_EQ(rig.log(), (started() + std::vector<std::string>{"hotkey: Stop", captured(1, "0.5000", "0.5000", 48000),
                                                             "transcribe: no samples", "overlay: hide"}));
  // Nothing was written to the clipboard or typed: the journal stays empty.
  EXPECT_TRUE(rig.desktop.journal->lines().empty());
}

}  // namespace
