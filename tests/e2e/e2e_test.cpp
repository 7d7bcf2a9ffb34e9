// The real executable on a desktop of its own, used as a person would: keys
// through xdotool, speech into the microphone, the text read from the window
// it lands in, the overlay read from the screen, the main page read through
// the clipboard. Runs inside tests/e2e/e2e-session.sh.
#include <gtest/gtest.h>
// Xlib's macros (None, Status, Bool) come after the test framework's names.
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "page_inspector.h"

namespace {

using namespace e2e;
using Look = OverlayWatcher::Look;

constexpr const char* kPhrase = "Hello world.\n";
constexpr const char* kModel = "tiny.en";

// Shared by every case: the microphone and the paste target.
Microphone* mic = nullptr;
Target* target = nullptr;

// One run of the application on a fresh data folder.
struct AppRun {
  std::unique_ptr<App> app;
  std::unique_ptr<OverlayWatcher> overlay;

  // `inspector_port`: its pages open to the inspector there (0: closed).
  explicit AppRun(const std::string& name, std::optional<testmodel::Spec> model = testmodel::Spec{},
                  bool wait_for_model = true, int inspector_port = 0) {
    mic->silence_and_drain();
    target->clear();
    app = std::make_unique<App>(make_data_folder(name, kModel, model), inspector_port);
    EXPECT_TRUE(app->wait_log("startup: ok")) << app->stderr_text();
    EXPECT_TRUE(app->wait_log("hotkey: tap installed, listening")) << app->stderr_text();
    if (wait_for_model) {
      EXPECT_TRUE(app->wait_log(std::string("preload: loaded ") + kModel)) << app->stderr_text();
    }
    // The user clicks into the window that should receive the text.
    EXPECT_TRUE(target->focus());
    target->clear();
    overlay = std::make_unique<OverlayWatcher>(target->window());
    EXPECT_TRUE(wait_pill_settled(*overlay)) << describe(overlay->seen());
  }
  ~AppRun() {
    if (::testing::Test::HasFailure()) {
      std::string lines;
      for (const auto& l : app->log()) lines += "\n  " + l;
      std::fprintf(stderr, "the application's log:%s\nits standard error:\n%s\noverlay:%s\n", lines.c_str(),
                   app->stderr_text().c_str(), describe(overlay->seen()).c_str());
    }
    overlay.reset();
    // Still running at the end of the case: it did not crash on the way.
    EXPECT_TRUE(app->process().running()) << app->stderr_text();
    const int status = app->process().stop();
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << "status " << status << "\n" << app->stderr_text();
  }

  // Log messages from the `from`-th on.
  std::vector<std::string> log_from(std::size_t from) const {
    auto all = app->log();
    return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(from), all.end())
                             : std::vector<std::string>{};
  }
};

// Holds Control+Alt while the microphone speaks, until the pill has shown
// recording for `hold`, then lets go.
void hold_chord_take(AppRun& run, const std::string& chord = "ctrl+alt", std::chrono::milliseconds hold = 1500ms,
                     Microphone::Mode sound = Microphone::Mode::Speech) {
  mic->set(sound);
  ASSERT_TRUE(xdotool("keydown " + chord));
  EXPECT_TRUE(run.overlay->wait_for(Look::Recording)) << "the pill never showed recording";
  std::this_thread::sleep_for(hold);
  ASSERT_TRUE(xdotool("keyup " + chord));
  mic->set(Microphone::Mode::Silence);
}

// Waits for the target to hold `text`; the model with tiny.en's dimensions
// takes seconds to recognise a take, many more on a loaded machine.
bool wait_text(const std::string& text) {
  return wait_until([&] { return target->text() == text; }, 180s);
}

