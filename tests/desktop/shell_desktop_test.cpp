// The shell on the real desktop (GTK, WebKitGTK, openbox under Xvfb; see
// with-desktop.sh). One process per scenario, since the event loop runs once:
//
//   suite          the application's window table with test pages, driven
//                  by GoogleTest cases on a thread of their own; ends with a
//                  requested exit, status 0
//   setup-fails    a failing setup hook: status 101 and the message
//   exit-status    an exit with status 3 asked for from another thread
//   restart        restarts once, then exits 0 in the new process (its restart hook ran)
//   read-clipboard prints the clipboard's text (a second X client)
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "fakes/fake_shell.h"
#include "lib/cycle.h"
#include "overlay/overlay.h"
#include "manifest/manifest.h"
#include "platform/blocking_pool.h"
#include "platform/linux/autostart.h"
#include "platform/linux/gtk_shell.h"
#include "window_facts.h"

const platform::AssetTable& qv_test_pages();

namespace {

using namespace std::chrono_literals;
using platform::Payload;
using platform::gtk::GtkShell;

// What the pages reported, by window label and kind.
struct Reports {
  // Guards by_key: add runs from the invoke handler while wait and count run on test threads, so
  // every access takes it.
  std::mutex mutex;
  // Signalled on each add; waiters recheck their own key through wait_for's predicate, so a wake
  // meant for another key or a spurious wake only costs a recheck.
  std::condition_variable changed;
  // Each vector keeps one window's reports of one kind in arrival order, so the n-th report sits
  // at index n-1; e.g. label "main" and kind "ping" give the key "main ping".
  std::map<std::string, std::vector<Payload>> by_key;  // "<label> <kind>"

  void add(const std::string& label, const std::string& kind, Payload data) {
    std::lock_guard lock(mutex);
    // Appending means a later report never replaces an earlier one, which lets wait(label, kind,
    // 2) see the second report while the first stays at index 0.
    by_key[label + " " + kind].push_back(std::move(data));
    // notify_all rather than notify_one, since several threads may wait at once on different keys.
    changed.notify_all();
  }

  // The n-th report of a kind from a window; waits up to 20 s.
  std::optional<Payload> wait(const std::string& label, const std::string& kind, size_t n = 1) {
    std::unique_lock lock(mutex);
    const std::string key = label + " " + kind;
    // operator[] makes an empty entry for a key not reported yet, so the predicate reads size 0
    // instead of failing; after 20 s without n reports the caller gets nullopt. E.g. wait("main",
    // "ping", 2) after one ping blocks until the second ping is added.
    if (!changed.wait_for(lock, 20s, [&] { return by_key[key].size() >= n; })) return std::nullopt;
    // Returned by value, so the caller keeps the payload after the lock is released and later adds
    // grow the vector.
    return by_key[key][n - 1];
  }

  size_t count(const std::string& label, const std::string& kind) {
    std::lock_guard lock(mutex);
    // Like wait, this creates an empty entry for an unseen key and so reads 0 for it.
    return by_key[label + " " + kind].size();
  }
};

// The state shared by the shell's callbacks and the test cases, reached through the global harness
// pointer.
struct Harness {
  // Built in suite() before run starts, so it is set whenever a callback or case reads it.
  std::shared_ptr<GtkShell> shell;
  Reports reports;
  // The one lock for journal, menu_ids and window_events; cases that read menu_ids or
  // window_events take it directly.
  std::mutex mutex;
  std::vector<std::string> journal;  // what happened, in order
  // Menu event ids in arrival order, appended by the on_menu_event callback.
  std::vector<std::string> menu_ids;
  // One line per close request or destruction, such as "main close-requested kept" or "help
  // destroyed", appended by the on_window_event callback.
  std::vector<std::string> window_events;

  void note(std::string line) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(line));
  }
  // Returns a copy, so callers can search it without holding the lock while the main thread keeps
  // appending.
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex);
    return journal;
  }
};

// Points at the Harness on suite()'s stack; set before the shell is built, and the callbacks and
// cases that use it all run while suite() is still running. The other scenarios in main never
// touch it.
Harness* harness = nullptr;

