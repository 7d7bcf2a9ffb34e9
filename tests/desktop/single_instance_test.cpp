// One instance per session on the real session bus: a later start finds the
// first, and a restart (the same process exec'd again, as the shell restarts)
// is never taken for a later start. Run under with-desktop.sh.
//
//   single_instance_test            the test
//   single_instance_test hold FILE  claims, writes "first"/"later" to FILE, runs its loop until SIGTERM
//   single_instance_test restart    claims, then execs itself as "restarted"
//   single_instance_test restarted  claims again and prints "first" or "later"
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/single_instance.h"

extern char** environ;

namespace {

const std::string kId = "com.tolbek.quorraveline.instancetest";
std::string self_path;

std::string claim_outcome(bool* activated = nullptr) {
  auto instance = platform::gtk::SingleInstance::claim(kId, [activated] {
    if (activated != nullptr) *activated = true;
  });
  return instance->is_first() ? "first" : "later";
}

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

TEST(SingleInstance, ALaterStartFindsTheFirstAndARestartIsStillTheFirst) {
  const std::string marker = ::testing::TempDir() + "/qv-instance-" + std::to_string(getpid());
  std::remove(marker.c_str());
  pid_t holder = -1;
  std::string arg0 = self_path, arg1 = "hold", arg2 = marker;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  ASSERT_EQ(posix_spawn(&holder, self_path.c_str(), nullptr, nullptr, argv, environ), 0);
  std::string held;
  for (int i = 0; i < 3000 && held.empty(); ++i) {
    std::ifstream in(marker);
    std::getline(in, held);
    if (held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(held, "first");
  EXPECT_EQ(claim_outcome(), "later") << "while the first runs";
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);

  // The name is free again; a process that restarts itself stays the first.
  EXPECT_EQ(run_capturing("restart"), "first\n");
}

}  // namespace

int main(int argc, char** argv) {
  self_path = argv[0];
  if (argc >= 2 && std::string(argv[1]) == "hold") {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    const std::string outcome = claim_outcome();
    {
      std::ofstream(argv[2]) << outcome << "\n";
    }
    // The first instance answers the later one's questions from its loop.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "restart") {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    if (claim_outcome() != "first") return 3;
    std::fflush(nullptr);
    char again[] = "restarted";
    char* args[] = {argv[0], again, nullptr};
    execv("/proc/self/exe", args);
    return 4;
  }
  if (argc >= 2 && std::string(argv[1]) == "restarted") {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    std::printf("%s\n", claim_outcome().c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  return RUN_ALL_TESTS();
}
