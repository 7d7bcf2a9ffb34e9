/*
 * Runs the Linux desktop shell on GTK with WebKitGTK over X11. init opens the display, registers
 * the page scheme that serves the app's assets to every view, and installs EndSignals. Each window
 * is a WindowRecord in windows_, keyed by label; it holds a GtkWindow, a vertical box with an
 * optional menu bar above a WebKitWebView, and its own content manager. The record is the user
 * data of every signal in Callbacks, which forward to shell methods such as page_call,
 * close_requested and window_destroyed. Window methods look records up through find, which skips
 * destroyed windows. run drives gtk_main, tears down, and may re-exec itself.
 */
#include "platform/linux/gtk_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/shape.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "logging/logging.h"
#include "platform/bridge.h"
#include "platform/linux/end_signals.h"
#include "platform/linux/page_warm_up.h"
#include "platform/linux/timer_source.h"
#include "platform/linux/tray_folder.h"
#include "platform/linux/web_view_repaint.h"

namespace platform::gtk {

// State kept per window. Its address is the user data of every signal connected to the window, the
// view and the content manager, so it must outlive them; forget frees it only later, from an idle
// callback.
struct WindowRecord {
  std::string label;
  WindowSpec spec;
  // Set to null by the destroy handler; from then on find treats the label as absent, even though
  // the record lingers until it is freed.
  GtkWindow* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // above mirrors the keep-above wish so that map_event can apply it again; fullscreen mirrors the
  // last window-state event so that the Fullscreen item can toggle.
  bool above = false;
  bool fullscreen = false;
  GtkShell* shell = nullptr;
  // A window created hidden, painted once off the screen (page_warm_up.h).
  std::unique_ptr<PageWarmUp> warm_up;

  // A warm-up counts only while it is active; once it has finished, the window's visibility is
  // GTK's alone.
  bool warming() const { return warm_up && warm_up->active(); }
  std::vector<std::string> refused;  // the latest addresses kept out of the window, in order
};

namespace {

util::Error gtk_err(const std::string& what) { return util::err(what); }

// A custom item of a menu: its id and the shell to tell.
struct ItemTarget {
  GtkShell* shell;
  std::string id;
};

// This is the destroy notifier of the activate closure: it frees the ItemTarget when the handler
// goes, which happens when the menu item is destroyed.
void free_item_target(gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }

struct StandardTarget {
  GtkShell* shell;
  std::string label;  // the window whose menu bar holds the item
  StandardItem item;
};

void free_standard_target(gpointer data, GClosure*) { delete static_cast<StandardTarget*>(data); }

// Turns an accelerator key name into a GDK keyval, and gives 0 when the name is unknown, which
// leaves the item without a shortcut.
guint keyval_of(const std::string& key) {
  // A single character maps through its code point; the byte is widened as unsigned, so bytes
  // above 127 do not turn negative.
  if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(key[0]));
  // Multi-character names starting with F and no longer than three characters are function keys:
  // "F12" gives GDK_KEY_F1 + 11.
  if (key[0] == 'F' && key.size() <= 3) return GDK_KEY_F1 + static_cast<guint>(std::stoi(key.substr(1)) - 1);
  static const std::map<std::string, guint> names = {
      {"Enter", GDK_KEY_Return},  {"Space", GDK_KEY_space},      {"Tab", GDK_KEY_Tab},
      {"Escape", GDK_KEY_Escape}, {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
      {"Insert", GDK_KEY_Insert}, {"Home", GDK_KEY_Home},        {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down}, {"Up", GDK_KEY_Up},
      {"Down", GDK_KEY_Down},     {"Left", GDK_KEY_Left},        {"Right", GDK_KEY_Right},
      {"Plus", GDK_KEY_plus},     {"Minus", GDK_KEY_minus},
  };
  auto it = names.find(key);
  return it == names.end() ? 0 : it->second;
}

// Registers a parsed accelerator on the item's activate signal. A missing text or group,
// unparsable text or an unknown key leaves the item without one; tray menus pass no group.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::optional<std::string>& text) {
  if (!text || group == nullptr) return;
  auto accelerator = parse_accelerator(*text);
  if (!accelerator) return;  // left without one
  const guint keyval = keyval_of(accelerator->key);
  if (keyval == 0) return;
  unsigned mods = 0;
  if (accelerator->modifiers & kControl) mods |= GDK_CONTROL_MASK;
  if (accelerator->modifiers & kShift) mods |= GDK_SHIFT_MASK;
  if (accelerator->modifiers & kAlt) mods |= GDK_MOD1_MASK;
  if (accelerator->modifiers & kSuper) mods |= GDK_SUPER_MASK;
  // GTK_ACCEL_VISIBLE shows this chord beside the item's label.
  gtk_widget_add_accelerator(item, "activate", group, keyval, static_cast<GdkModifierType>(mods),
                             GTK_ACCEL_VISIBLE);
  // With Shift held the key arrives as its shifted symbol (Control+Shift+/
  // comes as Control+Shift+?): accept that one too.
  if ((mods & GDK_SHIFT_MASK) && accelerator->key.size() == 1) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // The first keymap entry for the keyval decides which physical key and group are translated
    // with Shift.
    if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0) {
      guint shifted = 0;
      if (gdk_keymap_translate_keyboard_state(keymap, keys[0].keycode, GDK_SHIFT_MASK, keys[0].group, &shifted,
                                              nullptr, nullptr, nullptr) &&
          shifted != keyval && shifted != 0) {
        // The extra chord is added without the visible flag, so the label still shows the
        // unshifted form, Control+Shift+/ rather than Control+Shift+?.
        gtk_widget_add_accelerator(item, "activate", group, shifted, static_cast<GdkModifierType>(mods),
                                   GtkAccelFlags(0));
      }
    }
    // keys is freed on every path through this block, including when the lookup found nothing.
    g_free(keys);
  }
}

