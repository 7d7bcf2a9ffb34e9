/*
 * Implements FakeShell, whose main thread is a `Loop` with a thread of its own. `wake_main` raises
 * a drain flag, and the loop drains the shell's queue; when no drain is pending it fires the
 * earliest timer and moves virtual time to that timer's due time. Native window calls go through
 * `record`, which logs a line, applies scripted failures and rejects unknown labels, before they
 * change the FakeWindow map. Readers used by tests call `flush` first so they see what the main
 * thread has done. TempDir and the file helpers give each shell its own data directory.
 */
#include "fakes/fake_shell.h"

#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fakes {

TempDir::TempDir() {
  // `mkdtemp` overwrites the six X's in place, so the pattern must live in a writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are swallowed so the destructor never throws, even when the directory is already gone.
  std::error_code ignored;
  // Restore permissions that a test took away so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

// The fake main thread: drains the queue when woken, and fires timers on
// virtual time whenever nothing else is waiting. Shared with the thread, so
// it outlives a shell that is destroyed from inside one of its own tasks.
struct FakeShell::Loop {
  struct Timer {
    std::chrono::milliseconds due;
    // Breaks ties between timers with equal due times, so they fire in the order they were
    // started.
    std::uint64_t order;
    platform::Task task;
  };

  std::mutex mutex;
  std::condition_variable changed;
  bool drain = false;
  // True while a task or a drain runs with the lock released; `flush` waits for it to clear.
  bool busy = false;
  bool stop = false;
  // Virtual time; it moves only when a timer fires.
  std::chrono::milliseconds now{0};
  std::uint64_t next_order = 0;
  std::vector<Timer> timers;
  std::thread::id id;
  std::thread thread;

  void run(FakeShell* shell, std::function<void()> drain_queue) {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [this] { return stop || drain || !timers.empty(); });
      if (stop) break;
      busy = true;
      // A pending drain wins over the timers, which is why timers fire only once nothing is
      // queued.
      if (drain) {
        drain = false;
        lock.unlock();
        drain_queue();
      } else {
        auto first = timers.begin();
        // A linear search for the lowest due time, then the lowest order. With timers due at 120
        // (order 0), 50 (order 1) and 50 (order 2), order 1 fires first and `now` becomes 50.
        for (auto it = timers.begin(); it != timers.end(); ++it) {
          if (it->due < first->due || (it->due == first->due && it->order < first->order)) first = it;
        }
        Timer timer = std::move(*first);
        timers.erase(first);
        // A timer started from inside this task is due at `now` plus its delay: at 50, a 30 ms
        // timer becomes due at 80.
        now = timer.due;
        lock.unlock();
        timer.task();
        timer.task = nullptr;
      }
      lock.lock();
      busy = false;
      changed.notify_all();
    }
    (void)shell;
  }
};

// Delegates to start the loop without a data directory, then points `data_dir` at a `data` folder
// inside the fresh temporary directory. That folder is not created here.
FakeShell::FakeShell() : FakeShell(std::nullopt) {
  temp_ = std::make_unique<TempDir>();
  data_dir = temp_->path() / "data";
}

FakeShell::FakeShell(std::optional<std::filesystem::path> dir) : data_dir(std::move(dir)), loop_(std::make_shared<Loop>()) {
  // The thread holds its own `shared_ptr` to the loop, so the loop outlives a shell whose thread
  // had to be detached.
  std::shared_ptr<Loop> loop = loop_;
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  // Capturing `started` by reference holds only because the constructor blocks on the future until
  // the thread has called `set_value`.
  loop->thread = std::thread([loop, this, &started] {
    started.set_value(std::this_thread::get_id());
    loop->run(this, [this] { drain_main_queue(); });
  });
  // Blocks until the thread reports its id, so `is_main_thread` is correct as soon as the
  // constructor returns.
  loop->id = id.get();
}