// `expected` appear in `lines` in this order (as prefixes), each after the
// one before.
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const auto& prefix : expected) {
    while (at < lines.size() && !lines[at].starts_with(prefix)) ++at;
    if (at == lines.size()) {
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "no \"" << prefix << "\" in order in the log:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}


// The main page's text, into `page`; a failure that says why it did not come.
::testing::AssertionResult read_page(std::string& page) {
  PageText read = page_text();
  if (!read.text) return ::testing::AssertionFailure() << "the main page's text was not read: " << read.failure;
  page = std::move(*read.text);
  return ::testing::AssertionSuccess();
}

// Reads the main page until its text holds `part` (the model list arrives
// after the status line, and makes the page longer).
::testing::AssertionResult page_shows(const std::string& part) {
  std::string page;
  ::testing::AssertionResult read = ::testing::AssertionSuccess();
  const bool shown = wait_until([&] {
    read = read_page(page);
    return !read || page.find(part) != std::string::npos;
  });
  if (!read) return read;
  if (!shown) return ::testing::AssertionFailure() << "the main page never showed \"" << part << "\":\n" << page;
  return ::testing::AssertionSuccess();
}

// The toasts of the main page, each noted as "<outcome>: <text>" when the
// page adds it, through the page inspector: an error toast leaves after
// 6 s, and a starved machine brought the main window up for a look 11 s
// after the take.
class PageToasts {
 public:
  explicit PageToasts(int port) : page_(port) {}

  // Connects to the main page and notes its toasts from now on.
  bool begin() {
    return page_.connect("quorraveline://localhost/index.html") && page_.evaluate(R"js((() => {
      window.toastsSeen = [];
      const note = () => {
        for (const toast of document.querySelectorAll('.toast')) {
          if (toast.noted) continue;
          toast.noted = true;
          toastsSeen.push(`${toast.dataset.outcome}: ${toast.querySelector('.toast-message').textContent}`);
        }
      };
      new MutationObserver(note).observe(document.documentElement, { childList: true, subtree: true });
      note();
      return true;
    })())js") == true;
  }

  // The page showed the toast `entry`, now or within the inspector's bound.
  ::testing::AssertionResult showed(const std::string& entry) {
    if (page_.until("toastsSeen.includes(" + inspector::json(entry).dump() + ")")) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no toast \"" << entry
                                         << "\"; the toasts seen: " << page_.evaluate("toastsSeen").dump();
  }

  // A toast with `text` shows now.
  bool shows(const std::string& text) {
    return page_.evaluate("[...document.querySelectorAll('.toast-message')].some((m) => m.textContent === " +
                          inspector::json(text).dump() + ")") == true;
  }

 private:
  inspector::PageInspector page_;
};

// The first line with text after the line `heading` in `page`.
std::string line_after(const std::string& page, const std::string& heading) {
  std::istringstream in(page);
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (found && !line.empty()) return line;
    found = found || line == heading;
  }
  return "";
}

// Clicks the hold shortcut's Change button: at the page's foot it sits at
// this place in the window (looked at on the screenshots).
bool click_hold_change() {
  const auto main = main_page_at_foot();
  if (!main) return false;
  return xdotool("mousemove --sync " + std::to_string(main->x + 382) + " " + std::to_string(main->y + 172) +
                 " click 1");
}

// The road of one take, seen from the log.
const std::vector<std::string> kRoad = {
    "recording: started ok on \"Virtual Microphone\"",
    "transcribe: captured ",
    "transcribe: starting",
    std::string("transcribe: ") + kModel + " ",
    "transcribe: ok (12 chars)",
    "paste: ok",
};

TEST(Dictation, HoldingTheChordPastesThePhraseWithOneReturn) {
  AppRun run("hold");
  const std::size_t from = run.app->log().size();
  hold_chord_take(run);
  ASSERT_TRUE(wait_text(kPhrase)) << "the target received \"" << target->text() << "\"";
  ASSERT_TRUE(run.app->wait_log("paste: ok", from));
  EXPECT_TRUE(in_order(run.log_from(from), kRoad));
  // The text arrived as one paste, then one Return.
  std::vector<std::string> inserts;
  for (const auto& e : target->events()) {
    if (e.find(" insert ") != std::string::npos) inserts.push_back(e.substr(e.find(" insert ") + 1));
  }
  EXPECT_EQ(inserts, (std::vector<std::string>{"insert 12", "insert 1"}));

  std::string page;
  ASSERT_TRUE(read_page(page));
  EXPECT_EQ(line_after(page, "LAST TRANSCRIPTION"), "Hello world.") << page;
  EXPECT_NE(page.find("Whisper tiny.en\nEnglish · 74 MB\nACTIVE"), std::string::npos) << page;
  screenshot("e2e-main-model-in-use", geometry(main_window()));
}

