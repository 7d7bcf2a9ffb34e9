// The shortcut listener on the real X11 key source (Xvfb and openbox, see
// with-desktop.sh), driven by xdotool. The listener runs for the whole
// program; F13 to F19 are mapped with xmodmap only after it has started, so
// every function-key case also shows that its key table follows mapping
// changes. A focused window of our own, on a connection of its own, records
// the keys it receives: every key pressed must reach it unchanged.
//
// The paste's synthesiser runs in the same process, as in the application:
// while the user holds modifiers, its letting go of them and pressing them
// again must not reach the listener.
//
// Each case ends with a sentinel: a toggle capture armed and cancelled by
// Tab. The listener handles events in order, so once the sentinel's
// action has arrived every earlier key has been handled, and the actions seen
// are all there will be.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_shell.h"
#include "hotkey/listener.h"
#include "platform/key_synth.h"
#include "platform/linux/x11_key_source.h"
#include "platform/linux/xtest_keys.h"

// Last: Xlib defines macros (None, Bool, ...) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "x_keyboard.h"

namespace {

using namespace std::chrono_literals;
using hotkey::Action;
using hotkey::CaptureEvent;
using hotkey::CaptureKind;

constexpr auto WAIT = 20s;

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Action> actions;
};
Recorder recorder;

void record(const platform::AppHandle&, Action action) {
  std::lock_guard lock(recorder.mutex);
  recorder.actions.push_back(action);
  recorder.changed.notify_all();
}

// Waits until n actions have arrived; what has arrived by then.
std::vector<Action> wait_actions(size_t n) {
  std::unique_lock lock(recorder.mutex);
  recorder.changed.wait_for(lock, WAIT, [&] { return recorder.actions.size() >= n; });
  return recorder.actions;
}

std::string show(const Action& a) {
  if (a.kind != Action::Kind::Captured) return std::string(hotkey::action_name(a));
  std::string out = "Captured " + std::string(hotkey::capture_kind_text(a.capture_kind)) + " ";
  switch (a.event.kind) {
    case CaptureEvent::Kind::Hold:
      return out + "hold " + a.event.hold.label();
    case CaptureEvent::Kind::Toggle:
      return out + "toggle " + a.event.toggle.name().value_or("off");
    case CaptureEvent::Kind::Rejected:
      return out + "rejected " + a.event.reason;
    case CaptureEvent::Kind::Cancelled:
      return out + "cancelled";
  }
  return out;
}

std::vector<std::string> show(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const Action& a : actions) out.push_back(show(a));
  return out;
}