// Builds a pixbuf from an Icon, and encoded PNG bytes take priority over raw pixels. Raw RGBA must
// be exactly width*height*4 bytes with rows of width*4; a 16x16 icon needs 1024 bytes. On failure
// it returns null and, when error is given, a reason. The caller owns the returned reference.
GdkPixbuf* pixbuf_of(const Icon& icon, std::string* error) {
  if (!icon.png.empty()) {
    // The stream reads icon.png in place without a destroy function, so the bytes must stay alive
    // only until decoding ends, just below.
    GInputStream* stream = g_memory_input_stream_new_from_data(icon.png.data(), icon.png.size(), nullptr);
    GError* failure = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &failure);
    g_object_unref(stream);
    if (pixbuf == nullptr) {
      if (error) *error = std::string("The picture cannot be decoded: ") + (failure ? failure->message : "?");
      if (failure) g_error_free(failure);
    }
    return pixbuf;
  }
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4) {
    if (error) *error = "The picture's pixels do not match its size.";
    return nullptr;
  }
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so
  // dropping this one afterwards leaves the pixels in place.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Tells whether the view currently shows one of the app's own pages; page_call receives this with
// each message.
bool local_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_page_uri(uri);
}

// Keeps what a window refused, for the desktop tests: the latest few.
void note_refused(WindowRecord& record, const char* uri) {
  // At most 64 entries are kept, oldest dropped first: the 65th refusal pushes out the first.
  constexpr std::size_t kKept = 64;
  if (record.refused.size() >= kKept) record.refused.erase(record.refused.begin());
  // A null address is kept as an empty string, so the list still records that a refusal happened,
  // in order.
  record.refused.emplace_back(uri != nullptr ? uri : "");
}

// decide-policy handler. Returning FALSE leaves WebKit's default decision in place; returning TRUE
// follows an explicit ignore.
gboolean refuse_foreign_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  // Response decisions concern what an allowed load returned, not where it goes, so they pass
  // unchanged.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation action to one of our pages passes; a new-window action is refused even when
  // it targets our own page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_page_uri(uri)) return FALSE;
  note_refused(*static_cast<WindowRecord*>(data), uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// create handler: returning null makes WebKit open no window, and the address is only noted.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  note_refused(*static_cast<WindowRecord*>(data), webkit_uri_request_get_uri(request));
  return nullptr;
}

// Only our own pages load in a window, and a page opens no window. The
// script message handler is there in every frame of the view, and WebKitGTK
// does not say which frame posted; so no frame may hold anything but one of
// our pages: every navigation (the window's own, a frame's, a new window's)
// to an address that is not one of ours is refused. WebKitGTK 2.50 asks the
// policy for every frame, data:, about:blank and about:srcdoc ones included
// (measured); window.open asks "create" alone. It asks for neither the empty
// document a frame starts with nor a javascript: address: those share the
// page's origin and hold only what the page's own script puts there.
void keep_to_our_pages(WindowRecord& record) {
  // The record stays valid for these handlers because forget defers freeing it until after the
  // view's destruction.
  g_signal_connect(record.view, "decide-policy", G_CALLBACK(refuse_foreign_navigation), &record);
  g_signal_connect(record.view, "create", G_CALLBACK(refuse_new_window), &record);
}

// The window's outline on the X server, set straight through the Shape
// extension; none lifts it. GDK is not told: given the outline through
// gtk_widget_shape_combine_region, GDK clipped its drawing of the page as if
// upside down (under openbox on Xvfb the top rows of the outline stayed black).
void set_shape(GtkWidget* top, const cairo_region_t* region) {
  // Only a realized X11 window can be shaped; before realization, or under another GDK backend,
  // nothing happens.
  GdkWindow* window = gtk_widget_get_window(top);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  if (region == nullptr) {
    // A None mask removes the bounding shape, which gives the window back its full rectangle.
    XShapeCombineMask(display, GDK_WINDOW_XID(window), ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  std::vector<XRectangle> rectangles;
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    // X rectangles have 16-bit fields, so cairo's int coordinates and sizes are narrowed here.
    rectangles.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                                    static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
  }
  XShapeCombineRectangles(display, GDK_WINDOW_XID(window), ShapeBounding, 0, 0, rectangles.data(),
                          static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
}

// Completes the snapshot: the region of drawn pixels becomes the window's shape. Compositing is
// checked again because it may have started while the snapshot was taken. A failed snapshot leaves
// the shape unchanged.
void cut_to_page_done(GObject* source, GAsyncResult* result, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* failure = nullptr;
  cairo_surface_t* snapshot = webkit_web_view_get_snapshot_finish(view, result, &failure);
  if (snapshot == nullptr) {
    if (failure != nullptr) g_error_free(failure);
    return;  // kept as it was; the next show tries again
  }
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top) && !gdk_screen_is_composited(gtk_widget_get_screen(top))) {
    // The snapshot has the screen's pixels (twice the logical size at a
    // scale of 2, as measured under GDK_SCALE=2), which is what X counts.
    cairo_region_t* region = gdk_cairo_region_create_from_surface(snapshot);
    const int scale = gtk_widget_get_scale_factor(top);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &x, &y);
    // The region is shifted by the view's offset in the toplevel, in device pixels: a menu bar 24
    // logical pixels high at scale 2 moves it down 48.
    cairo_region_translate(region, x * scale, y * scale);
    set_shape(top, region);
    cairo_region_destroy(region);
  }
  cairo_surface_destroy(snapshot);
}

