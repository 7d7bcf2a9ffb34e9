// The application's own pages (the Vite build, embedded as the page table)
// in the real shell: GTK, WebKitGTK, openbox under Xvfb (see
// with-desktop.sh). The window table and the command grant are the
// manifest's; a scripted command dispatcher answers the main page the way a
// healthy machine would and keeps every call in order; launch at login is the
// shell's own XDG autostart on the temporary HOME. GoogleTest cases run on a
// thread of their own while the GTK loop runs on the main thread, and look at
// the pages twice: through script evaluation in the page, and through the
// pixels on the screen. Screenshots go to QV_SCREENSHOT_DIR.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_shell.h"
#include "manifest/manifest.h"
#include "model/catalog.h"
#include "platform/linux/autostart.h"
#include "platform/linux/gtk_shell.h"
#include "window_facts.h"

const platform::AssetTable& qv_pages();

namespace {

using namespace std::chrono_literals;
using platform::Payload;
using platform::gtk::GtkShell;

// The desktop behind every window, a colour no page uses: where it shows
// through the overlay's window, the window is see-through.
constexpr const char* kDesktopColour = "#33aa55";
constexpr int kDesktopRgb[3] = {0x33, 0xaa, 0x55};

constexpr const char* kActiveModel = "base.en";
const std::vector<std::string> kDownloaded = {"tiny.en", "base.en"};
const std::vector<std::string> kDevices = {"Built-in Audio Analog Stereo", "USB Microphone"};

// One call that reached the native side.
struct Call {
  std::string window;  // empty for the launch-at-login component, which is not told
  std::string command;
  Payload args;
};

struct Harness {
  std::shared_ptr<GtkShell> shell;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;

  void record(Call call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Waits up to 20 s for `check` over the calls so far.
  template <class F>
  bool wait_calls(F check) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return check(calls); });
  }
};

Harness* harness = nullptr;

std::vector<std::string> command_names(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (const Call& call : calls) names.push_back(call.command);
  return names;
}

size_t count_of(const std::vector<Call>& calls, const std::string& command) {
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.command == command; }));
}

// --- the native side, as a healthy machine answers ---------------------------

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Payload model_entries() {
  Payload entries = Payload::array();
  for (const model::ModelInfo& m : model::models()) {
    entries.push_back(Payload{{"active", m.id == kActiveModel},
                              {"description", m.description},
                              {"downloaded", contains(kDownloaded, m.id)},
                              {"id", m.id},
                              {"languages", m.languages},
                              {"multilingual", m.multilingual},
                              {"name", m.name},
                              {"sizeMb", m.size_mb}});
  }
  return entries;
}

Payload hotkeys_view() { return Payload{{"hold", {"control", "option"}}, {"toggle", "shift"}}; }

