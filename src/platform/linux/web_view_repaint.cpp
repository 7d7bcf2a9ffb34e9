#include "platform/linux/web_view_repaint.h"

namespace platform::gtk {
namespace {

// Set on a view while the whole-view draw it was given is still to come.
constexpr const char* kRedrawAsked = "qv-whole-redraw-asked";

gboolean after_draw(GtkWidget* view, cairo_t* cr, gpointer) {
  GdkRectangle clip{};
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  // WebKit fills rows height - y - h to height - y of what GTK asked for,
  // rows y to y + h: the same rows only when the band is centred.
  const bool drawn_right = 2 * clip.y + clip.height == gtk_widget_get_allocated_height(view);
  const bool asked = g_object_get_data(G_OBJECT(view), kRedrawAsked) != nullptr;
  g_object_set_data(G_OBJECT(view), kRedrawAsked, nullptr);
  // A whole-view draw that GTK itself cut short (a view taller than what
  // shows of it) is not asked for again, so that no draw follows another
  // for ever.
  if (drawn_right || asked) return FALSE;
  g_object_set_data(G_OBJECT(view), kRedrawAsked, GINT_TO_POINTER(1));
  gtk_widget_queue_draw(view);
  return FALSE;
}

}  // namespace

void redraw_whole_view_after_partial_draws(WebKitWebView* view) {
  g_signal_connect_after(view, "draw", G_CALLBACK(after_draw), nullptr);
}

}  // namespace platform::gtk
