/*
 * Tests overlay::show, overlay::hide and finish_cycle against a fake shell that records window
 * requests, emitted events and log messages. Each test builds a Pill, runs the call either on a
 * worker thread or through shell->call on the main thread, then compares what the shell recorded
 * with expected lists. The window requests are compared only after `skip`, so set-up requests
 * never count. A parameterised suite covers hide across visibility, failing requests and both
 * threads. The last tests check that finish_cycle hides the pill before sending transcription-done
 * and waits behind main-thread work queued before it.
 */
#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_shell.h"
#include "lib/cycle.h"

namespace {

using namespace std::chrono_literals;

// An application whose pill window exists, hidden, as at start-up; the
// requests of its creation are left out of `ops`.
struct Pill : fakes::FakeApp {
  // The shell is flushed before `skip` is taken, so the requests of the window's creation fall
  // inside the skipped part and ops() starts at the test's own requests.
  explicit Pill(bool with_window = true) {
    if (with_window) {
      EXPECT_TRUE(shell->create_window({.label = "floating", .page = "floating.html", .visible = false}));
    }
    shell->flush();
    skip = shell->window_ops().size();
  }
  // Drops the first `skip` recorded requests; tests move `skip` forward after their own set-up
  // steps, as in the hide and finish_cycle tests.
  std::vector<std::string> ops() const {
    const auto all = shell->window_ops();
    return {all.begin() + static_cast<std::ptrdiff_t>(skip), all.end()};
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : shell->events()) names.push_back(event.name);
    return names;
  }
  // Runs `f` on a thread of its own, as the dictation threads call these.
  template <class F>
  void from_worker(F f) const {
    // Joining at once means every request and event of `f` is recorded before the test reads the
    // shell.
    std::thread(f).join();
  }
  std::size_t skip = 0;
};

// The event goes out before the show and always_on_top requests, and the log names the kind, here
// "overlay: show rec".
TEST(OverlayShow, SendsTheStateThenShowsAndKeepsThePillOnTop) {
  Pill pill;
  pill.from_worker([&] { overlay::show(pill.app, "rec", "Recording…"); });
  const auto events = pill.shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "overlay-state");
  EXPECT_EQ(events[0].payload.dump(), R"({"kind":"rec","label":"Recording…"})");
  EXPECT_EQ(pill.ops(), (std::vector<std::string>{"show floating", "always_on_top floating true"}));
  EXPECT_EQ(pill.shell->log_messages(), std::vector<std::string>{"overlay: show rec"});
  EXPECT_TRUE(pill.shell->window_state("floating")->visible);
}

// With no "floating" window neither the event nor any window request is made, only the log line.
TEST(OverlayShow, WithoutTheWindowOnlyLogsThatItIsMissing) {
  Pill pill(false);
  pill.from_worker([&] { overlay::show(pill.app, "trans", "Transcribing…"); });
  EXPECT_TRUE(pill.shell->events().empty());
  EXPECT_TRUE(pill.ops().empty());
  EXPECT_EQ(pill.shell->log_messages(), std::vector<std::string>{"overlay: MISSING floating window"});
}

TEST(OverlayShow, AFailedShowIsLoggedAndTheWindowIsStillPutOnTop) {
  Pill pill;
  // Only the show request fails; the always_on_top request after it is still expected, and the
  // failure text "no display" ends up in the log.
  pill.shell->fail_window_op("show floating", "no display");
  // On the main thread the show's own answer is known at once.
  ASSERT_TRUE(pill.shell->call([&] { overlay::show(pill.app, "trans", "Transcribing…"); }));
  EXPECT_EQ(pill.event_names(), std::vector<std::string>{"overlay-state"});
  EXPECT_EQ(pill.ops(), (std::vector<std::string>{"show floating", "always_on_top floating true"}));
  EXPECT_EQ(pill.shell->log_messages(), std::vector<std::string>{"overlay: show ERROR no display"});
}

struct HideCase {
  const char* name;
  bool visible;
  const char* failing_op;  // a request that fails with "gone", or none
  // Selects shell->call on the main thread instead of from_worker.
  bool on_main;
  // Expected requests after `skip`, then expected log lines.
  std::vector<std::string> ops;
  std::vector<std::string> log;
  // Lets gtest print the case by its name in failure messages.
  friend void PrintTo(const HideCase& c, std::ostream* os) { *os << c.name; }
};

