#include "platform/linux/gtk_clipboard.h"

#include <X11/Xlibint.h>  // the connection's resource-ID mask
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>

namespace platform::gtk {

struct SystemClipboard::Watchers {
  std::function<void()> served;
  std::function<void()> taken;
  const void* current = nullptr;  // the contents written last, while GTK holds them
};

namespace {

// What the selection hands out while we own it.
struct Contents {
  std::string text;
  std::shared_ptr<SystemClipboard::Watchers> watchers;
};

// Runs a one-shot callback and forgets it first, so that a callback that
// waits again is not lost.
template <typename... Args>
void fire(std::function<void(Args...)>& once, Args... args) {
  if (!once) return;
  auto callback = std::move(once);
  once = nullptr;
  callback(std::move(args)...);
}

// A read's callback, shared by the answer and the bound: the first runs it.
using Pending = std::shared_ptr<std::function<void(std::optional<std::string>)>>;

// Whether the request being answered comes from the clipboard manager, the
// client that owns CLIPBOARD_MANAGER. The X server hands each client a
// range of resource IDs: the bits above the mask name the client, so the
// manager's windows all share them.
bool asked_by_clipboard_manager() {
  GdkEvent* event = gtk_get_current_event();
  if (!event) return false;
  bool manager = false;
  GdkWindow* requestor = event->type == GDK_SELECTION_REQUEST ? event->selection.requestor : nullptr;
  if (requestor && GDK_IS_X11_WINDOW(requestor)) {
    GdkDisplay* display = gdk_window_get_display(requestor);
    Display* x = gdk_x11_display_get_xdisplay(display);
    const Window owner = XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD_MANAGER"));
    const XID client_bits = ~x->resource_mask;
    manager = owner != None && (owner & client_bits) == (gdk_x11_window_get_xid(requestor) & client_bits);
  }
  gdk_event_free(event);
  return manager;
}

void serve(::GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
  const auto* contents = static_cast<const Contents*>(owned);
  gtk_selection_data_set_text(data, contents->text.data(), static_cast<gint>(contents->text.size()));
  // A clipboard manager fetches each new text to keep it, and on a busy
  // machine it may do so only after the chord: that fetch is not the
  // target's, and the target may not have asked yet.
  if (contents->watchers->served && !asked_by_clipboard_manager()) fire(contents->watchers->served);
}

// GTK lets go of the contents when another application takes the selection
// from us, and when a write of ours replaces them.
void let_go(::GtkClipboard*, gpointer owned) {
  std::unique_ptr<Contents> contents(static_cast<Contents*>(owned));
  auto& watchers = *contents->watchers;
  if (watchers.current != contents.get()) return;
  watchers.current = nullptr;
  fire(watchers.taken);
}

// The text stays on the clipboard after we exit where a clipboard manager
// runs (the owner of the CLIPBOARD_MANAGER selection): GTK hands the
// clipboard to it over SAVE_TARGETS when its main loop ends, but only
// contents marked storable, and setting new contents clears the mark.
void keep_after_exit(::GtkClipboard* clipboard) { gtk_clipboard_set_can_store(clipboard, nullptr, 0); }

::GtkClipboard* default_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

}  // namespace

SystemClipboard::SystemClipboard() : watchers_(std::make_shared<Watchers>()) {}
SystemClipboard::~SystemClipboard() = default;

ClipboardWrite SystemClipboard::write_text(std::string_view text) {
  ::GtkClipboard* clipboard = default_clipboard();
  if (!clipboard) return ClipboardWrite::NoClipboard;

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  // The new contents replace the old in one step. Clearing first would leave
  // the clipboard without an owner for a moment, and a clipboard manager
  // that keeps the clipboard from going empty (xfce4-clipman) then takes it
  // over with what it held before, or with nothing.
  auto* owned = new Contents{std::string(text), watchers_};
  watchers_->current = owned;
  const gboolean taken =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve, let_go, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    watchers_->current = nullptr;
    delete owned;
    gtk_clipboard_clear(clipboard);
    return ClipboardWrite::WriteRefused;
  }
  keep_after_exit(clipboard);
  return ClipboardWrite::Written;
}

void SystemClipboard::when_served(std::function<void()> served) {
  watchers_->served = std::move(served);
}

void SystemClipboard::when_taken(std::function<void()> taken) {
  watchers_->taken = std::move(taken);
}

void SystemClipboard::read_text(std::chrono::milliseconds bound,
                                std::function<void(std::optional<std::string>)> read) {
  auto pending = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(read));
  ::GtkClipboard* clipboard = default_clipboard();
  if (!clipboard) return fire(*pending, std::optional<std::string>());
  // GTK calls back once in any case, at the latest after a wait of its own
  // that is far longer than `bound`.
  gtk_clipboard_request_text(
      clipboard,
      [](::GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        fire(**pending, text ? std::optional<std::string>(text) : std::nullopt);
      },
      new Pending(pending));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(bound.count()),
      [](gpointer data) {
        fire(**static_cast<Pending*>(data), std::optional<std::string>());
        return G_SOURCE_REMOVE;
      },
      new Pending(pending), [](gpointer data) { delete static_cast<Pending*>(data); });
}

}  // namespace platform::gtk
