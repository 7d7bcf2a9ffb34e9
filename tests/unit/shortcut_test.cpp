/*
 * Unit tests for the hotkey shortcut model: modifier flag parsing, F13–F19 key codes, the text and
 * JSON forms of a Config, loading saved settings, and applying a capture result. Each load or
 * capture case builds a FakeApp whose shell records log lines, emitted events and a settings file
 * under its data directory, and assertions read all three back. The active configuration is shared
 * process state read through config() and replaced by set_config, so capture tests seed it before
 * calling apply_capture and reset it to DEFAULT_CONFIG around each test.
 */
#include "hotkey/shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_shell.h"
#include "model/settings.h"

namespace hotkey {
namespace {

using fakes::FakeApp;
using nlohmann::json;

// Shorthand modifier sets for the tables below; CTRL_OPT is the same chord the default hold
// describes as Control+Option.
constexpr Mods SHIFT{Mods::SHIFT};
constexpr Mods OPT{Mods::OPTION};
constexpr Mods CTRL_OPT{Mods::CONTROL | Mods::OPTION};

TEST(Mods, FromFlagsTakesOnlyTheFiveModifierFlags) {
  // Caps Lock 0x10000, numeric pad 0x200000, help 0x400000 and the
  // device-specific left/right bits (low bits) are ignored.
  EXPECT_EQ(Mods::from_flags(0x10000 | 0x200000 | 0x400000 | 0x2000 | 0x1 | 0x2 | 0x4 | 0x8 | 0x20), Mods{});
  // All five modifier flags together land in the low five bits, 0x1F, one bit per modifier.
  EXPECT_EQ(Mods::from_flags(FLAG_FN | FLAG_CONTROL | FLAG_OPTION | FLAG_SHIFT | FLAG_COMMAND).bits, 0x1F);
  // Device-specific low bits next to a real modifier are dropped, leaving only Shift.
  EXPECT_EQ(Mods::from_flags(FLAG_SHIFT | 0x2 | 0x4), SHIFT);
}

TEST(Mods, NamesAndLabelsFollowTheFixedOrder) {
  // 0x1F sets every modifier, so names() gives all five in the fixed order fn, control, option,
  // shift, command.
  const Mods all{0x1F};
  EXPECT_EQ(all.names(), (std::vector<std::string_view>{"fn", "control", "option", "shift", "command"}));
  EXPECT_EQ(all.label(), "Fn+Control+Option+Shift+Command");
  // Command|Control still labels Control first: the order comes from the fixed sequence, not from
  // how the bits were combined.
  EXPECT_EQ((Mods{Mods::COMMAND | Mods::CONTROL}).label(), "Control+Command");
  // An empty set yields no names and an empty label rather than a stray separator.
  EXPECT_TRUE(Mods{}.names().empty());
  EXPECT_EQ(Mods{}.label(), "");
}

TEST(FKey, KeyCodes) {
  // Pairs of (key code, F number) for F13 to F19; from_keycode must map each one, and keycode()
  // must return the same code.
  const std::vector<std::pair<std::int64_t, int>> known{{105, 13}, {107, 14}, {113, 15}, {106, 16},
                                                        {64, 17},  {79, 18},  {80, 19}};
  for (auto [code, n] : known) {
    auto fk = FKey::from_keycode(code);
    ASSERT_TRUE(fk) << code;
    EXPECT_EQ(fk->n, n);
    EXPECT_EQ(fk->keycode(), code);
  }
  // Codes outside that set, including 0 and a negative value, give no FKey.
  for (std::int64_t code : {0, 53, 96, 111, 114, 65, -1}) EXPECT_FALSE(FKey::from_keycode(code)) << code;
}

// One table row: a Config, its expected one-line description and its expected JSON view.
struct DescribeCase {
  Config cfg;
  std::string description;
  json view;
};

TEST(Describe, DescriptionsAndViews) {
  // In these rows hold is always an array (one F key or several modifier names), and toggle is a
  // single lower-case name, or null when off.
  const std::vector<DescribeCase> cases{
      {DEFAULT_CONFIG, "hold Control+Option · double-tap Shift", {{"hold", {"control", "option"}}, {"toggle", "shift"}}},
      {{Hold::key(FKey{13}), Toggle::off()}, "hold F13 · toggle off", {{"hold", {"f13"}}, {"toggle", nullptr}}},
      {{Hold::chord(Mods{Mods::FN | Mods::COMMAND}), Toggle::key(FKey{16})},
       "hold Fn+Command · toggle F16",
       {{"hold", {"fn", "command"}}, {"toggle", "f16"}}},
      {{Hold::chord(CTRL_OPT), Toggle::double_tap(Mods{Mods::FN})},
       "hold Control+Option · double-tap Fn",
       {{"hold", {"control", "option"}}, {"toggle", "fn"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.cfg), c.description);
    EXPECT_EQ(json(hotkeys_view(c.cfg)), c.view) << c.description;
  }
  // dump() pins the key order, hold before toggle, and the compact form without spaces.
  EXPECT_EQ(hotkeys_view(DEFAULT_CONFIG).dump(), R"({"hold":["control","option"],"toggle":"shift"})");
}

// Loading saved shortcuts.
struct LoadCase {
  // Also used as the generated test name and by PrintTo, so it must be a valid identifier and
  // unique in the table.
  std::string name;
  // Raw settings.json text; an empty string means no file is written at all.
  std::string settings;
  Config expected;
  // Exact log lines load_saved should emit, in order; empty means it must stay silent.
  std::vector<std::string> log;
};

// Prints only the name so a failing case is identified without dumping the whole Config.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadSaved : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadSaved, Loads) {
  const auto& c = GetParam();
  FakeApp fake;
  // The settings file sits at settings.json in the fake shell's data directory.
  const auto file = *fake.shell->data_dir / "settings.json";
  if (!c.settings.empty()) fakes::write_file(file, c.settings);
  EXPECT_EQ(load_saved(fake.app), c.expected);
  EXPECT_EQ(fake.shell->log_messages(), c.log);
  // Even settings rejected as invalid must stay byte-for-byte as written.
  if (!c.settings.empty()) {
    EXPECT_EQ(fakes::read_file(file), c.settings) << "loading must not rewrite the file";
  }
}

// Expected result of any accepted F13 hold: the hold changes and the toggle keeps its default.
const Config F13_WITH_DEFAULT_TOGGLE{Hold::key(FKey{13}), DEFAULT_CONFIG.toggle};

// Rows show the load rules: a missing file, a non-object or a non-array holdChord fall back
// silently; non-string items are skipped; repeated names count once, so ["shift","shift"] is a
// lone Shift and invalid; F keys accept leading zeros and a plus sign, but not F12, F20, capitals
// or negatives; "f269" is refused, since 269 wrapped to a byte is 13 and would otherwise load as
// F13; an invalid hold or toggle is logged in escaped form and only that half reverts; equal F
// keys for hold and toggle turn the toggle off.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadSaved,
    testing::Values(
        LoadCase{"no_file", "", DEFAULT_CONFIG, {}},
        LoadCase{"not_an_object", "[\"f13\"]", DEFAULT_CONFIG, {}},
        LoadCase{"hold_not_an_array", R"({"holdChord": "f13"})", DEFAULT_CONFIG, {}},
        LoadCase{"hold_f13", R"({"holdChord": ["f13"]})", F13_WITH_DEFAULT_TOGGLE, {}},
        LoadCase{"hold_f013", R"({"holdChord": ["f013"]})", F13_WITH_DEFAULT_TOGGLE, {}},
        LoadCase{"hold_f_plus_13", R"({"holdChord": ["f+13"]})", F13_WITH_DEFAULT_TOGGLE, {}},
        LoadCase{"hold_chord_skips_non_strings",
                 R"({"holdChord": ["control", 5, "option"]})",
                 DEFAULT_CONFIG,
                 {}},
        LoadCase{"hold_repeated_name_counts_once_and_order_is_free",
                 R"({"holdChord": ["command", "shift", "command"]})",
                 {Hold::chord(Mods{Mods::SHIFT | Mods::COMMAND}), DEFAULT_CONFIG.toggle},
                 {}},
        LoadCase{"hold_only_shift",
                 R"({"holdChord": ["shift"]})",
                 DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved hold ["shift"])"}},
        LoadCase{"hold_same_modifier_twice",
                 R"({"holdChord": ["shift", "shift"]})",
                 DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved hold ["shift", "shift"])"}},
        LoadCase{"hold_fkey_with_modifier",
                 R"({"holdChord": ["f13", "shift"]})",
                 DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved hold ["f13", "shift"])"}},
        LoadCase{"hold_f12", R"({"holdChord": ["f12"]})", DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved hold ["f12"])"}},
        LoadCase{"hold_capital_F13", R"({"holdChord": ["F13"]})", DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved hold ["F13"])"}},
        LoadCase{"hold_f_overflowing_a_byte", R"({"holdChord": ["f269"]})", DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved hold ["f269"])"}},
        LoadCase{"hold_f_minus_13", R"({"holdChord": ["f-13"]})", DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved hold ["f-13"])"}},
        LoadCase{"hold_empty_array", R"({"holdChord": []})", DEFAULT_CONFIG,
                 {"hotkey: ignoring invalid saved hold []"}},
        LoadCase{"hold_debug_form_escapes",
                 R"({"holdChord": ["a\"b\\c", "Control"]})",
                 DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved hold ["a\"b\\c", "Control"])"}},
        LoadCase{"toggle_empty_string", R"({"toggleKey": ""})", DEFAULT_CONFIG, {}},
        LoadCase{"toggle_number", R"({"toggleKey": 5})", DEFAULT_CONFIG, {}},
        LoadCase{"toggle_off", R"({"toggleKey": "off"})", {DEFAULT_CONFIG.hold, Toggle::off()}, {}},
        LoadCase{"toggle_fn_is_the_modifier",
                 R"({"toggleKey": "fn"})",
                 {DEFAULT_CONFIG.hold, Toggle::double_tap(Mods{Mods::FN})},
                 {}},
        LoadCase{"toggle_f16", R"({"toggleKey": "f16"})", {DEFAULT_CONFIG.hold, Toggle::key(FKey{16})}, {}},
        LoadCase{"toggle_f20", R"({"toggleKey": "f20"})", DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved toggle "f20")"}},
        LoadCase{"toggle_Shift_capitalised", R"({"toggleKey": "Shift"})", DEFAULT_CONFIG,
                 {R"(hotkey: ignoring invalid saved toggle "Shift")"}},
        LoadCase{"invalid_hold_keeps_saved_toggle",
                 R"({"holdChord": ["x"], "toggleKey": "f18"})",
                 {DEFAULT_CONFIG.hold, Toggle::key(FKey{18})},
                 {R"(hotkey: ignoring invalid saved hold ["x"])"}},
        LoadCase{"same_function_key_turns_the_toggle_off",
                 R"({"holdChord": ["f13"], "toggleKey": "f13"})",
                 {Hold::key(FKey{13}), Toggle::off()},
                 {}}),
    [](const auto& info) { return info.param.name; });

