#include "logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/utf8.h"

namespace logging {

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

namespace {

// The escape `prefix` (\x or \u), then `value` in `digits` hexadecimal digits.
void append_escape(std::string& out, std::string_view prefix, unsigned value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The code point of a valid UTF-8 `sequence` when the log writes it as an
// escape, otherwise 0: the C1 controls (U+0080…U+009F); the line and
// paragraph separators (U+2028, U+2029), which break a line in some viewers;
// and the bidirectional embeddings and overrides (U+202A…U+202E) and
// isolates (U+2066…U+2069), which make a viewer show the rest of the line,
// or the lines after it, in another order.
unsigned escaped_code_point(std::string_view sequence) {
  const auto first = static_cast<unsigned char>(sequence[0]);
  const auto second = static_cast<unsigned char>(sequence[1]);
  if (first == 0xC2) return second < 0xA0 ? second : 0;
  if (first != 0xE2) return 0;
  const auto third = static_cast<unsigned char>(sequence[2]);
  const bool escaped = (second == 0x80 && third >= 0xA8 && third <= 0xAE) ||  // U+2028…U+202E
                       (second == 0x81 && third >= 0xA6 && third <= 0xA9);    // U+2066…U+2069
  return escaped ? 0x2000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu) : 0;
}

// Appends the message so that it stays on one line of its own, shown in the
// order it was written: control characters, the characters above and bytes
// that are not UTF-8 are written as escapes (\n, \r, \t, \xNN, \uNNNN); all
// other text, UTF-8 included, as it is. A device name or an error text
// holding a line break would otherwise write lines that look like the
// application's.
void append_escaped(std::string& out, std::string_view message) {
  for (std::size_t i = 0; i < message.size();) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        append_escape(out, "\\x", c, 2);
      }
      ++i;
      continue;
    }
    const std::size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string_view sequence = message.substr(i, length);
    if (sequence.size() != length || !util::is_valid_utf8(sequence)) {
      append_escape(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (const unsigned code_point = escaped_code_point(sequence); code_point != 0) {
      append_escape(out, "\\u", code_point, 4);
    } else {
      out += sequence;
    }
    i += length;
  }
}

}  // namespace

std::string format_line(std::uint64_t millis, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 24);
  line += '[';
  line += std::to_string(millis);
  line += "] ";
  append_escaped(line, message);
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
