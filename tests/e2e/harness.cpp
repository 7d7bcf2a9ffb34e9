/*
 * Supports end-to-end tests that drive the real application under X: it starts processes with
 * chosen environments and redirected output, feeds a microphone FIFO from a looped speech clip,
 * runs a helper window that records typed text and events, and reads the application's log and
 * /proc status. Every wait polls through wait_until, so callers pass a limit and get false instead
 * of hanging. X access goes through one Xlib connection per thread from display(). Window search,
 * pixel grabs and focus checks build on that connection, and OverlayWatcher samples the overlay on
 * its own thread into a mutex-guarded history. Page helpers drive the main window with xdotool to
 * scroll it or copy its text, and watch clipboard ownership through XFixes. Settings come from
 * QV_E2E_* variables, and env_or_die exits with status 2 when one is missing.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "paced_feeder.h"

#ifndef QV_E2E_APP
// With no build-time path, App passes an empty argv[0], so execve fails and the child exits with
// 127.
#define QV_E2E_APP ""
#endif

// The process's own environment, which Child copies before each fork.
extern char** environ;

namespace e2e {

// Wall-clock time rather than monotonic time, in microseconds. For example, 2 s and 500000 ns give
// 2000000 + 500 = 2000500.
std::int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The condition is tested before the deadline, so it runs at least once even with a zero limit,
// and a condition that turns true during the last 20 ms sleep is still seen.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs the command through /bin/sh and returns everything it wrote to stdout; stderr passes
// through unless the command redirects it. status gets the exit code, or -1 when popen fails or
// the shell was ended by a signal.
std::string shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// stderr is folded into the captured output so xdotool's messages stay out of the test's own
// stderr; only the exit status is returned.
bool xdotool(const std::string& args) {
  int status = 0;
  shell("xdotool " + args + " 2>&1", &status);
  return status == 0;
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, not an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty value is treated like an unset one.
std::string env_or_die(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "%s is not set: run this inside tests/e2e/e2e-session.sh\n", name);
    std::exit(2);
  }
  return value;
}

// --- Child ------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& out, const fs::path& err) {
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> env_strings;
  // Copies each inherited entry whose name is not overridden, then appends the overrides. A key in
  // env therefore replaces the inherited value instead of appearing twice.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An entry without '=' uses its whole text as the key, because find returns npos and substr
    // then takes everything.
    const std::string key = entry.substr(0, entry.find('='));
    if (!env.contains(key)) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> c_argv, c_env;
  // These pointers refer into argv and env_strings, which stay alive across the fork. execve needs
  // null-terminated arrays of char*.
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env_strings) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  // The paths are converted to strings before forking, so the child does not allocate.
  const std::string out_path = out.string(), err_path = err.string();

  // A negative pid means fork failed, and the constructor throws. Only the child sees 0.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec: other threads of
    // this process may hold locks that the child would wait on forever.
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Both files are opened for append, so earlier text in them is kept. Exit code 126 marks a
    // failed redirect, which keeps it apart from 127 for a failed execve.
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
}

Child::~Child() { stop(); }

// Reaps the child without blocking and caches its status, so later calls answer from status_
// without another waitpid. A child ended by a signal reports 128 plus the signal number: SIGTERM
// (15) gives 143. When waitpid returns -1, the result is false and no status is stored.
bool Child::running() {
  if (status_) return false;
  int raw = 0;
  const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
  if (got == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  return got == 0;
}

// Returns -1 when the limit passes while the child still runs, or when its status could not be
// read.
int Child::wait_exit(std::chrono::milliseconds limit) {
  wait_until([this] { return !running(); }, limit);
  return status_.value_or(-1);
}

// Sends SIGTERM and waits up to 10 s, then sends SIGKILL and waits another 10 s. A second call,
// such as the one from the destructor, only returns the cached status.
int Child::stop() {
  if (!running()) return status_.value_or(-1);
  ::kill(pid_, SIGTERM);
  // running() is checked again so that SIGKILL is sent only when waitpid still reports a live
  // child.
  if (wait_exit(10s) == -1 && running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  return status_.value_or(-1);
}

// --- Microphone ---------------------------------------------------------------

Microphone::Microphone() {
  // The sample rate comes from the environment. The feeder format below and the silence padding
  // both use it.
  rate_ = static_cast<unsigned>(std::stoul(env_or_die("QV_E2E_RATE")));
  speech_ = read_s16_mono(env_or_die("QV_E2E_SPEECH"));
  if (speech_.empty()) throw std::runtime_error("the speech clip is empty");
  // Appends a third of a second of silence to the clip, for example 5333 zero samples at 16000 Hz.
  // The looped speech therefore has a gap before it repeats.
  speech_.resize(speech_.size() + rate_ / 3, 0.0f);
  // The generator returns one float sample per call. Because the lambda is mutable, its captured
  // position and start_seen persist between calls. mode_, speech_starts_ and speech_frames_ are
  // accessed through atomic operations, so set() may run while samples are being produced.
  feeder_ = std::make_unique<PacedFeeder>(
      env_or_die("QV_E2E_FIFO"),
      [this, position = std::size_t{0}, start_seen = std::uint64_t{0}]() mutable {
        // Silence neither moves position nor counts frames.
        if (mode_.load() == Mode::Silence) return 0.0f;
        // The server reads the FIFO only while a take records, so between
        // takes the feeder sits blocked on a full FIFO and never sees the
        // silence: a new stretch of speech is known by its number. Going on
        // where the last take stopped would drift through the clip, whose
        // last 0.6 s are quiet, until a short take heard nothing else.
        if (const std::uint64_t start = speech_starts_.load(); start != start_seen) {
          start_seen = start;
          position = 0;
        }
        const float sample = speech_[position];
        // Wraps to the clip's start after its padded end. speech_frames_ counts every speech
        // sample handed out.
        position = (position + 1) % speech_.size();
        speech_frames_.fetch_add(1);
        return sample;
      },
      PacedFeeder::Format{.f32 = true, .channels = 1, .rate = rate_}, /*small_pipe=*/true);
  // Construction fails here rather than later, when a take would hear nothing.
  if (!feeder_->ok()) throw std::runtime_error("the microphone's FIFO does not open");
}

