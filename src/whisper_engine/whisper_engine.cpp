#include "whisper_engine/whisper_engine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/resample.h"
#include "util/utf8.h"
#include "whisper_engine/model_file.h"
#include "whisper_engine/recognition.h"

#ifdef QV_STATIC_LIBGOMP
// GCC's OpenMP runtime, linked into the program (see FetchWhisper.cmake):
// the number of rounds a thread that waits for the others spins before it
// sleeps, read at the start of every wait. Its own default (300000 rounds,
// milliseconds) comes from the environment when the program starts.
extern "C" unsigned long long gomp_spin_count_var;
#endif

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

// How long the OpenMP runtime's threads spin, waiting for each other at the
// end of every step of a recognition, before they sleep.
void set_spin_rounds(int rounds) {
#ifdef QV_STATIC_LIBGOMP
  static const bool environment_says =
      std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr;
  if (!environment_says) __atomic_store_n(&gomp_spin_count_var, rounds, __ATOMIC_RELAXED);
#else
  (void)rounds;
#endif
}

// Tasks that the system is running or ready to run right now, this thread
// among them (the fourth field of /proc/loadavg: "running/all"); 0 when it
// cannot be read.
long runnable_tasks() {
  std::FILE* file = std::fopen("/proc/loadavg", "re");
  if (file == nullptr) return 0;
  long running = 0;
  if (std::fscanf(file, "%*f %*f %*f %ld/", &running) != 1) running = 0;
  std::fclose(file);
  return running;
}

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

// A thread that arrives early at the end of a step spins a moment before it
// sleeps, as long as every thread has a processor to itself: then the others
// arrive within a fraction of a millisecond, and a wake-up at almost every
// step would make a take half as long again. 10000 rounds are about 0.2 ms
// on an 8-core AMD EPYC. When other work keeps processors busy, some of the
// threads wait for a turn at every step, and a spinning thread only takes
// the processor from them: beside a busy loop per processor the runtime's
// default spin made a take of a few seconds run for over a minute, and even
// 10000 rounds made it slower than one thread when the loops ran in another
// session. Then threads sleep at once.
int spin_rounds(long idle, int threads) { return idle >= threads ? 10000 : 0; }

long idle_processors() {
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return -1;
  long elsewhere = -1;
  for (int look = 0; look < 5; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long running = runnable_tasks();
    if (running < 1) return -1;
    if (elsewhere < 0 || running - 1 < elsewhere) elsewhere = running - 1;
  }
  return std::max(0L, CPU_COUNT(&usable) - elsewhere);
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
  const int threads = thread_count(processors);
  const whisper_full_params params = recognition_params(
      calls, engine, language && engine.is_multilingual ? language->c_str() : nullptr, threads);
  if (threads > 1) {
    const long idle = calls.idle_processors ? calls.idle_processors() : idle_processors();
    set_spin_rounds(spin_rounds(idle, threads));
  }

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