bool answer(platform::Invoke& call) {
  const std::string& name = call.command();
  harness->record(Call{call.window(), name, call.args()});
  if (name == "get_status") {
    call.resolve(Payload{{"modelReady", true}, {"activeModel", kActiveModel}, {"recording", false}});
  } else if (name == "list_models") {
    call.resolve(model_entries());
  } else if (name == "get_language") {
    call.resolve(nullptr);
  } else if (name == "list_input_devices") {
    call.resolve(Payload{{"devices", kDevices}, {"selected", nullptr}});
  } else if (name == "get_hotkeys") {
    call.resolve(hotkeys_view());
  } else if (name == "disable_hotkey_toggle") {
    call.resolve(Payload{{"hold", {"control", "option"}}, {"toggle", nullptr}});
  } else if (name == "select_model" || name == "download_model") {
    if (call.string_arg("id")) call.resolve(nullptr);
  } else if (name == "select_language") {
    if (call.string_arg("code")) call.resolve(nullptr);
  } else if (name == "select_input_device") {
    if (call.string_arg("name")) call.resolve(nullptr);
  } else if (name == "start_hotkey_capture") {
    if (call.string_arg("kind")) call.resolve(nullptr);
  } else if (name == "cancel_hotkey_capture" || name == "open_help_window") {
    call.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

// The shell's own launch-at-login component, with every call recorded.
class RecordedAutostart : public platform::LaunchAtLogin {
 public:
  util::Result<bool> is_enabled() override {
    harness->record(Call{"", "autostart:is_enabled", nullptr});
    return real_.is_enabled();
  }
  util::Result<void> enable() override {
    harness->record(Call{"", "autostart:enable", nullptr});
    return real_.enable();
  }
  util::Result<void> disable() override {
    harness->record(Call{"", "autostart:disable", nullptr});
    return real_.disable();
  }

 private:
  platform::gtk::XdgAutostart real_{std::string(manifest::kProductName)};
};

// --- looking at the pages ------------------------------------------------------

// Runs `body` as an async function in the page of `label`; its value, or the
// error text. Waits up to 20 s.
util::Result<Payload> in_page(const std::string& label, const std::string& body) {
  auto promise = std::make_shared<std::promise<util::Result<std::string>>>();
  auto future = promise->get_future();
  auto started = harness->shell->call([label, body, promise] {
    harness->shell->evaluate(label, body, [promise](util::Result<std::string> got) { promise->set_value(got); });
  });
  if (!started) return util::err(started.error());
  if (future.wait_for(20s) != std::future_status::ready) return util::err("the page did not answer");
  auto text = future.get();
  if (!text) return util::err(text.error());
  return Payload::parse(*text);
}

Payload page_value(const std::string& label, const std::string& body) {
  auto got = in_page(label, body);
  if (!got) {
    ADD_FAILURE() << label << ": " << got.error() << "\nin: " << body;
    return nullptr;
  }
  return *got;
}

// Polls `expression` in the page until it is true; up to 20 s, or `bound`.
bool page_until(const std::string& label, const std::string& expression,
                std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = in_page(label, "return Boolean(" + expression + ");");
    if (got && *got == true) return true;
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

// Waits for two painted frames of the page.
void page_painted(const std::string& label) {
  (void)in_page(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
}

GtkShell::WindowFacts facts(const std::string& label) { return window_facts_of(*harness->shell, label); }

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

bool near(const Rgb& c, const int (&want)[3], int tolerance) {
  return std::abs(c.r - want[0]) <= tolerance && std::abs(c.g - want[1]) <= tolerance &&
         std::abs(c.b - want[2]) <= tolerance;
}

// What the screen shows in a rectangle (root coordinates), as a person sees it.
struct Screen {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  // At a point relative to the rectangle.
  Rgb at(int px, int py) const { return pixels.at(static_cast<size_t>(py * width + px)); }
  size_t count(int x0, int y0, int x1, int y1, bool (*test)(const Rgb&)) const {
    size_t n = 0;
    for (int py = y0; py < y1; ++py) {
      for (int px = x0; px < x1; ++px) n += test(at(px, py)) ? 1 : 0;
    }
    return n;
  }
};

bool reddish(const Rgb& c) { return c.r > 200 && c.g < 140 && c.b < 110; }
bool bluish(const Rgb& c) { return c.b > 200 && c.r < 160 && c.g < 160; }
bool whitish(const Rgb& c) { return c.r > 215 && c.g > 215 && c.b > 215; }

Screen grab(int x, int y, int width, int height) {
  auto got = harness->shell->call([=] {
    Screen screen{x, y, width, height, {}};
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (pixbuf == nullptr) return screen;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    for (int py = 0; py < height; ++py) {
      for (int px = 0; px < width; ++px) {
        const guchar* p = data + py * stride + px * channels;
        screen.pixels.push_back(Rgb{p[0], p[1], p[2]});
      }
    }
    g_object_unref(pixbuf);
    return screen;
  });
  if (!got || got->pixels.empty()) ADD_FAILURE() << "the screen cannot be read";
  return got ? *got : Screen{};
}

// The screen where the page of `label` is, `width` x `height` from its corner.
Screen grab_page(const std::string& label, int width, int height) {
  const auto f = facts(label);
  return grab(f.page_x, f.page_y, width, height);
}

// Polls the screen over a page until `check` holds; up to 20 s. Each look
// first waits for the page to paint two more frames: on a loaded machine a
// page whose content changed was seen to leave its old picture on the screen
// until it painted again.
template <class F>
bool screen_until(const std::string& label, int width, int height, F check) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    page_painted(label);
    const Screen screen = grab_page(label, width, height);
    if (!screen.pixels.empty() && check(screen)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void shell_run(const std::string& command) {
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
}

// The whole screen, and the part that matters cut out beside it.
void screenshot(const std::string& name, int x, int y, int width, int height) {
  const std::string dir = QV_SCREENSHOT_DIR;
  const std::string whole = dir + "/" + name + ".png";
  const std::string part = dir + "/" + name + "-crop.png";
  shell_run("mkdir -p '" + dir + "' && import -window root '" + whole + "'");
  shell_run("convert '" + whole + "' -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
            std::to_string(x) + "+" + std::to_string(y) + " +repage '" + part + "'");
  std::printf("screenshot: %s\nscreenshot: %s\n", whole.c_str(), part.c_str());
}

// The floating window: centred on the primary monitor, 48 px above its foot.
platform::PhysicalPosition overlay_place() {
  auto monitor = harness->shell->primary_monitor("floating");
  if (!monitor || !monitor->has_value()) return {830, 978};
  const platform::Monitor& m = **monitor;
  return {static_cast<std::int32_t>(m.width - 260) / 2, static_cast<std::int32_t>(m.height) - (48 + 54)};
}

// --- the main page -------------------------------------------------------------

// Sent at Ready, before the main loop has run: no page can listen yet (as
// when the key listener reports a missing permission while the main page
// still loads). The page shows it once it listens; the last transcription
// stays on show, where a notification would go after six seconds.
constexpr const char* kSentBeforeListening = "Said before the page could listen.";

TEST(MainPage, AnEventSentBeforeItListenedReachesIt) {
  // The first look at the page waits for it to load, which takes long on a
  // busy machine.
  EXPECT_TRUE(page_until("main",
                         "document.getElementById('last-text').textContent === " +
                             Payload(kSentBeforeListening).dump(),
                         60s));
}

TEST(MainPage, ItsStartUpCallsArriveInOrder) {
  const std::vector<std::string> expected = {"get_hotkeys",        "get_status",  "list_models", "autostart:is_enabled",
                                             "list_input_devices", "get_language"};
  ASSERT_TRUE(harness->wait_calls([&](const std::vector<Call>& calls) { return calls.size() >= expected.size(); }))
      << testing::PrintToString(command_names(harness->snapshot()));
  const auto calls = harness->snapshot();
  std::vector<std::string> first = command_names(calls);
  first.resize(expected.size());
  EXPECT_EQ(first, expected);
  for (const Call& call : calls) {
    if (!call.window.empty()) {
      EXPECT_EQ(call.window, "main") << call.command;
    }
  }
}

TEST(MainPage, ShowsTheRepliesWithItsStylesheet) {
  ASSERT_TRUE(page_until("main", "document.querySelectorAll('.model-card').length === 14 && "
                                 "document.getElementById('status').classList.contains('ready') && "
                                 "document.getElementById('input-device').options.length === 3"));
  const Payload view = page_value("main", R"(
    const $ = (id) => document.getElementById(id);
    const css = (el, p) => getComputedStyle(el).getPropertyValue(p);
    const text = (el, s) => el.querySelector(s)?.textContent ?? null;
    return {
      title: document.title,
      status: [$('status').className, $('status-text').textContent],
      cards: [...document.querySelectorAll('.model-card')].map((c) =>
        [c.dataset.id, c.className, text(c, '.model-name'), text(c, '.model-meta'), text(c, '.badge'),
         text(c, '.model-foot')]),
      language: $('language').value,
      devices: [...$('input-device').options].map((o) => [o.value, o.textContent]),
      device: $('input-device').value,
      hold: $('hold-field').getAttribute('aria-label'),
      toggle: $('toggle-field').getAttribute('aria-label'),
      autostart: $('autostart-toggle').checked,
      logo: document.querySelector('.logo').naturalWidth > 0,
      lastText: $('last-text').textContent,
      look: {
        cardRadius: css(document.querySelector('.card'), 'border-radius'),
        dot: css(document.querySelector('#status .dot'), 'background-color'),
        statusColour: css($('status'), 'color'),
        activeCardBorder: css(document.querySelector('.model-card.active'), 'border-color'),
        pageBackground: css(document.body, 'background-image').includes('linear-gradient'),
      },
    };
  )");
  EXPECT_EQ(view["title"], "Quorraveline");
  EXPECT_EQ(view["status"], Payload({"status ready", "Ready — hold Control+Option and speak"}));

  Payload cards = Payload::array();
  for (const model::ModelInfo& m : model::models()) {
    const std::string meta = m.languages + " · " + std::to_string(m.size_mb) + " MB";
    if (m.id == kActiveModel) {
      cards.push_back({m.id, "model-card active", m.name, meta, "Active", "In use"});
    } else if (contains(kDownloaded, m.id)) {
      cards.push_back({m.id, "model-card", m.name, meta, "Downloaded", "Use"});
    } else {
      cards.push_back({m.id, "model-card", m.name, meta, "Not installed",
                       "Download · " + std::to_string(m.size_mb) + " MB"});
    }
  }
  ASSERT_EQ(view["cards"].size(), 14u);
  for (size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(view["cards"][i], cards[i]) << "card " << i;

  EXPECT_EQ(view["language"], "auto");
  EXPECT_EQ(view["devices"], Payload::parse(R"([["", "System default"],
    ["Built-in Audio Analog Stereo", "Built-in Audio Analog Stereo"], ["USB Microphone", "USB Microphone"]])"));
  EXPECT_EQ(view["device"], "");
  EXPECT_EQ(view["hold"], "Hold to talk: Control+Option");
  EXPECT_EQ(view["toggle"], "Hands-free toggle: double-tap Shift");
  EXPECT_EQ(view["autostart"], false);
  EXPECT_EQ(view["logo"], true);
  EXPECT_EQ(view["lastText"], kSentBeforeListening);
  // The stylesheet came through the page scheme.
  EXPECT_EQ(view["look"]["cardRadius"], "16px");
  EXPECT_EQ(view["look"]["dot"], "rgb(52, 211, 153)");
  EXPECT_EQ(view["look"]["statusColour"], "rgb(52, 211, 153)");
  EXPECT_EQ(view["look"]["activeCardBorder"], "rgba(52, 211, 153, 0.5)");
  EXPECT_EQ(view["look"]["pageBackground"], true);
}

TEST(MainPage, IsDrawnOnTheScreen) {
  // Where the status dot is, in the page.
  const Payload dot = page_value("main", R"(
    const r = document.querySelector('#status .dot').getBoundingClientRect();
    return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
  )");
  ASSERT_TRUE(dot.is_array());
  const int dx = dot[0];
  const int dy = dot[1];
  // The green dot of the ready state, on the dark page (at its left edge,
  // away from the scroll bar).
  const int green[3] = {0x34, 0xd3, 0x99};
  EXPECT_TRUE(screen_until("main", 460, 620, [&](const Screen& s) {
    const Rgb corner = s.at(8, 610);
    return near(s.at(dx, dy), green, 40) && corner.r < 40 && corner.g < 40 && corner.b < 50;
  })) << "dot " << grab_page("main", 460, 620).at(dx, dy);

  const auto main = facts("main");
  const int frame_top = main.page_y - 30;  // the title bar too
  screenshot("pages-main-top", main.page_x - 10, frame_top, 480, 620 + 40);
  // The menus are drawn as the page styles them: a faint white veil over the
  // card beside them, not the web view's own grey buttons.
  page_value("main", "document.getElementById('language-title').closest('section').scrollIntoView();");
  page_painted("main");
  const Payload spots = page_value("main", R"(
    return ['language', 'input-device'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      const y = Math.round(r.top + r.height / 2);
      return [Math.round(r.left + 5), y, Math.round(r.left - 6), y];
    });
  )");
  ASSERT_TRUE(spots.is_array() && spots.size() == 2);
  const auto veiled = [](const Rgb& menu, const Rgb& card) {
    const int dr = menu.r - card.r;
    const int dg = menu.g - card.g;
    const int db = menu.b - card.b;
    return dr >= 0 && dg >= 0 && db >= 0 && dr <= 16 && dg <= 16 && db <= 16 && menu.b > menu.r;
  };
  EXPECT_TRUE(screen_until("main", 460, 620, [&](const Screen& s) {
    return std::all_of(spots.begin(), spots.end(), [&](const Payload& p) {
      return veiled(s.at(p[0], p[1]), s.at(p[2], p[3]));
    });
  })) << "menu " << grab_page("main", 460, 620).at(spots[0][0], spots[0][1]) << " on the card "
      << grab_page("main", 460, 620).at(spots[0][2], spots[0][3]);
  screenshot("pages-main-settings", main.page_x - 10, frame_top, 480, 620 + 40);

  page_value("main", "document.getElementById('last-title').closest('section').scrollIntoView();");
  page_painted("main");
  // The switch's white knob, at the left: launch at login is off.
  const Payload knob = page_value("main", R"(
    const r = document.querySelector('.switch .slider').getBoundingClientRect();
    return [Math.round(r.left + 13), Math.round(r.top + r.height / 2)];
  )");
  ASSERT_TRUE(knob.is_array() && knob.size() == 2);
  EXPECT_TRUE(screen_until("main", 460, 620, [&](const Screen& s) { return whitish(s.at(knob[0], knob[1])); }))
      << grab_page("main", 460, 620).at(knob[0], knob[1]);
  screenshot("pages-main-bottom", main.page_x - 10, frame_top, 480, 620 + 40);
  page_value("main", "window.scrollTo(0, 0);");
}

TEST(MainPage, NativeEventsReachIt) {
  const std::string text = "Hello from the desktop — «ünïcode» ✓ </script>\u2028next";
  ASSERT_TRUE(harness->shell->emit("transcription", text));
  ASSERT_TRUE(page_until("main", "document.getElementById('last-text').textContent.startsWith('Hello')"));
  EXPECT_EQ(page_value("main", "return document.getElementById('last-text').textContent;"), text);

  ASSERT_TRUE(harness->shell->emit("recording-started", nullptr));
  ASSERT_TRUE(page_until("main", "document.getElementById('status').className === 'status rec'"));
  EXPECT_EQ(page_value("main", "return document.getElementById('status-text').textContent;"), "Recording…");

  // "transcription-done" reads the status again.
  const size_t before = count_of(harness->snapshot(), "get_status");
  ASSERT_TRUE(harness->shell->emit("transcription-done", nullptr));
  EXPECT_TRUE(harness->wait_calls([&](const auto& calls) { return count_of(calls, "get_status") > before; }));
  EXPECT_TRUE(page_until("main", "document.getElementById('status').className === 'status ready'"));

  ASSERT_TRUE(harness->shell->emit("error", "Recording error: the device went away\nsecond line"));
  EXPECT_TRUE(page_until("main", R"([...document.querySelectorAll('#toast-stack .toast[data-outcome="error"]')]
      .some((t) => t.querySelector('.toast-message').textContent === 'Recording error: the device went away'))"));
}

TEST(MainPage, TheLaunchAtLoginSwitchWritesTheAutostartEntry) {
  const auto entry = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "Quorraveline.desktop";
  ASSERT_FALSE(std::filesystem::exists(entry));
  page_value("main", "document.getElementById('autostart-toggle').click();");
  ASSERT_TRUE(harness->wait_calls([](const auto& calls) { return count_of(calls, "autostart:enable") == 1; }));
  EXPECT_TRUE(page_until("main", R"([...document.querySelectorAll('#toast-stack .toast[data-outcome="success"]')]
      .some((t) => t.textContent.includes('Quorraveline will launch at login')))"));
  ASSERT_TRUE(std::filesystem::exists(entry));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(fakes::read_file(entry).find("\nExec=" + self + "\n"), std::string::npos);

  page_value("main", "document.getElementById('autostart-toggle').click();");
  ASSERT_TRUE(harness->wait_calls([](const auto& calls) { return count_of(calls, "autostart:disable") == 1; }));
  EXPECT_TRUE(page_until("main", "!document.getElementById('autostart-toggle').checked"));
  for (int i = 0; i < 200 && std::filesystem::exists(entry); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// --- the overlay pill ------------------------------------------------------------

// The pill's window on the screen: 260 x 54.
constexpr int kPillW = 260;
constexpr int kPillH = 54;

// Where the wave canvas is in the page.
std::array<int, 4> wave_box() {
  const Payload box = page_value("floating", R"(
    const r = document.getElementById('wave').getBoundingClientRect();
    return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
  )");
  if (!box.is_array() || box.size() != 4) return {0, 0, 0, 0};
  return {box[0], box[1], box[2], box[3]};
}

// Waits until the page paints at a steady pace: ten animation frames in a
// row less than 100 ms apart. The time it took, in ms; none when it never did.
std::optional<double> frames_running(const std::string& label) {
  const Payload took = page_value(label, R"(
    const start = performance.now();
    return await new Promise((resolve) => {
      let last = start;
      let steady = 0;
      const frame = () => {
        const now = performance.now();
        steady = now - last < 100 ? steady + 1 : 0;
        last = now;
        if (steady >= 10) resolve(now - start);
        else if (now - start > 15000) resolve(null);
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  )");
  if (!took.is_number()) return std::nullopt;
  return took.get<double>();
}

// The overlay is told its state, then shown, as the overlay control does.
void overlay_state(const std::string& kind, const std::string& label) {
  ASSERT_TRUE(harness->shell->emit("overlay-state", Payload{{"kind", kind}, {"label", label}}));
  ASSERT_TRUE(harness->shell->show_window("floating"));
  ASSERT_TRUE(page_until("floating", "document.getElementById('pill').className === 'pill " + kind + "'"));
}

// The pill's colour shows all over it, at its rounded ends and along its top
// and foot where nothing is written, and the desktop in the window's four
// corners around it.
void expect_pill_alone(const Screen& s, bool (*colour)(const Rgb&)) {
  for (auto [x, y] : {std::pair{12, 20}, std::pair{kPillW - 12, 20}, std::pair{60, 4}, std::pair{130, 4},
                      std::pair{200, 4}, std::pair{60, 33}, std::pair{200, 33}}) {
    EXPECT_TRUE(colour(s.at(x, y))) << "pill at " << x << "," << y << ": " << s.at(x, y);
  }
  for (auto [x, y] : {std::pair{1, 1}, std::pair{kPillW - 2, 1}, std::pair{1, kPillH - 2},
                      std::pair{kPillW - 2, kPillH - 2}}) {
    // Nothing but the desktop: no rectangle around the pill.
    EXPECT_TRUE(near(s.at(x, y), kDesktopRgb, 12))
        << "corner " << x << "," << y << ": " << s.at(x, y) << ", the desktop is " << kDesktopColour;
  }
}

TEST(Overlay, RecordingDrawsTheRedPillWithTheWaveThenTranscribingTheBlueOne) {
  ASSERT_TRUE(page_until("floating", "document.readyState === 'complete' && window.__quorraveline_dispatch"));
  ASSERT_TRUE(harness->shell->set_window_position("floating", overlay_place()));
  overlay_state("rec", "Recording…");
  const auto running = frames_running("floating");
  ASSERT_TRUE(running) << "the shown overlay does not paint";
  std::printf("overlay: painting steadily %.0f ms after it was shown\n", *running);

  // Levels every 33 ms, as the level meter sends them.
  for (double level : {0.2, 0.5, 0.9, 0.6, 0.3, 0.8, 0.4, 0.7, 0.35, 0.6, 0.25, 0.75, 0.5, 0.9, 0.45}) {
    ASSERT_TRUE(harness->shell->emit("audio-level", Payload{{"level", level}}));
    std::this_thread::sleep_for(33ms);
  }
  const auto [wx, wy, ww, wh] = wave_box();
  ASSERT_EQ(ww, 62);
  ASSERT_EQ(wh, 20);
  ASSERT_TRUE(screen_until("floating", kPillW, kPillH, [&](const Screen& s) {
    return reddish(s.at(kPillW - 12, 20)) && s.count(wx, wy, wx + ww, wy + wh, whitish) > 60;
  })) << "pill " << grab_page("floating", kPillW, kPillH).at(kPillW - 12, 20);
  const Screen recording = grab_page("floating", kPillW, kPillH);
  screenshot("pages-overlay-rec", recording.x - 20, recording.y - 20, kPillW + 40, kPillH + 40);
  expect_pill_alone(recording, reddish);

  const Payload rec = page_value("floating", R"(
    const wave = document.getElementById('wave');
    return {
      text: document.getElementById('text').textContent,
      waveShown: !wave.hidden,
      buffer: [wave.width, wave.height],
    };
  )");
  EXPECT_EQ(rec["text"], "Recording…");
  EXPECT_EQ(rec["waveShown"], true);
  EXPECT_EQ(rec["buffer"], Payload({62, 20}));
  // Loud levels fill the newest column to the top.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(harness->shell->emit("audio-level", Payload{{"level", 1.0}}));
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_TRUE(page_until("floating", R"((() => {
    const wave = document.getElementById('wave');
    return wave.getContext('2d').getImageData(wave.width - 2, 1, 1, 1).data[3] > 200;
  })())"));

  overlay_state("trans", "Transcribing…");
  EXPECT_EQ(page_value("floating", "return document.getElementById('text').textContent;"), "Transcribing…");
  EXPECT_EQ(page_value("floating", "return document.getElementById('wave').hidden;"), true);
  // Right of the label, where the wave was, only the pill's colour.
  const Payload label_end =
      page_value("floating", "return Math.ceil(document.getElementById('text').getBoundingClientRect().right);");
  ASSERT_TRUE(label_end.is_number());
  const int free_from = std::max(wx, label_end.get<int>() + 2);
  ASSERT_LT(free_from, wx + ww);
  ASSERT_TRUE(screen_until("floating", kPillW, kPillH, [&](const Screen& s) {
    return bluish(s.at(kPillW - 12, 20)) && s.count(free_from, wy, wx + ww, wy + wh, whitish) == 0;
  })) << "pill " << grab_page("floating", kPillW, kPillH).at(kPillW - 12, 20);
  const Screen transcribing = grab_page("floating", kPillW, kPillH);
  screenshot("pages-overlay-trans", transcribing.x - 20, transcribing.y - 20, kPillW + 40, kPillH + 40);
  expect_pill_alone(transcribing, bluish);

  // The overlay page only listens.
  for (const Call& call : harness->snapshot()) EXPECT_NE(call.window, "floating") << call.command;
  ASSERT_TRUE(harness->shell->hide_window("floating"));
}

// --- the program -------------------------------------------------------------------

int suite(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The desktop in a colour that no page uses.
  if (std::system((std::string("xsetroot -solid '") + kDesktopColour + "'").c_str()) != 0) return 1;

  Harness state;
  harness = &state;
  platform::Builder builder;
  builder.launch_at_login(std::make_shared<RecordedAutostart>());
  builder.invoke_handler(answer);
  auto shell = platform::gtk::build(std::move(builder), manifest::build_app_context(qv_pages()));
  if (!shell) {
    std::fprintf(stderr, "error while building Quorraveline: %s\n", shell.error().c_str());
    return 101;
  }
  state.shell = *shell;
  std::thread driver;
  int failed = 1;
  const int status = state.shell->run([&](const platform::AppHandle&, const platform::RunEvent& event) {
    if (event.kind != platform::RunEventKind::Ready) return;
    (void)state.shell->emit("transcription", kSentBeforeListening);
    driver = std::thread([&] {
      failed = RUN_ALL_TESTS();
      (void)state.shell->exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  return failed ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) { return suite(argc, argv); }
