// The real executable started again while the running instance ends, on each
// road of that end: the start waits for the end, then runs in its place with
// its main window shown, and one instance runs. Runs inside
// tests/e2e/e2e-session.sh.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "harness.h"

namespace {

using namespace e2e;

constexpr const char* kModel = "tiny.en";

Microphone* mic = nullptr;
class ClipboardManager;
ClipboardManager* manager = nullptr;
bool manager_ready = false;

fs::path work() { return env_or_die("QV_E2E_WORK"); }

// Xfce's clipboard manager in the test's session. It owns CLIPBOARD_MANAGER,
// so GTK, at the end of an application that owns the clipboard, hands the
// clipboard over to it and waits up to 10 s for an answer it never gives.
class ClipboardManager {
 public:
  ClipboardManager()
      : process_({"/bin/sh", "-c", "exec xfce4-clipman"}, {}, work() / "clipman-out", work() / "clipman-err") {}
  bool ready() {
    const auto owned = [] {
      return XGetSelectionOwner(display(), XInternAtom(display(), "CLIPBOARD_MANAGER", False)) != 0;
    };
    return wait_until([&] { return owned() || !process_.running(); }) && owned();
  }
  std::string errors() const { return read_file(work() / "clipman-err"); }

 private:
  Child process_;
};

// What the session bus carries of the requests to come forward.
class ActivateWatch {
 public:
  ActivateWatch()
      : out_(emptied(work() / "monitor-out")),
        process_({"/bin/sh", "-c", "exec dbus-monitor --session \"$0\"",
                  "type='method_call',interface='org.freedesktop.Application',member='Activate'"},
                 {}, out_, work() / "monitor-err") {}
  // The monitor is in place: the bus took its name when it became one.
  bool ready() const { return wait_until([&] { return seen("member=NameLost"); }); }
  bool wait_request() const { return wait_until([&] { return seen("member=Activate"); }); }

 private:
  static fs::path emptied(const fs::path& file) {
    std::ofstream(file, std::ios::trunc);
    return file;
  }
  bool seen(const std::string& text) const { return read_file(out_).find(text) != std::string::npos; }
  fs::path out_;
  Child process_;
};

Window clipboard_owner() { return XGetSelectionOwner(display(), XInternAtom(display(), "CLIPBOARD", False)); }

// The process is stopped (SIGSTOP has taken effect).
bool stopped(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T';
}

// A take whose recognition lasts seconds (the model has the encoder of
// Whisper's base model): the end is asked for once it holds the model.
void begin_recognition(App& app) {
  const std::size_t from = app.log().size();
  mic->set(Microphone::Mode::Speech);
  ASSERT_TRUE(xdotool("keydown ctrl+alt"));
  ASSERT_TRUE(app.wait_log("recording: started", from));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(xdotool("keyup ctrl+alt"));
  mic->set(Microphone::Mode::Silence);
  ASSERT_TRUE(app.wait_log("transcribe: language=", from)) << app.stderr_text();
}

// The time stamp (ms since the epoch) of the first log message from the
// `from`-th on that starts with `prefix`; 0 when there is none.
std::int64_t logged_at(const App& app, const std::string& prefix, std::size_t from = 0) {
  const auto lines = app.timed_log();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].second.starts_with(prefix)) return lines[i].first;
  }
  return 0;
}

