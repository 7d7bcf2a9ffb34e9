/*
 * Runs `run_on` and `handle_run_event` on fake platform pieces, checking exit statuses, stderr
 * text and the shell's logs. `FakeDesktop` implements `RunPlatform`, and each start-up step can be
 * made to throw or fail; `run_capturing` pairs the status with everything written to stderr.
 * `Running` puts `run_on` on a thread of its own, then waits first for the built shell and then
 * for the microphone log line before a test pokes at it. The parameterised paste cases end the
 * application at a chosen moment after a paste began and check that nothing more is typed or
 * logged.
 */
#include "lib/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_audio.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_keys.h"
#include "fakes/fake_shell.h"
#include "inject/inject.h"
#include "lib/app_state.h"
#include "manifest/manifest.h"

namespace {

// Launch-at-login stub whose state is a single bool; every call succeeds, and a fresh one is
// handed out on each `launch_at_login` call.
struct NoAutostart : platform::LaunchAtLogin {
  bool on = false;
  util::Result<bool> is_enabled() override { return on; }
  util::Result<void> enable() override {
    on = true;
    return {};
  }
  util::Result<void> disable() override {
    on = false;
    return {};
  }
};

// `run` on the fake shell, with each start-up step scriptable.
struct FakeDesktop : RunPlatform {
  // Kept so a test can check that the shell manages this very host as its `platform::AudioHost`
  // state.
  std::shared_ptr<fakes::FakeAudioHost> audio = std::make_shared<fakes::FakeAudioHost>();
  // Stack size `run_on` asks for on the context thread; a test sets it too large for any thread to
  // be created.
  std::size_t stack = kContextStackSize;
  // When set, `build_context` throws a `std::runtime_error` carrying this text.
  std::optional<std::string> context_throws;
  // When set, `build_shell` returns this text as its error before any shell exists, so `shell_`
  // stays null.
  std::optional<std::string> shell_fails;
  // Runs on the built shell after the fakes are installed and before `built` is fulfilled, so
  // tests can script window or tray failures.
  std::function<void(fakes::FakeShell&)> before_run;
  // Fulfilled with the shell once `build_shell` succeeds; a second call would throw
  // `std::future_error`, since a promise takes one value.
  std::promise<std::shared_ptr<fakes::FakeShell>> built;

  std::shared_ptr<platform::LaunchAtLogin> launch_at_login() override { return std::make_shared<NoAutostart>(); }
  std::shared_ptr<platform::AudioHost> audio_host() override { return audio; }
  void install_services(platform::Builder&) override {}
  platform::AppContext build_context() override {
    if (context_throws) throw std::runtime_error(*context_throws);
    return manifest::build_app_context({});
  }
  std::size_t context_stack_size() const override { return stack; }
  // The order matters: the fakes, the key source and the hook are all in place before the shell is
  // published through `built`.
  util::Result<void> build_shell(platform::Builder builder, platform::AppContext context) override {
    if (shell_fails) return util::err(*shell_fails);
    shell_ = fakes::FakeShell::build(std::move(builder), std::move(context));
    fakes::install_desktop_fakes(*shell_);
    shell_->manage<platform::KeySource>(std::make_shared<fakes::FakeKeySource>());
    if (before_run) before_run(*shell_);
    built.set_value(shell_);
    return {};
  }
  // Uses `shell_`, so it is only valid after `build_shell` has succeeded.
  int run_loop(platform::RunCallback callback) override { return shell_->run(std::move(callback)); }