// Without a compositing manager the X server ignores the alpha channel: a
// see-through window shows black wherever its page draws nothing. There the
// window is cut to what the page draws (the pixels at least half opaque in a
// snapshot of the page), so the desktop shows around it; a soft shadow is
// lost. With a compositor the cut is lifted and the page blends as drawn.
void cut_to_page(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // A view that is not yet inside a toplevel window has nothing to shape.
  if (!GTK_IS_WINDOW(top)) return;
  if (gdk_screen_is_composited(gtk_widget_get_screen(top))) {
    set_shape(top, nullptr);
    return;
  }
  // The snapshot uses a transparent background, so parts the page leaves empty keep alpha 0 and
  // fall outside the shape; the result arrives in cut_to_page_done.
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               nullptr, cut_to_page_done, nullptr);
}

// Connected swapped, so the view arrives first; it redoes the cut, or lifts it, whenever
// compositing starts or stops.
void composited_changed(WebKitWebView* view, GdkScreen*) { cut_to_page(view); }

// GTK keeps the place of a hidden window for its next show; the X window
// goes there at once too, so that the server tells where it will appear.
void move_hidden_now(GtkWindow* window, int x, int y) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // Only an unmapped window is moved directly; a mapped one is left to gtk_window_move and the
  // window manager.
  if (native != nullptr && !gtk_widget_get_mapped(GTK_WIDGET(window))) gdk_window_move(native, x, y);
}

// The key listener, the paste and the overlay's outline speak X11: GTK keeps
// to its X11 backend, also in a session that offers Wayland.
util::Result<void> open_x11_display() {
  // This must come before gtk_init_check, which otherwise could pick Wayland.
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr)) return {};
  const char* name = g_getenv("DISPLAY");
  // gtk_init_check reports only failure, so DISPLAY is read to tell an unset display from one that
  // cannot be opened.
  if (name == nullptr || *name == '\0') return gtk_err("it needs an X11 display, and DISPLAY is not set");
  return gtk_err(std::string("it needs an X11 display, and the display ") + name + " cannot be opened");
}

}  // namespace

