/*
 * Tests the hotkey Detector by feeding it key-down, key-up and modifier-change events and
 * comparing each returned action with the expected one. Table cases pair a configuration, an
 * optional capture armed beforehand and a list of steps. run_case feeds the steps in order into a
 * fresh detector, so state built by earlier steps (held chords, pending taps, cancellations,
 * captures) shapes later answers. Times are nanosecond Instants written in milliseconds, so the
 * 300 ms press and 400 ms gap bounds of the double tap can be hit exactly and just past. Tests
 * that change the process-wide detector or configuration run in a child process through
 * EXPECT_EXIT.
 */
#include "hotkey/detector.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hotkey {
namespace {

// Modifier sets combine their flag bits with |; NONE is the empty set reported once every modifier
// is released.
constexpr Mods NONE{};
constexpr Mods CTRL{Mods::CONTROL};
constexpr Mods OPT{Mods::OPTION};
constexpr Mods SHIFT{Mods::SHIFT};
constexpr Mods CTRL_OPT{Mods::CONTROL | Mods::OPTION};
constexpr Mods CTRL_OPT_SHIFT{Mods::CONTROL | Mods::OPTION | Mods::SHIFT};
constexpr Mods CTRL_SHIFT{Mods::CONTROL | Mods::SHIFT};

// Raw key codes used by the steps; F13 and F16 appear in configurations below, and F14 serves as a
// function key that none configures.
constexpr std::int64_t KEY_A = 0;
constexpr std::int64_t KEY_ESCAPE = 53;
constexpr std::int64_t KEY_F13 = 105;
constexpr std::int64_t KEY_F14 = 107;
constexpr std::int64_t KEY_F16 = 106;

// One event and the action feed must return for it, where nullopt means no action.
struct Step {
  KeyEvent event;
  std::optional<Action> expect;
};

// Each helper builds one step, and expect defaults to no action.
Step down(std::int64_t code, std::optional<Action> expect = std::nullopt) { return {KeyEvent::key_down(code), expect}; }
// A key-down whose second argument is 1, which the cases treat as an auto-repeat: it neither
// cancels a chord nor ends a capture, but it does spoil a pending tap.
Step repeat(std::int64_t code, std::optional<Action> expect = std::nullopt) {
  return {KeyEvent::key_down(code, 1), expect};
}
Step up(std::int64_t code, std::optional<Action> expect = std::nullopt) { return {KeyEvent::key_up(code), expect}; }
// Milliseconds are multiplied by 1,000,000 into the nanosecond Instant, so flags(NONE, 300)
// happens at 300,000,000 ns.
Step flags(Mods mods, std::uint64_t ms, std::optional<Action> expect = std::nullopt) {
  return {KeyEvent::flags_changed(mods, Instant{ms * 1'000'000}), expect};
}
// Nanosecond form for the one-past-the-bound case: 400,000,001 ns is 300 ms and 1 ns after a press
// at 100 ms.
Step flags_ns(Mods mods, std::uint64_t ns, std::optional<Action> expect = std::nullopt) {
  return {KeyEvent::flags_changed(mods, Instant{ns}), expect};
}

// Expected actions, built once and compared by value with what feed returns.
const Action START = Action::start();
const Action STOP = Action::stop();
const Action TOGGLE = Action::toggle();
const Action CANCEL = Action::cancel();

// Wraps a capture outcome in the Captured action of the given kind, as feed reports it.
Action hold_captured(CaptureEvent e) { return Action::captured(CaptureKind::Hold, e); }
Action toggle_captured(CaptureEvent e) { return Action::captured(CaptureKind::Toggle, e); }

// A hold on F13 with a shift double tap, and a control+option chord with F16 as the toggle key;
// DEFAULT_CONFIG pairs the control+option chord with a shift double tap.
constexpr Config F13_HOLD{Hold::key(FKey{13}), Toggle::double_tap(SHIFT)};
constexpr Config F16_TOGGLE{Hold::chord(CTRL_OPT), Toggle::key(FKey{16})};

struct Case {
  std::string name;
  Config cfg;
  std::optional<CaptureKind> armed;  // a capture started before the steps
  std::vector<Step> steps;
};

// Renders an action for failure messages; a capture outcome adds its kind, the numeric event kind
// and any reason text.
std::string describe_action(const std::optional<Action>& a) {
  if (!a) return "none";
  std::string s(action_name(*a));
  if (a->kind == Action::Kind::Captured) {
    s += "(" + std::string(capture_kind_text(a->capture_kind)) + ", kind " +
         std::to_string(static_cast<int>(a->event.kind)) + ")";
    if (a->event.reason) s += " " + std::string(a->event.reason);
  }
  return s;
}

// Each case gets a fresh Detector, so cases never share state, and the step index in the message
// points at the failing event.
void run_case(const Case& c) {
  Detector d;
  if (c.armed) {
    // As start_hotkey_capture arms it.
    d.capture = c.armed;
    d.capture_mods = Mods{};
    d.tap_started.reset();
    d.last_tap_at.reset();
  }
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const auto got = d.feed(c.steps[i].event, c.cfg);
    EXPECT_EQ(got, c.steps[i].expect) << c.name << ", step " << i << ": got " << describe_action(got)
                                      << ", expected " << describe_action(c.steps[i].expect);
  }
}

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Worked bounds from the DoubleTap suite: shift down at 0 and up at 300 is a 300 ms press and
// still a tap. A second release at 500 after a first at 100 is exactly 400 ms later and toggles.
// One at 501 is 401 ms later, so it becomes a new first tap and pairs with a release at 700, 199
// ms on. Timestamps that go backwards count as no time at all.
class DetectorCases : public testing::TestWithParam<Case> {};
// Every case in the suites below runs through this one body; each suite names its tests from the
// case names, so those must be unique valid identifiers.
TEST_P(DetectorCases, Sequence) { run_case(GetParam()); }