  std::shared_ptr<fakes::FakeShell> shell_;
};

struct Outcome {
  int status = 0;
  std::string stderr_text;
};

// Capture begins before `run_on`, so every start-up message, including any written on the context
// thread, ends up in the text.
Outcome run_capturing(FakeDesktop& desktop) {
  testing::internal::CaptureStderr();
  const int status = run_on(desktop);
  return {status, testing::internal::GetCapturedStderr()};
}

TEST(Run, EveryStartUpFailureEndsWith101AndItsMessage) {
  {
    SCOPED_TRACE("the context thread cannot start");
    FakeDesktop desktop;
    // Half the largest `size_t` is a stack size no thread can get, so the context thread fails to
    // start.
    desktop.stack = std::numeric_limits<std::size_t>::max() / 2;
    const Outcome out = run_capturing(desktop);
    EXPECT_EQ(out.status, 101);
    EXPECT_TRUE(out.stderr_text.starts_with("unable to create thread with 8MiB stack: ")) << out.stderr_text;
    // One newline: the whole failure is reported on a single line.
    EXPECT_EQ(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 1);
  }
  {
    SCOPED_TRACE("the context cannot be built");
    FakeDesktop desktop;
    desktop.context_throws = "out of memory";
    const Outcome out = run_capturing(desktop);
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.stderr_text,
              "thread 'context' failed: out of memory\n"
              "the generated application context failed during creation\n");
  }
  {
    SCOPED_TRACE("the shell cannot be built");
    FakeDesktop desktop;
    desktop.shell_fails = "it needs an X11 display, and DISPLAY is not set";
    const Outcome out = run_capturing(desktop);
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.stderr_text, "error while building Quorraveline: it needs an X11 display, and DISPLAY is not set\n");
  }
  {
    SCOPED_TRACE("a start-up window cannot be created");
    FakeDesktop desktop;
    // The fake fails only the creation of the floating window, so main has already been opened
    // when setup gives up.
    desktop.before_run = [](fakes::FakeShell& shell) { shell.fail_window_op("create floating", "no pill today"); };
    const Outcome out = run_capturing(desktop);
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.stderr_text,
              "error while running Quorraveline: setting up the application failed: the window floating could not be "
              "created: no pill today\n");
    const auto ops = desktop.shell_->window_ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "destroy main"), ops.end()) << "main, opened already, is closed";
    EXPECT_FALSE(desktop.shell_->has_window("main"));
  }
  {
    SCOPED_TRACE("the setup hook fails");
    FakeDesktop desktop;
    desktop.before_run = [](fakes::FakeShell& shell) { shell.fail_tray = "no tray today"; };
    const Outcome out = run_capturing(desktop);
    EXPECT_EQ(out.status, 101);
    EXPECT_EQ(out.stderr_text, "error while running Quorraveline: setting up the application failed: no tray today\n");
    EXPECT_TRUE(desktop.shell_->window_labels().empty());
    const auto lines = desktop.shell_->log_messages();
    // The tray failure comes before the setup hook would log its success line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "startup: ok"), 0);
  }
}

// `run_on` going on a thread of its own, once ready has come (the
// microphone check has logged).
struct Running {
  FakeDesktop desktop;
  std::shared_ptr<fakes::FakeShell> shell;
  std::future<int> status;

