/*
 * Checks the application's setup layer: the pure builders for the app menu, the tray and the
 * floating window's position, and then the setup hook as the fake shell runs it with
 * `handle_run_event`. The pure tests call `build_app_menu`, `build_tray`, `floating_position` and
 * `saturating_i32` directly and compare their output field by field. The `Started` tests take a
 * fresh `WiredApp`, start its shell and read the shell's log lines, window operations, menus,
 * trays and events to see what setup and the menu handlers did. The later tests drive the quit
 * path across threads and hold the engine lock to fix the order of ending the application and
 * freeing the model.
 */
#include "lib/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "hotkey/shortcut.h"
#include "lib/run.h"
#include "whisper_engine/recognition.h"

namespace {

using platform::Menu;
using platform::MenuEntry;
using platform::MenuItem;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::Submenu;
using testapp::WiredApp;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Counts exact, whole-line matches, so a line that only contains `line` as a substring is not
// counted.
int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Flattens entries into one comparable list: an item gives its id, a submenu gives its text in
// brackets, and anything else, such as a standard item or separator, gives "-".
std::vector<std::string> item_ids(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> ids;
  for (const MenuEntry& entry : entries) {
    if (const MenuItem* item = entry.item()) ids.push_back(item->id);
    else if (const Submenu* submenu = entry.submenu()) ids.push_back("[" + submenu->text + "]");
    else ids.push_back("-");
  }
  return ids;
}

// --- menus and the tray -------------------------------------------------------

TEST(AppMenu, CheckForUpdatesFollowsTheFirstItemAndHelpEndsTheHelpMenu) {
  // Both menus are built from separate calls to the standard menu, so `standard` is an unchanged
  // reference for the sizes that follow.
  const Menu menu = build_app_menu(platform::standard_app_menu("Quorraveline"));
  const Menu standard = platform::standard_app_menu("Quorraveline");
  ASSERT_EQ(menu.entries.size(), standard.entries.size());

  const Submenu* app = menu.entries.front().submenu();
  ASSERT_NE(app, nullptr);
  const auto& first_standard = standard.entries.front().submenu()->entries;
  // Exactly one entry is added to the first submenu, and it goes right after About at index 1.
  ASSERT_EQ(app->entries.size(), first_standard.size() + 1);
  EXPECT_EQ(std::get<platform::StandardItem>(app->entries[0].value), platform::StandardItem::About);
  const MenuItem* check = app->entries[1].item();
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->id, "check-updates");
  EXPECT_EQ(check->text, "Check for Updates\xE2\x80\xA6");
  EXPECT_TRUE(check->enabled);
  EXPECT_FALSE(check->accelerator.has_value());

  // Every help-flagged submenu is checked, and exactly one is expected in the standard menu, so
  // the help item must not be added to any other submenu.
  int help_menus = 0;
  for (const MenuEntry& entry : menu.entries) {
    const Submenu* submenu = entry.submenu();
    if (submenu == nullptr || !submenu->help_menu) continue;
    ++help_menus;
    ASSERT_FALSE(submenu->entries.empty());
    const MenuItem* help = submenu->entries.back().item();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->id, "help");
    EXPECT_EQ(help->text, "Quorraveline Help");
    EXPECT_EQ(help->accelerator, "CmdOrCtrl+Shift+/");
    auto parsed = platform::parse_accelerator(*help->accelerator);
    ASSERT_TRUE(parsed);
    // The accelerator's CmdOrCtrl is expected to parse as the Control modifier here.
    EXPECT_EQ(parsed->modifiers, platform::kControl | platform::kShift);
    EXPECT_EQ(parsed->key, "/");
  }
  EXPECT_EQ(help_menus, 1);
}

