// 200 short dictations in a row through the real executable: every one
// pasted whole and in order, the pill hidden after each, and the resident
// memory after the last within 5 MB of what it was after the 10th.
// Runs inside tests/e2e/e2e-session.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "harness.h"

namespace {

using namespace e2e;
using Look = OverlayWatcher::Look;

constexpr int kTakes = 200;
constexpr const char* kPhrase = "Hello world.\n";
constexpr int kSilentTakesAllowed = 3;

std::size_t silent_lines(const App& app) {
  const auto lines = app.log();
  return std::count_if(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.starts_with("transcribe: silent input"); });
}

std::string last_lines(const App& app, std::size_t n) {
  const auto lines = app.log();
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
  return out;
}

TEST(Soak, TwoHundredTakesPasteInOrderAndTheMemoryStaysFlat) {
  Microphone mic;
  Target target;
  App app(make_data_folder("soak", "tiny.en", testmodel::Spec{}));
  ASSERT_TRUE(app.wait_log("hotkey: tap installed, listening")) << app.stderr_text();
  ASSERT_TRUE(app.wait_log("preload: loaded tiny.en")) << app.stderr_text();
  ASSERT_TRUE(target.focus());
  OverlayWatcher overlay(target.window());

  long rss_after_10 = 0;
  std::string expected;
  int silent_takes = 0;
  for (int take = 1; take <= kTakes; ++take) {
    SCOPED_TRACE("take " + std::to_string(take));
    overlay.clear();
    const std::size_t silent_before = silent_lines(app);
    mic.set(Microphone::Mode::Speech);
    ASSERT_TRUE(xdotool("keydown ctrl+alt"));
    ASSERT_TRUE(overlay.wait_for(Look::Recording));
    const std::uint64_t fed_before = mic.speech_frames();
    // Short, as a quick dictation is. A starved machine can leave the
    // microphone's feed behind the clock: the key stays down until the take
    // has been fed 400 ms of speech.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(wait_until([&] { return mic.speech_frames() - fed_before >= mic.rate() * 2 / 5; }, 60s))
        << "the microphone was fed " << mic.speech_frames() - fed_before << " frames of speech";
    ASSERT_TRUE(xdotool("keyup ctrl+alt"));
    mic.set(Microphone::Mode::Silence);
    // Each take lands whole, after the one before and before the next starts.
    // Should the sound server still have delivered nothing but silence, the
    // application rightly pastes nothing: such a take is taken again, a few
    // times at most.
    bool silent = false;
    ASSERT_TRUE(wait_until(
        [&] {
          if (target.text() == expected + kPhrase) return true;
          silent = silent_lines(app) > silent_before;
          return silent;
        },
        180s))
        << "after take " << take << " the target holds " << ::testing::PrintToString(target.text())
        << "\nthe log's last lines:" << last_lines(app, 30) << "\n" << app.stderr_text();
    if (silent) {
      ++silent_takes;
      ASSERT_LE(silent_takes, kSilentTakesAllowed) << "the log's last lines:" << last_lines(app, 30);
      ASSERT_EQ(target.text(), expected) << "a silent take pasted";
      --take;
    } else {
      expected += kPhrase;
    }
    ASSERT_TRUE(wait_until([&] { return overlay.now() == Look::Hidden; }, 10s))
        << "the pill still shows " << to_string(overlay.now());
    if (take == 10 && !silent) rss_after_10 = app.rss_kib();
  }
  if (silent_takes > 0) std::printf("takes that heard silence and were taken again: %d\n", silent_takes);
  const long rss_after_last = app.rss_kib();
  std::printf("resident memory: %ld KiB after take 10, %ld KiB after take %d\n", rss_after_10, rss_after_last,
              kTakes);
  ASSERT_GT(rss_after_10, 0);
  EXPECT_LE(rss_after_last - rss_after_10, 5 * 1024);
  const auto log = app.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "paste: ok"), kTakes);
  EXPECT_TRUE(app.process().running()) << app.stderr_text();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
