/*
 * Turns key events into recording actions. A hold key or a modifier chord starts and stops
 * recording, a toggle key or a double tap of one modifier toggles it, and a pending capture turns
 * the next suitable input into a new binding instead. feed dispatches by event kind. flags_changed
 * first updates tap timing on every modifier change, then lets capture, toggle and chord handling
 * decide in that order. All state lives in one global detector behind a lock.
 */
#include "hotkey/detector.h"

#include <time.h>

namespace hotkey {
namespace {

// Time from an earlier instant to a later one; zero when they are reversed.
std::uint64_t elapsed(Instant earlier, Instant later) { return later.ns > earlier.ns ? later.ns - earlier.ns : 0; }

}  // namespace

util::Guarded<Detector> DETECTOR{};

Instant now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic nanoseconds, so the result is unaffected by wall-clock changes. Example: 2 s and 5
  // ns give 2000000005.
  return Instant{static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec)};
}

std::optional<Action> Detector::feed(const KeyEvent& event, Config cfg) {
  switch (event.kind) {
    case KeyEvent::Kind::KeyDown:
      return key_down(event, cfg);
    case KeyEvent::Kind::KeyUp:
      return key_up(event, cfg);
    case KeyEvent::Kind::FlagsChanged:
      return flags_changed(event, cfg);
  }
  return std::nullopt;
}

bool Detector::before_capture(const KeyEvent& event) const {
  // Without a pending capture, its start stamp or the event's stamp, no event counts as earlier.
  if (!capture || !capture_since || !event.stamp) return false;
  // The stamps wrap: the signed difference orders two moments less than
  // 24 days apart. A key of the very millisecond the capture began is taken
  // for the one that began it.
  return static_cast<std::int32_t>(*event.stamp - *capture_since) <= 0;
}

std::optional<Action> Detector::key_down(const KeyEvent& event, Config cfg) {
  const std::optional<FKey> fk = FKey::from_keycode(event.keycode);
  // This check comes before the autorepeat test, so any key press during a modifier tap, even a
  // repeat, spoils the tap.
  if (tap_started) tap_spoiled = true;
  if (event.autorepeat != 0) return std::nullopt;
  if (before_capture(event)) return std::nullopt;

  // Any non-repeat key ends a pending capture, whatever it produces.
  const std::optional<CaptureKind> old = capture;
  capture.reset();

  if (old == CaptureKind::Hold) {
    if (fk) {
      // An F-key becomes the hold binding only when no modifiers were gathered before it.
      if (capture_mods.empty()) return Action::captured(CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(*fk)));
      return Action::captured(CaptureKind::Hold, CaptureEvent::rejected(REJECT_FKEY_WITH_MODIFIERS));
    }
    // A non-F-key press after gathered modifiers is rejected, and one pressed alone cancels the
    // capture.
    if (!capture_mods.empty()) return Action::captured(CaptureKind::Hold, CaptureEvent::rejected(REJECT_NOT_MODIFIER));
    return Action::captured(CaptureKind::Hold, CaptureEvent::cancelled());
  }
  if (old == CaptureKind::Toggle) {
    if (fk) return Action::captured(CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::key(*fk)));
    return Action::captured(CaptureKind::Toggle, CaptureEvent::cancelled());
  }

  if (fk && cfg.hold.is_key(*fk)) {
    // Keeps a second press from starting again while the key is held. key_up clears this flag.
    if (key_held) return std::nullopt;
    key_held = true;
    return Action::start();
  }
  if (fk && cfg.toggle.is_key(*fk)) return Action::toggle();
  // Another key during the chord cancels the recording. chord_cancelled then keeps the still-held
  // chord from restarting it.
  if (chord_held) {
    chord_held = false;
    chord_cancelled = true;
    return Action::cancel();
  }
  return std::nullopt;
}

