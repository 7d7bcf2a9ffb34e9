// Launch at login on a Linux desktop: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<product>.desktop, by default under
// ~/.config) that starts the executable with no arguments.
#pragma once

#include <filesystem>
#include <string>

#include "platform/shell.h"

namespace platform::gtk {

class XdgAutostart : public LaunchAtLogin {
 public:
  // `executable` defaults to the running program.
  explicit XdgAutostart(std::string product_name, std::filesystem::path executable = {});

  util::Result<bool> is_enabled() override;
  util::Result<void> enable() override;
  util::Result<void> disable() override;

  // Where the entry lives; an error when there is no home directory.
  util::Result<std::filesystem::path> entry_path() const;
  // The entry's text.
  util::Result<std::string> entry() const;

 private:
  std::string product_name_;
  std::filesystem::path executable_;
};

// The Exec value for running `program` with no arguments, quoted as the
// desktop entry format requires; none for a path that cannot be written
// there (a line break).
std::optional<std::string> desktop_exec(const std::string& program);

}  // namespace platform::gtk
