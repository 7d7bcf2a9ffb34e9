// One instance per user on the real session bus: a later start finds the
// first and brings it forward, never runs beside one that does not answer,
// and a restart (the same process exec'd again, as the shell restarts) keeps
// the lock and is never taken for a later start. Run under with-desktop.sh.
//
//   single_instance_test             the test
//   single_instance_test hold FILE   claims and writes "first"/"later" to FILE; a later one then asks the first to
//                                    come forward and writes how that went ("came forward", "took its place" or
//                                    the error), and ends unless it took the place. The first writes "activated"
//                                    for each request to come forward, and begins to end on SIGUSR1 (writes
//                                    "ending"); runs its loop until it is killed
//   single_instance_test refuse FILE owns the identifier on the bus without the lock, writes "owned" to FILE and
//                                    answers each request to come forward with an error
//   single_instance_test stale FILE  owns the identifier on the bus, leaves the connection to a child that keeps
//                                    it open, writes the child's process id to FILE and ends
//   single_instance_test claim       claims and prints "first" or "later"
//   single_instance_test forward     claims and prints "first", or "later: " and how the request to come forward went
//                                    ("came forward", "took its place" or the error)
//   single_instance_test restart     claims, then execs itself as "restarted"
//   single_instance_test restarted   prints whether the lock is held meanwhile, then claims again and prints that
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/single_instance.h"

extern char** environ;

