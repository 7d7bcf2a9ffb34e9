/*
 * Tests the whisper engine's loading and recognition in two ways. One uses a small generated model
 * through the real whisper.cpp calls. The other swaps the entries of the RecognitionCalls and
 * LoadCalls tables for lambdas. Those lambdas read one global Script for their answers and record
 * into it the parameters, language, samples and state counts whisper.cpp would have seen. Death
 * tests re-run this program in a fresh process to check that loading and recognising leave the
 * environment as it was, and what the OpenMP runtime settles on. Captureless lambdas reach their
 * data through file-level globals.
 */
#include "whisper_engine/whisper_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_shell.h"
#include "fakes/test_models.h"
#include "testmodel.h"
#include "whisper_engine/model_file.h"
#include "whisper_engine/recognition.h"

// Declared so the death-test child can walk the process environment array itself and compare the
// array's address before and after.
extern char** environ;

namespace {

using whisper_engine::RecognitionCalls;
using whisper_engine::WhisperEngine;

// Three seconds of a quiet, uneven signal.
std::vector<float> take(std::size_t n = 48000) {
  std::vector<float> samples(n);
  // (i * 7919) % 101 yields 0…100, so every sample lies between -0.05 and about 0.049; for i = 1
  // that is 41, giving about -0.0094.
  for (std::size_t i = 0; i < n; ++i) samples[i] = 0.1f * static_cast<float>((i * 7919) % 101) / 101.0f - 0.05f;
  return samples;
}

// The real calls on one thread, so that parallel test runs do not fight
// over the processors.
RecognitionCalls one_thread() {
  RecognitionCalls calls;
  // Two processors online gives one recognition thread, as the case {2, 1} in
  // ThreadsFollowTheProcessorsOnline shows.
  calls.online_processors = [] { return 2L; };
  return calls;
}

WhisperEngine load(bool multilingual) {
  auto engine = WhisperEngine::load(fakes::small_model(multilingual).string());
  // EXPECT rather than ASSERT because this helper returns a value; the load error text is printed
  // with the failure.
  EXPECT_TRUE(engine.ok()) << engine.error();
  return std::move(engine).value();
}

// --- with a generated model ---------------------------------------------

TEST(WhisperEngineModel, LoadsBothKindsAndSaysTheSameTextEveryRun) {
  for (bool multilingual : {false, true}) {
    SCOPED_TRACE(multilingual ? "multilingual" : "English-only");
    const WhisperEngine engine = load(multilingual);
    EXPECT_EQ(engine.is_multilingual, multilingual);
    // Two runs on the same engine check that recognition is repeatable and that an engine serves
    // consecutive takes.
    for (int run = 0; run < 2; ++run) {
      auto text = whisper_engine::transcribe_with(one_thread(), engine, take(), std::nullopt);
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(*text, fakes::kSmallModelText);
    }
  }
}

TEST(WhisperEngineModel, RunsWithAnyLanguageAndAShortTake) {
  const WhisperEngine english = load(false);
  const WhisperEngine multilingual = load(true);
  struct Case {
    const WhisperEngine* engine;
    std::optional<std::string> language;
  };
  // The English-only engine succeeds even with a code that has a NUL byte, because an English-only
  // model always runs with "en" and the asked code is not used. 8000 samples is shorter than the
  // one-second padding length.
  for (const Case& c : {Case{&english, "es"}, Case{&english, std::string("e\0s", 3)}, Case{&multilingual, "es"},
                        Case{&multilingual, "en"}, Case{&multilingual, std::nullopt}}) {
    auto text = whisper_engine::transcribe_with(one_thread(), *c.engine, take(8000), c.language);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, fakes::kSmallModelText);
  }
}

