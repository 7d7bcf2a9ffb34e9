// The speech engine: a loaded whisper.cpp model and the recognition of one
// take with the application's fixed settings.
//
// The engine holds no lock. Its owner (the `engine` slot of AppState) keeps
// two operations from running on one engine at a time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

struct whisper_context;

namespace whisper_engine {

// Samples per second of the audio a recognition takes.
inline constexpr int kSampleRate = 16000;

struct WhisperEngine {
  // Loads a model file. Errors: "Failed to load model: {}".
  static util::Result<WhisperEngine> load(std::string_view path);

  // Recognises one take of mono 16 kHz samples and returns its text without
  // surrounding white space (possibly empty). `language` is a code such as
  // "en"; none lets a multilingual model detect the language itself, and an
  // English-only model always runs in English.
  util::Result<std::string> transcribe(std::span<const float> samples,
                                       const std::optional<std::string>& language) const;

  // The model; copies of an engine share it, and it is freed when the last
  // holder (an engine or a running recognition) lets go.
  std::shared_ptr<whisper_context> context;
  bool is_multilingual = false;
};

}  // namespace whisper_engine
