#include "model/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// The names of the entries of a folder.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Child processes wait at the gate until the test opens it.
class Gate {
 public:
  Gate() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  }
  ~Gate() { open(); }
  // Waits until the gate opens, or at most `timeout_ms` when that is not -1.
  void wait_in_child(int timeout_ms = -1) {
    ::close(fds_[1]);
    pollfd gate{fds_[0], POLLIN, 0};
    while (::poll(&gate, 1, timeout_ms) < 0 && errno == EINTR) {
    }
  }
  // A byte in the pipe opens the gate for every child, whatever other
  // processes still hold the pipe's write end.
  void open() {
    if (fds_[1] >= 0) (void)!::write(fds_[1], "o", 1);
    for (int& fd : fds_) {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
  }

 private:
  int fds_[2];
};

// Another process that holds the settings' lock file, as a writer that
// stopped in the middle would, until it is released (or a minute has passed).
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& settings) {
    int held[2];
    if (pipe(held) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(held[0]);
      const auto lock_path = settings.parent_path() / ("." + settings.filename().string() + ".lock");
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
      (void)!::write(held[1], "x", 1);
      gate_.wait_in_child(60'000);
      _exit(0);
    }
    ::close(held[1]);
    char c;
    holding_ = ::read(held[0], &c, 1) == 1;
    ::close(held[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { (void)release(); }

  bool holding() const { return holding_; }

  // Lets go of the lock; true when the holder had it and ended well.
  bool release() {
    if (pid_ <= 0) return false;
    gate_.open();
    int status = 0;
    const bool ended = waitpid(std::exchange(pid_, -1), &status, 0) > 0 && WIFEXITED(status) &&
                       WEXITSTATUS(status) == 0;
    return holding_ && ended;
  }

 private:
  Gate gate_;
  pid_t pid_ = -1;
  bool holding_ = false;
};

// What a write reported: the value it wrote, and its error text (empty
// when it succeeded).
struct Outcome {
  int value = 0;
  std::string error;
};

// Every write that reported success is in the file with its value; every
// write that failed gave up with the busy text and left no trace.
void expect_file_holds_the_successes(const json& settings, const std::map<std::string, Outcome>& outcomes) {
  size_t written = 0;
  for (const auto& [key, outcome] : outcomes) {
    if (outcome.error.empty()) {
      ++written;
      EXPECT_TRUE(settings.contains(key) && settings[key] == outcome.value) << key << " reported success but is lost";
    } else {
      EXPECT_EQ(outcome.error, model::SETTINGS_BUSY_TEXT) << key;
      EXPECT_FALSE(settings.contains(key)) << key << " reported failure but was written";
    }
  }
  EXPECT_EQ(settings.size(), written) << "the file holds keys nobody wrote";
  // A run in which every write gave up shows nothing.
  EXPECT_GT(written, 0u) << "of " << outcomes.size();
}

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

// Content that reads as the empty object, and is kept aside before a write
// replaces it.
struct InvalidCase {
  std::string name;
  std::string content;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidSettings : public Settings, public testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidSettings, ReadsAsEmptyAndIsKeptAsBadBeforeTheNextWrite) {
  store(GetParam().content);
  EXPECT_EQ(model::read_active_model(fake.app), "base.en");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".bad")) << "reading alone keeps nothing aside";
  ASSERT_TRUE(model::write_setting(fake.app, "language", "de").ok());
  EXPECT_EQ(read_file(file()), "{\n  \"language\": \"de\"\n}");
  EXPECT_EQ(read_file(file().string() + ".bad"), GetParam().content);
  EXPECT_EQ(fake.shell->log_messages(),
            std::vector<std::string>{"model: invalid settings.json kept as settings.json.bad"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidSettings,
    testing::Values(InvalidCase{"stray_latin1_byte", "{\"activeModel\": \"tiny\", \"language\": \"fran\xE7" "ais\"}"},
                    InvalidCase{"lone_surrogate_escape", R"({"activeModel": "tiny", "inputDevice": "\ud800"})"},
                    InvalidCase{"hand_edit_gone_wrong", "{\"activeModel\": \"tiny\","},
                    InvalidCase{"not_an_object", R"(["tiny", "fr"])"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Settings, BadCopyHoldsTheLatestInvalidContent) {
  store("{\"first\": ");
  ASSERT_TRUE(model::write_setting(fake.app, "a", 1).ok());
  store("{\"second\": ");
  ASSERT_TRUE(model::write_setting(fake.app, "b", 2).ok());
  EXPECT_EQ(read_file(file().string() + ".bad"), "{\"second\": ");
  EXPECT_EQ(fake.shell->log_messages().size(), 2u);
}

TEST_F(Settings, ValidOrEmptyFileKeepsNothingAside) {
  for (const char* content : {"", R"({"language": "fr"})"}) {
    store(content);
    ASSERT_TRUE(model::write_setting(fake.app, "activeModel", "tiny").ok());
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".bad")) << content;
  }
  EXPECT_EQ(fake.shell->log_messages(), std::vector<std::string>{});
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

// Brackets inside strings do not nest; an escaped quote does not end a
// string, an escaped backslash before a quote does.
struct DepthCase {
  std::string name;
  std::string content;
  bool readable;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class SettingsDepthBound : public Settings, public testing::WithParamInterface<DepthCase> {};

TEST_P(SettingsDepthBound, CountsOnlyBracketsOutsideStrings) {
  store(GetParam().content);
  if (GetParam().readable) {
    EXPECT_EQ(model::read_language(fake.app), "fr");
  } else {
    EXPECT_EQ(model::read_settings(fake.app), json::object());
  }
}

const std::string OPENERS(600, '[');
const std::string CLOSERS(600, ']');
const std::string DEEP_513 = std::string(512, '[') + std::string(512, ']');

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsDepthBound,
    testing::Values(
        DepthCase{"openers_in_a_string", R"({"note": ")" + OPENERS + R"(", "language": "fr"})", true},
        DepthCase{"openers_after_an_escaped_quote", R"({"note": "a\")" + OPENERS + R"(", "language": "fr"})", true},
        DepthCase{"closers_in_a_string_hide_no_depth",
                  R"({"language": "fr", "note": ")" + CLOSERS + R"(", "deep": )" + DEEP_513 + "}", false},
        DepthCase{"nesting_after_an_escaped_backslash",
                  R"({"language": "fr", "note": "a\\", "deep": )" + DEEP_513 + "}", false}),
    [](const auto& info) { return info.param.name; });

// A JSON array nested `depth` deep.
json nested_value(int depth) {
  json value = json::array();
  for (int i = 1; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

TEST_F(Settings, ValueItsOwnReaderWouldRejectIsRefused) {
  store(R"({"language": "fr"})");
  // Inside the settings object, 511 levels make a file 512 deep: the most the reader takes.
  ASSERT_TRUE(model::write_setting(fake.app, "deep", nested_value(511)).ok());
  EXPECT_EQ(model::read_language(fake.app), "fr");
  EXPECT_TRUE(model::read_settings(fake.app).contains("deep"));

  const std::string before = read_file(file());
  for (int depth : {512, 100'000}) {
    const auto refused = model::write_setting(fake.app, "deeper", nested_value(depth));
    ASSERT_FALSE(refused.ok()) << depth;
    EXPECT_EQ(refused.error(), "The value is nested too deeply to be saved.");
    EXPECT_EQ(read_file(file()), before);
  }
}

// What became of a settings.json that is not a regular file.
struct NonRegularCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
  std::string error;
};

void PrintTo(const NonRegularCase& c, std::ostream* os) { *os << c.name; }

class NonRegularSettings : public Settings, public testing::WithParamInterface<NonRegularCase> {};

// Runs `call` on a thread of its own; when it has not come back after a
// minute, a FIFO at `fifo` keeps getting writers that close at once, which
// ends every read blocked on it. False when that was needed.
bool returns_without_help(const std::function<void()>& call, const std::filesystem::path& fifo) {
  auto done = std::async(std::launch::async, call);
  bool alone = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    alone = false;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return alone;
}

TEST_P(NonRegularSettings, ReadsAsEmptyAndIsNeverReplaced) {
  const auto& c = GetParam();
  std::filesystem::create_directories(file().parent_path());
  c.make(file());
  const auto type = std::filesystem::symlink_status(file()).type();

  json read = json::array();
  std::string active_model;
  EXPECT_TRUE(returns_without_help(
      [&] {
        read = model::read_settings(fake.app);
        active_model = model::read_active_model(fake.app);
      },
      file()));
  EXPECT_EQ(read, json::object());
  EXPECT_EQ(active_model, "base.en");

  util::Result<void> written;
  EXPECT_TRUE(returns_without_help([&] { written = model::write_setting(fake.app, "language", "es"); }, file()));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), c.error);
  EXPECT_EQ(std::filesystem::symlink_status(file()).type(), type);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".bad"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NonRegularSettings,
    testing::Values(
        NonRegularCase{"directory",
                       [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
                       "Is a directory (os error 21)"},
        NonRegularCase{"named_pipe", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                       "Invalid argument (os error 22)"},
        // Reading a process's memory at address 0 fails: a regular file
        // whose read gives an I/O error.
        NonRegularCase{"read_error",
                       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/proc/self/mem", p); },
                       "Input/output error (os error 5)"}),
    [](const auto& info) { return info.param.name; });

// "ok" or the error text of a write_setting made as an unprivileged user
// that may write into the settings folder: this process, or when it runs as
// root (which reads and writes every file whatever its mode) a child that
// has become the user "nobody". `file_mode` is the settings file's mode
// meanwhile.
std::string write_as_unprivileged_user(const platform::AppHandle& app, const std::filesystem::path& file,
                                       mode_t file_mode) {
  const auto write = [&] {
    const auto written = model::write_setting(app, "inputDevice", "USB");
    return written.ok() ? std::string("ok") : written.error();
  };
  if (geteuid() != 0) {
    if (chmod(file.c_str(), file_mode) != 0) return "chmod failed";
    std::string outcome = write();
    (void)chmod(file.c_str(), 0600);
    return outcome;
  }
  if (chmod(file.parent_path().parent_path().c_str(), 0755) != 0 || chmod(file.parent_path().c_str(), 0777) != 0 ||
      chmod(file.c_str(), file_mode) != 0) {
    return "chmod failed";
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(pipe_fds[0]);
    std::string text = "could not drop privileges";
    if (setgid(65534) == 0 && setuid(65534) == 0) text = write();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string outcome;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  (void)chmod(file.c_str(), 0600);
  return outcome;
}

// A file this user may not read, or may read but not write, is never
// replaced (replacing it needs only the folder's permission).
TEST_F(Settings, FileThisUserCannotReadOrCannotWriteIsNeverReplaced) {
  const std::string content = R"({"activeModel": "tiny", "language": "fr"})";
  for (const mode_t mode : {mode_t{0}, mode_t{0444}}) {
    SCOPED_TRACE(mode);
    store(content);
    EXPECT_EQ(write_as_unprivileged_user(fake.app, file(), mode), "Permission denied (os error 13)");
    EXPECT_EQ(read_file(file()), content);
    EXPECT_EQ(names_in(file().parent_path()), (std::set<std::string>{".settings.json.lock", "settings.json"}));
  }
}

TEST_F(Settings, RewriteKeepsThePermissionBitsOfTheFileAndItsBadCopy) {
  store(R"({"language": "fr"})");
  ASSERT_EQ(chmod(file().c_str(), 0600), 0);
  ASSERT_TRUE(model::write_setting(fake.app, "activeModel", "tiny").ok());
  struct stat info {};
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  store("{ not json");
  ASSERT_EQ(chmod(file().c_str(), 0640), 0);
  ASSERT_TRUE(model::write_setting(fake.app, "activeModel", "tiny").ok());
  for (const auto& kept : {file(), std::filesystem::path(file().string() + ".bad")}) {
    ASSERT_EQ(stat(kept.c_str(), &info), 0) << kept;
    EXPECT_EQ(info.st_mode & 07777, 0640u) << kept;
  }
}

TEST_F(Settings, SymbolicLinkIsWrittenThrough) {
  const auto real = file().parent_path() / "dotfiles" / "quorraveline.json";
  write_file(real, R"({"language": "fr"})");
  std::filesystem::create_symlink("dotfiles/quorraveline.json", file());

  ASSERT_TRUE(model::write_setting(fake.app, "activeModel", "tiny").ok());
  ASSERT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(std::filesystem::read_symlink(file()), "dotfiles/quorraveline.json");
  EXPECT_EQ(read_file(real), "{\n  \"activeModel\": \"tiny\",\n  \"language\": \"fr\"\n}");
  EXPECT_EQ(names_in(real.parent_path()), std::set<std::string>{"quorraveline.json"});

  // A link whose target is gone gets the target back.
  std::filesystem::remove(real);
  ASSERT_TRUE(model::write_setting(fake.app, "language", "de").ok());
  ASSERT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(read_file(real), "{\n  \"language\": \"de\"\n}");
}

TEST_F(Settings, LeftoverTemporaryFilesOfWritersThatNoLongerRunAreRemoved) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  Gate gate;
  const pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    gate.wait_in_child();
    _exit(0);
  }

  const auto dir = file().parent_path();
  const std::string gone_id = std::to_string(gone);
  const std::string running_id = std::to_string(running);
  store(R"({"language": "fr"})");
  for (const std::string& name : {".settings.json." + gone_id + ".0.tmp", ".settings.json." + gone_id + ".17.tmp",
                                  ".settings.json.bad." + gone_id + ".2.tmp", ".settings.json." + running_id + ".3.tmp",
                                  std::string(".settings.json.draft.tmp"), std::string("notes.tmp")}) {
    write_file(dir / name, "{");
  }
  const auto written = model::write_setting(fake.app, "activeModel", "tiny");
  gate.open();
  waitpid(running, nullptr, 0);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(names_in(dir), (std::set<std::string>{".settings.json." + running_id + ".3.tmp", ".settings.json.draft.tmp",
                                          ".settings.json.lock", "notes.tmp", "settings.json"}));
  EXPECT_EQ(model::read_language(fake.app), "fr");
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
  EXPECT_EQ(names_in(*fake.shell->data_dir), (std::set<std::string>{".settings.json.lock", "settings.json"}));
}

TEST_F(Settings, ConcurrentWritersNeverLoseAKey) {
  constexpr int kThreads = 8;
  constexpr int kKeysEach = 25;
  std::vector<std::map<std::string, Outcome>> reported(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        const std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
        const auto written = model::write_setting(fake.app, key, k);
        reported[t][key] = {k, written.ok() ? std::string() : written.error()};
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::map<std::string, Outcome> outcomes;
  for (const auto& some : reported) outcomes.insert(some.begin(), some.end());
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kThreads * kKeysEach));
  expect_file_holds_the_successes(model::read_settings(fake.app), outcomes);
}

// A write may give up on a loaded machine, and says so; none that reported
// success is lost.
TEST_F(Settings, WritersInSeveralProcessesNeverLoseAKey) {
  constexpr int kProcesses = 4;
  constexpr int kKeysEach = 40;
  // Each child reports every write on this pipe: a line with the key, the
  // value, then "ok" or the error text (each line in one atomic write).
  int reports[2];
  ASSERT_EQ(pipe(reports), 0);
  // The children wait at the gate, so that they all write at once.
  Gate gate;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(reports[0]);
      gate.wait_in_child();
      for (int k = 0; k < kKeysEach; ++k) {
        const std::string key = "p" + std::to_string(p) + "k" + std::to_string(k);
        const auto written = model::write_setting(fake.app, key, k);
        const std::string line =
            key + " " + std::to_string(k) + " " + (written.ok() ? std::string("ok") : written.error()) + "\n";
        if (line.size() > PIPE_BUF || ::write(reports[1], line.data(), line.size()) != ssize_t(line.size())) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  ::close(reports[1]);
  gate.open();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reports[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(reports[0]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<std::string, Outcome> outcomes;
  std::istringstream lines(text);
  for (std::string key, outcome; lines >> key;) {
    Outcome& reported = outcomes[key];
    lines >> reported.value;
    lines.ignore(1);
    std::getline(lines, outcome);
    if (outcome != "ok") reported.error = outcome;
  }
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kProcesses * kKeysEach)) << text;
  expect_file_holds_the_successes(model::read_settings(fake.app), outcomes);
}

// While another process holds the lock file, a write gives up after a short
// wait with its text and changes nothing, and reads go on.
TEST_F(Settings, WriteGivesUpWhileAnotherProcessHoldsTheLockAndReadsGoOn) {
  store(R"({"language": "fr"})");
  LockHolder holder(file());
  ASSERT_TRUE(holder.holding());

  const auto written = model::write_setting(fake.app, "language", "de");
  EXPECT_EQ(model::read_language(fake.app), "fr");
  // The holder lets go only after a minute: the write came back well before.
  EXPECT_TRUE(holder.release());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), model::SETTINGS_BUSY_TEXT);
  EXPECT_EQ(read_file(file()), R"({"language": "fr"})");

  // Once the holder is gone, writing works again.
  ASSERT_TRUE(model::write_setting(fake.app, "language", "de").ok());
  EXPECT_EQ(model::read_language(fake.app), "de");
}

// While a write waits for another process's lock, the writes queued behind
// it in this process fail at once, before that write's wait is over; reads
// are not held up.
TEST_F(Settings, WritesBehindOneWaitingForAnotherProcessFailAtOnce) {
  store(R"({"activeModel": "tiny"})");
  LockHolder holder(file());
  ASSERT_TRUE(holder.holding());
  const int opens = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  ASSERT_GE(inotify_add_watch(opens, (file().parent_path() / ".settings.json.lock").c_str(), IN_OPEN), 0);

  // The later writers are ready before the first one starts.
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::vector<std::future<util::Result<void>>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(std::async(std::launch::async, [&, i] {
      started.wait();
      return model::write_setting(fake.app, "later" + std::to_string(i), i);
    }));
  }
  auto first = std::async(std::launch::async, [&] { return model::write_setting(fake.app, "first", 1); });
  // The first write has opened the lock file: it is about to wait.
  pollfd opened{opens, POLLIN, 0};
  ASSERT_EQ(poll(&opened, 1, 60'000), 1);
  ::close(opens);
  go.set_value();

  for (auto& write : later) {
    const auto written = write.get();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), model::SETTINGS_BUSY_TEXT);
  }
  EXPECT_EQ(model::read_active_model(fake.app), "tiny");
  const bool first_still_waits = first.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  EXPECT_TRUE(first_still_waits) << "the later writes came back only after the first one had given up";

  // The lock is let go within the first write's wait: it goes on and succeeds.
  EXPECT_TRUE(holder.release());
  const auto written = first.get();
  EXPECT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(model::read_settings(fake.app), (json{{"activeModel", "tiny"}, {"first", 1}}));
}

