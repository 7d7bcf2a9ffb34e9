/*
 * POSIX helpers for durable writes: a loop that writes every byte, and an fsync of a file's
 * directory.
 */
#include "util/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

namespace util {

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    // A write that reports zero bytes would loop forever, so it becomes an I/O error.
    if (n == 0) return err(os_error_text(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

void sync_parent_dir(const std::filesystem::path& path) {
  // A bare name such as "out.tmp" has no parent, so the current directory is synced.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace util