// Samples that are not finite, or far outside -1…1 (a float microphone that
// delivers NaN or infinities), reach whisper.cpp as silence and clipped
// values: the take is recognised as its clean twin is.
TEST(WhisperEngineModel, NonFiniteSamplesAreRecognisedAsTheirCleanTake) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> sine(32000);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  std::vector<float> sprinkled = sine;
  std::vector<float> sprinkled_clean = sine;
  for (std::size_t i = 0; i < sprinkled.size(); i += 97) {
    // i % 3 picks the bad value: i = 0 gives NaN, i = 97 gives +inf, i = 194 gives -inf; the clean
    // twin holds 0 at each of these.
    sprinkled[i] = i % 3 == 0 ? kNaN : i % 3 == 1 ? kInf : -kInf;
    sprinkled_clean[i] = 0.0f;
  }
  struct Case {
    const char* name;
    std::vector<float> take, clean;
  };
  // Non-finite samples map to 0 and finite ones beyond the range clip to ±1, so 1e30 becomes 1.0
  // while +inf becomes 0.
  const Case cases[] = {
      {"NaN and infinities sprinkled in a sine", sprinkled, sprinkled_clean},
      {"all infinite", std::vector<float>(32000, kInf), std::vector<float>(32000, 0.0f)},
      {"all NaN", std::vector<float>(32000, kNaN), std::vector<float>(32000, 0.0f)},
      {"all 1e30", std::vector<float>(32000, 1e30f), std::vector<float>(32000, 1.0f)},
  };
  const WhisperEngine engine = load(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text comes from the same engine on the clean twin, so the test does not depend
    // on what the model says for a sine.
    auto expected = whisper_engine::transcribe_with(one_thread(), engine, c.clean, std::nullopt);
    ASSERT_TRUE(expected.ok()) << expected.error();
    auto text = whisper_engine::transcribe_with(one_thread(), engine, c.take, std::nullopt);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, *expected);
  }
}

TEST(WhisperEngineModel, TranscribeUsesTheRealCallsAndWhisperStaysQuiet) {
  // Capturing spans both a successful take and a failed load, so output from whisper.cpp on either
  // path would show up in said.
  testing::internal::CaptureStderr();
  // transcribe, not transcribe_with, so the engine's own real calls run here.
  auto text = load(false).transcribe(take(), "en");
  auto missing = WhisperEngine::load("/nonexistent/ggml-tiny.bin");
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, fakes::kSmallModelText);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(said, "");
}

TEST(WhisperEngineModel, FilesThatAreNotModelsFailToLoad) {
  fakes::TempDir dir;
  const auto page = dir.path() / "ggml-base.en.bin";
  // A file named like a model but holding an HTML page, to show the file's contents decide, not
  // its name.
  fakes::write_file(page, "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head><body>Not Found</body></html>\n");
  const auto empty = dir.path() / "empty.bin";
  fakes::write_file(empty, "");

  const std::string not_a_model = "Failed to load model: Failed to create a new whisper context.";
  struct Case {
    std::string path;
    std::string error;
  };
  // All three unreadable files give the same message. The path with a NUL byte at index 5 is
  // rejected before whisper.cpp sees it. Its length of 15 keeps the bytes after the NUL.
  for (const Case& c : {Case{page.string(), not_a_model}, Case{empty.string(), not_a_model},
                        Case{(dir.path() / "missing.bin").string(), not_a_model},
                        Case{std::string("/tmp/\0model.bin", 15),
                             "Failed to load model: A null byte was detected in a user-provided string. Index: 5"}}) {
    auto engine = WhisperEngine::load(c.path);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error(), c.error);
  }
}

