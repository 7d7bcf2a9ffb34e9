/*
 * Checks the Linux tray-icon folder helpers: the order of parent places, making a per-process
 * folder in the first place that takes the icon, and sweeping folders left by processes that have
 * ended. Folder names hold the owning process id and a suffix, and tray_folder_owner reads the id
 * back. make_tray_folder takes a list of places, an icon file name and a writer callback. Before
 * making anything, it removes ended processes' folders in every place. A full filesystem, mounted
 * in a private mount namespace, stands for a place that accepts the folder but not the icon.
 */
#include "platform/linux/tray_folder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
using fakes::ScopedEnv;

// The id of a process that has ended.
pid_t ended_pid() {
  // The child is reaped with waitpid before its id is returned, so it is gone rather than a zombie
  // that still counts as an existing process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Builds a name in the form the code gives its folders: prefix, process id, a dash, then a suffix;
// the default suffix is one of the accepted shape.
std::string named(pid_t pid, const std::string& suffix = "Ab12Cd") {
  return "quorraveline-tray-" + std::to_string(pid) + "-" + suffix;
}

TEST(TrayFolder, GoesToTheRuntimeFolderThenTheTemporaryFolderThenTmp) {
  struct Case {
    const char* runtime;
    const char* tmpdir;
    std::vector<fs::path> places;
  };
  // XDG_RUNTIME_DIR is used only when it is absolute and non-empty. TMPDIR is kept even when it
  // does not exist. /tmp ends every list and is not repeated when TMPDIR is already /tmp.
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", {"/run/user/1000", "/var/tmp", "/tmp"}},
      {nullptr, "/no/such/folder", {"/no/such/folder", "/tmp"}},
      {"relative/run", nullptr, {"/tmp"}},
      {"", "/tmp", {"/tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime ? c.runtime : "(unset)") + " " + (c.tmpdir ? c.tmpdir : "(unset)"));
    // A null value stands for an unset variable, as the trace text above shows.
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(tray_folder_places(), c.places);
  }
}

// Writes a small file as the shell writes the icon, failing with the
// system's reason.
util::Result<void> write_icon(const fs::path& file) {
  // Each failure returns strerror of the errno current at that step; the write's errno is saved
  // before fclose can change it.
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return util::err(std::strerror(errno));
  const std::string bytes(1094, 'p');
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  const int write_error = errno;
  // A failed fclose reports its own errno only when the write itself succeeded; otherwise the
  // saved write error is reported.
  if (std::fclose(out) != 0 || !written) return util::err(std::strerror(written ? errno : write_error));
  return {};
}

// The first place is missing, so the folder lands in the second; the owner parsed from the
// folder's name must be this process.
TEST(TrayFolder, IsMadeInTheFirstPlaceThatTakesItAndNamedForThisProcess) {
  fakes::TempDir usable;
  const fs::path missing = usable.path() / "missing";
  auto made = make_tray_folder({missing, usable.path()}, "tray-0.png", write_icon);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->parent_path(), usable.path());
  EXPECT_EQ(fs::file_size(*made / "tray-0.png"), 1094u);
  EXPECT_EQ(tray_folder_owner(made->filename().string()), getpid());

  // When no place works, the error is a fixed lead-in followed by each place's path and system
  // reason, joined with "; ".
  auto none = make_tray_folder({missing, usable.path() / "also-missing"}, "tray-0.png", write_icon);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The tray icon cannot be stored: " + missing.string() + ": No such file or directory; " +
                              (usable.path() / "also-missing").string() + ": No such file or directory");
}

// A small filesystem that is full, mounted at `at` in a mount namespace of
// this process's own while it lives; `mounted` is false where mounting is not
// allowed, and `why` then says why.
struct FullFilesystem {
  // unshare of the mount namespace needs privilege. Remounting / as recursively private keeps the
  // tmpfs mount from propagating outside this namespace.
  explicit FullFilesystem(const fs::path& at) : path(at) {
    fs::create_directory(at);
    // A failure at any of the three steps stores errno's text in why and leaves mounted false, so
    // the test skips instead of failing.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qv-full", at.c_str(), "tmpfs", 0, "size=16k") != 0) {
      why = std::strerror(errno);
      return;
    }
    mounted = true;
    // Writes and flushes 4096-byte blocks into the 16k tmpfs until one fails. After that, file
    // writes fail with no space left, while making a directory can still succeed.
    FILE* fill = std::fopen((at / "fill").c_str(), "wb");
    const std::string block(4096, 'f');
    while (fill != nullptr && std::fwrite(block.data(), 1, block.size(), fill) == block.size() &&
           std::fflush(fill) == 0) {
    }
    if (fill != nullptr) std::fclose(fill);
  }
  // MNT_DETACH unmounts lazily, so teardown does not fail if something is still open under the
  // mount.
  ~FullFilesystem() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  fs::path path;
  bool mounted = false;
  std::string why;
};

