// The end-to-end tests' paste target and clipboard reader, a small GTK
// program of the tests' own.
//
//   e2e_target window TEXT-FILE EVENTS-FILE
//       a window with one focused multi-line text field; appends every text
//       the field receives (a paste arrives as one piece, Return as "\n") to
//       TEXT-FILE, and to EVENTS-FILE one line per event, stamped with the
//       wall clock in microseconds: "<us> insert <bytes>" for each text,
//       "<us> in" / "<us> out" as the window gains and loses the keyboard
//       focus, "<us> press <key> <ms>" / "<us> release <key> <ms>" for each
//       key with the X server's time of the key; prints "ready WINDOW-ID"
//       once it is shown
//   e2e_target clipboard
//       prints the text on the clipboard (nothing when there is none)
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

FILE* text_file = nullptr;
FILE* events_file = nullptr;

void on_insert(GtkTextBuffer*, GtkTextIter*, gchar* text, gint length, gpointer) {
  const size_t bytes = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  std::fwrite(text, 1, bytes, text_file);
  std::fflush(text_file);
  std::fprintf(events_file, "%lld insert %zu\n", static_cast<long long>(g_get_real_time()), bytes);
  std::fflush(events_file);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer) {
  std::fprintf(events_file, "%lld %s\n", static_cast<long long>(g_get_real_time()), event->in ? "in" : "out");
  std::fflush(events_file);
  return FALSE;
}

// Before the text field sees the key.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  std::fprintf(events_file, "%lld %s %s %u\n", static_cast<long long>(g_get_real_time()),
               event->type == GDK_KEY_PRESS ? "press" : "release", name ? name : "?", event->time);
  std::fflush(events_file);
  return FALSE;
}

void on_map(GtkWidget* window, GdkEvent*, gpointer) {
  std::printf("ready %lu\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  std::fflush(stdout);
}

int window(const char* text_path, const char* events_path) {
  text_file = std::fopen(text_path, "a");
  events_file = std::fopen(events_path, "a");
  if (text_file == nullptr || events_file == nullptr) {
    std::fprintf(stderr, "e2e_target: cannot open %s or %s\n", text_path, events_path);
    return 1;
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Paste target");
  gtk_window_set_default_size(GTK_WINDOW(win), 640, 360);
  gtk_window_move(GTK_WINDOW(win), 40, 40);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "insert-text", G_CALLBACK(on_insert), nullptr);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(win, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(win, "key-release-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}

int clipboard() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text != nullptr) {
    std::fputs(text, stdout);
    g_free(text);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "e2e_target: no display\n");
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "window" && argc == 4) return window(argv[2], argv[3]);
  if (mode == "clipboard" && argc == 2) return clipboard();
  std::fprintf(stderr, "usage: e2e_target window TEXT-FILE EVENTS-FILE | clipboard\n");
  return 2;
}