// A file with a model's header and vocabulary but no tensors loads in
// whisper.cpp as an empty model whose first take throws; files cut off inside
// or after a tensor, or with a tensor header whisper.cpp would read past its
// arrays, are no models either. Each fails at load with its reason.
TEST(WhisperEngineModel, FilesThatAreNotWholeModelsFailToLoadWithTheReason) {
  testmodel::Spec header_only;
  header_only.weights = false;
  // head is a model file built without weights; whole must begin with exactly these bytes, so any
  // cut past head.size() falls in tensor data.
  const std::string head = fakes::read_file(testmodel::ensure(header_only, testmodel::build_dir(), "no-weights"));
  const std::string whole = fakes::read_file(fakes::small_model());
  ASSERT_EQ(whole.compare(0, head.size(), head), 0);

  // A tensor header of `dims` sizes of 1, for the name "x", F32, without data.
  const auto tensor_header = [](std::int32_t dims) {
    // Three int32 come first: the dimension count, the name length 1 and type 0. Then come dims
    // sizes of 1, then the one-byte name.
    std::string out;
    // Appends the value's bytes in host order.
    const auto put = [&out](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(dims);
    put(1);
    put(0);
    for (std::int32_t i = 0; i < dims; ++i) put(1);
    return out + "x";
  };

  fakes::TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // A trailing byte after the last tensor is read as the start of another tensor header. Cutting 3
  // bytes from head leaves the last vocabulary entry short.
  const Case cases[] = {
      {"header and vocabulary only", head, "the model file holds no weights: it ends after the vocabulary"},
      {"cut off inside the first tensor", whole.substr(0, head.size() + 100),
       "the model file ends inside tensor 'encoder.positional_embedding'"},
      {"cut off half-way", whole.substr(0, whole.size() / 2), "the model file ends inside tensor "},
      {"a byte too many", whole + "x", "the model file ends inside the header of tensor "},
      {"a tensor of five dimensions", head + tensor_header(5), "the model file has an invalid header for tensor 1"},
      {"cut off inside the vocabulary", head.substr(0, head.size() - 3), "the model file ends inside its vocabulary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.path() / "ggml-small.en.bin";
    fakes::write_file(path, c.bytes);
    auto engine = WhisperEngine::load(path.string());
    ASSERT_FALSE(engine.ok());
    // Matched as a prefix, since the case cut off half-way does not fix which tensor's name
    // follows.
    EXPECT_THAT(engine.error(), testing::StartsWith("Failed to load model: " + c.error));
  }
}

// whisper.cpp looks the blank token up by its text and throws when the
// vocabulary has none: such a model loads, and each take fails instead of
// ending the process.
TEST(WhisperEngineModel, WhatWhisperThrowsDuringATakeBecomesItsError) {
  std::string bytes = fakes::read_file(fakes::small_model());
  // The vocabulary follows the magic, the header and the 80 x 201 mel filters.
  std::size_t at = 4 + 11 * 4 + 8 + 80 * 201 * 4 + 4;
  // Each vocabulary entry is a uint32 length followed by that many bytes, so skipping 220 entries
  // lands on token 220.
  for (int id = 0; id < 220; ++id) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, sizeof length);
    at += sizeof length + length;
  }
  ASSERT_EQ(bytes.substr(at, 5), std::string("\x01\0\0\0 ", 5));  // token 220 is the blank
  // Replacing the one text byte keeps the length intact, so the file still parses but no token's
  // text is the blank.
  bytes[at + 4] = '_';
  fakes::TempDir dir;
  const auto path = dir.path() / "ggml-small.en.bin";
  fakes::write_file(path, bytes);

  auto engine = WhisperEngine::load(path.string());
  ASSERT_TRUE(engine.ok()) << engine.error();
  // The same error on the second take shows the engine stays usable after whisper.cpp throws.
  for (int take_number = 0; take_number < 2; ++take_number) {
    auto text = whisper_engine::transcribe_with(one_thread(), *engine, take(), std::nullopt);
    ASSERT_FALSE(text.ok()) << *text;
    EXPECT_EQ(text.error(), "whisper.cpp failed: map::at");
  }
}

// --- with scripted whisper.cpp calls -------------------------------------

whisper_context_params loaded_with{};
// Written by the captureless lambda below, which cannot capture locals.
int loads = 0;

TEST(WhisperEngineLoad, ModelsAreLoadedWithTheFixedContextParameters) {
  whisper_engine::LoadCalls calls;
  calls.init_from_file = [](const char* path, whisper_context_params params) {
    ++loads;
    loaded_with = params;
    // Forwards to the real whisper.cpp loader so the load still succeeds and its parameters can be
    // checked.
    return whisper_init_from_file_with_params_no_state(path, params);
  };
  auto engine = whisper_engine::load_with(calls, fakes::small_model().string());
  ASSERT_TRUE(engine.ok()) << engine.error();
  ASSERT_EQ(loads, 1);
  EXPECT_TRUE(loaded_with.use_gpu);
  EXPECT_FALSE(loaded_with.flash_attn);
  EXPECT_EQ(loaded_with.gpu_device, 0);
  EXPECT_FALSE(loaded_with.dtw_token_timestamps);
  EXPECT_EQ(loaded_with.dtw_aheads_preset, WHISPER_AHEADS_NONE);
  EXPECT_EQ(loaded_with.dtw_n_top, -1);
  EXPECT_EQ(loaded_with.dtw_aheads.n_heads, 0u);
  EXPECT_EQ(loaded_with.dtw_aheads.heads, nullptr);
  // 134217728 is 128 × 1024 × 1024.
  EXPECT_EQ(loaded_with.dtw_mem_size, 134217728u);
}

