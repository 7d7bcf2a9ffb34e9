// Model download throughput against the curl command line.
//
// A child process serves a 256 MB body on 127.0.0.1. The same URL is fetched
// in alternating rounds by `curl -o <file>` and by model::download_model_now
// (into its partial file, then renamed, with a progress event per chunk).
// The download flushes the file to disk before renaming it and curl does
// not, so curl's time is also given with an fsync of its file added.
// Prints the median times, the ratios curl time / our time (1.0 = as fast as
// curl) and the peak resident memory of this process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_shell.h"
#include "fakes/test_models.h"
#include "model/download.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr size_t kBodyBytes = 256u << 20;
constexpr int kRounds = 7;

// Counts the progress events instead of keeping them.
class BenchShell : public fakes::FakeShell {
 public:
  explicit BenchShell(fs::path dir) : fakes::FakeShell(std::move(dir)) {}
  util::Result<void> emit(std::string_view, const platform::Payload&) override {
    ++events;
    return {};
  }
  std::atomic<long> events{0};
};

// Serves the body from a small repeating buffer, so the server never holds
// it: a model file whose one vocabulary token fills all but its first 64 and
// last 1150 bytes (the layout of fakes::model_bytes), so that the download
// takes it for a whole model.
[[noreturn]] void serve(int port_pipe) {
  static char block[1 << 20];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>(i * 131 + 7);
  static std::string head, tail;
  const std::string smallest = fakes::model_bytes(1214);
  head = smallest.substr(0, 64);
  tail = smallest.substr(64);
  const auto token_bytes = static_cast<std::uint32_t>(kBodyBytes - smallest.size());
  head.replace(60, 4, reinterpret_cast<const char*>(&token_bytes), 4);
  httplib::Server server;
  server.Get("/m/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBodyBytes, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t tail_start = kBodyBytes - tail.size();
                               if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                               if (offset >= tail_start) {
                                 return sink.write(tail.data() + (offset - tail_start), kBodyBytes - offset);
                               }
                               const size_t n = std::min({length, sizeof block, tail_start - offset});
                               return sink.write(block, n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
  close(port_pipe);
  server.listen_after_bind();
  _exit(0);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs curl; returns its wall time.
double run_curl(const std::string& url, const fs::path& out) {
  std::vector<std::string> args = {"curl", "-s", "-S", "-f", "--noproxy", "*", "-o", out.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("curl");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != kBodyBytes) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return elapsed;
}

// The time an fsync of the file takes.
double flush(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    std::perror("fsync");
    std::exit(1);
  }
  close(fd);
  return seconds_since(start);
}

long self_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    serve(fds[1]);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  close(fds[0]);

  std::string dir_template = (fs::temp_directory_path() / "qv-download-bench-XXXXXX").string();
  if (!mkdtemp(dir_template.data())) return 1;
  const fs::path dir = dir_template;
  auto shell = std::make_shared<BenchShell>(dir / "data");
  platform::AppHandle app(shell);

  model::DownloadOptions options;
  options.base_url = "http://127.0.0.1:" + std::to_string(port) + "/m";
  options.allow_http = true;
  const std::string url = options.base_url + "/ggml-tiny.en.bin";
  const fs::path model_file = dir / "data" / "models" / "ggml-tiny.en.bin";
  const fs::path curl_file = dir / "curl.bin";

  const long rss_before = self_peak_kib();
  std::vector<double> ours, theirs, theirs_flushed;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(curl_file);
    const double curl_time = run_curl(url, curl_file);
    theirs.push_back(curl_time);
    theirs_flushed.push_back(curl_time + flush(curl_file));

    fs::remove(model_file);
    const auto start = std::chrono::steady_clock::now();
    auto result = model::download_model_now(app, "tiny.en", options);
    ours.push_back(seconds_since(start));
    if (!result.ok() || fs::file_size(model_file) != kBodyBytes) {
      std::fprintf(stderr, "download failed: %s\n", result.ok() ? "wrong size" : result.error().c_str());
      return 1;
    }
  }
  const long rss_after = self_peak_kib();

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  const double mb = static_cast<double>(kBodyBytes) / (1 << 20);
  const double our_time = median(ours), curl_time = median(theirs), flushed_time = median(theirs_flushed);
  std::printf("download of %.0f MB from 127.0.0.1, median of %d rounds\n", mb, kRounds);
  std::printf("  curl -o file            %7.3f s  %6.0f MB/s\n", curl_time, mb / curl_time);
  std::printf("  curl -o file + fsync    %7.3f s  %6.0f MB/s\n", flushed_time, mb / flushed_time);
  std::printf("  download_model_now      %7.3f s  %6.0f MB/s\n", our_time, mb / our_time);
  std::printf("  peak RSS of this process %ld KiB (%ld KiB before the first download)\n", rss_after, rss_before);
  std::printf("  progress events per download: %ld\n", shell->events.load() / kRounds);
  std::printf("ratio curl / ours (target >= 0.9): %.2f\n", curl_time / our_time);
  std::printf("ratio curl + fsync / ours: %.2f\n", flushed_time / our_time);
  return 0;
}
