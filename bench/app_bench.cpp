// The application as a user starts it, against a bare GTK + WebKitGTK window
// showing one page, both measured in this run (run under with-desktop.sh):
//   - start: process start until the main page has its first command answered
//     (the shortcut field filled from get_hotkeys), against the bare window's
//     page having run its script; both seen the same way, through WebKit's
//     remote inspector; median of 5, alternating;
//   - idle: CPU seconds per minute over 60 s of every process of each (the
//     web processes too), the application with a model loaded and nothing
//     recording.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_models.h"
#include "page_inspector.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

Child spawn(const std::string& program, int port) { return Child{inspector::spawn_inspectable(program, port)}; }

// Seconds from the start of `program` until `ready` holds in its page at `url`.
std::optional<double> time_to(const std::string& program, const std::string& url, const std::string& ready) {
  const int port = inspector::free_port();
  const auto t0 = Clock::now();
  Child child = spawn(program, port);
  inspector::PageInspector page(port);
  if (!page.connect(url)) return std::nullopt;
  if (!page.until(ready)) return std::nullopt;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  child.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return seconds;
}

// CPU seconds used so far by `root` and every process below it.
double cpu_seconds(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> used;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    if (f.size() < 13) continue;
    const pid_t pid = std::stoi(name);
    parent[pid] = std::stoi(f[1]);
    used[pid] = (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  double total = 0;
  for (const auto& [pid, seconds] : used) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += seconds;
        break;
      }
    }
  }
  return total;
}

// Waits (at most 2 minutes) until start-up has settled: under 0.1 CPU
// seconds in 5 s, then measures a minute.
double idle_cpu_per_minute(pid_t pid) {
  for (int i = 0; i < 24; ++i) {
    const double start = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (cpu_seconds(pid) - start < 0.1) break;
  }
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return cpu_seconds(pid) - before;
}

fs::path data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return fs::path(xdg ? xdg : std::string(std::getenv("HOME")) + "/.local/share") / "com.tolbek.quorraveline";
}

bool log_has(const std::string& prefix) {
  std::ifstream in(data_dir() / "log.txt");
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find("] ");
    if (space != std::string::npos && line.compare(space + 2, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle_only = argc == 2 && std::string(argv[1]) == "idle";
  const std::string app = QV_EXECUTABLE;
  const std::string bare = QV_BARE_WINDOW;
  const std::string app_ready = "document.getElementById('hold-field').textContent.length > 0";
  const std::string bare_ready = "document.getElementById('title').dataset.ready === '1'";

  std::vector<double> app_times;
  std::vector<double> bare_times;
  for (int i = 0; i < (idle_only ? 0 : 5); ++i) {
    auto b = time_to(bare, "about:blank", bare_ready);
    auto a = time_to(app, "quorraveline://localhost/index.html", app_ready);
    if (!a || !b) {
      std::fprintf(stderr, "app_bench: a start was not seen (app %s, bare %s)\n", a ? "ok" : "missing",
                   b ? "ok" : "missing");
      return 1;
    }
    app_times.push_back(*a);
    bare_times.push_back(*b);
  }
  if (!idle_only) {
    const double a = median(app_times);
    const double b = median(bare_times);
    std::printf("start to first answered call: app %.0f ms, bare window %.0f ms (median of 5), ratio %.2f\n",
                a * 1000, b * 1000, a / b);
  }

  // Idle with a model loaded.
  fs::create_directories(data_dir() / "models");
  fs::copy_file(fakes::small_model(), data_dir() / "models" / "ggml-tiny.en.bin", fs::copy_options::overwrite_existing);
  std::ofstream(data_dir() / "settings.json") << "{\n  \"activeModel\": \"tiny.en\"\n}";
  {
    // Without the inspector: nothing looks into the pages.
    Child running = spawn(app, 0);
    if (!inspector::eventually([] { return log_has("preload: loaded tiny.en"); })) {
      std::fprintf(stderr, "app_bench: the model did not load\n");
      return 1;
    }
    const double app_idle = idle_cpu_per_minute(running.pid);
    Child baseline = spawn(bare, 0);
    const double bare_idle = idle_cpu_per_minute(baseline.pid);
    std::printf("idle CPU over 60 s, every process: app %.3f CPU-s/min (model loaded), bare window %.3f CPU-s/min\n",
                app_idle, bare_idle);
  }
  return 0;
}
