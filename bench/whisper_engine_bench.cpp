// WhisperEngine::transcribe against a bare whisper.cpp recognition (fresh
// state, whisper_full_with_state, segment texts, state freed) with the same
// parameters, model and audio, interleaved in one process. The model has
// tiny.en's dimensions; the take is three seconds long.
//
//   whisper_engine_bench [pairs]      (default 5 timed pairs per thread count)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testmodel.h"
#include "whisper_engine/recognition.h"
#include "whisper_engine/whisper_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using whisper_engine::RecognitionCalls;
using whisper_engine::WhisperEngine;

long g_processors = 0;

std::vector<float> three_seconds() {
  std::vector<float> samples(3 * whisper_engine::kSampleRate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / whisper_engine::kSampleRate;
    samples[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t) +
                                    0.05 * std::sin(2 * M_PI * 1375 * t));
  }
  return samples;
}

std::string bare(const WhisperEngine& engine, const std::vector<float>& samples, int threads) {
  const whisper_full_params params = whisper_engine::recognition_params(RecognitionCalls{}, engine, nullptr, threads);
  whisper_state* state = whisper_init_state(engine.context.get());
  std::string text;
  if (whisper_full_with_state(engine.context.get(), state, params, samples.data(), static_cast<int>(samples.size())) == 0) {
    for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
      text += whisper_full_get_segment_text_from_state(state, i);
    }
  }
  whisper_free_state(state);
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  testmodel::Spec spec;
  spec.dims = testmodel::kTiny;
  spec.phrase = {" The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
  const auto path = testmodel::ensure(spec, testmodel::build_dir(), "tiny.en-shaped");
  auto loaded = WhisperEngine::load(path.string());
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  const WhisperEngine engine = std::move(loaded).value();
  const std::vector<float> samples = three_seconds();

  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int rule = whisper_engine::thread_count(online);
  std::printf("model %s, 3 s take, %d timed pairs per row, %ld processors online (rule: %d threads)\n",
              path.filename().c_str(), pairs, online, rule);
  std::printf("%-10s %12s %12s %8s\n", "threads", "wrapper ms", "bare ms", "ratio");

  struct Row {
    const char* label;
    int threads;
  };
  std::string last_text;
  const std::string rule_label = "rule " + std::to_string(rule);
  for (const Row& row : {Row{"1", 1}, Row{"2", 2}, Row{"4", 4}, Row{rule_label.c_str(), rule}}) {
    // The wrapper reaches `threads` through the thread rule: one processor more.
    g_processors = row.threads + 1;
    RecognitionCalls calls;
    calls.online_processors = [] { return g_processors; };

    std::vector<double> wrapped, plain;
    std::string wrapped_text, plain_text;
    for (int i = -1; i < pairs; ++i) {  // the first pair warms up
      for (int side = 0; side < 2; ++side) {
        const bool wrapper_first = (i + 2) % 2 == 0;
        const bool wrapper = (side == 0) == wrapper_first;
        const auto start = Clock::now();
        if (wrapper) {
          auto text = whisper_engine::transcribe_with(calls, engine, samples, std::nullopt);
          wrapped_text = text ? *text : "error: " + text.error();
        } else {
          plain_text = bare(engine, samples, row.threads);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i >= 0) (wrapper ? wrapped : plain).push_back(ms);
      }
    }
    const double w = median(wrapped), p = median(plain);
    std::printf("%-10s %12.1f %12.1f %8.3f\n", row.label, w, p, w / p);
    if (wrapped_text.empty() || plain_text.find(wrapped_text) == std::string::npos) {
      std::fprintf(stderr, "the two recognitions disagree: \"%s\" and \"%s\"\n", wrapped_text.c_str(),
                   plain_text.c_str());
      return 1;
    }
    last_text = wrapped_text;
  }
  std::printf("both said: \"%s\"\n", last_text.c_str());
  return 0;
}
