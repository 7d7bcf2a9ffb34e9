// The paste on the real desktop: the GTK clipboard, XTest keys and the
// asynchronous main-thread task, pasting into a GTK text field of our own and
// into a text area in Chromium, with the usual layout and with a layout that
// has no "v" key. Run it on a desktop of its own:
//
//   tests/desktop/with-desktop.sh -- build/tests/desktop/paste_desktop_test
#include <httplib.h>
// Xlib's macros (None, Status, Bool) come after the test framework's names.
#include <gtest/gtest.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_shell.h"
#include "inject/inject.h"
#include "platform/clipboard.h"
#include "platform/key_synth.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/xtest_keys.h"
#include "paste_desktop.h"
#include "x_keyboard.h"

extern char** environ;

namespace {

using paste_desktop::eventually;
using paste_desktop::run_command;
using paste_desktop::TextWindow;

class HookedKeys;
class HookedClipboard;

struct Harness {
  std::shared_ptr<HookedKeys> keys;
  std::shared_ptr<HookedClipboard> clipboard;
  std::shared_ptr<platform::gtk::GtkShell> shell;
  std::unique_ptr<TextWindow> window;
};
Harness* harness = nullptr;

platform::AppHandle app() { return platform::AppHandle(harness->shell); }

std::string window_text() {
  auto text = harness->shell->call([] { return harness->window->text(); });
  return text ? *text : std::string("<no answer>");
}

void clear_window() { ASSERT_TRUE(harness->shell->call([] { harness->window->clear(); })); }

// The clipboard as another process reads it (the shell's desktop test has a
// mode that prints it).
std::optional<std::string> clipboard_from_outside() {
  return run_command("'" QV_CLIPBOARD_READER "' read-clipboard 2>/dev/null");
}

// The whole keyboard description of the display.
std::string keymap() {
  auto map = run_command("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null");
  return map ? *map : std::string();
}

// Empty when the two keymaps are the same; else their first differing lines.
std::string keymap_change(const std::string& before, const std::string& after) {
  if (before == after) return {};
  std::istringstream a(before), b(after);
  std::string la, lb;
  while (true) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "same lines, different bytes";
    if (!more_a || !more_b || la != lb) {
      return "before: " + (more_a ? la : "<end>") + "\nafter:  " + (more_b ? lb : "<end>");
    }
  }
}

// The text arrived whole, then Return.
void expect_landed_in_window(const std::string& expected) {
  const bool landed = eventually([&] { return window_text() == expected; });
  if (!landed) {
    const std::string now = window_text();
    ADD_FAILURE() << "the field holds " << now.size() << " bytes, expected " << expected.size() << ": "
                  << now.substr(0, 200);
  }
}

const std::string kMixed = "Dictated line one\nline two: caf\xC3\xA9 \xF0\x9F\x8E\x89 done\n\nlast line";

std::string big_text() {
  std::string text;
  for (int line = 0; text.size() < 100 * 1024; ++line) {
    text += "Line " + std::to_string(line) + ": na\xC3\xAFve caf\xC3\xA9 \xF0\x9F\x98\x80 and some plain words\n";
  }
  text.resize(100 * 1024);
  // Cut back to a whole character.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
  return text;
}

TEST(PasteDesktop, TextWithLineBreaksAccentsAndAnEmojiLandsFollowedByOneReturn) {
  ASSERT_TRUE(paste_desktop::focus(*harness->shell, *harness->window));
  clear_window();
  ASSERT_TRUE(inject::post_paste_task(app(), kMixed));
  expect_landed_in_window(kMixed + "\n");
  EXPECT_EQ(clipboard_from_outside(), kMixed);
}

TEST(PasteDesktop, A100KilobyteTextAndASecondPasteQueuedRightBehindBothLandWholeInOrder) {
  ASSERT_TRUE(paste_desktop::focus(*harness->shell, *harness->window));
  clear_window();
  const std::string big = big_text();
  ASSERT_GE(big.size(), 100u * 1024 - 4);
  ASSERT_TRUE(inject::post_paste_task(app(), big));
  ASSERT_TRUE(inject::post_paste_task(app(), "second take"));
  expect_landed_in_window(big + "\nsecond take\n");
  EXPECT_EQ(clipboard_from_outside(), "second take");
}

// A key held down on the server for longer than its autorepeat delay (660 ms
// on Xvfb) repeats. The main thread can stall between a press and its release
// on a loaded machine; the key still goes down and up once. The "v" after it
// marks the end: repeats would come before its release.
TEST(PasteDesktop, AKeyWhoseReleaseComesLateIsTypedOnce) {
  ASSERT_TRUE(paste_desktop::focus(*harness->shell, *harness->window));
  clear_window();
  auto made = platform::gtk::XTestKeyInput().create_synthesizer();
  ASSERT_TRUE(made) << made.error();
  auto& keys = **made;
  ASSERT_TRUE(keys.press(platform::Key::Return));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(keys.release(platform::Key::Return));
  ASSERT_TRUE(keys.press(platform::Key::V));
  ASSERT_TRUE(keys.release(platform::Key::V));
  made->reset();
  EXPECT_TRUE(eventually([] { return window_text().ends_with("v"); }));
  EXPECT_EQ(window_text(), "\nv");
}

