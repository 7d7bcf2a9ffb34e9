// A finished take made ready for the speech engine: its samples kept to
// finite values within -1…1, and converted to the 16 kHz the engine expects.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

// A sample as the speech engine may be given it: finite and within -1…1.
// Values that are not finite (NaN, infinities) become 0 and larger values
// are clipped. whisper.cpp fed NaN or huge values decodes for minutes and
// says garbage; a take of such values is silence, not speech.
inline float clean_sample(float s) {
  if (std::fabs(s) <= 1.0f) return s;  // false for NaN
  if (!std::isfinite(s)) return 0.0f;
  return s > 0.0f ? 1.0f : -1.0f;
}

// Whether every sample already is what clean_sample gives back.
bool samples_clean(std::span<const float> samples);

// clean_sample applied to every sample, in place.
void clean_samples(std::span<float> samples);

inline constexpr std::uint32_t TARGET_RATE = 16000;

// Linear interpolation of mono samples from `rate` to 16000 Hz: a plain copy
// at 16000 Hz; otherwise floor(n / (rate / 16000)) samples, the k-th taken at
// position k * rate / 16000 of the input. No low-pass filter, no clipping.
// A rate of 0 gives no samples.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace audio