bool run(const std::string& command) {
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

// A plain window that has the keyboard focus and keeps every key event it
// receives, as (pressed, key code).
class FocusWindow {
 public:
  FocusWindow() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 100, 100, 300, 200, 0, 0, 0xffffff);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    // Openbox, just started, now and then loses a map request: the window
    // stays unmapped and unmanaged. Asked again, it maps it.
    bool mapped = false;
    for (int attempt = 0; attempt < 5 && !mapped; ++attempt) {
      XMapRaised(display_, window_);
      XSync(display_, False);
      for (int i = 0; i < 200 && !mapped; ++i) {
        XEvent event;
        mapped = XCheckTypedWindowEvent(display_, window_, MapNotify, &event);
        if (!mapped) std::this_thread::sleep_for(10ms);
      }
    }
    if (!mapped) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusWindow() {
    if (display_) XCloseDisplay(display_);
  }

  bool focused() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus == window_;
  }

  KeyCode code(const char* name) { return XKeysymToKeycode(display_, XStringToKeysym(name)); }

  // Every key event received since the last call. xdotool has finished
  // sending, so after a round trip everything it caused is here.
  std::vector<std::pair<bool, int>> take_keys() {
    XSync(display_, False);
    std::vector<std::pair<bool, int>> out;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type == KeyPress || event.type == KeyRelease) {
        out.emplace_back(event.type == KeyPress, static_cast<int>(event.xkey.keycode));
      }
    }
    return out;
  }

  Display* display() const { return display_; }
  Window window() const { return window_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

fakes::FakeApp* app = nullptr;
FocusWindow* focus = nullptr;

struct Key {
  bool down;
  const char* name;  // a keysym name
};
Key down(const char* name) { return {true, name}; }
Key up(const char* name) { return {false, name}; }

class KeysOnTheDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app = new fakes::FakeApp();
    app->shell->manage<platform::KeySource>(std::make_shared<platform::x11::X11KeySource>());
    hotkey::action_handler.store(&record);
    hotkey::spawn(app->app);
    const auto end = std::chrono::steady_clock::now() + WAIT;
    auto listening = [] {
      const auto lines = app->shell->log_messages();
      return std::find(lines.begin(), lines.end(), "hotkey: tap installed, listening") != lines.end();
    };
    while (!listening() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(listening()) << "the listener did not start";
    ASSERT_EQ(app->shell->log_messages(),
              (std::vector<std::string>{"hotkey: thread started", "hotkey: input-monitoring trusted=true",
                                        "hotkey: tap installed, listening"}));
    // Xvfb's keyboard has no F13..F19: give them key codes now.
    run("xmodmap -e 'keycode 191 = F13' -e 'keycode 192 = F14' -e 'keycode 193 = F15' -e 'keycode 194 = F16' "
        "-e 'keycode 195 = F17' -e 'keycode 196 = F18' -e 'keycode 197 = F19'");
    focus = new FocusWindow();
  }

  void SetUp() override {
    ASSERT_TRUE(focus && focus->display()) << "the test window was never mapped";
    ASSERT_TRUE(focus->focused()) << "the test window does not have the focus";
    (void)focus->take_keys();
    hotkey::set_config(hotkey::DEFAULT_CONFIG);
    *hotkey::DETECTOR.lock() = hotkey::Detector{};
    std::lock_guard lock(recorder.mutex);
    recorder.actions.clear();
  }

  void TearDown() override {
    if (!focus || !focus->display()) return;
    // The focused window saw every key, as it was sent.
    EXPECT_EQ(focus->take_keys(), expected_keys_);
  }

  // Sends the keys through xdotool, by key code: named, xdotool presses a
  // right-hand modifier together with its left-hand twin. The focused window
  // should see them all.
  void keys(const std::vector<Key>& steps, bool to_focused_window = true) {
    std::string command = "xdotool";
    for (const Key& k : steps) {
      const int code = focus->code(k.name);
      ASSERT_GE(code, 10) << k.name << ": xdotool reads a single digit as a key name";
      command += k.down ? " keydown " : " keyup ";
      command += std::to_string(code);
      if (to_focused_window) expected_keys_.emplace_back(k.down, code);
    }
    run(command);
  }

  static void arm(CaptureKind kind) {
    auto detector = hotkey::DETECTOR.lock();
    detector->capture = kind;
    detector->capture_mods = {};
    detector->tap_started.reset();
    detector->last_tap_at.reset();
  }

  // Arms a toggle capture and cancels it with Tab; returns every action that
  // arrived, the sentinel's last. The listener may still be on the keys sent
  // before: wait first for the last action they make, lest the capture take
  // them.
  std::vector<std::string> settle(bool to_focused_window = true) {
    size_t before;
    {
      std::lock_guard lock(recorder.mutex);
      before = recorder.actions.size();
    }
    arm(CaptureKind::Toggle);
    keys({down("Tab"), up("Tab")}, to_focused_window);
    // The sentinel is the first action after `before`; later ones would be
    // faults too, and show up in the list.
    std::vector<Action> got = wait_actions(before + 1);
    return show(got);
  }

  std::vector<std::pair<bool, int>> expected_keys_;
};

const std::string SENTINEL = "Captured toggle cancelled";

TEST_F(KeysOnTheDesktop, HoldingControlAltStartsAndReleasingItStops) {
  keys({down("Control_L"), down("Alt_L")});
  EXPECT_EQ(show(wait_actions(1)), std::vector<std::string>{"Start"});
  keys({up("Alt_L")});
  EXPECT_EQ(show(wait_actions(2)), (std::vector<std::string>{"Start", "Stop"}));
  keys({up("Control_L")});
  EXPECT_EQ(settle(), (std::vector<std::string>{"Start", "Stop", SENTINEL}));
}

TEST_F(KeysOnTheDesktop, RightHandTwinsAndReleasesInAnyOrder) {
  keys({down("Alt_R"), down("Control_R")});
  EXPECT_EQ(show(wait_actions(1)), std::vector<std::string>{"Start"});
  keys({up("Control_R")});
  EXPECT_EQ(show(wait_actions(2)), (std::vector<std::string>{"Start", "Stop"}));
  keys({up("Alt_R")});
  EXPECT_EQ(settle(), (std::vector<std::string>{"Start", "Stop", SENTINEL}));
}

