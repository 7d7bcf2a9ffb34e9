// The shell on the Linux desktop: GTK 3 windows with WebKitGTK 4.1 pages,
// a menu bar in every decorated window, an Ayatana application indicator for
// the tray, and the GLib main loop on the main thread.
//
// Pages are served from the embedded page table through the custom scheme
// "quorraveline://localhost/"; calls and events travel as platform/bridge.h
// says (the page end is web/src/bridge).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace platform::gtk {

struct WindowRecord;
class EndSignals;

class GtkShell : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;

  // Runs the event loop on this thread (the one that built the shell) until
  // the application exits; returns the exit status. Ready comes first: the
  // windows of the table, the setup hook, then Ready to `callback`. A
  // start-up failure prints the reason on standard error and returns 101.
  // After a restart request the process is started again instead. SIGTERM,
  // SIGINT and SIGHUP, from the shell's build on, are end requests that the
  // loop takes, unless the process was started with them ignored.
  int run(RunCallback callback);
  // Runs right before a restart replaces the process image: what must live
  // on into the new image. Main thread.
  void before_restart(std::function<void()> hook) { before_restart_ = std::move(hook); }
  // Runs once when the application begins to end (Shell::begin_ending), not
  // on a restart. Main thread.
  void when_ending(std::function<void()> hook) { when_ending_ = std::move(hook); }
  // A termination signal has come, whether the loop has taken it or not.
  // Main thread.
  static bool end_signal_arrived();

  bool is_main_thread() const override;

  // What the desktop says of a window, for the desktop tests. Main thread.
  struct WindowFacts {
    int width = 0;  // inner size, logical
    int height = 0;
    int scale = 1;
    bool visible = false;
    bool painted_while_hidden = false;  // created hidden, its page painted before its first show
    bool decorated = false;
    bool resizable = false;
    bool rgba_visual = false;          // drawn over a see-through background
    bool transparent_page = false;     // the web view draws no background
    bool focus_on_map = false;
    bool accept_focus = false;
    bool has_menu_bar = false;
    std::vector<std::string> wm_state;  // _NET_WM_STATE as the window manager set it
    std::uint64_t xid = 0;
    int page_x = 0;  // where the page's top left corner is on the screen, logical
    int page_y = 0;
    std::string uri;
    std::vector<std::string> refused;  // addresses its page was kept from loading or opening
  };
  util::Result<WindowFacts> window_facts(const std::string& label);
  // Asks GTK to resize a window (logical size), as a user drag would.
  util::Result<void> resize_window(const std::string& label, int width, int height);
  // Runs `body` as the body of an async function in the page of a window and
  // hands what it returns (awaited), as JSON text, to `done`; "null" for
  // nothing, an error text when it throws or the window is gone. For the
  // desktop tests, which look at the pages through it. Main thread.
  void evaluate(const std::string& label, const std::string& body,
                std::function<void(util::Result<std::string>)> done);

 protected:
  friend util::Result<std::shared_ptr<GtkShell>> build(Builder builder, AppContext context);
  util::Result<void> init(Builder builder, AppContext context);

  void wake_main() override;
  void start_timer(std::chrono::milliseconds delay, Task task) override;
  util::Result<void> native_create_window(const WindowSpec& spec) override;
  util::Result<void> native_window_op(const std::string& label, WindowOp op) override;
  util::Result<void> native_set_position(const std::string& label, PhysicalPosition position) override;
  util::Result<void> native_set_always_on_top(const std::string& label, bool on_top) override;
  util::Result<bool> native_is_visible(const std::string& label) override;
  util::Result<std::optional<Monitor>> native_primary_monitor(const std::string& label) override;
  void native_eval(const std::string& label, const std::string& script) override;
  util::Result<void> native_set_app_menu(const Menu& menu) override;
  util::Result<void> native_add_tray(const TraySpec& spec) override;
  void native_quit(int status) override;
  void native_begin_ending() override {
    if (when_ending_) when_ending_();
  }

 private:
  struct Callbacks;
  friend struct Callbacks;
  WindowRecord* find(const std::string& label) const;
  void attach_menu_bar(WindowRecord& record);
  void run_standard_item(WindowRecord* record, StandardItem item);
  void forget(const std::string& label);

  std::thread::id main_thread_;
  void* web_context_ = nullptr;  // WebKitWebContext
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows_;
  std::optional<Menu> app_menu_;
  std::vector<void*> indicators_;  // AppIndicator
  std::unique_ptr<EndSignals> end_signals_;
  std::filesystem::path tray_dir_;
  std::function<void()> before_restart_;
  std::function<void()> when_ending_;
  bool in_loop_ = false;
  bool quit_ = false;
  int status_ = 0;
};

// Builds the shell: opens the display (an error when there is none),
// registers the page scheme and installs what the builder collected. Call it
// on the thread that will run the event loop.
util::Result<std::shared_ptr<GtkShell>> build(Builder builder, AppContext context);

}  // namespace platform::gtk
