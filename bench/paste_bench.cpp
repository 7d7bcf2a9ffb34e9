// The cost of one paste on the real desktop: from the start of the paste
// task to the Return arriving in a GTK text field of our own, less the
// paste's two fixed waits (120 ms + 80 ms). Run it on a desktop of its own:
//
//   tests/desktop/with-desktop.sh -- build/bench/paste_bench
//
// Baselines, measured in the same run: the fixed 200 ms, and an
// asynchronous main-thread task that only takes the same two waits on the
// same timers (what the waits themselves cost on this loop).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inject/inject.h"
#include "paste_desktop.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Bench {
  std::shared_ptr<platform::gtk::GtkShell> shell;
  std::unique_ptr<paste_desktop::TextWindow> window;
  std::mutex mutex;
  std::string expected;
  Clock::time_point started;
  std::optional<Clock::time_point> arrived;
};

// One paste: start of the task to the field holding the text and Return.
std::optional<double> one_paste(Bench& bench, const std::string& text) {
  if (!bench.shell->call([&] { bench.window->clear(); })) return std::nullopt;
  {
    std::lock_guard lock(bench.mutex);
    bench.expected = text + "\n";
    bench.arrived.reset();
  }
  platform::AppHandle app(bench.shell);
  auto posted = bench.shell->post_async([&bench, app, text](platform::Done done) {
    {
      std::lock_guard lock(bench.mutex);
      bench.started = Clock::now();
    }
    inject::paste_task(app, text, std::move(done));
  });
  if (!posted) return std::nullopt;
  const bool landed = paste_desktop::eventually([&] {
    std::lock_guard lock(bench.mutex);
    return bench.arrived.has_value();
  });
  if (!landed) return std::nullopt;
  std::lock_guard lock(bench.mutex);
  return ms(*bench.arrived - bench.started);
}

// The same two waits in an asynchronous task, nothing else.
std::optional<double> bare_waits(Bench& bench) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto took = std::make_shared<double>(0);
  auto& shell = *bench.shell;
  auto posted = shell.post_async([&shell, finished, took](platform::Done done) {
    const auto start = Clock::now();
    shell.run_after(inject::kAfterClipboard, [&shell, finished, took, start, done] {
      shell.run_after(inject::kBeforeReturn, [finished, took, start, done] {
        *took = ms(Clock::now() - start);
        finished->store(true);
        done();
      });
    });
  });
  if (!posted || !paste_desktop::eventually([&] { return finished->load(); })) return std::nullopt;
  return *took;
}

int run_bench(Bench& bench) {
  if (!paste_desktop::focus(*bench.shell, *bench.window)) {
    std::fprintf(stderr, "the text field never got the focus\n");
    return 1;
  }
  const std::string text = "A dictated sentence, caf\xC3\xA9 \xF0\x9F\x98\x80, and a second line\nthat ends here.";
  constexpr int kRounds = 15;
  std::vector<double> pastes, waits;
  (void)one_paste(bench, text);  // warm-up
  for (int round = 0; round < kRounds; ++round) {
    auto paste = one_paste(bench, text);
    auto wait = bare_waits(bench);
    if (!paste || !wait) {
      std::fprintf(stderr, "a paste did not arrive\n");
      return 1;
    }
    pastes.push_back(*paste);
    waits.push_back(*wait);
  }
  const double fixed = ms(inject::kAfterClipboard + inject::kBeforeReturn);
  const double paste = median(pastes), wait = median(waits);
  std::printf("paste, task start to Return arriving: median %.1f ms over %d (min %.1f, max %.1f)\n", paste, kRounds,
              *std::min_element(pastes.begin(), pastes.end()), *std::max_element(pastes.begin(), pastes.end()));
  std::printf("the two waits alone on the same loop:  median %.1f ms\n", wait);
  std::printf("our cost beyond the fixed %.0f ms: %.1f ms = %.3f of the waits (target < 0.1)\n", fixed,
              paste - fixed, (paste - fixed) / fixed);
  std::printf("our cost beyond the bare waits:      %.1f ms = %.3f of the waits\n", paste - wait,
              (paste - wait) / fixed);
  return 0;
}

}  // namespace

int main() {
  Bench bench;
  bench.shell = paste_desktop::build_shell();
  std::thread driver;
  std::atomic<int> status{1};
  const int loop = bench.shell->run([&](const platform::AppHandle&, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) return;
    bench.window = std::make_unique<paste_desktop::TextWindow>();
    bench.window->on_change([&] {
      // Main thread: the field changed; note when it first holds it all.
      std::lock_guard lock(bench.mutex);
      if (!bench.arrived && !bench.expected.empty() && bench.window->text() == bench.expected) {
        bench.arrived = Clock::now();
      }
    });
    driver = std::thread([&] {
      try {
        status = run_bench(bench);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the benchmark stopped: %s\n", e.what());
      }
      (void)bench.shell->call([&] { bench.window.reset(); });
      (void)bench.shell->exit(0);
    });
  });
  driver.join();
  return status != 0 ? status.load() : loop;
}
