/*
 * Checks the fixed application description, with every expected value written out literally here.
 * That covers the context built from empty input (names, version, page-script settings), the
 * two-window table, and which windows may call the shell commands. It also checks the pixels of
 * the built-in window icon and the bytes of the tray glyph, so any change to the manifest must be
 * made here as well.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include "platform/bridge.h"

namespace {

TEST(Manifest, IdentityAndVersion) {
  // When built from an empty argument, the context carries neither a tray icon nor an app icon.
  const platform::AppContext context = manifest::build_app_context({});
  EXPECT_EQ(context.manifest.product_name, "Quorraveline");
  EXPECT_EQ(context.manifest.version, "0.4.1");
  EXPECT_EQ(context.manifest.identifier, "com.tolbek.quorraveline");
  EXPECT_EQ(context.package.name, "Quorraveline");
  EXPECT_EQ(context.package.package_name, "quorraveline");
  EXPECT_EQ(context.package.description, "Offline, private, push-to-talk voice-to-text dictation app");
  const platform::SemVer& v = context.package.version;
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 4u);
  EXPECT_EQ(v.patch, 1u);
  EXPECT_TRUE(v.pre.empty());
  EXPECT_TRUE(v.build.empty());
  // "0.4.1" parses into 0, 4 and 1 with no pre-release or build part, and text() writes back the
  // same string.
  EXPECT_EQ(v.text(), context.manifest.version);
  EXPECT_FALSE(context.manifest.content_security_policy);
  EXPECT_TRUE(context.manifest.global_page_api);
  EXPECT_EQ(context.page_api_scripts.size(), 2u);
  EXPECT_FALSE(context.tray_icon);
  EXPECT_FALSE(context.app_icon);
}

TEST(Manifest, TheWindowTableHasMainThenFloating) {
  const auto table = manifest::window_table();
  ASSERT_EQ(table.size(), 2u);
  const platform::WindowSpec& main = table[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Quorraveline");
  EXPECT_EQ(main.width, 460);
  EXPECT_EQ(main.height, 620);
  EXPECT_EQ(main.min_width, 400);
  EXPECT_EQ(main.min_height, 520);
  EXPECT_TRUE(main.create_at_start && main.visible && main.resizable && main.decorations && main.shadow &&
              main.focus && main.focusable);
  // The main window is an ordinary window: decorated, shadowed, resizable and listed in the
  // taskbar.
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar);

  const platform::WindowSpec& floating = table[1];
  EXPECT_EQ(floating.label, "floating");
  EXPECT_EQ(floating.page, "floating.html");
  EXPECT_EQ(floating.title, "Quorraveline");
  EXPECT_EQ(floating.width, 260);
  EXPECT_EQ(floating.height, 54);
  // The floating window has no minimum size; both minimums are zero.
  EXPECT_FALSE(floating.min_width || floating.min_height);
  EXPECT_TRUE(floating.create_at_start && floating.transparent && floating.focusable && floating.always_on_top &&
              floating.skip_taskbar);
  // The floating window is created hidden and unfocused, yet stays focusable, transparent, always
  // on top and out of the taskbar.
  EXPECT_FALSE(floating.visible || floating.resizable || floating.decorations || floating.shadow || floating.focus);
}

TEST(Manifest, TheGrantLetsMainAndFloatingCallShellCommandsAndHelpNone) {
  const platform::CommandGrant grant = manifest::command_grant();
  for (std::string_view command : {platform::kListen, platform::kUnlisten, platform::kAutostartIsEnabled,
                                   platform::kAutostartEnable, platform::kAutostartDisable}) {
    EXPECT_TRUE(grant.allows(command, "main", true)) << command;
    EXPECT_TRUE(grant.allows(command, "floating", true)) << command;
    // The help window may call none of the five commands.
    EXPECT_FALSE(grant.allows(command, "help", true)) << command;
    // The last argument separates local content from remote content; even the main window is
    // refused when it is false.
    EXPECT_FALSE(grant.allows(command, "main", false)) << command << " from remote content";
  }
  // A command outside the granted five is refused even for the main window with local content.
  EXPECT_FALSE(grant.allows("shell:exit", "main", true));
}

TEST(Manifest, TheDefaultWindowIconIsA32PixelRoundedSquare) {
  const platform::Icon icon = manifest::default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 RGBA bytes gives 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixel (x, y) starts at byte (y*32+x)*4, and alpha is its fourth byte; for example, (16, 2)
  // starts at 320, so its alpha is at 323.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  auto pixel = [&](int x, int y, int channel) { return icon.rgba[(y * 32 + x) * 4 + channel]; };
  EXPECT_EQ(alpha(0, 0), 0);  // transparent corners
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 2), 255);  // the square
  // Near black means R+G+B adds up to less than 60.
  EXPECT_LT(pixel(4, 16, 0) + pixel(4, 16, 1) + pixel(4, 16, 2), 60);  // black ground
  // Blue must exceed red by more than 60 at this pixel.
  EXPECT_GT(pixel(16, 14, 2), pixel(16, 14, 0) + 60);  // the blue pencil
}

TEST(Manifest, TheTrayGlyphIsA44PixelPng) {
  const auto png = manifest::tray_glyph_png();
  ASSERT_GT(png.size(), 24u);
  // A PNG signature is one byte followed by "PNG", so bytes 1 to 3 are compared.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // PNG stores integers big-endian; the header chunk holds the width at offset 16 and the height
  // at offset 20.
  auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(be32(16), 44);
  EXPECT_EQ(be32(20), 44);
  EXPECT_EQ(png[24], 8);  // 8 bits a channel
  EXPECT_EQ(png[25], 6);  // RGBA
}

}  // namespace
