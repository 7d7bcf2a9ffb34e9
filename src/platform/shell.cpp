#include "platform/shell.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "platform/bridge.h"
#include "platform/data_dir.h"

namespace platform {

// --- StateMap ---------------------------------------------------------------

StateMap::StateMap(StateMap&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  values_ = std::move(other.values_);
}

StateMap& StateMap::operator=(StateMap&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    values_ = std::move(other.values_);
  }
  return *this;
}

// --- Responder --------------------------------------------------------------

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    deliver(ok, std::move(text));
  }

  ~State() {
    if (!answered.load()) {
      answered = true;
      deliver(false, "Command " + command + " ended without an answer.");
    }
  }
};

Responder::Responder(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Responder::resolve(const Payload& reply) const { state_->answer(true, json_text(reply)); }

void Responder::reject(std::string text) const { state_->answer(false, std::move(text)); }

bool Responder::answered() const { return state_->answered.load(); }

// --- Invoke -----------------------------------------------------------------

Invoke::Invoke(AppHandle app, std::string window, std::string command, Payload args, Responder responder)
    : app_(std::move(app)),
      window_(std::move(window)),
      command_(std::move(command)),
      args_(std::move(args)),
      responder_(std::move(responder)) {}

std::optional<std::string> Invoke::string_arg(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) {
    reject("Missing argument " + std::string(key) + " for command " + command_ + ".");
    return std::nullopt;
  }
  if (!it->is_string()) {
    reject("Argument " + std::string(key) + " for command " + command_ + " must be a text.");
    return std::nullopt;
  }
  return it->get<std::string>();
}

// --- Shell ------------------------------------------------------------------

Shell::Shell() : queue_([this] { wake_main(); }) {}

Shell::~Shell() { queue_.close(); }

void Shell::configure(Builder builder, AppContext context) {
  context_ = std::move(context);
  installed_ = std::move(builder);
}

AppHandle Shell::handle() { return AppHandle(shared_from_this()); }

util::Result<std::filesystem::path> Shell::app_data_dir() {
  return resolve_app_data_dir(context_.manifest.identifier);
}

// --- the main thread --------------------------------------------------------

util::Result<void> Shell::post(Task task) {
  if (!queue_.push(std::move(task))) return util::err(std::string(kLoopEnded));
  return {};
}

util::Result<void> Shell::post_async(AsyncTask task) {
  if (!queue_.push_async(std::move(task))) return util::err(std::string(kLoopEnded));
  return {};
}

void Shell::run_after(std::chrono::milliseconds delay, Task task) {
  if (is_main_thread()) {
    start_timer(delay, std::move(task));
    return;
  }
  (void)post([this, delay, task = std::move(task)]() mutable { start_timer(delay, std::move(task)); });
}

template <class F>
util::Result<void> Shell::on_main(F f) {
  if (is_main_thread()) return f();
  return post([f = std::move(f)]() mutable { (void)f(); });
}

template <class R, class F>
util::Result<R> Shell::ask_main(F f) {
  if (is_main_thread()) return f();
  auto answer = call(std::move(f));
  if (!answer) return util::err(answer.error());
  return std::move(*answer);
}

// --- events -----------------------------------------------------------------

util::Result<void> Shell::emit(std::string_view event, const Payload& payload) {
  if (is_main_thread()) {
    deliver_event(event, payload);
    return {};
  }
  return post([this, name = std::string(event), payload] { deliver_event(name, payload); });
}

std::vector<std::string> Shell::listening_pages(std::string_view event) const {
  std::vector<std::string> pages;
  for (const auto& [label, events] : listeners_) {
    auto it = events.find(event);
    if (it != events.end() && !it->second.empty()) pages.push_back(label);
  }
  return pages;
}

void Shell::deliver_event(std::string_view event, const Payload& payload) {
  const std::vector<std::string> pages = listening_pages(event);
  std::string script = event_script(event, payload);
  if (pages.empty()) {
    keep_event(event, std::move(script));
    return;
  }
  for (const std::string& label : pages) native_eval(label, script);
}

void Shell::keep_event(std::string_view event, std::string script) {
  const auto same_name = [event](const KeptEvent& kept) { return kept.name == event; };
  if (static_cast<std::size_t>(std::count_if(kept_events_.begin(), kept_events_.end(), same_name)) >= kKeptPerEvent) {
    kept_events_.erase(std::find_if(kept_events_.begin(), kept_events_.end(), same_name));
  }
  kept_events_.push_back({std::string(event), std::move(script)});
  if (kept_events_.size() > kKeptEvents) kept_events_.pop_front();
}

// Kept events go to one page only, the first to listen, and leave the store
// as they go: no page receives one twice.
void Shell::deliver_kept_events(const std::string& label, std::string_view event) {
  std::vector<std::string> scripts;
  std::erase_if(kept_events_, [&](KeptEvent& kept) {
    if (kept.name != event) return false;
    scripts.push_back(std::move(kept.script));
    return true;
  });
  for (const std::string& script : scripts) native_eval(label, script);
}

