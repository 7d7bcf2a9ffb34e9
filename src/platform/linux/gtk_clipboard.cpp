#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <string>

namespace platform::gtk {
namespace {

void serve(::GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
  const auto* text = static_cast<const std::string*>(owned);
  gtk_selection_data_set_text(data, text->data(), static_cast<gint>(text->size()));
}

void let_go(::GtkClipboard*, gpointer owned) { delete static_cast<std::string*>(owned); }

}  // namespace

ClipboardWrite SystemClipboard::write_text(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  ::GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (!clipboard) return ClipboardWrite::NoClipboard;

  gtk_clipboard_clear(clipboard);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  auto* owned = new std::string(text);
  const gboolean taken =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve, let_go, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete owned;
    return ClipboardWrite::WriteRefused;
  }
  return ClipboardWrite::Written;
}

}  // namespace platform::gtk