TEST(Dictation, DoubleShiftStartsAndDoubleShiftStops) {
  AppRun run("toggle");
  const std::size_t from = run.app->log().size();
  mic->set(Microphone::Mode::Speech);
  ASSERT_TRUE(xdotool("key --delay 60 shift shift"));
  EXPECT_TRUE(run.overlay->wait_for(Look::Recording));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(xdotool("key --delay 60 shift shift"));
  mic->set(Microphone::Mode::Silence);
  ASSERT_TRUE(wait_text(kPhrase)) << "the target received \"" << target->text() << "\"";
  ASSERT_TRUE(run.app->wait_log("paste: ok", from));
  EXPECT_TRUE(in_order(run.log_from(from), kRoad));
}

// --- a paste cut short --------------------------------------------------------

// The whole keyboard description of the display.
std::string keymap() { return shell("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null"); }

// Some key types "v": on a layout without one, the key the paste changed.
bool some_key_types_v() {
  XkbDescPtr map = XkbGetMap(display(), XkbKeySymsMask, XkbUseCoreKbd);
  if (map == nullptr) return false;
  bool found = false;
  for (int code = map->min_key_code; code <= map->max_key_code && !found; ++code) {
    for (int i = 0; i < XkbKeyNumSyms(map, code); ++i) found = found || XkbKeySymsPtr(map, code)[i] == XK_v;
  }
  XkbFreeKeyboard(map, 0, True);
  return found;
}

// The key codes that are down.
std::vector<int> keys_down() {
  char keys[32] = {};
  XQueryKeymap(display(), keys);
  std::vector<int> down;
  for (int code = 0; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
  }
  return down;
}

// The keys that every client types on the display from the moment it is
// made, read from the X server's raw key events (XInput 2): they come in
// order and wait on the connection until read, however late.
class KeyWatch {
 public:
  KeyWatch() : display_(display()) {
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      throw std::runtime_error("the X server has no XInput 2");
    }
    select(true);
  }
  ~KeyWatch() { select(false); }
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // A key went down since the watch began, and every key that did is up
  // again: a chord typed to its end. Reads only the events that it needs.
  bool typed() {
    XEvent event;
    while (!(pressed_ && down_.empty()) && XCheckTypedEvent(display_, GenericEvent, &event)) {
      if (event.xcookie.extension != opcode_ || !XGetEventData(display_, &event.xcookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      if (event.xcookie.evtype == XI_RawKeyPress) {
        pressed_ = true;
        down_.insert(raw->detail);
      } else if (event.xcookie.evtype == XI_RawKeyRelease) {
        down_.erase(raw->detail);
      }
      XFreeEventData(display_, &event.xcookie);
    }
    return pressed_ && down_.empty();
  }

 private:
  void select(bool on) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    if (on) return;
    XEvent event;
    while (XCheckTypedEvent(display_, GenericEvent, &event)) {
    }
  }

  Display* display_;
  int opcode_ = 0;
  bool pressed_ = false;
  std::set<int> down_;
};