// GLib signal handlers; friends of the shell.
struct GtkShell::Callbacks {
  // Runs the queued main-thread tasks. Removing the source means each wake_main adds a new
  // one-shot idle callback.
  static gboolean drain(gpointer data) {
    static_cast<GtkShell*>(data)->drain_main_queue();
    return G_SOURCE_REMOVE;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // Answers one page-scheme request from the shell's assets. Any status other than 200 becomes
    // plain text, and a 404 gets a fixed body instead of whatever serve_page returned.
    PageResponse response = serve_page(shell->context().assets, webkit_uri_scheme_request_get_uri(request));
    if (response.status != 200) {
      response.mime = "text/plain";
      response.body = response.status == 404 ? "Not found" : response.body;
    }
    // The body moves to the heap and is handed to GBytes without a copy; the free function deletes
    // the string once nothing reads the stream any more.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // Status texts cover only 200 and 404; any other status is reported as Internal Server Error.
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                          response.status == 200   ? "OK"
                                          : response.status == 404 ? "Not Found"
                                                                   : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(reply, response.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_set_content_type(headers, response.mime.c_str(), nullptr);
    // The manifest's Content-Security-Policy goes only on successful pages, not on error texts.
    if (const auto& csp = shell->context().manifest.content_security_policy; csp && response.status == 200) {
      soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, reply);
    // The request holds its own references after finishing, so the local ones are dropped here.
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Script message with reply. A message that is not a string is passed on as empty text.
  // Returning TRUE tells WebKit that the reply comes later, from page_call's callback.
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    // The reply and the script context stay alive until the answer.
    auto held = std::shared_ptr<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply),
                                                          webkit_script_message_reply_unref);
    // The JS context is kept so that the answer string can be made in it after this handler has
    // returned.
    auto context = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                               [](JSCContext* c) { g_object_unref(c); });
    record->shell->page_call(record->label, local_page(record->view), text,
                             [held, context](bool ok, std::string answer) {
                               // A successful answer returns as a string value; a failure becomes
                               // an error message, which rejects the page's promise.
                               if (ok) {
                                 JSCValue* result = jsc_value_new_string(context.get(), answer.c_str());
                                 webkit_script_message_reply_return_value(held.get(), result);
                                 g_object_unref(result);
                               } else {
                                 webkit_script_message_reply_return_error_message(held.get(), answer.c_str());
                               }
                             });
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    // On commit, not finish: the shell hears of the new page as soon as its document replaces the
    // old one.
    if (event == WEBKIT_LOAD_COMMITTED) record->shell->page_loaded(record->label);
    // A transparent window is reshaped when its page has finished loading, since only then is the
    // drawing known.
    if (event == WEBKIT_LOAD_FINISHED && record->spec.transparent) cut_to_page(record->view);
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    // TRUE stops GTK from destroying the window, so close_requested decides whether a close goes
    // ahead.
    return record->shell->close_requested(record->label) ? TRUE : FALSE;
  }

  static void destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    GtkShell* shell = record->shell;
    // The label is copied because forget schedules this very record for deletion.
    const std::string label = record->label;
    // Clearing window makes find skip this record for the rest of the teardown.
    record->window = nullptr;
    shell->forget(label);
    shell->window_destroyed(label);
  }

  static gboolean map_event(GtkWidget*, GdkEvent*, gpointer data) {
    // A window manager may drop these on a quick hide and show: set them
    // again each time the window is mapped.
    // GTK's own skip-taskbar and skip-pager setters do nothing when the value
    // is unchanged, so the request goes to the GDK window itself.
    auto* record = static_cast<WindowRecord*>(data);
    gtk_window_set_keep_above(record->window, record->above);
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(record->window))) {
      gdk_window_set_skip_taskbar_hint(native, record->spec.skip_taskbar);
      gdk_window_set_skip_pager_hint(native, record->spec.skip_taskbar);
    }
    // Each map may come with a changed page, so the cut is redone.
    if (record->spec.transparent) cut_to_page(record->view);
    return FALSE;
  }

  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->shell->window_focus_changed(record->label, true);
    return FALSE;
  }

  static gboolean focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->shell->window_focus_changed(record->label, false);
    return FALSE;
  }

  static gboolean state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    // Tracked so that the Fullscreen menu item knows which way to toggle.
    record->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static void item_activated(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<ItemTarget*>(data);
    target->shell->menu_clicked(target->id);
  }

  static void standard_activated(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<StandardTarget*>(data);
    // The window is looked up by label at click time; if it is gone, find gives null and only Quit
    // and About still act.
    target->shell->run_standard_item(target->shell->find(target->label), target->item);
  }

  // Builds a GtkMenu from entries, recursing through entry_widget for submenus. label names the
  // window the menu belongs to, and is empty for the tray.
  static GtkWidget* menu_widget(GtkShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accel,
                                const std::string& label) {
    GtkWidget* menu = gtk_menu_new();
    if (accel != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const MenuEntry& entry : entries) {
      GtkWidget* widget = entry_widget(shell, entry, accel, label);
      if (widget != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
  }

  static GtkWidget* entry_widget(GtkShell* shell, const MenuEntry& entry, GtkAccelGroup* accel,
                                 const std::string& label) {
    if (const MenuItem* item = entry.item()) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item->text.c_str());
      gtk_widget_set_sensitive(widget, item->enabled);
      // The heap ItemTarget lives exactly as long as the handler; free_item_target deletes it
      // along with the widget.
      g_signal_connect_data(widget, "activate", G_CALLBACK(item_activated), new ItemTarget{shell, item->id},
                            free_item_target, GConnectFlags(0));
      add_accelerator(widget, accel, item->accelerator);
      return widget;
    }
    if (const Submenu* submenu = entry.submenu()) {
      GtkWidget* widget = gtk_menu_item_new_with_label(submenu->text.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu_widget(shell, submenu->entries, accel, label));
      // A help submenu's item carries a data tag; only this file's code sets it.
      if (submenu->help_menu) g_object_set_data(G_OBJECT(widget), "qv-help-menu", GINT_TO_POINTER(1));
      return widget;
    }
    // Anything that is neither item nor submenu is taken as a StandardItem.
    const StandardItem standard = std::get<StandardItem>(entry.value);
    if (standard == StandardItem::Separator) return gtk_separator_menu_item_new();
    // Standard item labels are made with the package name.
    const std::string text = standard_item_text(standard, shell->context().package.name);
    GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
    g_signal_connect_data(widget, "activate", G_CALLBACK(standard_activated),
                          new StandardTarget{shell, label, standard}, free_standard_target, GConnectFlags(0));
    add_accelerator(widget, accel, standard_item_accelerator(standard));
    return widget;
  }
};

GtkShell::GtkShell() = default;

// Removes the tray icon folder if run did not get that far; errors are ignored.
GtkShell::~GtkShell() {
  std::error_code ignored;
  if (!tray_dir_.empty()) std::filesystem::remove_all(tray_dir_, ignored);
}

bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Sees signals both pending and already taken, from the main thread (end_signals.h).
bool GtkShell::end_signal_arrived() { return EndSignals::arrived(); }

util::Result<std::shared_ptr<GtkShell>> build(Builder builder, AppContext context) {
  // Made through shared_ptr so that shared_from_this works later, as native_add_tray needs.
  auto shell = std::shared_ptr<GtkShell>(new GtkShell());
  // A failed init is returned as an error, and the half-built shell goes with its pointer.
  if (auto ready = shell->init(std::move(builder), std::move(context)); !ready) return util::err(ready.error());
  return shell;
}

util::Result<void> GtkShell::init(Builder builder, AppContext context) {
  // The thread that builds the shell becomes the main thread that is_main_thread checks against.
  main_thread_ = std::this_thread::get_id();
  // The display must be open before any icon or widget below is made.
  if (auto opened = open_x11_display(); !opened) return opened;
  configure(std::move(builder), std::move(context));

  g_set_prgname(this->context().package.package_name.c_str());
  g_set_application_name(this->context().package.name.c_str());
  if (this->context().default_window_icon) {
    std::string error;
    GdkPixbuf* icon = pixbuf_of(*this->context().default_window_icon, &error);
    if (icon == nullptr) return gtk_err("The default window icon is unusable: " + error);
    // The default icon applies to every window; GTK keeps its own reference, so the local one is
    // dropped.
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  WebKitWebContext* web = webkit_web_context_new();
  web_context_ = web;
  const std::string scheme(kPageScheme);
  // Every view loads its pages through this handler, with the shell as user data, so the shell
  // must outlive the web context.
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), Callbacks::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Marking the scheme secure and CORS-enabled lets its pages count as a secure context and fetch
  // from one another.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // What a desktop session sends at logout, a terminal's Control+C and its
  // closing end the application through its own exit, not at once. One that
  // the launcher ignores (nohup, a script's background job) stays ignored.
  end_signals_ = std::make_unique<EndSignals>([this] { end_requested(); });
  return {};
}