// --- a target in another process --------------------------------------------

// The end-to-end tests' target window in a process of its own: it asks our
// process for the clipboard's text over X, as any other application does, and
// appends every text its field receives (Return as "\n") to a file in order.
class OtherProcessTarget {
 public:
  OtherProcessTarget() {
    const std::string text = (dir_.path() / "text").string();
    const std::string events = (dir_.path() / "events").string();
    const std::string out = (dir_.path() / "out").string();
    std::vector<std::string> args = {QV_PASTE_TARGET, "window", text, events};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, QV_PASTE_TARGET, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~OtherProcessTarget() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Shown, activated, and told so by its own focus event.
  bool focus() {
    std::string ready;
    if (pid_ <= 0 || !eventually([&] {
          ready = fakes::read_file(dir_.path() / "out");
          return ready.find('\n') != std::string::npos;
        }) ||
        ready.rfind("ready ", 0) != 0) {
      return false;
    }
    (void)run_command("xdotool windowactivate --sync " + ready.substr(6, ready.find('\n') - 6) + " >/dev/null 2>&1");
    return eventually([&] { return fakes::read_file(dir_.path() / "events").find(" in\n") != std::string::npos; });
  }

  std::string text() const { return fakes::read_file(dir_.path() / "text"); }
  std::filesystem::path events() const { return dir_.path() / "events"; }

 private:
  fakes::TempDir dir_;
  pid_t pid_ = -1;
};

// The desktop's clipboard, with what a test does right after each write
// (main thread).
class HookedClipboard : public platform::gtk::SystemClipboard {
 public:
  std::function<void()> after_write;

  platform::ClipboardWrite write_text(std::string_view text) override {
    const auto written = SystemClipboard::write_text(text);
    if (after_write) after_write();
    return written;
  }
};

// Keys as the desktop posts them, with what a test does in between. While
// `busy` is set, the main thread is kept busy for a while right after the
// chord, so our answer to the target's request for the text comes late;
// `before_v` runs right before the chord's v goes down.
class HookedKeys : public platform::KeyInput {
 public:
  std::atomic<bool> busy{false};
  std::function<void()> before_v;     // main thread
  std::function<void()> after_chord;  // main thread

  util::Result<std::unique_ptr<platform::KeySynthesizer>> create_synthesizer() override {
    auto made = keys_->create_synthesizer();
    if (!made) return util::err(made.error());
    return std::unique_ptr<platform::KeySynthesizer>(std::make_unique<Synth>(std::move(*made), busy.load(), this));
  }

 private:
  class Synth : public platform::KeySynthesizer {
   public:
    Synth(std::unique_ptr<platform::KeySynthesizer> keys, bool busy, HookedKeys* hooks)
        : keys_(std::move(keys)), busy_(busy), hooks_(hooks) {}
    util::Result<void> press(platform::Key key) override {
      if (key == platform::Key::V && hooks_->before_v) hooks_->before_v();
      return keys_->press(key);
    }
    util::Result<void> release(platform::Key key) override {
      auto released = keys_->release(key);
      if (released && key == platform::Key::Control && hooks_->after_chord) hooks_->after_chord();
      if (released && busy_ && key == platform::Key::Control) {
        // A main thread stuck in other work: the GTK loop does not run.
        harness->shell->run_after(std::chrono::milliseconds(0),
                                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
      }
      return released;
    }

   private:
    std::unique_ptr<platform::KeySynthesizer> keys_;
    bool busy_;
    HookedKeys* hooks_;
  };
  std::shared_ptr<platform::KeyInput> keys_ = std::make_shared<platform::gtk::XTestKeyInput>();
};

TEST(PasteDesktop, WhenOurAnswerToTheTargetComesLateReturnStillLandsAfterTheText) {
  OtherProcessTarget target;
  ASSERT_TRUE(target.focus()) << "the target window never had the focus";
  struct Busy {
    Busy() { harness->keys->busy = true; }
    ~Busy() { harness->keys->busy = false; }
  } busy;

  ASSERT_TRUE(inject::post_paste_task(app(), kMixed));
  const bool landed = eventually([&] { return target.text().size() >= kMixed.size() + 1; });
  EXPECT_TRUE(landed) << "the target holds: " << target.text();
  EXPECT_EQ(target.text(), kMixed + "\n");
}

// --- the user's own modifiers -----------------------------------------------

using x_keyboard::Keyboard;

// What the user does with the case's key while the paste's chord goes down,
// between our Control and our V.
enum class During { Nothing, LetGo, Press };

struct HeldCase {
  std::string name;
  KeySym key;
  unsigned modifier;
  Keyboard::Device on;
  During during;  // Press: the key is not held before
};

TEST(PasteDesktop, ModifiersTheUserHoldsStayOutOfTheChordAndReturnAndAreTheUsersAgainAfterwards) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  OtherProcessTarget target;
  ASSERT_TRUE(target.focus()) << "the target window never had the focus";
  using D = Keyboard::Device;
  const std::vector<HeldCase> cases = {
      {"Shift held on the keyboard", XK_Shift_L, ShiftMask, D::Keyboard, During::Nothing},
      {"Alt held on the keyboard", XK_Alt_L, Mod1Mask, D::Keyboard, During::Nothing},
      {"Shift held through XTest", XK_Shift_L, ShiftMask, D::XTest, During::Nothing},
      {"Alt held through XTest", XK_Alt_L, Mod1Mask, D::XTest, During::Nothing},
      {"Control held on the keyboard", XK_Control_R, ControlMask, D::Keyboard, During::Nothing},
      {"Shift let go during the chord", XK_Shift_L, ShiftMask, D::Keyboard, During::LetGo},
      {"Alt pressed during the chord", XK_Alt_L, Mod1Mask, D::Keyboard, During::Press},
      {"Alt pressed through XTest during the chord", XK_Alt_L, Mod1Mask, D::XTest, During::Press},
  };
  std::string expected;
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.during != During::Press) {
      keyboard.press(c.on, c.key, true);
      ASSERT_TRUE(eventually([&] { return (keyboard.modifiers() & c.modifier) != 0; })) << "the key does not count";
    }
    if (c.during != During::Nothing) {
      const bool down = c.during == During::Press;
      ASSERT_TRUE(
          harness->shell->call([&] { harness->keys->before_v = [&, down] { keyboard.press(c.on, c.key, down); }; }));
    }