// --- windows ----------------------------------------------------------------

bool Shell::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> Shell::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

std::optional<Window> Shell::window(std::string_view label) {
  if (!has_window(label)) return std::nullopt;
  return Window(shared_from_this(), std::string(label));
}

util::Result<void> Shell::create_window(WindowSpec spec) {
  return on_main([this, spec = std::move(spec)]() -> util::Result<void> {
    if (has_window(spec.label)) return util::err("A window labelled " + spec.label + " already exists.");
    if (auto made = native_create_window(spec); !made) return made;
    std::lock_guard lock(windows_mutex_);
    windows_.insert(spec.label);
    return {};
  });
}

util::Result<void> Shell::show_window(std::string_view label) {
  return on_main([this, l = std::string(label)] { return native_window_op(l, WindowOp::Show); });
}

util::Result<void> Shell::hide_window(std::string_view label) {
  return on_main([this, l = std::string(label)] { return native_window_op(l, WindowOp::Hide); });
}

util::Result<void> Shell::focus_window(std::string_view label) {
  return on_main([this, l = std::string(label)] { return native_window_op(l, WindowOp::Focus); });
}

util::Result<void> Shell::close_window(std::string_view label) {
  return on_main([this, l = std::string(label)] { return native_window_op(l, WindowOp::Close); });
}

util::Result<void> Shell::set_window_position(std::string_view label, PhysicalPosition position) {
  return on_main([this, l = std::string(label), position] { return native_set_position(l, position); });
}

util::Result<void> Shell::set_always_on_top(std::string_view label, bool on_top) {
  return on_main([this, l = std::string(label), on_top] { return native_set_always_on_top(l, on_top); });
}

util::Result<bool> Shell::is_window_visible(std::string_view label) {
  return ask_main<bool>([this, l = std::string(label)] { return native_is_visible(l); });
}

util::Result<std::optional<Monitor>> Shell::primary_monitor(std::string_view label) {
  return ask_main<std::optional<Monitor>>([this, l = std::string(label)] { return native_primary_monitor(l); });
}

void Shell::notify_window_listeners(const std::string& label, const WindowEvent& event) {
  const Window window(shared_from_this(), label);
  for (const WindowListener& listener : installed_.window_listeners_) listener(window, event);
  if (run_callback_) {
    RunEvent run{RunEventKind::WindowEvent};
    run.label = label;
    run_callback_(handle(), run);
  }
}

bool Shell::close_requested(const std::string& label) {
  const WindowEvent event(WindowEventKind::CloseRequested);
  notify_window_listeners(label, event);
  return event.close_prevented();
}

void Shell::window_focus_changed(const std::string& label, bool focused) {
  notify_window_listeners(label, WindowEvent(focused ? WindowEventKind::Focused : WindowEventKind::Unfocused));
}

void Shell::window_destroyed(const std::string& label) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.erase(label) == 0) return;
  }
  listeners_.erase(label);
  notify_window_listeners(label, WindowEvent(WindowEventKind::Destroyed));
}

void Shell::close_all_windows() {
  for (const std::string& label : window_labels()) (void)native_window_op(label, WindowOp::Destroy);
}

// --- menus and the tray -----------------------------------------------------

util::Result<void> Shell::set_app_menu(Menu menu) {
  return on_main([this, menu = std::move(menu)] { return native_set_app_menu(menu); });
}

util::Result<void> Shell::add_tray(TraySpec spec) {
  return on_main([this, spec = std::move(spec)]() -> util::Result<void> {
    if (auto added = native_add_tray(spec); !added) return added;
    if (spec.on_menu_event) tray_listeners_.push_back(spec.on_menu_event);
    return {};
  });
}

void Shell::menu_clicked(const std::string& id) {
  const AppHandle app = handle();
  const MenuEvent event{id};
  for (const MenuListener& listener : installed_.menu_listeners_) listener(app, event);
  for (const MenuListener& listener : tray_listeners_) listener(app, event);
  if (run_callback_) {
    RunEvent run{RunEventKind::MenuEvent};
    run.menu_id = id;
    run_callback_(app, run);
  }
}

// --- pages ------------------------------------------------------------------

void Shell::page_loaded(const std::string& label) { listeners_.erase(label); }

