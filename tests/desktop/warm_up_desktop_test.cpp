// A window created hidden has its page painted before its first show: the
// overlay's first pill is live at once. The shell of the application with
// its manifest and real pages, on the desktop of with-desktop.sh.
#include <gtest/gtest.h>
// Xlib's macros (None, Status) come after the test framework's names.
#include <gdk/gdkx.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include <chrono>
#include <thread>

#include "manifest/manifest.h"
#include "platform/linux/gtk_shell.h"
#include "window_facts.h"

const platform::AssetTable& qv_pages();

namespace {

using platform::gtk::GtkShell;
std::shared_ptr<GtkShell> shell;

// Beyond the warm-up's own bound of 60 s, which a loaded machine's first page
// can near.
constexpr auto kPatience = std::chrono::seconds(75);

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The X window the window manager names active; 0 for none.
std::uint64_t active_xid() {
  auto got = shell->call([] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkWindow* active = gdk_screen_get_active_window(gdk_screen_get_default());
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (active == nullptr) return std::uint64_t{0};
    const std::uint64_t xid = GDK_WINDOW_XID(active);
    g_object_unref(active);
    return xid;
  });
  return got ? *got : 0;
}

// The frames painted while it warms up are the pill's: no part of the window
// may be on the screen meanwhile, wherever the window manager would put it,
// on a screen of any size (the screen spans from 0,0 to the right and down),
// at every scale (this case runs at scales 1 and 2).
TEST(WarmUp, NothingOfTheWindowIsOnTheScreenWhileItWarmsUp) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const auto window = static_cast<Window>(window_facts_of(*shell, "floating").xid);
  ASSERT_NE(window, 0u);
  int mapped_samples = 0;
  std::string on_screen;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The window is looked at every 2 ms; the shell, whose main thread paints,
  // is asked less often.
  for (int look = 0; std::chrono::steady_clock::now() < deadline; ++look) {
    if (look % 16 == 0 && window_facts_of(*shell, "floating").painted_while_hidden) break;
    // Whether it is mapped and where it is, read at one moment: the server
    // serves no other client in between. Read apart, the warm-up's end (hide,
    // then a move to where the pill will show) fell between the two, and
    // the window looked mapped at 0,0.
    XGrabServer(display);
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    const bool viewable =
        XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    XUngrabServer(display);
    XFlush(display);
    if (viewable) {
      ++mapped_samples;
      if (x + attributes.width > 0 && y + attributes.height > 0) {
        on_screen = std::to_string(attributes.width) + "x" + std::to_string(attributes.height) + " at " +
                    std::to_string(x) + "," + std::to_string(y);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XCloseDisplay(display);
  EXPECT_GT(mapped_samples, 0) << "the warm-up was over before the test could look";
  EXPECT_EQ(on_screen, "") << "the warming window was on the screen";
}

TEST(WarmUp, TheOverlayPagePaintsBeforeItsFirstShowAndTakesNoFocus) {
  ASSERT_TRUE(eventually([] { return window_facts_of(*shell, "floating").painted_while_hidden; }))
      << "the hidden page never painted";
  auto floating = window_facts_of(*shell, "floating");
  EXPECT_FALSE(floating.visible);
  EXPECT_FALSE(*shell->is_window_visible("floating"));
  ASSERT_TRUE(shell->set_window_position("floating", {830, 978}));

  // `main` has the keyboard focus and keeps it while the pill shows.
  ASSERT_TRUE(shell->focus_window("main"));
  const std::uint64_t main_xid = window_facts_of(*shell, "main").xid;
  ASSERT_TRUE(eventually([&] { return active_xid() == main_xid; }));
  ASSERT_TRUE(shell->show_window("floating"));
  // Shown where it was placed while it warmed up (the window manager may take
  // a moment to say so).
  EXPECT_TRUE(eventually([&] {
    floating = window_facts_of(*shell, "floating");
    return floating.visible && floating.page_x == 830 && floating.page_y == 978;
  })) << "shown " << floating.visible << " at " << floating.page_x << "," << floating.page_y;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a focus change that must not come
  EXPECT_EQ(active_xid(), main_xid);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto built = platform::gtk::build(platform::Builder{}, manifest::build_app_context(qv_pages()));
  if (!built) return 2;
  shell = *built;
  std::thread driver;
  int failed = 1;
  const int status = shell->run([&](const platform::AppHandle&, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      try {
        failed = RUN_ALL_TESTS();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "test driver failed: %s\n", error.what());
      }
      (void)shell->exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  shell.reset();
  return status != 0 ? status : failed;
}
