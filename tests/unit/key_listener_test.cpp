// The shortcut listener and the Input Monitoring watcher on a scripted key
// source: the log lines, the "error" texts and their order, the tap's
// lifecycle, the callback's road into the detector and out to the action
// handler, and when the watcher restarts the application.
#include "hotkey/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_audio.h"
#include "fakes/fake_keys.h"
#include "fakes/fake_shell.h"
#include "hotkey/dispatch.h"
#include "lib/app_state.h"

namespace hotkey {
namespace {

using namespace std::chrono_literals;
using platform::KeyTapEvent;
using Strings = std::vector<std::string>;

// Upper bound for every wait in this file, so a wait that never ends fails the test instead of
// hanging the suite.
constexpr auto WAIT = 20s;

// Exact log lines from the listener and the watcher. Tests compare whole logs in order, so any
// change to their wording must be made here as well.
const std::string STARTED = "hotkey: thread started";
const std::string TRUSTED = "hotkey: input-monitoring trusted=true";
const std::string UNTRUSTED = "hotkey: input-monitoring trusted=false";
const std::string REQUEST_NO = "hotkey: listen-access request granted=false";
const std::string REQUEST_YES = "hotkey: listen-access request granted=true";
const std::string LISTENING = "hotkey: tap installed, listening";
const std::string NO_TAP = "hotkey: FAILED to create event tap (permission denied)";
const std::string NO_SOURCE = "hotkey: FAILED to create runloop source";
const std::string EXITED = "hotkey: runloop exited";
const std::string RESTARTING = "hotkey: input monitoring granted — restarting to apply";

// The "error" texts name the shortcut in the current config, so the chord config and the F13
// config send different texts.
const std::string IM_TEXT_CHORD =
    "Control+Option only works while Quorraveline is focused until you turn on Input Monitoring. Open System "
    "Settings > Privacy & Security > Input Monitoring and enable Quorraveline — it restarts itself once you do.";
const std::string IM_TEXT_F13 =
    "F13 only works while Quorraveline is focused until you turn on Input Monitoring. Open System Settings > "
    "Privacy & Security > Input Monitoring and enable Quorraveline — it restarts itself once you do.";
// Sent as a second error, after the Input Monitoring text, when no tap could be created.
const std::string NO_LISTENER =
    "Could not install the shortcut listener. Grant Input Monitoring to Quorraveline in System Settings and "
    "relaunch.";

// The capture test expects `set_config` to end up holding exactly this value.
constexpr Config F13_HOLD{Hold::key(FKey{13}), Toggle::double_tap(Mods{Mods::SHIFT})};
// Modifier flag words in the form the tap reports them in `flags_changed` events.
constexpr std::uint64_t CTRL = FLAG_CONTROL;
constexpr std::uint64_t CTRL_OPT = FLAG_CONTROL | FLAG_OPTION;

// The handler the listener uses when no test has replaced it.
const ActionHandler DEFAULT_HANDLER = action_handler.load();

// What reached the action handler, and whether the detector's lock was free
// at that moment.
struct Recorded {
  // Guards both vectors, because `record` runs on the listener's thread while the test thread
  // reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Action> actions;
  // One entry per action, kept parallel to `actions`.
  std::vector<bool> detector_free;
};
// `record` captures nothing, so it reaches the current fixture's `Recorded` through this global,
// which `SetUp` sets.
Recorded* recorded = nullptr;

// Installed as the action handler. It probes the detector lock from a new thread. If the listener
// still held `DETECTOR` while calling the handler, the probe would block, and `free` would be
// false once `WAIT` runs out. The probe thread is detached, so a held lock only delays the record
// and cannot deadlock it.
void record(const platform::AppHandle&, Action action) {
  // Another thread must be able to take the detector now.
  auto taken = std::make_shared<std::promise<void>>();
  // The shared_ptr keeps the promise alive for the detached thread even after `record` has given
  // up waiting and returned.
  std::future<void> done = taken->get_future();
  std::thread([taken] {
    auto detector = DETECTOR.lock();
    taken->set_value();
  }).detach();
  const bool free = done.wait_for(WAIT) == std::future_status::ready;
  std::lock_guard lock(recorded->mutex);
  recorded->actions.push_back(action);
  recorded->detector_free.push_back(free);
  recorded->changed.notify_all();
}

// Waits until `pred` holds, polling; false after the bound.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + WAIT;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Polls every 2 ms, so a condition that becomes true is seen within a few milliseconds.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class KeyListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets process-wide state an earlier test may have changed: the watcher flag, the stored tap
    // port, the config and the detector.
    POLLING.store(false);
    TAP_PORT.store(nullptr);
    // A 1 ms interval makes the watcher poll fast enough for the tests. `TearDown` restores
    // `WATCH_INTERVAL`.
    watch_interval.store(1ms);
    set_config(DEFAULT_CONFIG);
    *DETECTOR.lock() = Detector{};
    recorded = &recorded_;
    // Routes actions to `record` for this test. `TearDown` puts `DEFAULT_HANDLER` back.
    action_handler.store(&record);
    // The listener finds the scripted key source through the shell.
    app_.shell->manage<platform::KeySource>(source_);
  }

