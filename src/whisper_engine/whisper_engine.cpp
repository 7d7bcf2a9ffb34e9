#include "whisper_engine/whisper_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "audio/resample.h"
#include "util/utf8.h"
#include "whisper_engine/model_file.h"
#include "whisper_engine/recognition.h"

namespace whisper_engine {
namespace {

std::string null_byte_error(std::size_t index) {
  return "A null byte was detected in a user-provided string. Index: " + std::to_string(index);
}

// whisper.cpp and ggml report every step of their work on standard error;
// none of it is meant for the user, and errors reach the callers as texts.
void keep_whisper_quiet() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

constexpr const char* kLoadFailed = "Failed to load model: ";

// The text of the exception being handled, for an error that whisper.cpp
// threw instead of returning.
std::string thrown_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("whisper.cpp failed: ") + e.what();
  } catch (...) {
    return "whisper.cpp failed with an unknown error";
  }
}

whisper_context_params context_params() {
  whisper_context_params params{};
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 1024 * 1024 * 128;
  return params;
}

long sysconf_processors() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

// The first model load sets KMP_BLOCKTIME to 200 in the environment, from
// whisper.cpp's CPU backend, unless it is set already. That load runs on a
// worker thread while the main thread reads the environment (GLib does for
// every message it logs), and setenv moves the environment's array away from
// under the reader, which then follows a freed pointer. The same value is set
// here, before any thread starts, so that the backend finds it and leaves the
// environment alone; an environment's own value is kept.
__attribute__((constructor(101))) void set_the_backends_variable_before_threads() {
  ::setenv("KMP_BLOCKTIME", "200", 0);
}

#ifdef QV_STATIC_LIBGOMP
// whisper.cpp's threads meet at the end of every step of a recognition. By
// default the OpenMP runtime lets a thread that arrives early spin 300000
// rounds (milliseconds) before it sleeps: beside other busy programs those
// spinning threads take the processors from the ones still working, and a
// take of a few seconds ran for over a minute. Sleeping at once costs a
// wake-up at almost every step instead, a take a sixth longer on an idle
// machine. 1000 rounds (about 20 microseconds on an 8-core AMD EPYC) cover
// the usual wait on an idle machine and are too short to matter on a busy
// one; 10000 already made a take slower than one thread beside a busy loop
// per processor in another session.
//
// The runtime reads this from the environment once, in its own constructor,
// so it is set here, in a constructor that runs before every one of default
// priority (the runtime is linked into the program, see FetchWhisper.cmake).
// An environment that already says how OpenMP threads wait is left as it is.
__attribute__((constructor(101))) void spin_briefly_then_sleep() {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
    ::setenv("GOMP_SPINCOUNT", "1000", 0);
  }
}
#endif

// whisper_full_with_state returns -7 when it cannot make the decoder's
// cache, after it has freed the state itself: freeing it again would be a
// double free.
constexpr int kStateAlreadyFreed = -7;

std::string full_error(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
  }
}

// The segment texts of a finished recognition, joined as they are.
util::Result<std::string> joined_segments(const RecognitionCalls& calls, whisper_state* state) {
  std::string text;
  for (int i = 0; i < calls.n_segments(state); ++i) {
    const char* segment = calls.segment_text(state, i);
    if (segment == nullptr) return util::err("Whisper returned a null pointer.");
    const std::string_view view(segment);
    const auto check = util::check_utf8(view);
    if (check.valid_up_to != view.size()) {
      std::string message = "Invalid UTF-8 detected in a string from Whisper. Index: " + std::to_string(check.valid_up_to);
      if (check.error_len != 0) message += ", Length: " + std::to_string(check.error_len);
      return util::err(message + ".");
    }
    text += view;
  }
  return text;
}

util::Result<std::string> recognise(const RecognitionCalls& calls, const WhisperEngine& engine,
                                    std::span<const float> samples, const std::optional<std::string>& language);

}  // namespace

util::Result<WhisperEngine> WhisperEngine::load(std::string_view path) { return load_with(LoadCalls{}, path); }