// A record whose window was destroyed, but which has not been freed yet, counts as absent.
WindowRecord* GtkShell::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->window == nullptr ? nullptr : it->second.get();
}

void GtkShell::forget(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The record is still the user data of signals being torn down: free it
  // from the loop, after the destruction has finished.
  WindowRecord* record = it->second.release();
  windows_.erase(it);
  g_idle_add(
      [](gpointer data) {
        delete static_cast<WindowRecord*>(data);
        return G_SOURCE_REMOVE;
      },
      record);
}

// --- the main loop ----------------------------------------------------------

void GtkShell::wake_main() { g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::drain, this, nullptr); }

void GtkShell::start_timer(std::chrono::milliseconds delay, Task task) { add_timer(delay, std::move(task)); }

int GtkShell::run(RunCallback callback) {
  // A start-up failure goes to start_up_failed, whose value becomes the exit status.
  if (auto started = start_up(std::move(callback)); !started) return start_up_failed(started.error());
  // A quit during start-up sets quit_, and the loop is then skipped.
  if (!quit_) {
    in_loop_ = true;
    gtk_main();
    in_loop_ = false;
  }
  // After the loop, the windows close and ready events are dispatched until none are left, so
  // destroy handlers and the deferred record deletions run before the process ends or restarts.
  close_all_windows();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::error_code ignored;
  // The tray folder is removed here as well, because the destructor does not run across execv.
  if (!tray_dir_.empty()) std::filesystem::remove_all(tray_dir_, ignored);
  if (restart_requested()) {
    // Start again with the arguments this process was given.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // cmdline is NUL-separated with a trailing NUL: "app\0--x\0" gives app and --x, and the
    // trailing NUL adds no empty argument.
    for (size_t start = 0; start < line.size();) {
      const size_t end = line.find('\0', start);
      args.push_back(line.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Buffered output is flushed first, since execv discards it.
    std::fflush(nullptr);
    // before_restart_ runs last, just before the process image is replaced.
    if (before_restart_) before_restart_();
    execv("/proc/self/exe", argv.data());
    // execv returns only on failure; the exit status is then 101.
    std::perror("restarting failed");
    return 101;
  }
  return status_;
}

// Stores the exit status and leaves the loop if it runs; called before run, quit_ makes run skip
// gtk_main altogether.
void GtkShell::native_quit(int status) {
  status_ = status;
  quit_ = true;
  if (in_loop_) gtk_main_quit();
}

// --- windows ----------------------------------------------------------------

util::Result<void> GtkShell::native_create_window(const WindowSpec& spec) {
  // Labels are unique among live windows; a destroyed window's label may be reused at once.
  if (find(spec.label) != nullptr) return gtk_err("A window labelled " + spec.label + " already exists.");
  auto record = std::make_unique<WindowRecord>();
  record->label = spec.label;
  record->spec = spec;
  record->shell = this;
  record->above = spec.always_on_top;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = GTK_WINDOW(window);
  gtk_window_set_title(record->window, spec.title.c_str());
  // The default size is the whole window's; the view's size request below keeps the page's size
  // once a menu bar is added.
  gtk_window_set_default_size(record->window, static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(record->window, spec.resizable);
  gtk_window_set_decorated(record->window, spec.decorations);
  gtk_window_set_focus_on_map(record->window, spec.focus);
  gtk_window_set_accept_focus(record->window, spec.focusable);
  gtk_window_set_keep_above(record->window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(record->window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(record->window, spec.skip_taskbar);
  // An RGBA visual, when the screen offers one, gives the window an alpha channel; app-paintable
  // stops GTK from painting an opaque background over it.
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  record->content = webkit_user_content_manager_new();
  const std::string handler(kMessageHandler);
  // The detailed signal name ties the handler to messages for this one handler name.
  g_signal_connect(record->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(Callbacks::message), record.get());
  // Registering with reply lets the page await an answer to each message.
  webkit_user_content_manager_register_script_message_handler_with_reply(record->content, handler.c_str(), nullptr);
  if (context().manifest.global_page_api) {
    for (const std::string& source : context().page_api_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(record->content, script);
      webkit_user_script_unref(script);
    }
  }
  // All views share one web context, and with it the page scheme handler.
  record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", record->content, nullptr));
  // The view keeps its own reference to the content manager, so record->content stays valid only
  // as long as the view.
  g_object_unref(record->content);
  redraw_whole_view_after_partial_draws(record->view);
  if (spec.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    // A clear page background lets the RGBA visual show through wherever the page draws nothing.
    webkit_web_view_set_background_color(record->view, &clear);
  }
  keep_to_our_pages(*record);
  g_signal_connect(record->view, "load-changed", G_CALLBACK(Callbacks::load_changed), record.get());
  if (spec.transparent) {
    // g_signal_connect_object disconnects the handler when the view is finalized, so the screen
    // never calls back into a dead view.
    g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(composited_changed),
                            record->view, G_CONNECT_SWAPPED);
  }

  record->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), record->box);
  // Packed at the end, so a menu bar packed at the start comes above the view.
  gtk_box_pack_end(GTK_BOX(record->box), GTK_WIDGET(record->view), TRUE, TRUE, 0);
  // Sizes are the page's: a menu bar comes on top of them.
  if (!spec.resizable) {
    // A fixed window pins the view at the page size, and the window grows around it for a menu
    // bar.
    gtk_widget_set_size_request(GTK_WIDGET(record->view), static_cast<int>(spec.width),
                                static_cast<int>(spec.height));
  } else if (spec.min_width || spec.min_height) {
    // -1 leaves the dimension that has no minimum unconstrained.
    gtk_widget_set_size_request(GTK_WIDGET(record->view), static_cast<int>(spec.min_width.value_or(-1)),
                                static_cast<int>(spec.min_height.value_or(-1)));
  }

  g_signal_connect(window, "delete-event", G_CALLBACK(Callbacks::delete_event), record.get());
  g_signal_connect(window, "destroy", G_CALLBACK(Callbacks::destroy), record.get());
  g_signal_connect(window, "map-event", G_CALLBACK(Callbacks::map_event), record.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(Callbacks::focus_in), record.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(Callbacks::focus_out), record.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(Callbacks::state_event), record.get());

  // The reference is taken before the move; the record is heap-allocated, so its address survives
  // the move into the map.
  WindowRecord& made = *record;
  windows_[spec.label] = std::move(record);
  // Only decorated windows get the application menu bar, built now if a menu is already set.
  if (spec.decorations && app_menu_) attach_menu_bar(made);
  webkit_web_view_load_uri(made.view, page_uri(spec.page).c_str());
  gtk_widget_show_all(made.box);
  if (spec.visible) {
    gtk_widget_show(window);
    // present also raises and focuses, so it runs only when the spec asks for focus.
    if (spec.focus) gtk_window_present(made.window);
  } else {
    // A hidden window is realized so that it has an X window, then handed to PageWarmUp to be
    // painted once off the screen.
    gtk_widget_realize(window);
    made.warm_up = std::make_unique<PageWarmUp>(made.window, made.view);
  }
  return {};
}

util::Result<void> GtkShell::native_window_op(const std::string& label, WindowOp op) {
  WindowRecord* record = find(label);
  if (record == nullptr) return gtk_err("No window labelled " + label + ".");
  // Any operation but Focus ends the warm-up first, so the window then behaves as an ordinary one.
  if (record->warm_up && op != WindowOp::Focus) record->warm_up->finish();
  switch (op) {
    case WindowOp::Show:
      gtk_widget_show(GTK_WIDGET(record->window));
      // Shown again for a new state of its page (the overlay is): the page's
      // outline may have changed.
      if (record->spec.transparent) cut_to_page(record->view);
      break;
    case WindowOp::Hide:
      gtk_widget_hide(GTK_WIDGET(record->window));
      break;
    case WindowOp::Focus:
      gtk_window_present(record->window);
      break;
    case WindowOp::Close:
      // Close goes through delete-event, where close_requested may refuse; Destroy skips that and
      // runs the destroy handler, which forgets the record.
      gtk_window_close(record->window);
      break;
    case WindowOp::Destroy:
      gtk_widget_destroy(GTK_WIDGET(record->window));
      break;
  }
  return {};
}

util::Result<void> GtkShell::native_set_position(const std::string& label, PhysicalPosition position) {
  WindowRecord* record = find(label);
  if (record == nullptr) return gtk_err("No window labelled " + label + ".");
  // Positions arrive in physical pixels and GTK takes logical ones: at scale 2, (400, 300) becomes
  // (200, 150). A scale reported below 1 is treated as 1.
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(record->window)));
  // While the window warms up, keep_position may take the place itself, and then no move happens
  // here.
  if (record->warm_up && record->warm_up->keep_position(position.x / scale, position.y / scale)) return {};
  gtk_window_move(record->window, position.x / scale, position.y / scale);
  move_hidden_now(record->window, position.x / scale, position.y / scale);
  return {};
}

