/*
 * Finds the per-user data directory. An absolute XDG_DATA_HOME is used as it is. Otherwise the
 * home directory, taken from HOME or, when HOME is unset or empty, from the password database,
 * gets .local/share appended.
 */
#include "platform/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

std::filesystem::path home_from_passwd() {
  // sysconf gives -1 when it knows no limit, so 16384 bytes are used instead. A failed lookup, a
  // missing entry or a null directory all give an empty path.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

}  // namespace

util::Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  // A relative value such as "data" is ignored and falls through to the home directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    std::filesystem::path home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
      home = env;
    } else {
      home = home_from_passwd();
    }
    if (home.empty()) return util::err("Could not determine the home directory.");
    base = home / ".local" / "share";
  }
  return base / std::string(identifier);
}

}  // namespace platform
