#include "model/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_shell.h"

namespace {

using fakes::FakeApp;
using fakes::read_file;
using fakes::write_file;
using nlohmann::json;

class Settings : public testing::Test {
 protected:
  std::filesystem::path file() const { return *fake.shell->data_dir / "settings.json"; }
  void store(std::string_view bytes) { write_file(file(), bytes); }
  FakeApp fake;
};

TEST_F(Settings, WrittenLayoutIsSortedTwoSpaceWithoutFinalNewline) {
  ASSERT_TRUE(model::write_setting(fake.app, "toggleKey", "off").ok());
  ASSERT_TRUE(model::write_setting(fake.app, "holdChord", json::array({"control", "option"})).ok());
  ASSERT_TRUE(model::write_setting(fake.app, "inputDevice", nullptr).ok());
  ASSERT_TRUE(model::write_setting(fake.app, "activeModel", "base.en").ok());
  ASSERT_TRUE(model::write_setting(fake.app, "empty", json::object()).ok());
  ASSERT_TRUE(model::write_setting(fake.app, "list", json::array()).ok());
  ASSERT_TRUE(model::write_setting(fake.app, "text", "quote \" slash \\ tab \t é").ok());
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"activeModel\": \"base.en\",\n"
            "  \"empty\": {},\n"
            "  \"holdChord\": [\n"
            "    \"control\",\n"
            "    \"option\"\n"
            "  ],\n"
            "  \"inputDevice\": null,\n"
            "  \"list\": [],\n"
            "  \"text\": \"quote \\\" slash \\\\ tab \\t \xC3\xA9\",\n"
            "  \"toggleKey\": \"off\"\n"
            "}");
}

TEST_F(Settings, NoFileGivesDefaultsAndFirstWriteCreatesDirectoryAndFile) {
  ASSERT_FALSE(std::filesystem::exists(*fake.shell->data_dir));
  EXPECT_EQ(model::read_active_model(fake.app), "base.en");
  EXPECT_EQ(model::read_input_device(fake.app), std::nullopt);
  EXPECT_EQ(model::read_language(fake.app), std::nullopt);
  ASSERT_TRUE(model::write_setting(fake.app, "language", "es").ok());
  EXPECT_EQ(read_file(file()), "{\n  \"language\": \"es\"\n}");
}

TEST_F(Settings, ArrayContentReadsAsDefaultsAndIsReplacedByAnObject) {
  store("[1, 2]");
  EXPECT_EQ(model::read_settings(fake.app), json::array({1, 2}));
  EXPECT_EQ(model::read_active_model(fake.app), "base.en");
  EXPECT_EQ(model::read_language(fake.app), std::nullopt);
  ASSERT_TRUE(model::write_setting(fake.app, "language", "es").ok());
  EXPECT_EQ(read_file(file()), "{\n  \"language\": \"es\"\n}");
}

TEST_F(Settings, UnknownKeysSurviveAndKeysAreWrittenSorted) {
  store(R"({"zeta": 1, "activeModel": "tiny"})");
  ASSERT_TRUE(model::write_setting(fake.app, "inputDevice", nullptr).ok());
  EXPECT_EQ(read_file(file()), "{\n  \"activeModel\": \"tiny\",\n  \"inputDevice\": null,\n  \"zeta\": 1\n}");
}

TEST_F(Settings, UnparsableContentIsLostOnTheNextWrite) {
  store("{\"activeModel\": \"tiny\",");
  ASSERT_TRUE(model::write_setting(fake.app, "language", "de").ok());
  EXPECT_EQ(read_file(file()), "{\n  \"language\": \"de\"\n}");
}