util::Result<void> GtkShell::native_set_always_on_top(const std::string& label, bool on_top) {
  WindowRecord* record = find(label);
  if (record == nullptr) return gtk_err("No window labelled " + label + ".");
  record->above = on_top;
  gtk_window_set_keep_above(record->window, on_top);
  return {};
}

util::Result<bool> GtkShell::native_is_visible(const std::string& label) {
  WindowRecord* record = find(label);
  if (record == nullptr) return gtk_err("No window labelled " + label + ".");
  // A warming window counts as hidden even though GTK shows it.
  return gtk_widget_get_visible(GTK_WIDGET(record->window)) && !record->warming();
}

util::Result<std::optional<Monitor>> GtkShell::native_primary_monitor(const std::string& label) {
  WindowRecord* record = find(label);
  if (record == nullptr) return gtk_err("No window labelled " + label + ".");
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(record->window));
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // Having no primary monitor is a valid answer, not an error.
  if (primary == nullptr) return std::optional<Monitor>();
  GdkRectangle area{};
  gdk_monitor_get_geometry(primary, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(primary));
  // GDK reports geometry in logical pixels; multiplying by the scale gives physical ones, so
  // 1920x1080 at scale 2 is reported as 3840x2160.
  return std::optional<Monitor>(Monitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                                        static_cast<std::uint32_t>(area.height * scale), double(scale)});
}