// Round trip: each hold (default chord, all five modifiers, each of F13–F19) paired with each
// toggle (off, each F key, each single-modifier double tap) is written through write_setting and
// must load back unchanged.
TEST(LoadSaved, EveryWrittenFormLoadsBack) {
  std::vector<Hold> holds{Hold::chord(CTRL_OPT), Hold::chord(Mods{0x1F})};
  std::vector<Toggle> toggles{Toggle::off()};
  for (std::uint8_t n = 13; n <= 19; ++n) {
    holds.push_back(Hold::key(FKey{n}));
    toggles.push_back(Toggle::key(FKey{n}));
  }
  // bit takes 1, 2, 4, 8 and 0x10, giving one double tap per single modifier; it stops once the
  // shift reaches 0x20.
  for (std::uint8_t bit = 1; bit <= 0x10; bit <<= 1) toggles.push_back(Toggle::double_tap(Mods{bit}));
  for (const auto& hold : holds) {
    for (const auto& toggle : toggles) {
      // Pairs with the same F key are skipped because load_saved turns that toggle off, so they
      // could not load back as written.
      if (hold.kind == Hold::Kind::Key && toggle.is_key(FKey{hold.value})) continue;
      FakeApp fake;
      ASSERT_TRUE(model::write_setting(fake.app, "holdChord", hold.names()).ok());
      auto name = toggle.name();
      // An off toggle has no name, so the literal "off" is written, the same form the toggle_off
      // row loads.
      ASSERT_TRUE(model::write_setting(fake.app, "toggleKey", name ? *name : "off").ok());
      const Config cfg{hold, toggle};
      EXPECT_EQ(load_saved(fake.app), cfg) << describe(cfg);
    }
  }
}