    ASSERT_TRUE(inject::post_paste_task(app(), kMixed));
    expected += kMixed + "\n";
    const bool landed = eventually([&] { return target.text().size() >= expected.size(); });
    EXPECT_TRUE(landed && target.text() == expected) << "the target holds: " << target.text();
    // The paste is over once our answer was fetched and Return went down.
    ASSERT_TRUE(harness->shell->call([] { harness->keys->before_v = nullptr; }));

    if (c.during == During::LetGo) {
      EXPECT_EQ(keyboard.modifiers() & c.modifier, 0u);
    } else {
      // Still held, and still counting.
      EXPECT_TRUE(keyboard.holds(c.on, c.key));
      EXPECT_NE(keyboard.modifiers() & c.modifier, 0u);
      keyboard.press(c.on, c.key, false);
    }
    EXPECT_EQ(keyboard.down_anywhere(), std::vector<std::string>{});
    EXPECT_EQ(keyboard.modifiers(), 0u);
    if (HasFailure()) return;
  }
}

// Counts the lines a target's events file gains that hold `word`, reading
// only what was added since the last look.
class EventLines {
 public:
  EventLines(const std::filesystem::path& file, std::string word) : fd_(open(file.c_str(), O_RDONLY | O_CLOEXEC)),
                                                                     word_(std::move(word)) {}
  ~EventLines() {
    if (fd_ >= 0) close(fd_);
  }
  EventLines(const EventLines&) = delete;
  EventLines& operator=(const EventLines&) = delete;

  long count() {
    char chunk[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, chunk, sizeof chunk)) > 0) {
      partial_.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = partial_.find('\n')) != std::string::npos) {
        if (std::string_view(partial_).substr(0, end).find(word_) != std::string_view::npos) ++count_;
        partial_.erase(0, end + 1);
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string word_;
  std::string partial_;
  long count_ = 0;
};

