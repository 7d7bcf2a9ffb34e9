#include "model/settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "util/fd_io.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace model {
namespace {

using nlohmann::json;

using Clock = std::chrono::steady_clock;

// The name a writer gives its new copy of `path` before moving it into place:
// ".<name>.<pid>.<n>.tmp" beside it.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1)) + ".tmp");
}

// Writes the text to a new file beside `path`, flushes it to disk and moves
// it over `path`. The new file gets `mode` when one is given (else 0666 less
// the creation mask). On failure the old file stays and the new one is
// removed.
util::Result<void> replace_file(const std::filesystem::path& path, const std::string& text,
                                std::optional<mode_t> mode) {
  const std::filesystem::path temp = temp_path_for(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::err(util::os_error_text(errno));

  // Best effort: where modes cannot be set they mean nothing anyway.
  if (mode) (void)::fchmod(fd, *mode);
  util::Result<void> written = util::write_all(fd, text.data(), text.size());
  if (written.ok() && ::fsync(fd) != 0) written = util::err(util::os_error_text(errno));
  if (::close(fd) != 0 && written.ok()) written = util::err(util::os_error_text(errno));
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) written = util::err(util::os_error_text(errno));
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }

  // Make the rename itself durable.
  util::sync_parent_dir(path);
  return {};
}

