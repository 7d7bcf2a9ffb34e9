// From a key release at the X server to the detector's Stop in our process.
//
// Runs on a desktop of its own (scripts/bench.sh starts it under
// tests/desktop/with-desktop.sh). The shortcut listener runs on the real X11
// key source; a driver connection presses and releases Control+Alt through
// XTest, 200 times. For each release it measures, from the moment the release
// is sent:
//   - ours:       until the listener's action handler receives Stop;
//   - bare:       until a bare XInput2 client on a thread of its own (no
//                 translation, no detector) receives the same raw release;
//   - round trip: an X round trip on the driver connection (XSync), the
//                 baseline of what any answer from the server costs.
// It prints the median and the worst of each, what ours adds to the bare
// client, and the ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_shell.h"
#include "hotkey/listener.h"
#include "platform/linux/x11_key_source.h"

// Last: Xlib defines macros (None, Bool, ...) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int PRESSES = 200;
constexpr int WARMUP = 10;

// The latest moment something arrived, and a way to wait for the next one.
struct Arrival {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> at;
  int count = 0;

  void note() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    at = now;
    ++count;
    changed.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex);
    at.reset();
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return at.has_value(); });
    return at;
  }
};

Arrival started;
Arrival stopped;
Arrival bare_release;

void on_action(const platform::AppHandle&, hotkey::Action action) {
  if (action.kind == hotkey::Action::Kind::Start) started.note();
  if (action.kind == hotkey::Action::Kind::Stop) stopped.note();
}

// A bare raw-event client: notes every raw release of one key code.
void bare_client(int keycode, std::atomic<bool>& ready) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  int opcode = 0, event = 0, error = 0;
  XQueryExtension(display, "XInputExtension", &opcode, &event, &error);
  int major = 2, minor = 2;
  XIQueryVersion(display, &major, &minor);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
  ready.store(true);
  for (;;) {
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(display, &ev.xcookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    const bool mine = ev.xcookie.evtype == XI_RawKeyRelease && raw->detail == keycode;
    XFreeEventData(display, &ev.xcookie);
    if (mine) bare_release.note();
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median;
  double worst;
};
Figures figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

}  // namespace

int main() {
  fakes::FakeApp app;
  app.shell->manage<platform::KeySource>(std::make_shared<platform::x11::X11KeySource>());
  hotkey::action_handler.store(&on_action);
  hotkey::spawn(app.app);
  for (int i = 0; i < 2000; ++i) {
    const auto lines = app.shell->log_messages();
    if (std::find(lines.begin(), lines.end(), "hotkey: tap installed, listening") != lines.end()) break;
    std::this_thread::sleep_for(5ms);
  }

  Display* driver = XOpenDisplay(nullptr);
  if (!driver) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const KeyCode control = XKeysymToKeycode(driver, XK_Control_L);
  const KeyCode alt = XKeysymToKeycode(driver, XK_Alt_L);

  std::atomic<bool> bare_ready{false};
  std::thread(bare_client, static_cast<int>(alt), std::ref(bare_ready)).detach();
  while (!bare_ready.load()) std::this_thread::sleep_for(1ms);

  std::vector<double> ours, bare, round_trip, added;
  for (int i = 0; i < WARMUP + PRESSES; ++i) {
    started.reset();
    XTestFakeKeyEvent(driver, control, True, 0);
    XTestFakeKeyEvent(driver, alt, True, 0);
    XFlush(driver);
    if (!started.wait()) {
      std::fprintf(stderr, "no Start at press %d\n", i);
      return 1;
    }

    const auto before_sync = Clock::now();
    XSync(driver, False);
    const auto rt = Clock::now() - before_sync;

    stopped.reset();
    bare_release.reset();
    const auto sent = Clock::now();
    XTestFakeKeyEvent(driver, alt, False, 0);
    XFlush(driver);
    const auto stop_at = stopped.wait();
    const auto bare_at = bare_release.wait();
    if (!stop_at || !bare_at) {
      std::fprintf(stderr, "no Stop or no bare release at press %d\n", i);
      return 1;
    }
    XTestFakeKeyEvent(driver, control, False, 0);
    XSync(driver, False);

    if (i < WARMUP) continue;
    ours.push_back(ms(*stop_at - sent));
    bare.push_back(ms(*bare_at - sent));
    round_trip.push_back(ms(rt));
    added.push_back(ms(*stop_at - *bare_at));
  }

  const Figures o = figures(ours), b = figures(bare), r = figures(round_trip), a = figures(added);
  std::printf("key release to Stop over %d chord presses (ms)\n", PRESSES);
  std::printf("  ours (release sent -> Stop)        median %.3f  worst %.3f\n", o.median, o.worst);
  std::printf("  bare client (sent -> raw release)  median %.3f  worst %.3f\n", b.median, b.worst);
  std::printf("  X round trip (XSync)               median %.3f  worst %.3f\n", r.median, r.worst);
  std::printf("  added by ours (Stop - bare)        median %.3f  worst %.3f\n", a.median, a.worst);
  std::printf("  ratio ours / bare %.2f, ours / round trip %.2f (medians)\n", o.median / b.median,
              o.median / r.median);
  return 0;
}