// The application ends while its paste waits, on a layout without "v": the
// target, stopped, never asks for the text, so the V-position key holds "v"
// for the second that the paste waits. Quit and SIGTERM put it back on their
// way out; after SIGKILL the next start does, from the note in the data
// folder. Each start after an end is the next case's (or the last) start.
TEST(Paste, EndedWhileItWaitsTheVPositionKeyIsPutBackOnTheWayOutOrAtTheNextStart) {
  // A Cyrillic layout alone; then the session's keymap again, F13-F19 with it.
  struct Cyrillic {
    fs::path saved = fs::path(env_or_die("QV_E2E_WORK")) / "keymap.xkb";
    Cyrillic() { shell("xkbcomp -xkb \"$DISPLAY\" '" + saved.string() + "' && setxkbmap -layout ru"); }
    ~Cyrillic() { shell("xkbcomp -w0 '" + saved.string() + "' \"$DISPLAY\""); }
  } layout;
  const std::string before = keymap();
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(some_key_types_v());

  mic->silence_and_drain();
  const DataFolder data = make_data_folder("mid-paste", kModel, testmodel::Spec{});
  std::size_t logged = 0;  // log lines before the next start
  // A start after an end: the keymap is the one before and the note is gone.
  const auto start = [&](const std::string& after) {
    auto app = std::make_unique<App>(data);
    EXPECT_TRUE(app->wait_log("startup: ok", logged)) << app->stderr_text();
    EXPECT_TRUE(keymap() == before) << "the keymap differs at the start after " << after;
    EXPECT_FALSE(fs::exists(data.app_dir() / ".v-key-changed.json")) << "after " << after;
    return app;
  };

  struct Case {
    std::string name;
    int signal;  // 0: Quit on the tray
  };
  // The end has to reach the application within the second that its paste
  // waits. On a starved machine the test may see the paste begin late, or the
  // application may take the end only after the paste is over: its log then
  // holds the paste's outcome, the paste has put the key back itself, and the
  // case is tried again.
  constexpr int kTries = 5;
  std::string previous = "nothing";
  for (const Case& c : {Case{"quit", 0}, Case{"sigterm", SIGTERM}, Case{"sigkill", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    bool mid_paste = false;
    for (int attempt = 1; attempt <= kTries && !mid_paste; ++attempt) {
      auto app = start(previous);
      previous = c.name;
      ASSERT_TRUE(app->wait_log(std::string("preload: loaded ") + kModel, logged)) << app->stderr_text();
      std::optional<TrayQuit> quit;
      if (c.signal == 0) {
        quit.emplace();
        ASSERT_TRUE(quit->found()) << "no Quit in the tray menu";
      }
      ASSERT_TRUE(target->focus());
      struct Stopped {
        Stopped() { target->pause(true); }
        ~Stopped() { target->pause(false); }
      } stopped;
      const auto paste_over = [&] {
        const auto lines = app->log();
        return std::any_of(lines.begin() + static_cast<long>(std::min(logged, lines.size())), lines.end(),
                           [](const std::string& l) { return l == "paste: ok" || l.starts_with("paste: ERROR"); });
      };

      mic->set(Microphone::Mode::Speech);
      ASSERT_TRUE(xdotool("keydown ctrl+alt"));
      EXPECT_TRUE(app->wait_log("recording: started", logged));
      std::this_thread::sleep_for(1000ms);
      ASSERT_TRUE(xdotool("keyup ctrl+alt"));
      mic->set(Microphone::Mode::Silence);
      // The end comes once the chord is typed to its last key, while the
      // paste waits for the target: the key changed to "v" comes before the
      // chord, and a kill between the two left a key of the chord down.
      KeyWatch keys;
      ASSERT_TRUE(wait_until([&] { return keys.typed() || paste_over(); }, 180s)) << "no paste began";
      EXPECT_TRUE(some_key_types_v() || paste_over()) << "the paste typed its chord without changing a key to \"v\"";
      if (quit) {
        EXPECT_TRUE(quit->click()) << "the click did not reach the session bus";
      } else {
        ::kill(app->process().pid(), c.signal);
      }
      const int status = app->process().wait_exit(kPatience);
      EXPECT_EQ(status, c.signal == SIGKILL ? 128 + SIGKILL : 0) << app->stderr_text();
      const auto log = app->log();
      mid_paste = !paste_over();
      logged = log.size();
      EXPECT_EQ(keys_down(), std::vector<int>{}) << "keys left down";
      if (!mid_paste) {
        std::printf("%s, try %d: the end reached the application after its paste, which put the key back\n",
                    c.name.c_str(), attempt);
        EXPECT_TRUE(keymap() == before) << "the paste ended, and the keymap differs";
        continue;
      }
      // The way out puts the key back; a kill cannot.
      EXPECT_EQ(keymap() == before, c.signal != SIGKILL);
    }
    EXPECT_TRUE(mid_paste) << "in " << kTries << " tries the end never reached the application while its paste waited";
  }
  start(previous);
}

TEST(Overlay, ShowsRecordingWithItsWaveThenTranscribingAtTheBottomCentreAndHidesWhileTheTargetKeepsTheFocus) {
  // A model with tiny.en's dimensions takes long enough for the
  // transcribing pill to be seen.
  testmodel::Spec slow;
  slow.dims = testmodel::kTiny;
  AppRun run("overlay", slow);
  const std::size_t from = run.app->log().size();
  // The take by hand, to look at the pill in each state.
  mic->set(Microphone::Mode::Speech);
  ASSERT_TRUE(xdotool("keydown ctrl+alt"));
  ASSERT_TRUE(run.overlay->wait_for(Look::Recording));
  std::this_thread::sleep_for(1500ms);
  const Rect pill{(1920 - 260) / 2 - 20, 1080 - 48 - 54 - 20, 300, 94};
  screenshot("e2e-overlay-recording", pill);
  ASSERT_TRUE(xdotool("keyup ctrl+alt"));
  mic->set(Microphone::Mode::Silence);
  if (wait_until([&] { return run.overlay->now() == Look::Transcribing; }, 10s)) {
    screenshot("e2e-overlay-transcribing", pill);
  }
  ASSERT_TRUE(wait_text(kPhrase)) << "the target received \"" << target->text() << "\"";
  // The Return reaches the target a moment before the paste is logged.
  ASSERT_TRUE(run.app->wait_log("paste: ok", from));
  ASSERT_TRUE(wait_until([&] { return run.overlay->now() == Look::Hidden; }));
  const auto seen = run.overlay->seen();
  // A window that has just been mapped may show for a frame or two before
  // its page paints: such stretches are left out of the sequence (and shown).
  std::vector<Look> looks;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].look == Look::Other && i + 1 < seen.size()) {
      std::printf("overlay: %.0f ms unpainted after it was shown\n",
                  static_cast<double>(seen[i + 1].since_us - seen[i].since_us) / 1000.0);
      continue;
    }
    looks.push_back(seen[i].look);
  }
  EXPECT_EQ(looks, (std::vector<Look>{Look::Hidden, Look::Recording, Look::Transcribing, Look::Hidden}))
      << describe(seen);
  for (const auto& s : seen) {
    if (s.look == Look::Hidden) continue;
    EXPECT_TRUE(s.target_focused) << "the target lost the focus while the pill showed:" << describe(seen);
    // The pill, once painted, at the bottom centre of the 1920 x 1080 screen,
    // 48 px above its foot (the unpainted window may be warming up elsewhere).
    if (s.look == Look::Other) continue;
    EXPECT_EQ(s.rect.x, (1920 - 260) / 2) << describe(seen);
    EXPECT_EQ(s.rect.y, 1080 - 48 - 54) << describe(seen);
    if (s.look == Look::Recording) {
      EXPECT_TRUE(s.wave) << "no wave on the recording pill";
    }
  }
  for (const auto& e : target->events()) {
    EXPECT_EQ(e.find(" out"), std::string::npos) << "the target lost the focus: " << e;
  }
  EXPECT_TRUE(in_order(run.log_from(from), kRoad));
}