Microphone::~Microphone() = default;

void Microphone::set(Mode mode) {
  // Only a change into Speech bumps speech_starts_, so setting Speech twice keeps the clip's
  // position. The counter is raised before the mode is stored, so the generator's first speech
  // sample already sees the new start and begins at 0.
  if (mode == Mode::Speech && mode_.load() != Mode::Speech) speech_starts_.fetch_add(1);
  mode_.store(mode);
}

// Throws when either drain reports failure. The mode has already changed to Silence by then.
void Microphone::silence_and_drain() {
  set(Mode::Silence);
  // Twice: the piece in the making when the mode changed may still hold
  // speech, and is written after the first drain.
  if (!feeder_->drain() || !feeder_->drain()) throw std::runtime_error("the microphone's feeder is stuck");
}

// --- Target -----------------------------------------------------------------

Target::Target() {
  // The three files are truncated before the helper starts, so reads see only this run's output.
  const fs::path work = env_or_die("QV_E2E_WORK");
  text_ = work / "target-text";
  events_ = work / "target-events";
  const fs::path out = work / "target-out";
  for (const auto& p : {text_, events_, out}) std::ofstream(p, std::ios::trunc);
  // Starts the helper in window mode with the text and event file paths. The helper inherits this
  // process's environment unchanged.
  process_ = std::make_unique<Child>(std::vector<std::string>{QV_E2E_TARGET, "window", text_, events_},
                                     std::map<std::string, std::string>{}, out, work / "target-err");
  std::string ready;
  // The helper announces itself with one line, "ready <window id>". Waiting for the newline avoids
  // parsing a half-written line, and a failure reports the helper's stderr.
  if (!wait_until([&] {
        ready = read_file(out);
        return ready.find('\n') != std::string::npos;
      }) ||
      !ready.starts_with("ready ")) {
    throw std::runtime_error("the target window did not start: " + read_file(work / "target-err"));
  }
  // Parses the decimal number after the six characters of "ready "; stoul stops at the newline.
  // For example, "ready 41943041\n" gives 41943041.
  window_ = std::stoul(ready.substr(6));
}