// Reads a test page byte for byte from the source tree; an unopenable file gives an empty string,
// since the stream iterators then yield nothing.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(QV_TEST_PAGES_DIR) + "/" + relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decodes the bodies the fetch action reports, to compare them with the files on disk.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0;
  // Starting at -8 means a byte comes out only once 8 bits have built up. Trace: after the 1st
  // character bits is -2; the 2nd makes 4 (one byte, back to -4); the 3rd makes 2 (a byte, -6);
  // the 4th makes 0 (a byte, -8). So 4 characters give 3 bytes.
  int bits = -8;
  for (char c : text) {
    const size_t at = alphabet.find(c);
    // Decoding stops at the first character outside the alphabet, such as '=' padding or a line
    // break, and ignores everything after it.
    if (at == std::string::npos) break;
    value = (value << 6) + static_cast<int>(at);
    bits += 6;
    if (bits >= 0) {
      // Shifting by the pending bit count and masking keeps only the byte whose 8 bits are
      // complete; the bits below it wait for the next character.
      out += static_cast<char>((value >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// Shorthand that the cases use to read a window's facts through window_facts_of.
GtkShell::WindowFacts facts(const std::string& label) { return window_facts_of(*harness->shell, label); }

// The X window the window manager calls active.
std::uint64_t active_window() {
  // The GDK calls run inside shell->call, on the main thread; if the call cannot run, the result
  // is 0, the same as having no active window.
  auto active = harness->shell->call([] {
    GdkWindow* window = gdk_screen_get_active_window(gdk_screen_get_default());
    // gdk_screen_get_active_window returns a new reference, hence the unref below; it returns null
    // when the window manager names no active window.
    std::uint64_t xid = window ? GDK_WINDOW_XID(window) : 0;
    if (window) g_object_unref(window);
    return xid;
  });
  return active ? *active : 0;
}

// True when the window's _NET_WM_STATE list, as read into the facts, holds the atom with this
// name.
bool has_state(const GtkShell::WindowFacts& f, const std::string& atom) {
  return std::find(f.wm_state.begin(), f.wm_state.end(), atom) != f.wm_state.end();
}

// Polls `check` on the main thread until it holds or 10 s pass.
template <class F>
bool eventually(F check) {
  // At most 200 polls 50 ms apart, about 10 s plus the time the calls take. A call that did not
  // run (nullopt) counts the same as a check that is still false.
  for (int i = 0; i < 200; ++i) {
    auto ok = harness->shell->call(check);
    if (ok && *ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void ask_page(const std::string& path, Payload args) {
  // The path goes under "target" and the whole object goes out as the test-do event. A failed
  // ASSERT here returns only from ask_page, so the caller goes on and then times out waiting for
  // the report.
  args["target"] = path;
  ASSERT_TRUE(harness->shell->emit("test-do", args));
}

// Runs a shell command and returns its standard output read to EOF; stderr is not captured, the
// exit status is dropped, and a failed popen gives an empty string.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the child, so the command has finished when the output is returned.
  pclose(pipe);
  return out;
}

// Captures the whole root window with the import command into QV_SCREENSHOT_DIR and prints the
// path, so a failure log names the picture.
void screenshot(const std::string& name) {
  const std::string path = std::string(QV_SCREENSHOT_DIR) + "/" + name;
  std::system(("mkdir -p '" + std::string(QV_SCREENSHOT_DIR) + "' && import -window root '" + path + "'").c_str());
  std::printf("screenshot: %s\n", path.c_str());
}

// The floating window's place: centred on the primary monitor, 48 points
// above its bottom edge.
platform::PhysicalPosition overlay_place(const platform::Monitor& m) {
  // Every size is in points times the monitor scale. At 1920x1080 and scale 1.0: w = 260, h = 54,
  // margin = 48.
  const auto w = static_cast<std::int32_t>(260 * m.scale_factor);
  const auto h = static_cast<std::int32_t>(54 * m.scale_factor);
  const auto margin = static_cast<std::int32_t>(48 * m.scale_factor);
  // With those numbers: x = (1920 - 260) / 2 = 830 and y = 1080 - (48 + 54) = 978, the values the
  // Windows case expects.
  return {(static_cast<std::int32_t>(m.width) - w) / 2, static_cast<std::int32_t>(m.height) - (margin + h)};
}

// --- the cases ----------------------------------------------------------

TEST(Start, WindowsOfTheTableExistBeforeTheSetupHookAndReadyComesAfterIt) {
  // The setup hook and Ready ran before RUN_ALL_TESTS started on the driver thread, so their notes
  // are the first two in the journal.
  const auto notes = harness->notes();
  ASSERT_GE(notes.size(), 2u);
  // The setup hook already sees both table windows, listed in the order window_labels gives them.
  EXPECT_EQ(notes[0], "setup: windows floating,main");
  EXPECT_EQ(notes[1], "ready");
  // help is not in the table; the Windows cases create it later and close it again.
  EXPECT_FALSE(harness->shell->has_window("help"));
}

TEST(Start, MainIsShownWithItsSizeAndFloatingIsHiddenWithItsFlags) {
  // Mapping and sizing finish asynchronously on the X side, so the case waits for main's
  // configured width before reading its facts.
  ASSERT_TRUE(eventually([] {
    auto f = harness->shell->window_facts("main");
    return f && f->width == 460;
  }));
  const auto main = facts("main");
  EXPECT_TRUE(main.visible);
  EXPECT_EQ(main.width, 460);
  EXPECT_EQ(main.height, 620);
  EXPECT_TRUE(main.decorated);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.has_menu_bar);
  // Only floating gets an RGBA visual and a transparent page; main stays opaque.
  EXPECT_FALSE(main.rgba_visual);
  EXPECT_EQ(main.uri, "quorraveline://localhost/index.html");

  const auto floating = facts("floating");
  EXPECT_FALSE(floating.visible);
  EXPECT_FALSE(floating.decorated);
  EXPECT_FALSE(floating.resizable);
  EXPECT_TRUE(floating.rgba_visual);
  EXPECT_TRUE(floating.transparent_page);
  // focus_on_map is false so that showing floating leaves the focus where it was; 311 checks this
  // after a real show.
  EXPECT_FALSE(floating.focus_on_map);
  EXPECT_TRUE(floating.accept_focus);
  EXPECT_FALSE(floating.has_menu_bar);
  EXPECT_EQ(floating.uri, "quorraveline://localhost/floating.html");
}

TEST(Start, PagesGetTheGlobalApiAndTheHelpPageIsRefusedShellCommands) {
  // Every window of the table reports, in turn, that its page loaded with the global API, that
  // listen succeeded, and a probe reply.
  for (const std::string label : {"main", "floating"}) {
    auto loaded = harness->reports.wait(label, "loaded");
    ASSERT_TRUE(loaded) << label;
    EXPECT_EQ((*loaded)["globalApi"], "function");
    auto listened = harness->reports.wait(label, "listen");
    ASSERT_TRUE(listened) << label;
    // dump() puts the whole reply into the failure message.
    EXPECT_EQ((*listened)["ok"], true) << listened->dump();
    auto probe = harness->reports.wait(label, "probe");
    ASSERT_TRUE(probe);
    // The probe is autostart:is_enabled (its refusal text in help names it), and both windows may
    // call it; false means no autostart entry exists at the start.
    EXPECT_EQ(*probe, (Payload{{"ok", true}, {"value", false}}));
  }
}

TEST(Windows, FloatingShownStaysAboveOutOfTheTaskbarAndIsPlaced) {
  // The outer optional says the call ran, the inner one that a primary monitor exists; Xvfb's
  // screen gives 1920x1080 at scale 1.
  auto monitor = harness->shell->primary_monitor("main");
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->has_value());
  EXPECT_EQ((*monitor)->width, 1920u);
  EXPECT_EQ((*monitor)->height, 1080u);
  EXPECT_EQ((*monitor)->scale_factor, 1.0);
  // Ask for the overlay's place before showing it; 830,978 follows from overlay_place with these
  // monitor numbers.
  const auto place = overlay_place(**monitor);
  EXPECT_EQ(place.x, 830);
  EXPECT_EQ(place.y, 978);
  ASSERT_TRUE(harness->shell->set_window_position("floating", place));
  const auto main_xid = facts("main").xid;
  ASSERT_TRUE(harness->shell->focus_window("main"));
  // Up to 100 polls 50 ms apart for main to become active, so the check at 311 tests that showing
  // floating kept the focus and not some earlier state.
  for (int i = 0; i < 100 && active_window() != main_xid; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(active_window(), main_xid);
  ASSERT_TRUE(harness->shell->show_window("floating"));
  // A quick hide and show, which loses the flags without the map handler.
  ASSERT_TRUE(harness->shell->hide_window("floating"));
  ASSERT_TRUE(harness->shell->show_window("floating"));
  // Both atoms must be in floating's _NET_WM_STATE, after a show that followed a quick hide.
  ASSERT_TRUE(eventually([] {
    auto f = harness->shell->window_facts("floating");
    return f && f->visible && has_state(*f, "_NET_WM_STATE_ABOVE") && has_state(*f, "_NET_WM_STATE_SKIP_TASKBAR");
  })) << "flags of floating: " << testing::PrintToString(facts("floating").wm_state);
  const auto floating = facts("floating");
  EXPECT_EQ(floating.width, 260);
  EXPECT_EQ(floating.height, 54);
  EXPECT_TRUE(*harness->shell->is_window_visible("floating"));
  // Only floating is kept above; main must not carry the flag.
  EXPECT_FALSE(has_state(facts("main"), "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(active_window(), main_xid) << "showing floating took the focus";
  // Where the window manager put it.
  ASSERT_TRUE(eventually([] {
    int x = 0, y = 0;
    auto f = harness->shell->window_facts("floating");
    if (!f) return false;
    // A foreign GdkWindow for the X id reads the origin in root coordinates as the X server
    // reports it, so this sees where the window manager actually placed the window.
    auto* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), f->xid);
    if (window == nullptr) return false;
    gdk_window_get_origin(window, &x, &y);
    g_object_unref(window);
    return x == 830 && y == 978;
  }));
  std::this_thread::sleep_for(1500ms);  // let the pages paint
  screenshot("shell-main-and-floating.png");
}

TEST(Windows, MainCannotBeMadeSmallerThanItsMinimum) {
  // 200x200 is below main's minimum, so the window ends up at 400x520.
  ASSERT_TRUE(harness->shell->call([] { return harness->shell->resize_window("main", 200, 200); }));
  std::this_thread::sleep_for(500ms);
  const auto main = facts("main");
  EXPECT_EQ(main.width, 400);
  EXPECT_EQ(main.height, 520);
  // Grows main back above its minimum for the cases that follow.
  ASSERT_TRUE(harness->shell->call([] { return harness->shell->resize_window("main", 460, 620 + 30); }));
}

TEST(Windows, AVetoedCloseKeepsMainAndAClosedHelpWindowIsGone) {
  // The window manager's close, as the close button sends it.
  const auto xid = facts("main").xid;
  // Builds a _NET_CLOSE_WINDOW client message as the EWMH defines it; the source indication 2
  // marks a request that stands for a direct user action, like a close button.
  ASSERT_TRUE(harness->shell->call([xid] {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;
    // Sent to the root window with both substructure masks, which is how the window manager
    // receives such requests.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
  }));
  // The window event handler hides main and prevents the close, so main turns invisible and must
  // still exist.
  ASSERT_TRUE(eventually([] {
    auto f = harness->shell->window_facts("main");
    return f && !f->visible;
  }));
  EXPECT_TRUE(harness->shell->has_window("main"));
  {
    std::lock_guard lock(harness->mutex);
    // The kept close must be the latest window event recorded.
    EXPECT_EQ(harness->window_events.back(), "main close-requested kept");
  }
  // Shows and focuses main again so that later cases find it as before the close.
  ASSERT_TRUE(harness->shell->show_window("main"));
  ASSERT_TRUE(harness->shell->focus_window("main"));

  // help is created outside the table with its own size and minimum.
  ASSERT_TRUE(harness->shell->create_window(platform::WindowSpec{
      .label = "help",
      .page = "help.html",
      .title = "Quorraveline Help",
      .width = 780,
      .height = 820,
      .min_width = 520,
      .min_height = 460,
  }));
  // A second window with the same label, created on the main thread, must fail with the exact text
  // below.
  auto again = harness->shell->call(
      [] { return harness->shell->create_window(platform::WindowSpec{.label = "help", .page = "help.html"}); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error(), "A window labelled help already exists.");
  // Waits for help's configured height, since sizing finishes asynchronously.
  ASSERT_TRUE(eventually([] {
    auto f = harness->shell->window_facts("help");
    return f && f->height == 820;
  }));
  EXPECT_EQ(facts("help").width, 780);
  // help's page may not use shell commands: listen and the autostart probe are both rejected with
  // the window named in the error.
  auto refused = harness->reports.wait("help", "listen");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Payload{{"ok", false}, {"error", "Command shell:listen is not allowed in the window help."}}));
  auto probe = harness->reports.wait("help", "probe");
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)["error"], "Command autostart:is_enabled is not allowed in the window help.");

  // After the close, the Destroyed event must have reached the window event handler.
  ASSERT_TRUE(harness->shell->close_window("help"));
  ASSERT_TRUE(eventually([] { return !harness->shell->has_window("help"); }));
  // The lock stays held until the end of the case while window_events is searched.
  std::lock_guard lock(harness->mutex);
  EXPECT_NE(std::find(harness->window_events.begin(), harness->window_events.end(), "help destroyed"),
            harness->window_events.end());
}

TEST(Bridge, InvokeResolvesAndRejectsWithTheExactTexts) {
  // The roundtrip action makes ten calls on index.html and reports their outcomes in call order.
  ask_page("/index.html", {{"action", "roundtrip"}});
  auto results = harness->reports.wait("main", "roundtrip");
  ASSERT_TRUE(results);
  const Payload expected = Payload::parse(R"([
    {"ok": true, "value": {"text": "a\u2028b é", "z": 1, "a": [true, null]}},
    {"ok": false, "error": "Nothing to see: the exact text ✓"},
    {"ok": false, "error": "Unknown command: no_such_command"},
    {"ok": false, "error": "Unknown command: Echo"},
    {"ok": false, "error": "Missing argument text for command echo_text."},
    {"ok": false, "error": "Argument text for command echo_text must be a text."},
    {"ok": true, "value": "fine"},
    {"ok": true, "value": 42},
    {"ok": false, "error": "Malformed command call."},
    {"ok": true, "value": false}
  ])");
  // Objects compare with their key order: the reply keeps the order the keys
  // were written in.
  ASSERT_EQ(results->size(), expected.size());
  // Each call is compared on its own, so a failure names the index of the call.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*results)[i], expected[i]) << "call " << i;
}

TEST(Bridge, AnEventReachesEveryListeningPageAndStopsAfterUnlisten) {
  // The text carries U+2028, quotes and a closing script tag, characters that break JSON naively
  // placed inside script; both pages must get the payload back equal.
  const Payload payload = {{"n", 7}, {"text", "line\u2028break \"quoted\" </script>"}};
  ASSERT_TRUE(harness->shell->emit("ping", payload));
  for (const std::string label : {"main", "floating"}) {
    auto got = harness->reports.wait(label, "ping");
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(*got, payload);
  }
  // floating stops listening; main keeps its listener.
  ask_page("/floating.html", {{"action", "unlisten"}});
  ASSERT_TRUE(harness->reports.wait("floating", "unlisten"));
  ASSERT_TRUE(harness->shell->emit("ping", Payload{{"n", 8}}));
  // main's second ping report must be the n=8 event.
  auto second = harness->reports.wait("main", "ping", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["n"], 8);
  // 300 ms gives floating the chance to receive the second ping if unlisten failed; its count must
  // stay 1.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(harness->reports.count("floating", "ping"), 1u);
}

TEST(Scheme, ServesTheTableDecompressedAndNothingElse) {
  // The first three paths are in the table; the other five (a missing page, a query string, an
  // encoded traversal, a percent-encoded name and the root) must all get 404.
  ask_page("/index.html", {{"action", "fetch"},
                           {"paths", {"/index.html", "/assets/harness.js", "/assets/test.css", "/nope.html",
                                      "/index.html?x=1", "/..%2fCMakeLists.txt", "/%69ndex.html", "/"}}});
  auto results = harness->reports.wait("main", "fetch");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 8u);
  EXPECT_EQ((*results)[0]["status"], 200);
  EXPECT_EQ((*results)[0]["type"], "text/html");
  // Bodies come back base64-encoded from the page; decoded, they must equal the source files byte
  // for byte, so the scheme serves the table's content decompressed.
  EXPECT_EQ(base64_decode((*results)[0]["body"]), source_file("index.html"));
  EXPECT_EQ((*results)[1]["type"], "text/javascript");
  EXPECT_EQ(base64_decode((*results)[1]["body"]), source_file("assets/harness.js"));
  EXPECT_EQ((*results)[2]["type"], "text/css");
  // Every path from index 3 on must be refused with 404.
  for (size_t i = 3; i < results->size(); ++i) {
    EXPECT_EQ((*results)[i]["status"], 404) << (*results)[i]["path"];
  }
}