// Chord recording with the default configuration (control+option).
INSTANTIATE_TEST_SUITE_P(
    Chord, DetectorCases,
    testing::Values(
        Case{"start_when_set_becomes_chord_stop_on_release",
             DEFAULT_CONFIG,
             {},
             {flags(CTRL, 0), flags(CTRL_OPT, 1000, START), flags(CTRL, 2000, STOP), flags(NONE, 2100)}},
        Case{"adding_a_modifier_stops",
             DEFAULT_CONFIG,
             {},
             {flags(OPT, 0), flags(CTRL_OPT, 1000, START), flags(CTRL_OPT_SHIFT, 2000, STOP),
              flags(CTRL_OPT, 2100, START), flags(NONE, 2200, STOP)}},
        Case{"letter_cancels_then_change_clears_then_chord_again_starts",
             DEFAULT_CONFIG,
             {},
             {flags(CTRL, 0), flags(CTRL_OPT, 1000, START), down(KEY_A, CANCEL), up(KEY_A),
              flags(CTRL, 2000), flags(CTRL_OPT, 3000, START), flags(NONE, 4000, STOP)}},
        Case{"cancelled_chord_released_gives_no_stop",
             DEFAULT_CONFIG,
             {},
             {flags(CTRL_OPT, 0, START), down(KEY_A, CANCEL), down(KEY_A), flags(NONE, 1000),
              flags(CTRL_OPT, 2000, START)}},
        Case{"chord_ignored_while_cancelled_until_it_changes",
             DEFAULT_CONFIG,
             {},
             {flags(CTRL_OPT, 0, START), down(KEY_A, CANCEL), flags(CTRL_OPT, 500)}},
        Case{"toggle_key_while_chord_held_toggles_not_cancels",
             F16_TOGGLE,
             {},
             {flags(CTRL_OPT, 0, START), down(KEY_F16, TOGGLE), up(KEY_F16), flags(NONE, 1000, STOP)}},
        Case{"other_function_key_cancels_chord",
             DEFAULT_CONFIG,
             {},
             {flags(CTRL_OPT, 0, START), down(KEY_F13, CANCEL)}},
        Case{"repeat_of_letter_does_not_cancel",
             DEFAULT_CONFIG,
             {},
             {flags(CTRL_OPT, 0, START), repeat(KEY_A), flags(NONE, 1000, STOP)}},
        Case{"chord_ignored_when_hold_is_a_function_key",
             F13_HOLD,
             {},
             {flags(CTRL_OPT, 0), flags(NONE, 1000)}}),
    [](const auto& info) { return info.param.name; });

