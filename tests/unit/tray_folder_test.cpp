#include "platform/linux/tray_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_shell.h"

namespace {

namespace fs = std::filesystem;
using platform::gtk::make_tray_folder;
using platform::gtk::remove_left_tray_folders;
using platform::gtk::tray_folder_owner;
using platform::gtk::tray_folder_places;

// Sets an environment variable for one scope, or unsets it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The id of a process that has ended.
pid_t ended_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

std::string named(pid_t pid, const std::string& suffix = "Ab12Cd") {
  return "quorraveline-tray-" + std::to_string(pid) + "-" + suffix;
}

TEST(TrayFolder, GoesToTheRuntimeFolderThenTheTemporaryFolderThenTmp) {
  struct Case {
    const char* runtime;
    const char* tmpdir;
    std::vector<fs::path> places;
  };
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", {"/run/user/1000", "/var/tmp", "/tmp"}},
      {nullptr, "/no/such/folder", {"/no/such/folder", "/tmp"}},
      {"relative/run", nullptr, {"/tmp"}},
      {"", "/tmp", {"/tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime ? c.runtime : "(unset)") + " " + (c.tmpdir ? c.tmpdir : "(unset)"));
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(tray_folder_places(), c.places);
  }
}

TEST(TrayFolder, IsMadeInTheFirstPlaceThatTakesItAndNamedForThisProcess) {
  fakes::TempDir usable;
  const fs::path missing = usable.path() / "missing";
  auto made = make_tray_folder({missing, usable.path()});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->parent_path(), usable.path());
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(tray_folder_owner(made->filename().string()), getpid());

  auto none = make_tray_folder({missing, usable.path() / "also-missing"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The tray icon cannot be stored.");
}

// Only our own folders of processes that ended go; nothing else is touched.
TEST(TrayFolder, FoldersOfEndedProcessesGoAndEverythingElseStays) {
  fakes::TempDir place;
  fakes::TempDir elsewhere;
  const pid_t ended = ended_pid();
  const auto folder = [&](const std::string& name) {
    fs::create_directory(place.path() / name);
    fakes::write_file(place.path() / name / "tray-0.png", "png");
  };

  folder(named(ended));
  folder(named(ended, "Zz99zz"));
  folder(named(getpid()));                 // running
  folder(named(1));                        // running, maybe another user's
  folder("quorraveline-tray-Ab12Cd");      // no process id in the name
  folder(named(ended, "Ab12Cd7"));         // not a name we give
  folder(named(ended, "Ab-2Cd"));
  folder("other-tray-" + std::to_string(ended) + "-Ab12Cd");
  fakes::write_file(place.path() / named(ended, "File00"), "a file");
  fakes::write_file(elsewhere.path() / "keep.png", "png");
  fs::create_directory_symlink(elsewhere.path(), place.path() / named(ended, "Link00"));
  std::vector<std::string> kept = {named(getpid()),          named(1),
                                   "quorraveline-tray-Ab12Cd", named(ended, "Ab12Cd7"),
                                   named(ended, "Ab-2Cd"),     "other-tray-" + std::to_string(ended) + "-Ab12Cd",
                                   named(ended, "File00"),     named(ended, "Link00")};
  if (geteuid() == 0) {
    folder(named(ended, "Other0"));
    ASSERT_EQ(chown((place.path() / named(ended, "Other0")).c_str(), 65534, 65534), 0);
    kept.push_back(named(ended, "Other0"));
  }

  remove_left_tray_folders(place.path());

  EXPECT_FALSE(fs::exists(place.path() / named(ended)));
  EXPECT_FALSE(fs::exists(place.path() / named(ended, "Zz99zz")));
  for (const std::string& name : kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(place.path() / name))) << name;
  }
  EXPECT_EQ(fakes::read_file(elsewhere.path() / "keep.png"), "png") << "a link is not followed";
}

// Making a folder clears what ended processes left in every place first.
TEST(TrayFolder, MakingOneRemovesWhatEndedProcessesLeft) {
  fakes::TempDir first;
  fakes::TempDir second;
  const pid_t ended = ended_pid();
  fs::create_directory(first.path() / named(ended));
  fs::create_directory(second.path() / named(ended));
  auto made = make_tray_folder({first.path(), second.path()});
  ASSERT_TRUE(made);
  EXPECT_FALSE(fs::exists(first.path() / named(ended)));
  EXPECT_FALSE(fs::exists(second.path() / named(ended)));
}

}  // namespace