TEST(Executor, PostsAndCallsFromManyThreadsRunInTheirOrder) {
  // Touched only inside posted tasks and calls, which run on the main thread, so it needs no lock;
  // the shared_ptr keeps it alive for the tasks still queued.
  auto seen = std::make_shared<std::vector<std::pair<int, int>>>();  // main thread only
  std::vector<std::thread> threads;
  std::atomic<int> calls_ok{0};
  // 4 threads times 200 posts each give 800 entries in all.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, seen, &calls_ok] {
      for (int i = 0; i < 200; ++i) {
        // A failed ASSERT here returns only from this thread's lambda.
        ASSERT_TRUE(harness->shell->post([t, i, seen] { seen->push_back({t, i}); }));
      }
      // Everything this thread posted has run when its call runs.
      auto last = harness->shell->call([t, seen] {
        int last = -1;
        for (auto& [who, i] : *seen) {
          if (who == t) last = i;
        }
        return last;
      });
      // Atomic because the four threads increment it at the same time.
      if (last && *last == 199) ++calls_ok;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls_ok, 4);
  // Each thread's entries must appear as 0, 1, 2, ... in order: next[who] must equal i, e.g.
  // thread 2's entries after 0 and 1 must continue with 2. Entries of different threads may
  // interleave.
  auto order = harness->shell->call([seen] {
    std::map<int, int> next;
    for (auto& [who, i] : *seen) {
      if (next[who] != i) return false;
      ++next[who];
    }
    // 4 times 200 = 800: nothing was lost or run twice.
    return seen->size() == 800;
  });
  ASSERT_TRUE(order);
  EXPECT_TRUE(*order);
}

