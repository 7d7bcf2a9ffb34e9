/*
 * Turns each finished take into text on a detached thread and keeps one speech model loaded in
 * AppState's engine slot, with loaded_model naming it. The preload thread and the transcription
 * path both take the engine lock and then the loaded_model lock, and load only when
 * counts_as_loaded fails, so a take that arrives during a preload waits for it and then reuses the
 * model. A transcription reports failures through the log and an "error" event, then ends the
 * cycle with finish_cycle; text goes to the main thread for pasting.
 */
#include "lib/transcription.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "inject/inject.h"
#include "lib/app_state.h"
#include "lib/cycle.h"
#include "logging/logging.h"
#include "model/catalog.h"
#include "model/settings.h"
#include "overlay/overlay.h"
#include "shutdown/shutdown.h"
#include "util/fixed.h"
#include "util/thread.h"
#include "util/utf8.h"

namespace {

using whisper_engine::WhisperEngine;
using Clock = std::chrono::steady_clock;

// Why a model file cannot be used, with the text a transcription reports.
struct NoModelFile {
  // Only NotDownloaded is logged by preload_active_model; in a transcription every reason is
  // handled alike, with its text as the error.
  enum class Why { Unknown, PathError, NotDownloaded, NotUtf8 } why;
  std::string text;
};

// The file of the catalogue model `id`, as a UTF-8 path that exists.
std::variant<std::string, NoModelFile> locate_model(const platform::AppHandle& app, const std::string& id) {
  using Why = NoModelFile::Why;
  const auto info = model::find_model(id);
  if (!info) return NoModelFile{Why::Unknown, UNKNOWN_MODEL};
  const auto path = model::model_path(app, info->file);
  if (!path) return NoModelFile{Why::PathError, path.error()};
  std::error_code ec;
  (void)std::filesystem::status(*path, ec);
  if (ec) return NoModelFile{Why::NotDownloaded, MODEL_NOT_DOWNLOADED};
  if (!util::is_valid_utf8(path->native())) return NoModelFile{Why::NotUtf8, INVALID_MODEL_PATH};
  return path->native();
}

bool counts_as_loaded(const std::optional<WhisperEngine>& engine, const std::optional<std::string>& loaded,
                      const std::string& id) {
  // A loaded id without an engine, or an engine loaded for another id, does not count.
  return engine.has_value() && loaded.has_value() && *loaded == id;
}

long long whole_ms_since(Clock::time_point t0) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  return std::max<long long>(elapsed, 0);
}

// The model and recognition part of a transcription, under both model locks
// (taken in the order engine, loaded_model; released in reverse on return).
// None when a model lock was found poisoned.
std::optional<util::Result<std::string>> recognise(const platform::AppHandle& app, AppState& state,
                                                   const std::string& id, const std::vector<float>& samples) {
  auto engine = state.engine.lock();
  if (engine.poisoned()) return std::nullopt;
  // Same order as model_preload_thread, so the two threads cannot deadlock on these locks.
  auto loaded = state.loaded_model.lock();
  if (loaded.poisoned()) return std::nullopt;

  if (!counts_as_loaded(*engine, *loaded, id)) {
    auto located = locate_model(app, id);
    if (auto* missing = std::get_if<NoModelFile>(&located)) return util::Result<std::string>(util::err(missing->text));
    app_log(app, "model: loading " + id + " (gpu=true)");
    // The load runs with both locks held, so a concurrent preload or take waits for it; a failed
    // load leaves the previous engine and id untouched.
    auto made = WhisperEngine::load(std::get<std::string>(located));
    if (!made) return util::Result<std::string>(util::err(made.error()));
    *engine = std::move(made).value();
    shutdown::arm(app);
    app_log(app, "model: loaded " + id);
    *loaded = id;
  }

  // The language is read for each take; none lets the engine choose, shown as auto in the log.
  const auto language = model::read_language(app);
  app_log(app, "transcribe: language=" + language.value_or("auto"));
  const auto t0 = Clock::now();
  auto result = (*engine)->transcribe(samples, language);
  app_log(app, timing_line(id, whole_ms_since(t0), samples.size()));
  return result;
}

}  // namespace

