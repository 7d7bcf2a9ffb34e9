/*
 * Drives inject::post_paste_task against the fake shell and desktop services and checks the paste
 * step by step. The steps are: write the text to the clipboard, wait, check accessibility trust,
 * create a key synthesizer, press and release Control+V, wait, press and release Return, discard
 * the synthesizer. A journal records each desktop step with the number of timers begun before it
 * and its time, which lets the tests prove order and delays. The tests expect the page to receive
 * a transcription event with the text in every case, preceded by an error event when the paste
 * fails, and no key left held or synthesizer alive. Parameter tables cover each failure point,
 * when the target fetches the clipboard, and other applications taking the clipboard over.
 */
#include "inject/inject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/fake_desktop.h"
#include "fakes/fake_shell.h"

namespace {

using namespace std::chrono_literals;
using platform::ClipboardWrite;
using platform::Key;
using Lines = std::vector<std::string>;

// A fresh fake app per test. desk is declared after app, so the desktop fakes are installed on a
// shell that already exists.
struct PasteFixture : testing::Test {
  fakes::FakeApp app;
  fakes::DesktopFakes desk = fakes::install_desktop_fakes(*app.shell);

  // An ASSERT inside a helper returns only from the helper, so a refused post is recorded as a
  // failure while the calling test goes on.
  void paste(const std::string& text) { ASSERT_TRUE(inject::post_paste_task(app.app, text)); }

  // The event names and payloads in order.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Every payload is read as a string, so this helper suits only events whose payloads are all
    // text; get throws on any other kind.
    for (const auto& e : app.shell->events()) out.emplace_back(e.name, e.payload.get<std::string>());
    return out;
  }
};

// Holds a newline and multibyte UTF-8 sequences, to show the clipboard and the event keep the
// bytes whole.
const std::string kText = "first line\nsecond line \xC3\xA9 \xF0\x9F\x98\x80";

TEST_F(PasteFixture, ASuccessfulPasteWritesWaitsTypesTheChordWaitsAndTypesReturn) {
  desk.clipboard->set_contents("what was there");
  paste(kText);

  // On success there is no error event, only the text.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"transcription", kText}}));
  EXPECT_EQ(app.shell->log_messages(), Lines{"paste: ok"});
  // Two waits: 120 ms after the clipboard write before the chord, and 80 ms after the chord before
  // Return.
  EXPECT_EQ(app.shell->timer_delays(), (std::vector<std::chrono::milliseconds>{120ms, 80ms}));
  // The text stays on the clipboard whole; the former contents are gone.
  EXPECT_EQ(desk.clipboard->contents(), kText);

  // Each step with the number of waits begun before it: the chord after
  // the first, Return only after the second.
  std::vector<std::pair<std::string, std::size_t>> steps;
  // timers_before counts the waits begun before each step, so it proves which wait a step
  // followed.
  for (const auto& entry : desk.journal->entries()) steps.emplace_back(entry.what, entry.timers_before);
  // The chord holds Control, presses v with Control held, and releases in reverse order. The
  // synthesizer is discarded only after Return is released.
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::size_t>>{{"clipboard write " + kText, 0},
                                                                     {"trusted?", 1},
                                                                     {"synth create", 1},
                                                                     {"down Control", 1},
                                                                     {"down v +Control", 1},
                                                                     {"up v +Control", 1},
                                                                     {"up Control", 1},
                                                                     {"down Return", 2},
                                                                     {"up Return", 2},
                                                                     {"synth discard", 2}}));
  // Checked after every scenario in this file: nothing left down and every synthesizer discarded.
  EXPECT_TRUE(desk.keys->held().empty());
  EXPECT_EQ(desk.keys->live_synthesizers(), 0);
}

// Every way the paste can fail: the error text, what happened in order, the
// clipboard afterwards and the waits taken.
struct FailureCase {
  std::string name;
  // Arranges the fault on the desktop fakes before the paste runs.
  std::function<void(fakes::DesktopFakes&)> script;
  std::string error;
  // Journal lines expected, in order.
  Lines journal;
  // Clipboard contents afterwards; nullopt where the fake is expected to report no contents.
  std::optional<std::string> clipboard;
  // Timer delays begun; a failure at the clipboard stops before any wait.
  std::vector<std::chrono::milliseconds> waits;
};

const std::string kBefore = "before";
const std::string kWrite = "clipboard write hello";
const Lines kChordStart = {kWrite, "trusted?", "synth create"};

