// X11 raw key sequences and the tap events they become, as tables; and the
// X11 key source on a display that is not there.
#include "platform/linux/x11_key_translation.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hotkey/shortcut.h"
#include "platform/linux/x11_key_source.h"

namespace platform::x11 {
namespace {

// Key codes of a PC keyboard on the evdev driver, plus F13..F19 where
// xmodmap puts them and a Fn key.
constexpr std::uint32_t CONTROL_L = 37, CONTROL_R = 105, ALT_L = 64, ALT_R = 108, SHIFT_L = 50, SHIFT_R = 62,
                        SUPER_L = 133, SUPER_R = 134, META_L = 205, CAPS = 66, NUM_LOCK = 77, KEY_A = 38,
                        ESCAPE = 9, FN = 151, F13 = 191;

// Builds the keysym table the translator reads, indexed by key code; every code not set here stays
// zero, like every code in the empty table of a later test.
Keymap pc_keymap() {
  Keymap map{};
  map[CONTROL_L] = XK_Control_L;
  map[CONTROL_R] = XK_Control_R;
  map[ALT_L] = XK_Alt_L;
  map[ALT_R] = XK_Alt_R;
  map[SHIFT_L] = XK_Shift_L;
  map[SHIFT_R] = XK_Shift_R;
  map[SUPER_L] = XK_Super_L;
  map[SUPER_R] = XK_Super_R;
  map[META_L] = XK_Meta_L;
  map[CAPS] = XK_Caps_Lock;
  map[NUM_LOCK] = XK_Num_Lock;
  map[KEY_A] = XK_a;
  map[ESCAPE] = XK_Escape;
  map[FN] = FN_KEYSYM;
  // F13 to F19 sit on seven consecutive codes, 191 to 197, and take consecutive keysyms starting
  // at XK_F13.
  for (std::uint32_t i = 0; i < 7; ++i) map[F13 + i] = XK_F13 + i;
  return map;
}

// Short names for the hotkey flag bits, so that expected flag sets in the tables read as CTRL |
// OPT.
constexpr std::uint64_t CTRL = hotkey::FLAG_CONTROL, OPT = hotkey::FLAG_OPTION, SHIFT = hotkey::FLAG_SHIFT,
                        CMD = hotkey::FLAG_COMMAND, FNF = hotkey::FLAG_FN;

// One raw event fed to the translator and what it must return; an empty expect means the
// translator must return nothing for that event.
struct Step {
  bool press;
  std::uint32_t keycode;
  std::optional<KeyTapEvent> expect;
  // Passed to press as the server's own repeat flag; the down and up helpers leave it false.
  bool repeat_flag = false;
};
// down and up build steps with no repeat flag; flags, key_down and key_up build expected events
// through KeyTapEvent's own factories.
Step down(std::uint32_t code, std::optional<KeyTapEvent> expect) { return {true, code, expect}; }
Step up(std::uint32_t code, std::optional<KeyTapEvent> expect) { return {false, code, expect}; }
KeyTapEvent flags(std::uint64_t f) { return KeyTapEvent::flags_changed(f); }
KeyTapEvent key_down(std::int64_t code, std::int64_t repeat = 0) { return KeyTapEvent::key_down(code, repeat); }
KeyTapEvent key_up(std::int64_t code) { return KeyTapEvent::key_up(code); }
// Keys that are neither modifiers nor F13..F19 come back as OTHER_KEY_BASE plus their raw code, so
// the letter on code 38 is OTHER_KEY_BASE + 38.
constexpr std::int64_t OTHER_A = OTHER_KEY_BASE + KEY_A;
constexpr std::int64_t OTHER_ESCAPE = OTHER_KEY_BASE + ESCAPE;

// Events are compared as strings so that a mismatch prints every field, and an empty result equals
// only an empty expectation.
std::string show(const std::optional<KeyTapEvent>& e) {
  if (!e) return "nothing";
  return "type " + std::to_string(static_cast<int>(e->type)) + " code " + std::to_string(e->keycode) + " repeat " +
         std::to_string(e->autorepeat) + " flags " + std::to_string(e->flags);
}

// Each case is a run of presses and releases checked step by step, so the state carried between
// steps (keys held, modifiers down) is part of what is tested.
TEST(KeyTranslation, RawSequencesBecomeTapEvents) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"chord built up and torn down in the same order",
       {down(CONTROL_L, flags(CTRL)), down(ALT_L, flags(CTRL | OPT)), up(CONTROL_L, flags(OPT)),
        up(ALT_L, flags(0))}},
      {"chord torn down in the other order",
       {down(ALT_R, flags(OPT)), down(CONTROL_R, flags(CTRL | OPT)), up(CONTROL_R, flags(OPT)),
        up(ALT_R, flags(0))}},
      {"left and right twins: the modifier stays while either is down",
       {down(CONTROL_L, flags(CTRL)), down(CONTROL_R, flags(CTRL)), up(CONTROL_L, flags(CTRL)),
        up(CONTROL_R, flags(0))}},
      {"every modifier, Meta as Option, Super as Command, the Fn key",
       {down(SHIFT_R, flags(SHIFT)), down(SUPER_L, flags(SHIFT | CMD)), down(META_L, flags(SHIFT | CMD | OPT)),
        down(FN, flags(SHIFT | CMD | OPT | FNF)), down(SUPER_R, flags(SHIFT | CMD | OPT | FNF)),
        up(SUPER_L, flags(SHIFT | CMD | OPT | FNF)), up(SUPER_R, flags(SHIFT | OPT | FNF)),
        up(SHIFT_R, flags(OPT | FNF)), up(FN, flags(OPT)), up(META_L, flags(0))}},
      {"a modifier pressed again while down gives nothing",
       {down(SHIFT_L, flags(SHIFT)), down(SHIFT_L, std::nullopt), up(SHIFT_L, flags(0))}},
      {"a second press of a key already down is a repeat",
       {down(KEY_A, key_down(OTHER_A)), down(KEY_A, key_down(OTHER_A, 1)), down(KEY_A, key_down(OTHER_A, 1)),
        up(KEY_A, key_up(OTHER_A))}},
      {"duplicate releases are ignored",
       {down(F13, key_down(105)), up(F13, key_up(105)), up(F13, std::nullopt), down(CONTROL_L, flags(CTRL)),
        up(CONTROL_L, flags(0)), up(CONTROL_L, std::nullopt)}},
      {"a release of a key never pressed is ignored",
       {up(ALT_L, std::nullopt), up(KEY_A, std::nullopt), down(ALT_L, flags(OPT))}},
      {"Caps Lock is a flags change on its press, carrying the modifiers held",
       {down(CONTROL_L, flags(CTRL)), down(CAPS, flags(CTRL)), up(CAPS, std::nullopt), down(CAPS, flags(CTRL)),
        up(CAPS, std::nullopt), up(CONTROL_L, flags(0)), down(CAPS, flags(0))}},
      {"F13 to F19",
       {down(F13, key_down(105)), up(F13, key_up(105)), down(F13 + 1, key_down(107)), up(F13 + 1, key_up(107)),
        down(F13 + 2, key_down(113)), up(F13 + 2, key_up(113)), down(F13 + 3, key_down(106)),
        up(F13 + 3, key_up(106)), down(F13 + 4, key_down(64)), up(F13 + 4, key_up(64)),
        down(F13 + 5, key_down(79)), up(F13 + 5, key_up(79)), down(F13 + 6, key_down(80)),
        up(F13 + 6, key_up(80))}},
      {"a letter and Escape during a chord are keys, and leave the modifiers alone",
       {down(CONTROL_L, flags(CTRL)), down(ALT_L, flags(CTRL | OPT)), down(KEY_A, key_down(OTHER_A)),
        up(KEY_A, key_up(OTHER_A)), down(ESCAPE, key_down(OTHER_ESCAPE)), up(ALT_L, flags(CTRL)),
        up(ESCAPE, key_up(OTHER_ESCAPE)), up(CONTROL_L, flags(0))}},
      {"Num Lock is an ordinary key",
       {down(NUM_LOCK, key_down(OTHER_KEY_BASE + NUM_LOCK)), up(NUM_LOCK, key_up(OTHER_KEY_BASE + NUM_LOCK))}},
      {"the server's repeat flag on a first press",
       {Step{true, KEY_A, key_down(OTHER_A, 1), true}, up(KEY_A, key_up(OTHER_A))}},
      {"key codes beyond the core range are ignored", {down(300, std::nullopt), up(300, std::nullopt)}},
  };
  // A fresh translator per case keeps keys held at the end of one case from turning the next
  // case's first press into a repeat or from changing its flags.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyTranslator translator;
    translator.set_keymap(pc_keymap());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Presses carry the step's repeat flag; releases take only the code.
      const std::optional<KeyTapEvent> got =
          s.press ? translator.press(s.keycode, s.repeat_flag) : translator.release(s.keycode);
      EXPECT_EQ(show(got), show(s.expect)) << "step " << i << (s.press ? " press " : " release ") << s.keycode;
    }
  }
}