TEST(WhisperEngineLoad, WhatWhisperThrowsBecomesTheLoadError) {
  whisper_engine::LoadCalls calls;
  calls.init_from_file = [](const char*, whisper_context_params) -> whisper_context* {
    // The exception's what() text ends up after "Failed to load model: whisper.cpp failed: ".
    throw std::length_error("vector::_M_default_append");
  };
  auto engine = whisper_engine::load_with(calls, fakes::small_model().string());
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error(), "Failed to load model: whisper.cpp failed: vector::_M_default_append");
}

// A model load and a recognition run on worker threads while the main
// thread reads the environment (GLib does for every message it logs): they
// must leave it as it is, since setenv moves the environment's array away
// from under a reader. A fresh process (the death test's re-run of this
// program), started with and without its own KMP_BLOCKTIME, which
// whisper.cpp's CPU backend sets when nothing has, loads a model, runs a
// recognition and compares the environment with what it was before.
TEST(WhisperEngineThreads, LoadingAndRecognisingLeaveTheEnvironmentAlone) {
  struct Case {
    const char* value;  // none: the environment does not set it
    const char* seen;
  };
  // seen is what the child reads after recognising: "200" when the parent left the variable unset,
  // otherwise the parent's own value.
  const Case cases[] = {{nullptr, "200"}, {"50", "50"}};
  // The re-run goes through this body again, with the case's environment as
  // it was started with it: it must not set it again.
  constexpr const char* kInChild = "QV_TEST_ENVIRONMENT_FROM_PARENT";
  // True only in the re-run, because the parent exported the marker before starting it.
  const bool in_child = std::getenv(kInChild) != nullptr;
  // The threadsafe style re-executes the test binary, so the child starts as a fresh process with
  // the parent's environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("KMP_BLOCKTIME=") + c.value : "KMP_BLOCKTIME not set");
    std::optional<fakes::ScopedEnv> variable;
    std::optional<fakes::ScopedEnv> marker;
    // In the child the optionals stay empty, so its environment stays exactly as it was started.
    if (!in_child) {
      variable.emplace("KMP_BLOCKTIME", c.value);
      marker.emplace(kInChild, "1");
    }
    // Exit code 2 means a wrong text and 3 a changed environment; on success the printed line must
    // match seen.
    EXPECT_EXIT(
        {
          auto entries = [] {
            std::vector<std::string> all;
            // Entries are copied as strings so the comparison is by content, while array
            // separately catches a moved environment array.
            for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
            return all;
          };
          char** const array = environ;
          const std::vector<std::string> before = entries();
          RecognitionCalls calls;
          calls.online_processors = [] { return 3L; };
          auto text = whisper_engine::transcribe_with(calls, load(false), take(), std::nullopt);
          if (!text || *text != fakes::kSmallModelText) std::_Exit(2);
          if (environ != array || entries() != before) std::_Exit(3);
          const char* value = std::getenv("KMP_BLOCKTIME");
          std::fprintf(stderr, "KMP_BLOCKTIME '%s'\n", value ? value : "");
          std::fflush(stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), std::string("KMP_BLOCKTIME '") + c.seen + "'\n");
  }
}

#ifdef QV_STATIC_LIBGOMP
// Only built when libgomp is linked statically, so its report can be called directly.
extern "C" void omp_display_env(int verbose);  // libgomp's report of its settings