TEST(Executor, AnAsynchronousTaskHoldsTheQueueWhileTheLoopServesTheClipboard) {
  // Receives the task's finish callback once the task has started, so the test can end the task
  // later.
  auto done = std::make_shared<platform::Done>();
  std::mutex mutex;
  std::condition_variable started;
  // An asynchronous task holds the queue until its finish callback is called; meanwhile it owns
  // the clipboard and starts a 200 ms timer.
  ASSERT_TRUE(harness->shell->post_async([&, done](platform::Done finish) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "held queue ✓", -1);
    harness->note("async: start");
    harness->shell->run_after(200ms, [] { harness->note("async: timer"); });
    // A safety net: the task ends by itself if the test does not end it.
    harness->shell->run_after(15s, finish);
    // *done is written under the lock the test waits on, so the wait sees the callback whole.
    std::lock_guard lock(mutex);
    *done = std::move(finish);
    started.notify_all();
  }));
  // Queued behind the held task: it must not run until finish is called.
  ASSERT_TRUE(harness->shell->post([] { harness->note("after async"); }));
  {
    std::unique_lock lock(mutex);
    // Up to 10 s for the task to start and hand over its finish callback.
    ASSERT_TRUE(started.wait_for(lock, 10s, [&] { return static_cast<bool>(*done); }));
  }
  // Another X client reads the clipboard: the main loop must answer it.
  const std::string text = run_command("timeout 10 /proc/" + std::to_string(getpid()) + "/exe read-clipboard");
  EXPECT_EQ(text, "held queue ✓");
  // After 300 ms the 200 ms timer must have fired while the queue was held, and the task queued
  // after it must not have run.
  std::this_thread::sleep_for(300ms);
  auto notes = harness->notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "async: timer"), notes.end());
  EXPECT_EQ(std::find(notes.begin(), notes.end(), "after async"), notes.end());
  (*done)();
  // An empty call queued behind "after async" returns only after that task ran.
  ASSERT_TRUE(harness->shell->call([] {}));
  notes = harness->notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "after async"), notes.end());
}

TEST(Overlay, ShowsThePillOnTopAndTheEndOfACycleHidesItBehindTheQueuedWork) {
  // The handle that the overlay and cycle functions are given.
  const platform::AppHandle app(harness->shell);
  // Shows the overlay from a thread other than the main thread and waits until show returns.
  std::thread([&] { overlay::show(app, "rec", "Recording…"); }).join();
  ASSERT_TRUE(eventually([] {
    auto f = harness->shell->window_facts("floating");
    return f && f->visible && has_state(*f, "_NET_WM_STATE_ABOVE");
  })) << "flags of floating: " << testing::PrintToString(facts("floating").wm_state);

  // A paste-like task holds the queue on a real timer; the end of the cycle
  // comes back only after it.
  std::thread([&] {
    // A task holding the queue for 200 ms on a real timer, queued before the cycle ends.
    ASSERT_TRUE(harness->shell->post_async([](platform::Done done) {
      harness->shell->run_after(200ms, [done] {
        harness->note("overlay: queued work");
        done();
      });
    }));
    // finish_cycle is expected to return only after the queued work ran; the two notes check that
    // order.
    finish_cycle(app);
    harness->note("overlay: cycle finished");
  }).join();
  auto notes = harness->notes();
  const auto work = std::find(notes.begin(), notes.end(), "overlay: queued work");
  const auto finished = std::find(notes.begin(), notes.end(), "overlay: cycle finished");
  ASSERT_NE(work, notes.end());
  // The iterators point into the same journal copy, so an earlier position means an earlier note.
  EXPECT_LT(work, finished);
  // The end of the cycle also hides floating.
  EXPECT_TRUE(eventually([] {
    auto f = harness->shell->window_facts("floating");
    return f && !f->visible;
  }));
  auto visible = harness->shell->is_window_visible("floating");
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);
}

