/*
 * Manages the XDG autostart entry that starts the program at login. entry_path finds where the
 * .desktop file goes, from XDG_CONFIG_HOME or else HOME. entry builds the file's text, with an
 * Exec line quoted by desktop_exec. enable, disable and is_enabled write, remove or check that one
 * file. enable writes the text to a .tmp file beside the entry and renames it over the entry, so
 * the entry changes in one step. A missing entry counts as disabled, and removing a missing entry
 * is not an error.
 */
#include "platform/linux/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/os_error.h"

namespace platform::gtk {

XdgAutostart::XdgAutostart(std::string product_name, std::filesystem::path executable)
    : product_name_(std::move(product_name)), executable_(std::move(executable)) {}

util::Result<std::filesystem::path> XdgAutostart::entry_path() const {
  std::filesystem::path base;
  // XDG_CONFIG_HOME counts only when it is an absolute path; an unset, empty or relative value
  // falls through to HOME/.config.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return util::err("Could not determine the home directory.");
  }
  return base / "autostart" / (product_name_ + ".desktop");
}

std::optional<std::string> desktop_exec(const std::string& program) {
  std::string quoted;
  // plain starts false for an empty path, so an empty program is not returned bare and comes out
  // as a pair of quotes.
  bool plain = !program.empty();
  for (char c : program) {
    // A line break cannot stand inside a one-line desktop entry value, so such a path gives no
    // Exec value at all.
    if (c == '\n' || c == '\r') return std::nullopt;
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '.' || c == '_' || c == '-' || c == '+';
    if (!safe) plain = false;
  }
  // A path made only of letters, digits and / . _ - + needs no quoting: /usr/bin/app is returned
  // as it is.
  if (plain) return program;
  // Inside double quotes, ", `, $ and \ take a backslash; a % is doubled
  // for the field codes; then the whole value escapes its backslashes.
  quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Example: /a$b becomes "/a\$b" after the first pass, and this pass doubles the backslash again,
  // giving "/a\\$b".
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

util::Result<std::string> XdgAutostart::entry() const {
  std::error_code ec;
  std::filesystem::path program = executable_;
  if (program.empty()) {
    // With no executable given, the running program's path is read from the /proc/self/exe link.
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::err("The program's own path cannot be read: " + util::os_error_text(ec));
  }
  auto exec = desktop_exec(program.string());
  if (!exec) return util::err("The program's path cannot be written into an autostart entry.");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + product_name_ + "\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

util::Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return util::err(path.error());
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  // A missing file is not an error: status then reports not_found, and is_regular_file gives
  // false.
  if (ec && ec != std::errc::no_such_file_or_directory) return util::err(util::os_error_text(ec));
  return std::filesystem::is_regular_file(status);
}

util::Result<void> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return util::err(path.error());
  auto text = entry();
  if (!text) return util::err(text.error());
  std::error_code ec;
  // The autostart folder may not exist yet; create_directories also succeeds when it already
  // exists.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return util::err(util::os_error_text(ec));
  // Written beside the entry and renamed over it: never half an entry.
  const std::string temp = path->string() + ".tmp";
  // O_TRUNC overwrites a .tmp file left behind by an earlier failed attempt.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return util::err(util::os_error_text(errno));
  const char* rest = text->data();
  size_t left = text->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, rest, left);
    // A write interrupted by a signal is retried, and a short write continues from the first byte
    // not yet written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink, which may change it, and the partial .tmp file is
      // removed.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return util::err(util::os_error_text(error));
    }
    rest += n;
    left -= static_cast<size_t>(n);
  }
  // close is checked before rename, so a temporary file that could not be closed never replaces
  // the entry.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path->c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return util::err(util::os_error_text(error));
  }
  return {};
}

util::Result<void> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return util::err(path.error());
  // An entry that is already gone (ENOENT) counts as disabled, so disable may be called
  // repeatedly.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return util::err(util::os_error_text(errno));
  return {};
}

}  // namespace platform::gtk