// whisper.cpp's threads wait for each other at every step of a recognition.
// The OpenMP runtime reads how they wait once, when the process starts: a
// fresh process (the death test's re-run of this program) with the given
// environment runs one recognition on two threads and prints the runtime's
// settings, among them how many rounds a waiting thread spins before it
// sleeps (the runtime's own default is 300000, milliseconds long).
TEST(WhisperEngineThreads, SpinBrieflyThenSleepUnlessTheEnvironmentSaysHow) {
  struct Case {
    const char* variable;  // none: the environment says nothing about waiting
    const char* value;
    const char* spin_count;
  };
  // Nothing set gives a spin count of 1000; OMP_WAIT_POLICY=active gives 30000000000; an explicit
  // GOMP_SPINCOUNT is kept as given.
  const Case cases[] = {
      {nullptr, nullptr, "1000"},
      {"OMP_WAIT_POLICY", "active", "30000000000"},
      {"GOMP_SPINCOUNT", "300000", "300000"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable ? std::string(c.variable) + "=" + c.value : "nothing set");
    // Both variables are cleared first so only the case's variable reaches the child; setenv in
    // the parent is inherited by the re-run.
    const fakes::ScopedEnv policy("OMP_WAIT_POLICY", nullptr);
    const fakes::ScopedEnv spin_count("GOMP_SPINCOUNT", nullptr);
    if (c.variable) ::setenv(c.variable, c.value, 1);
    // omp_display_env writes its settings to stderr, and the GOMP_SPINCOUNT line is matched there.
    EXPECT_EXIT(
        {
          RecognitionCalls calls;
          calls.online_processors = [] { return 3L; };
          auto text = whisper_engine::transcribe_with(calls, load(false), take(), std::nullopt);
          if (!text || *text != fakes::kSmallModelText) std::_Exit(2);
          omp_display_env(1);
          std::fflush(stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), std::string("GOMP_SPINCOUNT = '") + c.spin_count + "'\n");
  }
}
#endif

// A recognition keeps the model alive when the slot that held the engine is
// emptied meanwhile, and the model goes with the recognition's reference.
std::optional<WhisperEngine> slot;
// Globals because the full lambda below is captureless.
std::weak_ptr<whisper_context> watched;
bool alive_during_recognition = false;

TEST(WhisperEngineModel, RecognitionHoldsItsOwnReferenceToTheModel) {
  // slot holds the engine whose context watched observes, with no other named copy.
  slot = load(false);
  watched = slot->context;
  RecognitionCalls calls = one_thread();
  calls.full = [](whisper_context* ctx, whisper_state* state, whisper_full_params params, const float* samples,
                  int n) {
    // Emptying slot inside full leaves the recognition's own reference as the only thing keeping
    // the context alive.
    slot.reset();
    alive_during_recognition = !watched.expired();
    return whisper_full_with_state(ctx, state, params, samples, n);
  };
  // *slot refers into the optional that is reset mid-call, which works only because
  // transcribe_with holds its own reference.
  auto text = whisper_engine::transcribe_with(calls, *slot, take(), std::nullopt);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, fakes::kSmallModelText);
  EXPECT_TRUE(alive_during_recognition);
  // Once the recognition returns, its reference is gone and the context is freed.
  EXPECT_TRUE(watched.expired());
}

// What the scripted whisper.cpp answers, and what it was asked.
struct Script {
  // Fields up to processors are answers set by a test; the fields after them record what the
  // scripted calls saw.
  bool no_state = false;
  const char* throw_in = "";  // "init_state", "full" or "segment_text": that call throws
  int result = 0;
  // A nullopt entry makes segment_text return a null pointer.
  std::vector<std::optional<std::string>> segments;
  // Four processors give three threads.
  long processors = 4;

  int states_made = 0;
  int states_freed = 0;
  int runs = 0;
  whisper_full_params params{};
  std::optional<std::string> language;  // as whisper.cpp saw it; none for a null pointer
  std::vector<float> samples;
};
Script script;
// A distinct non-null address, never dereferenced, used only to check that the same state comes
// back.
whisper_state* const kState = reinterpret_cast<whisper_state*>(&script);