// head is taken by value, so the constant prefixes such as kChordStart stay unchanged.
Lines with(Lines head, const Lines& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::vector<FailureCase> failure_cases() {
  const std::string press = "simulating input failed: (failed creating event to press the key)";
  const std::string release = "simulating input failed: (failed creating event to release the key)";
  // From the trust check on, the 120 ms wait has already run and the text stays on the clipboard.
  // When creating the synthesizer fails there is no discard line; when a key event fails, each key
  // still down gets a release line and the synthesizer is then discarded. The error text depends
  // only on whether a press or a release failed. Only Return failures follow the second, 80 ms
  // wait.
  return {
      {"NoClipboard", [](auto& d) { d.clipboard->set_answer(ClipboardWrite::NoClipboard); },
       "The selected clipboard is not supported with the current system configuration.", {kWrite}, kBefore, {}},
      {"WriteRefused", [](auto& d) { d.clipboard->set_answer(ClipboardWrite::WriteRefused); },
       "Unknown error while interacting with the clipboard: NSPasteboard#writeObjects: returned false", {kWrite},
       std::nullopt, {}},
      {"NotTrusted", [](auto& d) { d.accessibility->trusted = false; }, std::string(inject::kAccessibilityText),
       {kWrite, "trusted?"}, "hello", {120ms}},
      {"SynthesizerNotPermitted",
       [](auto& d) { d.keys->fail_creation("the application does not have the permission to simulate input"); },
       "the application does not have the permission to simulate input", {kWrite, "trusted?", "synth create failed"},
       "hello", {120ms}},
      {"NoEventSource",
       [](auto& d) { d.keys->fail_creation("no connection could be established: (failed creating event source)"); },
       "no connection could be established: (failed creating event source)",
       {kWrite, "trusted?", "synth create failed"}, "hello", {120ms}},
      {"ControlDown", [](auto& d) { d.keys->fail_event(Key::Control, true); }, press,
       with(kChordStart, {"synth discard"}), "hello", {120ms}},
      {"VDown", [](auto& d) { d.keys->fail_event(Key::V, true); }, press,
       with(kChordStart, {"down Control", "release Control", "synth discard"}), "hello", {120ms}},
      {"VUp", [](auto& d) { d.keys->fail_event(Key::V, false); }, release,
       with(kChordStart, {"down Control", "down v +Control", "release Control", "release v", "synth discard"}),
       "hello", {120ms}},
      {"ControlUp", [](auto& d) { d.keys->fail_event(Key::Control, false); }, release,
       with(kChordStart,
            {"down Control", "down v +Control", "up v +Control", "release Control", "synth discard"}),
       "hello", {120ms}},
      {"ReturnDown", [](auto& d) { d.keys->fail_event(Key::Return, true); }, press,
       with(kChordStart, {"down Control", "down v +Control", "up v +Control", "up Control", "synth discard"}),
       "hello", {120ms, 80ms}},
      {"ReturnUp", [](auto& d) { d.keys->fail_event(Key::Return, false); }, release,
       with(kChordStart, {"down Control", "down v +Control", "up v +Control", "up Control", "down Return",
                          "release Return", "synth discard"}),
       "hello", {120ms, 80ms}},
  };
}

// Combines the paste fixture with a FailureCase parameter.
struct PasteFailure : PasteFixture, testing::WithParamInterface<FailureCase> {};

TEST_P(PasteFailure, IsLoggedSentAsErrorThenTranscriptionAndLeavesNoKeyDown) {
  const FailureCase& c = GetParam();
  // Seeding kBefore shows whether a failed write left the former contents, as NoClipboard does, or
  // not.
  desk.clipboard->set_contents(kBefore);
  c.script(desk);
  paste("hello");

  // The error comes first, with the prefix Paste error:, and the text is still sent as a
  // transcription afterwards.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"error", "Paste error: " + c.error},
                                                                        {"transcription", "hello"}}));
  EXPECT_EQ(app.shell->log_messages(), Lines{"paste: ERROR " + c.error});
  EXPECT_EQ(desk.journal->lines(), c.journal);
  EXPECT_EQ(desk.clipboard->contents(), c.clipboard);
  EXPECT_EQ(app.shell->timer_delays(), c.waits);
  EXPECT_TRUE(desk.keys->held().empty());
  EXPECT_EQ(desk.keys->live_synthesizers(), 0);
}

// Each row's name becomes its test's name.
INSTANTIATE_TEST_SUITE_P(Rows, PasteFailure, testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PasteTexts, AreTheUsersOwnByteForByte) {
  // Pins the byte length and one phrase, including a multibyte UTF-8 sequence, so any change to
  // the wording or its encoding fails here.
  EXPECT_EQ(inject::kAccessibilityText.size(), 307u);
  EXPECT_NE(inject::kAccessibilityText.find("in the meantime \xE2\x80\x94 press Cmd+V."), std::string_view::npos);
}

