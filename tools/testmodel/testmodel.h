// Synthetic speech models for tests and benchmarks.
//
// Writes files in whisper.cpp's model format (magic, hyper-parameters, mel
// filters, the whole vocabulary, tensors) whose weights come from a seeded
// generator, so the same description always gives the same bytes. The
// decoder is shaped so that greedy decoding says a chosen phrase, one token
// per position, and then ends: the same text on every run, whatever the audio.
// Everything else (encoder, attention, feed-forward layers) is small random
// noise that whisper.cpp still has to compute in full.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testmodel {

struct Dims {
  int n_audio_ctx;
  int n_audio_state;
  int n_audio_head;
  int n_audio_layer;
  int n_text_ctx;
  int n_text_state;
  int n_text_head;
  int n_text_layer;
};

// A few megabytes, recognises a take in milliseconds: for functional tests.
inline constexpr Dims kSmall{64, 64, 2, 1, 448, 64, 2, 1};
// The dimensions of tiny.en (and tiny): costs what that model costs.
inline constexpr Dims kTiny{1500, 384, 6, 4, 448, 384, 6, 4};

struct Spec {
  Dims dims = kSmall;
  // 51865 tokens and language tokens instead of the English-only 51864.
  bool multilingual = false;
  std::uint64_t seed = 1;
  // The tokens the model says, in order (at least one, none of them empty).
  // Equal strings are one token.
  std::vector<std::string> phrase = {" Hello", " world", "."};
  // False: the file ends after the vocabulary, with no tensors at all (a
  // model that is not one, for the tests of what refuses it).
  bool weights = true;
};

// Writes the model file for `spec` to `out`. Throws std::runtime_error when
// the description is unusable or the file cannot be written.
void write(const Spec& spec, const std::filesystem::path& out);

// The model file for `spec` inside `dir`, written first when it is not there
// yet. The file name holds `name` and a digest of the description; the file
// appears under its name only once it is complete, so processes that ask for
// the same model at once never see half a file.
std::filesystem::path ensure(const Spec& spec, const std::filesystem::path& dir, std::string_view name);

// The folder in the build tree where tests and benchmarks keep their models.
std::filesystem::path build_dir();

}  // namespace testmodel
