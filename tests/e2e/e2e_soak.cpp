// 200 short dictations in a row through the real executable: every one
// pasted whole and in order, the pill hidden after each, and the resident
// memory after the last within 5 MB of what it was after the 10th.
// Runs inside tests/e2e/e2e-session.sh.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"

namespace {

using namespace e2e;
using Look = OverlayWatcher::Look;

constexpr int kTakes = 200;
constexpr const char* kPhrase = "Hello world.\n";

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
  for (int take = 1; take <= kTakes; ++take) {
    SCOPED_TRACE("take " + std::to_string(take));
    overlay.clear();
    mic.set(Microphone::Mode::Speech);
    ASSERT_TRUE(xdotool("keydown ctrl+alt"));
    ASSERT_TRUE(overlay.wait_for(Look::Recording));
    // Long enough that a loaded machine still gets some speech into it.
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(xdotool("keyup ctrl+alt"));
    mic.set(Microphone::Mode::Silence);
    expected += kPhrase;
    // Each take lands whole, after the one before and before the next starts.
    ASSERT_TRUE(wait_until([&] { return target.text() == expected; }, 180s))
        << "after take " << take << " the target holds " << ::testing::PrintToString(target.text())
        << "\nthe log's last lines:" << last_lines(app, 30) << "\n" << app.stderr_text();
    ASSERT_TRUE(wait_until([&] { return overlay.now() == Look::Hidden; }, 10s))
        << "the pill still shows " << to_string(overlay.now());
    if (take == 10) rss_after_10 = app.rss_kib();
  }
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
