// What the end-to-end tests and the latency benchmark drive the real
// application with: a virtual microphone fed in real time, the application
// started on a data folder of the test's own, the paste target window, the
// screen and the keyboard of the test desktop.
//
// Runs inside tests/e2e/e2e-session.sh (itself inside with-desktop.sh), which
// starts the PulseAudio server and exports QV_E2E_FIFO (the microphone's
// FIFO, 32-bit float mono at QV_E2E_RATE Hz), QV_E2E_SPEECH (espeak-ng
// speech, 16-bit mono raw at the same rate) and QV_E2E_WORK (a scratch folder).
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testmodel.h"

class PacedFeeder;
typedef struct _GDBusConnection GDBusConnection;

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Microseconds on the wall clock (CLOCK_REALTIME), as the target window and
// the application's log write them.
std::int64_t now_us();

// The bound of a wait for something the application or the desktop does on
// its own time: far above what it takes on an idle machine (a second or two)
// and on a starved one (at loads of 60 to 180 on 8 processors: warm-ups of
// 6 to 11 s, a page's first copy in 4.6 s, a first paint after more than
// 15 s). A wait returns as soon as its event comes; the bound only ends one
// that never will.
inline constexpr std::chrono::milliseconds kPatience = 120s;

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience);

// Runs a shell command; its standard output, and its status in `status`.
std::string shell(const std::string& command, int* status = nullptr);
// Runs xdotool with `args` (a shell word list); false when it failed.
bool xdotool(const std::string& args);

std::string read_file(const fs::path& path);
std::string env_or_die(const char* name);

// A child process with its output in files; stopped (SIGTERM, then SIGKILL
// after 10 s) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out,
        const fs::path& err);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit (up to `limit`); the exit status, or -1.
  int wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it lingers; the exit status.
  int stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The virtual microphone: silence, or the speech clip looped with a third of
// a second of silence between the clips, written in real time.
class Microphone {
 public:
  enum class Mode { Silence, Speech };
  Microphone();
  ~Microphone();
  // Each stretch of speech starts at the clip's beginning.
  void set(Mode mode);
  // Frames of speech handed to the FIFO so far (one 10 ms piece may still be
  // waiting for room in it), and the rate they are fed at.
  std::uint64_t speech_frames() const { return speech_frames_.load(); }
  unsigned rate() const { return rate_; }
  // Silence from now on, and nothing left in the FIFO of what was fed
  // before: the next take starts with silence. Only while nobody records.
  void silence_and_drain();

 private:
  std::vector<float> speech_;
  std::atomic<Mode> mode_{Mode::Silence};
  std::atomic<std::uint64_t> speech_frames_{0};
  std::atomic<std::uint64_t> speech_starts_{0};
  unsigned rate_ = 0;
  std::unique_ptr<PacedFeeder> feeder_;
};

// The text window the application pastes into.
class Target {
 public:
  Target();
  Window window() const { return window_; }
  // Everything the text field received since the last clear().
  std::string text() const;
  void clear();
  // Timestamped lines since the last clear(): "<us> in", "<us> out",
  // "<us> insert <bytes>", "<us> press <key> <server ms>" and
  // "<us> release <key> <server ms>".
  std::vector<std::string> events() const;
  // Gives the window the keyboard focus, as a click would; true when it has it.
  bool focus();
  // Stops the window's process (SIGSTOP), or lets it go on: a stopped target
  // never asks for the text of a paste.
  void pause(bool stopped);

 private:
  fs::path text_, events_;
  std::unique_ptr<Child> process_;
  Window window_ = 0;
};

// The text on the clipboard, read by a client of the test's own.
std::string clipboard_text();

// The tray menu's Quit as a tray host sends it when its user clicks it. The
// menu's path and the item's id are read beforehand and the click is one
// message on a session bus connection opened beforehand: a `gdbus call`
// took from 25 ms to 2.46 s at a load of 120 on 8 processors, most of it its
// own start.
class TrayQuit {
 public:
  TrayQuit();
  ~TrayQuit();
  TrayQuit(const TrayQuit&) = delete;
  TrayQuit& operator=(const TrayQuit&) = delete;

  bool found() const { return bus_ != nullptr; }
  // Sends the click; true once it is on its way to the application.
  bool click();

 private:
  std::string menu_;
  int item_ = 0;
  GDBusConnection* bus_ = nullptr;
};

// A data folder for the application: XDG_DATA_HOME of one run.
struct DataFolder {
  fs::path xdg_data_home;
  fs::path app_dir() const { return xdg_data_home / "com.tolbek.quorraveline"; }
  fs::path models() const { return app_dir() / "models"; }
  fs::path log() const { return app_dir() / "log.txt"; }
  fs::path settings() const { return app_dir() / "settings.json"; }
};

// A fresh data folder under the scratch folder whose settings name `model_id`
// as the active model, with the synthetic model `spec` installed under that
// id's file name (none when `spec` is empty).
DataFolder make_data_folder(const std::string& name, const std::string& model_id,
                            const std::optional<testmodel::Spec>& spec);