TEST(AppMenu, WithoutALeadingSubmenuThereIsNoUpdateEntryAndNoError) {
  // A menu whose first entry is a plain item gets no update entry. Every help-flagged submenu
  // still gains "help" at its end, whether it was empty or not, and a non-help submenu stays as it
  // was.
  Menu odd;
  odd.entries = {MenuItem{"first", "First", true, std::nullopt}, Submenu{"Tools", {MenuItem{"x", "X"}}, false},
                 Submenu{"Help", {}, true}, Submenu{"More help", {MenuItem{"y", "Y"}}, true}};
  const Menu menu = build_app_menu(odd);
  EXPECT_EQ(item_ids(menu.entries), (std::vector<std::string>{"first", "[Tools]", "[Help]", "[More help]"}));
  EXPECT_EQ(item_ids(menu.entries[1].submenu()->entries), std::vector<std::string>{"x"});
  EXPECT_EQ(item_ids(menu.entries[2].submenu()->entries), std::vector<std::string>{"help"});
  EXPECT_EQ(item_ids(menu.entries[3].submenu()->entries), (std::vector<std::string>{"y", "help"}));

  // An empty menu stays empty, and a lone empty first submenu gains only the update item, with no
  // About before it.
  EXPECT_TRUE(build_app_menu(Menu{}).entries.empty());
  Menu lone;
  lone.entries = {Submenu{"App", {}, false}};
  EXPECT_EQ(item_ids(build_app_menu(lone).entries.front().submenu()->entries),
            std::vector<std::string>{"check-updates"});
}

TEST(Tray, HasItsIdIconTooltipAndFiveEntries) {
  const platform::TraySpec tray = build_tray();
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "Quorraveline");
  EXPECT_TRUE(tray.icon_as_template);
  EXPECT_TRUE(tray.menu_on_left_click);
  EXPECT_TRUE(static_cast<bool>(tray.on_menu_event));
  // A 44 x 44 RGBA PNG: the signature, then IHDR's width, height, depth, colour type.
  const auto& png = tray.icon.png;
  // The IHDR fields checked below end at byte 25, so 26 bytes is the least that can be read.
  ASSERT_GE(png.size(), 26u);
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
  // Reads a big-endian 32-bit value. Bytes 16 and 20 are the width and height that follow IHDR's
  // length and type.
  auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(be32(16), 44);
  EXPECT_EQ(be32(20), 44);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);

  ASSERT_EQ(tray.menu.entries.size(), 5u);
  // An empty id marks the slot where a standard Separator is expected instead of an item.
  const std::vector<std::pair<std::string, std::string>> items = {{"show", "Show Quorraveline"},
                                                                  {"help", "Quorraveline Help\xE2\x80\xA6"},
                                                                  {"check-updates", "Check for Updates\xE2\x80\xA6"},
                                                                  {"", ""},
                                                                  {"quit", "Quit Quorraveline"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    if (items[i].first.empty()) {
      EXPECT_EQ(std::get<platform::StandardItem>(tray.menu.entries[i].value), platform::StandardItem::Separator);
      continue;
    }
    const MenuItem* item = tray.menu.entries[i].item();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id, items[i].first);
    EXPECT_EQ(item->text, items[i].second);
    EXPECT_TRUE(item->enabled);
    EXPECT_FALSE(item->accelerator.has_value());
  }
}

// --- placement ----------------------------------------------------------------