TEST(Dictation, ALetterDuringTheChordCancelsTheTake) {
  AppRun run("cancel");
  const std::size_t from = run.app->log().size();
  mic->set(Microphone::Mode::Speech);
  ASSERT_TRUE(xdotool("keydown ctrl+alt"));
  EXPECT_TRUE(run.overlay->wait_for(Look::Recording));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(xdotool("key a"));
  ASSERT_TRUE(xdotool("keyup ctrl+alt"));
  mic->set(Microphone::Mode::Silence);
  EXPECT_TRUE(run.app->wait_log("recording: cancelled by a key press (discarded audio: true)", from));
  EXPECT_TRUE(wait_until([&] { return run.overlay->now() == Look::Hidden; }));
  // A take after it pastes once: the cancelled one pasted nothing, not even
  // late (the pastes of one process run in order).
  const std::size_t before_second = run.app->log().size();
  hold_chord_take(run);
  ASSERT_TRUE(wait_text(kPhrase)) << "the target received \"" << target->text() << "\"";
  ASSERT_TRUE(run.app->wait_log("paste: ok", before_second));
  const auto lines = run.log_from(from);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "paste: ok"), 1);
}

TEST(Dictation, ASilentMicrophoneSaysSoAndPastesNothing) {
  const int port = inspector::free_port();
  AppRun run("silence", testmodel::Spec{}, true, port);
  PageToasts toasts(port);
  ASSERT_TRUE(toasts.begin());
  const std::size_t from = run.app->log().size();
  hold_chord_take(run, "ctrl+alt", 1000ms, Microphone::Mode::Silence);
  ASSERT_TRUE(run.app->wait_log("transcribe: silent input from \"Virtual Microphone\" — skipping", from));
  EXPECT_TRUE(wait_until([&] { return run.overlay->now() == Look::Hidden; }));
  const std::string message =
      "No audio came from \"Virtual Microphone\". Pick a different input device below, or check that it is not muted.";
  EXPECT_TRUE(toasts.showed("error: " + message));
  if (wait_main_page_painted() && toasts.shows(message)) {
    screenshot("e2e-notification-no-audio", geometry(main_window()));
  }
  ASSERT_TRUE(target->focus());
  hold_chord_take(run);
  ASSERT_TRUE(wait_text(kPhrase)) << "the target received \"" << target->text() << "\"";
}

