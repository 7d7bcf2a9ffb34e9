// Records a virtual microphone of a real PulseAudio server through the
// recorder and compares the take with what was fed into the microphone.
//
//   audio_capture_check no-server
//       the server is unreachable: no devices, and a start fails with
//       "No microphone found"
//   audio_capture_check record FIFO FORMAT CHANNELS RATE SPEECH EXPECTED [NAME]
//       feeds the mono 16-bit SPEECH file (at RATE), looped, in real time into
//       the pipe source behind FIFO as FORMAT (s16, s32 or f32) with CHANNELS
//       channels (the speech on the first, a different signal on the others),
//       records about 2 s from the device called NAME (the default device
//       without one) and checks that EXPECTED was recorded: named in the
//       device list and by the recorder, at RATE, non-silent, equal to the fed
//       speech with its RMS within 10 %.
//   audio_capture_check unplug FIFO FORMAT CHANNELS RATE SPEECH EXPECTED MODULE
//       records EXPECTED by name and unloads its module MODULE half a second
//       in: the take keeps the half second
//
// Exit status 0 when every check holds; the failures go to standard error.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_recorder.h"
#include "paced_feeder.h"
#include "platform/linux/pulse_audio_host.h"

namespace {

using Clock = std::chrono::steady_clock;

int failures = 0;

void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

int no_server() {
  auto host = platform::make_pulse_audio_host();
  check(audio::input_device_names(*host).empty(), "no devices without a server");
  audio::AudioRecorder recorder(host);
  auto started = recorder.start(std::string("Virtual Microphone"));
  check(!started.ok() && started.error() == "No microphone found",
        "start without a server fails with \"No microphone found\" (got \"" +
            (started.ok() ? std::string("success") : started.error()) + "\")");
  check(!recorder.recording->load() && recorder.stream == nullptr, "the recorder is idle after the failed start");
  return failures == 0 ? 0 : 1;
}

double rms(const float* x, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

// The offset into the looped signal at which the take starts: the best match
// of the take's loudest stretch against every position of the loop.
std::size_t align(const std::vector<float>& take, const std::vector<float>& signal) {
  const std::size_t probe = std::min<std::size_t>(4096, take.size());
  std::size_t start = 0;
  double loudest = -1;
  for (std::size_t s = 0; s + probe <= take.size(); s += probe / 2) {
    const double r = rms(take.data() + s, probe);
    if (r > loudest) loudest = r, start = s;
  }
  const std::size_t n = signal.size();
  std::size_t best = 0;
  double best_error = INFINITY;
  for (std::size_t offset = 0; offset < n; ++offset) {
    double error = 0;
    for (std::size_t i = 0; i < probe && error < best_error; ++i) {
      const double d = take[start + i] - signal[(offset + i) % n];
      error += d * d;
    }
    if (error < best_error) best_error = error, best = offset;
  }
  return (best + n - start % n) % n;
}

// The microphone of one run: the looped speech, fed into its FIFO.
struct Microphone {
  std::string fifo, format;
  unsigned channels = 0, rate = 0;
  std::vector<float> signal;
  std::string expected;

  Microphone(char** argv)
      : fifo(argv[2]), format(argv[3]), channels(static_cast<unsigned>(std::stoul(argv[4]))),
        rate(static_cast<unsigned>(std::stoul(argv[5]))), signal(read_s16_mono(argv[6])), expected(argv[7]) {
    // A quarter of a second of silence between the loops.
    if (!signal.empty()) signal.resize(signal.size() + rate / 4, 0.0f);
  }

  // The looped speech.
  std::unique_ptr<PacedFeeder> feed() {
    if (signal.empty()) {
      check(false, "the speech file holds samples");
      return nullptr;
    }
    if (format != "s16" && format != "s32" && format != "f32") {
      check(false, "the format " + format + " is one of s16, s32 and f32");
      return nullptr;
    }
    auto feeder = std::make_unique<PacedFeeder>(
        fifo, [this, position = std::size_t{0}]() mutable {
          const float sample = signal[position];
          position = (position + 1) % signal.size();
          return sample;
        },
        PacedFeeder::Format{.f32 = format == "f32", .s32 = format == "s32", .channels = channels, .rate = rate});
    check(feeder->ok(), "the microphone's FIFO opens");
    if (!feeder->ok()) feeder.reset();
    return feeder;
  }
};

int record(int argc, char** argv) {
  Microphone mic(argv);
  const std::optional<std::string> name = argc > 8 ? std::optional<std::string>(argv[8]) : std::nullopt;
  std::unique_ptr<PacedFeeder> feeder = mic.feed();
  if (!feeder) return 1;

  auto host = platform::make_pulse_audio_host();
  const auto names = audio::input_device_names(*host);
  std::string listed;
  for (const auto& n : names) listed += " \"" + n + "\"";
  check(std::find(names.begin(), names.end(), mic.expected) != names.end(),
        "the device list names \"" + mic.expected + "\":" + listed);
  check(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.find("Monitor") != std::string::npos; }),
        "the device list leaves out the monitor of the output");

