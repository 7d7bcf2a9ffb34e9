// The seam between the application's logic and the desktop it runs on.
//
// Logic never talks to GTK, X11 or PulseAudio directly: it reaches the
// desktop through a `Shell`, held by an `AppHandle` that every thread can
// copy. The shell owns the main thread: windows by label with their pages,
// menus, the tray, events to the pages, the command dispatcher the pages call,
// and the serial executor that brings work from other threads to the main
// thread in the order it was queued.
//
// `Shell` holds everything that does not depend on the desktop (the thread
// rules, the command routing and its grant, the listeners, the start-up
// order); a backend (platform/linux, or the fakes of the tests) supplies the
// native operations below `protected`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_context.h"
#include "platform/main_queue.h"
#include "platform/menu.h"
#include "util/result.h"

namespace platform {

// Event payloads and command replies keep their keys in the order they were
// written, which is the order the pages are documented to receive them in.
using Payload = nlohmann::ordered_json;

class Shell;
class AppHandle;
class Window;

// The text of every request that can no longer reach the main thread.
inline constexpr std::string_view kLoopEnded = "The event loop has ended.";

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Monitor {
  std::int32_t x = 0;  // origin, physical pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;  // size, physical pixels
  std::uint32_t height = 0;
  double scale_factor = 1;
};

// A cheap, copyable reference to the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  Shell& shell() const { return *shell_; }
  const std::shared_ptr<Shell>& shared() const { return shell_; }

  template <class T>
  std::shared_ptr<T> state() const;

  util::Result<std::filesystem::path> app_data_dir() const;
  util::Result<void> emit(std::string_view event, const Payload& payload) const;
  std::optional<Window> window(std::string_view label) const;

 private:
  std::shared_ptr<Shell> shell_;
};

// Values of one type each, shared by every holder of the handle.
class StateMap {
 public:
  StateMap() = default;
  StateMap(StateMap&& other) noexcept;
  StateMap& operator=(StateMap&& other) noexcept;

  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_.emplace(std::type_index(typeid(T)), std::move(value));
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// Answers one command call exactly once, from any thread. A call that is
// dropped without an answer is rejected, so no page waits forever.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string text)>;
  Responder(std::string command, Deliver deliver);

  void resolve(const Payload& reply) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call of a command by a page.
class Invoke {
 public:
  Invoke(AppHandle app, std::string window, std::string command, Payload args, Responder responder);

  const AppHandle& app() const { return app_; }
  const std::string& window() const { return window_; }  // label of the calling window
  const std::string& command() const { return command_; }
  const Payload& args() const { return args_; }
  const Responder& responder() const { return responder_; }

  void resolve(const Payload& reply) const { responder_.resolve(reply); }
  void reject(std::string text) const { responder_.reject(std::move(text)); }

  // The text argument `key`; when it is missing or not a text the call is
  // rejected with the shell's argument text and none comes back.
  std::optional<std::string> string_arg(std::string_view key) const;

 private:
  AppHandle app_;
  std::string window_;
  std::string command_;
  Payload args_;
  Responder responder_;
};

// The one command dispatcher: true when it knows the command (and then
// answers it, now or later); false lets the shell reject it as unknown.
using CommandHandler = std::function<bool(Invoke&)>;

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // For a close request: keep the window.
  void prevent_close() const { *prevented_ = true; }
  bool close_prevented() const { return *prevented_; }

 private:
  WindowEventKind kind_;
  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

using WindowListener = std::function<void(const Window&, const WindowEvent&)>;
using MenuListener = std::function<void(const AppHandle&, const MenuEvent&)>;
using SetupHook = std::function<util::Result<void>(const AppHandle&)>;
// The session asks the process to end from outside (on Linux a termination
// signal: SIGTERM at logout, SIGINT, SIGHUP).
using EndRequestHandler = std::function<void(const AppHandle&)>;

enum class RunEventKind { Ready, ExitRequested, Exit, WindowEvent, MenuEvent };

struct RunEvent {
  explicit RunEvent(RunEventKind k = RunEventKind::Ready) : kind(k) {}
  RunEventKind kind;
  int exit_code = 0;       // ExitRequested, Exit
  std::string label;       // WindowEvent: the window
  std::string menu_id;     // MenuEvent: the item
};

using RunCallback = std::function<void(const AppHandle&, const RunEvent&)>;

// The launch-at-login component behind the three autostart commands.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual util::Result<bool> is_enabled() = 0;
  virtual util::Result<void> enable() = 0;
  virtual util::Result<void> disable() = 0;
};

struct TraySpec {
  std::string id;
  Icon icon;
  bool icon_as_template = false;  // a tintable glyph; no meaning on Linux panels
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  MenuListener on_menu_event;
};