void Shell::page_call(const std::string& label, bool local_origin, std::string_view message,
                      Responder::Deliver reply) {
  auto parsed = read_page_message(message);
  std::string command;
  Payload args = Payload::object();
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("cmd"); it != parsed->end() && it->is_string()) command = it->get<std::string>();
    if (auto it = parsed->find("args"); it != parsed->end()) args = std::move(*it);
  }
  // Replies leave through the main thread, whichever thread answers.
  std::weak_ptr<Shell> weak = weak_from_this();
  Responder responder(command, [weak, reply = std::move(reply)](bool ok, std::string text) mutable {
    auto shell = weak.lock();
    if (!shell) return;
    if (shell->is_main_thread()) {
      reply(ok, std::move(text));
    } else {
      (void)shell->post([reply, ok, text = std::move(text)]() mutable { reply(ok, std::move(text)); });
    }
  });
  if (!parsed) {
    responder.reject(parsed.error());
    return;
  }
  if (command.empty()) {
    responder.reject("Malformed command call.");
    return;
  }
  if (!args.is_object()) {
    responder.reject("The arguments of command " + command + " must be an object.");
    return;
  }
  if (!local_origin) {
    responder.reject("Command " + command + " is not allowed from this page.");
    return;
  }
  Invoke call(handle(), label, command, std::move(args), std::move(responder));
  route_call(call);
}

void Shell::route_call(Invoke& call) {
  const std::string& command = call.command();
  if (!is_shell_command(command)) {
    if (!installed_.command_handler_ || !installed_.command_handler_(call)) {
      call.reject("Unknown command: " + command);
    }
    return;
  }
  const bool autostart_command =
      command == kAutostartIsEnabled || command == kAutostartEnable || command == kAutostartDisable;
  const bool known = command == kListen || command == kUnlisten || (installed_.launch_at_login_ && autostart_command);
  if (!known) {
    call.reject("Unknown command: " + command);
    return;
  }
  if (!context_.grant.allows(command, call.window(), true)) {
    call.reject("Command " + command + " is not allowed in the window " + call.window() + ".");
    return;
  }
  if (command == kListen || command == kUnlisten) {
    auto event = call.string_arg("event");
    if (!event) return;
    auto id = call.args().find("id");
    if (id == call.args().end() || !id->is_number()) {
      call.reject("Argument id for command " + command + " must be a number.");
      return;
    }
    const double listener = id->get<double>();
    if (command == kListen) {
      listeners_[call.window()][*event].insert(listener);
      // The page registered its handler before it asked, so what was kept
      // for this event reaches it now, ahead of anything sent later.
      deliver_kept_events(call.window(), *event);
    } else if (auto page = listeners_.find(call.window()); page != listeners_.end()) {
      if (auto named = page->second.find(*event); named != page->second.end()) named->second.erase(listener);
    }
    call.resolve(nullptr);
    return;
  }
  if (command == kAutostartIsEnabled) {
    auto enabled = installed_.launch_at_login_->is_enabled();
    if (enabled) call.resolve(*enabled);
    else call.reject(enabled.error());
    return;
  }
  LaunchAtLogin& component = *installed_.launch_at_login_;
  auto done = command == kAutostartEnable ? component.enable() : component.disable();
  if (done) call.resolve(nullptr);
  else call.reject(done.error());
}

// --- start and end ----------------------------------------------------------

util::Result<void> Shell::start_up(RunCallback callback) {
  run_callback_ = std::move(callback);
  for (const WindowSpec& spec : context_.manifest.windows) {
    if (!spec.create_at_start) continue;
    if (auto made = create_window(spec); !made) {
      return util::err("the window " + spec.label + " could not be created: " + made.error());
    }
  }
  if (installed_.setup_) {
    if (auto set_up = installed_.setup_(handle()); !set_up) return set_up;
  }
  if (run_callback_) run_callback_(handle(), RunEvent{RunEventKind::Ready});
  return {};
}

int Shell::start_up_failed(const std::string& error) {
  std::fprintf(stderr, "error while running %s: setting up the application failed: %s\n", context_.package.name.c_str(),
               error.c_str());
  close_all_windows();
  return 101;
}

util::Result<void> Shell::exit(int status) {
  if (is_main_thread()) {
    if (ending_) return util::err(std::string(kLoopEnded));
    end(status, false);
    return {};
  }
  return post([this, status] {
    if (!ending_) end(status, false);
  });
}

util::Result<void> Shell::restart() {
  if (is_main_thread()) {
    if (ending_) return util::err(std::string(kLoopEnded));
    end(0, true);
    return {};
  }
  return post([this] {
    if (!ending_) end(0, true);
  });
}

void Shell::begin_ending() {
  if (began_ending_) return;
  began_ending_ = true;
  native_begin_ending();
}

void Shell::end_requested() {
  if (ending_) return;
  if (installed_.end_request_) installed_.end_request_(handle());
  else end(0, false);
}

void Shell::end(int status, bool restart) {
  if (!restart) begin_ending();
  ending_ = true;
  restart_requested_ = restart;
  if (run_callback_) {
    RunEvent requested{RunEventKind::ExitRequested};
    requested.exit_code = status;
    run_callback_(handle(), requested);
    RunEvent exit{RunEventKind::Exit};
    exit.exit_code = status;
    run_callback_(handle(), exit);
  }
  queue_.close();
  native_quit(status);
}

}  // namespace platform
