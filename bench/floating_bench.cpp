// How soon the overlay pill paints at a steady pace once shown (ten frames in
// a row less than 100 ms apart), in the shell with the real pages (run under
// with-desktop.sh). Each run is a process of its own, since only a process's
// first show is in question: the pill is shown once its page has painted
// while hidden, as after any start of the application, then a second time
// 3 s after it was hidden, the figure the first show is compared with.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manifest/manifest.h"
#include "platform/linux/gtk_shell.h"

const platform::AssetTable& qv_pages();

namespace {

using platform::gtk::GtkShell;
using platform::Payload;

// Milliseconds until the page paints steadily; none when it never does.
std::optional<double> steady_after_show(GtkShell& shell) {
  (void)shell.emit("overlay-state", Payload{{"kind", "rec"}, {"label", "Recording\u2026"}});
  const auto t0 = std::chrono::steady_clock::now();
  (void)shell.show_window("floating");
  std::promise<util::Result<std::string>> answer;
  auto got = answer.get_future();
  (void)shell.post([&] {
    shell.evaluate("floating", R"(
      return await new Promise((resolve) => {
        let last = performance.now();
        let steady = 0;
        const frame = () => {
          const now = performance.now();
          steady = now - last < 100 ? steady + 1 : 0;
          last = now;
          if (steady >= 10) resolve(true);
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });)",
                   [&](util::Result<std::string> r) { answer.set_value(std::move(r)); });
  });
  if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready || !got.get()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int child() {
  auto built = platform::gtk::build(platform::Builder{}, manifest::build_app_context(qv_pages()));
  if (!built) return 2;
  std::shared_ptr<GtkShell> shell = *built;
  std::thread driver;
  std::optional<double> first;
  std::optional<double> later;
  shell->run([&](const platform::AppHandle&, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      try {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
          auto facts = shell->call([&] { return shell->window_facts("floating"); });
          if (facts && *facts && (*facts)->painted_while_hidden) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        first = steady_after_show(*shell);
        (void)shell->hide_window("floating");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        later = steady_after_show(*shell);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "floating_bench: %s\n", error.what());
      }
      (void)shell->exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  if (!first || !later) return 3;
  std::printf("%.1f %.1f\n", *first, *later);
  return 0;
}

// Runs one child and reads its two figures.
bool run_child(const char* self, double* first, double* later) {
  FILE* out = popen((std::string("'") + self + "' child").c_str(), "r");
  if (out == nullptr) return false;
  const int read = std::fscanf(out, "%lf %lf", first, later);
  return pclose(out) == 0 && read == 2;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return child();
  std::vector<double> firsts;
  std::vector<double> laters;
  for (int i = 0; i < 5; ++i) {
    double first = 0;
    double later = 0;
    if (!run_child(argv[0], &first, &later)) {
      std::fprintf(stderr, "floating_bench: a run failed\n");
      return 1;
    }
    firsts.push_back(first);
    laters.push_back(later);
  }
  const double f = median(firsts);
  const double l = median(laters);
  std::printf("overlay painting steadily after its first show %.0f ms, after a later show %.0f ms (medians of 5), "
              "ratio %.2f\n",
              f, l, f / l);
  return 0;
}
