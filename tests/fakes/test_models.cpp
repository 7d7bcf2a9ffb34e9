/*
 * Produces model files for tests. small_model has the testmodel helper write or reuse a small
 * English-only or multilingual model in the build folder. model_bytes assembles in memory a
 * minimal file in the whisper.cpp layout, of an exact requested size, reaching that size through
 * the length of its single vocabulary token.
 */
#include "fakes/test_models.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "testmodel.h"
#include "whisper_engine/model_file.h"

namespace fakes {

std::filesystem::path small_model(bool multilingual) {
  testmodel::Spec spec;
  spec.multilingual = multilingual;
  return testmodel::ensure(spec, testmodel::build_dir(), multilingual ? "small" : "small.en");
}

std::string model_bytes(std::size_t size, char fill) {
  std::string out;
  const auto put = [&out](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(whisper_engine::MODEL_MAGIC);
  // n_vocab, audio ctx/state/head/layers, text ctx/state/head/layers, mels, ftype.
  for (std::uint32_t v : {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}) put(v);
  put(0);  // mel filters: none
  put(0);
  constexpr std::size_t kTensors = 11 + 15 + 24;
  constexpr std::size_t kTensorBytes = 12 + 4 + 3 + 4;
  // Everything except the token is fixed: 56 bytes written so far, 8 for the token count and
  // length, and 50 tensors of 23 bytes each, 1214 in all; a request for 1300 bytes therefore gets
  // an 86-byte token.
  const std::size_t fixed = out.size() + 8 + kTensors * kTensorBytes;
  if (size < fixed) throw std::invalid_argument("a model file needs at least 1214 bytes");
  put(1);  // one token
  put(static_cast<std::uint32_t>(size - fixed));
  out.append(size - fixed, fill);
  for (std::size_t i = 0; i < kTensors; ++i) {
    put(1);  // dimensions
    put(3);  // name length
    put(0);  // F32
    put(1);  // one value
    char name[4];
    // With 50 tensors the names run from t00 to t49, three characters plus the terminator that
    // snprintf puts in the fourth byte, which is not appended.
    std::snprintf(name, sizeof name, "t%02zu", i);
    out.append(name, 3);
    const float value = 0.5f;
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  return out;
}

}  // namespace fakes
