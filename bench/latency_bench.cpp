// The application's own cost on the road of one take, on the real
// executable: from the release of the hold chord to the Return arriving in
// the target's text field, minus the recognition time (the log's timing line)
// and the paste's fixed 200 ms of waits. 30 takes without a clipboard
// manager and 30 beside xfce4-clipman, five of one then five of the other;
// median and worst of each.
//
// Baseline, in the same run: a key typed into the target by the same means
// (XTest), from the press to the text field receiving it: what the display
// server and the toolkit cost without the application.
//
// Run through scripts/bench.sh (on a desktop of its own, with its own sound
// server and microphone).
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using Look = OverlayWatcher::Look;

constexpr int kTakes = 30;
constexpr int kTurn = 5;  // takes in a row with or without the clipboard manager
constexpr double kFixedWaitsMs = 200.0;

// Posts one key event and returns the wall-clock time once the server has it.
std::int64_t post_key(KeySym symbol, bool down) {
  Display* d = display();
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, symbol), down ? True : False, CurrentTime);
  XSync(d, False);
  return now_us();
}

// The time stamp of the `nth` (from 0) text insertion in the target.
std::optional<std::int64_t> insert_time(const Target& target, std::size_t nth) {
  std::size_t seen = 0;
  for (const auto& e : target.events()) {
    const auto space = e.find(' ');
    if (e.find(" insert ") == std::string::npos) continue;
    if (seen++ == nth) return std::stoll(e.substr(0, space));
  }
  return std::nullopt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The takes of one series, each with its figures.
struct Series {
  std::vector<double> cost, recognition;
  // Where the time goes, from the log's millisecond stamps.
  struct Stage {
    const char* name;
    std::vector<double> ms;
  };
  std::vector<Stage> stages = {{"release to \"hotkey: Stop\" (listener, dispatch)", {}},
                               {"\"hotkey: Stop\" to \"transcribe: starting\" (recorder stop, resample)", {}},
                               {"\"transcribe: starting\" to the timing line, minus recognition", {}},
                               {"timing line to \"paste: ok\", minus 200 ms of waits", {}},
                               {"\"paste: ok\" to the Return in the text field", {}}};
  int fetch_waits = 0;  // takes whose paste waited its whole bound for the target's fetch
};

// `takes` takes into the target; false (after saying why) when one failed.
bool take_series(App& app, Microphone& mic, Target& target, OverlayWatcher& overlay, int takes, Series& series) {
  const std::regex timing(R"(^transcribe: tiny\.en (\d+) ms for )");
  for (int take = 0; take < takes; ++take) {
    target.clear();
    overlay.clear();
    const std::size_t from = app.log().size();
    mic.set(Microphone::Mode::Speech);
    post_key(XK_Control_L, true);
    post_key(XK_Alt_L, true);
    if (!overlay.wait_for(Look::Recording)) {
      std::fprintf(stderr, "take %d: the pill never showed recording\n", take);
      return false;
    }
    std::this_thread::sleep_for(500ms);
    post_key(XK_Alt_L, false);
    const std::int64_t released = post_key(XK_Control_L, false);
    mic.set(Microphone::Mode::Silence);
    // The paste, then the Return: the second insertion.
    if (!wait_until([&] { return insert_time(target, 1).has_value(); }, 30s) ||
        !app.wait_log("paste: ok", from)) {
      std::fprintf(stderr, "take %d: nothing arrived (\"%s\")\n", take, target.text().c_str());
      return false;
    }
    double ms = -1;
    std::int64_t stop_at = 0, starting_at = 0, timing_at = 0, pasted_at = 0;
    const auto lines = app.timed_log();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const auto& [at, message] = lines[i];
      std::smatch m;
      if (std::regex_search(message, m, timing)) ms = std::stod(m[1]), timing_at = at;
      if (message == "hotkey: Stop") stop_at = at;
      if (message == "transcribe: starting") starting_at = at;
      if (message == "paste: ok") pasted_at = at;
      if (message.starts_with("paste: the target did not ask")) ++series.fetch_waits;
    }
    if (ms < 0 || stop_at == 0 || starting_at == 0 || pasted_at == 0) {
      std::fprintf(stderr, "take %d: the log lacks a line of the road\n", take);
      return false;
    }
    const std::int64_t returned = *insert_time(target, 1);
    const double total = static_cast<double>(returned - released) / 1000.0;
    series.recognition.push_back(ms);
    series.cost.push_back(total - ms - kFixedWaitsMs);
    auto& stages = series.stages;
    stages[0].ms.push_back(static_cast<double>(stop_at) - static_cast<double>(released) / 1000.0);
    stages[1].ms.push_back(static_cast<double>(starting_at - stop_at));
    stages[2].ms.push_back(static_cast<double>(timing_at - starting_at) - ms);
    stages[3].ms.push_back(static_cast<double>(pasted_at - timing_at) - kFixedWaitsMs);
    stages[4].ms.push_back(static_cast<double>(returned) / 1000.0 - static_cast<double>(pasted_at));
    wait_until([&] { return overlay.now() == Look::Hidden; }, 10s);
  }
  return true;
}