// The outcome of a capture.
class ApplyCapture : public testing::Test {
 protected:
  // The configuration outlives each test, so it is reset both before and after to keep results
  // independent of test order.
  void SetUp() override { set_config(DEFAULT_CONFIG); }
  void TearDown() override { set_config(DEFAULT_CONFIG); }
  json settings() { return model::read_settings(fake.app); }
  // Expects exactly one capture event and returns its payload, or null JSON when there is none so
  // the test can still finish after the failed expectation.
  json payload() {
    auto events = fake.shell->events_named("hotkey-capture");
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? json() : json(events.back().payload);
  }
  FakeApp fake;
};

TEST_F(ApplyCapture, SavedHoldFunctionKeyWithBrightnessWarning) {
  apply_capture(fake.app, CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(FKey{14})));
  EXPECT_EQ(config(), (Config{Hold::key(FKey{14}), DEFAULT_CONFIG.toggle}));
  // Only holdChord is written; toggleKey stays absent because the toggle was not captured.
  EXPECT_EQ(settings(), (json{{"holdChord", {"f14"}}}));
  const auto events = fake.shell->events_named("hotkey-capture");
  ASSERT_EQ(events.size(), 1u);
  // The page reads the keys in this order.
  EXPECT_EQ(events[0].payload.dump(),
            std::string(R"({"kind":"hold","result":"saved","reason":null,"warning":")") + BRIGHTNESS_WARNING +
                R"(","hotkeys":{"hold":["f14"],"toggle":"shift"}})");
  // The log line names the capture kind and outcome, then the description of the resulting config.
  EXPECT_EQ(fake.shell->log_messages(),
            std::vector<std::string>{"hotkey: capture hold saved → hold F14 · double-tap Shift"});
}

