// The real executable on a desktop of its own (run under with-desktop.sh):
// started as a user starts it, looked at from outside the way the desktop
// sees it. Windows through the X server, the tray menu over the session bus
// as a tray host reaches it, the log in the temporary HOME, and the pages
// through WebKit's remote inspector.
#include <gtest/gtest.h>
// Xlib's macros (None, Status, Bool) come after the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/test_models.h"
#include "page_inspector.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);

using inspector::eventually;

fs::path data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return fs::path(xdg ? xdg : std::string(std::getenv("HOME")) + "/.local/share") / "com.tolbek.quorraveline";
}

std::vector<std::string> log_lines() {
  std::ifstream in(data_dir() / "log.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find("] ");
    lines.push_back(space == std::string::npos ? line : line.substr(space + 2));
  }
  return lines;
}

std::optional<std::size_t> log_index(const std::function<bool(const std::string&)>& match) {
  const auto lines = log_lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (match(lines[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> log_index_of(const std::string& line) {
  return log_index([&](const std::string& l) { return l == line; });
}

// The tray icon's folders in the places the application may keep them: the
// user's runtime folder and the temporary folder that this test gives it.
std::vector<fs::path> tray_folders() {
  std::vector<fs::path> found;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* folder = std::getenv(variable);
    std::error_code error;
    if (folder == nullptr) continue;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().filename().string().starts_with("quorraveline-tray-")) found.push_back(entry.path());
    }
  }
  return found;
}

// A folder of this desktop's own as the temporary folder, so that no other
// process's tray folder is looked at.
void use_private_tmpdir() {
  const fs::path tmp = fs::path(std::getenv("HOME")) / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
}

// The synthetic model in the models folder, as if downloaded, and the
// settings making it the active one: it loads at start.
void install_active_model() {
  fs::create_directories(data_dir() / "models");
  fs::copy_file(fakes::small_model(), data_dir() / "models" / "ggml-tiny.en.bin",
                fs::copy_options::overwrite_existing);
  std::ofstream(data_dir() / "settings.json") << R"({"activeModel": "tiny.en"})";
}

bool model_loaded() {
  return log_index([](const std::string& l) { return l.starts_with("preload: loaded tiny.en"); }).has_value();
}

// --- the process ------------------------------------------------------------------

struct Process {
  pid_t pid = -1;
  std::optional<int> status;

  // The executable, open to the page inspector on `port` when it is not 0.
  static Process start(int port) {
    Process p;
    p.pid = inspector::spawn_inspectable(QV_EXECUTABLE, port);
    return p;
  }

  // The executable with its standard error going to `file`.
  static Process start_logging_errors(const fs::path& file) { return start_through({}, file); }

  // The executable as the last word of `command` (a launcher before it),
  // with its standard error going to `errors` when given. The termination
  // signals start at their defaults, whatever this test was started with.
  static Process start_through(const std::vector<std::string>& command, const fs::path& errors = {}) {
    Process p;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errors.empty()) posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words = command;
    words.push_back(QV_EXECUTABLE);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&p.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return p;
  }

  // The exit status once the process has ended (waits up to `bound`).
  std::optional<int> wait(std::chrono::seconds bound = kPatience) {
    if (status) return status;
    eventually(
        [&] {
          int raw = 0;
          if (waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
          }
          return false;
        },
        bound);
    return status;
  }

  ~Process() {
    if (pid > 0 && !status) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// --- the X server -------------------------------------------------------------------

struct XWindow {
  Window id = 0;
  std::string title;
  int x = 0;  // root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

class XServer {
 public:
  // Windows come and go while they are looked at: a request about one that
  // has gone is no failure.
  XServer() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // Every client window of the process.
  std::vector<XWindow> windows_of(pid_t pid) {
    std::vector<XWindow> found;
    walk(DefaultRootWindow(display_), pid, found);
    return found;
  }

  std::optional<XWindow> find(pid_t pid, const std::function<bool(const XWindow&)>& match) {
    for (const XWindow& w : windows_of(pid)) {
      if (match(w)) return w;
    }
    return std::nullopt;
  }

  // What the close button of a window manager sends.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  void walk(Window window, pid_t pid, std::vector<XWindow>& found) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      if (pid_of(children[i]) == pid) {
        if (auto w = describe(children[i])) found.push_back(*w);
      }
      walk(children[i], pid, found);
    }
    if (children != nullptr) XFree(children);
  }

  long pid_of(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
      if (items == 1) pid = *reinterpret_cast<long*>(data);
      XFree(data);
    }
    return pid;
  }

  std::optional<XWindow> describe(Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    XWindow w;
    w.id = window;
    w.width = attributes.width;
    w.height = attributes.height;
    w.viewable = attributes.map_state == IsViewable;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &w.x, &w.y, &child);
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name != nullptr) {
      w.title = name;
      XFree(name);
    }
    return w;
  }

  Display* display_;
};

