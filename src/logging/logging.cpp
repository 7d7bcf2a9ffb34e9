#include "logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace logging {

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::string format_line(std::uint64_t millis, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 24);
  line += '[';
  line += std::to_string(millis);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void write(const std::optional<std::filesystem::path>& dir, std::string_view message) {
  write_at(dir, message, std::chrono::system_clock::now());
}

void write_at(const std::optional<std::filesystem::path>& dir, std::string_view message,
              std::chrono::system_clock::time_point at) {
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);

  const std::string path = (*dir / "log.txt").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;

  // The whole line goes out in one write, so lines from different threads
  // and processes never mix.
  const std::string line = format_line(millis_since_epoch(at), message);
  const char* rest = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, rest, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace logging

void app_log(const platform::AppHandle& app, std::string_view message) {
  auto dir = app.app_data_dir();
  logging::write(dir.ok() ? std::optional<std::filesystem::path>(*dir) : std::nullopt, message);
}