// Everything the application installs before the shell exists.
class Builder {
 public:
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.manage(std::move(value));
    return *this;
  }
  Builder& launch_at_login(std::shared_ptr<LaunchAtLogin> component) {
    launch_at_login_ = std::move(component);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
  }
  Builder& on_menu_event(MenuListener listener) {
    menu_listeners_.push_back(std::move(listener));
    return *this;
  }
  Builder& on_window_event(WindowListener listener) {
    window_listeners_.push_back(std::move(listener));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  // What a request to end from outside does; without one the shell exits
  // with status 0.
  Builder& on_end_request(EndRequestHandler handler) {
    end_request_ = std::move(handler);
    return *this;
  }

 private:
  friend class Shell;
  StateMap states_;
  std::shared_ptr<LaunchAtLogin> launch_at_login_;
  CommandHandler command_handler_;
  std::vector<MenuListener> menu_listeners_;
  std::vector<WindowListener> window_listeners_;
  SetupHook setup_;
  EndRequestHandler end_request_;
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  Shell();
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // --- identity -----------------------------------------------------------
  const AppContext& context() const { return context_; }

  // The per-application data directory; an error text when it cannot be
  // resolved (no home directory).
  virtual util::Result<std::filesystem::path> app_data_dir();

  // --- managed state ------------------------------------------------------
  template <class T>
  void manage(std::shared_ptr<T> value) {
    installed_.states_.manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return installed_.states_.get<T>();
  }

  // --- events -------------------------------------------------------------
  // Sends an event with a JSON payload to every page that listens to it.
  // From another thread the event is queued for the main thread. An event
  // that no page listens to yet is kept (the newest kKeptPerEvent of each
  // name, kKeptEvents in all) and handed, in the order sent, to the first
  // page that starts listening to its name: a page that is still loading
  // does not miss what was said before it could listen.
  virtual util::Result<void> emit(std::string_view event, const Payload& payload);
  static constexpr std::size_t kKeptPerEvent = 16;
  static constexpr std::size_t kKeptEvents = 64;

  // --- the main thread ----------------------------------------------------
  virtual bool is_main_thread() const = 0;

  // Queues a task for the main thread (any thread, the main thread too).
  util::Result<void> post(Task task);
  // Queues a task that holds the queue until it calls its Done.
  util::Result<void> post_async(AsyncTask task);

  // Runs `f` on the main thread and waits for its result; on the main
  // thread it runs at once. Everything queued before it has run by then.
  template <class F>
  auto call(F f) -> util::Result<std::invoke_result_t<F&>>;

  // Runs `task` on the main thread after `delay`, whether or not the queue
  // is held: this is what an asynchronous task waits with.
  void run_after(std::chrono::milliseconds delay, Task task);

  // --- windows ------------------------------------------------------------
  // Window requests from another thread are queued (and succeed once
  // queued); questions wait for the main thread's answer.
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::optional<Window> window(std::string_view label);
  util::Result<void> create_window(WindowSpec spec);
  util::Result<void> show_window(std::string_view label);
  util::Result<void> hide_window(std::string_view label);
  util::Result<void> focus_window(std::string_view label);
  // As the close button: window listeners may keep the window.
  util::Result<void> close_window(std::string_view label);
  util::Result<void> set_window_position(std::string_view label, PhysicalPosition position);
  util::Result<void> set_always_on_top(std::string_view label, bool on_top);
  util::Result<bool> is_window_visible(std::string_view label);
  // The primary monitor of the display the window is on; none when the
  // display names no monitor.
  util::Result<std::optional<Monitor>> primary_monitor(std::string_view label);

  // --- menus and the tray -------------------------------------------------
  Menu default_app_menu() const { return standard_app_menu(context_.package.name); }
  util::Result<void> set_app_menu(Menu menu);
  util::Result<void> add_tray(TraySpec spec);

  // --- the end ------------------------------------------------------------
  // Ends the event loop with `status`, after the ExitRequested and Exit run
  // events. An error when the loop has ended already.
  util::Result<void> exit(int status);
  // As exit(0), then starts the application again.
  util::Result<void> restart();
  // The application begins to end (its Quit, an end request, any exit; not a
  // restart): the backend hears it once, before anything that can hold the
  // main thread up on the way out (a recognition that Quit waits for, the
  // loop's own end). Main thread; later calls do nothing.
  void begin_ending();
  // What the shell tidies before the process ends without leaving the loop
  // (an exit that the loop can no longer take): the windows close. Main
  // thread.
  virtual void cleanup_before_exit() { close_all_windows(); }

 protected:
  // Installs what the builder collected and the context; once, before run.
  void configure(Builder builder, AppContext context);

  // Ready: creates the windows of the window table in table order, runs the
  // setup hook, then hands Ready to the run callback. An error (a window that
  // cannot be created, a failing setup hook) ends start-up.
  util::Result<void> start_up(RunCallback callback);
  // Start-up failed with `error`: says so on standard error, closes the
  // windows made so far and gives the status to end with (101). Main thread.
  int start_up_failed(const std::string& error);

  // Backends call these on the main thread.
  void drain_main_queue() { queue_.drain(); }
  // A page posted a call; `reply` runs on the main thread exactly once.
  void page_call(const std::string& label, bool local_origin, std::string_view message, Responder::Deliver reply);
  // The page of a window (re)loaded: its listeners are gone.
  void page_loaded(const std::string& label);
  // A close request (close button, window manager, Close Window): true when
  // a window listener kept the window.
  bool close_requested(const std::string& label);
  void window_focus_changed(const std::string& label, bool focused);
  void window_destroyed(const std::string& label);
  void menu_clicked(const std::string& id);
  // The session asked the process to end: the installed handler runs, once
  // the loop takes it; nothing happens once the application is ending.
  void end_requested();
  // Closes every window (as destroyed, without close requests).
  void close_all_windows();
  bool restart_requested() const { return restart_requested_; }
  // The labels of the pages that listen to `event`.
  std::vector<std::string> listening_pages(std::string_view event) const;

  // Delivers one event on the main thread; the default evaluates the
  // dispatcher call in each page that listens to it, or keeps it while none
  // does.
  virtual void deliver_event(std::string_view event, const Payload& payload);

  // --- native operations, all on the main thread but wake_main -----------
  virtual void wake_main() = 0;  // any thread: call drain_main_queue soon
  virtual void start_timer(std::chrono::milliseconds delay, Task task) = 0;
  virtual util::Result<void> native_create_window(const WindowSpec& spec) = 0;
  enum class WindowOp { Show, Hide, Focus, Close, Destroy };
  virtual util::Result<void> native_window_op(const std::string& label, WindowOp op) = 0;
  virtual util::Result<void> native_set_position(const std::string& label, PhysicalPosition position) = 0;
  virtual util::Result<void> native_set_always_on_top(const std::string& label, bool on_top) = 0;
  virtual util::Result<bool> native_is_visible(const std::string& label) = 0;
  virtual util::Result<std::optional<Monitor>> native_primary_monitor(const std::string& label) = 0;
  virtual void native_eval(const std::string& label, const std::string& script) = 0;
  virtual util::Result<void> native_set_app_menu(const Menu& menu) = 0;
  virtual util::Result<void> native_add_tray(const TraySpec& spec) = 0;
  // Leave the event loop; the backend's run returns `status`.
  virtual void native_quit(int status) = 0;
  // The application begins to end; once. The default does nothing.
  virtual void native_begin_ending() {}

 private:
  AppHandle handle();
  template <class F>
  util::Result<void> on_main(F f);
  template <class R, class F>
  util::Result<R> ask_main(F f);
  void end(int status, bool restart);
  void route_call(Invoke& call);
  void notify_window_listeners(const std::string& label, const WindowEvent& event);
  void keep_event(std::string_view event, std::string script);
  void deliver_kept_events(const std::string& label, std::string_view event);

  AppContext context_;
  // What the application installed: managed state, handlers, listeners.
  Builder installed_;
  RunCallback run_callback_;

  MainQueue queue_;

  mutable std::mutex windows_mutex_;
  std::set<std::string, std::less<>> windows_;

  // Main thread only.
  std::map<std::string, std::map<std::string, std::set<double>, std::less<>>, std::less<>> listeners_;  // label -> event -> ids
  struct KeptEvent {
    std::string name;
    std::string script;
  };
  std::deque<KeptEvent> kept_events_;  // sent while no page listened, oldest first
  std::vector<MenuListener> tray_listeners_;
  bool ending_ = false;
  bool restart_requested_ = false;
  bool began_ending_ = false;
};