namespace {

using platform::gtk::SingleInstance;

const std::string kId = "com.tolbek.quorraveline.instancetest";
std::string self_path;

std::unique_ptr<SingleInstance> claim(std::function<void()> on_activate = {}) {
  return SingleInstance::claim(kId, SingleInstance::lock_path(kId), std::move(on_activate));
}

// A folder of the desktop's own (with-desktop.sh removes it).
std::string scratch() { return std::getenv("HOME"); }

std::string outcome(const SingleInstance& instance) { return instance.is_first() ? "first" : "later"; }

// The object path the identifier is served at.
std::string object_path() {
  std::string path = "/" + kId;
  for (char& c : path) c = c == '.' ? '/' : c;
  return path;
}

pid_t spawn_self(const std::string& mode, const std::string& file) {
  pid_t child = -1;
  std::string arg0 = self_path, arg1 = mode, arg2 = file;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  return posix_spawn(&child, self_path.c_str(), nullptr, nullptr, argv, environ) == 0 ? child : -1;
}

// Makes `bus` the owner of the identifier, as the application's own
// registration would, without queueing behind another owner.
bool own_identifier(GDBusConnection* bus) {
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kId.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  guint32 answer = 0;
  if (reply == nullptr) return false;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == kPrimaryOwner;
}

void end(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

std::string run_capturing(const std::string& mode, const std::string& environment = "") {
  const std::string command = environment + " '" + self_path + "' " + mode;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// This program in `mode` (hold, refuse), once it has written its first line
// to `marker`; -1 when it did not.
pid_t spawn_ready(const std::string& mode, const std::string& marker) {
  std::remove(marker.c_str());
  const pid_t child = spawn_self(mode, marker);
  if (child > 0 && !eventually([&] { return !lines_of(marker).empty(); })) {
    end(child);
    return -1;
  }
  return child;
}

TEST(SingleInstance, ALaterStartBringsTheFirstForwardAndNeverRunsBesideOneThatDoesNotAnswer) {
  const std::string marker = scratch() + "/holder";
  const pid_t holder = spawn_ready("hold", marker);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(lines_of(marker), std::vector<std::string>{"first"});

  // While the first runs, a later start brings it forward.
  auto later = claim();
  EXPECT_EQ(outcome(*later), "later");
  EXPECT_EQ(later->first_pid(), holder);
  EXPECT_TRUE(later->bring_first_forward());
  EXPECT_TRUE(eventually([&] { return lines_of(marker).size() == 2; }));

  // A first that does not answer: the later start gives up, still a later one.
  kill(holder, SIGSTOP);
  auto unanswered = claim();
  EXPECT_EQ(outcome(*unanswered), "later");
  EXPECT_FALSE(unanswered->bring_first_forward());
  kill(holder, SIGCONT);
  EXPECT_TRUE(claim()->bring_first_forward()) << "the first answers again";
  EXPECT_EQ(run_capturing("claim"), "later\n");

  // Once it has ended, whatever way, the next start is the first.
  end(holder);
  EXPECT_EQ(run_capturing("claim"), "first\n");

  // A process that restarts itself keeps the lock through the exec and stays
  // the first.
  EXPECT_EQ(run_capturing("restart"), "meanwhile held\nfirst\n");
}

// A later start of the same user finds the running one whatever its
// environment says: through the lock when only the runtime folder differs,
// through the name on the bus when the data folder differs too.
TEST(SingleInstance, ALaterStartWithAnotherEnvironmentStillFindsTheRunningOne) {
  const std::string other = scratch() + "/other";
  std::filesystem::create_directories(other + "/run");
  const std::string marker = scratch() + "/holder";
  const pid_t holder = spawn_ready("hold", marker);
  ASSERT_GT(holder, 0);
  ASSERT_EQ(lines_of(marker), std::vector<std::string>{"first"});

  struct Case {
    const char* what;
    std::string environment;  // a prefix of the shell command
  };
  const Case cases[] = {
      {"no runtime folder", "env -u XDG_RUNTIME_DIR"},
      {"another runtime folder", "XDG_RUNTIME_DIR='" + other + "/run'"},
      {"another data folder", "XDG_DATA_HOME='" + other + "/data'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = lines_of(marker).size();
    EXPECT_EQ(run_capturing("forward", c.environment), "later: came forward\n");
    EXPECT_TRUE(eventually([&] { return lines_of(marker).size() == before + 1; }));
  }
  end(holder);
  std::filesystem::remove_all(other);
}

// A process that owns the identifier and answers the request to come forward
// with an error: the later start does not run, and says what the answer was.
TEST(SingleInstance, ALaterStartTellsTheErrorThatTheOwnerOfTheNameAnswered) {
  const std::string marker = scratch() + "/owner";
  const pid_t owner = spawn_ready("refuse", marker);
  ASSERT_GT(owner, 0);
  ASSERT_EQ(lines_of(marker), std::vector<std::string>{"owned"});

  EXPECT_EQ(run_capturing("forward"),
            "later: did not come forward: not now (org.freedesktop.DBus.Error.AccessDenied)\n");
  end(owner);
  EXPECT_EQ(run_capturing("forward"), "first\n") << "the name and the lock are free again";
}

// Whether anyone owns the identifier on the bus.
bool identifier_owned() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kId.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// An instance that has begun to end (a quit held up by a recognition or by
// the clipboard's hand-over) lets the name go: a later start does not ask
// it, waits for its end and then runs in its place, where the next start
// finds it. One that does not end in time is given up.
TEST(SingleInstance, ALaterStartWaitsForAnInstanceThatIsEndingAndRunsInItsPlace) {
  const std::string ending = scratch() + "/ending";
  const pid_t first = spawn_ready("hold", ending);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(identifier_owned());
  kill(first, SIGUSR1);
  ASSERT_TRUE(eventually([&] { return lines_of(ending).size() == 2; }));
  EXPECT_FALSE(identifier_owned());

  // The start finds the lock still held; once the first has ended it runs
  // as the first and answers the next start.
  const std::string successor = scratch() + "/successor";
  std::remove(successor.c_str());
  const pid_t second = spawn_self("hold", successor);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(eventually([&] { return !lines_of(successor).empty(); }));
  end(first);
  EXPECT_TRUE(eventually([&] { return lines_of(successor).size() == 2; }));
  EXPECT_EQ(lines_of(successor), (std::vector<std::string>{"later", "took its place"}));
  EXPECT_EQ(lines_of(ending), (std::vector<std::string>{"first", "ending"})) << "the ending one came forward";
  EXPECT_EQ(run_capturing("forward"), "later: came forward\n");
  EXPECT_TRUE(eventually([&] { return lines_of(successor).size() == 3; }));

  // An instance that begins to end and does not.
  kill(second, SIGUSR1);
  ASSERT_TRUE(eventually([&] { return lines_of(successor).size() == 4; }));
  EXPECT_EQ(run_capturing("forward"), "later: did not end within 30 seconds\n");
  end(second);
  EXPECT_EQ(run_capturing("forward"), "first\n");
}

// An owner of the name that has ended while the bus has not yet seen its
// connection close (as for a moment after any instance quits) is no running
// instance: the next start waits for the name and runs as the first.
TEST(SingleInstance, ANameLeftByAnOwnerThatHasEndedDoesNotStopTheNextStart) {
  const std::string marker = scratch() + "/stale";
  std::remove(marker.c_str());
  const pid_t owner = spawn_self("stale", marker);
  ASSERT_GT(owner, 0);
  int status = 0;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto lines = lines_of(marker);
  ASSERT_EQ(lines.size(), 1u);
  const pid_t keeper = static_cast<pid_t>(std::stol(lines[0]));

  // The name stays with the ended owner for as long as its connection is
  // kept open: the start waits for it a while, then runs all the same.
  EXPECT_EQ(run_capturing("forward"), "first\n");
  kill(keeper, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  self_path = argv[0];
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "hold" || mode == "claim" || mode == "forward" || mode == "restart" || mode == "restarted") {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
  }
  if (mode == "hold") {
    const std::string file = argv[2];
    auto instance = claim([file] { std::ofstream(file, std::ios::app) << "activated\n"; });
    {
      std::ofstream(file) << outcome(*instance) << "\n";
    }
    if (!instance->is_first()) {
      const auto forward = instance->bring_first_forward();
      const bool took = instance->is_first();
      const std::string said = took ? "took its place" : forward ? "came forward" : forward.error();
      std::ofstream(file, std::ios::app) << said << "\n";
      if (!took) return 0;
    }
    struct Holder {
      SingleInstance* instance;
      std::string file;
    } holder{instance.get(), file};
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Holder*>(data);
          h->instance->begin_ending();
          std::ofstream(h->file, std::ios::app) << "ending\n";
          return G_SOURCE_CONTINUE;
        },
        &holder);
    // The first instance answers the later one's questions from its loop.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
  }
  if (mode == "refuse") {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Application'><method name='Activate'>"
        "<arg type='a{sv}' name='platform_data' direction='in'/></method></interface></node>",
        nullptr);
    if (bus == nullptr || node == nullptr) return 2;
    GDBusInterfaceVTable refusal{};
    refusal.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             GDBusMethodInvocation* invocation, gpointer) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "not now");
    };
    if (g_dbus_connection_register_object(bus, object_path().c_str(), node->interfaces[0], &refusal, nullptr,
                                          nullptr, nullptr) == 0) {
      return 2;
    }
    if (!own_identifier(bus)) return 3;
    std::ofstream(argv[2]) << "owned\n";
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
  }
  if (mode == "stale") {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 2;
    if (!own_identifier(bus)) return 3;
    // The child holds the connection's socket until it is killed.
    const pid_t keeper = fork();
    if (keeper == 0) {
      for (;;) pause();
    }
    std::ofstream(argv[2]) << keeper << "\n";
    _exit(0);
  }
  if (mode == "claim") {
    std::printf("%s\n", outcome(*claim()).c_str());
    return 0;
  }
  if (mode == "forward") {
    auto instance = claim();
    if (instance->is_first()) {
      std::printf("first\n");
    } else if (auto forward = instance->bring_first_forward()) {
      std::printf("later: %s\n", instance->is_first() ? "took its place" : "came forward");
    } else {
      std::printf("later: %s\n", forward.error().c_str());
    }
    return 0;
  }
  if (mode == "restart") {
    auto instance = claim();
    if (!instance->is_first()) return 3;
    std::fflush(nullptr);
    instance->keep_across_exec();
    char again[] = "restarted";
    char* args[] = {argv[0], again, nullptr};
    execv("/proc/self/exe", args);
    return 4;
  }
  if (mode == "restarted") {
    // Before this image claims, the lock is still held (by the descriptor
    // the exec kept): nobody else can take it meanwhile.
    const int other = open(SingleInstance::lock_path(kId).c_str(), O_RDWR | O_CLOEXEC);
    const bool held = other >= 0 && flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    std::printf("meanwhile %s\n", held ? "held" : "free");
    if (other >= 0) close(other);
    std::printf("%s\n", outcome(*claim()).c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  return RUN_ALL_TESTS();
}
