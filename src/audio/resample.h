// Conversion of a finished take to the 16 kHz the speech engine expects.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace audio {

inline constexpr std::uint32_t TARGET_RATE = 16000;

// Linear interpolation of mono samples from `rate` to 16000 Hz: a plain copy
// at 16000 Hz; otherwise floor(n / (rate / 16000)) samples, the k-th taken at
// position k * rate / 16000 of the input. No low-pass filter, no clipping.
// A rate of 0 gives no samples.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace audio