TEST(Autostart, EnableIsEnabledDisableFromTheMainPage) {
  // The case needs XDG_CONFIG_HOME set; the desktop entry lives under its autostart directory.
  const auto entry = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "Quorraveline.desktop";
  ask_page("/index.html", {{"action", "autostart"}, {"step", "on"}});
  auto on = harness->reports.wait("main", "autostart", 1);
  ASSERT_TRUE(on);
  // The "on" step replies, in order: is_enabled false, enable null, is_enabled true.
  EXPECT_EQ(*on, Payload::parse(R"([{"ok":true,"value":false},{"ok":true,"value":null},{"ok":true,"value":true}])"));
  const std::string text = fakes::read_file(entry);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The Exec line must hold this executable's resolved path, read from /proc/self/exe.
  EXPECT_NE(text.find("\nExec=" + self + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Quorraveline\n"), std::string::npos) << text;
  ask_page("/index.html", {{"action", "autostart"}, {"step", "off"}});
  auto off = harness->reports.wait("main", "autostart", 2);
  ASSERT_TRUE(off);
  // The "off" step replies disable null, then is_enabled false, and the entry file must be gone.
  EXPECT_EQ(*off, Payload::parse(R"([{"ok":true,"value":null},{"ok":true,"value":false}])"));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// ctrl+shift+slash is the CmdOrCtrl+Shift+/ accelerator of the help item that setup adds, so
// pressing it must record the id "help".
TEST(Menus, TheAcceleratorOfACustomItemReportsItsId) {
  ASSERT_TRUE(harness->shell->focus_window("main"));
  const auto xid = facts("main").xid;
  // windowactivate --sync waits for the activation, and --clearmodifiers keeps held modifiers from
  // changing the keys.
  run_command("xdotool windowactivate --sync " + std::to_string(xid) + " key --clearmodifiers ctrl+shift+slash");
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(harness->mutex);
    return std::find(harness->menu_ids.begin(), harness->menu_ids.end(), "help") != harness->menu_ids.end();
  }));
}

// --- repainting what a menu uncovers ----------------------------------------

// The screen as another X client reads it, on a connection of the test
// thread's own.
class Screen {
 public:
  // A connection of its own, so reading the screen never goes through GTK's connection on the main
  // thread; display_ is null if the server cannot be opened, which the caller checks.
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // Not copyable, so the connection is closed exactly once.
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  Display* display() const { return display_; }

  // The share of the pixels of `area` (root coordinates) that have the
  // colour `rgb`, give or take a little; every second pixel of every second row.
  double share_of(const GdkRectangle& area, std::uint32_t rgb) {
    // Reads the area of the root window as a ZPixmap image; a failed read counts as a share of 0.
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    long same = 0;
    long all = 0;
    // Compares one 8-bit channel, at this shift, within 12 steps; e.g. channel values 0x14 and
    // 0x1e differ by 10 and count as near.
    const auto near = [](unsigned long a, std::uint32_t b, int shift) {
      return std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) <= 12;
    };
    // Samples every second pixel of every second row: a 200x150 area gives 100 x 75 = 7500
    // samples.
    for (int y = 0; y < area.height; y += 2) {
      for (int x = 0; x < area.width; x += 2) {
        const unsigned long pixel = XGetPixel(image, x, y);
        ++all;
        // A pixel counts only when all three channels are near.
        if (near(pixel, rgb, 16) && near(pixel, rgb, 8) && near(pixel, rgb, 0)) ++same;
      }
    }
    XDestroyImage(image);
    // An empty area gives 0 instead of dividing by zero.
    return all == 0 ? 0 : double(same) / double(all);
  }

  // The mapped override-redirect windows (menus, tooltips) that overlap `area`.
  std::vector<GdkRectangle> popups_over(const GdkRectangle& area) {
    std::vector<GdkRectangle> found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // If the tree query fails, no popup is reported.
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      // Only override-redirect windows that are viewable count: the windows used for menus and
      // tooltips.
      if (!XGetWindowAttributes(display_, children[i], &a) || !a.override_redirect || a.map_state != IsViewable) {
        continue;
      }
      const GdkRectangle popup{a.x, a.y, a.width, a.height};
      GdkRectangle overlap{};
      // What is kept is the overlap with the area, not the whole popup.
      if (gdk_rectangle_intersect(&popup, &area, &overlap)) found.push_back(overlap);
    }
    // XQueryTree's list of children must be freed with XFree.
    if (children != nullptr) XFree(children);
    return found;
  }

 private:
  Display* display_;
};

// Polls `holds` on the calling thread until it is true or `bound` passes;
// how long it took.
std::optional<std::chrono::milliseconds> time_until(std::chrono::milliseconds bound,
                                                    const std::function<bool()>& holds) {
  // Time is measured from the first check, so a condition that already holds returns 0 ms.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The time is read before the check, so a check that succeeds just after the bound still
    // returns that time.
    if (holds()) return took;
    if (took > bound) return std::nullopt;
    // Polls every 10 ms; nullopt comes only after a failed check once more than the bound has
    // passed.
    std::this_thread::sleep_for(10ms);
  }
}

constexpr std::uint32_t kTestPageBackground = 0x0f1420;  // pages/assets/test.css
// Painted: at least this share of an area shows the page's background
// (the rest is the test page's text and frame); unpainted, none of it does.
constexpr double kPainted = 0.6;

// A bare WebKitGTK window of this process: a GtkWindow holding a web view
// with a page of one colour, nothing of the shell. Made and ended on the
// main thread.
struct BareWindow {
  // Both widgets belong to GTK; destroying the window in the destructor also destroys the view
  // inside it.
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;

