#include "shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_audio.h"
#include "fakes/fake_shell.h"
#include "fakes/test_models.h"
#include "lib/app_state.h"
#include "whisper_engine/recognition.h"

namespace {

using whisper_engine::WhisperEngine;

const std::string kFreed = "shutdown: model freed";

// Engines around a stand-in context; `freed` counts the contexts let go.
std::atomic<int> freed{0};
WhisperEngine stand_in_engine() {
  static int context;
  return WhisperEngine{std::shared_ptr<whisper_context>(reinterpret_cast<whisper_context*>(&context),
                                                       [](whisper_context*) { ++freed; }),
                       false};
}

// An application with AppState registered, as `run` leaves it.
struct App : fakes::FakeApp {
  App() { shell->manage(std::make_shared<AppState>(std::make_shared<fakes::FakeAudioHost>())); }
  std::shared_ptr<AppState> state() const { return app.state<AppState>(); }
  // What a successful model load leaves behind.
  void load(WhisperEngine engine, const std::string& id = "base.en") const {
    auto slot = state()->engine.lock();
    auto loaded = state()->loaded_model.lock();
    *slot = std::move(engine);
    *loaded = id;
  }
  int freed_lines() const {
    int n = 0;
    for (const auto& line : shell->log_messages()) n += line == kFreed;
    return n;
  }
};

TEST(Shutdown, ReleaseEmptiesTheEngineKeepsTheModelIdAndFreesTheModel) {
  for (bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "poisoned engine lock" : "healthy engine lock");
    App app;
    app.load(stand_in_engine());
    if (poisoned) {
      try {
        auto slot = app.state()->engine.lock();
        throw std::runtime_error("a holder fails");
      } catch (const std::runtime_error&) {
      }
      ASSERT_TRUE(app.state()->engine.is_poisoned());
    }
    freed = 0;
    shutdown::release_model(app.app);
    EXPECT_EQ(freed, 1);
    EXPECT_FALSE(app.state()->engine.lock()->has_value());
    EXPECT_EQ(*app.state()->loaded_model.lock(), "base.en");
    EXPECT_EQ(app.shell->log_messages(), std::vector<std::string>{kFreed});

    shutdown::release_model(app.app);  // the later roads find the slot empty
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(app.freed_lines(), 1);
  }
}

TEST(Shutdown, ReleaseWithoutAppStateOrWithoutModelDoesNothing) {
  fakes::FakeApp bare;
  shutdown::release_model(bare.app);
  EXPECT_TRUE(bare.shell->log_messages().empty());

  App app;
  shutdown::release_model(app.app);
  EXPECT_TRUE(app.shell->log_messages().empty());
  EXPECT_FALSE(app.state()->loaded_model.lock()->has_value());
}

// A transcription holds `engine` (and `loaded_model`) through the whole
// recognition; quitting waits for it and then frees the model.
TEST(Shutdown, ReleaseWaitsForARunningTranscription) {
  App app;
  auto loaded = WhisperEngine::load(fakes::small_model().string());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  std::weak_ptr<whisper_context> model = loaded->context;
  app.load(std::move(loaded).value());

  std::atomic<bool> holding{false}, transcribed{false};
  std::string text;
  std::thread transcription([&] {
    auto slot = app.state()->engine.lock();
    auto id = app.state()->loaded_model.lock();
    holding = true;
    whisper_engine::RecognitionCalls calls;
    calls.online_processors = [] { return 2L; };
    auto result = whisper_engine::transcribe_with(calls, **slot, std::vector<float>(16000, 0.0f), std::nullopt);
    text = result ? *result : result.error();
    transcribed = true;
  });
  while (!holding) std::this_thread::yield();
  shutdown::release_model(app.app);
  EXPECT_TRUE(transcribed);  // release_model came back only after the recognition
  transcription.join();
  EXPECT_EQ(text, fakes::kSmallModelText);
  EXPECT_TRUE(model.expired());
  EXPECT_EQ(app.shell->log_messages(), std::vector<std::string>{kFreed});
}

// A settings file can hold a language code with a NUL byte in it. The take
// fails with a text; the thread that holds the model locks carries on and
// lets them go unpoisoned, and quitting is not held up.
TEST(Shutdown, LanguageCodeWithANulByteLeavesNoLockHeld) {
  App app;
  auto loaded = WhisperEngine::load(fakes::small_model(true).string());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  app.load(std::move(loaded).value(), "base");

  std::string error;
  std::thread transcription([&] {
    auto slot = app.state()->engine.lock();
    auto id = app.state()->loaded_model.lock();
    auto result = (*slot)->transcribe(std::vector<float>(16000, 0.0f), std::string("e\0s", 3));
    error = result ? "no error" : result.error();
  });
  transcription.join();
  EXPECT_EQ(error, "A null byte was detected in a user-provided string. Index: 1");
  EXPECT_FALSE(app.state()->engine.is_poisoned());
  EXPECT_FALSE(app.state()->loaded_model.is_poisoned());

  auto quit = std::async(std::launch::async, [&] { shutdown::release_model(app.app); });
  ASSERT_EQ(quit.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(*app.state()->loaded_model.lock(), "base");
}

// --- the exit hook, in child processes that really exit -----------------

// Refills the first application's slot between two exit handlers.
App* refill_target = nullptr;
void refill_at_exit() { refill_target->load(stand_in_engine()); }

TEST(ShutdownExitHook, ArmKeepsTheFirstHandleAndRegistersOneHook) {
  App first, second;
  EXPECT_EXIT(
      {
        first.load(stand_in_engine());
        second.load(stand_in_engine());
        shutdown::arm(first.app);
        // Runs before the hook armed above and after any armed later: a
        // second registration would release the refilled model once more.
        refill_target = &first;
        std::atexit(refill_at_exit);
        std::vector<std::thread> loads;
        for (int i = 0; i < 8; ++i) {
          loads.emplace_back([&, i] { shutdown::arm(i % 2 ? second.app : first.app); });
        }
        for (auto& t : loads) t.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(first.freed_lines(), 1);
  EXPECT_TRUE(second.shell->log_messages().empty());
}

TEST(ShutdownExitHook, QuitAfterALoadFreesTheModelOnceOverThreeRoads) {
  App app;
  EXPECT_EXIT(
      {
        app.load(stand_in_engine());
        shutdown::arm(app.app);
        shutdown::release_model(app.app);  // the tray's quit item
        shutdown::release_model(app.app);  // exit requested
        shutdown::release_model(app.app);  // exit
        std::exit(0);                      // the exit hook
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(app.shell->log_messages(), std::vector<std::string>{kFreed});
}

TEST(ShutdownExitHook, ExitAfterALoadWithoutQuitStillFreesTheModel) {
  App app;
  EXPECT_EXIT(
      {
        app.load(stand_in_engine());
        shutdown::arm(app.app);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(app.shell->log_messages(), std::vector<std::string>{kFreed});
}

TEST(ShutdownExitHook, QuitWithNoModelLogsNothingAndArmsNothing) {
  App app;
  EXPECT_EXIT(
      {
        shutdown::release_model(app.app);
        app.load(stand_in_engine());  // only an armed hook would release this at exit
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(app.shell->log_messages().empty());
}

}  // namespace