  // An `ASSERT_*` failure here returns from `start` only, which is why callers wrap it in
  // `ASSERT_NO_FATAL_FAILURE`.
  void start() {
    // The future is taken on this thread before `run_on` starts, and it stays ready once
    // `build_shell` sets it.
    auto shell_future = desktop.built.get_future();
    status = std::async(std::launch::async, [this] { return run_on(desktop); });
    ASSERT_EQ(shell_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    shell = shell_future.get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms for at most 30 s, until the microphone check has logged.
    while (!has_line(kMicLine) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(has_line(kMicLine));
  }
  bool has_line(const std::string& line) const {
    const auto lines = shell->log_messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The loop's status once it has ended.
  std::optional<int> ended() {
    // Returns nullopt when the loop has not ended within 30 s; `std::future::get` may be called
    // only once, so call this at most once.
    if (status.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return status.get();
  }

  static constexpr const char* kMicLine = "mic: authorization Authorized";
};

TEST(Run, AssemblesTheApplicationAndEndsWithTheQuitStatus) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  auto& shell = running.shell;
  auto& desktop = running.desktop;

  const auto lines = shell->log_messages();
  const auto mic = std::find(lines.begin(), lines.end(), Running::kMicLine);
  const auto ok = std::find(lines.begin(), lines.end(), "startup: ok");
  ASSERT_NE(mic, lines.end());
  // Compares positions in the log; if "startup: ok" is missing, `ok` equals `end()`, which is past
  // `mic`, and the check fails.
  EXPECT_LT(ok, mic) << "the setup hook runs before ready reaches the run events";

  // The checks below read the state the application assembled right after start-up: the recorder
  // at 16 kHz and no engine or model loaded yet.
  auto state = shell->state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->recorder.lock()->sample_rate, 16000u);
  EXPECT_FALSE(state->engine.lock()->has_value());
  EXPECT_FALSE(state->loaded_model.lock()->has_value());
  EXPECT_EQ(shell->state<platform::AudioHost>(), desktop.audio);
  EXPECT_TRUE(shell->window_state("main")->visible);
  EXPECT_FALSE(shell->window_state("floating")->visible);

  // The dispatcher, the window listener and the launch-at-login commands are installed.
  auto status_reply = shell->invoke("main", "get_status");
  ASSERT_TRUE(status_reply) << status_reply.error();
  EXPECT_EQ(status_reply->at("activeModel"), "base.en");
  EXPECT_EQ(*shell->invoke("main", "autostart:is_enabled"), false);
  EXPECT_TRUE(shell->request_close("main"));

  shell->click_menu("quit");
  EXPECT_EQ(running.ended(), 0);
}

// What a logout or Control+C asks for ends the application as its Quit does:
// the model freed once, the loop left with 0.
TEST(Run, AnEndRequestFromOutsideTakesTheRoadOfQuit) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  // The address of this static serves as a non-null `whisper_context` pointer that is never
  // dereferenced; the deleter counts releases instead of freeing anything.
  static int context;
  // Atomic, since the deleter may run on the thread that runs the loop.
  static std::atomic<int> freed{0};
  {
    auto state = running.shell->state<AppState>();
    auto engine = state->engine.lock();
    auto loaded = state->loaded_model.lock();
    *engine = whisper_engine::WhisperEngine{
        std::shared_ptr<whisper_context>(reinterpret_cast<whisper_context*>(&context), [](whisper_context*) { ++freed; }),
        false};
    *loaded = "base.en";
  }
  // After this, the engine must be released exactly once, which the log line and the counter both
  // confirm.
  running.shell->request_end();
  EXPECT_EQ(running.ended(), 0);
  const auto lines = running.shell->log_messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shutdown: model freed"), 1);
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(running.shell->exit_status(), 0);
}

// Event handling is called directly, with no loop running.
TEST(RunEvents, ExitRequestAndExitReleaseTheModelAndOthersChangeNothing) {
  fakes::FakeApp fx;
  fx.shell->manage(std::make_shared<AppState>(std::make_shared<fakes::FakeAudioHost>()));
  for (auto kind : {platform::RunEventKind::WindowEvent, platform::RunEventKind::MenuEvent}) {
    // Window and menu events must leave neither log lines nor events behind.
    handle_run_event(fx.app, platform::RunEvent{kind});
  }
  EXPECT_TRUE(fx.shell->log_messages().empty());
  EXPECT_TRUE(fx.shell->events().empty());
  handle_run_event(fx.app, platform::RunEvent{platform::RunEventKind::ExitRequested});
  handle_run_event(fx.app, platform::RunEvent{platform::RunEventKind::Exit});
  EXPECT_TRUE(fx.shell->log_messages().empty()) << "nothing loaded, nothing freed";
}

// The application ends while a paste waits (the target never fetches the
// text): the paste stops there. Its synthesiser is discarded at once, which
// lets go of its keys and puts back the key it changed; nothing more is
// typed, logged or sent.
struct ExitDuringPaste {
  std::string name;
  // After the paste began: the chord comes at 120 ms, the wait for the
  // target's fetch gives up (and says so) at 1120 ms, Return comes at 1200 ms.
  std::chrono::milliseconds at;
  std::vector<std::string> journal;
  std::vector<std::string> log;  // what the paste logged before the end
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const ExitDuringPaste& c, std::ostream* os) { *os << c.name; }

struct RunEventsDuringPaste : testing::TestWithParam<ExitDuringPaste> {};

TEST_P(RunEventsDuringPaste, EndThePasteAtOnce) {
  const ExitDuringPaste& c = GetParam();
  fakes::FakeApp fx;
  fakes::DesktopFakes desk = fakes::install_desktop_fakes(*fx.shell);
  // The fake clipboard never reports a fetch, so the paste waits until its give-up at 1120 ms.
  desk.clipboard->fetch_after(std::nullopt);
  // Every event except Ready goes to `handle_run_event`, so an exit reaches the code that ends the
  // paste.
  ASSERT_TRUE(fx.shell->start([](const platform::AppHandle& app, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) handle_run_event(app, event);
  }));
  std::vector<std::string> at_exit;
  std::promise<void> ended;
  // Both the timer and the paste are set up on the shell's own thread; the timer is scheduled
  // first and counts from that moment.
  ASSERT_TRUE(fx.shell->post([&] {
    fx.shell->run_after(c.at, [&] {
      EXPECT_TRUE(fx.shell->exit(0));
      // Taken inside the exit timer, so it shows exactly what had been typed by the end.
      at_exit = desk.journal->lines();
      EXPECT_EQ(desk.keys->live_synthesizers(), 0);
      ended.set_value();
    });
    EXPECT_TRUE(inject::post_paste_task(fx.app, "hello"));
  }));
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The paste's own timers come due after it.
  fx.shell->flush();

  EXPECT_EQ(fx.shell->exit_status(), 0);
  EXPECT_EQ(at_exit, c.journal);
  EXPECT_EQ(desk.journal->lines(), c.journal) << "typed after the end";
  EXPECT_TRUE(desk.keys->held().empty());
  EXPECT_EQ(fx.shell->log_messages(), c.log);
  EXPECT_TRUE(fx.shell->events().empty());
}

// The journal of a paste whose whole Control+V chord was sent; the synthesiser is discarded once
// the chord is done.
const std::vector<std::string> kChord = {"clipboard write hello", "trusted?", "synth create", "down Control",
                                         "down v +Control", "up v +Control", "up Control", "synth discard"};

// Each case names the moment it ends the paste, so test names stay readable; only the case past
// 1120 ms expects the no-fetch log line.
INSTANTIATE_TEST_SUITE_P(Moments, RunEventsDuringPaste,
                         testing::Values(ExitDuringPaste{"BeforeTheChord", std::chrono::milliseconds(60),
                                                         {"clipboard write hello"}, {}},
                                         ExitDuringPaste{"AfterTheChord", std::chrono::milliseconds(500), kChord, {}},
                                         ExitDuringPaste{"RightBeforeReturn", std::chrono::milliseconds(1150), kChord,
                                                         {std::string(inject::kNoFetchLog)}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