// The process id in the name of a writer's copy of `path` (as temp_path_for
// names it); none for any other name.
std::optional<pid_t> temp_file_writer(std::string_view name, const std::filesystem::path& path) {
  const std::string prefix = "." + path.filename().string() + ".";
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dot = middle.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto is_number = [](std::string_view digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid_text = middle.substr(0, dot);
  if (!is_number(pid_text) || !is_number(middle.substr(dot + 1))) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Removes the copies of `path` that writers which no longer run left behind
// when they were killed mid-write. Best effort.
void remove_stale_temp_files(const std::filesystem::path& path) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<pid_t> writer = temp_file_writer(name, path);
    if (writer && ::kill(*writer, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// Deepest nesting of arrays and objects a settings file may have. The JSON
// library reads, copies and writes nested values recursively, so a file
// nested many thousands deep would overflow the stack; ours is two deep.
constexpr int MAX_DEPTH = 512;

bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Whether the value nests arrays and objects deeper than `limit`; walks
// without recursion, so any depth is safe to ask about.
bool value_too_deep(const json& value, int limit) {
  std::vector<std::pair<const json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// The bytes as a settings value; none when they are not UTF-8 JSON within
// the depth bound.
std::optional<json> try_parse(std::string_view bytes) {
  if (!util::is_valid_utf8(bytes) || nested_too_deep(bytes)) return std::nullopt;
  json parsed = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// What reading the settings file found: nothing there, its bytes, or the
// error that kept them from being read.
struct FileContent {
  enum class State { Missing, Read, Failed };
  State state = State::Missing;
  std::string bytes;
  int error = 0;
};

// Reads a regular file whole. Anything else (a folder, a named pipe, a
// device) is not opened for reading: the non-blocking open cannot hang on a
// pipe, and the type is checked on the opened descriptor, so nothing swapped
// in between can slip through.
FileContent read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {FileContent::State::Failed, {}, errno};
  }
  FileContent content{FileContent::State::Read, {}, 0};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    content = {FileContent::State::Failed, {}, errno};
  } else if (!S_ISREG(info.st_mode)) {
    content = {FileContent::State::Failed, {}, S_ISDIR(info.st_mode) ? EISDIR : EINVAL};
  } else {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        content = {FileContent::State::Failed, {}, errno};
        break;
      }
      if (n == 0) break;
      content.bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return content;
}

// Tells when some process closes a file. Best effort: without inotify, a
// wait is only a pause and no close is ever seen.
class ClosesOf {
 public:
  ClosesOf() = default;
  ClosesOf(ClosesOf&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ClosesOf& operator=(ClosesOf&&) = delete;
  ~ClosesOf() {
    if (fd_ >= 0) ::close(fd_);
  }

  void watch(const std::filesystem::path& file) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_CLOSE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Whether the file was closed since the last call; waits `longest` at
  // most for that.
  bool closed_within(std::chrono::milliseconds longest) {
    pollfd closed{fd_, POLLIN, 0};
    (void)::poll(&closed, fd_ >= 0 ? 1 : 0, static_cast<int>(longest.count()));
    bool seen = false;
    char events[1024];
    while (fd_ >= 0 && ::read(fd_, events, sizeof events) > 0) seen = true;
    return seen;
  }

 private:
  int fd_ = -1;
};

// The lock file of a settings file, open. Its advisory lock, once taken, is
// held until the object is gone: closing the descriptor lets go of it.
class LockFile {
 public:
  static util::Result<LockFile> open(std::filesystem::path path) {
    LockFile file(std::move(path));
    file.fd_ = ::open(file.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (file.fd_ < 0) return util::err(util::os_error_text(errno));
    return file;
  }
  LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&&) = delete;
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::filesystem::path& path() const { return path_; }

  // Whether the path still names the file this object has open.
  bool still_at_its_path() const {
    struct stat open_file {}, named {};
    return ::fstat(fd_, &open_file) == 0 && ::stat(path_.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
  }

  // Takes the lock unless another process holds it: true when taken.
  util::Result<bool> try_take() {
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return util::err(util::os_error_text(errno));
    }
  }

 private:
  explicit LockFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// A lock file that a writer waits on, with the watch on its closes.
struct LockWait {
  LockFile file;
  ClosesOf closes;
};

// The writers of this process, served one at a time in the order they came;
// the lock file orders them against other processes. A writer that is not
// served by its deadline leaves the line, and so does every writer in it
// while the one being served waits for another process: that wait is for
// one writer to make, not for each of them in turn.
class WriterLine {
 public:
  bool enter(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    turn_.wait_until(lock, deadline, [&] { return waiting_.front() == ticket || served_waits_; });
    if (waiting_.front() == ticket) return true;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    return false;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      waiting_.pop_front();
      served_waits_ = false;
    }
    turn_.notify_all();
  }
  // Whether the writer being served waits for another process.
  void served_waits(bool waits) {
    {
      std::lock_guard lock(mutex_);
      served_waits_ = waits;
    }
    if (waits) turn_.notify_all();
  }

  // The wait of the last writer that gave up on another process's hold of
  // the lock. Until some process closes the lock file, that hold is most
  // likely still on, and the next writer does not wait for it a second
  // time. Only the writer being served uses it.
  std::optional<LockWait>& given_up() { return given_up_; }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool served_waits_ = false;
  std::optional<LockWait> given_up_;
};

// Never freed: detached threads may write settings while the process exits.
WriterLine& writers() {
  static WriterLine* const line = new WriterLine;
  return *line;
}

// Takes the lock on the settings' lock file for the writer being served,
// waiting for another process's writer until `deadline` at most. flock has
// no timed wait, so the lock is asked for without waiting, and asked for
// again whenever a process closes the lock file (a writer lets go of the
// lock by closing it), or after a few milliseconds where that cannot be
// watched. After a writer gave up, the next ones ask once and give up at
// once, until the lock file has been closed.
util::Result<LockFile> take_lock(const std::filesystem::path& settings, Clock::time_point deadline) {
  WriterLine& line = writers();
  const std::filesystem::path lock_path = settings.parent_path() / ("." + settings.filename().string() + ".lock");
  std::optional<LockWait> wait = std::exchange(line.given_up(), std::nullopt);
  if (wait && (wait->file.path() != lock_path || !wait->file.still_at_its_path() ||
               wait->closes.closed_within(std::chrono::milliseconds(0)))) {
    wait.reset();
  }
  if (wait) {
    auto taken = wait->file.try_take();
    if (!taken) return util::err(taken.error());
    if (*taken) return std::move(wait->file);
    line.given_up().emplace(std::move(*wait));
    return util::err(SETTINGS_BUSY_TEXT);
  }
  auto opened = LockFile::open(lock_path);
  if (!opened) return util::err(opened.error());
  wait.emplace(LockWait{std::move(*opened), {}});

  struct Announced {
    bool waits = false;
    ~Announced() {
      if (waits) writers().served_waits(false);
    }
  } announced;
  for (bool watched = false;;) {
    auto taken = wait->file.try_take();
    if (!taken) return util::err(taken.error());
    if (*taken) return std::move(wait->file);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      // The next writer's one attempt finds a release that came before the watch.
      if (!watched) wait->closes.watch(wait->file.path());
      line.given_up().emplace(std::move(*wait));
      return util::err(SETTINGS_BUSY_TEXT);
    }
    if (!watched) {
      // Watched from before the next attempt, so that no release is missed.
      watched = true;
      wait->closes.watch(wait->file.path());
      continue;
    }
    if (!announced.waits) {
      announced.waits = true;
      line.served_waits(true);
    }
    constexpr auto kRetry = std::chrono::milliseconds(5);
    (void)wait->closes.closed_within(
        std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, kRetry)));
  }
}

// The permission bits a rewrite of the existing file `target` keeps, none
// when there is no such file. Replacing a file needs only the folder's
// permission, so this fails as rewriting it in place would when this process
// may not write the file itself: a read-only settings file stays as it is.
util::Result<std::optional<mode_t>> mode_to_keep(const std::filesystem::path& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return util::err(util::os_error_text(errno));
  }
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!known) return std::optional<mode_t>();
  return std::optional<mode_t>(info.st_mode & 07777);
}