bool is_main(const XWindow& w) { return w.title == "Quorraveline" && w.width == 460; }
bool is_floating(const XWindow& w) { return w.title == "Quorraveline" && w.width == 260 && w.height == 54; }
bool is_help(const XWindow& w) { return w.title == "Quorraveline Help"; }

// --- the tray menu, as a tray host reaches it -----------------------------------------

class TrayMenu {
 public:
  TrayMenu() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~TrayMenu() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // The ids and labels of the menu's items, in order.
  std::vector<std::pair<int, std::string>> items() {
    std::vector<std::pair<int, std::string>> out;
    const std::string path = menu_path();
    if (path.empty()) return out;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kName, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) return out;
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      properties = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      std::string text;
      if (g_variant_lookup(properties, "label", "&s", &label)) text = label;
      const char* type = nullptr;
      if (g_variant_lookup(properties, "type", "&s", &type)) text = std::string("(") + type + ")";
      out.emplace_back(id, text);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  bool click(const std::string& label) {
    for (const auto& [id, text] : items()) {
      if (text != label) continue;
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, kName, menu_path().c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
          nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      return true;
    }
    return false;
  }

 private:
  static constexpr const char* kName = "com.tolbek.quorraveline";

  std::string menu_path() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kName, "/org/ayatana/NotificationItem/main", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, nullptr);
    if (reply == nullptr) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
  }

  GDBusConnection* bus_;
};

void run_xdotool(const std::string& arguments) {
  ASSERT_EQ(std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()), 0) << arguments;
}

// --- the test ------------------------------------------------------------------------------

TEST(Application, RunsOnTheDesktopFromStartToQuit) {
  use_private_tmpdir();
  // A synthetic model in the models folder, as if downloaded.
  fs::create_directories(data_dir() / "models");
  fs::copy_file(fakes::small_model(), data_dir() / "models" / "ggml-tiny.en.bin");

  const int port = inspector::free_port();
  Process app = Process::start(port);
  ASSERT_GT(app.pid, 0);
  XServer x;
  ASSERT_TRUE(x.open());

  // Start-up: the setup hook's line, then the microphone check at ready.
  ASSERT_TRUE(eventually([] { return log_index_of("mic: authorization Authorized").has_value(); }))
      << "log: " << ::testing::PrintToString(log_lines());
  const auto ok = log_index_of("startup: ok");
  ASSERT_TRUE(ok);
  EXPECT_LT(*ok, *log_index_of("mic: authorization Authorized"));

  // `main` found and mapped (or unmapped). The tree walk can miss a window
  // while the window manager reparents it: that counts as neither.
  const auto main_shows = [&](bool shown) {
    const auto window = x.find(app.pid, is_main);
    return window && window->viewable == shown;
  };

  // `main` shows; `floating` stays hidden at the bottom centre.
  ASSERT_TRUE(eventually([&] { return x.find(app.pid, [](const XWindow& w) { return is_main(w) && w.viewable; }).has_value(); }));
  // (Its page is painted once while nobody can see it; then it is unmapped.)
  std::optional<XWindow> floating;
  EXPECT_TRUE(eventually([&] {
    floating = x.find(app.pid, is_floating);
    return floating && !floating->viewable && floating->x == 830 && floating->y == 978;
  })) << (floating ? "floating at " + std::to_string(floating->x) + "," + std::to_string(floating->y) +
                         (floating->viewable ? ", mapped" : ", unmapped")
                   : "no floating window");
  EXPECT_FALSE(x.find(app.pid, is_help));

  // The main page lists the fourteen models, the placed one as downloaded.
  inspector::PageInspector page(port);
  ASSERT_TRUE(page.connect("quorraveline://localhost/index.html"));
  ASSERT_TRUE(page.until("document.querySelectorAll('#model-list .model-card').length === 14"));
  EXPECT_EQ(page.evaluate("document.querySelector('.model-card[data-id=\"tiny.en\"] .badge').textContent"),
            "Downloaded");
  EXPECT_EQ(page.evaluate("document.querySelector('.model-card[data-id=\"base.en\"] .badge').textContent"),
            "Active");

  // Selecting it preloads it.
  ASSERT_EQ(page.evaluate("document.querySelector('.model-card[data-id=\"tiny.en\"] .model-btn.use').click(), true"),
            true);
  ASSERT_TRUE(eventually([] {
    return log_index([](const std::string& l) { return l.starts_with("preload: loaded tiny.en"); }).has_value();
  })) << ::testing::PrintToString(log_lines());

  // Closing `main` hides it; the process goes on.
  const auto main = x.find(app.pid, is_main);
  ASSERT_TRUE(main);
  x.request_close(main->id);
  ASSERT_TRUE(eventually([&] { return main_shows(false); }));
  EXPECT_FALSE(app.wait(std::chrono::seconds(1)));

  // The tray menu, as a tray host reads it; "Show Quorraveline" brings `main` back.
  TrayMenu tray;
  std::vector<std::string> labels;
  ASSERT_TRUE(eventually([&] {
    labels.clear();
    for (const auto& [id, label] : tray.items()) labels.push_back(label);
    return labels.size() == 5;
  }));
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Quorraveline", "Quorraveline Help\u2026", "Check for Updates\u2026",
                                              "(separator)", "Quit Quorraveline"}));
  ASSERT_TRUE(tray.click("Show Quorraveline"));
  ASSERT_TRUE(eventually([&] { return main_shows(true); }));

  // The help window from the menu entry's shortcut, and from the page's Help link.
  run_xdotool("windowactivate --sync " + std::to_string(main->id));
  run_xdotool("key --clearmodifiers ctrl+shift+slash");
  ASSERT_TRUE(eventually([&] { return x.find(app.pid, [](const XWindow& w) { return is_help(w) && w.viewable; }).has_value(); }));
  const auto help = x.find(app.pid, is_help);
  x.request_close(help->id);
  ASSERT_TRUE(eventually([&] { return !x.find(app.pid, is_help).has_value(); })) << "closing help destroys it";
  ASSERT_EQ(page.evaluate("document.getElementById('open-help').click(), true"), true);
  ASSERT_TRUE(eventually([&] { return x.find(app.pid, [](const XWindow& w) { return is_help(w) && w.viewable; }).has_value(); }));

  // A second start brings the first instance's `main` forward and ends with 0.
  x.request_close(main->id);
  ASSERT_TRUE(eventually([&] { return main_shows(false); }));
  Process second = Process::start(0);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(eventually([&] { return main_shows(true); }));

  // The tray's quit ends the process with 0 and frees the model once.
  ASSERT_TRUE(tray.click("Quit Quorraveline"));
  EXPECT_EQ(app.wait(), 0);
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shutdown: model freed"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(tray_folders(), std::vector<fs::path>{});
}

