#include "audio/resample.h"

#include <algorithm>
#include <cmath>

namespace audio {

bool samples_clean(std::span<const float> samples) {
  // No early exit: a loop over the whole take with nothing but compares.
  bool clean = true;
  for (const float s : samples) clean &= std::fabs(s) <= 1.0f;
  return clean;
}

void clean_samples(std::span<float> samples) {
  for (float& s : samples) s = clean_sample(s);
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (rate == TARGET_RATE) return std::vector<float>(samples.begin(), samples.end());
  // A rate of 0 has no meaning and would ask for endless output.
  if (rate == 0 || samples.empty()) return {};

  const double ratio = static_cast<double>(rate) / static_cast<double>(TARGET_RATE);
  const std::size_t n = samples.size();
  const double length = std::floor(static_cast<double>(n) / ratio);
  const std::size_t m = length > 0 ? static_cast<std::size_t>(length) : 0;

  std::vector<float> out(m);
  for (std::size_t k = 0; k < m; ++k) {
    const double pos = static_cast<double>(k) * ratio;
    const std::size_t i = static_cast<std::size_t>(pos);  // pos >= 0, so this is floor
    const std::size_t j = std::min(i + 1, n - 1);
    const float f = static_cast<float>(pos - static_cast<double>(i));
    const float a = (1.0f - f) * samples[i];
    const float b = f * samples[j];
    out[k] = a + b;
  }
  return out;
}

}  // namespace audio