// The file a write of `path` must replace: the final target when `path` is
// a symbolic link (so the link stays), else `path` itself.
util::Result<std::filesystem::path> link_target(std::filesystem::path path) {
  constexpr int MAX_LINKS = 40;
  for (int hops = 0; hops < MAX_LINKS; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return util::err(util::os_error_text(ec));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return util::err(util::os_error_text(ELOOP));
}

}  // namespace

util::Result<std::filesystem::path> settings_path(const platform::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return util::err(dir.error());
  return *dir / "settings.json";
}

json parse_settings(std::string_view bytes) { return try_parse(bytes).value_or(json::object()); }

json read_settings(const platform::AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return json::object();
  const FileContent content = read_regular_file(*path);
  if (content.state != FileContent::State::Read) return json::object();
  return parse_settings(content.bytes);
}

std::string serialize_settings(const json& settings) { return settings.dump(2); }

util::Result<void> write_setting(const platform::AppHandle& app, const std::string& key, json value) {
  // The file holds the value inside the settings object, one level down.
  if (value_too_deep(value, MAX_DEPTH - 1)) return util::err("The value is nested too deeply to be saved.");

  // One deadline for the wait behind this process's other writers and the
  // wait for the lock file: a caller on the main thread answers no page
  // while it waits.
  const Clock::time_point deadline = Clock::now() + SETTINGS_LOCK_WAIT;
  if (!writers().enter(deadline)) return util::err(SETTINGS_BUSY_TEXT);
  const struct Served {
    ~Served() { writers().leave(); }
  } served;

  auto path = settings_path(app);
  if (!path) return util::err(path.error());

  if (path->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return util::err(util::os_error_text(ec));
  }

  auto file_lock = take_lock(*path, deadline);
  if (!file_lock) return util::err(file_lock.error());

  // A file that is there but cannot be read would lose every other key.
  const FileContent current = read_regular_file(*path);
  if (current.state == FileContent::State::Failed) return util::err(util::os_error_text(current.error));

  json settings = json::object();
  bool keep_as_bad = false;
  if (current.state == FileContent::State::Read) {
    std::optional<json> parsed = try_parse(current.bytes);
    if (parsed && parsed->is_object()) {
      settings = std::move(*parsed);
    } else {
      keep_as_bad = !current.bytes.empty();
    }
  }
  settings[key] = std::move(value);

  std::string text;
  try {
    text = serialize_settings(settings);
  } catch (const json::exception& e) {
    return util::err(e.what());
  }

  auto target = link_target(*path);
  if (!target) return util::err(target.error());
  auto mode = mode_to_keep(*target);
  if (!mode) return util::err(mode.error());

  // An invalid file keeps its bytes beside it before it is replaced.
  const std::filesystem::path bad = path->string() + ".bad";
  remove_stale_temp_files(bad);
  remove_stale_temp_files(*target);
  if (keep_as_bad) {
    if (auto kept = replace_file(bad, current.bytes, *mode); !kept) return kept;
    app_log(app, "model: invalid settings.json kept as settings.json.bad");
  }
  return replace_file(*target, text, *mode);
}

std::string read_active_model(const platform::AppHandle& app) {
  const json settings = read_settings(app);
  if (settings.is_object()) {
    auto it = settings.find("activeModel");
    if (it != settings.end() && it->is_string()) return it->get<std::string>();
  }
  return "base.en";
}

std::optional<std::string> read_input_device(const platform::AppHandle& app) {
  const json settings = read_settings(app);
  if (settings.is_object()) {
    auto it = settings.find("inputDevice");
    if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_language(const platform::AppHandle& app) {
  const json settings = read_settings(app);
  if (settings.is_object()) {
    auto it = settings.find("language");
    if (it != settings.end() && it->is_string()) {
      const auto& language = it->get_ref<const std::string&>();
      if (!language.empty() && language != "auto") return language;
    }
  }
  return std::nullopt;
}

}  // namespace model