// A release must report what the key meant when it was pressed, not what the current table says.
TEST(KeyTranslation, AKeyKeepsWhatItMeantWhenItWentDownAcrossAMappingChange) {
  KeyTranslator translator;
  Keymap map = pc_keymap();
  translator.set_keymap(map);
  // F13 goes down as 105 and Shift goes down, and then the table changes under both keys while
  // they are held.
  ASSERT_EQ(show(translator.press(F13)), show(key_down(105)));
  ASSERT_EQ(show(translator.press(SHIFT_L)), show(flags(SHIFT)));

  // F13's key becomes F14, Shift's key becomes a letter, a letter becomes
  // Control: what is down is released as what it was.
  map[F13] = XK_F14;
  map[SHIFT_L] = XK_b;
  map[KEY_A] = XK_Control_L;
  translator.set_keymap(map);
  // Released after the change, F13 still yields key_up(105) rather than F14's 107, and Shift still
  // clears the Shift flag.
  EXPECT_EQ(show(translator.release(F13)), show(key_up(105)));
  EXPECT_EQ(show(translator.release(SHIFT_L)), show(flags(0)));
  // Pressed again, they are what the new table says.
  EXPECT_EQ(show(translator.press(F13)), show(key_down(107)));
  // Shift's old code now carries a letter, so it is an ordinary key: OTHER_KEY_BASE + 50.
  EXPECT_EQ(show(translator.press(SHIFT_L)), show(key_down(OTHER_KEY_BASE + SHIFT_L)));
  // The letter's code now carries Control_L, so its press is a flags change to CTRL.
  EXPECT_EQ(show(translator.press(KEY_A)), show(flags(CTRL)));
}