class OverlayHide : public testing::TestWithParam<HideCase> {};

TEST_P(OverlayHide, AsksWhetherThePillShowsAndHidesOnlyWhatShows) {
  const HideCase& c = GetParam();
  Pill pill;
  if (c.visible) {
    ASSERT_TRUE(pill.shell->show_window("floating"));
    // Moves `skip` past the set-up show, so only the requests made by hide are compared.
    pill.skip = pill.shell->window_ops().size();
  }
  if (c.failing_op) pill.shell->fail_window_op(c.failing_op, "gone");
  if (c.on_main) {
    ASSERT_TRUE(pill.shell->call([&] { overlay::hide(pill.app); }));
  } else {
    pill.from_worker([&] { overlay::hide(pill.app); });
  }
  EXPECT_EQ(pill.ops(), c.ops);
  EXPECT_EQ(pill.shell->log_messages(), c.log);
  EXPECT_TRUE(pill.shell->events().empty());
}

// Visible asks and hides, logging "overlay: hide"; Hidden only asks; when the question fails
// nothing is hidden or logged; a failed hide on the main thread logs its error text. The last
// argument names each instance after `name`.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayHide,
    testing::Values(
        HideCase{"Visible", true, nullptr, false, {"visible? floating", "hide floating"}, {"overlay: hide"}},
        HideCase{"Hidden", false, nullptr, false, {"visible? floating"}, {}},
        HideCase{"QuestionFails", true, "visible? floating", false, {"visible? floating"}, {}},
        HideCase{"HideFails", true, "hide floating", true, {"visible? floating", "hide floating"},
                 {"overlay: hide ERROR gone"}}),
    [](const testing::TestParamInfo<HideCase>& info) { return std::string(info.param.name); });

// Unlike show, hide logs nothing when the window is missing, and it makes no request at all, not
// even the visibility question.
TEST(OverlayHideMissing, WithoutTheWindowDoesNothing) {
  Pill pill(false);
  pill.from_worker([&] { overlay::hide(pill.app); });
  EXPECT_TRUE(pill.ops().empty());
  EXPECT_TRUE(pill.shell->log_messages().empty());
}

TEST(FinishCycle, HidesThePillThenSendsTranscriptionDone) {
  Pill pill;
  pill.from_worker([&] { overlay::show(pill.app, "trans", "Transcribing…"); });
  // Skips the show's requests, so only those made by finish_cycle are compared; events[0] is the
  // show's overlay-state.
  pill.skip = pill.shell->window_ops().size();
  pill.from_worker([&] { finish_cycle(pill.app); });
  EXPECT_EQ(pill.ops(), (std::vector<std::string>{"visible? floating", "hide floating"}));
  const auto events = pill.shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "transcription-done");
  EXPECT_TRUE(events[1].payload.is_null());
  EXPECT_FALSE(pill.shell->window_state("floating")->visible);
}

// finish_cycle still asks whether the pill shows, but hides nothing and logs nothing when it is
// hidden.
TEST(FinishCycle, WithThePillHiddenTouchesNoWindowAndStillSendsTheEvent) {
  Pill pill;
  pill.from_worker([&] { finish_cycle(pill.app); });
  EXPECT_EQ(pill.ops(), std::vector<std::string>{"visible? floating"});
  EXPECT_TRUE(pill.shell->log_messages().empty());
  EXPECT_EQ(pill.event_names(), std::vector<std::string>{"transcription-done"});
}

TEST(FinishCycle, ComesAfterEverythingQueuedOnTheMainThreadBeforeIt) {
  Pill pill;
  auto& shell = *pill.shell;
  pill.from_worker([&] {
    overlay::show(pill.app, "trans", "Transcribing…");
    // A paste-like task that holds the main queue through two timed waits.
    ASSERT_TRUE(shell.post_async([&shell](platform::Done done) {
      shell.run_after(120ms, [&shell, done] {
        shell.run_after(80ms, [&shell, done] {
          (void)shell.emit("transcription", "text");
          done();
        });
      });
    }));
    finish_cycle(pill.app);
  });
  EXPECT_EQ(pill.event_names(), (std::vector<std::string>{"overlay-state", "transcription", "transcription-done"}));
  EXPECT_FALSE(shell.window_state("floating")->visible);
}

}  // namespace
