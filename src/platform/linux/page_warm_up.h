// Works around a slow first show: WebKitGTK paints nothing for a window that
// has never been shown, and on its first show needs 0.6-1.1 s (measured on
// Xvfb) before its page paints at a steady pace, so the overlay's first pill
// showed a frozen wave. A window created hidden is therefore shown once off
// the screen until its page has painted two frames, then hidden again and
// put where it was asked to be. It can go when WebKitGTK renders pages of
// hidden windows, or paints a page's first show at once.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <utility>

namespace platform::gtk {

class PageWarmUp {
 public:
  // Starts at once: `window` is shown off the screen until `view`, which is
  // loading its page, has painted.
  PageWarmUp(GtkWindow* window, WebKitWebView* view);
  ~PageWarmUp();
  PageWarmUp(const PageWarmUp&) = delete;
  PageWarmUp& operator=(const PageWarmUp&) = delete;

  // Still going: the window is shown, but off the screen.
  bool active() const { return active_; }
  // While active, a move is kept for the end instead of made (logical
  // coordinates); false when the warm-up is over and the caller moves.
  bool keep_position(int x, int y);
  // Ends it now: the window is hidden and goes where it was asked to be. A
  // real show that comes first ends it so, then maps the window afresh, as
  // every later show does.
  void finish();
  // The page has painted before its window was first shown for real.
  bool painted() const { return painted_; }

 private:
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void frames_done(GObject* source, GAsyncResult* result, gpointer self);
  static gboolean give_up(gpointer self);

  GtkWindow* window_;
  WebKitWebView* view_;
  GCancellable* cancellable_ = g_cancellable_new();
  gulong load_handler_ = 0;
  guint timeout_ = 0;
  bool active_ = true;
  bool painted_ = false;
  std::optional<std::pair<int, int>> position_;
};

}  // namespace platform::gtk
