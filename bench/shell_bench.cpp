// The shell on the real desktop: an invoke round trip (page -> native ->
// page) and the time from process start to the ready event. Run it on a
// desktop of its own:
//
//   tests/desktop/with-desktop.sh -- build/bench/shell_bench
//
// Baselines, measured in the same run: for the round trip, a fetch of a small
// page file through the page scheme (also page -> native -> page); for the
// start, a process that only opens the display with GTK.
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manifest/manifest.h"
#include "platform/linux/gtk_shell.h"

extern char** environ;
// Both ready_child and round_trip build the shell's app context from this asset table.
const platform::AssetTable& qv_test_pages();

namespace {

using Clock = std::chrono::steady_clock;

// Takes the upper middle value for an even count instead of averaging, e.g. 1, 2, 3, 9 gives 3;
// main calls it only after checking both vectors are non-empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds from spawning `self mode` to its first line on standard output.
std::optional<double> time_to_first_line(const char* self, const char* mode) {
  // out[1] becomes the child's standard output, and the parent reads out[0].
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Closing the read end in the child keeps the child from holding its own pipe open.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  pid_t pid = 0;
  // The clock starts before posix_spawn, so the spawn itself counts toward the measured start.
  const auto start = Clock::now();
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end at once; otherwise read below would never see end-of-file from
  // a child that exits without printing, and would block.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  char c = 0;
  std::optional<double> ms;
  // Only the first byte is needed, and it comes when the child prints "ready"; a child that ends
  // silently makes read return 0, and the result stays empty.
  if (read(out[0], &c, 1) == 1) ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(out[0]);
  int status = 0;
  // Reaps each child, so the fourteen starts in main leave no zombies behind.
  waitpid(pid, &status, 0);
  return ms;
}

int ready_child() {
  platform::Builder builder;
  auto shell = platform::gtk::build(std::move(builder), manifest::build_app_context(qv_test_pages()));
  // 101 marks a shell that failed to build; it prints nothing, so the parent drops that start.
  if (!shell) return 101;
  return (*shell)->run([](const platform::AppHandle& app, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) return;
    std::fputs("ready\n", stdout);
    // stdout is a pipe here and so fully buffered; without the flush "ready" would arrive only at
    // exit.
    std::fflush(stdout);
    (void)app.shell().exit(0);
  });
}

int bare_child() {
  // GTK opening the display and nothing more, so the ratio in main separates the shell's own start
  // cost.
  gtk_init(nullptr, nullptr);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  return 0;
}

int round_trip() {
  std::mutex mutex;
  std::condition_variable changed;
  // Set when the main window's page reports "listen", so test-do is not emitted before the page
  // can receive it.
  bool listening = false;
  std::optional<platform::Payload> result;
  platform::Builder builder;
  builder.invoke_handler([&](platform::Invoke& call) {
    if (call.command() == "noop") {
      call.resolve(nullptr);
      return true;
    }
    if (call.command() != "report") return false;
    const std::string kind = call.args().value("kind", "");
    std::lock_guard lock(mutex);
    if (kind == "listen" && call.window() == "main") listening = true;
    // The page sends its timings under "data"; after the loop ends, "invoke" and "fetch" are read
    // from it.
    if (kind == "bench") result = call.args()["data"];
    changed.notify_all();
    call.resolve(nullptr);
    return true;
  });
  auto shell = platform::gtk::build(std::move(builder), manifest::build_app_context(qv_test_pages()));
  if (!shell) return 101;
  std::thread driver;
  const int status = (*shell)->run([&](const platform::AppHandle& app, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) return;
    // The waiting happens on a separate thread so the Ready callback returns and the loop can go
    // on serving the page's report calls.
    driver = std::thread([&, app] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return listening; });
      (void)app.emit("test-do",
                     {{"target", "/index.html"}, {"action", "bench"}, {"calls", 1000}, {"baseline", "/assets/test.css"}});
      changed.wait(lock, [&] { return result.has_value(); });
      (void)app.shell().exit(0);
    });
  });
  // run returns after exit; joining ensures the driver no longer touches the mutex and result on
  // this stack.
  driver.join();
  if (!result) return 1;
  const double invoke = (*result)["invoke"];
  const double fetch = (*result)["fetch"];
  std::printf("invoke round trip: median %.3f ms a call over 1000 calls (100 batches of 10); baseline fetch of a "
              "page file: median %.3f ms; ratio %.2f\n",
              invoke, fetch, invoke / fetch);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // One executable plays three roles: "ready" and "bare" are the child modes that
  // time_to_first_line spawns.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ready") return ready_child();
  if (mode == "bare") return bare_child();

  const char* self = "/proc/self/exe";
  std::vector<double> ready;
  std::vector<double> bare;
  // Bare and ready starts alternate so both see the same machine load; failed starts are skipped,
  // so a median may cover fewer than 7.
  for (int i = 0; i < 7; ++i) {
    if (auto ms = time_to_first_line(self, "bare")) bare.push_back(*ms);
    if (auto ms = time_to_first_line(self, "ready")) ready.push_back(*ms);
  }
  if (ready.empty() || bare.empty()) {
    std::fprintf(stderr, "the start could not be measured\n");
    return 1;
  }
  std::printf("process start to ready: median %.1f ms over %zu starts; baseline GTK start: median %.1f ms; "
              "ratio %.2f\n",
              median(ready), ready.size(), median(bare), median(ready) / median(bare));
  // Sends the start figures out before the round trip, which may not return.
  std::fflush(stdout);
  return round_trip();
}