struct ReaderCase {
  std::string name;
  std::string content;
  std::string active_model;
  std::optional<std::string> input_device;
  std::optional<std::string> language;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class SettingsReaders : public Settings, public testing::WithParamInterface<ReaderCase> {};

TEST_P(SettingsReaders, ReadAsExpected) {
  const auto& c = GetParam();
  store(c.content);
  EXPECT_EQ(model::read_active_model(fake.app), c.active_model);
  EXPECT_EQ(model::read_input_device(fake.app), c.input_device);
  EXPECT_EQ(model::read_language(fake.app), c.language);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReaders,
    testing::Values(
        ReaderCase{"all_set", R"({"activeModel":"small","inputDevice":"USB Mic","language":"fr"})", "small", "USB Mic",
                   "fr"},
        ReaderCase{"empty_file", "", "base.en", {}, {}},
        ReaderCase{"whitespace_around_value_allowed", " \n {\"language\":\"it\"} \n", "base.en", {}, "it"},
        ReaderCase{"trailing_garbage", R"({"language":"it"} x)", "base.en", {}, {}},
        ReaderCase{"not_json", "hello", "base.en", {}, {}},
        ReaderCase{"not_utf8", "{\"language\":\"fr\", \"x\": \"\xC3\x28\"}", "base.en", {}, {}},
        ReaderCase{"number", "42", "base.en", {}, {}},
        ReaderCase{"string", R"("activeModel")", "base.en", {}, {}},
        ReaderCase{"wrong_types", R"({"activeModel":5,"inputDevice":7,"language":["fr"]})", "base.en", {}, {}},
        ReaderCase{"empty_strings", R"({"activeModel":"","inputDevice":"","language":""})", "", {}, {}},
        ReaderCase{"nulls", R"({"activeModel":null,"inputDevice":null,"language":null})", "base.en", {}, {}},
        ReaderCase{"language_auto", R"({"language":"auto"})", "base.en", {}, {}},
        ReaderCase{"language_Auto_is_a_code", R"({"language":"Auto"})", "base.en", {}, "Auto"},
        ReaderCase{"device_with_trailing_blank_kept", R"({"inputDevice":"Mic "})", "base.en", "Mic ", {}}),
    [](const auto& info) { return info.param.name; });

std::string nested(int depth) {
  return "{\"deep\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ", \"language\": \"fr\"}";
}

TEST_F(Settings, DeepNestingWithinTheLimitIsKept) {
  store(nested(512));
  EXPECT_EQ(model::read_language(fake.app), "fr");
  ASSERT_TRUE(model::write_setting(fake.app, "activeModel", "tiny").ok());
  EXPECT_TRUE(model::read_settings(fake.app).contains("deep"));
}

TEST_F(Settings, FileNestedTooDeepReadsAsEmptyInsteadOfCrashing) {
  store(nested(513));
  EXPECT_EQ(model::read_language(fake.app), std::nullopt);
  store(nested(200'000));
  EXPECT_EQ(model::read_settings(fake.app), json::object());
  ASSERT_TRUE(model::write_setting(fake.app, "language", "es").ok());
  EXPECT_EQ(fakes::read_file(file()), "{\n  \"language\": \"es\"\n}");
}

TEST_F(Settings, UnresolvableDirectoryReadsEmptyAndWriteFailsWithItsText) {
  FakeApp homeless{std::nullopt};
  EXPECT_EQ(model::read_settings(homeless.app), json::object());
  const auto written = model::write_setting(homeless.app, "language", "es");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Could not determine the home directory.");
}

TEST_F(Settings, UnwritableFolderGivesTheErrorTextAndKeepsTheOldFile) {
  if (geteuid() == 0) {
    // Root ignores directory permissions; use a folder whose path runs
    // through a regular file instead.
    store("{\"language\":\"fr\"}");
    FakeApp blocked{file() / "sub"};
    const auto written = model::write_setting(blocked.app, "language", "es");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(file()), "{\"language\":\"fr\"}");
    return;
  }
  store("{\"language\":\"fr\"}");
  ASSERT_EQ(chmod(fake.shell->data_dir->c_str(), 0555), 0);
  const auto written = model::write_setting(fake.app, "language", "es");
  chmod(fake.shell->data_dir->c_str(), 0755);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(file()), "{\"language\":\"fr\"}");
}

TEST_F(Settings, RewriteLeavesNoTemporaryFilesBehind) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(model::write_setting(fake.app, "n", i).ok());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(*fake.shell->data_dir)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(Settings, ConcurrentWritersNeverLoseAKey) {
  constexpr int kThreads = 8;
  constexpr int kKeysEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        EXPECT_TRUE(model::write_setting(fake.app, "t" + std::to_string(t) + "k" + std::to_string(k), k).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const json settings = model::read_settings(fake.app);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysEach; ++k) {
      const std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
      ASSERT_TRUE(settings.contains(key)) << key;
      EXPECT_EQ(settings[key], k);
    }
  }
}

TEST_F(Settings, WriterKilledAtAnyMomentLeavesACompleteFile) {
  // A large value makes every rewrite take a while, so kills land inside it.
  const std::string filler(200'000, 'x');
  ASSERT_TRUE(model::write_setting(fake.app, "filler", filler).ok());
  for (int round = 0; round < 30; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      for (int i = round * 1000;; ++i) {
        if (model::write_setting(fake.app, "counter", i).ok()) (void)!write(progress[1], &i, sizeof i);
      }
    }
    close(progress[1]);
    // Wait for the first complete rewrite, then kill somewhere in the next ones.
    int last = -1;
    ASSERT_EQ(read(progress[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    usleep(static_cast<useconds_t>((round * 7919) % 40000));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (int value; read(progress[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);) last = value;
    close(progress[0]);

    const json settings = model::parse_settings(read_file(file()));
    ASSERT_TRUE(settings.is_object() && settings.contains("counter")) << "round " << round;
    EXPECT_EQ(settings["filler"], filler);
    // Every rewrite that reported success is on disk.
    EXPECT_GE(settings["counter"].get<int>(), last) << "round " << round;
  }
}

}  // namespace