TEST_F(ApplyCapture, BrightnessWarningFollowsTheKeyJustCaptured) {
  struct Case {
    Config before;
    CaptureKind kind;
    CaptureEvent event;
    bool warned;
  };
  // Only the captured key may warn, not the other shortcut.
  const Config hold_f14{Hold::key(FKey{14}), DEFAULT_CONFIG.toggle};
  const Config toggle_f15{DEFAULT_CONFIG.hold, Toggle::key(FKey{15})};
  // F14 and F15 warn when just captured as either hold or toggle; a config that already holds F14
  // or toggles F15 gives no warning when the other shortcut is captured.
  const std::vector<Case> cases{
      {DEFAULT_CONFIG, CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(FKey{14})), true},
      {DEFAULT_CONFIG, CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(FKey{15})), true},
      {DEFAULT_CONFIG, CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::key(FKey{14})), true},
      {DEFAULT_CONFIG, CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::key(FKey{15})), true},
      {toggle_f15, CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(FKey{13})), false},
      {hold_f14, CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::key(FKey{16})), false},
      {hold_f14, CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::double_tap(OPT)), false},
  };
  for (const auto& c : cases) {
    // A fresh FakeApp per row keeps earlier rows' events and settings out of the single-event
    // check.
    FakeApp fresh;
    // Seeds the prior config; TearDown restores the default after the last row.
    set_config(c.before);
    apply_capture(fresh.app, c.kind, c.event);
    const auto events = fresh.shell->events_named("hotkey-capture");
    ASSERT_EQ(events.size(), 1u);
    const json payload = events[0].payload;
    EXPECT_EQ(payload["result"], "saved") << payload.dump();
    EXPECT_EQ(payload["warning"], c.warned ? json(BRIGHTNESS_WARNING) : json(nullptr)) << payload.dump();
  }
}