std::string Target::text() const { return read_file(text_); }

void Target::clear() {
  std::ofstream(text_, std::ios::trunc);
  std::ofstream(events_, std::ios::trunc);
}

// One entry per line of the events file, without the newlines.
std::vector<std::string> Target::events() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(events_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Asks the window manager to activate the window, then sets X focus directly. Only holds_focus
// decides the result, within wait_until's default limit; xdotool failures are ignored.
bool Target::focus() {
  xdotool("windowactivate --sync " + std::to_string(window_));
  xdotool("windowfocus --sync " + std::to_string(window_));
  return wait_until([this] { return holds_focus(window_); });
}

// SIGSTOP freezes the whole helper process until SIGCONT resumes it.
void Target::pause(bool stopped) { ::kill(process_->pid(), stopped ? SIGSTOP : SIGCONT); }

// Runs the helper in clipboard mode and returns what it printed.
std::string clipboard_text() { return shell(std::string(QV_E2E_TARGET) + " clipboard"); }

// --- the tray's Quit ----------------------------------------------------------------

namespace {
constexpr const char* kBusName = "com.tolbek.quorraveline";
}

// Finds the tray menu with gdbus: first the StatusNotifierItem's Menu property for the menu's
// object path, then the dbusmenu layout for the id of the quit entry. If either lookup fails, the
// constructor returns before menu_, item_ or bus_ are set.
TrayQuit::TrayQuit() {
  const std::string dest = "gdbus call --session --dest " + std::string(kBusName) + " --object-path ";
  const std::string property =
      shell(dest + "/org/ayatana/NotificationItem/main --method org.freedesktop.DBus.Properties.Get "
                   "org.kde.StatusNotifierItem Menu 2>/dev/null");
  std::smatch path;
  // gdbus prints the variant as text, so the path is taken from its objectpath '...' literal.
  if (!std::regex_search(property, path, std::regex("objectpath '([^']+)'"))) return;
  const std::string layout = shell(dest + path[1].str() + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
  std::smatch item;
  // The entry id is the integer that opens the tuple holding the quit label. [^}]* keeps the match
  // within that item's property dictionary.
  if (!std::regex_search(layout, item, std::regex("\\((\\d+), \\{[^}]*'label': <'Quit Quorraveline'>"))) return;
  menu_ = path[1].str();
  item_ = std::stoi(item[1].str());
  // Errors are ignored here; on failure the connection is null.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

TrayQuit::~TrayQuit() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Sends a dbusmenu "clicked" Event with int32 0 as data and 0 as the timestamp, without waiting
// for a reply. The flush only confirms the message left this connection, not that the application
// quit.
bool TrayQuit::click() {
  g_dbus_connection_call(bus_, kBusName, menu_.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", item_, "clicked", g_variant_new_int32(0), 0u), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

// --- data folder and application ----------------------------------------------------

DataFolder make_data_folder(const std::string& name, const std::string& model_id,
                            const std::optional<testmodel::Spec>& spec) {
  // Each name gets its own folder under the work directory, wiped first so no earlier run's models
  // or settings remain.
  DataFolder data{fs::path(env_or_die("QV_E2E_WORK")) / ("data-" + name)};
  fs::remove_all(data.xdg_data_home);
  fs::create_directories(data.models());
  if (spec) {
    // Copies the built test model as ggml-<model_id>.bin, so id "tiny" gives ggml-tiny.bin.
    // Without a spec the folder has no model file, while the settings still name one.
    const fs::path model = testmodel::ensure(*spec, testmodel::build_dir(), "e2e");
    fs::copy_file(model, data.models() / ("ggml-" + model_id + ".bin"));
  }
  // Writes a settings file whose activeModel is model_id, inserted as is between quotes.
  std::ofstream(data.settings()) << "{\n  \"activeModel\": \"" << model_id << "\"\n}";
  return data;
}

// XDG_DATA_HOME points the application at the test's data folder. A nonzero port also opens
// WebKit's remote inspector on localhost.
App::App(DataFolder data, int inspector_port) : data_(std::move(data)) {
  out_ = data_.xdg_data_home / "app-out";
  err_ = data_.xdg_data_home / "app-err";
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", data_.xdg_data_home}};
  if (inspector_port != 0) env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port);
  process_ = std::make_unique<Child>(std::vector<std::string>{QV_E2E_APP}, env, out_, err_);
}

// Stops the application and reports any nonzero status, including 143 after a SIGTERM.
App::~App() {
  const int status = process_->stop();
  if (status != 0) std::fprintf(stderr, "the application ended with status %d\n", status);
}

// Splits lines of the form "[<number>] message" into a stamp and a message, so "[125] started"
// gives (125, "started"). Lines without the bracket keep stamp 0 and their full text. A bracket
// that does not start with a number makes stoll throw.
std::vector<std::pair<std::int64_t, std::string>> App::timed_log() const {
  std::vector<std::pair<std::int64_t, std::string>> lines;
  std::istringstream in(read_file(data_.log()));
  for (std::string line; std::getline(in, line);) {
    const auto close = line.find("] ");
    if (line.starts_with('[') && close != std::string::npos) {
      lines.emplace_back(std::stoll(line.substr(1, close - 1)), line.substr(close + 2));
    } else {
      lines.emplace_back(0, line);
    }
  }
  return lines;
}

std::vector<std::string> App::log() const {
  std::vector<std::string> lines;
  for (auto& [_, message] : timed_log()) lines.push_back(message);
  return lines;
}

// Only lines at index from or later count, so a caller can pass the log size taken before an
// action and ignore earlier matches. The log file is read again on each poll.
bool App::wait_log(const std::string& prefix, std::size_t from, std::chrono::milliseconds limit) const {
  return wait_until(
      [&] {
        const auto lines = log();
        for (std::size_t i = from; i < lines.size(); ++i) {
          if (lines[i].starts_with(prefix)) return true;
        }
        return false;
      },
      limit);
}

std::string App::stderr_text() const { return read_file(err_); }

// Reads one field of /proc/<pid>/status, such as VmRSS, whose value is given in kB. stol skips the
// blanks after the colon and stops at " kB", so "VmRSS:\t  123456 kB" gives 123456. Returns -1
// when the field is absent or the file cannot be read.
long App::status_kib(const std::string& field) const {
  std::istringstream in(read_file("/proc/" + std::to_string(process_->pid()) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// --- the X display ------------------------------------------------------------

Display* display() {
  // One connection per thread: Xlib calls on one connection from two
  // threads need locking that the tests do not want to think about.
  static thread_local Display* d = [] {
    // Opened on the first call in each thread and kept for that thread's lifetime. Failure throws.
    Display* opened = XOpenDisplay(nullptr);
    if (opened == nullptr) throw std::runtime_error("no X display");
    return opened;
  }();
  return d;
}

namespace {

// Prefers the UTF-8 _NET_WM_NAME, reading up to 1024 32-bit units, and falls back to WM_NAME
// through XFetchName. The result is empty when neither is set.
std::string window_name(Window w) {
  Display* d = display();
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return name;
  }
  char* plain = nullptr;
  if (XFetchName(d, w, &plain) && plain != nullptr) {
    name = plain;
    XFree(plain);
  }
  return name;
}

// Walks the whole tree depth-first from w, keeping windows whose name matches and, when width is
// nonzero, whose size matches exactly. Parents come before their children in out.
void collect(Window w, const std::string& name, int width, int height, std::vector<Window>& out) {
  Display* d = display();
  XWindowAttributes a{};
  if (window_name(w) == name && XGetWindowAttributes(d, w, &a) &&
      (width == 0 || (a.width == width && a.height == height))) {
    out.push_back(w);
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  // A window that vanished mid-walk fails XQueryTree, and that branch ends.
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return;
  for (unsigned int i = 0; i < n; ++i) collect(children[i], name, width, height, out);
  if (children) XFree(children);
}

// Errors about windows that went away between two requests are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Installs the do-nothing error handler once per process, on the first call. It replaces Xlib's
// default handler, which would exit, for every connection.
std::vector<Window> find_windows(const std::string& name, int width, int height) {
  static bool handler = (XSetErrorHandler(ignore_errors), true);
  (void)handler;
  std::vector<Window> out;
  collect(DefaultRootWindow(display()), name, width, height, out);
  return out;
}

// IsViewable requires the window and all of its ancestors to be mapped.
bool viewable(Window window) {
  XWindowAttributes a{};
  return XGetWindowAttributes(display(), window, &a) && a.map_state == IsViewable;
}

// Reads the single CARDINAL of _NET_WM_PID. Xlib returns 32-bit property data as longs, which is
// why a long is read. Returns -1 for window 0, a missing property or an item count other than one.
pid_t window_pid(Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = -1;
  const Atom property = XInternAtom(display(), "_NET_WM_PID", False);
  if (window != 0 &&
      XGetWindowProperty(display(), window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr) {
    if (items == 1) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
    XFree(data);
  }
  return pid;
}

// Returns the root-relative position of the window's origin together with its size, or a default
// Rect when the attributes cannot be read.
Rect geometry(Window window) {
  Display* d = display();
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, window, &a)) return {};
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// True when the focus is on the window or on any of its descendants.
bool holds_focus(Window window) {
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(display(), &focused, &revert);
  if (focused == window) return true;
  // GTK may focus a child of its top-level window.
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  // Walks up from the focused window until it meets the window, the root, None or PointerRoot, or
  // a window that has vanished.
  for (Window w = focused; w != 0 && w != PointerRoot;) {
    if (XQueryTree(display(), w, &root, &parent, &children, &n) == 0) return false;
    if (children) XFree(children);
    if (parent == window) return true;
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

// Counts the pixels that pass test in the half-open box from (x0, y0) up to but excluding (x1,
// y1).
std::size_t Screen::count(int x0, int y0, int x1, int y1, bool (*test)(const Rgb&)) const {
  std::size_t n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += test(at(x, y)) ? 1 : 0;
  }
  return n;
}

// Copies the root window's pixels, so whatever lies on top at rect is what gets read. Pixels are
// stored row by row; a failed grab leaves them empty. Red comes from bits 16–23, green from bits
// 8–15 and blue from bits 0–7.
Screen grab(const Rect& rect) {
  Display* d = display();
  Screen screen{rect, {}};
  XImage* image = XGetImage(d, DefaultRootWindow(d), rect.x, rect.y, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (image == nullptr) return screen;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      screen.pixels.push_back(Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                                  static_cast<int>(p & 0xff)});
    }
  }
  XDestroyImage(image);
  return screen;
}

// Fixed channel thresholds, used to tell the overlay's states apart and to find the page's white
// knob.
bool reddish(const Rgb& c) { return c.r > 200 && c.g < 140 && c.b < 110; }
bool bluish(const Rgb& c) { return c.b > 200 && c.r < 160 && c.g < 160; }
bool whitish(const Rgb& c) { return c.r > 215 && c.g > 215 && c.b > 215; }

// --- the overlay -------------------------------------------------------------

namespace {
// The overlay's exact size, which picks it out among all windows that share its name.
constexpr int kPillW = 260, kPillH = 54;
}

const char* to_string(OverlayWatcher::Look look) {
  switch (look) {
    case OverlayWatcher::Look::Hidden: return "hidden";
    case OverlayWatcher::Look::Recording: return "recording";
    case OverlayWatcher::Look::Transcribing: return "transcribing";
    case OverlayWatcher::Look::Other: return "other";
  }
  // Reached only for values outside the four named looks.
  return "?";
}

// Renders the history as entries like " recording@830,1000+wave". "(focus lost)" is added when the
// target lost focus at some point during that stretch.
std::string describe(const std::vector<OverlayWatcher::Seen>& seen) {
  std::string out;
  for (const auto& s : seen) {
    out += std::string(" ") + to_string(s.look) + "@" + std::to_string(s.rect.x) + "," + std::to_string(s.rect.y) +
           (s.wave ? "+wave" : "") + (s.target_focused ? "" : "(focus lost)");
  }
  return out;
}

// Settled once the history is non-empty and its latest look is Hidden.
bool wait_pill_settled(const OverlayWatcher& overlay, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto seen = overlay.seen();
        return !seen.empty() && seen.back().look == OverlayWatcher::Look::Hidden;
      },
      limit);
}

// Sampling starts at construction. An exception ends the thread with a message, and the history
// gathered so far remains readable.
OverlayWatcher::OverlayWatcher(Window target) : target_(target) {
  thread_ = std::thread([this] {
    try {
      run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "overlay watcher stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "overlay watcher stopped\n");
    }
  });
}

// The loop notices the flag after at most one sample and one 15 ms sleep.
OverlayWatcher::~OverlayWatcher() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

// Searches by name and exact size until the overlay appears, then keeps that window id. Each round
// takes one sample. While the overlay is not viewable, the sample keeps Seen's default look and
// rect.
void OverlayWatcher::run() {
  Window pill = 0;
  while (!stop_.load()) {
    if (pill == 0) {
      const auto found = find_windows("Quorraveline", kPillW, kPillH);
      if (!found.empty()) pill = found.front();
    }
    Seen sample{.since_us = now_us()};
    if (pill != 0 && viewable(pill)) {
      sample.rect = geometry(pill);
      const Screen s = grab(sample.rect);
      if (!s.pixels.empty()) {
        // The pill's colour at its right end, where neither label nor wave
        // draws; the wave's white right of the label.
        const Rgb end = s.at(kPillW - 12, 20);
        sample.look = reddish(end) ? Look::Recording : bluish(end) ? Look::Transcribing : Look::Other;
        // The wave region is x 180–239 and y 14–39 relative to the overlay. Any whitish pixel
        // there counts.
        sample.wave = sample.look == Look::Recording && s.count(kPillW - 80, 14, kPillW - 20, 40, whitish) > 0;
      } else {
        sample.look = Look::Other;
      }
      sample.target_focused = holds_focus(target_);
    }
    {
      std::lock_guard lock(mutex_);
      // Consecutive samples with the same look merge into one entry, which keeps its first time
      // and rect. wave is ORed and focus is ANDed, so one sample with a wave marks the whole
      // stretch, and so does one sample without focus.
      if (seen_.empty() || seen_.back().look != sample.look) {
        seen_.push_back(sample);
      } else {
        seen_.back().wave = seen_.back().wave || sample.wave;
        seen_.back().target_focused = seen_.back().target_focused && sample.target_focused;
      }
    }
    std::this_thread::sleep_for(15ms);
  }
}

// Returns a copy taken under the lock, safe to read while sampling goes on.
std::vector<OverlayWatcher::Seen> OverlayWatcher::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Reports Hidden before the first sample.
OverlayWatcher::Look OverlayWatcher::now() const {
  std::lock_guard lock(mutex_);
  return seen_.empty() ? Look::Hidden : seen_.back().look;
}

// Keeps only the latest entry, so wait_for still matches the current look but nothing older.
void OverlayWatcher::clear() {
  std::lock_guard lock(mutex_);
  if (!seen_.empty()) seen_.erase(seen_.begin(), seen_.end() - 1);
}

// Any entry in the history counts, not just the latest, so a look that came and went between polls
// is still found.
bool OverlayWatcher::wait_for(Look look, std::chrono::milliseconds limit) const {
  return wait_until(
      [&] {
        const auto all = seen();
        for (const auto& s : all) {
          if (s.look == look) return true;
        }
        return false;
      },
      limit);
}

// Returns the first match in find_windows' depth-first order, or 0 when none matches.
Window main_window() {
  for (Window w : find_windows("Quorraveline")) {
    const Rect r = geometry(w);
    // 460 px wide, and as tall as the page (620 px) and the menu bar above it.
    if (r.width == 460 && r.height >= 620 && viewable(w)) return w;
  }
  return 0;
}

namespace {

// Activates the main window and clicks the page's own background (right of
// the title, below the menu bar); the window, or 0.
Window click_main_page() {
  const Window main = main_window();
  if (main == 0) return 0;
  xdotool("windowactivate --sync " + std::to_string(main));
  wait_until([&] { return holds_focus(main); });
  const Rect r = geometry(main);
  // Clicks 20 px left of the window's right edge and 60 px below its top.
  xdotool("mousemove --sync " + std::to_string(r.x + r.width - 20) + " " + std::to_string(r.y + 60) + " click 1");
  return main;
}

// Tells when another client takes the clipboard from the moment it is made:
// the X server sends an event for each new owner (XFixes), also when the
// owner is the one before.
class ClipboardOwnerWatch {
 public:
  // The XFixes version must be queried before its requests are used. Selecting the events on the
  // root and syncing makes the server apply the selection before forget() clears any events
  // already queued.
  ClipboardOwnerWatch() : display_(display()), clipboard_(XInternAtom(display_, "CLIPBOARD", False)) {
    int error_base = 0, major = 5, minor = 0;
    if (!XFixesQueryExtension(display_, &event_base_, &error_base) ||
        !XFixesQueryVersion(display_, &major, &minor)) {
      throw std::runtime_error("the X server has no XFixes");
    }
    XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSync(display_, False);
    forget();
  }
  // Stops the events and drops any still queued, so this thread's connection does not keep stale
  // ones.
  ~ClipboardOwnerWatch() {
    XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_, 0);
    XSync(display_, False);
    forget();
  }
  ClipboardOwnerWatch(const ClipboardOwnerWatch&) = delete;
  ClipboardOwnerWatch& operator=(const ClipboardOwnerWatch&) = delete;

  // True when the clipboard got an owner since the watch began (or the last
  // call), within `limit`.
  bool wait(std::chrono::milliseconds limit) {
    // Each poll waits at most 200 ms, so the deadline is checked at least that often.
    // XCheckTypedEvent reads from the socket when poll reports data; events of other types stay
    // queued.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      XEvent event;
      // Reads what the connection holds, without blocking.
      if (XCheckTypedEvent(display_, event_base_ + XFixesSelectionNotify, &event)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 200ms).count()));
    }
  }

 private:
  void forget() {
    XEvent event;
    while (XCheckTypedEvent(display_, event_base_ + XFixesSelectionNotify, &event)) {
    }
  }
  Display* display_;
  Atom clipboard_;
  int event_base_ = 0;
};

// Exact equality of every pixel's RGB values, including equal pixel counts.
bool same(const Screen& a, const Screen& b) {
  if (a.pixels.size() != b.pixels.size()) return false;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    if (a.pixels[i].r != b.pixels[i].r || a.pixels[i].g != b.pixels[i].g || a.pixels[i].b != b.pixels[i].b) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Polls one pixel 4 px right of and 40 px below the window's origin. The page counts as painted
// once that pixel is dark: its channels must sum to less than 200, so (30, 30, 40) = 100 passes.
bool wait_main_page_painted(std::chrono::milliseconds limit) {
  return wait_until(
      [] {
        const Window main = main_window();
        if (main == 0) return false;
        const Rect r = geometry(main);
        // Below the menu bar, left of the title.
        const Screen s = grab({r.x + 4, r.y + 40, 1, 1});
        return !s.pixels.empty() && s.pixels[0].r + s.pixels[0].g + s.pixels[0].b < 200;
      },
      limit);
}

// Returns the window's rect once the page rests at its foot: the knob is in place and two grabs
// 150 ms apart match. Returns nullopt otherwise.
std::optional<Rect> main_page_at_foot() {
  const Window main = wait_main_page_painted() ? click_main_page() : 0;
  if (main == 0) return std::nullopt;
  const Rect r = geometry(main);
  // At the foot, the launch-at-login switch's white knob, a disc about 20
  // pixels wide, stands around (387, 557). One white pixel there is not
  // enough: at the page's top the "M" of a model's "Download · 142 MB" covers
  // it, at times light enough to pass, and a loaded page that has not yet
  // begun to scroll stands still; the click then lands on an empty card. The
  // page also scrolls smoothly, past the letters of every card. The disc's
  // middle row and column, white end to end, are the knob's alone.
  const auto knob_in_place = [&] {
    // A 15×15 square at (380, 550); its index 7 is the knob's middle at (387, 557).
    const Screen s = grab({r.x + 380, r.y + 550, 15, 15});
    if (s.pixels.size() != 15 * 15) return false;
    for (int i = 0; i < 15; ++i) {
      if (!whitish(s.at(i, 7)) || !whitish(s.at(7, i))) return false;
    }
    return true;
  };
  // Presses End on every poll until the knob is seen, in case earlier presses came before the page
  // could scroll.
  bool at_foot = wait_until([&] {
    xdotool("key End");
    return knob_in_place();
  });
  if (!at_foot) return std::nullopt;
  Screen before = grab(r);
  // Each poll sleeps 150 ms and compares with the previous grab, so still means two identical
  // frames 150 ms apart.
  const bool still = wait_until(
      [&] {
        std::this_thread::sleep_for(150ms);
        Screen now = grab(r);
        const bool unchanged = same(before, now);
        before = std::move(now);
        return unchanged;
      });
  // The knob is checked again after the page stops moving.
  if (!still || !knob_in_place()) return std::nullopt;
  return r;
}

namespace {

// Whole seconds, truncated: 1500 ms gives "1 s".
std::string seconds(std::chrono::milliseconds ms) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ms).count()) + " s";
}

}  // namespace

