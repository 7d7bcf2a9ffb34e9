#pragma once

#include <cstddef>
#include <filesystem>

#include "util/result.h"

namespace util {

// Writes all `size` bytes to the file descriptor, retrying short writes and
// interrupted calls; the error is the operating system's text.
Result<void> write_all(int fd, const char* data, std::size_t size);

// Flushes the directory holding `path` to disk, so that a rename into it
// survives a crash. Best effort: failures are ignored.
void sync_parent_dir(const std::filesystem::path& path);

}  // namespace util