FakeShell::~FakeShell() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->stop = true;
  }
  loop_->changed.notify_all();
  // When the shell is destroyed from inside one of its own tasks, joining the current thread is
  // not possible, so the thread is detached. It sees `stop` after the task returns and exits.
  if (std::this_thread::get_id() == loop_->id) {
    loop_->thread.detach();
  } else {
    loop_->thread.join();
  }
}

std::shared_ptr<FakeShell> FakeShell::build(platform::Builder builder, platform::AppContext context) {
  auto shell = std::make_shared<FakeShell>();
  shell->configure(std::move(builder), std::move(context));
  return shell;
}

util::Result<void> FakeShell::start(platform::RunCallback callback) {
  // `call` runs `start_up` on the main thread. An outer error means the call itself failed;
  // otherwise `start_up`'s own result is returned.
  auto started = call([this, callback = std::move(callback)] { return start_up(callback); });
  if (!started) return util::err(started.error());
  return *started;
}

int FakeShell::run(platform::RunCallback callback) {
  if (auto started = start(std::move(callback)); !started) {
    auto failed = call([this, error = started.error()] { return start_up_failed(error); });
    // Gives 101 when even running the failure handler on the main thread fails.
    return failed ? *failed : 101;
  }
  std::unique_lock lock(mutex_);
  // A test that never ends the application fails here rather than hanging.
  if (!ended_.wait_for(lock, std::chrono::seconds(60), [this] { return exit_status_.has_value(); })) return -1;
  return *exit_status_;
}

util::Result<std::filesystem::path> FakeShell::app_data_dir() {
  if (!data_dir) return util::err("Could not determine the home directory.");
  return *data_dir;
}

util::Result<void> FakeShell::emit(std::string_view event, const platform::Payload& payload) {
  if (fail_emit) return util::err("no pages");
  return Shell::emit(event, payload);
}

bool FakeShell::is_main_thread() const { return std::this_thread::get_id() == loop_->id; }

void FakeShell::flush() const {
  // On the main thread itself a flush would wait on its own queue, so it returns at once.
  if (is_main_thread()) return;
  // A marker through the queue, then the timers that became due behind it.
  auto marker = std::make_shared<std::promise<void>>();
  auto passed = marker->get_future();
  // `post` is not const. If posting fails, the marker wait is skipped.
  if (const_cast<FakeShell*>(this)->post([marker] { marker->set_value(); })) {
    passed.wait_for(std::chrono::seconds(5));
  }
  std::unique_lock lock(loop_->mutex);
  // Waits for an idle loop: nothing running, no drain pending and no timer left. Timers fire on
  // virtual time, so timers started by other timers also run; one that keeps re-arming itself ends
  // this wait only at the 5 s bound.
  loop_->changed.wait_for(lock, std::chrono::seconds(5),
                          [this] { return !loop_->busy && !loop_->drain && loop_->timers.empty(); });
}

void FakeShell::wake_main() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->drain = true;
  }
  loop_->changed.notify_all();
}

void FakeShell::start_timer(std::chrono::milliseconds delay, platform::Task task) {
  {
    std::lock_guard lock(mutex_);
    timer_delays_.push_back(delay);
  }
  std::lock_guard lock(loop_->mutex);
  // Due is virtual now plus delay: at 200 ms a 120 ms timer is due at 320.
  loop_->timers.push_back({loop_->now + delay, loop_->next_order++, std::move(task)});
  loop_->changed.notify_all();
}

void FakeShell::deliver_event(std::string_view event, const platform::Payload& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  Shell::deliver_event(event, payload);
}