  // All GTK work happens in shell->call on the main thread; the case fails if the call cannot run.
  void open() {
    ASSERT_TRUE(harness->shell->call([this] {
      window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window), "bare");
      gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
      view = webkit_web_view_new();
      // All of it kTestPageBackground.
      webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                                "<!doctype html><html><body style='margin:0;background:#0f1420'></body></html>",
                                nullptr);
      gtk_container_add(GTK_CONTAINER(window), view);
      gtk_widget_show_all(window);
    }));
  }
  // Where its page is on the screen, once mapped.
  std::optional<GdkRectangle> page() {
    // nullopt until the view is mapped; the origin comes in root coordinates, the same as Screen
    // reads.
    auto where = harness->shell->call([this]() -> std::optional<GdkRectangle> {
      GdkWindow* native = gtk_widget_get_window(view);
      if (native == nullptr || !gtk_widget_get_mapped(view)) return std::nullopt;
      int x = 0;
      int y = 0;
      gdk_window_get_origin(native, &x, &y);
      return GdkRectangle{x, y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
    });
    // A call that did not run also gives nullopt.
    return where ? *where : std::nullopt;
  }
  ~BareWindow() {
    // Destroyed on the main thread; the call's result is dropped.
    if (window != nullptr) (void)harness->shell->call([w = window] { gtk_widget_destroy(w); });
  }
};

// How long a bare WebKitGTK window takes to paint its page again once a
// window that covered it wholly goes: the pace of repainting on this
// desktop at this moment, for a bound that follows the machine's load. (A
// bare web view leaves a partly uncovered page unpainted: the toolkit fault
// the shell works around, see web_view_repaint.h.)
std::optional<std::chrono::milliseconds> bare_repaint(Screen& screen) {
  // Steps: wait until the bare page is painted, cover all of it with a plain X window, take the
  // cover away, and time the repaint.
  BareWindow bare;
  bare.open();
  // Its place is read again each time: the window manager moves it while it
  // frames it.
  std::optional<GdkRectangle> page;
  // Up to 60 s for more than 99% of the bare page to show the background; page is reread each
  // poll, so the later steps use its last place.
  if (!time_until(60s, [&] {
        page = bare.page();
        return page && screen.share_of(*page, kTestPageBackground) > 0.99;
      })) {
    screenshot("shell-bare-unpainted.png");
    ADD_FAILURE() << "the bare WebKitGTK window never painted its page";
    return std::nullopt;
  }
  Display* display = screen.display();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // The cover paints itself with this value, which the check at 726 looks for.
  attributes.background_pixel = 0xf0f0f0;
  // Override-redirect, so the window manager leaves the cover unframed and exactly over the page.
  const Window cover =
      XCreateWindow(display, DefaultRootWindow(display), page->x, page->y, static_cast<unsigned>(page->width),
                    static_cast<unsigned>(page->height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel, &attributes);
  // XSync makes sure the server has mapped the cover before polling begins.
  XMapRaised(display, cover);
  XSync(display, False);
  const bool covered = time_until(10s, [&] { return screen.share_of(*page, 0xf0f0f0) > 0.99; }).has_value();
  // Destroying the cover uncovers the page; the timing starts here.
  XDestroyWindow(display, cover);
  XSync(display, False);
  if (!covered) {
    ADD_FAILURE() << "the cover over the bare window never showed";
    return std::nullopt;
  }
  // How long after the cover went the page showed its background again over 99%, bounded by 60 s.
  auto took = time_until(60s, [&] { return screen.share_of(*page, kTestPageBackground) > 0.99; });
  if (!took) ADD_FAILURE() << "the bare WebKitGTK window did not paint its uncovered page within 60 s";
  return took;
}

// Without a compositor the X server keeps no picture of a window that a
// menu covers: when the menu closes, the area it covered shows the window's
// background until the page is drawn there again.
TEST(Menus, TheAreaAClosedMenuCoveredIsPaintedAgainAsSoonAsABareWebViewRepaints) {
  Screen screen;
  ASSERT_NE(screen.display(), nullptr);
  const auto bare = bare_repaint(screen);
  ASSERT_TRUE(bare);
  // The bound follows the machine's pace: e.g. a bare repaint of 150 ms allows 2000 + 1500 = 3500
  // ms.
  const auto bound = 2000ms + 10 * *bare;

  ASSERT_TRUE(harness->shell->focus_window("main"));
  const auto main = facts("main");
  // main must be active so that the click opens its own menu.
  ASSERT_TRUE(time_until(10s, [&] { return active_window() == main.xid; }));
  // The page's rectangle in root coordinates, from the page origin and the window's width and
  // height.
  const GdkRectangle page{main.page_x, main.page_y, main.width, main.height};
  // Start from a page painted whole (what other windows of earlier cases
  // uncovered is not this case's business).
  ASSERT_TRUE(harness->shell->call([xid = main.xid] {
    // Invalidating the whole GdkWindow asks GTK to redraw all of main.
    if (GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid)) {
      gdk_window_invalidate_rect(window, nullptr, TRUE);
    }
  }));
  // The corner of 200x150 at the page's top left.
  const GdkRectangle corner{page.x, page.y, 200, 150};  // where the first menu opens
  ASSERT_TRUE(time_until(60s, [&] { return screen.share_of(corner, kTestPageBackground) > kPainted; }))
      << "main's page is not painted to begin with";

  // The application menu, as a user opens it: a click on its title in the
  // menu bar, above the page; Escape closes it.
  run_command("xdotool mousemove --sync " + std::to_string(page.x + 40) + " " + std::to_string(page.y - 10) +
              " click 1");
  // The menu title is clicked 10 pixels above the page, in the menu bar.
  std::vector<GdkRectangle> menus;
  // The assignment inside the predicate keeps the popups from the last poll, so the case can read
  // the area the menu covered.
  ASSERT_TRUE(time_until(10s, [&] { return !(menus = screen.popups_over(page)).empty(); }))
      << "the application menu did not open";
  // The first overlap found is the area whose repaint is measured.
  const GdkRectangle covered = menus.front();
  run_command("xdotool key Escape");
  // The menu must be closed before the timing starts; time_until measures from its own start.
  ASSERT_TRUE(time_until(10s, [&] { return screen.popups_over(page).empty(); })) << "Escape did not close the menu";

  // Painted means more than kPainted of the area shows the background, within the bound worked out
  // from the bare repaint.
  const auto took = time_until(bound, [&] { return screen.share_of(covered, kTestPageBackground) > kPainted; });
  if (!took) screenshot("shell-menu-area-unpainted.png");
  ASSERT_TRUE(took) << "the area that the menu covered on main's page (" << covered.width << "x" << covered.height
                    << " at " << covered.x - page.x << "," << covered.y - page.y << ") was still unpainted "
                    << bound.count() << " ms after the menu closed, "
                    << std::round(100 * screen.share_of(covered, kTestPageBackground))
                    << "% of it showing the page, while a bare WebKitGTK window painted its page " << bare->count()
                    << " ms after it was uncovered";
  // Prints both times, so the run log shows them side by side.
  std::printf("repaint after the menu closed: %lld ms (a bare web view: %lld ms)\n",
              static_cast<long long>(took->count()), static_cast<long long>(bare->count()));
}

