// An in-memory shell for tests: a temporary data directory, a main thread of
// its own that runs posted tasks in order, windows that only record what was
// asked of them, and a record of every event sent to the pages.
//
// Timers run on virtual time: a timer fires as soon as the main thread has
// nothing queued, in the order of its due time, so a test that waits for
// 120 ms waits for nothing. `timer_delays()` tells what was asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace fakes {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for one scope, or unsets it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct SentEvent {
  std::string name;
  platform::Payload payload;
};

// What a fake window is.
struct FakeWindow {
  platform::WindowSpec spec;
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  std::optional<platform::PhysicalPosition> position;
};

class FakeShell : public platform::Shell {
 public:
  // Data directory inside a fresh temporary folder.
  FakeShell();
  // Data directory at a given path; none makes resolving it fail.
  explicit FakeShell(std::optional<std::filesystem::path> data_dir);
  ~FakeShell() override;

  // A shell set up as the application's: the builder's state, dispatcher,
  // listeners and setup hook, and the context's window table and grant.
  static std::shared_ptr<FakeShell> build(platform::Builder builder, platform::AppContext context);
  // Ready: creates the table's windows, runs the setup hook, then Ready.
  util::Result<void> start(platform::RunCallback callback = {});
  // As the desktop's event loop: start, then wait until the application has
  // ended and give its status; a start that fails gives 101 after the
  // shell's message on standard error.
  int run(platform::RunCallback callback = {});

  util::Result<std::filesystem::path> app_data_dir() override;
  util::Result<void> emit(std::string_view event, const platform::Payload& payload) override;
  bool is_main_thread() const override;

  // Waits until the main thread has run everything queued so far (and the
  // timers that became due); at most a few seconds.
  void flush() const;

  // Every event that reached the main thread, in order (waits for `flush`).
  std::vector<SentEvent> events() const;
  std::vector<SentEvent> events_named(std::string_view name) const;
  // The scripts evaluated in the page of one window.
  std::vector<std::string> page_scripts(std::string_view label) const;

  // The log lines written so far, without their time stamps.
  std::vector<std::string> log_messages() const;

  // Window requests, one line each ("create help", "show floating",
  // "position floating 830,978", "always_on_top floating true", "visible?
  // floating", ...), in the order they ran on the main thread.
  std::vector<std::string> window_ops() const;
  std::optional<FakeWindow> window_state(std::string_view label) const;
  // Scripting: a request line (without its arguments, "show floating") that
  // fails with the given text while it is in the map.
  void fail_window_op(std::string op, std::string text);

  // A page calls a command, from the test's thread; the reply or the
  // rejection text.
  util::Result<platform::Payload> invoke(std::string_view label, std::string_view command,
                                         platform::Payload args = platform::Payload::object());
  // The same with the raw message text the page posts.
  util::Result<platform::Payload> post_message(std::string_view label, std::string message);
  // A click on a menu item (either menu), and a close request as the close
  // button makes it (true when a listener kept the window).
  void click_menu(std::string_view id);
  bool request_close(std::string_view label);
  // The session asks the process to end, as a termination signal does.
  void request_end();

  std::optional<platform::Menu> app_menu() const;
  std::vector<platform::TraySpec> trays() const;
  std::vector<std::chrono::milliseconds> timer_delays() const;
  // The virtual time: when the timer that fired last was due.
  std::chrono::milliseconds now() const;
  // The status the event loop ended with, once it has.
  std::optional<int> exit_status() const;
  bool restarted() const;
  // How often the backend heard that the application begins to end; read at
  // once, without waiting for the main thread (which may be held up).
  int endings_begun() const { return endings_begun_.load(); }

  std::optional<std::filesystem::path> data_dir;
  bool fail_emit = false;
  // Scripted failures of installing the application menu and the tray.
  std::optional<std::string> fail_app_menu;
  std::optional<std::string> fail_tray;
  std::optional<platform::Monitor> monitor = platform::Monitor{0, 0, 1920, 1080, 1.0};

 protected:
  void deliver_event(std::string_view event, const platform::Payload& payload) override;
  void wake_main() override;
  void start_timer(std::chrono::milliseconds delay, platform::Task task) override;
  util::Result<void> native_create_window(const platform::WindowSpec& spec) override;
  util::Result<void> native_window_op(const std::string& label, WindowOp op) override;
  util::Result<void> native_set_position(const std::string& label, platform::PhysicalPosition position) override;
  util::Result<void> native_set_always_on_top(const std::string& label, bool on_top) override;
  util::Result<bool> native_is_visible(const std::string& label) override;
  util::Result<std::optional<platform::Monitor>> native_primary_monitor(const std::string& label) override;
  void native_eval(const std::string& label, const std::string& script) override;
  util::Result<void> native_set_app_menu(const platform::Menu& menu) override;
  util::Result<void> native_add_tray(const platform::TraySpec& spec) override;
  void native_quit(int status) override;
  void native_begin_ending() override { ++endings_begun_; }

 private:
  struct Loop;
  util::Result<void> record(const std::string& op, const std::string& label, const std::string& details = "");

  std::unique_ptr<TempDir> temp_;
  std::shared_ptr<Loop> loop_;
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
  std::map<std::string, std::vector<std::string>, std::less<>> scripts_;
  std::vector<std::string> window_ops_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::map<std::string, std::string> failing_;
  std::optional<platform::Menu> app_menu_;
  std::vector<platform::TraySpec> trays_;
  std::vector<std::chrono::milliseconds> timer_delays_;
  std::optional<int> exit_status_;
  std::condition_variable ended_;
  std::atomic<int> endings_begun_{0};
};

// A handle on a new FakeShell, and the shell itself.
struct FakeApp {
  FakeApp();
  explicit FakeApp(std::optional<std::filesystem::path> data_dir);
  std::shared_ptr<FakeShell> shell;
  platform::AppHandle app;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace fakes
