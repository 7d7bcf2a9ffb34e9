// What loading a model and one recognition do, with the whisper.cpp calls
// they make gathered in tables so that tests and benchmarks can stand in for
// some of them.
#pragma once

#include <whisper.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "whisper_engine/whisper_engine.h"

namespace whisper_engine {

struct LoadCalls {
  whisper_context* (*init_from_file)(const char*, whisper_context_params) = whisper_init_from_file_with_params_no_state;
};

// `WhisperEngine::load` with the given calls.
util::Result<WhisperEngine> load_with(const LoadCalls& calls, std::string_view path);

struct RecognitionCalls {
  whisper_state* (*init_state)(whisper_context*) = whisper_init_state;
  whisper_full_params (*default_params)(whisper_sampling_strategy) = whisper_full_default_params;
  int (*full)(whisper_context*, whisper_state*, whisper_full_params, const float*, int) = whisper_full_with_state;
  int (*n_segments)(whisper_state*) = whisper_full_n_segments_from_state;
  const char* (*segment_text)(whisper_state*, int) = whisper_full_get_segment_text_from_state;
  void (*free_state)(whisper_state*) = whisper_free_state;
  // Logical processors online; 0 or less when the system cannot tell.
  long (*online_processors)() = nullptr;  // none: sysconf(_SC_NPROCESSORS_ONLN)
};

// `WhisperEngine::transcribe` with the given calls.
util::Result<std::string> transcribe_with(const RecognitionCalls& calls, const WhisperEngine& engine,
                                          std::span<const float> samples,
                                          const std::optional<std::string>& language);

// Recognition threads for a number of processors online (0 or less: unknown).
int thread_count(long online_processors);

// The recognition parameters for an engine, a language code (NUL-free) and
// a thread count.
whisper_full_params recognition_params(const RecognitionCalls& calls, const WhisperEngine& engine,
                                       const char* language, int threads);

}  // namespace whisper_engine