// The key that ends a shortcut capture does not also press the page's
// button: Space on the focused Change button starts a capture on its way up;
// pressed again, the key listener ends the capture on its way down, and its
// way up must not start another. The same with Return.
TEST(Application, AKeyThatEndsACaptureDoesNotStartAnother) {
  use_private_tmpdir();
  fs::remove(data_dir() / "log.txt");
  const int port = inspector::free_port();
  Process app = Process::start(port);
  ASSERT_GT(app.pid, 0);
  XServer x;
  ASSERT_TRUE(x.open());
  std::optional<XWindow> main;
  ASSERT_TRUE(eventually([&] {
    main = x.find(app.pid, [](const XWindow& w) { return is_main(w) && w.viewable; });
    return main.has_value();
  }));
  inspector::PageInspector page(port);
  ASSERT_TRUE(page.connect("quorraveline://localhost/index.html"));
  ASSERT_TRUE(page.until("document.querySelector('#hold-field .keycap') !== null"));
  ASSERT_TRUE(eventually([] { return log_index_of("hotkey: tap installed, listening").has_value(); }));
  run_xdotool("windowactivate --sync " + std::to_string(main->id));
  // Tabs that reach the page: once one has, the keys before it have too.
  page.evaluate("window.tabs = 0, addEventListener('keydown', (e) => { if (e.key === 'Tab') tabs++; }, true), true");

  const auto count = [](const std::string& prefix) {
    const auto lines = log_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  int tabs = 0;
  for (const std::string key : {"space", "Return"}) {
    SCOPED_TRACE(key);
    const auto captures = count("hotkey: capturing hold");
    const auto ends = count("hotkey: capture hold cancelled");
    ASSERT_EQ(page.evaluate("document.getElementById('hold-change').focus(), "
                            "document.activeElement === document.getElementById('hold-change')"),
              true);
    run_xdotool("key " + key);
    ASSERT_TRUE(eventually([&] { return count("hotkey: capturing hold") == captures + 1; }))
        << ::testing::PrintToString(log_lines());
    ASSERT_TRUE(page.until("document.getElementById('hold-field').classList.contains('live')"))
        << ::testing::PrintToString(log_lines());

    run_xdotool("keydown " + key);
    ASSERT_TRUE(eventually([&] { return count("hotkey: capture hold cancelled") == ends + 1; }))
        << ::testing::PrintToString(log_lines());
    run_xdotool("keyup " + key);
    run_xdotool("key Tab");
    ++tabs;
    ASSERT_TRUE(page.until("tabs === " + std::to_string(tabs)));
    EXPECT_EQ(count("hotkey: capturing hold"), captures + 1) << ::testing::PrintToString(log_lines());
    EXPECT_EQ(page.evaluate("document.getElementById('hold-field').classList.contains('live')"), false);
  }

  TrayMenu tray;
  ASSERT_TRUE(eventually([&] { return tray.click("Quit Quorraveline"); }));
  EXPECT_EQ(app.wait(), 0);
}

// A logout (SIGTERM), Control+C (SIGINT) and a closed terminal (SIGHUP) end
// the application as its Quit does: the model freed once, status 0, and the
// tray icon's folder gone.
TEST(Application, TerminationSignalsEndItAsQuitDoes) {
  use_private_tmpdir();
  install_active_model();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(data_dir() / "log.txt");
    Process app = Process::start_through({});
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(eventually(model_loaded)) << ::testing::PrintToString(log_lines());
    ASSERT_FALSE(tray_folders().empty()) << "the tray icon is stored by now";

    ASSERT_EQ(kill(app.pid, signal), 0);
    EXPECT_EQ(app.wait(), 0);
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "shutdown: model freed"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(tray_folders(), std::vector<fs::path>{});
  }
}