TEST(Model, AbsentAtStartTheTakeReportsItIsNotDownloaded) {
  const int port = inspector::free_port();
  AppRun run("absent", std::nullopt, /*wait_for_model=*/false, port);
  PageToasts toasts(port);
  ASSERT_TRUE(toasts.begin());
  const std::size_t from = run.app->log().size();
  hold_chord_take(run);
  ASSERT_TRUE(run.app->wait_log("transcribe: ERROR Model not downloaded. Open Quorraveline and download it.", from));
  EXPECT_TRUE(wait_until([&] { return run.overlay->now() == Look::Hidden; }));
  EXPECT_TRUE(toasts.showed("error: Transcription error: Model not downloaded. Open Quorraveline and download it."));
  EXPECT_EQ(target->text(), "");
}

TEST(Model, RemovedAfterThePreloadTheTakeStillPastes) {
  AppRun run("removed");
  std::filesystem::remove(run.app->data().models() / (std::string("ggml-") + kModel + ".bin"));
  hold_chord_take(run);
  ASSERT_TRUE(wait_text(kPhrase)) << "the target received \"" << target->text() << "\"";
}

TEST(Shortcuts, TheHoldChordChangedOnTheMainPageIsUsedForTheNextTake) {
  AppRun run("change");
  const std::size_t from = run.app->log().size();
  // The whole page first: its foot moves down as the model list arrives.
  ASSERT_TRUE(page_shows("Whisper large-v3 (multilingual)"));
  ASSERT_TRUE(click_hold_change());
  ASSERT_TRUE(run.app->wait_log("hotkey: capturing hold", from));
  screenshot("e2e-capturing-hold", geometry(main_window()));
  ASSERT_TRUE(xdotool("keydown ctrl+shift"));
  ASSERT_TRUE(xdotool("keyup ctrl+shift"));
  ASSERT_TRUE(run.app->wait_log("hotkey: capture hold saved → hold Control+Shift · double-tap Shift", from))
      << run.app->stderr_text();
  ASSERT_TRUE(target->focus());
  hold_chord_take(run, "ctrl+shift");
  ASSERT_TRUE(wait_text(kPhrase)) << "the target received \"" << target->text() << "\"";
}