  void TearDown() override {
    // Let every tap end, and a watcher restart the application and end.
    for (size_t n = 1; n <= taps_; ++n) {
      if (auto line = source_->tap(n)) {
        line->stop();
        EXPECT_TRUE(line->wait_destroyed());
      }
    }
    // A running watcher only exits by restarting. Granting access lets it log `RESTARTING` and
    // end, so it does not keep polling during the next test.
    if (POLLING.load()) {
      source_->access.store(true);
      EXPECT_TRUE(eventually([&] { return contains(log(), RESTARTING); }));
    }
    action_handler.store(DEFAULT_HANDLER);
    watch_interval.store(WATCH_INTERVAL);
  }

  Strings log() const { return app_.shell->log_messages(); }

  Strings errors() const {
    Strings out;
    // Callers flush the shell first, so that queued "error" events are counted too.
    for (const fakes::SentEvent& event : app_.shell->events_named("error")) out.push_back(event.payload.get<std::string>());
    return out;
  }

  // Starts a listener and waits until it has a running tap.
  std::shared_ptr<fakes::FakeTapLine> listen() {
    spawn(app_.app);
    // Tap numbers assume that only this fixture's listeners create taps on `source_`.
    auto line = source_->tap(++taps_);
    if (!line || !line->wait_running()) {
      ADD_FAILURE() << "the listener has no running tap";
      return nullptr;
    }
    // The tap can be running before the `LISTENING` line is written, so the test waits for the
    // line as well.
    EXPECT_TRUE(eventually([&] { return contains(log(), LISTENING); }));
    return line;
  }

  std::vector<Action> actions() {
    std::lock_guard lock(recorded_.mutex);
    return recorded_.actions;
  }

  fakes::FakeApp app_;
  std::shared_ptr<fakes::FakeKeySource> source_ = std::make_shared<fakes::FakeKeySource>();
  Recorded recorded_;
  size_t taps_ = 0;
};

TEST_F(KeyListener, GrantedAtStartListensWithoutErrorOrWatcherAndEndsWithItsLoop) {
  auto line = listen();
  ASSERT_TRUE(line);
  EXPECT_EQ(log(), (Strings{STARTED, TRUSTED, LISTENING}));
  // The tap's loop source was attached, and the tap was enabled exactly once.
  EXPECT_TRUE(line->attached());
  EXPECT_EQ(line->enables(), std::vector<bool>{true});
  EXPECT_NE(TAP_PORT.load(), nullptr);
  // Access was granted at start, so no watcher runs and no access request is made.
  EXPECT_FALSE(POLLING.load());
  EXPECT_EQ(source_->requests(), 0u);
  app_.shell->flush();
  EXPECT_TRUE(errors().empty());

  // Ending the tap's loop ends the listener thread, which logs `EXITED` and clears `TAP_PORT`.
  line->stop();
  ASSERT_TRUE(line->wait_destroyed());
  EXPECT_TRUE(eventually([&] { return log().size() == 4; }));
  EXPECT_EQ(log(), (Strings{STARTED, TRUSTED, LISTENING, EXITED}));
  EXPECT_EQ(TAP_PORT.load(), nullptr);
  // The tap is already destroyed, so `TearDown` must not stop it again.
  taps_ = 0;
}

