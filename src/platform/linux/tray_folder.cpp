/*
 * Makes the tray icon's private folder and clears away folders left by processes that ended. A
 * folder's name is the prefix, the process id, a dash and mkdtemp's six-character suffix.
 * tray_folder_owner reads the id back from such a name, and remove_left_tray_folders uses that id
 * to pick folders to delete. make_tray_folder sweeps every place first, then tries each place in
 * order.
 */
#include "platform/linux/tray_folder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace platform::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "quorraveline-tray-";
// What mkdtemp puts in place of XXXXXX.
constexpr std::size_t kSuffixLength = 6;

bool is_suffix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The process does not run: no process has that id (a process of another
// user answers EPERM and counts as running).
bool process_gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

}  // namespace

std::vector<fs::path> tray_folder_places() {
  std::vector<fs::path> places;
  // Only absolute paths count, each once: with TMPDIR=/tmp and no runtime folder, the list is just
  // /tmp.
  const auto add = [&](const char* folder) {
    if (folder == nullptr || folder[0] != '/') return;
    const fs::path place(folder);
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  };
  add(std::getenv("XDG_RUNTIME_DIR"));
  add(std::getenv("TMPDIR"));
  add("/tmp");
  return places;
}

pid_t tray_folder_owner(const std::string& name) {
  if (!name.starts_with(kPrefix)) return 0;
  const std::string_view rest = std::string_view(name).substr(kPrefix.size());
  const std::size_t dash = rest.find('-');
  // The id must be one to nine digits and the suffix six letters or digits: the prefix followed by
  // "1234-aB3xYz" gives 1234, while a name with no dash or ten digits gives 0.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  const std::string_view digits = rest.substr(0, dash);
  const std::string_view suffix = rest.substr(dash + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  if (suffix.size() != kSuffixLength || !std::all_of(suffix.begin(), suffix.end(), is_suffix_char)) return 0;
  return static_cast<pid_t>(std::atol(std::string(digits).c_str()));
}

void remove_left_tray_folders(const fs::path& place) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(place, error)) {
    const pid_t owner = tray_folder_owner(entry.path().filename().string());
    // A folder stays when its owner still runs, or when the owner answers EPERM as another user's
    // process; only an id that no process has is removed.
    if (owner <= 0 || !process_gone(owner)) continue;
    struct stat facts {};
    // lstat is used, so a link that is named like a tray folder is not followed, and a folder of
    // another user stays.
    if (lstat(entry.path().c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) || facts.st_uid != geteuid()) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

util::Result<fs::path> make_tray_folder(const std::vector<fs::path>& places, const std::string& file_name,
                                        const TrayFileWriter& write) {
  for (const fs::path& place : places) remove_left_tray_folders(place);
  const std::string name = std::string(kPrefix) + std::to_string(getpid()) + "-XXXXXX";
  std::string why;
  for (const fs::path& place : places) {
    // Reasons are joined place by place, as in "/run/user/1000: Permission denied; /tmp: No space
    // left on device".
    if (!why.empty()) why += "; ";
    std::string pattern = (place / name).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      const int failure = errno;
      why += place.string() + ": " + std::strerror(failure);
      continue;
    }
    const fs::path folder(pattern);
    auto written = write(folder / file_name);
    if (written) return folder;
    why += place.string() + ": " + written.error();
    std::error_code ignored;
    // A folder whose write failed is removed, so nothing is left behind when the next place is
    // tried.
    fs::remove_all(folder, ignored);
  }
  return util::err("The tray icon cannot be stored: " + (why.empty() ? std::string("no place for it") : why));
}

}  // namespace platform::gtk