  audio::AudioRecorder recorder(host);
  auto started = recorder.start(name);
  check(started.ok(), "the recorder starts" + (started.ok() ? std::string() : ": " + started.error()));
  if (!started.ok()) return 1;
  check(recorder.device_name == mic.expected,
        "the recorder records \"" + mic.expected + "\" (got \"" + recorder.device_name + "\")");
  check(recorder.sample_rate == mic.rate, "the capture rate is the device's " + std::to_string(mic.rate) + " Hz (got " +
                                              std::to_string(recorder.sample_rate) + ")");
  // The level the meter would read, sampled as the meter does.
  float loudest_level = 0;
  const auto began = Clock::now();
  for (const auto until = began + std::chrono::seconds(2); Clock::now() < until;) {
    loudest_level = std::max(loudest_level, audio::load_level(*recorder.level));
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  auto take = recorder.stop();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  feeder.reset();
  check(loudest_level > 0.01f, "the live level rose while recording (" + std::to_string(loudest_level) + ")");
  check(take.has_value(), "the take holds samples");
  if (!take) return 1;

  const double seconds = static_cast<double>(take->size()) / mic.rate;
  // A loaded machine may start the server's delivery late, and the FIFO may
  // hold up to a pipe's worth (64 KiB, at most 0.75 s of these formats) fed
  // before the start; beyond that a take never holds more than it recorded.
  check(seconds > 1.0 && seconds < elapsed + 0.8,
        "the take lasts about the " + std::to_string(elapsed) + " s recorded (" + std::to_string(seconds) + " s)");
  float peak = 0;
  for (float v : *take) peak = std::max(peak, std::fabs(v));
  check(peak > 0.05f, "the take is not silent (peak " + std::to_string(peak) + ")");

  const std::vector<float>& signal = mic.signal;
  const std::size_t offset = align(*take, signal);
  std::vector<float> source(take->size());
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = signal[(offset + i) % signal.size()];
  double dot = 0, take_energy = 0, source_energy = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    dot += static_cast<double>((*take)[i]) * source[i];
    take_energy += static_cast<double>((*take)[i]) * (*take)[i];
    source_energy += static_cast<double>(source[i]) * source[i];
  }
  const double correlation = dot / std::sqrt(take_energy * source_energy);
  const double take_rms = rms(take->data(), take->size()), source_rms = rms(source.data(), source.size());
  std::fprintf(stderr, "take: %zu samples, RMS %.5f; source RMS %.5f; correlation %.5f\n", take->size(), take_rms,
               source_rms, correlation);
  check(correlation > 0.99, "the take is the first channel of what was fed (correlation " + std::to_string(correlation) + ")");
  check(std::fabs(take_rms - source_rms) <= 0.1 * source_rms, "the take's RMS is within 10 % of the source's");
  return failures == 0 ? 0 : 1;
}

// The microphone goes away in the middle of a take: the stream reports it on
// standard error, and the take keeps what came before.
int unplug(char** argv) {
  Microphone mic(argv);
  const std::string unload = std::string("pactl unload-module ") + argv[8];
  std::unique_ptr<PacedFeeder> feeder = mic.feed();
  if (!feeder) return 1;
  audio::AudioRecorder recorder(platform::make_pulse_audio_host());
  auto started = recorder.start(mic.expected);
  check(started.ok() && recorder.device_name == mic.expected, "the recorder starts on \"" + mic.expected + "\"");
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  check(std::system(unload.c_str()) == 0, "the microphone's module unloads");
  const double unloaded_after = std::chrono::duration<double>(Clock::now() - began).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto take = recorder.stop();
  feeder.reset();
  const double seconds = take ? static_cast<double>(take->size()) / mic.rate : 0;
  // The take keeps what came before the microphone went, and nothing after:
  // no more than the time until the unload returned, plus what the FIFO held
  // at the start (as above).
  check(seconds > 0.2 && seconds < unloaded_after + 0.8,
        "the take holds what came before the microphone went (" + std::to_string(seconds) + " s of the first " +
            std::to_string(unloaded_after) + " s)");
  check(!recorder.recording->load() && recorder.stream == nullptr, "the recorder is idle after the stop");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string(argv[1]) == "no-server") return no_server();
  if (argc >= 8 && std::string(argv[1]) == "record") return record(argc, argv);
  if (argc == 9 && std::string(argv[1]) == "unplug") return unplug(argv);
  std::fprintf(stderr,
               "usage: %s no-server | record FIFO s16|s32|f32 CHANNELS RATE SPEECH EXPECTED [NAME]\n"
               "       | unplug FIFO s16|s32|f32 CHANNELS RATE SPEECH EXPECTED MODULE-INDEX\n",
               argv[0]);
  return 2;
}
