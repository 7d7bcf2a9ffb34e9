// 200 short dictations in a row through the real executable: every one
// pasted whole and in order, the pill hidden after each, and the resident
// memory after the last within 5 MB of what it was after the 10th. A take
// that goes wrong fails at once, with what the target saw and what the
// application logged in it.
// Runs inside tests/e2e/e2e-session.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using Look = OverlayWatcher::Look;

constexpr int kTakes = 200;
constexpr const char* kPhrase = "Hello world.\n";
constexpr int kSilentTakesAllowed = 3;
// Takes whose target was too slow to ask for the text before the paste's
// Return: two in about 1,400 on eight processors kept busy (load 40 to 90)
// by other desktop sessions, builds and whisper.cpp.
constexpr int kLateFetchesAllowed = kTakes / 10;

std::size_t silent_lines(const App& app) {
  const auto lines = app.log();
  return std::count_if(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.starts_with("transcribe: silent input"); });
}

// What the resident memory is made of, in KiB.
std::string memory_parts(const App& app) {
  std::string out;
  for (const char* field : {"RssAnon", "RssFile", "RssShmem"}) {
    out += std::string(out.empty() ? "" : ", ") + field + " " + std::to_string(app.status_kib(field));
  }
  return out;
}

// The median of the recognition times that the log holds so far, from lines
// such as "transcribe: tiny.en 212 ms for 0.90s audio (4.25x realtime)".
long long median_recognition_ms(const App& app) {
  constexpr std::string_view prefix = "transcribe: tiny.en ";
  std::vector<long long> times;
  for (const auto& line : app.log()) {
    if (line.starts_with(prefix) && line.find(" ms for ") != std::string::npos) {
      times.push_back(std::atoll(line.c_str() + prefix.size()));
    }
  }
  if (times.empty()) return 0;
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

// Logged when the paste stopped waiting for the target to ask for the text
// and typed Return.
constexpr std::string_view kNoFetch = "paste: the target did not ask for the text within";

// A key the target saw, with the X server's time of it.
struct KeySeen {
  bool press = false;
  std::string name;
  std::int64_t server_ms = 0;
};

std::vector<KeySeen> keys_of(const std::vector<std::string>& events) {
  std::vector<KeySeen> keys;
  for (const auto& e : events) {
    std::istringstream in(e);
    std::string us, kind;
    KeySeen key;
    if (in >> us >> kind >> key.name >> key.server_ms && (kind == "press" || kind == "release")) {
      key.press = kind == "press";
      keys.push_back(key);
    }
  }
  return keys;
}

// The X server's milliseconds from the chord's V to the Return that followed
// it in this take, or none when the target did not see both.
std::optional<std::int64_t> chord_to_return_ms(const std::vector<KeySeen>& keys) {
  std::optional<std::int64_t> v;
  for (const auto& key : keys) {
    if (!key.press) continue;
    if (key.name == "v" || key.name == "V") v = key.server_ms;
    if (key.name == "Return" && v) return key.server_ms - *v;
  }
  return std::nullopt;
}

// What the target and the application did in one take, to tell what went
// wrong: the target's events and the log's lines since the take began.
struct TakeReport {
  const Target& target;
  const App& app;
  const OverlayWatcher& overlay;
  std::size_t events_from;
  std::size_t log_from;

  std::vector<std::string> events() const {
    const auto all = target.events();
    return {all.begin() + static_cast<long>(std::min(events_from, all.size())), all.end()};
  }

  bool logged(std::string_view prefix) const {
    const auto lines = app.log();
    return std::any_of(lines.begin() + static_cast<long>(std::min(log_from, lines.size())), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }

  std::string operator()() const {
    const auto waited = chord_to_return_ms(keys_of(events()));
    std::string out = "\nthe target holds, at its end: " + ::testing::PrintToString(tail(target.text())) +
                      "\nthe Return came " +
                      (waited ? std::to_string(*waited) + " ms after the chord's V (the X server's times)"
                              : std::string("never after the chord's V")) +
                      "\nthe target's events in this take:";
    for (const auto& e : events()) out += "\n  " + e;
    out += "\nthe pill in this take:" + describe(overlay.seen()) + "\nthe log in this take:";
    const auto lines = app.timed_log();
    for (std::size_t i = std::min(log_from, lines.size()); i < lines.size(); ++i) {
      out += "\n  [" + std::to_string(lines[i].first) + "] " + lines[i].second;
    }
    return out + "\n" + app.stderr_text();
  }

  static std::string tail(const std::string& text) {
    return text.size() > 80 ? "..." + text.substr(text.size() - 80) : text;
  }
};

TEST(Soak, TwoHundredTakesPasteInOrderAndTheMemoryStaysFlat) {
  Microphone mic;
  Target target;
  App app(make_data_folder("soak", "tiny.en", testmodel::Spec{}));
  ASSERT_TRUE(app.wait_log("hotkey: tap installed, listening")) << app.stderr_text();
  ASSERT_TRUE(app.wait_log("preload: loaded tiny.en")) << app.stderr_text();
  ASSERT_TRUE(target.focus());
  OverlayWatcher overlay(target.window());
  ASSERT_TRUE(wait_pill_settled(overlay)) << describe(overlay.seen());

  const auto began = std::chrono::steady_clock::now();
  long rss_after_10 = 0;
  std::string parts_after_10;
  std::string expected;
  int silent_takes = 0;
  int late_fetches = 0;
  for (int take = 1; take <= kTakes; ++take) {
    SCOPED_TRACE("take " + std::to_string(take));
    const TakeReport report{target, app, overlay, target.events().size(), app.log().size()};
    overlay.clear();
    const std::size_t silent_before = silent_lines(app);
    mic.set(Microphone::Mode::Speech);
    ASSERT_TRUE(xdotool("keydown ctrl+alt"));
    ASSERT_TRUE(overlay.wait_for(Look::Recording)) << "the pill never showed recording" << report();
    const std::uint64_t fed_before = mic.speech_frames();
    // Short, as a quick dictation is. A starved machine can leave the
    // microphone's feed behind the clock: the key stays down until the take
    // has been fed 400 ms of speech.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(wait_until([&] { return mic.speech_frames() - fed_before >= mic.rate() * 2 / 5; }, 60s))
        << "the microphone was fed " << mic.speech_frames() - fed_before << " frames of speech" << report();
    ASSERT_TRUE(xdotool("keyup ctrl+alt"));
    mic.set(Microphone::Mode::Silence);
    // Each take lands whole, after the one before and before the next starts.
    // Should the sound server still have delivered nothing but silence, the
    // application rightly pastes nothing: such a take is taken again, a few
    // times at most. The wait ends as soon as the text can no longer come
    // out right.
    const std::string whole = expected + kPhrase;
    std::string text;
    bool silent = false;
    ASSERT_TRUE(wait_until(
        [&] {
          text = target.text();
          silent = silent_lines(app) > silent_before;
          return text == whole || silent || !whole.starts_with(text);
        },
        180s))
        << "after take " << take << " the target still waits for the text" << report();
    if (silent) {
      ++silent_takes;
      ASSERT_LE(silent_takes, kSilentTakesAllowed) << report();
      ASSERT_EQ(text, expected) << "a silent take pasted" << report();
    } else if (text != whole) {
      // A target starved for longer than the paste waits for it to ask asks
      // for the text after its Return, and the log says that the paste
      // stopped waiting: the text lands whole on the next line. The
      // application did what it should; such takes are the machine's doing,
      // unless most are.
      const std::string late = expected + "\n" + std::string(kPhrase, std::strlen(kPhrase) - 1);
      wait_until([&] { return (text = target.text()) == late || !late.starts_with(text); }, 30s);
      ASSERT_TRUE(text == late && report.logged(kNoFetch)) << "the take did not land whole and in order" << report();
      ++late_fetches;
      ASSERT_LE(late_fetches, kLateFetchesAllowed) << report();
      expected = late;
    } else {
      expected = whole;
    }
    ASSERT_TRUE(wait_until([&] { return overlay.now() == Look::Hidden; }))
        << "the pill still shows " << to_string(overlay.now()) << report();
    if (silent) {
      --take;
      continue;
    }
    if (take == 10) {
      rss_after_10 = app.rss_kib();
      parts_after_10 = memory_parts(app);
    }
    // How far a run got, should its time limit end it.
    if (take % 25 == 0) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
      std::printf("take %d pasted after %lld s (recognition: median %lld ms)\n", take,
                  static_cast<long long>(seconds.count()), median_recognition_ms(app));
      std::fflush(stdout);
    }
  }
  if (silent_takes > 0) std::printf("takes that heard silence and were taken again: %d\n", silent_takes);
  if (late_fetches > 0) std::printf("takes whose target asked for the text after its Return: %d\n", late_fetches);
  const long rss_after_last = app.rss_kib();
  std::printf("resident memory: %ld KiB after take 10 (%s), %ld KiB after take %d (%s)\n", rss_after_10,
              parts_after_10.c_str(), rss_after_last, kTakes, memory_parts(app).c_str());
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