TEST(Placement, FollowsTheArithmeticOnEveryMonitor) {
  // The expected values follow from a 260 x 54 pill and a 48 margin, all scaled: x = (W - 260s) /
  // 2 and y = H - (48s + 54s). For 1920x1080 at scale 1, that gives x = 830 and y = 1080 - 102 =
  // 978. The monitor's origin is never added.
  struct Case {
    const char* name;
    Monitor monitor;
    PhysicalPosition expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A NaN scale turns each size into 0, so the pill sits at (960, 1080). A scale of -1 gives w =
  // -260, so x = (1920 + 260) / 2 = 1090 and y = 1080 + 102 = 1182.
  const std::vector<Case> cases = {
      {"2880x1800 at 2", {0, 0, 2880, 1800, 2.0}, {1180, 1596}},
      {"1920x1080 at 1", {0, 0, 1920, 1080, 1.0}, {830, 978}},
      {"2560x1440 at 1.5", {0, 0, 2560, 1440, 1.5}, {1085, 1287}},
      {"origin not added", {1920, 300, 1920, 1080, 1.0}, {830, 978}},
      // 260 x 1.25 = 325, 54 x 1.25 = 67.5 -> 67, 48 x 1.25 = 60
      {"truncation", {0, 0, 1366, 768, 1.25}, {520, 641}},
      {"odd width truncates toward zero", {0, 0, 1001, 500, 1.0}, {370, 398}},
      {"narrower than the pill", {0, 0, 100, 50, 1.0}, {-80, -52}},
      {"empty monitor", {0, 0, 0, 0, 1.0}, {-130, -102}},
      {"scale not a number", {0, 0, 1920, 1080, nan}, {960, 1080}},
      {"negative scale", {0, 0, 1920, 1080, -1.0}, {1090, 1182}},
      // w, h and m saturate at the largest value; m + h wraps to -2.
      {"huge scale", {0, 0, 1920, 1080, 1e12}, {(1920 - kMax) / 2, 1082}},
      {"infinite scale", {0, 0, 1920, 1080, inf}, {(1920 - kMax) / 2, 1082}},
      // Saturated at the smallest value: W - w wraps, and so does m + h.
      {"huge negative scale", {0, 0, 1920, 1080, -1e12}, {static_cast<std::int32_t>((1920u + 2147483648u) & 0xffffffffu) / 2, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position is compared per coordinate, so a failure names the case and the axis.
    const PhysicalPosition got = floating_position(c.monitor);
    EXPECT_EQ(got.x, c.expected.x);
    EXPECT_EQ(got.y, c.expected.y);
  }
}

TEST(Placement, SaturatingConversionTruncatesAndClamps) {
  // Fractions are dropped toward zero on both signs. NaN gives 0, and anything past either limit,
  // including a fraction just beyond it, clamps to that limit.
  EXPECT_EQ(saturating_i32(2.9), 2);
  EXPECT_EQ(saturating_i32(-2.9), -2);
  EXPECT_EQ(saturating_i32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_i32(3e9), kMax);
  EXPECT_EQ(saturating_i32(-3e9), kMin);
  EXPECT_EQ(saturating_i32(2147483647.9), kMax);
  EXPECT_EQ(saturating_i32(-2147483648.9), kMin);
}

// --- the setup hook on the fake shell --------------------------------------------

struct Started : ::testing::Test {
  WiredApp fx;
  // Starts the shell with the application's own run-event handler, so setup runs exactly as it
  // does in the app.
  void start() {
    auto started = fx.shell->start(handle_run_event);
    ASSERT_TRUE(started) << started.error();
  }
};

TEST_F(Started, SetupWritesItsTwoLinesAroundMenusTrayAndPlacement) {
  start();
  const auto lines = fx.shell->log_messages();
  ASSERT_GE(lines.size(), 2u);
  // The hotkey description is the first line written. Every line between it and "startup: ok" must
  // come from the key listener.
  EXPECT_EQ(lines[0], "hotkey: hold Control+Option \xC2\xB7 double-tap Shift");
  const auto ok = std::find(lines.begin(), lines.end(), "startup: ok");
  ASSERT_NE(ok, lines.end());
  EXPECT_EQ(count(lines, "startup: ok"), 1);
  EXPECT_EQ(count(lines, lines[0]), 1);
  for (auto it = lines.begin() + 1; it != ok; ++it) {
    EXPECT_TRUE(it->starts_with("hotkey: ")) << "only the listener may write before startup: ok: " << *it;
  }

  ASSERT_TRUE(fx.shell->app_menu());
  EXPECT_EQ(item_ids(fx.shell->app_menu()->entries.front().submenu()->entries)[1], "check-updates");
  ASSERT_EQ(fx.shell->trays().size(), 1u);
  EXPECT_EQ(fx.shell->trays()[0].id, "main");

  // Only the first four operations are compared, because the listener may add later ones.
  // Placement asks for main's monitor and then moves floating to the 1920x1080 position worked out
  // above.
  const auto ops = fx.shell->window_ops();
  const std::vector<std::string> expected = {"create main", "create floating", "monitor? main", "position floating 830,978"};
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + std::min(ops.size(), expected.size())), expected);
  EXPECT_TRUE(fx.shell->window_state("main")->visible);
  EXPECT_FALSE(fx.shell->window_state("floating")->visible);
  EXPECT_FALSE(fx.shell->has_window("help"));
}

TEST_F(Started, InvalidSavedShortcutsAreLoggedAndTheDefaultsApply) {
  // Both saved shortcut values are invalid, and the config set just before would be visible if
  // start-up kept it. Start-up must instead reset to the defaults and describe them after the
  // invalid values are logged.
  fakes::write_file(fx.settings_file(), R"({"holdChord": ["control"], "toggleKey": "f12"})");
  hotkey::set_config({hotkey::Hold::key(hotkey::FKey{19}), hotkey::Toggle::off()});
  start();
  EXPECT_EQ(hotkey::config(), hotkey::DEFAULT_CONFIG);
  const auto lines = fx.shell->log_messages();
  const auto described = std::find(lines.begin(), lines.end(), "hotkey: " + hotkey::describe(hotkey::DEFAULT_CONFIG));
  ASSERT_NE(described, lines.end());
  const auto ok = std::find(lines.begin(), lines.end(), "startup: ok");
  EXPECT_LT(described, ok);
  EXPECT_GE(described - lines.begin(), 1) << "the invalid values are logged first";
}

TEST_F(Started, PlacementIsSkippedWithoutAPrimaryMonitorOrWhenItFails) {
  // With no primary monitor, no move is requested. When the move itself fails, start-up still
  // succeeds and logs "startup: ok" once.
  fx.shell->monitor = std::nullopt;
  start();
  for (const auto& op : fx.shell->window_ops()) EXPECT_FALSE(op.starts_with("position")) << op;

  WiredApp failing;
  failing.shell->fail_window_op("position floating", "cannot move");
  ASSERT_TRUE(failing.shell->start());
  EXPECT_EQ(count(failing.shell->log_messages(), "startup: ok"), 1);
}

TEST_F(Started, MenuOrTrayFailureEndsSetupBeforeStartupOk) {
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "tray" : "menu");
    WiredApp app;
    (tray ? app.shell->fail_tray : app.shell->fail_app_menu) = "no luck";
    auto started = app.shell->start(handle_run_event);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no luck");
    EXPECT_EQ(count(app.shell->log_messages(), "startup: ok"), 0);
    for (const auto& op : app.shell->window_ops()) EXPECT_FALSE(op.starts_with("position")) << op;
  }
}

