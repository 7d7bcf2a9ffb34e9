// The private folder that holds the tray icon's file while the application
// runs (the indicator takes its icon by path). It is named for the process
// that made it, "quorraveline-tray-<process id>-XXXXXX", so that a later start
// can tell the folders of processes that ended without removing theirs (a
// kill, a crash) from those of processes that still run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform::gtk {

// Where the folder may go, in order: the user's runtime folder
// ($XDG_RUNTIME_DIR, when it names an absolute path), the temporary folder
// ($TMPDIR, likewise), then /tmp. Each at most once.
std::vector<std::filesystem::path> tray_folder_places();

// Writes one file of the tray folder, failing with the system's reason.
using TrayFileWriter = std::function<util::Result<void>(const std::filesystem::path& file)>;

// Makes a fresh folder in the first of `places` where one can be made and
// `write` can store `file_name` in it; a folder whose write fails (a full
// filesystem) is removed again and the next place is tried. Before that, the
// folders left in those places by processes that no longer run are removed.
// Fails with "The tray icon cannot be stored: " and, place by place, why.
util::Result<std::filesystem::path> make_tray_folder(const std::vector<std::filesystem::path>& places,
                                                     const std::string& file_name, const TrayFileWriter& write);

// Removes from `place` every folder named for the tray of a process that no
// longer runs, when it is a real folder (not a link) of this user. Files of
// other names, of other users, and of running processes stay.
void remove_left_tray_folders(const std::filesystem::path& place);

// The process id in a tray folder's name; 0 when the name is not one of ours.
pid_t tray_folder_owner(const std::string& name);

}  // namespace platform::gtk