// A place where the folder can be made but the icon cannot be written (a
// full runtime folder) is left as it was, for the next place; when no place
// takes the icon, the error says why for each.
TEST(TrayFolder, AFullPlaceIsLeftAsItWasForTheNext) {
  fakes::TempDir work;
  const FullFilesystem filesystem(work.path() / "full");
  if (!filesystem.mounted) GTEST_SKIP() << "no small filesystem can be mounted here: " << filesystem.why;
  const fs::path& full = filesystem.path;
  // Lists the names at the top of the full mount, to show what make_tray_folder left there.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(full)) names.push_back(entry.path().filename().string());
    return names;
  };
  // Confirms the premise first: a folder can be created there, but an icon cannot be written into
  // it.
  ASSERT_TRUE(fs::create_directory(full / "probe")) << "a folder can be made there";
  ASSERT_FALSE(write_icon(full / "probe" / "icon")) << "but it is full";
  fs::remove_all(full / "probe");

  // The full place is tried first and its half-made folder must be removed after the icon write
  // fails; the second place is then used.
  auto made = make_tray_folder({full, work.path()}, "tray-0.png", write_icon);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->parent_path(), work.path());
  EXPECT_EQ(fs::file_size(*made / "tray-0.png"), 1094u);
  EXPECT_EQ(entries(), std::vector<std::string>{"fill"}) << "the half-made folder is gone";

  const fs::path missing = work.path() / "missing";
  // Both places fail, each with its own reason. The full mount still holds only the fill file
  // afterwards.
  auto none = make_tray_folder({full, missing}, "tray-0.png", write_icon);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The tray icon cannot be stored: " + full.string() + ": No space left on device; " +
                              missing.string() + ": No such file or directory");
  EXPECT_EQ(entries(), std::vector<std::string>{"fill"});
}

// Only our own folders of processes that ended go; nothing else is touched.
TEST(TrayFolder, FoldersOfEndedProcessesGoAndEverythingElseStays) {
  fakes::TempDir place;
  fakes::TempDir elsewhere;
  const pid_t ended = ended_pid();
  // Makes a folder under place holding a small icon file, as a real tray folder would.
  const auto folder = [&](const std::string& name) {
    fs::create_directory(place.path() / name);
    fakes::write_file(place.path() / name / "tray-0.png", "png");
  };

  // Only these two folders qualify for removal: their owner process has ended and their suffixes
  // have the accepted shape.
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
  // These must survive. They are folders of running processes, names with no id, names with a
  // seven-character suffix or a dash in the suffix, another prefix, and a plain file and a symlink
  // that otherwise have valid names.
  std::vector<std::string> kept = {named(getpid()),          named(1),
                                   "quorraveline-tray-Ab12Cd", named(ended, "Ab12Cd7"),
                                   named(ended, "Ab-2Cd"),     "other-tray-" + std::to_string(ended) + "-Ab12Cd",
                                   named(ended, "File00"),     named(ended, "Link00")};
  // Only root can chown, so only then is a folder owned by another user added; it must be left
  // alone too.
  if (geteuid() == 0) {
    folder(named(ended, "Other0"));
    ASSERT_EQ(chown((place.path() / named(ended, "Other0")).c_str(), 65534, 65534), 0);
    kept.push_back(named(ended, "Other0"));
  }

  remove_left_tray_folders(place.path());

  EXPECT_FALSE(fs::exists(place.path() / named(ended)));
  EXPECT_FALSE(fs::exists(place.path() / named(ended, "Zz99zz")));
  for (const std::string& name : kept) {
    // symlink_status checks the kept link itself without following it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(place.path() / name))) << name;
  }
  // The file behind the symlink is intact, so removal did not descend through the link.
  EXPECT_EQ(fakes::read_file(elsewhere.path() / "keep.png"), "png") << "a link is not followed";
}

// Making a folder clears what ended processes left in every place first.
TEST(TrayFolder, MakingOneRemovesWhatEndedProcessesLeft) {
  fakes::TempDir first;
  fakes::TempDir second;
  const pid_t ended = ended_pid();
  fs::create_directory(first.path() / named(ended));
  fs::create_directory(second.path() / named(ended));
  // Both places hold a stale folder and the new folder is made in the first. The second place's
  // stale folder also goes, so the sweep covers every place, not just the one used.
  auto made = make_tray_folder({first.path(), second.path()}, "tray-0.png", write_icon);
  ASSERT_TRUE(made);
  EXPECT_FALSE(fs::exists(first.path() / named(ended)));
  EXPECT_FALSE(fs::exists(second.path() / named(ended)));
}

}  // namespace