// Without install_desktop_fakes there is no clipboard service, so the paste fails as in
// NoClipboard yet still sends the transcription.
TEST(PasteWithoutServices, FailsAtTheClipboardAndStillSendsTheText) {
  fakes::FakeApp app;
  ASSERT_TRUE(inject::post_paste_task(app.app, "hello"));
  auto events = app.shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "Paste error: The selected clipboard is not supported with the current system "
                               "configuration.");
  EXPECT_EQ(events[1].name, "transcription");
}

TEST_F(PasteFixture, HoldsTheQueueSoWorkQueuedBehindAndASecondPasteRunAfterIt) {
  paste("one");
  // Posted between the two pastes, while the first is still waiting on its timers.
  ASSERT_TRUE(app.shell->post([this] { desk.journal->add("queued task"); }));
  paste("two");
  // Runs everything queued, including the pending timers.
  app.shell->flush();

  const Lines one = {"clipboard write one", "trusted?", "synth create", "down Control", "down v +Control",
                     "up v +Control", "up Control", "down Return", "up Return", "synth discard"};
  Lines expected = with(one, {"queued task"});
  // The second paste's steps are the first's, with only the written text changed.
  for (const auto& line : one) expected.push_back(line == "clipboard write one" ? "clipboard write two" : line);
  EXPECT_EQ(desk.journal->lines(), expected);
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"transcription", "one"},
                                                                        {"transcription", "two"}}));
  // The later paste's text is what remains on the clipboard.
  EXPECT_EQ(desk.clipboard->contents(), "two");
}

// Return waits for the target to fetch the text: 80 ms after the fetch, or
// 80 ms after the bound when none comes. A fetch after the bound and the
// bound's timer after a fetch leave a second paste right behind undisturbed.
struct FetchCase {
  std::string name;
  std::optional<std::chrono::milliseconds> fetch;  // after the chord; none: never
  std::chrono::milliseconds return_after;          // Return's distance from the chord's release
  Lines log;                                       // of each paste
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

struct PasteFetch : PasteFixture, testing::WithParamInterface<FetchCase> {};

TEST_P(PasteFetch, ReturnComesEightyMillisecondsAfterTheFetchOrTheBound) {
  const FetchCase& c = GetParam();
  desk.clipboard->fetch_after(c.fetch);
  paste("one");
  // Queued straight behind the first paste, so a late fetch or a bound timer left over from paste
  // one would show up in paste two's timings.
  paste("two");
  app.shell->flush();

  const Lines keys = {"trusted?", "synth create", "down Control", "down v +Control", "up v +Control", "up Control",
                      "down Return", "up Return", "synth discard"};
  EXPECT_EQ(desk.journal->lines(), with(with({"clipboard write one"}, keys), with({"clipboard write two"}, keys)));
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"transcription", "one"},
                                                                        {"transcription", "two"}}));
  // Each paste logs the same lines, so the expected log is one paste's lines twice.
  EXPECT_EQ(app.shell->log_messages(), with(c.log, c.log));

  std::vector<std::chrono::milliseconds> chord_released, return_down;
  for (const auto& entry : desk.journal->entries()) {
    if (entry.what == "up Control") chord_released.push_back(entry.at);
    if (entry.what == "down Return") return_down.push_back(entry.at);
  }
  ASSERT_EQ(chord_released.size(), 2u);
  ASSERT_EQ(return_down.size(), 2u);
  // Measured from the release of Control, the chord's last step, to Return going down, for each
  // paste separately.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(return_down[i] - chord_released[i], c.return_after) << "paste " << i;
  EXPECT_TRUE(desk.keys->held().empty());
  EXPECT_EQ(desk.keys->live_synthesizers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, PasteFetch,
                         testing::Values(FetchCase{"FetchesAtOnce", 0ms, inject::kBeforeReturn, {"paste: ok"}},
                                         FetchCase{"FetchesLate", 300ms, 300ms + inject::kBeforeReturn, {"paste: ok"}},
                                         FetchCase{"NeverFetches", std::nullopt, 1000ms + inject::kBeforeReturn,
                                                   {std::string(inject::kNoFetchLog), "paste: ok"}},
                                         FetchCase{"FetchesAfterTheBound", 1500ms, 1000ms + inject::kBeforeReturn,
                                                   {std::string(inject::kNoFetchLog), "paste: ok"}}),
                         [](const auto& info) { return info.param.name; });

// Another application (a clipboard manager) takes the clipboard over from
// the text. Before the chord, it is asked for its text: holding the text,
// it serves the target and Return follows the chord after 80 ms alone;
// holding another text or none, or not answering, the text is written
// again. After the chord, Return no longer waits for a fetch from us.
struct TakeoverCase {
  std::string name;
  // One entry per clipboard write: whether another application takes it, after how long, and
  // whether it holds the text; nullopt leaves that write alone.
  std::vector<std::optional<fakes::FakeClipboard::Takeover>> takeovers;  // one per write
  // Whether the other application answers when asked for its text.
  bool reads_answered;
  std::optional<std::chrono::milliseconds> fetch;  // by the target, from us, after the chord; none: never
  Lines journal;
  std::string error;                    // none: the paste succeeds
  std::chrono::milliseconds return_after;  // Return's distance from the chord's release
};

