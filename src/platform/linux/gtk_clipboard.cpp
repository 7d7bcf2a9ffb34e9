#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <string>

namespace platform::gtk {
namespace {

// What the selection hands out while we own it.
struct Contents {
  std::string text;
  std::shared_ptr<std::function<void()>> served;
};

void serve(::GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
  const auto* contents = static_cast<const Contents*>(owned);
  gtk_selection_data_set_text(data, contents->text.data(), static_cast<gint>(contents->text.size()));
  if (*contents->served) {
    auto served = std::move(*contents->served);
    *contents->served = nullptr;
    served();
  }
}

void let_go(::GtkClipboard*, gpointer owned) { delete static_cast<Contents*>(owned); }

// The text stays on the clipboard after we exit where a clipboard manager
// runs (the owner of the CLIPBOARD_MANAGER selection): GTK hands the
// clipboard to it over SAVE_TARGETS when its main loop ends, but only
// contents marked storable, and setting new contents clears the mark.
void keep_after_exit(::GtkClipboard* clipboard) { gtk_clipboard_set_can_store(clipboard, nullptr, 0); }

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

  auto* owned = new Contents{std::string(text), served_};
  const gboolean taken =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve, let_go, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete owned;
    return ClipboardWrite::WriteRefused;
  }
  keep_after_exit(clipboard);
  return ClipboardWrite::Written;
}

void SystemClipboard::when_served(std::function<void()> served) { *served_ = std::move(served); }

}  // namespace platform::gtk