// A foreign site on the loopback interface: every page it serves tries what
// the harness's ATTACK does. Counts the requests it was sent.
class ForeignSite {
 public:
  // One handler serves every path, with a page that tries two commands through the shell's message
  // handler.
  ForeignSite() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      // Counts every request; the Origin case expects 0, meaning no frame, window or navigation
      // ever loaded the site.
      ++requests;
      response.set_content(
          "<!doctype html><script>"
          "const h = window.webkit?.messageHandlers?.quorraveline;"
          "h?.postMessage(JSON.stringify({ cmd: 'attack', args: { from: location.href } }));"
          "h?.postMessage(JSON.stringify({ cmd: 'autostart:enable', args: {} }));"
          "</script>",
          "text/html");
    });
    // Binds to a free port on the loopback address; the case asserts the result is positive before
    // using it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listens on a thread of its own; an exception is printed instead of ending the test program.
    thread_ = std::thread([this] {
      try {
        server_.listen_after_bind();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the foreign site stopped: %s\n", e.what());
      }
    });
  }
  // stop must come before join, since listen_after_bind blocks until the server is stopped.
  ~ForeignSite() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Waits until the main window has refused an address beginning with each of
// `prefixes`.
bool main_refused(const std::vector<std::string>& prefixes) {
  // The prefixes are copied into the lambda, which eventually runs on the main thread.
  return eventually([prefixes] {
    auto f = harness->shell->window_facts("main");
    if (!f) return false;
    // Every prefix must match the start of at least one refused address.
    return std::all_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
      return std::any_of(f->refused.begin(), f->refused.end(),
                         [&](const std::string& uri) { return uri.starts_with(prefix); });
    });
  });
}

TEST(Origin, ForeignFramesWindowsAndNavigationsNeverReachNativeCodeAndMainKeepsItsPage) {
  ForeignSite site;
  ASSERT_GT(site.port(), 0);
  const std::string origin = site.origin();
  // The frames action tries data, srcdoc, blank and foreign frames; each must show up among main's
  // refused addresses.
  ask_page("/index.html", {{"action", "frames"}, {"origin", origin}});
  ASSERT_TRUE(harness->reports.wait("main", "frames"));
  EXPECT_TRUE(main_refused({"data:text/html,", "about:srcdoc", "about:blank", origin + "/attack.html?frame"}))
      << testing::PrintToString(facts("main").refused);

  // The page opens a window on a click, the only way a page may.
  const auto main = facts("main");
  // A real click at page offset 120,120 lets the page open a window, since only a user gesture
  // allows it.
  run_command("xdotool windowactivate --sync " + std::to_string(main.xid) + " mousemove --sync " +
              std::to_string(main.page_x + 120) + " " + std::to_string(main.page_y + 120) + " click 1");
  EXPECT_TRUE(main_refused({origin + "/attack.html?window"})) << testing::PrintToString(facts("main").refused);

  // A top-level navigation of main to the foreign site must also be refused.
  ask_page("/index.html", {{"action", "navigate"}, {"to", origin + "/attack.html?main"}});
  EXPECT_TRUE(main_refused({origin + "/attack.html?main"})) << testing::PrintToString(facts("main").refused);

  // Still our page, and still answering.
  ask_page("/index.html", {{"action", "where"}});
  auto where = harness->reports.wait("main", "where");
  // value_or(nullptr) turns a missing report into a null payload, so the comparison fails instead
  // of dereferencing nothing.
  EXPECT_EQ(where.value_or(nullptr), "quorraveline://localhost/index.html");
  EXPECT_EQ(facts("main").uri, "quorraveline://localhost/index.html");

  const auto notes = harness->notes();
  // No "attack" note means the foreign page's command never reached the invoke handler.
  EXPECT_TRUE(std::none_of(notes.begin(), notes.end(), [](const std::string& n) { return n.starts_with("attack"); }))
      << testing::PrintToString(notes);
  const auto entry = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "Quorraveline.desktop";
  // The foreign page's autostart:enable must not have run either.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(site.requests, 0);
}

// --- the program --------------------------------------------------------

std::shared_ptr<GtkShell> build_shell(platform::Builder builder) {
  // Exits with status 101 and the error text when the build fails; the setup-fails scenario checks
  // exactly this.
  auto shell = platform::gtk::build(std::move(builder), manifest::build_app_context(qv_test_pages()));
  if (!shell) {
    std::fprintf(stderr, "error while building Quorraveline: %s\n", shell.error().c_str());
    std::exit(101);
  }
  return *shell;
}