RecognitionCalls scripted() {
  RecognitionCalls calls;
  calls.init_state = [](whisper_context*) -> whisper_state* {
    // The throw comes before the count, so a failed init_state leaves states_made at 0.
    if (std::string(script.throw_in) == "init_state") throw std::bad_alloc();
    if (script.no_state) return nullptr;
    ++script.states_made;
    return kState;
  };
  calls.full = [](whisper_context*, whisper_state* state, whisper_full_params params, const float* samples, int n) {
    EXPECT_EQ(state, kState);
    // runs counts the call even when it then throws; params, language and samples are recorded
    // only on a call that does not throw.
    ++script.runs;
    if (std::string(script.throw_in) == "full") throw std::out_of_range("map::at");
    script.params = params;
    script.language = params.language ? std::optional<std::string>(params.language) : std::nullopt;
    script.samples.assign(samples, samples + n);
    return script.result;
  };
  calls.n_segments = [](whisper_state*) { return static_cast<int>(script.segments.size()); };
  calls.segment_text = [](whisper_state*, int i) -> const char* {
    if (std::string(script.throw_in) == "segment_text") throw std::runtime_error("bad segment");
    // at() makes an index past the scripted segments throw instead of reading beyond them.
    const auto& text = script.segments.at(static_cast<std::size_t>(i));
    return text ? text->c_str() : nullptr;
  };
  calls.free_state = [](whisper_state* state) {
    EXPECT_EQ(state, kState);
    ++script.states_freed;
  };
  calls.online_processors = [] { return script.processors; };
  return calls;
}

class WhisperEngineScripted : public ::testing::Test {
 protected:
  // Resets the shared Script; tests that loop over cases reset it again for each case.
  void SetUp() override { script = Script{}; }

  // An engine around a stand-in context that nothing frees.
  static WhisperEngine engine(bool multilingual) {
    // A static int gives an address that outlives every engine, and the no-op deleter means
    // nothing is freed.
    static int context;
    return WhisperEngine{std::shared_ptr<whisper_context>(reinterpret_cast<whisper_context*>(&context),
                                                         [](whisper_context*) {}),
                         multilingual};
  }

  static util::Result<std::string> run(bool multilingual = false, std::vector<float> samples = take(),
                                       const std::optional<std::string>& language = std::nullopt) {
    return whisper_engine::transcribe_with(scripted(), engine(multilingual), samples, language);
  }

  // Every road through a recognition that got a state frees it once.
  static void expect_state_freed() {
    EXPECT_EQ(script.states_made, 1);
    EXPECT_EQ(script.states_freed, 1);
  }
};

TEST_F(WhisperEngineScripted, LanguageFollowsTheModelKind) {
  struct Case {
    bool multilingual;
    std::optional<std::string> asked;
    std::optional<std::string> runs_with;
  };
  // An English-only model always runs with "en". A multilingual one passes the asked code through,
  // or a null pointer when none is asked.
  const Case cases[] = {
      {false, "es", "en"},
      {false, std::nullopt, "en"},
      {false, std::string("e\0s", 3), "en"},
      {true, "es", "es"},
      {true, "en", "en"},
      {true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.multilingual ? "multilingual, " : "English-only, ") + c.asked.value_or("none"));
    script = Script{};
    auto text = run(c.multilingual, take(), c.asked);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(script.language, c.runs_with);
    expect_state_freed();
  }
}

TEST_F(WhisperEngineScripted, LanguageCodeWithANulByteFailsTheTakeBeforeAnyWork) {
  // The NUL sits at index 1 of "e\0s". The same code on an English-only engine succeeds (see
  // LanguageFollowsTheModelKind) because it is never passed on.
  auto text = run(true, take(), std::string("e\0s", 3));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "A null byte was detected in a user-provided string. Index: 1");
  EXPECT_EQ(script.states_made, 0);
  EXPECT_EQ(script.runs, 0);
}

TEST_F(WhisperEngineScripted, ThreadsFollowTheProcessorsOnline) {
  // Threads are the processors online minus one, at least 1 and at most 8: 9 gives 8, 16 gives 8,
  // 4 gives 3. A count of 0 or below gives 3.
  const std::pair<long, int> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {9, 8}, {16, 8}, {0, 3}, {-1, 3}};
  for (const auto& [processors, threads] : cases) {
    SCOPED_TRACE(processors);
    script = Script{};
    script.processors = processors;
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(script.params.n_threads, threads);
  }
}