// With a temporary folder that does not exist the tray icon goes to the
// user's runtime folder; what ended processes left there goes, and nothing
// else.
TEST(Application, KeepsItsTrayIconInTheRuntimeFolderAndClearsWhatEndedProcessesLeft) {
  const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path missing = fs::path(std::getenv("HOME")) / "no-such-folder";
  setenv("TMPDIR", missing.c_str(), 1);
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const fs::path left = runtime / ("quorraveline-tray-" + std::to_string(ended) + "-Ab12Cd");
  fs::create_directories(left);
  std::ofstream(left / "tray-0.png") << "png";
  const fs::path other = runtime / "quorraveline-tray-notes.txt";
  std::ofstream(other) << "not ours";
  fs::remove(data_dir() / "log.txt");

  Process app = Process::start(0);
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(eventually([&] { return log_index_of("startup: ok").has_value() || app.wait(std::chrono::seconds(0)); }));
  ASSERT_FALSE(app.status) << "it ended with " << *app.status;
  const auto folders = tray_folders();
  ASSERT_EQ(folders.size(), 2u) << ::testing::PrintToString(folders);
  const fs::path own = folders[0] == other ? folders[1] : folders[0];
  EXPECT_EQ(own.parent_path(), runtime);
  EXPECT_TRUE(own.filename().string().starts_with("quorraveline-tray-" + std::to_string(app.pid) + "-")) << own;
  EXPECT_TRUE(fs::exists(own / "tray-0.png"));

  ASSERT_EQ(kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait(), 0);
  EXPECT_EQ(tray_folders(), std::vector<fs::path>{other});
  fs::remove(other);
  use_private_tmpdir();
}

// A start while the first instance does not answer (stopped) ends soon with
// a message and does not run; the first goes on as the only one.
TEST(Application, ASecondStartNeverRunsBesideAFirstThatDoesNotAnswer) {
  fs::remove(data_dir() / "log.txt");
  Process first = Process::start(0);
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(eventually([] { return log_index_of("startup: ok").has_value(); }));

  ASSERT_EQ(kill(first.pid, SIGSTOP), 0);
  const fs::path errors = fs::path(std::getenv("HOME")) / "second-start.txt";
  Process second = Process::start_logging_errors(errors);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 101);
  std::ifstream in(errors);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "Quorraveline is already running (process " + std::to_string(first.pid) +
                      ") but did not answer within 5 seconds; no second instance is started.\n");
  ASSERT_EQ(kill(first.pid, SIGCONT), 0);

  // The first answers again: a start brings it forward and ends with 0, also
  // one whose environment names another runtime folder, or none.
  const fs::path other_runtime = fs::path(std::getenv("HOME")) / "other-run";
  fs::create_directories(other_runtime);
  for (const std::vector<std::string>& launcher :
       {std::vector<std::string>{}, {"env", "-u", "XDG_RUNTIME_DIR"},
        {"env", "XDG_RUNTIME_DIR=" + other_runtime.string()}}) {
    SCOPED_TRACE(::testing::PrintToString(launcher));
    Process again = Process::start_through(launcher);
    ASSERT_GT(again.pid, 0);
    EXPECT_EQ(again.wait(), 0);
  }
  EXPECT_FALSE(first.wait(std::chrono::seconds(0)));
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "startup: ok"), 1) << ::testing::PrintToString(lines);
  ASSERT_EQ(kill(first.pid, SIGTERM), 0);
  EXPECT_EQ(first.wait(), 0);
}

