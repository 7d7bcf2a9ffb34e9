/*
 * Tests the file logger. Each call appends one "[milliseconds] message" line to log.txt in the
 * given directory, and escapes the message so that one call always stays one line. Missing folders
 * are created, and a line that cannot be written is dropped without an error. Concurrent writers
 * never split each other's lines. The last test checks that `app_log` and `updater::log` both
 * write through the shell into the app's data directory.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "fakes/fake_shell.h"
#include "updater/log.h"

namespace {

using namespace std::chrono;
using fakes::read_file;

TEST(Log, LineCarriesMillisecondsSinceTheEpochRoundedDown) {
  fakes::TempDir dir;
  const auto epoch = system_clock::time_point{};
  logging::write_at(dir.path(), "startup: ok", epoch + milliseconds(1500));
  logging::write_at(dir.path(), "before", epoch - seconds(3));
  // Times are floored to milliseconds, and times before the epoch show as 0: 2,999,999 ns gives
  // [2], and -3 s gives [0].
  logging::write_at(dir.path(), "rounding", epoch + nanoseconds(2'999'999));
  EXPECT_EQ(read_file(dir.path() / "log.txt"), "[1500] startup: ok\n[0] before\n[2] rounding\n");
}

// Every message stays one line, shown in its own order: control characters,
// the Unicode line separators, the bidirectional controls and bytes that are
// not UTF-8 are written as escapes.
TEST(Log, MessageStaysOneLineWithItsControlCharactersEscaped) {
  struct Case {
    std::string message, written;
  };
  const Case cases[] = {
      {"two\nlines", R"(two\nlines)"},
      {"cr\r tab\t nul" + std::string(1, '\0') + " esc\x1b[2J del\x7f bell\a", R"(cr\r tab\t nul\x00 esc\x1b[2J del\x7f bell\x07)"},
      {"C1 \xC2\x85 \xC2\x9B \xC2\x9F, NBSP \xC2\xA0", "C1 \\u0085 \\u009b \\u009f, NBSP \xC2\xA0"},
      {"line \xE2\x80\xA8 paragraph \xE2\x80\xA9 dash \xE2\x80\x94", R"(line \u2028 paragraph \u2029 dash )" "\xE2\x80\x94"},
      // The bidirectional embeddings, overrides and isolates; their neighbours stay.
      {"embed \xE2\x80\xAA \xE2\x80\xAB pop \xE2\x80\xAC override \xE2\x80\xAD \xE2\x80\xAE", R"(embed \u202a \u202b pop \u202c override \u202d \u202e)"},
      {"isolate \xE2\x81\xA6 \xE2\x81\xA7 \xE2\x81\xA8 pop \xE2\x81\xA9", R"(isolate \u2066 \u2067 \u2068 pop \u2069)"},
      {"Mic \xE2\x80\xAE" "enilno\xE2\x80\xAC", R"(Mic \u202eenilno\u202c)"},
      {"kept \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA", "kept \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA"},
      {"é ü ß 漢字 😀 — «Mic»", "é ü ß 漢字 😀 — «Mic»"},
      {"bad \xFF \xC3 \xE2\x80 \xC0\xAF end \xF0\x9F\x98", R"(bad \xff \xc3 \xe2\x80 \xc0\xaf end \xf0\x9f\x98)"},
      {"back\\slash and \"quotes\"", "back\\slash and \"quotes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(logging::format_line(7, c.message), "[7] " + c.written + "\n");
  }

  // A device name that holds a line break cannot forge a line of its own.
  fakes::FakeApp fake;
  // The newline inside the quoted device name is escaped, so the forged timestamp stays inside the
  // first message.
  app_log(fake.app, "recording: started ok on \"Mic\n[1700000000000] startup: ok\"");
  app_log(fake.app, "hotkey: Stop");
  EXPECT_EQ(fake.shell->log_messages(),
            (std::vector<std::string>{R"(recording: started ok on "Mic\n[1700000000000] startup: ok")", "hotkey: Stop"}));
}

TEST(Log, CreatesMissingFoldersAndAppends) {
  fakes::TempDir dir;
  const auto nested = dir.path() / "a" / "b";
  fakes::write_file(nested / "log.txt", "old\n");
  logging::write(nested, "model: x");
  const std::string content = read_file(nested / "log.txt");
  // The old content stays at the start, and the new line is appended after it.
  ASSERT_EQ(content.rfind("old\n[", 0), 0u) << content;
  EXPECT_EQ(content.substr(content.size() - 11), "] model: x\n");
}

TEST(Log, NoDirectoryOrUnwritableTargetDropsTheLineSilently) {
  // With no directory, the call does nothing.
  logging::write(std::nullopt, "nothing happens");

  fakes::TempDir dir;
  // A folder that cannot be created: its parent is a regular file.
  fakes::write_file(dir.path() / "file", "x");
  logging::write(dir.path() / "file" / "sub", "dropped");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "file" / "sub"));

  // log.txt that is a directory cannot be opened for appending.
  std::filesystem::create_directories(dir.path() / "d" / "log.txt");
  logging::write(dir.path() / "d", "dropped");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "d" / "log.txt"));
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  fakes::TempDir dir;
  // Eight threads each write 200 lines of a different length (500 to 759 characters), so a split
  // line would show up as a body that is too short or that mixes letters.
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(500 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logging::write(dir.path(), "recording: " + body);
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(read_file(dir.path() / "log.txt"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const auto body_at = line.find("] recording: ");
    ASSERT_NE(body_at, std::string::npos) << line.substr(0, 80);
    // 13 is the length of "] recording: ".
    const std::string body = line.substr(body_at + 13);
    ASSERT_FALSE(body.empty());
    const int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(body, std::string(500 + t * 37, body[0]));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Log, AppLogAndUpdaterLogWriteIntoTheDataDirectory) {
  fakes::FakeApp fake;
  app_log(fake.app, "startup: ok");
  updater::log(fake.app, "updater: no feed");
  EXPECT_EQ(fake.shell->log_messages(), (std::vector<std::string>{"startup: ok", "updater: no feed"}));

  // An app with no data directory: logging goes nowhere and must not throw.
  fakes::FakeApp homeless{std::nullopt};
  app_log(homeless.app, "goes nowhere");  // must not throw or crash
}

}  // namespace