void GtkShell::native_eval(const std::string& label, const std::string& script) {
  WindowRecord* record = find(label);
  if (record == nullptr) return;
  // No result or error is collected; an unknown label does nothing at all.
  webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Collects a window's state for the desktop tests: the page's size and screen origin, visibility,
// window flags, the visual, the addresses refused, and the _NET_WM_STATE atoms the window manager
// set.
util::Result<GtkShell::WindowFacts> GtkShell::window_facts(const std::string& label) {
  WindowRecord* record = find(label);
  if (record == nullptr) return gtk_err("No window labelled " + label + ".");
  WindowFacts facts;
  GtkWidget* widget = GTK_WIDGET(record->window);
  // Width and height are the view's, so a menu bar is not counted.
  facts.width = gtk_widget_get_allocated_width(GTK_WIDGET(record->view));
  facts.height = gtk_widget_get_allocated_height(GTK_WIDGET(record->view));
  facts.scale = gtk_widget_get_scale_factor(widget);
  facts.visible = gtk_widget_get_visible(widget) && !record->warming();
  facts.painted_while_hidden = record->warm_up && record->warm_up->painted();
  facts.decorated = gtk_window_get_decorated(record->window);
  facts.resizable = gtk_window_get_resizable(record->window);
  facts.rgba_visual = gtk_widget_get_visual(widget) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
  GdkRGBA background{};
  webkit_web_view_get_background_color(record->view, &background);
  // A fully transparent page background marks a see-through page.
  facts.transparent_page = background.alpha == 0;
  facts.focus_on_map = gtk_window_get_focus_on_map(record->window);
  facts.accept_focus = gtk_window_get_accept_focus(record->window);
  facts.has_menu_bar = record->menu_bar != nullptr;
  if (const char* uri = webkit_web_view_get_uri(record->view)) facts.uri = uri;
  facts.refused = record->refused;
  if (GdkWindow* native = gtk_widget_get_window(widget); native != nullptr) {
    int x = 0;
    int y = 0;
    int dx = 0;
    int dy = 0;
    gdk_window_get_origin(native, &x, &y);
    gtk_widget_translate_coordinates(GTK_WIDGET(record->view), widget, 0, 0, &dx, &dy);
    // The page's screen origin is the window's origin plus the view's offset inside it.
    facts.page_x = x + dx;
    facts.page_y = y + dy;
  }
  if (GdkWindow* native = gtk_widget_get_window(widget); native != nullptr && GDK_IS_X11_WINDOW(native)) {
    facts.xid = GDK_WINDOW_XID(native);
    GdkAtom type = nullptr;
    int format = 0;
    int length = 0;
    guchar* data = nullptr;
    if (gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"),
                         0, 1024, FALSE, &type, &format, &length, &data)) {
      auto* atoms = reinterpret_cast<GdkAtom*>(data);
      // length is in bytes and GDK hands back GdkAtom values, so the count is length divided by
      // their size.
      for (size_t i = 0; i < length / sizeof(GdkAtom); ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        facts.wm_state.emplace_back(name);
        g_free(name);
      }
      g_free(data);
    }
  }
  return facts;
}

// Runs body as an async JavaScript function in the page, and gives done the result as JSON text,
// "null" for undefined, or an error. A missing window reports its error at once.
void GtkShell::evaluate(const std::string& label, const std::string& body,
                        std::function<void(util::Result<std::string>)> done) {
  WindowRecord* record = find(label);
  if (record == nullptr) {
    done(gtk_err("No window labelled " + label + "."));
    return;
  }
  using Done = std::function<void(util::Result<std::string>)>;
  webkit_web_view_call_async_javascript_function(
      record->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback owns the heap copy of done from here on and frees it on return.
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* failure = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure);
        if (value == nullptr) {
          (*done)(gtk_err(failure != nullptr ? failure->message : "The script failed."));
          if (failure != nullptr) g_error_free(failure);
          return;
        }
        std::string text = "null";
        if (!jsc_value_is_undefined(value)) {
          // If no JSON text comes back, the result stays "null".
          if (char* json = jsc_value_to_json(value, 0)) {
            text = json;
            g_free(json);
          }
        }
        g_object_unref(value);
        (*done)(std::move(text));
      },
      new Done(std::move(done)));
}

util::Result<void> GtkShell::resize_window(const std::string& label, int width, int height) {
  WindowRecord* record = find(label);
  if (record == nullptr) return gtk_err("No window labelled " + label + ".");
  // Sizes here are the whole window's, menu bar included.
  gtk_window_resize(record->window, width, height);
  return {};
}

// --- menus and the tray -----------------------------------------------------