// Another client presses and lets go of Alt over and over while pastes go
// out, as a user's next chord can come at any moment of a paste. Its presses
// never reach the server between our look at the held keys and our V (the
// target would get Control+Alt+V, paste nothing and never fetch the text),
// nor between the look and Return. Each press waits until the target has
// handled the one before, as a user's keys come no faster than they are
// handled: unpaced, the presses queue up by the ten thousand before the
// target's Control+V and the target asks for the text only after the
// paste's bound has sent Return.
TEST(PasteDesktop, AltPressedAndLetGoOverAndOverByAnotherClientNeverSpoilsAPaste) {
  OtherProcessTarget target;
  ASSERT_TRUE(target.focus()) << "the target window never had the focus";
  std::atomic<bool> stop{false};
  std::atomic<long> toggles{0};
  std::atomic<bool> target_kept_up{true};
  std::thread presser([&] {
    try {
      Keyboard other;
      if (!other.ready()) return;
      EventLines handled(target.events(), " Alt_L ");
      bool down = false;
      while (!stop.load()) {
        down = !down;
        other.press(Keyboard::Device::Keyboard, XK_Alt_L, down);
        const long sent = ++toggles;
        // The paste's own lifts and press-backs of Alt count too, so the
        // target is at most that many presses behind.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stop.load() && handled.count() < sent) {
          if (std::chrono::steady_clock::now() > until) {
            target_kept_up = false;
            stop = true;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      if (down) other.press(Keyboard::Device::Keyboard, XK_Alt_L, false);
    } catch (...) {
    }
  });
  std::string expected;
  for (int i = 0; i < 20 && !stop.load(); ++i) {
    const std::string text = "take " + std::to_string(i);
    const bool posted = inject::post_paste_task(app(), text).ok();
    EXPECT_TRUE(posted);
    expected += text + "\n";
    if (!posted || !eventually([&] { return target.text().size() >= expected.size(); })) break;
  }
  stop = true;
  presser.join();
  EXPECT_TRUE(target_kept_up.load()) << "the target stopped seeing Alt";
  EXPECT_GT(toggles.load(), 20);
  EXPECT_EQ(target.text(), expected);
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  EXPECT_EQ(keyboard.down_anywhere(), std::vector<std::string>{});
}

// A process killed while its chord is being made (Control and V down, not
// yet up) leaves no key down: the keys go out only once the chord is whole.
TEST(PasteDesktop, AProcessKilledInTheMiddleOfTheChordLeavesNoKeyDown) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(), "press-and-wait",
                                   std::to_string(ready[1])};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  close(ready[1]);
  char said = 0;
  const bool pressed = read(ready[0], &said, 1) == 1 && said == 'p';
  close(ready[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(pressed) << "the child did not press its keys";
  EXPECT_EQ(keyboard.down_anywhere(), std::vector<std::string>{});
}

// The process of the test above: Control and V pressed, then it waits to be
// killed. `fd` hears "p" once they are.
int press_and_wait(int fd) {
  auto made = platform::gtk::XTestKeyInput().create_synthesizer();
  if (!made || !(*made)->press(platform::Key::Control) || !(*made)->press(platform::Key::V)) return 1;
  (void)!write(fd, "p", 1);
  for (;;) pause();
}

// --- the clipboard after the end --------------------------------------------

// Another client of the clipboard, on a thread and an X connection of its
// own, in one of these roles:
// - Manager: a clipboard manager of the test's own, as a desktop session runs
//   one: it owns CLIPBOARD_MANAGER; asked to save the clipboard
//   (SAVE_TARGETS), it fetches the text from the clipboard's owner, takes the
//   clipboard and hands the text out to whoever asks; told to, it fetches
//   the clipboard's text as a manager keeping a history does.
// - Owner: another application that put `text` on the clipboard and hands it
//   out until some other client takes the clipboard.
// - Keeper: a clipboard manager that takes the clipboard over whenever
//   another client takes it, with the text it fetched from that client.
// - Emptier: takes the clipboard over the first time another client takes
//   it, holding no text, as a manager that restores a history it has not
//   filled yet.
class ClipboardClient {
 public:
  enum class Role { Manager, Owner, Keeper, Emptier };
  explicit ClipboardClient(Role role, std::string text = {})
      : display_(XOpenDisplay(nullptr)), role_(role), text_(std::move(text)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    asker_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    if (role == Role::Keeper || role == Role::Emptier) {
      int error = 0;
      owns_ = XFixesQueryExtension(display_, &fixes_event_, &error);
      XFixesSelectSelectionInput(display_, window_, atom("CLIPBOARD"), XFixesSetSelectionOwnerNotifyMask);
    } else {
      const Atom selection = atom(role == Role::Manager ? "CLIPBOARD_MANAGER" : "CLIPBOARD");
      XSetSelectionOwner(display_, selection, window_, CurrentTime);
      owns_ = XGetSelectionOwner(display_, selection) == window_;
    }
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  // It owns its selection (a Keeper or an Emptier: it watches the clipboard).
  bool owns() const { return owns_; }
  // The texts it was asked to save, in order.
  std::vector<std::string> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  // How often it took the clipboard over.
  int takeovers() const { return takeovers_.load(); }
  // Fetches the clipboard's text soon, on its own thread (any thread).
  void fetch() { fetch_asked_ = true; }
  // What that fetch got.
  std::optional<std::string> fetched() const {
    std::lock_guard lock(mutex_);
    return fetched_;
  }
  Window window() const { return window_; }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void run() {
    try {
      while (!stop_) {
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type == SelectionRequest) answer(event.xselectionrequest);
          if (event.type == fixes_event_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.owner != None && notify.owner != window_) take_over(notify.owner, notify.selection_timestamp);
          }
        }
        if (fetch_asked_.exchange(false)) {
          auto text = fetch_clipboard(CurrentTime);
          std::lock_guard lock(mutex_);
          fetched_ = std::move(text);
        }
        pollfd ready{ConnectionNumber(display_), POLLIN, 0};
        (void)poll(&ready, 1, 10);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the clipboard client stopped: %s\n", error.what());
    }
  }

  // Takes the clipboard over from `owner`, who took it at `time`. The claim
  // carries that time, as a client should: one that comes after another
  // owner took the clipboard since (the text fetched is no longer the
  // clipboard's) has no effect.
  void take_over(Window owner, Time time) {
    if (role_ == Role::Emptier && takeovers_ > 0) return;
    // A notice that came late: the clipboard has changed hands since.
    if (XGetSelectionOwner(display_, atom("CLIPBOARD")) != owner) return;
    std::optional<std::string> text;
    if (role_ == Role::Keeper && !(text = fetch_clipboard(time))) return;
    {
      std::lock_guard lock(mutex_);
      text_ = text.value_or("");
    }
    XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, time);
    if (XGetSelectionOwner(display_, atom("CLIPBOARD")) == window_) ++takeovers_;
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == atom("CLIPBOARD_MANAGER") && request.target == atom("SAVE_TARGETS")) {
      if (auto text = fetch_clipboard(request.time)) {
        {
          std::lock_guard lock(mutex_);
          saved_.push_back(*text);
          text_ = *text;
        }
        XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, CurrentTime);
        reply.property = property;
      }
    } else if (request.selection == atom("CLIPBOARD") && request.target == atom("TARGETS")) {
      const Atom targets[] = {atom("TARGETS"), atom("UTF8_STRING")};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), 2);
      reply.property = property;
    } else if (request.selection == atom("CLIPBOARD") && request.target == atom("UTF8_STRING")) {
      std::lock_guard lock(mutex_);
      XChangeProperty(display_, request.requestor, property, atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      reply.property = property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  // The clipboard's text as its owner gives it (small texts: no INCR), asked
  // for from a window other than the one that owns its selection.
  std::optional<std::string> fetch_clipboard(Time time) {
    XConvertSelection(display_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("QV_SAVED"), asker_, time);
    XFlush(display_);
    XEvent event;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!XCheckTypedWindowEvent(display_, asker_, SelectionNotify, &event)) {
      // Who asks for what we hold meanwhile gets it.
      if (role_ != Role::Manager && XCheckTypedEvent(display_, SelectionRequest, &event)) {
        answer(event.xselectionrequest);
        continue;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> text;
    if (XGetWindowProperty(display_, asker_, atom("QV_SAVED"), 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
      text = std::string(reinterpret_cast<const char*>(data), items);
      XFree(data);
    }
    return text;
  }

  Display* display_;
  Role role_;
  Window window_ = 0;
  Window asker_ = 0;
  bool owns_ = false;
  int fixes_event_ = -1000;  // none: no event type matches
  std::atomic<int> takeovers_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> fetch_asked_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> saved_;
  std::string text_;
  std::optional<std::string> fetched_;
};

// The text to keep, as a process of its own writes it (see `main`).
const std::string kKept = "kept after the end: caf\xC3\xA9 \xF0\x9F\x8E\x89\nsecond line";

TEST(PasteDesktop, TheTextStaysOnTheClipboardAfterTheProcessEndsWhereAClipboardManagerRuns) {
  ClipboardClient manager(ClipboardClient::Role::Manager);
  ASSERT_TRUE(manager.owns());
  // A process with the shell and the clipboard of the application writes the
  // text and ends through the shell's exit.
  std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "write-clipboard-and-exit"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  EXPECT_EQ(manager.saved(), std::vector<std::string>{kKept});
  EXPECT_EQ(clipboard_from_outside(), kKept);
}

// The process of the test above: the shell, the clipboard write, the exit.
int write_clipboard_and_exit() {
  auto shell = paste_desktop::build_shell();
  int written = 1;
  const int status = shell->run([&](const platform::AppHandle& app, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) return;
    if (app.state<platform::Clipboard>()->write_text(kKept) == platform::ClipboardWrite::Written) written = 0;
    // From inside the event loop, as every exit of the application.
    (void)app.shell().post([app] { (void)app.shell().exit(0); });
  });
  return status != 0 ? status : written;
}

// --- Chromium ---------------------------------------------------------------

// A page with one focused text area that reports its value to us.
const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>paste target</title>
<textarea id="t" autofocus style="width:90vw;height:80vh"></textarea>
<script>
const t = document.getElementById('t');
let n = 0;
const send = (path, body) => fetch(path + '?n=' + (++n), {method: 'POST', body});
t.addEventListener('input', () => send('/text', t.value));
t.addEventListener('keydown', (e) => send('/key', e.key));
setInterval(() => {
  if (document.hasFocus() && document.activeElement === t) send('/focused', '1');
  else t.focus();
}, 100);
</script>)";

class Browser {
 public:
  Browser() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    server_.Post("/text", [this](const httplib::Request& req, httplib::Response&) {
      const long n = std::stol(req.get_param_value("n"));
      std::lock_guard lock(mutex_);
      if (n > latest_) {
        latest_ = n;
        text_ = req.body;
      }
    });
    server_.Post("/focused", [this](const httplib::Request&, httplib::Response&) { focused_ = true; });
    // The keys the text area saw, in the order their reports arrived.
    server_.Post("/key", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      keys_ += req.body + " ";
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      try {
        server_.listen_after_bind();
      } catch (...) {
        std::fprintf(stderr, "the page server stopped\n");
      }
    });
  }

  ~Browser() {
    if (pid_ > 0) {
      // Asked to end; made to after 20 s.
      kill(pid_, SIGTERM);
      const bool ended = eventually([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                    std::chrono::seconds(20));
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    server_.stop();
    thread_.join();
  }

  bool start(const std::filesystem::path& profile) {
    const std::string url = "--app=http://127.0.0.1:" + std::to_string(port_) + "/";
    const std::string data = "--user-data-dir=" + profile.string();
    std::vector<std::string> args = {"chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                                     "--disable-gpu", "--password-store=basic", "--disable-background-networking",
                                     "--disable-component-update", data, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "chromium", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0;
  }

  bool focused() const { return focused_; }
  void forget_focus() { focused_ = false; }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  pid_t pid() const { return pid_; }
  std::string keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  pid_t pid_ = -1;
  std::atomic<bool> focused_{false};
  mutable std::mutex mutex_;
  long latest_ = 0;
  std::string text_;
  std::string keys_;
};

// Starts the browser on a fresh profile and waits until keys reach its text
// area: a page that reports the focus may still drop the keys of its first
// moments (seen on a loaded machine: not even a Return arrived), so a Shift
// tap, which types nothing, must have arrived.
::testing::AssertionResult start_and_wait_for_keys(Browser& browser, const std::filesystem::path& profile) {
  if (!browser.start(profile)) return ::testing::AssertionFailure() << "Chromium did not start";
  if (!eventually([&] { return browser.focused(); }, std::chrono::seconds(90))) {
    return ::testing::AssertionFailure() << "Chromium never focused";
  }
  const bool keys_arrive = eventually(
      [&] {
        (void)run_command("xdotool key shift 2>/dev/null");
        return eventually([&] { return browser.keys().find("Shift") != std::string::npos; },
                          std::chrono::seconds(1));
      },
      std::chrono::seconds(60));
  if (!keys_arrive) return ::testing::AssertionFailure() << "no key reached the text area";
  return ::testing::AssertionSuccess();
}

// Pastes into the browser's text area; the text and Return must land.
void expect_pasted_in_browser(Browser& browser) {
  ASSERT_TRUE(inject::post_paste_task(app(), kMixed));
  const bool landed = eventually([&] { return browser.text() == kMixed + "\n"; });
  EXPECT_TRUE(landed) << "the text area holds: " << browser.text() << "\nkeys it saw: " << browser.keys();
}

TEST(PasteDesktop, WithALayoutThatHasNoVTheTextLandsInGtkAndInChromiumAndTheKeymapIsRestored) {
  ASSERT_TRUE(run_command("setxkbmap -layout ru"));
  const std::string before = keymap();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(run_command("xmodmap -pke | grep -qw v") == std::nullopt) << "some key still types v";

  // The GTK field.
  ASSERT_TRUE(paste_desktop::focus(*harness->shell, *harness->window));
  clear_window();
  ASSERT_TRUE(inject::post_paste_task(app(), kMixed));
  expect_landed_in_window(kMixed + "\n");
  EXPECT_EQ(keymap_change(before, keymap()), "");

  // Chromium, started with this layout before the paste.
  fakes::TempDir profile;
  Browser browser;
  ASSERT_TRUE(start_and_wait_for_keys(browser, profile.path()));
  expect_pasted_in_browser(browser);
  EXPECT_EQ(keymap_change(before, keymap()), "");
  (void)run_command("setxkbmap -layout us");
}

// The Cyrillic layout without its V-position key's name, alias and symbols:
// no key types "v" and no key is named as the V position. The V position's
// key code types it, in GTK and in Chromium alike (Chromium takes a spare key
// code given "v" for an empty key).
TEST(PasteDesktop, WithoutAVKeyOrANamedVPositionTheVPositionsCodeTypesItInGtkAndInChromiumAndIsClearedAfterwards) {
  ASSERT_TRUE(run_command("setxkbmap -layout ru"));
  ASSERT_TRUE(run_command("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null | "
                          "perl -0pe 's/\\n\\s*<AB04> = \\d+;//; s/\\n\\s*alias <\\w+> = <AB04>;//g; "
                          "s/\\n\\s*key <AB04> \\{.*?\\};//s; s/\\{ <AB04>, [^}]*\\},\\s*//g' | "
                          "xkbcomp -w0 - \"$DISPLAY\" 2>/dev/null"));
  const std::string before = keymap();
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.find("AB04"), std::string::npos);

  ASSERT_TRUE(paste_desktop::focus(*harness->shell, *harness->window));
  clear_window();
  ASSERT_TRUE(inject::post_paste_task(app(), kMixed));
  expect_landed_in_window(kMixed + "\n");
  EXPECT_EQ(keymap_change(before, keymap()), "");

  fakes::TempDir profile;
  Browser browser;
  ASSERT_TRUE(start_and_wait_for_keys(browser, profile.path()));
  expect_pasted_in_browser(browser);
  EXPECT_EQ(keymap_change(before, keymap()), "");
  (void)run_command("setxkbmap -layout us");
}

// --- beside a clipboard manager -----------------------------------------------

// Xfce's clipboard manager (xfce4-clipman), as a desktop session starts it: it
// keeps a history of what is copied, owns CLIPBOARD_MANAGER, and takes the
// clipboard over when it finds it empty.
class Clipman {
 public:
  Clipman() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("xfce4-clipman"), nullptr};
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Clipman() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Runs and owns CLIPBOARD_MANAGER.
  bool ready() const {
    Display* display = XOpenDisplay(nullptr);
    if (pid_ <= 0 || !display) return false;
    const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    const bool owned = eventually([&] { return XGetSelectionOwner(display, manager) != None; },
                                  std::chrono::seconds(120));
    XCloseDisplay(display);
    return owned;
  }

 private:
  pid_t pid_ = -1;
};

