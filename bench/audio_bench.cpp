// Costs of the capture path, as ratios against plain copies measured in the
// same run:
// - resample_to_16k on 60 s of 48 kHz audio, against copying those samples;
// - keeping a take's samples finite and within -1…1 (the check the speech
//   engine makes on a 60 s take at 16 kHz, and the cleaning the stop step
//   makes on 60 s at 48 kHz), against copying those samples;
// - the data callback on one 10 ms stereo block at 48 kHz (16-bit and float),
//   against copying that block, for a 60 s take into an empty buffer (its
//   growth included) and into a buffer that kept its capacity.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/audio_recorder.h"
#include "audio/resample.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile float sink;

// The median of `rounds` runs of `work`, in nanoseconds.
double median_ns(int rounds, const std::function<void()>& work) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  return x;
}

void bench_resample() {
  const std::vector<float> take = test_signal(48000 * 60);
  const int rounds = 31;
  const double copy = median_ns(rounds, [&] {
    std::vector<float> out(take.begin(), take.end());
    sink = out[out.size() / 2];
  });
  const double resample = median_ns(rounds, [&] {
    std::vector<float> out = audio::resample_to_16k(take, 48000);
    sink = out[out.size() / 2];
  });
  std::printf("resample_to_16k, 60 s at 48 kHz (%zu samples): %.2f ms; plain copy %.2f ms; ratio %.2f\n", take.size(),
              resample / 1e6, copy / 1e6, resample / copy);
}

void bench_clean() {
  const int rounds = 31;
  const std::vector<float> take = test_signal(48000 * 60);
  const std::span<const float> at_16k(take.data(), 16000 * 60);
  const double copy = median_ns(rounds, [&] {
    std::vector<float> out(at_16k.begin(), at_16k.end());
    sink = out[out.size() / 2];
  });
  const double check = median_ns(rounds, [&] { sink = audio::samples_clean(at_16k) ? 1.0f : 0.0f; });
  std::printf("samples_clean, 60 s at 16 kHz (%zu samples): %.3f ms; plain copy %.3f ms; ratio %.2f\n", at_16k.size(),
              check / 1e6, copy / 1e6, check / copy);

  std::vector<float> work(take.size());
  const double copy_48k = median_ns(rounds, [&] {
    std::copy(take.begin(), take.end(), work.begin());
    sink = work[work.size() / 2];
  });
  const double clean = median_ns(rounds, [&] {
    std::copy(take.begin(), take.end(), work.begin());
    audio::clean_samples(work);
    sink = work[work.size() / 2];
  });
  std::printf("clean_samples, 60 s at 48 kHz (%zu samples), after a copy: %.3f ms; the copy alone %.3f ms; ratio %.2f\n",
              take.size(), clean / 1e6, copy_48k / 1e6, clean / copy_48k);
}

template <class Sample>
std::vector<Sample> stereo_block(std::size_t frames) {
  std::vector<Sample> block(frames * 2);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const float v = 0.5f * std::sin(0.01f * static_cast<float>(i / 2));
    if constexpr (std::is_same_v<Sample, float>) {
      block[i] = v;
    } else {
      block[i] = static_cast<Sample>(v * 32767.0f);
    }
  }
  return block;
}

template <class Sample>
void bench_callback(const char* label) {
  constexpr std::size_t frames = 480;       // 10 ms at 48 kHz
  constexpr std::size_t blocks = 100 * 60;  // a 60 s take
  const std::vector<Sample> block = stereo_block<Sample>(frames);
  audio::CaptureTarget target{std::make_shared<std::atomic<bool>>(true), std::make_shared<audio::SampleBuffer>(),
                              std::make_shared<std::atomic<std::uint32_t>>(0), 2};
  const int rounds = 15;

  std::vector<Sample> copy_target(block.size());
  const double copy = median_ns(rounds, [&] {
    for (std::size_t b = 0; b < blocks; ++b) {
      std::memcpy(copy_target.data(), block.data(), block.size() * sizeof(Sample));
      sink = static_cast<float>(copy_target[b % copy_target.size()]);
    }
  });

  // One 60 s take; returns the mean and the longest block, in nanoseconds.
  std::vector<double> block_ns(blocks);
  auto take = [&](bool fresh) {
    {
      auto buffer = target.samples->lock();
      if (fresh) {
        std::vector<float>().swap(*buffer);
      } else {
        buffer->clear();
      }
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto start = Clock::now();
      audio::input_callback(target, std::span<const Sample>(block));
      block_ns[b] = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    double sum = 0;
    for (double t : block_ns) sum += t;
    return std::pair(sum / blocks, *std::max_element(block_ns.begin(), block_ns.end()));
  };
  std::vector<double> fresh_mean, kept_mean;
  double fresh_max = 0, kept_max = 0;
  for (int r = 0; r < rounds; ++r) {
    auto [mean, longest] = take(true);
    fresh_mean.push_back(mean);
    fresh_max = std::max(fresh_max, longest);
  }
  for (int r = 0; r < rounds; ++r) {
    auto [mean, longest] = take(false);
    kept_mean.push_back(mean);
    kept_max = std::max(kept_max, longest);
  }
  std::sort(fresh_mean.begin(), fresh_mean.end());
  std::sort(kept_mean.begin(), kept_mean.end());
  const double per_copy = copy / blocks, per_fresh = fresh_mean[rounds / 2], per_kept = kept_mean[rounds / 2];
  std::printf("input_callback, 10 ms stereo %s block (copying the block: %.0f ns):\n", label, per_copy);
  std::printf("  60 s take into an empty buffer (growth included): mean %.0f ns a block, ratio %.1f; longest block %.2f ms\n",
              per_fresh, per_fresh / per_copy, fresh_max / 1e6);
  std::printf("  60 s take into a buffer that kept its capacity:   mean %.0f ns a block, ratio %.1f; longest block %.2f ms\n",
              per_kept, per_kept / per_copy, kept_max / 1e6);
}

}  // namespace

int main() {
  bench_resample();
  bench_clean();
  bench_callback<std::int16_t>("16-bit");
  bench_callback<float>("float");
  return 0;
}