TEST_F(WhisperEngineScripted, RecognitionParametersAreTheFixedOnes) {
  ASSERT_TRUE(run().ok());
  // The greedy defaults are the reference for every parameter the engine leaves alone.
  const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  const whisper_full_params& p = script.params;
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, 1);
  EXPECT_FALSE(p.translate);
  EXPECT_TRUE(p.no_context);
  EXPECT_TRUE(p.no_timestamps);
  EXPECT_FALSE(p.print_special);
  EXPECT_FALSE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  // The rest keeps whisper.cpp's defaults.
  EXPECT_EQ(p.print_timestamps, defaults.print_timestamps);
  EXPECT_EQ(p.initial_prompt, nullptr);
  EXPECT_EQ(p.prompt_tokens, nullptr);
  EXPECT_EQ(p.new_segment_callback, nullptr);
  EXPECT_EQ(p.grammar_rules, nullptr);
  EXPECT_FALSE(p.vad);
  EXPECT_EQ(p.temperature, defaults.temperature);
  EXPECT_EQ(p.temperature_inc, defaults.temperature_inc);
  EXPECT_EQ(p.suppress_blank, defaults.suppress_blank);
  EXPECT_EQ(p.offset_ms, defaults.offset_ms);
  EXPECT_EQ(p.duration_ms, defaults.duration_ms);
  EXPECT_EQ(p.audio_ctx, defaults.audio_ctx);
}

TEST_F(WhisperEngineScripted, ShortTakesArePaddedWithSilenceToOneSecond) {
  struct Case {
    std::size_t samples;
    std::size_t passed;
  };
  // Takes under 16000 samples are padded to 16000, so an empty take becomes 16000 zeros; longer
  // takes pass unchanged.
  for (const Case& c : {Case{0, 16000}, Case{8000, 16000}, Case{15999, 16000}, Case{16000, 16000},
                        Case{48000, 48000}}) {
    SCOPED_TRACE(c.samples);
    script = Script{};
    const std::vector<float> samples = take(c.samples);
    ASSERT_TRUE(run(false, samples).ok());
    ASSERT_EQ(script.samples.size(), c.passed);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), script.samples.begin()));
    // Everything past the original samples must be silence.
    EXPECT_TRUE(std::all_of(script.samples.begin() + static_cast<std::ptrdiff_t>(c.samples), script.samples.end(),
                            [](float s) { return s == 0.0f; }));
  }
}

TEST_F(WhisperEngineScripted, WhisperIsGivenFiniteSamplesWithinOne) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // NaN and ±inf become 0; finite values beyond ±1, including 1.0000001, are clipped to ±1; values
  // inside pass unchanged.
  const std::vector<float> dirty = {kNaN, kInf, -kInf, 1e30f, -2.0f, 1.0000001f, 1.0f, -1.0f, 0.25f, -0.0f};
  const std::vector<float> clean = {0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f, 0.25f, -0.0f};
  // A short take (padded) and a long one (passed without padding).
  for (const std::size_t length : {std::size_t{10}, std::size_t{20000}}) {
    SCOPED_TRACE(length);
    script = Script{};
    std::vector<float> samples = take(length);
    // The dirty values replace the last ten samples, so a length of 10 makes the whole take dirty
    // before padding.
    std::copy(dirty.begin(), dirty.end(), samples.end() - 10);
    ASSERT_TRUE(run(false, samples).ok());
    ASSERT_EQ(script.samples.size(), std::max<std::size_t>(length, 16000));
    EXPECT_TRUE(std::equal(samples.begin(), samples.end() - 10, script.samples.begin()));
    EXPECT_EQ(std::vector<float>(script.samples.begin() + static_cast<std::ptrdiff_t>(length) - 10,
                                 script.samples.begin() + static_cast<std::ptrdiff_t>(length)),
              clean);
    EXPECT_TRUE(std::all_of(script.samples.begin() + static_cast<std::ptrdiff_t>(length), script.samples.end(),
                            [](float s) { return s == 0.0f; }));
  }
}

