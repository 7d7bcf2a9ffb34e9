/*
 * Builds the real GTK shell with its clipboard, key input and accessibility services, a GTK text
 * window to paste into, and helpers that run commands and poll conditions. TextWindow keeps its
 * widgets and change callback in a heap Parts whose address the buffer's "changed" signal carries,
 * so the callback seen is whichever on_change set last. focus() gets the window's X id through
 * shell.call, activates it with xdotool, then polls focused() through the shell until it holds.
 */
#include "paste_desktop.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <thread>

#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/xtest_keys.h"

namespace paste_desktop {

std::shared_ptr<platform::gtk::GtkShell> build_shell(std::shared_ptr<platform::KeyInput> keys,
                                                     std::shared_ptr<platform::Clipboard> clipboard) {
  platform::Builder builder;
  // A null argument falls back to the GTK system clipboard; keys below fall back to XTest key
  // input the same way.
  builder.manage<platform::Clipboard>(clipboard ? std::move(clipboard)
                                                : std::make_shared<platform::gtk::SystemClipboard>());
  builder.manage<platform::KeyInput>(keys ? std::move(keys) : std::make_shared<platform::gtk::XTestKeyInput>());
  builder.manage<platform::Accessibility>(std::make_shared<platform::gtk::XTestAccessibility>());
  platform::AppContext context;
  context.manifest.product_name = "Quorraveline";
  context.package.name = "Quorraveline";
  auto shell = platform::gtk::build(std::move(builder), std::move(context));
  if (!shell) {
    std::fprintf(stderr, "error while building the shell: %s\n", shell.error().c_str());
    // A shell that cannot be built ends the whole process with status 101 rather than returning
    // null.
    std::exit(101);
  }
  return *shell;
}

struct TextWindow::Parts {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  std::function<void()> changed;
};

namespace {
void buffer_changed(GtkTextBuffer*, gpointer data) {
  // `data` is the Parts registered at connect time, not the TextWindow.
  auto* parts = static_cast<TextWindow::Parts*>(data);
  if (parts->changed) parts->changed();
}
}  // namespace

TextWindow::TextWindow() : parts_(std::make_unique<Parts>()) {
  parts_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(parts_->window), "Paste target");
  gtk_window_set_default_size(GTK_WINDOW(parts_->window), 640, 480);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  parts_->view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(parts_->view), GTK_WRAP_WORD_CHAR);
  gtk_container_add(GTK_CONTAINER(scroller), parts_->view);
  gtk_container_add(GTK_CONTAINER(parts_->window), scroller);
  // Parts lives on the heap, so its address stays valid even if the TextWindow object is moved.
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(parts_->view)), "changed", G_CALLBACK(buffer_changed),
                   parts_.get());
  gtk_widget_show_all(parts_->window);
  gtk_window_present(GTK_WINDOW(parts_->window));
  gtk_widget_grab_focus(parts_->view);
}

// The widgets are destroyed in the body, before parts_ is freed, so no "changed" signal can reach
// freed Parts.
TextWindow::~TextWindow() { gtk_widget_destroy(parts_->window); }

std::string TextWindow::text() const {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(parts_->view));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  // The returned buffer is owned by the caller, hence the copy and g_free.
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string out(text);
  g_free(text);
  return out;
}

void TextWindow::clear() { gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(parts_->view)), "", 0); }

// Valid only once the window is realized, which show_all in the constructor ensures.
std::uint64_t TextWindow::xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(parts_->window)); }

bool TextWindow::focused() const {
  return gtk_window_is_active(GTK_WINDOW(parts_->window)) && gtk_widget_has_focus(parts_->view);
}

void TextWindow::on_change(std::function<void()> callback) { parts_->changed = std::move(callback); }

std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> chunk;
  while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  // A non-zero exit status discards whatever output was read.
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The deadline is checked only after a failed check, so the condition always runs at least
    // once, even with a zero limit.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool focus(platform::gtk::GtkShell& shell, TextWindow& window) {
  auto xid = shell.call([&] { return window.xid(); });
  if (!xid) return false;
  (void)run_command("xdotool windowactivate --sync " + std::to_string(*xid) + " >/dev/null 2>&1");
  return eventually([&] {
    auto yes = shell.call([&] { return window.focused(); });
    // An empty answer from the shell counts as not focused, so polling goes on.
    return yes && *yes;
  });
}

}  // namespace paste_desktop