// The paste's log lines from the `from`-th on.
std::vector<std::string> paste_log_lines(std::size_t from) {
  std::vector<std::string> lines;
  auto dir = app().app_data_dir();
  if (!dir) return lines;
  std::istringstream log(fakes::read_file(*dir / "log.txt"));
  std::size_t at = 0;
  for (std::string line; std::getline(log, line); ++at) {
    if (at >= from && line.find("] paste: ") != std::string::npos) lines.push_back(line.substr(line.find("] ") + 2));
  }
  return lines;
}

std::size_t log_length() {
  auto dir = app().app_data_dir();
  if (!dir) return 0;
  const std::string log = fakes::read_file(*dir / "log.txt");
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// How the target's text and its Return are ordered.
enum class Order {
  // We hold the clipboard: Return waits until the target has fetched it.
  Strict,
  // Another application holds it: Return follows the chord after 80 ms,
  // and a target that asks the holder after that, as on a starved machine,
  // gets the text after its Return.
  TextsAndReturnsCounted,
};

// Thirty pastes, each with a text of its own over another application's text
// (which must never land), into a target whose received text `received`
// reads: each lands once, with its Return, without waiting for a fetch.
void paste_over_other_texts(const std::function<std::string()>& received, Order order = Order::Strict) {
  const std::size_t from = log_length();
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    ClipboardClient marker(ClipboardClient::Role::Owner, "marker " + std::to_string(i));
    ASSERT_TRUE(marker.owns());
    const std::string text = "take " + std::to_string(i) + " caf\xC3\xA9";
    ASSERT_TRUE(inject::post_paste_task(app(), text));
    expected += text + "\n";
    if (!eventually([&] { return received().size() >= expected.size(); })) break;
  }
  if (order == Order::Strict) {
    EXPECT_EQ(received(), expected);
  } else {
    const auto without_returns = [](std::string text) {
      std::erase(text, '\n');
      return text;
    };
    const std::string got = received();
    EXPECT_EQ(without_returns(got), without_returns(expected)) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 30) << got;
  }
  ASSERT_TRUE(eventually([&] { return paste_log_lines(from).size() >= 30; }));
  EXPECT_EQ(paste_log_lines(from), std::vector<std::string>(30, "paste: ok"));
}

