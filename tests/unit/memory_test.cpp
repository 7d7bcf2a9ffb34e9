// Freed recognition-sized blocks leave the resident size where it was. Each
// case runs in a child process, since the allocator's setting cannot be
// undone; the case without it shows that the fixture sees the growth.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "util/memory.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizers replace malloc
#else
constexpr bool kOwnAllocator = false;
#endif

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Like three takes: each on a thread of its own that allocates and fills a
// 24 MiB block and a few smaller ones, then frees them all. The growth of the resident
// size in KiB, measured in a child process, with or without the setting.
long growth_after_three_takes(bool large_blocks_returned) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    long growth = -1;
    if (!large_blocks_returned || util::return_large_blocks_to_system()) {
      const long before = rss_kib();
      for (int take = 0; take < 3; ++take) {
        std::thread([] {
          constexpr std::size_t kSizes[] = {std::size_t{24} << 20, std::size_t{3} << 20, std::size_t{600} << 10,
                                            std::size_t{9} << 20};
          void* blocks[std::size(kSizes)];
          for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            blocks[i] = std::malloc(kSizes[i]);
            if (blocks[i] == nullptr) std::_Exit(2);
            std::memset(blocks[i], 1, kSizes[i]);
          }
          for (void* block : blocks) std::free(block);
        }).join();
      }
      growth = rss_kib() - before;
    }
    const bool written = ::write(out[1], &growth, sizeof growth) == sizeof growth;
    std::_Exit(written ? 0 : 1);
  }
  ::close(out[1]);
  long growth = -1;
  if (child < 0 || ::read(out[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(out[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return growth;
}

TEST(Memory, FreedLargeBlocksLeaveTheResidentSizeWhereItWas) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizers' allocator keeps its own memory";
  struct Case {
    bool returned;
    long min_kib, max_kib;
  };
  for (const Case& c : {Case{true, -4096, 1024}, Case{false, 16 << 10, 1 << 20}}) {
    SCOPED_TRACE(c.returned ? "with the setting" : "without it");
    const long growth = growth_after_three_takes(c.returned);
    EXPECT_GE(growth, c.min_kib);
    EXPECT_LE(growth, c.max_kib);
  }
}

}  // namespace