TEST_F(KeyListener, CallbackFeedsTheDetectorAndHandsItsActionsOnAfterTheLock) {
  struct Case {
    std::string name;
    Config cfg;
    std::vector<KeyTapEvent> events;
    std::vector<Action> expect;
  };
  // Each case gives raw tap events and the actions the detector must hand on, in order. Key codes
  // are the listener's own.
  const std::vector<Case> cases = {
      {"chord by flags",
       DEFAULT_CONFIG,
       {KeyTapEvent::flags_changed(CTRL), KeyTapEvent::flags_changed(CTRL_OPT), KeyTapEvent::flags_changed(CTRL)},
       {Action::start(), Action::stop()}},
      {"flags other than the five modifiers count for nothing",
       DEFAULT_CONFIG,
       {KeyTapEvent::flags_changed(CTRL_OPT | 0x10000 | 0x1), KeyTapEvent::flags_changed(0x10000)},
       {Action::start(), Action::stop()}},
      {"a letter while the chord is held cancels",
       DEFAULT_CONFIG,
       {KeyTapEvent::flags_changed(CTRL_OPT), KeyTapEvent::key_down(256 + 38), KeyTapEvent::key_up(256 + 38),
        KeyTapEvent::flags_changed(0)},
       {Action::start(), Action::cancel()}},
      {"F13 held with repeats",
       F13_HOLD,
       {KeyTapEvent::key_down(105), KeyTapEvent::key_down(105, 1), KeyTapEvent::key_down(105, 1),
        KeyTapEvent::key_up(105)},
       {Action::start(), Action::stop()}},
      {"F16 as the toggle key",
       Config{Hold::chord(Mods{Mods::CONTROL | Mods::OPTION}), Toggle::key(FKey{16})},
       {KeyTapEvent::key_down(106), KeyTapEvent::key_up(106)},
       {Action::toggle()}},
  };
  // One tap serves every case.
  auto line = listen();
  ASSERT_TRUE(line);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Config and detector are reset per case, so a chord still held in one case cannot leak into
    // the next.
    set_config(c.cfg);
    *DETECTOR.lock() = Detector{};
    {
      std::lock_guard lock(recorded_.mutex);
      recorded_.actions.clear();
      recorded_.detector_free.clear();
    }
    for (const KeyTapEvent& event : c.events) ASSERT_TRUE(line->deliver(event));
    // Checked right after the last delivery, so the test expects the handler to have run by the
    // time `deliver` returns.
    EXPECT_EQ(actions(), c.expect);
    std::lock_guard lock(recorded_.mutex);
    // Every action must have been handed on only after the detector lock was released.
    EXPECT_EQ(recorded_.detector_free, std::vector<bool>(c.expect.size(), true));
  }
}