TEST_F(KeysOnTheDesktop, DoubleShiftTapToggles) {
  keys({down("Shift_L"), up("Shift_L"), down("Shift_L"), up("Shift_L")});
  EXPECT_EQ(show(wait_actions(1)), std::vector<std::string>{"Toggle"});
  EXPECT_EQ(settle(), (std::vector<std::string>{"Toggle", SENTINEL}));
}

TEST_F(KeysOnTheDesktop, F13HeldStartsAndReleasedStops) {
  hotkey::set_config(hotkey::Config{hotkey::Hold::key(hotkey::FKey{13}), hotkey::Toggle::off()});
  keys({down("F13")});
  EXPECT_EQ(show(wait_actions(1)), std::vector<std::string>{"Start"});
  // Another key meanwhile changes nothing.
  keys({down("a"), up("a")});
  keys({up("F13")});
  EXPECT_EQ(show(wait_actions(2)), (std::vector<std::string>{"Start", "Stop"}));
  EXPECT_EQ(settle(), (std::vector<std::string>{"Start", "Stop", SENTINEL}));
}

TEST_F(KeysOnTheDesktop, ALetterDuringTheChordCancels) {
  keys({down("Control_L"), down("Alt_L")});
  EXPECT_EQ(show(wait_actions(1)), std::vector<std::string>{"Start"});
  keys({down("a"), up("a")});
  EXPECT_EQ(show(wait_actions(2)), (std::vector<std::string>{"Start", "Cancel"}));
  // Letting go after a cancel does not stop.
  keys({up("Alt_L"), up("Control_L")});
  EXPECT_EQ(settle(), (std::vector<std::string>{"Start", "Cancel", SENTINEL}));
}

TEST_F(KeysOnTheDesktop, CapturesArmedThroughTheDetectorAreFinishedByRealKeys) {
  arm(CaptureKind::Hold);
  keys({down("Control_L"), down("Alt_L"), up("Alt_L"), up("Control_L")});
  EXPECT_EQ(show(wait_actions(1)), std::vector<std::string>{"Captured hold hold Control+Option"});
  arm(CaptureKind::Hold);
  keys({down("F14"), up("F14")});
  EXPECT_EQ(show(wait_actions(2)),
            (std::vector<std::string>{"Captured hold hold Control+Option", "Captured hold hold F14"}));
  arm(CaptureKind::Toggle);
  keys({down("F16"), up("F16")});
  EXPECT_EQ(wait_actions(3).size(), 3u);
  EXPECT_EQ(settle(), (std::vector<std::string>{"Captured hold hold Control+Option", "Captured hold hold F14",
                                                "Captured toggle toggle f16", SENTINEL}));
}

// Return on the page's Change button begins a capture; the listener may hear
// that Return only after the capture began, and it must not end the capture.
// Here the listener is held up on the detector while Return is typed and the
// capture armed, with the server's time read as the application does.
TEST_F(KeysOnTheDesktop, AKeyHeardOnlyAfterTheCaptureBeganIsNotTheCapturesKey) {
  platform::x11::X11KeySource source;
  {
    auto detector = hotkey::DETECTOR.lock();
    keys({down("Return"), up("Return")});
    const std::optional<std::uint32_t> since = source.clock_now();
    ASSERT_TRUE(since.has_value());
    detector->capture = CaptureKind::Hold;
    detector->capture_mods = {};
    detector->capture_since = since;
  }
  keys({down("Control_L"), down("Alt_L"), up("Alt_L"), up("Control_L")});
  EXPECT_EQ(show(wait_actions(1)), std::vector<std::string>{"Captured hold hold Control+Option"});
  EXPECT_EQ(settle(), (std::vector<std::string>{"Captured hold hold Control+Option", SENTINEL}));
}

TEST_F(KeysOnTheDesktop, EveryFunctionKeyIsKnownAfterTheMappingChange) {
  const char* names[] = {"F13", "F14", "F15", "F16", "F17", "F18", "F19"};
  std::vector<std::string> expect;
  for (const char* name : names) {
    arm(CaptureKind::Toggle);
    keys({down(name), up(name)});
    expect.push_back("Captured toggle toggle f" + std::string(name + 1));
    EXPECT_EQ(show(wait_actions(expect.size())), expect);
  }
  // Every key's release has reached the focused window too once the
  // sentinel, sent after them, has reached the listener.
  expect.push_back(SENTINEL);
  EXPECT_EQ(settle(), expect);
}