// Returns an empty string on success, otherwise a message naming the step that failed.
std::string copy_main_page(std::chrono::milliseconds limit) {
  if (!wait_main_page_painted(limit)) return "the main window did not show its page within " + seconds(limit);
  if (click_main_page() == 0) return "the main window went away";
  // The watch begins before the keys are pressed, so an owner change they cause cannot be missed.
  ClipboardOwnerWatch watch;
  // --clearmodifiers releases any held modifiers while the keys are sent.
  xdotool("key --clearmodifiers ctrl+a ctrl+c");
  if (!watch.wait(limit)) {
    return "Control+A, Control+C on the main page did not change the clipboard within " + seconds(limit);
  }
  return "";
}

// On failure, failure holds the message and text stays empty. The selection is lifted in either
// case.
PageText page_text(std::chrono::milliseconds limit) {
  PageText page;
  page.failure = copy_main_page(limit);
  if (page.failure.empty()) {
    // The new owner answers the read; an empty answer is read again.
    std::string text;
    // The assignment inside the condition keeps the last non-empty read.
    if (wait_until([&] { return !(text = clipboard_text()).empty(); }, limit)) {
      page.text = std::move(text);
    } else {
      page.failure = "the clipboard's new owner gave no text within " + seconds(limit);
    }
  }
  // Another click on the background lifts the selection (from elsewhere:
  // a move to where the pointer already is never ends).
  xdotool("mousemove 0 0");
  // This click's result is not checked, since only the selection's removal matters here.
  click_main_page();
  xdotool("mousemove 0 0");
  return page;
}

// Saves a whole-screen PNG with ImageMagick's import, then a cropped copy through convert; +repage
// drops the crop's offset from the PNG.
void screenshot(const std::string& name, const Rect& crop) {
  const std::string dir = QV_E2E_SCREENSHOT_DIR;
  const std::string whole = dir + "/" + name + ".png";
  const std::string part = dir + "/" + name + "-crop.png";
  int status = 0;
  shell("mkdir -p '" + dir + "' && import -window root '" + whole + "' && convert '" + whole + "' -crop " +
            std::to_string(crop.width) + "x" + std::to_string(crop.height) + "+" + std::to_string(crop.x) + "+" +
            std::to_string(crop.y) + " +repage '" + part + "'",
        &status);
  // Prints the crop's path, marked failed when the shell pipeline ended with a nonzero status.
  std::printf("screenshot: %s%s\n", part.c_str(), status == 0 ? "" : " (failed)");
}

}  // namespace e2e