void PrintTo(const TakeoverCase& c, std::ostream* os) { *os << c.name; }

struct PasteTakeover : PasteFixture, testing::WithParamInterface<TakeoverCase> {};

const Lines kChordAndReturn = {"trusted?",      "synth create", "down Control", "down v +Control", "up v +Control",
                               "up Control",    "down Return",  "up Return",    "synth discard"};

std::vector<TakeoverCase> takeover_cases() {
  using T = fakes::FakeClipboard::Takeover;
  const std::string taken = "clipboard taken", read = "clipboard read";
  // The takeover is noticed, the holder's text is read, and the text is written again.
  const Lines again = {taken, read, kWrite};
  // With the text: a single write and no fetch from us, yet Return still comes 80 ms after the
  // chord. In the three failed writes, after the third read the paste gives up before any key goes
  // down. In the last case the takeover lands 150 ms after the write, which is 30 ms after the
  // chord released at 120 ms. That ends the wait for our fetch, with no read, so Return comes 30 +
  // 80 ms after the release.
  return {
      {"WithTheTextBeforeTheChord", {T{10ms, true}}, true, std::nullopt, with({kWrite, taken, read}, kChordAndReturn), "",
       inject::kBeforeReturn},
      {"WithoutTheTextBeforeTheChord", {T{10ms, false}, std::nullopt}, true, 0ms,
       with(with({kWrite}, again), kChordAndReturn), "", inject::kBeforeReturn},
      {"ByAnApplicationThatDoesNotAnswer", {T{10ms, true}, std::nullopt}, false, 0ms,
       with(with({kWrite}, again), kChordAndReturn), "", inject::kBeforeReturn},
      {"WithoutTheTextAfterEveryWrite", {T{10ms, false}, T{10ms, false}, T{10ms, false}}, true, 0ms,
       with(with(with({kWrite}, again), again), {taken, read}),
       "Unknown error while interacting with the clipboard: " + std::string(inject::kNotHandedOutDetail), 0ms},
      {"AfterTheChordBeforeTheTargetFetched", {T{150ms, true}}, true, std::nullopt, with({kWrite}, with(
           Lines(kChordAndReturn.begin(), kChordAndReturn.begin() + 6), {taken, "down Return", "up Return",
                                                                        "synth discard"})),
       "", 30ms + inject::kBeforeReturn},
  };
}

TEST_P(PasteTakeover, TheTargetGetsTheTextFromWhoeverHoldsItAndReturnWaitsOnlyForWhatCanCome) {
  const TakeoverCase& c = GetParam();
  desk.clipboard->take_over(c.takeovers);
  desk.clipboard->answer_reads(c.reads_answered);
  desk.clipboard->fetch_after(c.fetch);
  paste("hello");
  app.shell->flush();

  EXPECT_EQ(desk.journal->lines(), c.journal);
  // An empty error marks a case where the paste succeeds.
  if (c.error.empty()) {
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"transcription", "hello"}}));
    EXPECT_EQ(app.shell->log_messages(), Lines{"paste: ok"});
    std::optional<std::chrono::milliseconds> released, returned;
    for (const auto& entry : desk.journal->entries()) {
      if (entry.what == "up Control") released = entry.at;
      if (entry.what == "down Return") returned = entry.at;
    }
    ASSERT_TRUE(released && returned);
    EXPECT_EQ(*returned - *released, c.return_after);
    // The clipboard ends holding the text, whichever application served it.
    EXPECT_EQ(desk.clipboard->contents(), "hello");
  } else {
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"error", "Paste error: " + c.error},
                                                                          {"transcription", "hello"}}));
    EXPECT_EQ(app.shell->log_messages(), Lines{"paste: ERROR " + c.error});
  }
  EXPECT_TRUE(desk.keys->held().empty());
  EXPECT_EQ(desk.keys->live_synthesizers(), 0);
}

INSTANTIATE_TEST_SUITE_P(TakenOver, PasteTakeover, testing::ValuesIn(takeover_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(PasteFixture, AnEventSentFromAnotherThreadDuringThePasteArrivesAfterIt) {
  // Stands for "transcription-done", sent once the paste was posted.
  paste("text");
  // Sent from the test thread once the paste is queued; it must arrive after the paste's
  // transcription event, not overtake it.
  ASSERT_TRUE(app.app.emit("transcription-done", platform::Payload("")));
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"transcription", "text"},
                                                                        {"transcription-done", ""}}));
}

}  // namespace