TEST(PasteDesktop, BesideXfcesClipboardManagerEachTextLandsOnceWithItsReturnInGtkAndInChromium) {
  Clipman clipman;
  ASSERT_TRUE(clipman.ready()) << "xfce4-clipman did not start";
  {
    SCOPED_TRACE("GTK");
    OtherProcessTarget target;
    ASSERT_TRUE(target.focus()) << "the target window never had the focus";
    paste_over_other_texts([&] { return target.text(); });
  }
  {
    SCOPED_TRACE("Chromium");
    fakes::TempDir profile;
    Browser browser;
    ASSERT_TRUE(start_and_wait_for_keys(browser, profile.path()));
    paste_over_other_texts([&] { return browser.text(); });
  }
}

TEST(PasteDesktop, AManagerThatTakesEachTextOverServesItToTheTargetAndNoPasteWaitsForAFetch) {
  ClipboardClient keeper(ClipboardClient::Role::Keeper);
  ASSERT_TRUE(keeper.owns()) << "no XFixes";
  OtherProcessTarget target;
  ASSERT_TRUE(target.focus()) << "the target window never had the focus";
  paste_over_other_texts([&] { return target.text(); }, Order::TextsAndReturnsCounted);
  // It took the markers over too.
  EXPECT_GE(keeper.takeovers(), 30);
}