// Function-key hold.
INSTANTIATE_TEST_SUITE_P(
    FunctionKeyHold, DetectorCases,
    testing::Values(
        Case{"down_starts_repeats_nothing_up_stops",
             F13_HOLD,
             {},
             {down(KEY_F13, START), repeat(KEY_F13), repeat(KEY_F13), down(KEY_A), up(KEY_A), up(KEY_F13, STOP),
              up(KEY_F13)}},
        Case{"second_down_while_held_is_nothing",
             F13_HOLD,
             {},
             {down(KEY_F13, START), down(KEY_F13), up(KEY_F13, STOP)}},
        Case{"unconfigured_function_key_does_nothing",
             F13_HOLD,
             {},
             {down(KEY_F14), up(KEY_F14)}}),
    [](const auto& info) { return info.param.name; });

// Double tap of the toggle modifier (default: shift), at the 300 ms and
// 400 ms bounds.
INSTANTIATE_TEST_SUITE_P(
    DoubleTap, DetectorCases,
    testing::Values(
        Case{"two_quick_taps_toggle",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 100), flags(SHIFT, 200), flags(NONE, 300, TOGGLE)}},
        Case{"press_of_exactly_300ms_is_a_tap",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 300), flags(SHIFT, 400), flags(NONE, 700, TOGGLE)}},
        Case{"press_of_301ms_is_no_tap",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 100), flags(SHIFT, 200), flags(NONE, 501), flags(SHIFT, 600),
              flags(NONE, 700)}},
        Case{"press_of_300ms_and_1ns_is_no_tap",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 10), flags(SHIFT, 100), flags_ns(NONE, 400'000'001)}},
        Case{"second_release_exactly_400ms_after_first_counts",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 100), flags(SHIFT, 400), flags(NONE, 500, TOGGLE)}},
        Case{"second_release_401ms_after_first_is_a_new_first_tap",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 100), flags(SHIFT, 400), flags(NONE, 501), flags(SHIFT, 600),
              flags(NONE, 700, TOGGLE)}},
        Case{"letter_while_shift_down_spoils_the_tap",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), down(KEY_A), up(KEY_A), flags(NONE, 100), flags(SHIFT, 200), flags(NONE, 300)}},
        Case{"repeat_while_shift_down_also_spoils",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 50), flags(SHIFT, 100), repeat(KEY_A), flags(NONE, 200)}},
        Case{"letter_between_taps_does_not_break_it",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 100), down(KEY_A), up(KEY_A), flags(SHIFT, 200),
              flags(NONE, 300, TOGGLE)}},
        Case{"tap_of_another_modifier_in_between_replaces_it",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 50), flags(CTRL, 100), flags(NONE, 150), flags(SHIFT, 200),
              flags(NONE, 250)}},
        Case{"second_modifier_joining_breaks_the_tap",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 50), flags(SHIFT, 100), flags(CTRL_SHIFT, 120), flags(SHIFT, 130),
              flags(NONE, 140)}},
        Case{"three_quick_taps_give_one_toggle_and_start_a_new_pair",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 0), flags(NONE, 50), flags(SHIFT, 100), flags(NONE, 150, TOGGLE), flags(SHIFT, 200),
              flags(NONE, 250), flags(SHIFT, 300), flags(NONE, 350, TOGGLE)}},
        Case{"double_tap_of_a_non_toggle_modifier_does_nothing",
             DEFAULT_CONFIG,
             {},
             {flags(CTRL, 0), flags(NONE, 50), flags(CTRL, 100), flags(NONE, 150)}},
        Case{"clock_going_backwards_counts_as_no_time",
             DEFAULT_CONFIG,
             {},
             {flags(SHIFT, 1000), flags(NONE, 900), flags(SHIFT, 800), flags(NONE, 700, TOGGLE)}},
        Case{"toggle_function_key_press_toggles_every_time",
             F16_TOGGLE,
             {},
             {down(KEY_F16, TOGGLE), up(KEY_F16), down(KEY_F16, TOGGLE), repeat(KEY_F16)}}),
    [](const auto& info) { return info.param.name; });