TEST_F(ApplyCapture, SavedChordAndToggleWithoutWarning) {
  apply_capture(fake.app, CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(FKey{13})));
  apply_capture(fake.app, CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::double_tap(OPT)));
  // The second save adds toggleKey while keeping holdChord, so settings accumulate in one file.
  EXPECT_EQ(settings(), (json{{"holdChord", {"f13"}}, {"toggleKey", "option"}}));
  EXPECT_EQ(fake.shell->log_messages(),
            (std::vector<std::string>{"hotkey: capture hold saved → hold F13 · double-tap Shift",
                                      "hotkey: capture toggle saved → hold F13 · double-tap Option"}));
  const auto events = fake.shell->events_named("hotkey-capture");
  ASSERT_EQ(events.size(), 2u);
  // The second event reflects both captures; warning is null because neither F13 nor a double tap
  // warns.
  EXPECT_EQ(json(events[1].payload),
            (json{{"kind", "toggle"},
                  {"result", "saved"},
                  {"reason", nullptr},
                  {"warning", nullptr},
                  {"hotkeys", {{"hold", {"f13"}}, {"toggle", "option"}}}}));
}

// Option is part of the default hold chord, yet double-tapping it is still saved as the toggle.
TEST_F(ApplyCapture, DoubleTapOfAChordModifierIsAccepted) {
  apply_capture(fake.app, CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::double_tap(OPT)));
  EXPECT_EQ(config(), (Config{DEFAULT_CONFIG.hold, Toggle::double_tap(OPT)}));
  EXPECT_EQ(payload()["result"], "saved");
}

struct ConflictCase {
  Config before;
  CaptureKind kind;
  CaptureEvent event;
  // Expected rejection text, taken from the matching REASON_ constant.
  const char* reason;
};

TEST_F(ApplyCapture, SameFunctionKeyForBothIsRejectedAndNothingChanges) {
  const std::vector<ConflictCase> cases{
      {{Hold::key(FKey{13}), DEFAULT_CONFIG.toggle}, CaptureKind::Toggle,
       CaptureEvent::of_toggle(Toggle::key(FKey{13})), REASON_ALREADY_HOLD},
      {{DEFAULT_CONFIG.hold, Toggle::key(FKey{15})}, CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(FKey{15})),
       REASON_ALREADY_TOGGLE},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    set_config(c.before);
    apply_capture(fresh.app, c.kind, c.event);
    // A conflicting capture leaves the config as it was and never creates settings.json.
    EXPECT_EQ(config(), c.before);
    EXPECT_FALSE(std::filesystem::exists(*fresh.shell->data_dir / "settings.json"));
    const auto events = fresh.shell->events_named("hotkey-capture");
    ASSERT_EQ(events.size(), 1u);
    // The rejected payload still carries the hotkeys view of the unchanged prior config.
    EXPECT_EQ(json(events[0].payload),
              (json{{"kind", std::string(capture_kind_text(c.kind))},
                    {"result", "rejected"},
                    {"reason", c.reason},
                    {"warning", nullptr},
                    {"hotkeys", json(hotkeys_view(c.before))}}));
  }
}

TEST_F(ApplyCapture, DetectorRejectionAndCancellationKeepTheConfiguration) {
  // A rejection from the detector passes its own reason straight into the payload.
  apply_capture(fake.app, CaptureKind::Hold, CaptureEvent::rejected("Nope."));
  apply_capture(fake.app, CaptureKind::Toggle, CaptureEvent::cancelled());
  EXPECT_EQ(config(), DEFAULT_CONFIG);
  const auto events = fake.shell->events_named("hotkey-capture");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json(events[0].payload)["reason"], "Nope.");
  EXPECT_EQ(json(events[0].payload)["result"], "rejected");
  // Cancellation has no reason and no warning, and both outcomes are logged with the unchanged
  // description.
  EXPECT_EQ(json(events[1].payload),
            (json{{"kind", "toggle"},
                  {"result", "cancelled"},
                  {"reason", nullptr},
                  {"warning", nullptr},
                  {"hotkeys", json(hotkeys_view(DEFAULT_CONFIG))}}));
  EXPECT_EQ(fake.shell->log_messages(),
            (std::vector<std::string>{"hotkey: capture hold rejected → hold Control+Option · double-tap Shift",
                                      "hotkey: capture toggle cancelled → hold Control+Option · double-tap Shift"}));
}

