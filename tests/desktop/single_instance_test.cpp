// One instance per user on the real session bus: a later start finds the
// first and brings it forward, never runs beside one that does not answer,
// and a restart (the same process exec'd again, as the shell restarts) keeps
// the lock and is never taken for a later start. Run under with-desktop.sh.
//
//   single_instance_test            the test
//   single_instance_test hold FILE  claims, writes "first"/"later" to FILE and then a line "activated" for each
//                                   request to come forward; runs its loop until it is killed
//   single_instance_test claim      claims and prints "first" or "later"
//   single_instance_test restart    claims, then execs itself as "restarted"
//   single_instance_test restarted  prints whether the lock is held meanwhile, then claims again and prints that
#include <gtk/gtk.h>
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

std::string outcome(const SingleInstance& instance) { return instance.is_first() ? "first" : "later"; }

std::string run_capturing(const std::string& mode) {
  const std::string command = "'" + self_path + "' " + mode;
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

TEST(SingleInstance, ALaterStartBringsTheFirstForwardAndNeverRunsBesideOneThatDoesNotAnswer) {
  const std::string marker = ::testing::TempDir() + "/qv-instance-" + std::to_string(getpid());
  std::remove(marker.c_str());
  pid_t holder = -1;
  std::string arg0 = self_path, arg1 = "hold", arg2 = marker;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  ASSERT_EQ(posix_spawn(&holder, self_path.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(eventually([&] { return !lines_of(marker).empty(); }));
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
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(run_capturing("claim"), "first\n");

  // A process that restarts itself keeps the lock through the exec and stays
  // the first.
  EXPECT_EQ(run_capturing("restart"), "meanwhile held\nfirst\n");
}

}  // namespace

int main(int argc, char** argv) {
  self_path = argv[0];
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "hold" || mode == "claim" || mode == "restart" || mode == "restarted") {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
  }
  if (mode == "hold") {
    const std::string file = argv[2];
    auto instance = claim([file] { std::ofstream(file, std::ios::app) << "activated\n"; });
    {
      std::ofstream(file) << outcome(*instance) << "\n";
    }
    // The first instance answers the later one's questions from its loop.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
  }
  if (mode == "claim") {
    std::printf("%s\n", outcome(*claim()).c_str());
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