TEST(PasteDesktop, AManagerThatTakesTheClipboardOverWithoutTheTextIsGivenItBackBeforeTheChord) {
  ClipboardClient emptier(ClipboardClient::Role::Emptier);
  ASSERT_TRUE(emptier.owns()) << "no XFixes";
  OtherProcessTarget target;
  ASSERT_TRUE(target.focus()) << "the target window never had the focus";
  // The first write is taken over before the chord is due, whatever the
  // machine's load: the main thread waits until the X server has the new
  // owner.
  Display* look = XOpenDisplay(nullptr);
  ASSERT_TRUE(look);
  const Atom clipboard = XInternAtom(look, "CLIPBOARD", False);
  struct Hook {
    explicit Hook(std::function<void()> hook) { harness->clipboard->after_write = std::move(hook); }
    ~Hook() { harness->clipboard->after_write = nullptr; }
  } hook([&] {
    if (emptier.takeovers() > 0) return;
    (void)eventually([&] { return XGetSelectionOwner(look, clipboard) == emptier.window(); });
  });
  const std::size_t from = log_length();
  const std::string text = "taken back caf\xC3\xA9";
  ASSERT_TRUE(inject::post_paste_task(app(), text));
  EXPECT_TRUE(eventually([&] { return target.text() == text + "\n"; })) << "the target holds: " << target.text();
  ASSERT_TRUE(eventually([&] { return !paste_log_lines(from).empty(); }));
  EXPECT_EQ(paste_log_lines(from), std::vector<std::string>{"paste: ok"});
  EXPECT_EQ(emptier.takeovers(), 1);
  EXPECT_EQ(clipboard_from_outside(), text);
  XCloseDisplay(look);
}

