// Our own cost on the dictation road: from the Stop action to the paste
// task's first step (the clipboard write on the main thread), minus the
// recognition. The recognition is measured twice: by the road's own timing
// line (whole milliseconds around WhisperEngine::transcribe in that run), and
// as a bare WhisperEngine::transcribe of the same take with the same loaded
// model on a fresh thread, in the same process, alternating which goes first.
// whisper.cpp's OpenMP teams make one recognition's time swing by seconds on
// a loaded machine, so "added" (road minus its own recognition) is the
// figure; "road-bare" shows the same against the separate run.
//
// The difference is what the road adds around recognition:
// the dispatch thread, taking and measuring the take, resampling, the log
// lines, the settings reads, the overlay requests, the transcription thread
// and the hop to the main thread.
//
// Everything runs on the fakes (FakeShell, FakeAudioHost at 48 kHz) with the
// small synthetic model, whose recognition is short enough that its own
// spread does not hide a few milliseconds.
//
//   road_bench [pairs] [seconds]     (default 9 pairs of a 5 s take)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/resample.h"
#include "fakes/fake_audio.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_shell.h"
#include "fakes/test_models.h"
#include "hotkey/dispatch.h"
#include "lib/app_state.h"
#include "lib/transcription.h"
#include "logging/logging.h"
#include "model/settings.h"
#include "platform/clipboard.h"