TEST_F(KeyListener, MissingAccessTellsTheUserStartsTheWatcherAndStillTriesTheTap) {
  struct Case {
    std::string name;
    Config cfg;
    bool install_source;
    bool request_grants;
    bool refuse_tap;
    Strings log;
    Strings errors;
  };
  // Access is denied in every case, so each case ends with `POLLING` set. The cases vary the
  // config, the answer to the access request, whether the tap is refused, and whether a key source
  // exists.
  const std::vector<Case> cases = {
      {"default shortcut, a tap all the same", DEFAULT_CONFIG, true, false, false,
       {STARTED, UNTRUSTED, REQUEST_NO, LISTENING}, {IM_TEXT_CHORD}},
      {"F13 hold, the request answered yes", F13_HOLD, true, true, false,
       {STARTED, UNTRUSTED, REQUEST_YES, LISTENING}, {IM_TEXT_F13}},
      {"no tap", DEFAULT_CONFIG, true, false, true, {STARTED, UNTRUSTED, REQUEST_NO, NO_TAP},
       {IM_TEXT_CHORD, NO_LISTENER}},
      {"no key source at all", F13_HOLD, false, false, false, {STARTED, UNTRUSTED, REQUEST_NO, NO_TAP},
       {IM_TEXT_F13, NO_LISTENER}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app per case, so logs and errors start empty.
    fakes::FakeApp app;
    auto source = std::make_shared<fakes::FakeKeySource>();
    source->access.store(false);
    source->request_grants.store(c.request_grants);
    source->refuse_tap.store(c.refuse_tap);
    if (c.install_source) app.shell->manage<platform::KeySource>(source);
    set_config(c.cfg);
    // Cleared so that this case's listener starts a watcher of its own.
    POLLING.store(false);

    spawn(app.app);
    // Waits for at least as many lines as expected, then compares exactly, so extra lines also
    // fail.
    ASSERT_TRUE(eventually([&] { return app.shell->log_messages().size() >= c.log.size(); }));
    EXPECT_EQ(app.shell->log_messages(), c.log);
    app.shell->flush();
    Strings sent;
    for (const fakes::SentEvent& event : app.shell->events_named("error")) {
      sent.push_back(event.payload.get<std::string>());
    }
    EXPECT_EQ(sent, c.errors);
    EXPECT_TRUE(POLLING.load());

    // Let this case's tap and watcher end.
    if (!c.refuse_tap && c.install_source) {
      auto line = source->tap(1);
      ASSERT_TRUE(line);
      line->stop();
      EXPECT_TRUE(line->wait_destroyed());
    }
    if (c.install_source) {
      source->access.store(true);
      EXPECT_TRUE(eventually([&] { return contains(app.shell->log_messages(), RESTARTING); }));
    } else {
      // A watcher with no key source to ask never restarts; install one
      // that answers yes so that it ends.
      app.shell->manage<platform::KeySource>(std::make_shared<fakes::FakeKeySource>());
      EXPECT_TRUE(eventually([&] { return contains(app.shell->log_messages(), RESTARTING); }));
    }
  }
  // Leaves `POLLING` clear for the tests that follow.
  POLLING.store(false);
}

TEST_F(KeyListener, NoLoopSourceEndsTheThreadWithTheLogLineOnly) {
  // Attaching the loop source fails. The thread logs `NO_SOURCE` and destroys the tap without
  // enabling it or storing a port, and the user gets no error.
  source_->fail_attach.store(true);
  spawn(app_.app);
  auto line = source_->tap(1);
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->wait_destroyed());
  ASSERT_TRUE(eventually([&] { return log().size() >= 3; }));
  EXPECT_EQ(log(), (Strings{STARTED, TRUSTED, NO_SOURCE}));
  EXPECT_TRUE(line->enables().empty());
  EXPECT_EQ(TAP_PORT.load(), nullptr);
  app_.shell->flush();
  EXPECT_TRUE(errors().empty());
}

TEST_F(KeyListener, ManyListenersWithoutAccessStartOneWatcher) {
  source_->access.store(false);
  spawn(app_.app);
  spawn(app_.app);
  // Two listeners create two taps, so `TearDown` stops both.
  taps_ = 2;
  ASSERT_TRUE(source_->tap(2));
  // Both listeners have asked; the watcher asks again every millisecond.
  ASSERT_TRUE(source_->wait_access_checks(2 + 50));
  EXPECT_EQ(source_->checking_threads_besides_listeners(), 1u);

  source_->access.store(true);
  ASSERT_TRUE(eventually([&] { return contains(log(), RESTARTING); }));
  app_.shell->flush();
  EXPECT_TRUE(app_.shell->restarted());
  const Strings lines = log();
  // The restart happens once, although both listeners found no access. Each listener still sent
  // its own error.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), RESTARTING), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), UNTRUSTED), 2);
  EXPECT_EQ(errors(), (Strings{IM_TEXT_CHORD, IM_TEXT_CHORD}));
}