TEST_F(KeysOnTheDesktop, KeysStillArriveWhileAnotherClientGrabsTheKeyboard) {
  // A second client takes the whole keyboard, as an open menu does, from a
  // window the window manager leaves alone, as a menu's is: a window it
  // manages gets the focus when it maps, and when it goes the manager hands
  // the focus on in its own time, now and then after the next case began.
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_TRUE(grabber);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(grabber, DefaultRootWindow(grabber), 0, 0, 50, 50, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XSelectInput(grabber, window, StructureNotifyMask);
  XMapRaised(grabber, window);
  for (XEvent event;;) {
    XNextEvent(grabber, &event);
    if (event.type == MapNotify) break;
  }
  ASSERT_EQ(XGrabKeyboard(grabber, window, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(grabber, False);

  keys({down("Control_L"), down("Alt_L")}, false);
  EXPECT_EQ(show(wait_actions(1)), std::vector<std::string>{"Start"});
  keys({up("Control_L"), up("Alt_L")}, false);
  EXPECT_EQ(show(wait_actions(2)), (std::vector<std::string>{"Start", "Stop"}));
  EXPECT_EQ(settle(false), (std::vector<std::string>{"Start", "Stop", SENTINEL}));

  XUngrabKeyboard(grabber, CurrentTime);
  XCloseDisplay(grabber);
}

TEST_F(KeysOnTheDesktop, ATapOfItsOwnDeliversOnItsThreadAndEndsWhenStopped) {
  platform::x11::X11KeySource source;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<platform::KeyTapEvent> seen;
  std::promise<platform::KeyTap*> made;
  std::future<platform::KeyTap*> tap_ready = made.get_future();
  std::future<void> ended = std::async(std::launch::async, [&] {
    auto tap = source.create_tap([&](const platform::KeyTapEvent& event) {
      std::lock_guard lock(mutex);
      seen.push_back(event);
      changed.notify_all();
    });
    if (!tap || !tap->attach()) {
      made.set_value(nullptr);
      return;
    }
    tap->enable(true);
    made.set_value(tap.get());
    tap->run();
  });
  ASSERT_EQ(tap_ready.wait_for(WAIT), std::future_status::ready);
  platform::KeyTap* tap = tap_ready.get();
  ASSERT_NE(tap, nullptr);

  const std::optional<std::uint32_t> before = source.clock_now();
  keys({down("F15"), up("F15")});
  const std::optional<std::uint32_t> after = source.clock_now();
  ASSERT_TRUE(before && after);
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, WAIT, [&] { return seen.size() >= 2; });
    // Each carries the server's time of its move, on the clock that
    // `clock_now` reads.
    std::vector<platform::KeyTapEvent> unstamped = seen;
    std::vector<std::int64_t> stamps;
    for (platform::KeyTapEvent& e : unstamped) {
      stamps.push_back(e.stamp ? static_cast<std::int32_t>(*e.stamp - *before) : -1);
      e.stamp.reset();
    }
    EXPECT_EQ(unstamped, (std::vector<platform::KeyTapEvent>{platform::KeyTapEvent::key_down(113),
                                                             platform::KeyTapEvent::key_up(113)}));
    const std::int64_t span = static_cast<std::int32_t>(*after - *before);
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_TRUE(0 <= stamps[0] && stamps[0] <= stamps[1] && stamps[1] <= span)
        << stamps[0] << " " << stamps[1] << " of " << span;
  }
  tap->stop();
  EXPECT_EQ(ended.wait_for(WAIT), std::future_status::ready);
  // The listener of the program heard the same keys and went on.
  EXPECT_EQ(settle(), std::vector<std::string>{SENTINEL});
}

// --- the paste while the user holds keys ------------------------------------

// One step of a case: the user presses or lets go of a key (on the case's
// device), or the paste's synthesiser does.
struct Step {
  bool user;
  bool down;
  KeySym key;               // the user's
  platform::Key paste_key;  // the paste's
};
Step user_down(KeySym key) { return {true, true, key, {}}; }
Step user_up(KeySym key) { return {true, false, key, {}}; }
Step paste_down(platform::Key key) { return {false, true, 0, key}; }
Step paste_up(platform::Key key) { return {false, false, 0, key}; }

struct PasteCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> actions;  // what the detector makes of them
};