void report(const char* title, const Series& series, double base) {
  std::printf("%s\n", title);
  std::printf("  recognition (timing line): median %.0f ms, worst %.0f ms\n", median(series.recognition),
              *std::max_element(series.recognition.begin(), series.recognition.end()));
  const double med = median(series.cost), worst = *std::max_element(series.cost.begin(), series.cost.end());
  std::printf("  application's own cost over %d takes (release to Return, minus recognition and 200 ms of waits):\n"
              "    median %.2f ms (%.1fx baseline), worst %.2f ms (%.1fx baseline)\n",
              kTakes, med, med / base, worst, worst / base);
  std::printf("    target: median under 20 ms: %s; worst under 50 ms: %s\n", med < 20 ? "met" : "NOT met",
              worst < 50 ? "met" : "NOT met");
  std::printf("  pastes that waited their whole bound for the target's fetch: %d\n", series.fetch_waits);
  std::printf("  stages (log stamps have whole milliseconds):\n");
  for (const auto& stage : series.stages) {
    std::printf("    %-75s median %7.2f ms, worst %7.2f ms\n", stage.name, median(stage.ms),
                *std::max_element(stage.ms.begin(), stage.ms.end()));
  }
}

// Xfce's clipboard manager, started on this desktop, once it owns
// CLIPBOARD_MANAGER; none when it did not come up.
std::unique_ptr<Child> start_clipboard_manager() {
  const fs::path work = env_or_die("QV_E2E_WORK");
  auto manager = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/xfce4-clipman"}, std::map<std::string, std::string>{},
                                         work / "clipman.out", work / "clipman.err");
  const Atom selection = XInternAtom(display(), "CLIPBOARD_MANAGER", False);
  if (!wait_until([&] { return XGetSelectionOwner(display(), selection) != None; })) return nullptr;
  return manager;
}

int run() {
  Microphone mic;
  Target target;

  // Baseline: a letter typed into the target.
  if (!target.focus()) {
    std::fprintf(stderr, "the target does not take the focus\n");
    return 1;
  }
  std::vector<double> baseline;
  for (int i = 0; i < kTakes; ++i) {
    target.clear();
    const std::int64_t pressed = post_key(XK_x, true);
    post_key(XK_x, false);
    if (!wait_until([&] { return insert_time(target, 0).has_value(); }, 10s)) {
      std::fprintf(stderr, "the typed key never arrived\n");
      return 1;
    }
    baseline.push_back(static_cast<double>(*insert_time(target, 0) - pressed) / 1000.0);
  }

  App app(make_data_folder("bench", "tiny.en", testmodel::Spec{}));
  if (!app.wait_log("hotkey: tap installed, listening") || !app.wait_log("preload: loaded tiny.en")) {
    std::fprintf(stderr, "the application did not start:\n%s", app.stderr_text().c_str());
    return 1;
  }
  if (!target.focus()) {
    std::fprintf(stderr, "the target does not take the focus\n");
    return 1;
  }
  OverlayWatcher overlay(target.window());
  // The two series take turns, a few takes each, so that both see the same
  // moods of a shared machine.
  Series alone, beside;
  for (int round = 0; round < kTakes / kTurn; ++round) {
    if (!take_series(app, mic, target, overlay, kTurn, alone)) return 1;
    auto manager = start_clipboard_manager();
    if (!manager) {
      std::fprintf(stderr, "xfce4-clipman did not come up\n");
      return 1;
    }
    if (!take_series(app, mic, target, overlay, kTurn, beside)) return 1;
  }

  const double base = median(baseline);
  std::printf("baseline (typed key to text field): median %.2f ms, worst %.2f ms\n", base,
              *std::max_element(baseline.begin(), baseline.end()));
  report("without a clipboard manager:", alone, base);
  report("beside xfce4-clipman:", beside, base);
  std::printf("beside the manager / without: median cost %.2fx\n", median(beside.cost) / median(alone.cost));
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "latency_bench: %s\n", e.what());
    return 1;
  }
}
