// The application state that every thread shares. `run` registers one value
// with the shell as managed state before anything else runs; every user
// reaches it through the application handle (`app.state<AppState>()`).
//
// Each field has its own lock. Lock order: `engine`, then `loaded_model`;
// `recorder` is never held together with either of them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/audio_recorder.h"
#include "util/guarded.h"
#include "whisper_engine/whisper_engine.h"

struct AppState {
  // No engine, no model id, an idle recorder on the given capture layer.
  explicit AppState(std::shared_ptr<platform::AudioHost> audio_host) : recorder(std::move(audio_host)) {}

  // The loaded speech model.
  util::Guarded<std::optional<whisper_engine::WhisperEngine>> engine;
  // The catalogue id of the model in `engine`. It keeps its value when
  // `shutdown::release_model` empties `engine`, so a model counts as loaded
  // only when this names it and `engine` holds one.
  util::Guarded<std::optional<std::string>> loaded_model;
  // The microphone recorder.
  util::Guarded<audio::AudioRecorder> recorder;
};