// A window by label. Its operations go through the shell with the thread
// rules above; a window that has gone since makes them fail.
class Window {
 public:
  Window(std::shared_ptr<Shell> shell, std::string label) : shell_(std::move(shell)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  AppHandle app() const { return AppHandle(shell_); }

  util::Result<void> show() const { return shell_->show_window(label_); }
  util::Result<void> hide() const { return shell_->hide_window(label_); }
  util::Result<void> focus() const { return shell_->focus_window(label_); }
  util::Result<void> close() const { return shell_->close_window(label_); }
  util::Result<void> set_position(PhysicalPosition position) const {
    return shell_->set_window_position(label_, position);
  }
  util::Result<void> set_always_on_top(bool on_top) const { return shell_->set_always_on_top(label_, on_top); }
  util::Result<bool> is_visible() const { return shell_->is_window_visible(label_); }
  util::Result<std::optional<Monitor>> primary_monitor() const { return shell_->primary_monitor(label_); }

 private:
  std::shared_ptr<Shell> shell_;
  std::string label_;
};

template <class T>
std::shared_ptr<T> AppHandle::state() const {
  return shell_->state<T>();
}
inline util::Result<std::filesystem::path> AppHandle::app_data_dir() const { return shell_->app_data_dir(); }
inline util::Result<void> AppHandle::emit(std::string_view event, const Payload& payload) const {
  return shell_->emit(event, payload);
}
inline std::optional<Window> AppHandle::window(std::string_view label) const { return shell_->window(label); }

template <class F>
auto Shell::call(F f) -> util::Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  }
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  const bool queued = queue_.push([promise, f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      promise->set_value();
    } else {
      promise->set_value(f());
    }
  });
  if (!queued) return util::err(std::string(kLoopEnded));
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    // The loop ended with the task still queued.
    return util::err(std::string(kLoopEnded));
  }
}

}  // namespace platform