std::optional<Action> Detector::key_up(const KeyEvent& event, Config cfg) {
  const std::optional<FKey> fk = FKey::from_keycode(event.keycode);
  // Only a release after this key's own start stops recording.
  if (fk && cfg.hold.is_key(*fk) && key_held) {
    key_held = false;
    return Action::stop();
  }
  return std::nullopt;
}

std::optional<Action> Detector::flags_changed(const KeyEvent& event, Config cfg) {
  const Mods mods = event.mods;
  const Instant at = event.at;

  // 1. Tap timing.
  bool double_tap = false;
  if (!tap_started) {
    // A tap begins whenever exactly one modifier is down.
    if (mods.count() == 1) {
      tap_mods = mods;
      tap_started = at;
      tap_spoiled = false;
    }
  } else if (mods == tap_mods) {
    // Another flag changed; the tap goes on.
  } else if (!mods.empty()) {
    // A different non-empty set ends the tap and forgets the previous tap.
    tap_started.reset();
    last_tap_at.reset();
  } else {
    const Instant started = *tap_started;
    tap_started.reset();
    // Releasing every modifier ends the tap. A spoiled tap, or one longer than TAP_MAX_NS, is
    // dropped. A clean tap of the same set within DOUBLE_TAP_GAP_NS of the previous release is a
    // double tap. Otherwise it is remembered as a first tap.
    if (tap_spoiled || elapsed(started, at) > TAP_MAX_NS) {
      last_tap_at.reset();
    } else if (last_tap_at && last_tap_mods == tap_mods && elapsed(*last_tap_at, at) <= DOUBLE_TAP_GAP_NS) {
      double_tap = true;
      last_tap_at.reset();
    } else {
      last_tap_mods = tap_mods;
      last_tap_at = at;
    }
  }

  // 2. By capture.
  if (before_capture(event)) return std::nullopt;
  if (capture == CaptureKind::Hold) {
    if (!mods.empty()) {
      // While capturing a hold, every modifier seen is gathered, and the binding is decided when
      // all are released.
      capture_mods = capture_mods | mods;
      return std::nullopt;
    }
    if (capture_mods.empty()) return std::nullopt;
    capture.reset();
    // Cleared so this release cannot pair with a later tap into a double tap.
    last_tap_at.reset();
    if (capture_mods.count() == 1) {
      return Action::captured(CaptureKind::Hold, CaptureEvent::rejected(REJECT_SINGLE_MODIFIER));
    }
    return Action::captured(CaptureKind::Hold, CaptureEvent::of_hold(Hold::chord(capture_mods)));
  }
  if (capture == CaptureKind::Toggle) {
    // Toggle capture waits for a double tap, and other changes leave it pending.
    if (!double_tap) return std::nullopt;
    capture.reset();
    return Action::captured(CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::double_tap(tap_mods)));
  }

  if (double_tap && cfg.toggle.kind == Toggle::Kind::DoubleTap && cfg.toggle.mods() == tap_mods) {
    return Action::toggle();
  }
  // With a key hold binding, chord handling is skipped.
  if (cfg.hold.kind == Hold::Kind::Key) return std::nullopt;

  // Only the exact chord starts recording, so a superset of it does not.
  if (!mods.empty() && mods == cfg.hold.mods()) {
    if (chord_cancelled || chord_held) return std::nullopt;
    chord_held = true;
    return Action::start();
  }
  // The held set is empty or other than the chord: a change away from it
  // clears a cancel, or stops the chord's recording.
  if (chord_cancelled) {
    chord_cancelled = false;
    return std::nullopt;
  }
  if (chord_held) {
    chord_held = false;
    return Action::stop();
  }
  return std::nullopt;
}

std::optional<Action> feed_event(const KeyEvent& event) {
  // The config is read before the detector lock is taken. A poisoned lock drops the event.
  const Config cfg = config();
  auto detector = DETECTOR.lock();
  if (detector.poisoned()) return std::nullopt;
  return detector->feed(event, cfg);
}

}  // namespace hotkey