// Captures armed by start_hotkey_capture.
INSTANTIATE_TEST_SUITE_P(
    Capture, DetectorCases,
    testing::Values(
        Case{"hold_chord_captured_on_release_of_the_last_key",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {flags(CTRL, 0), flags(CTRL_OPT, 100), flags(OPT, 200),
              flags(NONE, 300, hold_captured(CaptureEvent::of_hold(Hold::chord(CTRL_OPT))))}},
        Case{"hold_single_modifier_rejected",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {flags(SHIFT, 0), flags(NONE, 100, hold_captured(CaptureEvent::rejected(REJECT_SINGLE_MODIFIER)))}},
        Case{"hold_function_key_alone",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {down(KEY_F13, hold_captured(CaptureEvent::of_hold(Hold::key(FKey{13})))), up(KEY_F13)}},
        Case{"hold_function_key_with_shift_rejected",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {flags(SHIFT, 0), down(KEY_F13, hold_captured(CaptureEvent::rejected(REJECT_FKEY_WITH_MODIFIERS)))}},
        Case{"hold_letter_with_control_rejected",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {flags(CTRL, 0), down(KEY_A, hold_captured(CaptureEvent::rejected(REJECT_NOT_MODIFIER)))}},
        Case{"hold_letter_alone_cancels",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {down(KEY_A, hold_captured(CaptureEvent::cancelled()))}},
        Case{"hold_escape_alone_cancels",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {down(KEY_ESCAPE, hold_captured(CaptureEvent::cancelled()))}},
        Case{"hold_capture_gives_no_chord_start_and_ends_after_outcome",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {flags(CTRL_OPT, 0), flags(NONE, 100, hold_captured(CaptureEvent::of_hold(Hold::chord(CTRL_OPT)))),
              flags(CTRL_OPT, 200, START)}},
        Case{"hold_capture_release_clears_pending_tap",
             DEFAULT_CONFIG,
             CaptureKind::Hold,
             {flags(SHIFT, 0), flags(NONE, 50, hold_captured(CaptureEvent::rejected(REJECT_SINGLE_MODIFIER))),
              flags(SHIFT, 100), flags(NONE, 150)}},
        Case{"repeats_do_not_end_a_capture",
             DEFAULT_CONFIG,
             CaptureKind::Toggle,
             {repeat(KEY_A), repeat(KEY_F13), down(KEY_F16, toggle_captured(CaptureEvent::of_toggle(Toggle::key(FKey{16}))))}},
        Case{"toggle_function_key",
             DEFAULT_CONFIG,
             CaptureKind::Toggle,
             {down(KEY_F16, toggle_captured(CaptureEvent::of_toggle(Toggle::key(FKey{16}))))}},
        Case{"toggle_other_key_cancels",
             DEFAULT_CONFIG,
             CaptureKind::Toggle,
             {down(KEY_A, toggle_captured(CaptureEvent::cancelled())), down(KEY_A)}},
        Case{"toggle_double_tap_of_option",
             DEFAULT_CONFIG,
             CaptureKind::Toggle,
             {flags(OPT, 0), flags(NONE, 100), flags(OPT, 200),
              flags(NONE, 300, toggle_captured(CaptureEvent::of_toggle(Toggle::double_tap(OPT))))}},
        Case{"toggle_single_tap_is_not_yet_an_outcome_and_shift_does_not_toggle",
             DEFAULT_CONFIG,
             CaptureKind::Toggle,
             {flags(SHIFT, 0), flags(NONE, 100), flags(SHIFT, 200),
              flags(NONE, 300, toggle_captured(CaptureEvent::of_toggle(Toggle::double_tap(SHIFT))))}},
        Case{"toggle_capture_suppresses_chord_start",
             DEFAULT_CONFIG,
             CaptureKind::Toggle,
             {flags(CTRL_OPT, 0), flags(NONE, 100)}}),
    [](const auto& info) { return info.param.name; });

// Releasing the hold key still stops the recording after a capture was armed mid-hold, and the
// release leaves the capture in place.
TEST(Detector, HoldKeyUpStillStopsWhileACaptureIsArmed) {
  Detector d;
  EXPECT_EQ(d.feed(KeyEvent::key_down(KEY_F13), F13_HOLD), START);
  d.capture = CaptureKind::Toggle;
  EXPECT_EQ(d.feed(KeyEvent::key_up(KEY_F13), F13_HOLD), STOP);
  EXPECT_EQ(d.capture, CaptureKind::Toggle);  // a key up never touches a capture
}

TEST(Detector, ArmingACaptureForgetsAPendingTap) {
  // start_hotkey_capture clears tap_started and last_tap_at.
  Detector d;
  // An option press and release at 0 and 50 ms leaves a pending option tap.
  d.feed(KeyEvent::flags_changed(OPT, Instant{0}), DEFAULT_CONFIG);
  d.feed(KeyEvent::flags_changed(NONE, Instant{50'000'000}), DEFAULT_CONFIG);
  d.capture = CaptureKind::Toggle;
  d.tap_started.reset();
  d.last_tap_at.reset();
  // Without the reset these two steps would complete an option double tap and be captured as the
  // new toggle; after it they are only a first tap, so nothing comes back.
  EXPECT_EQ(d.feed(KeyEvent::flags_changed(OPT, Instant{100'000'000}), DEFAULT_CONFIG), std::nullopt);
  EXPECT_EQ(d.feed(KeyEvent::flags_changed(NONE, Instant{150'000'000}), DEFAULT_CONFIG), std::nullopt);
}