// None of the paste's keys reaches the detector: neither its Control, V and
// Return, nor its letting go of the user's modifiers before its keys and
// pressing them again after (an X server gives posted keys the modifiers held
// on every device). Had the listener seen them, the V would cancel the chord
// the user holds for the next take, the paste's Control beside a held Alt
// would start a recording, and Shift held across Return would be two short
// taps, the default toggle.
TEST_F(KeysOnTheDesktop, ThePastesOwnKeysAndItsLettingGoOfTheUsersKeysAreNotSeen) {
  using platform::Key;
  const std::vector<Step> whole_paste = {paste_down(Key::Control), paste_down(Key::V),    paste_up(Key::V),
                                         paste_up(Key::Control),   paste_down(Key::Return), paste_up(Key::Return)};
  auto with = [](std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const std::vector<PasteCase> cases = {
      // Then a real double tap, which still toggles.
      {"Shift held across Return",
       {user_down(XK_Shift_L), paste_down(Key::Return), paste_up(Key::Return), user_up(XK_Shift_L),
        user_down(XK_Shift_L), user_up(XK_Shift_L), user_down(XK_Shift_L), user_up(XK_Shift_L)},
       {"Toggle"}},
      // The chord keeps recording across the paste: only the user's letting
      // go of Alt stops it, and pressing it again starts anew.
      {"the hold chord held across the whole paste",
       with(with({user_down(XK_Control_L), user_down(XK_Alt_L)}, whole_paste),
            {user_up(XK_Alt_L), user_down(XK_Alt_L), user_up(XK_Alt_L), user_up(XK_Control_L)}),
       {"Start", "Stop", "Start", "Stop"}},
      {"Alt held across the whole paste", with(with({user_down(XK_Alt_L)}, whole_paste), {user_up(XK_Alt_L)}), {}},
      // Let go before our V and pressed again after the paste: one tap of the
      // user's, no double tap.
      {"Shift pressed between the paste's Control and V",
       {paste_down(Key::Control), user_down(XK_Shift_L), paste_down(Key::V), paste_up(Key::V),
        paste_up(Key::Control), user_up(XK_Shift_L)},
       {}},
      // The user's own letting go while the key is lifted is seen: the next
      // two taps are a double tap. (Whether Return reaches the server before
      // or after it, the synthesiser does not say.)
      {"Shift let go while Return is down",
       {user_down(XK_Shift_L), paste_down(Key::Return), user_up(XK_Shift_L), paste_up(Key::Return),
        user_down(XK_Shift_L), user_up(XK_Shift_L), user_down(XK_Shift_L), user_up(XK_Shift_L)},
       {"Toggle"}},
  };
  x_keyboard::Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  platform::gtk::XTestKeyInput input;
  using Device = x_keyboard::Keyboard::Device;
  for (const Device on : {Device::Keyboard, Device::XTest}) {
    for (const PasteCase& c : cases) {
      SCOPED_TRACE(c.name + (on == Device::XTest ? " through XTest" : " on the keyboard"));
      *hotkey::DETECTOR.lock() = hotkey::Detector{};
      {
        std::lock_guard lock(recorder.mutex);
        recorder.actions.clear();
      }
      {
        auto synthesizer = input.create_synthesizer();
        ASSERT_TRUE(synthesizer.ok()) << synthesizer.error();
        for (const Step& step : c.steps) {
          if (step.user) {
            keyboard.press(on, step.key, step.down);
          } else {
            auto& keys = **synthesizer;
            ASSERT_TRUE((step.down ? keys.press(step.paste_key) : keys.release(step.paste_key)).ok());
          }
        }
      }
      EXPECT_EQ(keyboard.down_anywhere(), std::vector<std::string>{});
      // What the focused window received is the paste test's affair.
      (void)focus->take_keys();
      // The sentinel's capture is armed once the listener has come as far as
      // the last action.
      EXPECT_EQ(show(wait_actions(c.actions.size())), c.actions);
      std::vector<std::string> expected = c.actions;
      expected.push_back(SENTINEL);
      EXPECT_EQ(settle(), expected);
      EXPECT_EQ(focus->take_keys(), expected_keys_);
      expected_keys_.clear();
    }
  }
}

}  // namespace