util::Result<WhisperEngine> load_with(const LoadCalls& calls, std::string_view path) {
  if (const auto nul = path.find('\0'); nul != std::string_view::npos) {
    return util::err(kLoadFailed + null_byte_error(nul));
  }
  try {
    keep_whisper_quiet();
    const std::string file(path);
    // A file that is not a model at all is whisper.cpp's to refuse. One that
    // looks like a model but is not a whole one would load as an empty model
    // or be read past its checks: refuse it with the reason.
    if (begins_with_model_magic(file)) {
      if (auto layout = check_model_file(file); !layout) return util::err(kLoadFailed + layout.error());
    }
    whisper_context* context = calls.init_from_file(file.c_str(), context_params());
    if (context == nullptr) return util::err(kLoadFailed + std::string("Failed to create a new whisper context."));
    WhisperEngine engine;
    engine.context = std::shared_ptr<whisper_context>(context, whisper_free);
    engine.is_multilingual = whisper_is_multilingual(context) != 0;
    return engine;
  } catch (...) {
    return util::err(kLoadFailed + thrown_error());
  }
}

util::Result<std::string> WhisperEngine::transcribe(std::span<const float> samples,
                                                    const std::optional<std::string>& language) const {
  return transcribe_with(RecognitionCalls{}, *this, samples, language);
}

int thread_count(long online_processors) {
  if (online_processors >= 2) return static_cast<int>(std::min(online_processors - 1, 8L));
  if (online_processors == 1) return 1;
  return 3;
}

whisper_full_params recognition_params(const RecognitionCalls& calls, const WhisperEngine& engine,
                                       const char* language, int threads) {
  whisper_full_params params = calls.default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = engine.is_multilingual ? language : "en";
  params.translate = false;
  params.no_context = true;
  params.n_threads = threads;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.no_timestamps = true;
  return params;
}

util::Result<std::string> transcribe_with(const RecognitionCalls& calls, const WhisperEngine& engine,
                                          std::span<const float> samples,
                                          const std::optional<std::string>& language) {
  // The settings file can hold a code that whisper.cpp cannot be handed; the
  // take fails with a text that says so. An English-only model never reads it.
  if (engine.is_multilingual && language) {
    if (const auto nul = language->find('\0'); nul != std::string::npos) return util::err(null_byte_error(nul));
  }

  // whisper.cpp throws on some inputs it does not expect (an out-of-range
  // lookup, a failed allocation): the take fails with what it said, and the
  // state is freed on the way out.
  try {
    return recognise(calls, engine, samples, language);
  } catch (...) {
    return util::err(thrown_error());
  }
}

namespace {

util::Result<std::string> recognise(const RecognitionCalls& calls, const WhisperEngine& engine,
                                    std::span<const float> samples, const std::optional<std::string>& language) {
  // This recognition's own reference: the model stays loaded until it ends,
  // even when the engine it came from is dropped meanwhile.
  const std::shared_ptr<whisper_context> context = engine.context;

  whisper_state* state = calls.init_state(context.get());
  if (state == nullptr) return util::err("Failed to create a new whisper context.");
  std::unique_ptr<whisper_state, void (*)(whisper_state*)> owned_state(state, calls.free_state);

  const long processors = calls.online_processors ? calls.online_processors() : sysconf_processors();
  const whisper_full_params params = recognition_params(
      calls, engine, language && engine.is_multilingual ? language->c_str() : nullptr, thread_count(processors));

  // whisper.cpp gets finite samples within -1…1 only (see
  // audio::clean_sample), and takes shorter than a second with silence added
  // at the end. A take that needs neither is passed as it is.
  std::vector<float> prepared;
  if (samples.size() < static_cast<std::size_t>(kSampleRate) || !audio::samples_clean(samples)) {
    prepared.assign(samples.begin(), samples.end());
    audio::clean_samples(prepared);
    if (prepared.size() < static_cast<std::size_t>(kSampleRate)) prepared.resize(kSampleRate, 0.0f);
    samples = prepared;
  }

  const int code = calls.full(context.get(), state, params, samples.data(), static_cast<int>(samples.size()));
  if (code == kStateAlreadyFreed) owned_state.release();
  if (code != 0) return util::err(full_error(code));

  auto text = joined_segments(calls, state);
  if (!text) return text;
  return std::string(util::trim_white_space(*text));
}

}  // namespace

}  // namespace whisper_engine