namespace {

using Clock = std::chrono::steady_clock;

// A clipboard that notes when the paste task reached it.
class StampingClipboard : public platform::Clipboard {
 public:
  platform::ClipboardWrite write_text(std::string_view) override {
    std::lock_guard lock(mutex_);
    stamp_ = Clock::now();
    written_.notify_all();
    return platform::ClipboardWrite::Written;
  }
  // The target fetches the text as soon as the paste waits for it.
  void when_served(std::function<void()> served) override {
    if (served) served();
  }
  // Nobody takes the clipboard over.
  void when_taken(std::function<void()>) override {}
  void read_text(std::chrono::milliseconds, std::function<void(std::optional<std::string>)> read) override {
    read(std::nullopt);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    stamp_.reset();
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mutex_);
    written_.wait_for(lock, std::chrono::seconds(60), [&] { return stamp_.has_value(); });
    return stamp_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
  std::optional<Clock::time_point> stamp_;
};

void wait_for(const fakes::FakeShell& shell, std::string_view event, std::size_t count) {
  for (int i = 0; i < 60000 && shell.events_named(event).size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The whole milliseconds the road's own timing line gave its recognition.
double last_recognition_ms(const fakes::FakeShell& shell) {
  double found = 0;
  for (const auto& line : shell.log_messages()) {
    if (line.rfind("transcribe: base.en ", 0) == 0) found = std::atof(line.c_str() + 20);
  }
  return found;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  constexpr double kRate = 48000;

  fakes::FakeApp fake;
  auto& shell = *fake.shell;
  (void)shell.create_window({.label = "floating", .page = "floating.html", .visible = false});
  auto audio = std::make_shared<fakes::FakeAudioHost>();
  audio->device_list = {{"mic", "Mic", true, fakes::f32_format(1, kRate)}};
  audio->default_id = "mic";
  auto state = std::make_shared<AppState>(audio);
  shell.manage(state);
  auto clipboard = std::make_shared<StampingClipboard>();
  shell.manage<platform::Clipboard>(clipboard);
  const fakes::DesktopFakes desktop = fakes::install_desktop_fakes(shell);  // keys, accessibility, microphone

  const auto model = *shell.data_dir / "models" / "ggml-base.en.bin";
  std::filesystem::create_directories(model.parent_path());
  std::filesystem::copy_file(fakes::small_model(), model);
  model_preload_thread(fake.app, "base.en", model.string());

  // The take: a tone in 10 ms blocks, as a capture callback gets it.
  const std::size_t block = static_cast<std::size_t>(kRate / 100);
  std::vector<float> take(static_cast<std::size_t>(kRate) * seconds);
  for (std::size_t i = 0; i < take.size(); ++i) take[i] = 0.3f * static_cast<float>((i / 55) % 2 ? 1 : -1);
  const std::vector<float> take16 = audio::resample_to_16k(take, static_cast<std::uint32_t>(kRate));
  const whisper_engine::WhisperEngine engine = **state->engine.lock();

  std::printf("%d s take at %.0f Hz, small synthetic model, %d pairs\n", seconds, kRate, pairs);
  std::printf("%-6s %10s %10s %10s %10s %10s %8s\n", "pair", "road ms", "its recog", "added ms", "bare ms",
              "road-bare", "ratio");
  std::vector<double> road, recognition, added, bare, against_bare;
  for (int pair = 0; pair < pairs + 1; ++pair) {  // the first pair warms up and is not counted
    auto bare_run = [&] {
      double took = 0;
      std::thread([&] {
        const auto t0 = Clock::now();
        (void)engine.transcribe(take16, std::nullopt);
        took = ms(Clock::now() - t0);
      }).join();
      return took;
    };
    const double bare_first = pair % 2 ? bare_run() : -1;

    const std::size_t done = shell.events_named("transcription-done").size();
    hotkey::dispatch(fake.app, hotkey::Action::start());
    wait_for(shell, "recording-started", static_cast<std::size_t>(pair) + 1);
    for (std::size_t at = 0; at < take.size(); at += block) {
      (void)audio->deliver(std::vector<float>(take.begin() + static_cast<std::ptrdiff_t>(at),
                                              take.begin() + static_cast<std::ptrdiff_t>(std::min(at + block, take.size()))));
    }
    clipboard->reset();
    const auto t0 = Clock::now();
    hotkey::dispatch(fake.app, hotkey::Action::stop());
    const auto stamp = clipboard->wait();
    wait_for(shell, "transcription-done", done + 1);
    if (!stamp) {
      std::fprintf(stderr, "the paste never started\n");
      return 1;
    }
    const double road_ms = ms(*stamp - t0);
    const double recognition_ms = last_recognition_ms(shell);
    const double bare_ms = bare_first >= 0 ? bare_first : bare_run();
    if (pair == 0) continue;
    road.push_back(road_ms);
    recognition.push_back(recognition_ms);
    added.push_back(road_ms - recognition_ms);
    bare.push_back(bare_ms);
    against_bare.push_back(road_ms - bare_ms);
    std::printf("%-6d %10.2f %10.0f %10.2f %10.2f %10.2f %8.3f\n", pair, road_ms, recognition_ms,
                road_ms - recognition_ms, bare_ms, road_ms - bare_ms, road_ms / bare_ms);
  }
  // The road's own work without its thread hand-offs, on this thread: the
  // resampling, the two settings reads and the eleven log lines of one take.
  std::vector<double> work;
  for (int i = 0; i < pairs; ++i) {
    const auto t0 = Clock::now();
    const auto converted = audio::resample_to_16k(take, static_cast<std::uint32_t>(kRate));
    (void)model::read_active_model(fake.app);
    (void)model::read_language(fake.app);
    for (int line = 0; line < 11; ++line) app_log(fake.app, "bench: a line of about the usual length " + std::to_string(line));
    work.push_back(ms(Clock::now() - t0));
    (void)converted;
  }
  std::printf("the road's work alone (resample, settings, log lines), median of %d: %.2f ms\n", pairs, median(work));
  if (std::getenv("ROAD_BENCH_LOG")) std::fputs(fakes::read_file(*shell.data_dir / "log.txt").c_str(), stdout);
  std::printf("%-6s %10.2f %10.0f %10.2f %10.2f %10.2f %8.3f\n", "median", median(road), median(recognition),
              median(added), median(bare), median(against_bare), median(road) / median(bare));
  (void)desktop;
  return 0;
}