// Presses every code from 0 to 255 under two tables, neither of which holds F13..F19, and requires
// an ordinary key-down whose code is none of the seven F-key codes and which hotkey::FKey does not
// recognise.
TEST(KeyTranslation, NoKeyButF13ToF19EverCarriesOneOfTheirCodes) {
  const std::vector<std::int64_t> fcodes = {105, 107, 113, 106, 64, 79, 80};
  // Every key code under a table of letters, and under an empty table.
  for (const bool letters : {true, false}) {
    Keymap map{};
    if (letters) {
      // Codes 8 and up cycle through a..z; codes below 8 stay zero, as do all codes in the empty
      // table.
      for (size_t code = 8; code < map.size(); ++code) map[code] = XK_a + (code % 26);
    }
    KeyTranslator translator;
    translator.set_keymap(map);
    // Each press is the first of a distinct code, so none is a repeat, and every code, a zero
    // keysym included, must still give an event.
    for (std::uint32_t code = 0; code < 256; ++code) {
      const std::optional<KeyTapEvent> got = translator.press(code);
      ASSERT_TRUE(got) << code;
      EXPECT_EQ(got->type, KeyTapEvent::Type::KeyDown);
      EXPECT_EQ(std::count(fcodes.begin(), fcodes.end(), got->keycode), 0) << "key code " << code;
      EXPECT_FALSE(hotkey::FKey::from_keycode(got->keycode)) << "key code " << code;
    }
  }
}

TEST(X11KeySource, ADisplayThatIsNotThereGivesNoAccessAndNoTap) {
  // Nothing is expected to answer on display :65000, so opening it fails and no access is reported
  // or granted.
  X11KeySource source(std::string(":65000"));
  EXPECT_FALSE(source.listen_access());
  EXPECT_FALSE(source.request_listen_access());
  bool called = false;
  // Without a display no tap is created, and the callback must never run.
  EXPECT_EQ(source.create_tap([&](const KeyTapEvent&) { called = true; }), nullptr);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace platform::x11