TEST_F(WhisperEngineScripted, SegmentsAreJoinedAsTheyAreAndTrimmed) {
  struct Case {
    std::vector<std::optional<std::string>> segments;
    std::string text;
  };
  // Segments are concatenated with no separator, as "Hel" + "lo" shows, and only the ends of the
  // joined text are trimmed.
  const Case cases[] = {
      {{" Hello.", " How are you?"}, "Hello. How are you?"},
      {{"   ", " "}, ""},
      {{}, ""},
      {{"Hel", "lo", " there"}, "Hello there"},
      {{"\xE3\x80\x80\xC2\xA0\tGr\xC3\xBC\xC3\x9F dich\xE2\x80\xA8", "\n\xC2\x85"}, "Gr\xC3\xBC\xC3\x9F dich"},
      {{"\xE2\x80\x8Bzero width\xE2\x80\x8B"}, "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // U+200B is no white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    script = Script{};
    script.segments = c.segments;
    auto text = run();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.text);
    expect_state_freed();
  }
}

TEST_F(WhisperEngineScripted, FailuresGiveTheirTextsAndFreeTheState) {
  struct Case {
    int result;
    std::vector<std::optional<std::string>> segments;
    std::string error;
  };
  // Results -1, 7 and 8 have their own messages and any other non-zero code gets the generic one
  // with the code. The UTF-8 index is within the failing segment: 2 in "ab…", not its place in the
  // joined text.
  const Case cases[] = {
      {-1, {}, "Failed to calculate the spectrogram for some reason."},
      {7, {}, "Failed to run the encoder."},
      {8, {}, "Failed to run the decoder."},
      {-2, {}, "Generic whisper error. Varies depending on the function. Error code: -2"},
      {-8, {}, "Generic whisper error. Varies depending on the function. Error code: -8"},
      {3, {}, "Generic whisper error. Varies depending on the function. Error code: 3"},
      {0, {" fine", std::nullopt}, "Whisper returned a null pointer."},
      {0, {" fine", "ab\xFF" "cd"}, "Invalid UTF-8 detected in a string from Whisper. Index: 2, Length: 1."},
      {0, {"\xE2\x82" "A"}, "Invalid UTF-8 detected in a string from Whisper. Index: 0, Length: 2."},
      {0, {"caf\xC3\xA9 \xF0\x9F\x98"}, "Invalid UTF-8 detected in a string from Whisper. Index: 6."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    script = Script{};
    script.result = c.result;
    script.segments = c.segments;
    auto text = run();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), c.error);
    expect_state_freed();
  }
}

// whisper.cpp frees the state itself before it returns -7.
TEST_F(WhisperEngineScripted, StateThatWhisperFreedIsNotFreedTwice) {
  // A result of -7 must not lead to free_state.
  script.result = -7;
  auto text = run();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Generic whisper error. Varies depending on the function. Error code: -7");
  EXPECT_EQ(script.states_made, 1);
  EXPECT_EQ(script.states_freed, 0);
}

TEST_F(WhisperEngineScripted, WhatWhisperThrowsBecomesTheTakesErrorAndTheStateIsFreed) {
  struct Case {
    const char* call;
    std::string error;
    int states_freed;
  };
  // A throwing init_state leaves no state to free; a throw from full or segment_text comes after
  // the one state was made, and that state is freed.
  for (const Case& c : {Case{"init_state", "whisper.cpp failed: std::bad_alloc", 0},
                        Case{"full", "whisper.cpp failed: map::at", 1},
                        Case{"segment_text", "whisper.cpp failed: bad segment", 1}}) {
    SCOPED_TRACE(c.call);
    script = Script{};
    script.throw_in = c.call;
    script.segments = {" fine"};
    auto text = run();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), c.error);
    EXPECT_EQ(script.states_freed, c.states_freed);
    EXPECT_EQ(script.states_made, c.states_freed);
  }
}

TEST_F(WhisperEngineScripted, NoStateMeansNoRecognition) {
  // A null state from init_state ends the take before full, and there is nothing to free.
  script.no_state = true;
  auto text = run();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Failed to create a new whisper context.");
  EXPECT_EQ(script.runs, 0);
  EXPECT_EQ(script.states_freed, 0);
}

}  // namespace
