/*
 * Checks audio::resample_to_16k, which converts float samples from a given rate to 16 kHz by
 * linear interpolation, and the sample cleaners, which turn non-finite values into silence and
 * clip the rest to [-1, 1]. The cases pin exact output lengths and values for decimation,
 * upsampling, short and empty input, and a zero rate.
 */
#include "audio/resample.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace {

using audio::resample_to_16k;

TEST(Resample, At16kHzReturnsAnEqualCopy) {
  const std::vector<float> x{0.1f, -0.2f, 3.0f};
  EXPECT_EQ(resample_to_16k(x, 16000), x);
  EXPECT_TRUE(resample_to_16k({}, 16000).empty());
}

TEST(Resample, DecimatesAndInterpolatesLinearly) {
  const float a = 0.3f, b = -0.7f, c = 0.9f;
  struct Case {
    std::uint32_t rate;
    std::vector<float> in, out;
  };
  // At 48 kHz every third sample is kept, so 6 samples in give 2 out, from positions 0 and 3. At 8
  // kHz the odd outputs are midpoints and the last sample is held because it has no successor. Two
  // samples at 48 kHz yield none, and a zero rate yields nothing instead of dividing by zero.
  const Case cases[] = {
      {48000, {1, 2, 3, 4, 5, 6}, {1, 4}},
      {8000, {a, b, c}, {a, 0.5f * a + 0.5f * b, b, 0.5f * b + 0.5f * c, c, c}},
      {48000, {1, 2}, {}},
      {48000, {}, {}},
      {32000, {1, 2, 3, 4, 5}, {1, 3}},
      {0, {1, 2, 3}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rate);
    EXPECT_EQ(resample_to_16k(k.in, k.rate), k.out);
  }
}

TEST(Resample, OutputLengthFollowsTheRatio) {
  struct Case {
    std::uint32_t rate;
    std::size_t in, out;
  };
  // The length is floor(in * 16000 / rate): 1000 samples at 22050 Hz give 725.6, so 725; 3 samples
  // at 8000 Hz give 6.
  const Case cases[] = {{48000, 48000, 16000}, {44100, 44100, 16000}, {22050, 1000, 725}, {8000, 3, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(resample_to_16k(std::vector<float>(c.in, 0.0f), c.rate).size(), c.out);
  }
}

TEST(Resample, AResampledRampStaysOnTheRamp) {
  // A straight line is reproduced exactly by linear interpolation, up to
  // single-precision rounding: sample k lands at k * rate / 16000.
  std::vector<float> ramp(44100);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  const auto out = resample_to_16k(ramp, 44100);
  ASSERT_EQ(out.size(), 16000u);
  // Every 997th output is checked, spread over the whole ramp.
  for (std::size_t k = 0; k < out.size(); k += 997) {
    EXPECT_NEAR(out[k], k * 44100.0 / 16000.0, 0.01) << k;
  }
}

TEST(CleanSamples, NonFiniteBecomesSilenceAndLargerValuesAreClipped) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float max = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // Only values outside [-1, 1] change; a denormal is kept, not flushed to zero.
  const std::pair<float, float> cases[] = {
      {kNaN, 0.0f},  {-kNaN, 0.0f},  {kInf, 0.0f},   {-kInf, 0.0f},     {1e30f, 1.0f},   {-1e30f, -1.0f},
      {max, 1.0f},   {-max, -1.0f},  {1.5f, 1.0f},   {-1.0000001f, -1.0f}, {1.0f, 1.0f}, {-1.0f, -1.0f},
      {0.25f, 0.25f}, {tiny, tiny},  {0.0f, 0.0f},
  };
  std::vector<float> all;
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(audio::clean_sample(in), out);
    // samples_clean is true only when no sample would change, so one bad value among good ones
    // makes it false.
    EXPECT_EQ(audio::samples_clean(std::vector<float>{0.5f, in, -0.5f}), in == out);
    all.push_back(in);
  }
  // Cleans the vector in place with the same rule as clean_sample.
  audio::clean_samples(all);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], cases[i].second) << i;
  EXPECT_TRUE(audio::samples_clean({}));
}

}  // namespace
