#include "platform/linux/page_warm_up.h"

#include <algorithm>

namespace platform::gtk {
namespace {

// Far outside every monitor, within X's 16-bit window coordinates, in
// device pixels: GTK multiplies a position by the window's scale, and -30000
// logical at scale 2 wrapped around to +5536, on a large screen.
constexpr int kAwayDevice = -30000;
// A page that never paints (a broken page) ends the warm-up all the same.
// Generous: a real show ends the warm-up at once, so a long one keeps nobody
// waiting, while the first page of a loaded machine (two cores, a
// transcription running) took more than 15 s to paint.
constexpr guint kGiveUpMs = 60000;

// Resolves once the page has painted two frames.
constexpr const char* kTwoFrames =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;";

}  // namespace

PageWarmUp::PageWarmUp(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {
  // Either may be destroyed first; the pointers then read null.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  load_handler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
  timeout_ = g_timeout_add(kGiveUpMs, give_up, this);
  // Window managers pull a window that is wholly off the screen back onto
  // it (openbox puts it at the top left, where the frames the page paints
  // would show): while it warms up, the window manager leaves it alone.
  gtk_widget_realize(GTK_WIDGET(window_));
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_))) {
    gdk_window_set_override_redirect(native, TRUE);
  }
  const int away = kAwayDevice / std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  gtk_window_move(window_, away, away);
  // Clicks go through, should it show anywhere all the same.
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nothing);
  cairo_region_destroy(nothing);
  gtk_widget_show(GTK_WIDGET(window_));
}

PageWarmUp::~PageWarmUp() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (timeout_ != 0) g_source_remove(timeout_);
  if (view_ != nullptr) {
    g_signal_handler_disconnect(view_, load_handler_);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
  if (window_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void PageWarmUp::load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<PageWarmUp*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !self->active_) return;
  webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, nullptr, nullptr,
                                                 self->cancellable_, frames_done, self);
}

void PageWarmUp::frames_done(GObject* source, GAsyncResult* result, gpointer data) {
  GError* failure = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure);
  if (value != nullptr) g_object_unref(value);
  const bool cancelled = failure != nullptr && g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (failure != nullptr) g_error_free(failure);
  if (cancelled) return;  // the warm-up, and maybe the window, are gone
  auto* self = static_cast<PageWarmUp*>(data);
  if (value != nullptr) self->painted_ = true;
  self->finish();
}

gboolean PageWarmUp::give_up(gpointer data) {
  auto* self = static_cast<PageWarmUp*>(data);
  self->timeout_ = 0;
  self->finish();
  return G_SOURCE_REMOVE;
}

bool PageWarmUp::keep_position(int x, int y) {
  if (!active_) return false;
  position_ = std::pair{x, y};
  return true;
}

void PageWarmUp::finish() {
  if (!active_) return;
  active_ = false;
  g_cancellable_cancel(cancellable_);
  if (timeout_ != 0) {
    g_source_remove(timeout_);
    timeout_ = 0;
  }
  if (window_ == nullptr) return;
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
  gtk_widget_hide(GTK_WIDGET(window_));
  // Managed by the window manager again from its next show.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native != nullptr) gdk_window_set_override_redirect(native, FALSE);
  const auto [x, y] = position_.value_or(std::pair{0, 0});
  gtk_window_move(window_, x, y);
  // GTK keeps the place of a hidden window for its next show; the X window
  // goes there now too.
  if (native != nullptr && !gtk_widget_get_mapped(GTK_WIDGET(window_))) gdk_window_move(native, x, y);
}

}  // namespace platform::gtk
