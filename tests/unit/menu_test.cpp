/*
 * Tests how accelerator strings are read into a modifier mask and a single key name, and how the
 * standard application menu is built. Parsing folds modifier aliases together and gives each key
 * one spelling. The menu test also checks that the accelerators of some standard items parse.
 */
#include "platform/menu.h"

#include <gtest/gtest.h>

namespace {

using platform::parse_accelerator;

// Command-or-control aliases map to kControl and Option maps to kAlt. Letter keys come back
// lower-case, and named keys get one spelling: "DELETE" becomes "Delete" and "Return" becomes
// "Enter".
TEST(Accelerator, ParsesModifiersAndOneKey) {
  const struct {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  } cases[] = {
      {"CmdOrCtrl+Shift+/", platform::kControl | platform::kShift, "/"},
      {"CommandOrControl+Q", platform::kControl, "q"},
      {"ctrl+alt+DELETE", platform::kControl | platform::kAlt, "Delete"},
      {"Super+Option+F13", platform::kSuper | platform::kAlt, "F13"},
      {"Shift+Return", platform::kShift, "Enter"},
      {"F11", 0, "F11"},
      {"Cmd+Plus", platform::kControl, "Plus"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
  }
}

TEST(Accelerator, RefusesWhatItCannotRead) {
  // Each of these is refused: no key at all, an empty key after "+", an unknown modifier, F0 and
  // F25 (while F13 passes), a two-letter key, a space as the key, and two keys.
  for (const char* text : {"", "+", "Ctrl+", "Ctrl++", "Hyper+A", "Ctrl+F25", "Ctrl+F0", "Ctrl+Shift", "Ctrl+AB",
                           "Ctrl+ ", "Shift+/+A"}) {
    EXPECT_FALSE(parse_accelerator(text)) << text;
  }
}

TEST(StandardMenu, BeginsWithTheApplicationSubmenuAndEndsWithTheMarkedHelpMenu) {
  const platform::Menu menu = platform::standard_app_menu("Quorraveline");
  // There are six top-level entries, each a submenu, with the application submenu first and the
  // help menu last.
  ASSERT_EQ(menu.entries.size(), 6u);
  const platform::Submenu* app = menu.entries.front().submenu();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->text, "Quorraveline");
  ASSERT_FALSE(app->entries.empty());
  EXPECT_EQ(std::get<platform::StandardItem>(app->entries.front().value), platform::StandardItem::About);
  EXPECT_EQ(platform::standard_item_text(platform::StandardItem::About, "Quorraveline"), "About Quorraveline");
  EXPECT_EQ(platform::standard_item_text(platform::StandardItem::Quit, "Quorraveline"), "Quit Quorraveline");
  int help_menus = 0;
  for (const auto& entry : menu.entries) {
    ASSERT_NE(entry.submenu(), nullptr);
    if (entry.submenu()->help_menu) ++help_menus;
  }
  EXPECT_EQ(help_menus, 1);
  EXPECT_TRUE(menu.entries.back().submenu()->help_menu);
  // The help menu is marked as such but holds no items of its own.
  EXPECT_TRUE(menu.entries.back().submenu()->entries.empty());
  // Each of these standard items has an accelerator, and parse_accelerator must accept its text.
  for (auto item : {platform::StandardItem::Quit, platform::StandardItem::Copy, platform::StandardItem::CloseWindow}) {
    auto accelerator = platform::standard_item_accelerator(item);
    ASSERT_TRUE(accelerator);
    EXPECT_TRUE(parse_accelerator(*accelerator)) << *accelerator;
  }
}

}  // namespace