void GtkShell::attach_menu_bar(WindowRecord& record) {
  const bool first = record.menu_bar == nullptr;
  // Destroying the old bar also frees its items' targets through their closure notifiers.
  if (!first) gtk_widget_destroy(record.menu_bar);
  if (record.accel != nullptr) {
    gtk_window_remove_accel_group(record.window, record.accel);
    g_object_unref(record.accel);
  }
  record.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(record.window, record.accel);
  record.menu_bar = gtk_menu_bar_new();
  for (const MenuEntry& entry : app_menu_->entries) {
    // The window's label goes into each standard item, so the item acts on this window.
    GtkWidget* widget = Callbacks::entry_widget(this, entry, record.accel, record.label);
    if (widget != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(record.menu_bar), widget);
  }
  // Packed at the start, above the view that was packed at the end.
  gtk_box_pack_start(GTK_BOX(record.box), record.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(record.menu_bar);
  // Only the first bar grows the window; a rebuild keeps the size grown then.
  if (first) {
    // The window grows by the bar so that the page keeps its size.
    int bar = 0;
    gtk_widget_get_preferred_height(record.menu_bar, nullptr, &bar);
    int width = 0;
    int height = 0;
    gtk_window_get_size(record.window, &width, &height);
    // A 400x300 window with a 28-pixel bar becomes 400x328, so the view keeps 400x300.
    gtk_window_resize(record.window, width, height + bar);
  }
}

util::Result<void> GtkShell::native_set_app_menu(const Menu& menu) {
  // Every decorated window shows the application menu as its menu bar; the
  // undecorated overlay has none.
  app_menu_ = menu;
  for (auto& [label, record] : windows_) {
    // Records of destroyed windows still in the map are skipped.
    if (record->window != nullptr && record->spec.decorations) attach_menu_bar(*record);
  }
  return {};
}

void GtkShell::run_standard_item(WindowRecord* record, StandardItem item) {
  // Quit and About need no window; the other items act on the record's window and do nothing
  // without one.
  switch (item) {
    case StandardItem::Quit:
      (void)exit(0);
      return;
    case StandardItem::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), context().package.name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), context().package.version.text().c_str());
      gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), context().package.description.c_str());
      // Made transient for the window so that the dialog stays above it.
      if (record != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), record->window);
      // The dialog is destroyed on any response, its close button included.
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(about);
      return;
    }
    default:
      break;
  }
  if (record == nullptr) return;
  static const std::map<StandardItem, const char*> editing = {
      {StandardItem::Undo, WEBKIT_EDITING_COMMAND_UNDO},   {StandardItem::Redo, WEBKIT_EDITING_COMMAND_REDO},
      {StandardItem::Cut, WEBKIT_EDITING_COMMAND_CUT},     {StandardItem::Copy, WEBKIT_EDITING_COMMAND_COPY},
      {StandardItem::Paste, WEBKIT_EDITING_COMMAND_PASTE}, {StandardItem::SelectAll, WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  if (auto it = editing.find(item); it != editing.end()) {
    // Editing items are forwarded as WebKit editing commands to the view.
    webkit_web_view_execute_editing_command(record->view, it->second);
    return;
  }
  switch (item) {
    case StandardItem::CloseWindow:
      gtk_window_close(record->window);
      break;
    case StandardItem::Fullscreen:
      // The toggle follows the last state the window reported, not the last request.
      if (record->fullscreen) gtk_window_unfullscreen(record->window);
      else gtk_window_fullscreen(record->window);
      break;
    case StandardItem::Minimize:
      gtk_window_iconify(record->window);
      break;
    case StandardItem::Maximize:
      if (gtk_window_is_maximized(record->window)) gtk_window_unmaximize(record->window);
      else gtk_window_maximize(record->window);
      break;
    default:
      break;
  }
}

util::Result<void> GtkShell::native_add_tray(const TraySpec& spec) {
  std::string error;
  GdkPixbuf* pixbuf = pixbuf_of(spec.icon, &error);
  if (pixbuf == nullptr) return gtk_err(error);
  // Each tray icon gets a file name by count: tray-0, tray-1 and so on.
  const std::string name = "tray-" + std::to_string(indicators_.size());
  // The lambda borrows pixbuf, so it must run before the unref below.
  const auto save = [pixbuf](const std::filesystem::path& file) -> util::Result<void> {
    GError* failure = nullptr;
    if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", &failure, nullptr)) return {};
    std::string text = failure != nullptr ? failure->message : "?";
    g_clear_error(&failure);
    return util::err(text);
  };
  // The indicator takes its icon by name from a folder: a private one.
  util::Result<void> stored;
  // The first icon creates the private folder through make_tray_folder, which is given the file
  // name and save; later icons save into that folder.
  if (tray_dir_.empty()) {
    auto folder = make_tray_folder(tray_folder_places(), name + ".png", save);
    if (folder) tray_dir_ = *folder;
    else stored = util::err(folder.error());
  } else if (auto saved = save(tray_dir_ / (name + ".png")); !saved) {
    stored = util::err("The tray icon cannot be stored: " + saved.error());
  }
  g_object_unref(pixbuf);
  // A storage failure is logged, not returned, so start-up goes on without a tray icon.
  if (!stored) {
    // The main window is the way in, as on a desktop without a tray host.
    app_log(AppHandle(shared_from_this()), "tray: started without a tray icon: " + stored.error());
    return {};
  }
  const std::string file = (tray_dir_ / (name + ".png")).string();
  // The icon goes by its absolute path. Given an icon folder instead, the
  // library's own icon-theme lookup read out of bounds and crashed under
  // AddressSanitizer once the pages had loaded.
  AppIndicator* indicator =
      app_indicator_new(spec.id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return gtk_err("The tray icon cannot be created.");
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  // Tray menus have no accelerator group and an empty window label, so their standard items find
  // no window.
  GtkWidget* menu = Callbacks::menu_widget(this, spec.menu.entries, nullptr, "");
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Only an active indicator shows its icon.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicators_.push_back(indicator);
  return {};
}

}  // namespace platform::gtk