std::vector<SentEvent> FakeShell::events() const {
  flush();
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<SentEvent> FakeShell::events_named(std::string_view name) const {
  std::vector<SentEvent> out;
  for (auto& e : events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> FakeShell::page_scripts(std::string_view label) const {
  flush();
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(label);
  return it == scripts_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FakeShell::log_messages() const {
  std::vector<std::string> out;
  if (!data_dir) return out;
  std::istringstream lines(read_file(*data_dir / "log.txt"));
  for (std::string line; std::getline(lines, line);) {
    // Drops everything up to the first "] ": "[t] started" gives "started", and a line without "]
    // " is kept whole.
    auto space = line.find("] ");
    out.push_back(space == std::string::npos ? line : line.substr(space + 2));
  }
  return out;
}

// --- windows ----------------------------------------------------------------

util::Result<void> FakeShell::record(const std::string& op, const std::string& label, const std::string& details) {
  std::lock_guard lock(mutex_);
  // The line is logged even when the request then fails.
  window_ops_.push_back(op + " " + label + (details.empty() ? "" : " " + details));
  // The failure key is the request and label without details, so "position floating" also matches
  // "position floating 830,978".
  if (auto failing = failing_.find(op + " " + label); failing != failing_.end()) return util::err(failing->second);
  // Every request but `create` fails for a label that has no window.
  if (op != "create" && windows_.find(label) == windows_.end()) return util::err("No window labelled " + label + ".");
  return {};
}

std::vector<std::string> FakeShell::window_ops() const {
  flush();
  std::lock_guard lock(mutex_);
  return window_ops_;
}

std::optional<FakeWindow> FakeShell::window_state(std::string_view label) const {
  flush();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void FakeShell::fail_window_op(std::string op, std::string text) {
  std::lock_guard lock(mutex_);
  failing_[std::move(op)] = std::move(text);
}

util::Result<void> FakeShell::native_create_window(const platform::WindowSpec& spec) {
  if (auto ok = record("create", spec.label); !ok) return ok;
  std::lock_guard lock(mutex_);
  // A new window is focused only when it is both visible and asked for focus.
  FakeWindow window{spec, spec.visible, spec.visible && spec.focus, spec.always_on_top, std::nullopt};
  windows_[spec.label] = window;
  return {};
}

util::Result<void> FakeShell::native_window_op(const std::string& label, WindowOp op) {
  // Indexed by the WindowOp value, so this order must match the enum's order.
  static const char* const names[] = {"show", "hide", "focus", "close", "destroy"};
  if (auto ok = record(names[static_cast<int>(op)], label); !ok) return ok;
  if (op == WindowOp::Close) {
    // A listener that keeps the window leaves it untouched. Otherwise the close becomes a destroy,
    // though the log still says "close".
    if (close_requested(label)) return {};
    op = WindowOp::Destroy;
  }
  {
    std::lock_guard lock(mutex_);
    FakeWindow& window = windows_[label];
    switch (op) {
      case WindowOp::Show:
        window.visible = true;
        break;
      case WindowOp::Hide:
        window.visible = false;
        window.focused = false;
        break;
      case WindowOp::Focus:
        window.focused = true;
        break;
      // Reached by Destroy and by a Close turned into one; either removes the window.
      default:
        windows_.erase(label);
        break;
    }
  }
  // Called after `mutex_` is released, since the base's handling may call back into the shell's
  // locked methods.
  if (op == WindowOp::Destroy) window_destroyed(label);
  return {};
}

util::Result<void> FakeShell::native_set_position(const std::string& label, platform::PhysicalPosition position) {
  if (auto ok = record("position", label, std::to_string(position.x) + "," + std::to_string(position.y)); !ok) {
    return ok;
  }
  std::lock_guard lock(mutex_);
  windows_[label].position = position;
  return {};
}

util::Result<void> FakeShell::native_set_always_on_top(const std::string& label, bool on_top) {
  if (auto ok = record("always_on_top", label, on_top ? "true" : "false"); !ok) return ok;
  std::lock_guard lock(mutex_);
  windows_[label].always_on_top = on_top;
  return {};
}

util::Result<bool> FakeShell::native_is_visible(const std::string& label) {
  if (auto ok = record("visible?", label); !ok) return util::err(ok.error());
  std::lock_guard lock(mutex_);
  return windows_[label].visible;
}

util::Result<std::optional<platform::Monitor>> FakeShell::native_primary_monitor(const std::string& label) {
  if (auto ok = record("monitor?", label); !ok) return util::err(ok.error());
  // The scripted `monitor`, which may be empty.
  return monitor;
}

void FakeShell::native_eval(const std::string& label, const std::string& script) {
  std::lock_guard lock(mutex_);
  scripts_[label].push_back(script);
}

// --- menus, tray, pages, the end --------------------------------------------

util::Result<void> FakeShell::native_set_app_menu(const platform::Menu& menu) {
  std::lock_guard lock(mutex_);
  if (fail_app_menu) return util::err(*fail_app_menu);
  app_menu_ = menu;
  return {};
}

util::Result<void> FakeShell::native_add_tray(const platform::TraySpec& spec) {
  std::lock_guard lock(mutex_);
  if (fail_tray) return util::err(*fail_tray);
  trays_.push_back(spec);
  return {};
}

std::optional<platform::Menu> FakeShell::app_menu() const {
  flush();
  std::lock_guard lock(mutex_);
  return app_menu_;
}

std::vector<platform::TraySpec> FakeShell::trays() const {
  flush();
  std::lock_guard lock(mutex_);
  return trays_;
}

std::chrono::milliseconds FakeShell::now() const {
  std::lock_guard lock(loop_->mutex);
  return loop_->now;
}

std::vector<std::chrono::milliseconds> FakeShell::timer_delays() const {
  flush();
  std::lock_guard lock(mutex_);
  return timer_delays_;
}

void FakeShell::native_quit(int status) {
  std::lock_guard lock(mutex_);
  // Wakes `run`, which is waiting for a status.
  exit_status_ = status;
  ended_.notify_all();
}

std::optional<int> FakeShell::exit_status() const {
  flush();
  std::lock_guard lock(mutex_);
  return exit_status_;
}

bool FakeShell::restarted() const {
  flush();
  return restart_requested();
}

util::Result<platform::Payload> FakeShell::invoke(std::string_view label, std::string_view command,
                                                  platform::Payload args) {
  // Wraps the command and arguments as the JSON message a page would post, then takes the same
  // path as `post_message`.
  return post_message(label, platform::Payload{{"cmd", command}, {"args", std::move(args)}}.dump());
}

util::Result<platform::Payload> FakeShell::post_message(std::string_view label, std::string message) {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto reply = answer->get_future();
  auto posted = post([this, label = std::string(label), message, answer] {
    // `page_call` runs on the main thread, and its reply fulfils the promise the test's thread
    // waits on.
    page_call(label, true, message, [answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
  });
  if (!posted) return util::err(posted.error());
  if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return util::err("no answer");
  auto [ok, text] = reply.get();
  if (!ok) return util::err(text);
  // The reply text is parsed as a payload.
  return platform::Payload::parse(text);
}

void FakeShell::click_menu(std::string_view id) {
  (void)call([this, id = std::string(id)] { menu_clicked(id); });
}

void FakeShell::request_end() {
  (void)call([this] { end_requested(); });
}

bool FakeShell::request_close(std::string_view label) {
  auto kept = call([this, label = std::string(label)] {
    // Mirrors a close button: when a listener keeps the window the result is true; otherwise the
    // window is destroyed.
    if (close_requested(label)) return true;
    (void)native_window_op(label, WindowOp::Destroy);
    return false;
  });
  // False also when the call could not reach the main thread.
  return kept && *kept;
}

// `app` is built from `shell`, which works because `shell` is declared before it.
FakeApp::FakeApp() : shell(std::make_shared<FakeShell>()), app(shell) {}
FakeApp::FakeApp(std::optional<std::filesystem::path> data_dir)
    : shell(std::make_shared<FakeShell>(std::move(data_dir))), app(shell) {}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // Creates missing parent folders, then overwrites the file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace fakes