TEST_F(ApplyCapture, FailedSaveIsLoggedAndLeavesTheFileAlone) {
  // settings.json is a folder: the log can still be written, the settings cannot.
  const auto file = *fake.shell->data_dir / "settings.json";
  std::filesystem::create_directories(file);
  apply_capture(fake.app, CaptureKind::Toggle, CaptureEvent::of_toggle(Toggle::key(FKey{15})));
  // A failed save rejects the capture and keeps the previous config in memory.
  EXPECT_EQ(config(), DEFAULT_CONFIG);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  // payload() is called twice; each call re-reads the events and still finds only the one.
  EXPECT_EQ(payload()["reason"], REASON_SAVE_FAILED);
  EXPECT_EQ(payload()["warning"], nullptr);
  // Unlike a saved capture, the log line says rejected.
  EXPECT_EQ(fake.shell->log_messages(),
            std::vector<std::string>{"hotkey: capture toggle rejected → hold Control+Option · double-tap Shift"});
}

TEST_F(ApplyCapture, SettingsFolderInPlaceOfTheFileLoadsTheDefaults) {
  // A directory where settings.json should be is treated like a missing file: defaults and no log
  // line.
  std::filesystem::create_directories(*fake.shell->data_dir / "settings.json");
  EXPECT_EQ(load_saved(fake.app), DEFAULT_CONFIG);
  EXPECT_EQ(fake.shell->log_messages(), std::vector<std::string>{});
}

TEST_F(ApplyCapture, FailedSaveIsRejectedWithoutWarningAndKeepsTheOldValue) {
  // The data directory sits below a regular file, so nothing can be written.
  fakes::TempDir dir;
  fakes::write_file(dir.path() / "file", "x");
  // The data directory path lies beneath a regular file, so the directory cannot be created.
  FakeApp blocked{dir.path() / "file" / "data"};
  apply_capture(blocked.app, CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(FKey{15})));
  EXPECT_EQ(config(), DEFAULT_CONFIG);
  const auto events = blocked.shell->events_named("hotkey-capture");
  ASSERT_EQ(events.size(), 1u);
  // The warning is null even though F15 would warn had the save succeeded.
  EXPECT_EQ(json(events[0].payload),
            (json{{"kind", "hold"},
                  {"result", "rejected"},
                  {"reason", REASON_SAVE_FAILED},
                  {"warning", nullptr},
                  {"hotkeys", json(hotkeys_view(DEFAULT_CONFIG))}}));
}

TEST_F(ApplyCapture, FailedEventDeliveryIsIgnored) {
  // Event delivery fails, yet the capture is still applied to the config.
  fake.shell->fail_emit = true;
  apply_capture(fake.app, CaptureKind::Hold, CaptureEvent::of_hold(Hold::key(FKey{17})));
  EXPECT_EQ(config().hold, Hold::key(FKey{17}));
}

TEST(Config, PoisonedLockReadsTheDefaultAndSkipsWrites) {
  // EXPECT_EXIT runs the block in a child process, so the poisoned lock never reaches the other
  // tests.
  EXPECT_EXIT(
      {
        set_config({Hold::key(FKey{13}), Toggle::off()});
        try {
          // The exception leaves while the write guard is held; afterwards config() must return
          // DEFAULT_CONFIG and set_config must leave the stored F13 hold in place, checked through
          // CONFIG.read() directly.
          auto held = CONFIG.write();
          throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        const bool reads_default = config() == DEFAULT_CONFIG;
        set_config({Hold::key(FKey{19}), Toggle::off()});
        const bool write_skipped = CONFIG.read()->hold == Hold::key(FKey{13});
        std::exit(reads_default && write_skipped ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Passes only while earlier tests leave the shared config at the default, which ApplyCapture's
// TearDown and the child process in the poisoned-lock test provide.
TEST(Config, StartsAsTheDefault) { EXPECT_EQ(config(), DEFAULT_CONFIG); }

}  // namespace
}  // namespace hotkey