platform::Builder suite_builder() {
  platform::Builder builder;
  builder.launch_at_login(std::make_shared<platform::gtk::XdgAutostart>("Quorraveline"));
  // The handler returns true for each command it knows and false otherwise, which leaves the
  // command unhandled.
  builder.invoke_handler([](platform::Invoke& call) {
    const std::string& name = call.command();
    if (name == "report") {
      // report files the page's kind and data under this window's label for the cases to wait on.
      harness->reports.add(call.window(), call.args().value("kind", ""), call.args().value("data", Payload()));
      call.resolve(nullptr);
    } else if (name == "echo") {
      call.resolve(call.args());
    } else if (name == "echo_text") {
      // Nothing is resolved here when the argument is absent or not text; the Bridge case expects
      // a rejection naming the argument in both cases.
      if (auto text = call.string_arg("text")) call.resolve(*text);
    } else if (name == "fail") {
      call.reject("Nothing to see: the exact text ✓");
    } else if (name == "later") {
      // Answered from a worker thread; the reply goes through the main thread.
      Payload value = call.args()["value"];
      auto responder = call.responder();
      (void)platform::spawn_blocking([responder, value] {
        std::this_thread::sleep_for(50ms);
        responder.resolve(value);
      });
    } else if (name == "attack") {
      // Records an attack that got through; the Origin case checks that none exists.
      harness->note("attack in " + call.window() + " from " + call.args().value("from", ""));
      call.resolve(nullptr);
    } else if (name == "noop") {
      call.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
  // Each menu event id is appended under the harness lock.
  builder.on_menu_event([](const platform::AppHandle&, const platform::MenuEvent& event) {
    std::lock_guard lock(harness->mutex);
    harness->menu_ids.push_back(event.id);
  });
  builder.on_window_event([](const platform::Window& window, const platform::WindowEvent& event) {
    std::string line = window.label();
    // main's close request is vetoed and main only hidden; every other window closes as asked.
    if (event.kind() == platform::WindowEventKind::CloseRequested && window.label() == "main") {
      (void)window.hide();
      event.prevent_close();
      line += " close-requested kept";
    } else if (event.kind() == platform::WindowEventKind::CloseRequested) {
      line += " close-requested";
    } else if (event.kind() == platform::WindowEventKind::Destroyed) {
      line += " destroyed";
    } else {
      return;
    }
    std::lock_guard lock(harness->mutex);
    harness->window_events.push_back(line);
  });
  // Runs after the table's windows exist and before Ready, as the first Start case checks.
  builder.setup([](const platform::AppHandle& app) -> util::Result<void> {
    auto labels = app.shell().window_labels();
    std::string list;
    // Joins the labels with commas: ["floating", "main"] gives "floating,main".
    for (auto& label : labels) list += (list.empty() ? "" : ",") + label;
    harness->note("setup: windows " + list);
    platform::Menu menu = app.shell().default_app_menu();
    // Inserts the check-updates item as the second entry of the first submenu.
    menu.entries[0].submenu()->entries.insert(menu.entries[0].submenu()->entries.begin() + 1,
                                             platform::MenuItem{"check-updates", "Check for Updates…"});
    // Added at the end of each submenu flagged as the help menu; its accelerator is the one the
    // Menus case presses.
    const platform::MenuItem help{"help", "Quorraveline Help", true, "CmdOrCtrl+Shift+/"};
    for (auto& entry : menu.entries) {
      if (auto* sub = entry.submenu(); sub && sub->help_menu) sub->entries.emplace_back(help);
    }
    // A failure from set_app_menu becomes the setup result, and the tray is then not added.
    if (auto set = app.shell().set_app_menu(menu); !set) return set;
    auto glyph = manifest::tray_glyph_png();
    return app.shell().add_tray(platform::TraySpec{
        .id = "main",
        .icon = platform::Icon::from_png({glyph.begin(), glyph.end()}),
        .icon_as_template = true,
        .tooltip = "Quorraveline",
        .menu = {{platform::MenuItem{"show", "Show Quorraveline"}, platform::StandardItem::Separator,
                  platform::MenuItem{"quit", "Quit Quorraveline"}}},
        .menu_on_left_click = true,
        .on_menu_event = {},
    });
  });
  return builder;
}

// Runs the GoogleTest cases inside the running shell and turns their outcome and the run events
// into the exit status.
int suite(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Harness state;
  // Set before the shell is built, since its callbacks read the harness.
  harness = &state;
  state.shell = build_shell(suite_builder());
  std::vector<std::string> run_events;
  std::thread driver;
  // Starts as failed, so an exit before the tests ran counts as a failure.
  int failed = 1;
  // run blocks until the application exits; the callback runs on the main thread.
  const int status = state.shell->run([&](const platform::AppHandle&, const platform::RunEvent& event) {
    switch (event.kind) {
      case platform::RunEventKind::Ready:
        state.note("ready");
        run_events.push_back("ready");
        // The tests run on their own thread, so the main loop keeps serving windows and calls;
        // when they finish they ask for exit 0.
        driver = std::thread([&] {
          failed = RUN_ALL_TESTS();
          (void)state.shell->exit(0);
        });
        break;
      case platform::RunEventKind::ExitRequested:
        run_events.push_back("exit-requested " + std::to_string(event.exit_code));
        break;
      case platform::RunEventKind::Exit:
        run_events.push_back("exit " + std::to_string(event.exit_code));
        break;
      default:
        break;
    }
  });
  // run has returned, so the driver has asked for the exit; joining it keeps the thread from
  // outliving run.
  driver.join();
  // Ready, then the requested exit, then the exit itself, each exactly once and in this order.
  const std::vector<std::string> expected = {"ready", "exit-requested 0", "exit 0"};
  if (run_events != expected) {
    std::fprintf(stderr, "run events out of order\n");
    return 1;
  }
  // A failed test gives 1 even when run returned 0.
  return failed ? 1 : status;
}

// Runs as a second process with its own X connection; the wait call runs a loop until the
// clipboard owner answers, and a missing text gives status 1.
int read_clipboard() {
  gtk_init(nullptr, nullptr);
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return 1;
  std::fputs(text, stdout);
  g_free(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the program runs the suite.
  const std::string scenario = argc > 1 ? argv[1] : "suite";
  if (scenario == "read-clipboard") return read_clipboard();
  if (scenario == "suite") return suite(argc, argv);

  auto run_events = std::make_shared<std::vector<std::string>>();
  platform::Builder builder;
  if (scenario == "setup-fails") {
    // The failing setup hook returns an error for build_shell to report with status 101.
    builder.setup([](const platform::AppHandle&) -> util::Result<void> { return util::err("no tray today"); });
  }
  auto shell = build_shell(std::move(builder));
  // What must live on into the new image is handed over right before the exec.
  shell->before_restart([] { setenv("QV_TEST_HANDED_OVER", "1", 1); });
  std::thread asker;
  // Each scenario prints its run events to stdout, for the script that runs it to compare.
  const int status = shell->run([&](const platform::AppHandle& app, const platform::RunEvent& event) {
    if (event.kind == platform::RunEventKind::ExitRequested) std::printf("exit requested %d\n", event.exit_code);
    if (event.kind == platform::RunEventKind::Exit) std::printf("exit %d\n", event.exit_code);
    // Everything below runs only on Ready.
    if (event.kind != platform::RunEventKind::Ready) return;
    std::printf("ready\n");
    // Flushed so that a reading parent sees "ready" before the process goes on.
    std::fflush(stdout);
    if (scenario == "exit-status") {
      // The exit with status 3 is asked for from another thread; that thread is joined once run
      // returns.
      asker = std::thread([app] { (void)app.shell().exit(3); });
    } else if (scenario == "restart") {
      // The variable marks the second image: the restarted process inherits it from this
      // environment and so takes the other branch.
      if (std::getenv("QV_TEST_RESTARTED") == nullptr) {
        setenv("QV_TEST_RESTARTED", "1", 1);
        (void)app.shell().restart();
      } else {
        // Says whether the before_restart hook's variable reached the new process.
        std::printf(std::getenv("QV_TEST_HANDED_OVER") ? "restarted after its hook\n" : "restarted\n");
        (void)app.shell().exit(0);
      }
    } else if (scenario == "ready") {
      (void)app.shell().exit(0);
    }
  });
  // Only the exit-status scenario starts this thread.
  if (asker.joinable()) asker.join();
  std::fflush(stdout);
  return status;
}