TEST_F(Started, EachMenuClickRunsItsActionOnce) {
  start();
  // Returns the window operations recorded after index `from`, so each click is checked on its
  // own.
  auto ops_since = [&](std::size_t from) {
    auto ops = fx.shell->window_ops();
    return std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(from), ops.end());
  };
  // Main is hidden first so that "show" has something to change: it shows and then focuses main.
  ASSERT_TRUE(fx.shell->hide_window("main"));
  std::size_t mark = fx.shell->window_ops().size();
  fx.shell->click_menu("show");
  EXPECT_EQ(ops_since(mark), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_TRUE(fx.shell->window_state("main")->visible);

  mark = fx.shell->window_ops().size();
  // The first "help" creates the window, and the second only shows and focuses the one that
  // exists.
  fx.shell->click_menu("help");
  EXPECT_EQ(ops_since(mark), std::vector<std::string>{"create help"});
  mark = fx.shell->window_ops().size();
  fx.shell->click_menu("help");
  EXPECT_EQ(ops_since(mark), (std::vector<std::string>{"show help", "focus help"}));

  // The development build has no update controller: each check says so once.
  for (const char* check : {"check-updates", "check-updates"}) fx.shell->click_menu(check);
  EXPECT_EQ(fx.shell->events_named("info").size(), 2u);

  // The key listener writes its start on a thread of its own: every line of
  // it is in before the lines are counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The check waits up to 60 seconds for the listener's last start line. Without this wait, a late
  // listener line would make the log comparison below fail for reasons that have nothing to do
  // with the clicks.
  while (fx.log_count("hotkey: tap installed, listening") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fx.log_count("hotkey: tap installed, listening"), 1);
  mark = fx.shell->window_ops().size();
  const auto lines = fx.shell->log_messages();
  const auto events = fx.shell->events().size();
  // These ids are near-misses of real ones: a case change, a trailing space, an empty id and an
  // unused id. None of them may act, log, send an event or end the application.
  for (const char* other : {"Show", "quit ", "about", "", "HELP"}) fx.shell->click_menu(other);
  EXPECT_TRUE(ops_since(mark).empty());
  EXPECT_EQ(fx.shell->log_messages(), lines);
  EXPECT_EQ(fx.shell->events().size(), events);
  EXPECT_FALSE(fx.shell->exit_status());
}