std::string timing_line(const std::string& id, long long ms, std::size_t samples) {
  // Example: 48000 samples in 1500 ms give 3.00 s of audio and 3.00/1.5 = 2.00x realtime; at 0 ms
  // the divisor floors at 1 ms, so the same take reads 3000.00x.
  const double seconds = static_cast<double>(samples) / 16000.0;
  const double speed = seconds / std::max(static_cast<double>(ms) / 1000.0, 0.001);
  return "transcribe: " + id + " " + std::to_string(ms) + " ms for " + util::fixed(seconds, 2) + "s audio (" +
         util::fixed(speed, 2) + "x realtime)";
}

void preload_active_model(const platform::AppHandle& app) {
  const std::string id = model::read_active_model(app);
  auto located = locate_model(app, id);
  // Other reasons end the preload silently; a transcription reports them later.
  if (auto* missing = std::get_if<NoModelFile>(&located)) {
    if (missing->why == NoModelFile::Why::NotDownloaded) app_log(app, "preload: " + id + " not downloaded, skipping");
    return;
  }
  auto started = util::spawn_detached("model preload", [app, id, path = std::get<std::string>(std::move(located))] {
    model_preload_thread(app, id, path);
  });
  // A thread that cannot be started is only logged; the model then loads at the first take.
  if (!started) app_log(app, "preload: could not load " + id + ": " + started.error());
}

void model_preload_thread(const platform::AppHandle& app, const std::string& id, const std::string& path) {
  const auto state = app.state<AppState>();
  if (!state) return;
  auto engine = state->engine.lock();
  if (engine.poisoned()) return;
  auto loaded = state->loaded_model.lock();
  if (loaded.poisoned()) return;
  // A take that already loaded this model leaves nothing to do.
  if (counts_as_loaded(*engine, *loaded, id)) return;

  const auto t0 = Clock::now();
  app_log(app, "preload: loading " + id + " (gpu=true)");
  auto made = WhisperEngine::load(path);
  if (made) {
    *engine = std::move(made).value();
    *loaded = id;
    shutdown::arm(app);
    app_log(app, "preload: loaded " + id + " in " + std::to_string(whole_ms_since(t0)) + " ms");
  } else {
    *engine = std::nullopt;
    *loaded = std::nullopt;
    app_log(app, "preload: could not load " + id + ": " + made.error());
    (void)app.emit("error", "Could not load " + id + ": " + made.error());
  }
}

void transcription_thread(const platform::AppHandle& app, std::vector<float> samples) {
  app_log(app, "transcribe: starting");
  // The overlay and the "transcribing" event go out before the model locks are awaited, so a wait
  // behind a preload shows as transcribing.
  overlay::show(app, "trans", "Transcribing…");
  (void)app.emit("transcribing", platform::Payload());

  const std::string id = model::read_active_model(app);
  const auto state = app.state<AppState>();
  if (!state) return;
  auto outcome = recognise(app, *state, id, samples);
  // A model lock whose holder failed ends the thread.
  if (!outcome) return;
  if (!*outcome) {
    app_log(app, "transcribe: ERROR " + outcome->error());
    (void)app.emit("error", "Transcription error: " + outcome->error());
    finish_cycle(app);
    return;
  }
  std::string text = std::move(*outcome).value();
  app_log(app, "transcribe: ok (" + std::to_string(text.size()) + " chars)");
  // An empty result ends the cycle with no paste; finish_cycle hides the overlay.
  if (text.empty()) {
    finish_cycle(app);
    return;
  }
  overlay::hide(app);
  // A failure to post is only logged; finish_cycle still runs, so the cycle ends either way.
  if (auto posted = inject::post_paste_task(app, std::move(text)); !posted) {
    app_log(app, "paste: main-thread dispatch ERROR " + posted.error());
  }
  finish_cycle(app);
}

void stop_and_transcribe(const platform::AppHandle& app, std::vector<float> samples) {
  auto started = util::spawn_detached("transcription", [app, samples = std::move(samples)]() mutable {
    transcription_thread(app, std::move(samples));
  });
  // When no thread starts, the error is reported and the cycle ends on the calling thread.
  if (!started) {
    app_log(app, "transcribe: ERROR " + started.error());
    (void)app.emit("error", "Transcription error: " + started.error());
    finish_cycle(app);
  }
}