struct Road {
  const char* name;
  int signal;        // 0: Quit from the tray
  bool copy;         // the instance owns the clipboard: GTK hands it over to the manager at the end
  bool stopped;      // stopped when the end is asked for, it goes on once the start has asked it to come forward
  bool recognising;  // the end is asked for while a recognition runs
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

const Road kRoads[] = {
    {"QuitBesideAClipboardManager", 0, true, false, false},
    {"SigtermBesideAClipboardManager", SIGTERM, true, false, false},
    {"SigtermWhileStopped", SIGTERM, false, true, false},
    {"QuitWhileRecognising", 0, false, false, true},
};

class StartWhileEnding : public ::testing::TestWithParam<Road> {};

TEST_P(StartWhileEnding, RunsInThePlaceOfTheEndedInstanceWithItsWindowShown) {
  const Road& road = GetParam();
  if (road.copy) {
    ASSERT_TRUE(manager_ready) << "xfce4-clipman does not own CLIPBOARD_MANAGER: " << manager->errors();
  }
  testmodel::Spec slow;
  slow.dims = {1500, 512, 8, 6, 448, 512, 8, 6};
  mic->silence_and_drain();
  const DataFolder data = make_data_folder(road.name, kModel, road.recognising ? slow : testmodel::Spec{});
  App first(data);
  ASSERT_TRUE(first.wait_log("startup: ok")) << first.stderr_text();
  if (road.recognising) {
    ASSERT_TRUE(first.wait_log(std::string("preload: loaded ") + kModel)) << first.stderr_text();
    ASSERT_TRUE(first.wait_log("hotkey: tap installed, listening")) << first.stderr_text();
  }
  std::optional<TrayQuit> quit;
  if (road.signal == 0) {
    quit.emplace();
    ASSERT_TRUE(quit->found()) << "no Quit in the tray menu";
  }
  if (road.copy) {
    const std::string failure = copy_main_page();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(wait_until([&] { return window_pid(clipboard_owner()) == first.process().pid(); }))
        << "the clipboard's owner is process " << window_pid(clipboard_owner());
  }
  if (road.recognising) {
    ASSERT_NO_FATAL_FAILURE(begin_recognition(first));
  }
  std::optional<ActivateWatch> requests;
  if (road.stopped) {
    requests.emplace();
    ASSERT_TRUE(requests->ready());
    ASSERT_EQ(::kill(first.process().pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return stopped(first.process().pid()); }));
  }

  const std::int64_t asked = now_us();
  if (quit) {
    ASSERT_TRUE(quit->click());
  } else {
    ASSERT_EQ(::kill(first.process().pid(), road.signal), 0);
  }
  const std::size_t from = first.log().size();
  const std::int64_t started = now_us();
  App second(data);
  if (road.recognising) {
    const auto lines = first.log();
    ASSERT_EQ(std::count(lines.begin(), lines.end(), "shutdown: model freed"), 0)
        << "the recognition was over before the start: make the model slower";
  }
  if (road.stopped) {
    // The start asks the stopped instance to come forward; the instance goes
    // on with that request and the end asked for before it.
    EXPECT_TRUE(requests->wait_request()) << second.stderr_text();
    ASSERT_EQ(::kill(first.process().pid(), SIGCONT), 0);
  }

  EXPECT_EQ(first.process().wait_exit(kPatience), 0) << first.stderr_text();
  const std::int64_t ended = now_us();
  ASSERT_TRUE(wait_until([&] { return second.wait_log("startup: ok", from, 0ms) || !second.process().running(); }));
  ASSERT_TRUE(second.process().running()) << "the start ended with status " << second.process().wait_exit(0ms)
                                          << " and did not run: " << second.stderr_text();
  EXPECT_TRUE(wait_until([&] { return window_pid(main_window()) == second.process().pid(); }))
      << "the start shows no main window";
  EXPECT_EQ(second.stderr_text().find("already running"), std::string::npos) << second.stderr_text();
  const auto lines = second.log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "startup: ok"), 2);

  std::printf("%s: the instance ended %lld ms after its end was asked for; the start ran %lld ms after it began",
              road.name, static_cast<long long>((ended - asked) / 1000),
              static_cast<long long>(logged_at(second, "startup: ok", from) - started / 1000));
  if (const std::int64_t recognised = logged_at(first, std::string("transcribe: ") + kModel + " ")) {
    std::printf(" (the recognition ended %lld ms after the start began)",
                static_cast<long long>(recognised - started / 1000));
  }
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Roads, StartWhileEnding, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Microphone microphone;
  mic = &microphone;
  ClipboardManager clipboard_manager;
  manager = &clipboard_manager;
  manager_ready = clipboard_manager.ready();
  return RUN_ALL_TESTS();
}