TEST_F(Started, ClosingMainHidesItAndHelpCloses) {
  start();
  // Closing main is refused and main is only hidden, while closing help really destroys it. The
  // second open therefore creates a new help window, so "create help" is counted twice.
  EXPECT_TRUE(fx.shell->request_close("main"));
  EXPECT_TRUE(fx.shell->has_window("main"));
  EXPECT_FALSE(fx.shell->window_state("main")->visible);

  // `open_help` goes through the loop, so `flush` runs it before the window is checked.
  open_help(fx.app);
  fx.shell->flush();
  EXPECT_FALSE(fx.shell->request_close("help"));
  EXPECT_FALSE(fx.shell->has_window("help"));
  open_help(fx.app);
  fx.shell->flush();
  const auto help = fx.shell->window_state("help");
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->visible);
  EXPECT_EQ(help->spec.title, "Quorraveline Help");
  EXPECT_EQ(help->spec.page, "help.html");
  EXPECT_EQ(help->spec.width, 780);
  EXPECT_EQ(help->spec.height, 820);
  EXPECT_EQ(help->spec.min_width, 520);
  EXPECT_EQ(help->spec.min_height, 460);
  EXPECT_EQ(count(fx.shell->window_ops(), "create help"), 2);
  EXPECT_FALSE(fx.shell->request_close("floating")) << "only main is kept";
}

TEST_F(Started, HelpThatCannotBeBuiltIsTriedAgainNextTime) {
  start();
  // A failed create leaves no window and sends no event. Because no window is left behind, the
  // next `open_help` tries to create it again.
  fx.shell->fail_window_op("create help", "no page");
  open_help(fx.app);
  fx.shell->flush();
  EXPECT_FALSE(fx.shell->has_window("help"));
  EXPECT_TRUE(fx.shell->events().empty());
  fx.shell->fail_window_op("create help", "");
}

// A stand-in engine that counts how often it is freed.
std::atomic<int> engines_freed{0};
// Wraps the address of a static int that is never deleted. The deleter only counts, so each
// release of the last owner adds exactly 1 to `engines_freed`.
whisper_engine::WhisperEngine counted_engine() {
  static int context;
  return whisper_engine::WhisperEngine{
      std::shared_ptr<whisper_context>(reinterpret_cast<whisper_context*>(&context),
                                       [](whisper_context*) { ++engines_freed; }),
      false};
}

// Quit tells the shell that the application ends before it waits for a
// recognition that holds the engine: a later start must not take an instance
// held up there for the running one.
TEST_F(Started, QuitFromTheTrayBeginsTheEndingThenFreesTheModelOnceAndEndsWithZero) {
  // The lock on `engine` stands for a recognition in progress. Quit runs on another thread and
  // must begin the ending while that lock is held, but must not free the model until the lock is
  // released.
  start();
  {
    auto engine = fx.state()->engine.lock();
    auto loaded = fx.state()->loaded_model.lock();
    *engine = counted_engine();
    *loaded = "base.en";
  }
  const int before = engines_freed.load();
  std::thread quitting;
  {
    auto recognition = fx.state()->engine.lock();
    quitting = std::thread([this] { fx.shell->click_menu("quit"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // This waits up to 30 seconds for the ending to begin while the lock is still held.
    while (fx.shell->endings_begun() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fx.shell->endings_begun(), 1) << "not begun while the recognition held the engine";
    EXPECT_EQ(fx.log_count("shutdown: model freed"), 0);
  }
  quitting.join();
  EXPECT_EQ(fx.shell->exit_status(), 0);
  EXPECT_EQ(fx.shell->endings_begun(), 1);
  EXPECT_EQ(fx.log_count("shutdown: model freed"), 1);
  // The engine is freed once, while `loaded_model` keeps its name.
  EXPECT_EQ(engines_freed.load(), before + 1);
  EXPECT_EQ(*fx.state()->loaded_model.lock(), "base.en");
}

TEST(Quit, WhenTheLoopTakesNoMoreRequestsTheProcessEndsWithZero) {
  // The death test runs in a child process. In the child, exit codes 3, 4 and 6 mark which step
  // went wrong, so only a quit that ends the process itself yields 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WiredApp fx;
        if (!fx.shell->start()) std::_Exit(3);
        // The loop ends on its own thread before quit asks it to.
        auto ended = fx.shell->call([&] { return fx.shell->exit(5); });
        if (!ended || !*ended) std::_Exit(4);
        quit(fx.app);
        std::_Exit(6);  // not reached: quit ends the process
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