// The key that pressed the page's Change button can reach the listener only
// after the capture was armed; its stamp tells it from a key that came after.
TEST(Detector, AKeyThatMovedBeforeTheCaptureBeganDoesNotEndIt) {
  // A stamp ends the capture only when it is strictly later than capture_since, compared across
  // the 32-bit wrap: 0x10 counts as 32 units after 0xFFFFFFF0, and the reverse counts as earlier.
  // An event without a stamp ends it.
  struct StampCase {
    const char* name;
    std::uint32_t since;
    std::optional<std::uint32_t> stamp;
    bool ends;
  };
  const StampCase cases[] = {
      {"earlier", 5'000, 4'990, false},
      {"the same millisecond", 5'000, 5'000, false},
      {"later", 5'000, 5'001, true},
      {"later across the clock's wrap", 0xFFFF'FFF0u, 0x10, true},
      {"earlier across the clock's wrap", 0x10, 0xFFFF'FFF0u, false},
      {"no stamp", 5'000, std::nullopt, true},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d;
    d.capture = CaptureKind::Hold;
    d.capture_since = c.since;
    KeyEvent key = KeyEvent::key_down(KEY_A);
    key.stamp = c.stamp;
    EXPECT_EQ(d.feed(key, DEFAULT_CONFIG),
              c.ends ? std::optional<Action>(hold_captured(CaptureEvent::cancelled())) : std::nullopt);
    // An event that ends the capture also disarms it.
    EXPECT_EQ(d.capture.has_value(), !c.ends);
  }

  // A modifier that moved before it is not part of a captured chord either,
  // and a key after it still ends the capture.
  Detector d;
  d.capture = CaptureKind::Hold;
  d.capture_since = 5'000;
  // Shift stamped before capture_since is ignored, so it neither joins the chord nor gives a
  // single-modifier rejection.
  KeyEvent shift = KeyEvent::flags_changed(SHIFT, Instant{0});
  shift.stamp = 4'999;
  EXPECT_EQ(d.feed(shift, DEFAULT_CONFIG), std::nullopt);
  KeyEvent chord = KeyEvent::flags_changed(CTRL_OPT, Instant{100'000'000});
  chord.stamp = 5'100;
  EXPECT_EQ(d.feed(chord, DEFAULT_CONFIG), std::nullopt);
  KeyEvent released = KeyEvent::flags_changed(NONE, Instant{200'000'000});
  released.stamp = 5'200;
  // Only the control+option chord pressed after the capture began is captured, on its release.
  EXPECT_EQ(d.feed(released, DEFAULT_CONFIG), hold_captured(CaptureEvent::of_hold(Hold::chord(CTRL_OPT))));
}

TEST(Detector, GlobalStepUsesTheCurrentConfiguration) {
  // Runs in a child process so that set_config and the global detector's new state do not reach
  // other tests.
  EXPECT_EXIT(
      {
        set_config(F13_HOLD);
        const bool started = feed_event(KeyEvent::key_down(KEY_F13)) == START;
        const bool stopped = feed_event(KeyEvent::key_up(KEY_F13)) == STOP;
        std::exit(started && stopped ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Detector, PoisonedDetectorDropsEveryEvent) {
  // The poison lasts for the rest of the process, hence the child process.
  EXPECT_EXIT(
      {
        try {
          auto held = DETECTOR.lock();
          // chord_held is set false before poisoning, so the check afterwards shows that the
          // control+option event was dropped without changing it.
          held->chord_held = false;
          throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        const bool dropped = !feed_event(KeyEvent::flags_changed(CTRL_OPT, Instant{0})).has_value();
        const bool untouched = !DETECTOR.lock()->chord_held;
        std::exit(dropped && untouched ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Detector, MonotonicClockAdvances) {
  // now() must be nonzero and must not go back between two reads.
  const Instant a = now();
  const Instant b = now();
  EXPECT_GE(b.ns, a.ns);
  EXPECT_GT(a.ns, 0u);
}

}  // namespace
}  // namespace hotkey