TEST(Help, OpensFromTheMainPagesFoot) {
  AppRun run("help");
  ASSERT_TRUE(page_shows("Whisper large-v3 (multilingual)"));
  const auto main = main_page_at_foot();
  ASSERT_TRUE(main);
  // The "Help" link at the right of the page's foot.
  ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(main->x + 422) + " " + std::to_string(main->y + 616) +
                      " click 1"));
  Window help = 0;
  ASSERT_TRUE(wait_until([&] {
    for (Window w : find_windows("Quorraveline Help")) {
      if (viewable(w)) help = w;
    }
    return help != 0;
  }));
  const Rect r = geometry(help);
  EXPECT_EQ(r.width, 780);
  // Its page painted (dark, as the main page), then looked at.
  EXPECT_TRUE(wait_until([&] {
    const e2e::Screen s = grab({r.x + 4, r.y + 40, 1, 1});
    return !s.pixels.empty() && s.pixels[0].r + s.pixels[0].g + s.pixels[0].b < 200;
  }));
  // The logo left of the title: its blue bars draw.
  EXPECT_TRUE(wait_until([&] {
    const e2e::Screen s = grab({r.x + 28, r.y + 44, 52, 52});
    return s.count(0, 0, 52, 52, [](const Rgb& c) { return c.b > 180 && c.r < 140; }) > 20;
  })) << "the help page's logo does not draw";
  screenshot("e2e-help", r);
}

// --- a take begun while the one before is pasted ----------------------------

// The user dictates sentence after sentence: the chord of the next take goes
// down while the paste of the one before types its Control+V and Return. The
// paste's keys are not the user's: they neither cancel the new take nor
// spoil the chord that the paste sends, and each text lands once, with its
// Return, in the order spoken.
TEST(Dictation, ATakeBegunWhileThePreviousOneIsPastedLandsAfterIt) {
  AppRun run("back-to-back");
  int begun_during_paste = 0;
  for (const auto after : {0ms, 50ms, 100ms, 200ms}) {
    SCOPED_TRACE("the next take begins " + std::to_string(after.count()) + " ms after the first one's text");
    target->clear();
    const std::size_t from = run.app->log().size();
    hold_chord_take(run);
    ASSERT_TRUE(run.app->wait_log("transcribe: ok", from, 180s)) << "the first take was not recognised";
    // From here on: the first take's paste and the second take.
    const std::size_t second = run.app->log().size();
    std::this_thread::sleep_for(after);
    mic->set(Microphone::Mode::Speech);
    ASSERT_TRUE(xdotool("keydown ctrl+alt"));
    EXPECT_TRUE(run.app->wait_log("recording: started", second)) << "the second take never started";
    // The pill of the second take may come only once the paste is over.
    EXPECT_TRUE(run.app->wait_log("paste: ", second)) << "the first take was not pasted";
    EXPECT_TRUE(run.overlay->wait_for(Look::Recording)) << "the pill never showed the second take recording";
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(xdotool("keyup ctrl+alt"));
    mic->set(Microphone::Mode::Silence);

    ASSERT_TRUE(wait_text(std::string(kPhrase) + kPhrase)) << "the target received \"" << target->text() << "\"";
    ASSERT_TRUE(wait_until([&] {
      const auto lines = run.log_from(second);
      return std::count(lines.begin(), lines.end(), "paste: ok") >= 2;
    }, 30s));
    const auto lines = run.log_from(from);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "paste: ok"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey: Start"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey: Cancel"), 0);
    const auto later = run.log_from(second);
    if (std::find(later.begin(), later.end(), "hotkey: Start") < std::find(later.begin(), later.end(), "paste: ok")) {
      ++begun_during_paste;
    }
    // Each text as one paste, then one Return.
    std::vector<std::string> inserts;
    for (const auto& e : target->events()) {
      if (e.find(" insert ") != std::string::npos) inserts.push_back(e.substr(e.find(" insert ") + 1));
    }
    EXPECT_EQ(inserts, (std::vector<std::string>{"insert 12", "insert 1", "insert 12", "insert 1"}));
    EXPECT_TRUE(wait_until([&] { return run.overlay->now() == Look::Hidden; }, 30s));
    if (HasFailure()) return;
  }
  // Else the case proved nothing: the second chord always came too late.
  EXPECT_GT(begun_during_paste, 0) << "no second take began before the first one's paste ended";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Microphone microphone;
  Target paste_target;
  mic = &microphone;
  target = &paste_target;
  return RUN_ALL_TESTS();
}