// A window that takes the focus and never asks for a text.
class QuietWindow {
 public:
  QuietWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~QuietWindow() {
    if (display_) XCloseDisplay(display_);
  }
  bool focus() {
    if (!display_) return false;
    (void)run_command("xdotool windowactivate --sync " + std::to_string(window_) + " >/dev/null 2>&1");
    return eventually([&] {
      Window focused = None;
      int revert = 0;
      XGetInputFocus(display_, &focused, &revert);
      return focused == window_;
    });
  }

 private:
  Display* display_;
  Window window_ = 0;
};

// A clipboard manager fetches each new text to keep it, and on a busy
// machine its fetch can come after the chord, before the target asks: the
// paste still waits for the target, here one that never asks.
TEST(PasteDesktop, AClipboardManagersFetchAfterTheChordIsNotTakenForTheTargets) {
  ClipboardClient manager(ClipboardClient::Role::Manager);
  ASSERT_TRUE(manager.owns());
  QuietWindow quiet;
  ASSERT_TRUE(quiet.focus()) << "the window never had the focus";
  struct Hook {
    explicit Hook(std::function<void()> hook) { harness->keys->after_chord = std::move(hook); }
    ~Hook() { harness->keys->after_chord = nullptr; }
  } hook([&] { manager.fetch(); });
  const std::size_t from = log_length();
  const std::string text = "kept by the manager";
  ASSERT_TRUE(inject::post_paste_task(app(), text));
  ASSERT_TRUE(eventually([&] {
    const auto lines = paste_log_lines(from);
    return std::find(lines.begin(), lines.end(), "paste: ok") != lines.end();
  }));
  EXPECT_EQ(manager.fetched(), text);
  EXPECT_EQ(paste_log_lines(from), (std::vector<std::string>{std::string(inject::kNoFetchLog), "paste: ok"}));
}

// A client asks for the text and, right after, another takes the clipboard
// over; the X server handles the two in that order. The request reached us
// while we held the clipboard and is answered with the text, though the
// takeover comes before we answer.
TEST(PasteDesktop, ARequestThatReachedUsBeforeATakeoverIsAnsweredWithTheText) {
  const std::string text = "asked before the takeover";
  const auto written = harness->shell->call([&] { return harness->clipboard->write_text(text); });
  ASSERT_TRUE(written && *written == platform::ClipboardWrite::Written);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
  const Atom property = XInternAtom(other, "QV_ASKED", False);
  XConvertSelection(other, clipboard, XInternAtom(other, "UTF8_STRING", False), property, window, CurrentTime);
  XSetSelectionOwner(other, clipboard, window, CurrentTime);
  XFlush(other);
  XEvent notify{};
  const bool answered =
      eventually([&] { return XCheckTypedWindowEvent(other, window, SelectionNotify, &notify) == True; });
  ASSERT_TRUE(answered);
  ASSERT_NE(notify.xselection.property, static_cast<Atom>(None)) << "the request was refused";
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(other, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                               &after, &data),
            Success);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), items), text);
  XFree(data);
  XCloseDisplay(other);
}

int suite(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Harness state;
  harness = &state;
  state.keys = std::make_shared<HookedKeys>();
  state.clipboard = std::make_shared<HookedClipboard>();
  state.shell = paste_desktop::build_shell(state.keys, state.clipboard);
  std::thread driver;
  std::atomic<int> failed{1};
  const int status = state.shell->run([&](const platform::AppHandle&, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) return;
    state.window = std::make_unique<TextWindow>();
    driver = std::thread([&] {
      try {
        failed = RUN_ALL_TESTS();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the tests stopped: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "the tests stopped\n");
      }
      (void)state.shell->call([&] { state.window.reset(); });
      (void)state.shell->exit(0);
    });
  });
  driver.join();
  return failed ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "write-clipboard-and-exit") return write_clipboard_and_exit();
  if (argc == 3 && std::string(argv[1]) == "press-and-wait") return press_and_wait(std::atoi(argv[2]));
  return suite(argc, argv);
}