// A launcher that ignores SIGHUP (nohup) or SIGINT (a script's background
// job) has it ignored in the application too: it stays ignored, the signal
// does not end it, and SIGTERM still does.
TEST(Application, ASignalIgnoredAtStartStaysIgnored) {
  struct Case {
    const char* launcher;
    std::vector<std::string> command;
    int signal;
  };
  const Case cases[] = {
      {"nohup", {"nohup"}, SIGHUP},
      {"a script's background job", {"sh", "-c", "trap '' INT QUIT; exec \"$0\""}, SIGINT},
  };
  const auto ignored = [](pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigIgn:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) == 1;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    fs::remove(data_dir() / "log.txt");
    Process app = Process::start_through(c.command);
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(eventually([] { return log_index_of("startup: ok").has_value(); })) << ::testing::PrintToString(log_lines());
    EXPECT_TRUE(ignored(app.pid, c.signal));

    ASSERT_EQ(kill(app.pid, c.signal), 0);
    // Its loop answers the tray host after the signal, and it runs on.
    EXPECT_TRUE(eventually([] { return !TrayMenu().items().empty(); }));
    EXPECT_FALSE(app.wait(std::chrono::seconds(0)));
    ASSERT_EQ(kill(app.pid, SIGTERM), 0);
    EXPECT_EQ(app.wait(), 0);
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "startup: ok"), 1) << ::testing::PrintToString(lines);
  }
}

// Where no place can keep the tray icon (the runtime and temporary folders on
// a full filesystem, /tmp read-only), the application starts without one and
// logs why; the main window is the way in. Each place is left as it was.
TEST(Application, StartsWithoutATrayIconWhereNoPlaceCanKeepIt) {
  const fs::path home = std::getenv("HOME");
  const fs::path desktop = home.parent_path();
  const fs::path full = home / "full";
  const fs::path mounted = home / "mounted";
  fs::create_directories(full);
  fs::remove(data_dir() / "log.txt");
  // In a mount namespace of its own: the desktop's folder stays writable,
  // the rest of /tmp is read-only, and a 16 KiB filesystem is filled up.
  const std::string script =
      "set -e; mount --make-rprivate /; mount --bind \"$1\" \"$1\"; mount --rbind /tmp /tmp;"
      "mount -o remount,bind,ro /tmp; mount -t tmpfs -o size=16k qv-full \"$2\";"
      "head -c 65536 /dev/zero > \"$2/fill\" 2>/dev/null || true; : > \"$3\";"
      "XDG_RUNTIME_DIR=\"$2\" TMPDIR=\"$2\" exec \"$4\"";
  Process app = Process::start_through({"unshare", "-m", "sh", "-c", script, "sh", desktop, full, mounted});
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(mounted) || app.wait(std::chrono::seconds(0)); }));
  if (!fs::exists(mounted)) GTEST_SKIP() << "no mount namespace with a small filesystem here";

  ASSERT_TRUE(eventually([&] { return log_index_of("startup: ok") || app.wait(std::chrono::seconds(0)); }));
  ASSERT_FALSE(app.status) << "it ended with " << *app.status << ": " << ::testing::PrintToString(log_lines());
  XServer x;
  ASSERT_TRUE(x.open());
  EXPECT_TRUE(eventually([&] { return x.find(app.pid, [](const XWindow& w) { return is_main(w) && w.viewable; }).has_value(); }));
  const auto lines = log_lines();
  const auto tray = log_index([](const std::string& l) { return l.starts_with("tray: "); });
  ASSERT_TRUE(tray) << ::testing::PrintToString(lines);
  const std::string& said = lines[*tray];
  const std::string start = "tray: started without a tray icon: The tray icon cannot be stored: " + full.string() + ": ";
  EXPECT_TRUE(said.starts_with(start)) << said;
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("; /tmp: Read-only file system")) << said;
  EXPECT_LT(*tray, *log_index_of("startup: ok"));
  EXPECT_TRUE(TrayMenu().items().empty()) << "no tray icon";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(app.pid) + "/root" + full.string())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"fill"}) << "no half-made folder is left";

  ASSERT_EQ(kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