// Once a write has given up on another process's hold of the lock, later
// writes (one after another, as the main thread makes them) fail at once
// while that hold lasts, instead of waiting again; after it, writing works.
TEST_F(Settings, AfterAWriteGaveUpLaterOnesFailAtOnceWhileTheHoldLasts) {
  store(R"({"language": "fr"})");
  // A write in another process, started when the gate opens, waits one
  // whole bound for the same hold: the measure of "at once".
  Gate start;
  const pid_t measure = fork();
  ASSERT_GE(measure, 0);
  if (measure == 0) {
    start.wait_in_child(60'000);
    const auto written = model::write_setting(fake.app, "measure", 1);
    _exit(written.ok() || written.error() == model::SETTINGS_BUSY_TEXT ? 0 : 1);
  }
  LockHolder holder(file());
  ASSERT_TRUE(holder.holding());

  const auto gave_up = model::write_setting(fake.app, "w0", 0);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error(), model::SETTINGS_BUSY_TEXT);
  start.open();
  for (int i = 1; i <= 4; ++i) {
    const auto written = model::write_setting(fake.app, "w" + std::to_string(i), i);
    ASSERT_FALSE(written.ok()) << i;
    EXPECT_EQ(written.error(), model::SETTINGS_BUSY_TEXT) << i;
  }
  int status = 0;
  const pid_t measured = waitpid(measure, &status, WNOHANG);
  EXPECT_EQ(measured, 0) << "the later writes waited for the lock again";

  EXPECT_TRUE(holder.release());
  if (measured == 0) {
    ASSERT_EQ(waitpid(measure, &status, 0), measure);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto written = model::write_setting(fake.app, "after", 5);
  ASSERT_TRUE(written.ok()) << written.error();
  const json settings = model::read_settings(fake.app);
  EXPECT_EQ(settings["after"], 5);
  for (int i = 0; i <= 4; ++i) EXPECT_FALSE(settings.contains("w" + std::to_string(i))) << i;
}

// Reads take no lock; every read sees a whole file, the old one or the new.
TEST_F(Settings, ReadsDuringRewritesSeeWholeFiles) {
  const std::string filler(50'000, 'x');
  ASSERT_TRUE(model::write_setting(fake.app, "filler", filler).ok());
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 0;; ++i) {
      if (!model::write_setting(fake.app, "counter", i).ok()) _exit(1);
    }
  }
  // Reads go on until they have seen twenty rewrites.
  std::set<int> counters;
  int reads = 0, whole = 0;
  while (counters.size() < 20 && reads < 20'000) {
    const json settings = model::read_settings(fake.app);
    ++reads;
    whole += settings.value("filler", "") == filler;
    if (settings.contains("counter")) counters.insert(settings["counter"].get<int>());
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(counters.size(), 20u);
  EXPECT_EQ(whole, reads);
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