// The real application, started on a data folder; its pages open to WebKit's
// remote inspector on `inspector_port` when it is not 0 (page_inspector.h).
class App {
 public:
  explicit App(DataFolder data, int inspector_port = 0);
  ~App();
  const DataFolder& data() const { return data_; }
  Child& process() { return *process_; }
  // The log's messages (without their time stamps), in order.
  std::vector<std::string> log() const;
  // The log's lines as (milliseconds since the epoch, message).
  std::vector<std::pair<std::int64_t, std::string>> timed_log() const;
  // Waits until the log holds a message that starts with `prefix`, after the
  // first `from` messages.
  bool wait_log(const std::string& prefix, std::size_t from = 0, std::chrono::milliseconds limit = kPatience) const;
  std::string stderr_text() const;
  // The resident memory in KiB (VmRSS), and a field of /proc/<pid>/status
  // in KiB (RssAnon, RssFile, …); -1 when it cannot be read.
  long rss_kib() const { return status_kib("VmRSS"); }
  long status_kib(const std::string& field) const;

 private:
  DataFolder data_;
  fs::path out_, err_;
  std::unique_ptr<Child> process_;
};

// --- the X display -------------------------------------------------------

// This thread's connection to the display.
Display* display();

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Client windows whose name is `name` (and whose size is `width` x `height`
// when given), anywhere in the window tree.
std::vector<Window> find_windows(const std::string& name, int width = 0, int height = 0);
bool viewable(Window window);
// The process that made the window, as its client says (_NET_WM_PID); -1
// when it does not say.
pid_t window_pid(Window window);
// The window's rectangle on the screen.
Rect geometry(Window window);
// The window that has the keyboard focus (its top-level client window's id
// may differ from what X reports: compare with `holds_focus`).
bool holds_focus(Window window);

struct Screen {
  Rect rect;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels.at(static_cast<std::size_t>(y * rect.width + x)); }
  std::size_t count(int x0, int y0, int x1, int y1, bool (*test)(const Rgb&)) const;
};
Screen grab(const Rect& rect);
bool reddish(const Rgb& c);
bool bluish(const Rgb& c);
bool whitish(const Rgb& c);

// The floating pill as the screen shows it, sampled every 15 ms on a thread
// of its own from the window's state and its pixels.
class OverlayWatcher {
 public:
  enum class Look { Hidden, Recording, Transcribing, Other };
  struct Seen {
    Look look = Look::Hidden;
    std::int64_t since_us = 0;
    Rect rect;                  // where the window was (when shown)
    bool wave = false;          // the wave drew at least once in this stretch
    bool target_focused = true; // the target held the focus at every sample
  };
  // `target`: the window whose focus is checked while the pill shows.
  explicit OverlayWatcher(Window target);
  ~OverlayWatcher();
  // The stretches seen so far, one per change of look.
  std::vector<Seen> seen() const;
  Look now() const;
  // Forgets what was seen.
  void clear();
  bool wait_for(Look look, std::chrono::milliseconds limit = kPatience) const;

 private:
  void run();
  Window target_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
const char* to_string(OverlayWatcher::Look look);
// The stretches, as " recording@x,y+wave …", for a failure's message.
std::string describe(const std::vector<OverlayWatcher::Seen>& seen);
// True once the watcher has looked and sees the pill hidden: a take starts
// then, since on a busy machine the watcher's first look, or the end of the
// pill's warm-up off the screen, can otherwise come after the take began
// (and a show that ends the warm-up early paints late). The application
// gives the warm-up up after 60 s; warm-ups of 6 to 11 s were seen at a load
// of 60 on 8 processors.
inline constexpr std::chrono::milliseconds kWarmUpPatience = 120s;
bool wait_pill_settled(const OverlayWatcher& overlay, std::chrono::milliseconds limit = kWarmUpPatience);

// The main window, when it shows.
Window main_window();

// Waits until the main window shows its page (dark), not the toolkit's
// light background of a page still loading.
bool wait_main_page_painted(std::chrono::milliseconds limit = kPatience);

// Activates the main window and scrolls its page to the foot (End), waiting
// until the page stands still; the window's rectangle, or none.
std::optional<Rect> main_page_at_foot();

// Control+A and Control+C on the main page, as a user copies it: empty once
// the clipboard has a new owner, else what went wrong.
std::string copy_main_page(std::chrono::milliseconds limit = kPatience);

// The text of the main page, as a user gets it with Control+A and Control+C;
// or, when it did not come, what went wrong.
struct PageText {
  std::optional<std::string> text;
  std::string failure;
};
// The copy (copy_main_page) is known by the clipboard's new owner (the X
// server tells of it, also when the text is the one it held before), then
// its text is read: the first copy of a fresh page took 4.6 s at a load of
// 120 on 8 processors.
PageText page_text(std::chrono::milliseconds limit = kPatience);

// The whole screen as build/screenshots/<name>.png and the part `crop` as
// <name>-crop.png; the paths, printed.
void screenshot(const std::string& name, const Rect& crop);

}  // namespace e2e