TEST_F(KeyListener, DisabledTapIsTurnedBackOnAndLogged) {
  auto line = listen();
  ASSERT_TRUE(line);
  // Each disabled event turns the tap back on, adding one more `true` after the initial enable.
  ASSERT_TRUE(line->deliver(KeyTapEvent::disabled(KeyTapEvent::Type::TapDisabledByTimeout)));
  ASSERT_TRUE(line->deliver(KeyTapEvent::disabled(KeyTapEvent::Type::TapDisabledByUserInput)));
  EXPECT_EQ(line->enables(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(log(), (Strings{STARTED, TRUSTED, LISTENING, "hotkey: tap disabled (TapDisabledByTimeout) — re-enabled",
                            "hotkey: tap disabled (TapDisabledByUserInput) — re-enabled"}));
  // Key events keep arriving afterwards.
  ASSERT_TRUE(line->deliver(KeyTapEvent::flags_changed(CTRL_OPT)));
  EXPECT_EQ(actions(), std::vector<Action>{Action::start()});

  // Without a stored port the line is still written.
  TAP_PORT.store(nullptr);
  hotkey_tap_callback(app_.app, KeyTapEvent::disabled(KeyTapEvent::Type::TapDisabledByTimeout));
  EXPECT_EQ(log().back(), "hotkey: tap disabled (TapDisabledByTimeout) — re-enabled");
  // With no port stored, nothing is re-enabled, so the count stays at 3.
  EXPECT_EQ(line->enables().size(), 3u);
}

TEST_F(KeyListener, ByDefaultActionsGoToTheDispatchThread) {
  // Uses the real handler, which passes actions to the dispatch thread.
  action_handler.store(DEFAULT_HANDLER);
  auto line = listen();
  ASSERT_TRUE(line);
  // A capture's outcome needs nothing but the settings and the pages.
  {
    auto detector = DETECTOR.lock();
    // In Hold capture, the next key pressed becomes the hold key.
    detector->capture = CaptureKind::Hold;
  }
  ASSERT_TRUE(line->deliver(KeyTapEvent::key_down(105)));
  // The dispatch thread works asynchronously, so the test waits for its "hotkey-capture" event.
  ASSERT_TRUE(eventually([&] { return !app_.shell->events_named("hotkey-capture").empty(); }));
  EXPECT_TRUE(contains(log(), "hotkey: capture hold saved → hold F13 · double-tap Shift"));
  EXPECT_EQ(config(), F13_HOLD);
}

// The watcher's body, run on a thread of the test's own.
class Watcher : public KeyListener {
 protected:
  void SetUp() override {
    KeyListener::SetUp();
    // The watcher reads the recorder's recording flag from this `AppState` through the shell.
    app_.shell->manage(state_);
  }
  void TearDown() override {
    // Joined before the base `TearDown`. The thread returns once it has restarted the app.
    if (thread_.joinable()) thread_.join();
    KeyListener::TearDown();
  }
  void start() {
    thread_ = std::thread([app = app_.app] { input_monitoring_watcher(app); });
  }
  // While this flag is true, the watcher does not restart, even if access has been granted.
  void set_recording(bool on) { state_->recorder.lock()->recording->store(on); }
  bool restart_logged() const { return contains(log(), RESTARTING); }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(std::make_shared<fakes::FakeAudioHost>());
  std::thread thread_;
};

TEST_F(Watcher, RestartsOnlyOnceAccessIsThereAndTheRecordingHasEnded) {
  source_->access.store(false);
  start();
  // Five polls with no access have passed, and no restart has happened.
  ASSERT_TRUE(source_->wait_access_checks(5));
  EXPECT_FALSE(restart_logged());

  set_recording(true);
  source_->access.store(true);
  const size_t seen = source_->access_checks();
  // Access is now granted, but a recording is in progress. Five more polls still bring no restart.
  ASSERT_TRUE(source_->wait_access_checks(seen + 5));
  EXPECT_FALSE(restart_logged());
  app_.shell->flush();
  EXPECT_FALSE(app_.shell->restarted());

  // Once the recording ends, a later poll restarts the app.
  set_recording(false);
  ASSERT_TRUE(eventually([&] { return restart_logged(); }));
  thread_.join();
  app_.shell->flush();
  EXPECT_TRUE(app_.shell->restarted());
  // The watcher logged nothing while it waited; its only line is the restart.
  EXPECT_EQ(log(), Strings{RESTARTING});
}

TEST_F(Watcher, PoisonedRecorderLockRestartsAnyway) {
  set_recording(true);
  // The lock is held while the exception is thrown, which leaves the recorder lock poisoned.
  try {
    auto recorder = state_->recorder.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->recorder.is_poisoned());
  // The recording flag is still true, yet the watcher restarts, because the recorder lock is
  // poisoned.
  start();
  ASSERT_TRUE(eventually([&] { return restart_logged(); }));
  thread_.join();
  app_.shell->flush();
  EXPECT_TRUE(app_.shell->restarted());
}

}  // namespace
}  // namespace hotkey
