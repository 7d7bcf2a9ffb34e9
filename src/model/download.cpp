#include "model/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "model/catalog.h"
#include "util/fd_io.h"
#include "util/os_error.h"
#include "whisper_engine/model_file.h"

namespace model {
namespace {

constexpr const char* kProgressEvent = "model-download-progress";
constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallBytesPerSecond = 1024;
// Larger reads than libcurl's 16 KB default: fewer calls, fewer events.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr std::uint64_t kWritebackBytes = 8u << 20;
constexpr std::uint64_t kMiB = 1u << 20;

void send_progress(const platform::AppHandle& app, const std::string& id, std::uint8_t pct) {
  try {
    platform::Payload payload;
    payload["id"] = id;
    payload["pct"] = pct;
    (void)app.emit(kProgressEvent, payload);
  } catch (...) {
    // A page that cannot be told is no reason to stop the download.
  }
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A model's partial file, claimed by one download at a time across every
// process: an advisory lock on the file itself, held while the download
// runs. Two downloads of one model would interleave their data in it.
class Claim {
 public:
  // Null when another download holds the claim; an error text when the
  // partial file cannot be opened.
  static util::Result<std::unique_ptr<Claim>> take(const std::filesystem::path& path) {
    // A holder that finishes renames or removes the file before it lets go:
    // whoever locked the old file meanwhile looks again. A few looks are
    // plenty; more mean that something else keeps replacing the file (or a
    // symbolic link there leads nowhere).
    int error = ENOENT;
    for (int look = 0; look < 32; ++look) {
      bool created = true;
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) {
        created = false;
        // Opened only to hold the lock; whatever it is (a leftover partial
        // file, a folder), opening it must not block.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
      }
      if (fd < 0) return util::err("Cannot create model file: " + util::os_error_text(errno));
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lock_error = errno;
        ::close(fd);
        if (lock_error == EWOULDBLOCK) return std::unique_ptr<Claim>();
        return util::err("Cannot create model file: " + util::os_error_text(lock_error));
      }
      struct stat held, now;
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino) {
        return std::unique_ptr<Claim>(new Claim(path, fd, created));
      }
      error = ESTALE;
      ::close(fd);
    }
    return util::err("Cannot create model file: " + util::os_error_text(error));
  }

  // Lets go of the file; removes it when this claim created it and no
  // response ever went into it, so a failed attempt leaves the folder as it
  // found it.
  ~Claim() {
    if (created_ && !used_) ::unlink(path_.c_str());
    ::close(fd_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  // A response is being written into the file: it stays.
  void use() { used_ = true; }

 private:
  Claim(std::filesystem::path path, int fd, bool created) : path_(std::move(path)), fd_(fd), created_(created) {}
  std::filesystem::path path_;
  int fd_;
  bool created_;
  bool used_ = false;
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  Transfer(const platform::AppHandle& app, const ModelInfo& model, const std::filesystem::path& partial, Claim& claim,
           CURL* curl, std::uint64_t limit_mb)
      : app(app), model(model), partial(partial), claim(claim), curl(curl), limit_mb(limit_mb) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const platform::AppHandle& app;
  const ModelInfo& model;
  const std::filesystem::path& partial;
  Claim& claim;
  CURL* curl;
  std::uint64_t limit_mb;      // the body may not grow past this many MiB
  int fd = -1;                 // the partial file, open once the final response has arrived
  std::uint64_t total = 0;     // the announced body length; 0 when none
  std::uint64_t received = 0;
  std::uint64_t flushed = 0;   // bytes handed to the disk's writeback so far
  std::string failure;         // why a callback stopped the transfer

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  bool started() const { return fd >= 0; }

  // The final response has arrived: check its status and open the partial
  // file. False (with `failure` set) stops the transfer.
  bool start_body() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      failure = "Download failed: HTTP " + std::to_string(status);
      return false;
    }
    claim.use();
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = "Cannot create model file: " + util::os_error_text(errno);
      return false;
    }
    return true;
  }

  // One chunk of the body. False (with `failure` set) stops the transfer.
  bool take_chunk(const char* data, size_t size) {
    if (!started() && !start_body()) return false;
    if (received == 0) {
      // libcurl knows the announced length once the body begins.
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }
    if (received + size > limit_mb * kMiB) {
      failure = "Download error: the server sent more than " + std::to_string(limit_mb) + " MB for a model of about " +
                std::to_string(model.size_mb) + " MB";
      return false;
    }
    received += size;
    auto written = util::write_all(fd, data, size);
    if (!written) {
      failure = written.error();
      return false;
    }
#ifdef __linux__
    if (received - flushed >= kWritebackBytes) {
      // Start writing the finished part to disk now, so that the flush at
      // the end has little left to wait for.
      ::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(received - flushed),
                        SYNC_FILE_RANGE_WRITE);
      flushed = received;
    }
#endif
    if (total > 0) send_progress(app, model.id, progress_percent(received, total));
    return true;
  }

  // Completes the partial file's writes and closes it; an error text on failure.
  util::Result<void> finish_file() {
    const int file = std::exchange(fd, -1);
    if (::fsync(file) != 0) {
      const int error = errno;
      ::close(file);
      return util::err(util::os_error_text(error));
    }
    if (::close(file) != 0) return util::err(util::os_error_text(errno));
    return {};
  }
};

bool is_end_of_headers(const char* line, size_t size) {
  return (size == 2 && line[0] == '\r' && line[1] == '\n') || (size == 1 && line[0] == '\n');
}

// Called for every header line of every response, redirects included. The
// blank line that ends the headers of a successful response marks the
// arrival of the final response: redirects and interim answers are not 2xx.
size_t on_header(char* line, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (transfer.started() || !transfer.failure.empty() || !is_end_of_headers(line, length)) return length;
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return length;  // a redirect, an interim answer or a failure
    return transfer.start_body() ? length : 0;
  } catch (const std::exception& e) {
    transfer.failure = std::string("Download error: ") + e.what();
    return 0;
  }
}

// Called for every chunk of the final response's body.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length == 0) return 0;
  try {
    return transfer.take_chunk(data, length) ? length : 0;
  } catch (const std::exception& e) {
    transfer.failure = std::string("Download error: ") + e.what();
    return 0;
  }
}

// Whether the finished partial file is the whole model the response
// announced: as long as announced, and a whisper.cpp model from its magic
// number to its last tensor. A page, an empty answer or a body cut off
// without the client noticing must not take the model's name.
util::Result<void> check_complete(const Transfer& transfer) {
  if (transfer.received == 0) return util::err("Download error: the server sent no data");
  // libcurl itself fails a body that ends before its announced length and
  // stops reading at that length; this holds whatever the client does.
  if (transfer.total > 0 && transfer.received != transfer.total) {
    return util::err("Download error: the server announced " + std::to_string(transfer.total) + " bytes but sent " +
                     std::to_string(transfer.received));
  }
  if (auto layout = whisper_engine::check_model_file(transfer.partial); !layout) {
    return util::err("Download error: " + layout.error());
  }
  return {};
}

util::Result<void> fetch(const platform::AppHandle& app, const ModelInfo& model, const std::string& url,
                         const std::filesystem::path& target, const std::filesystem::path& partial, Claim& claim,
                         const DownloadOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return util::err("Download failed: could not create the HTTP client");
  CURL* curl = handle.get();

  const std::uint64_t limit_mb = options.max_body_mb != 0 ? options.max_body_mb : max_body_mb(model);
  Transfer transfer(app, model, partial, claim, curl, limit_mb);
  char error_text[CURL_ERROR_SIZE] = {};
  const char* protocols = options.allow_http ? "http,https" : "https";

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode code = curl_easy_perform(curl);

  if (!transfer.failure.empty()) return util::err(transfer.failure);
  if (code != CURLE_OK) {
    const std::string client_text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return util::err((transfer.started() ? "Download error: " : "Download failed: ") + client_text);
  }
  // A final response without a body never reached the callbacks' start.
  if (!transfer.started() && !transfer.start_body()) return util::err(transfer.failure);

  auto finished = transfer.finish_file();
  if (!finished) return finished;
  if (auto complete = check_complete(transfer); !complete) return complete;
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    return util::err("Cannot finalize model file: " + util::os_error_text(errno));
  }
  util::sync_parent_dir(target);

  send_progress(app, model.id, 100);
  return {};
}

// The part of a download that runs once per model file, however many ask.
util::Result<void> download_into(const platform::AppHandle& app, const ModelInfo& info,
                                 const std::filesystem::path& target, const DownloadOptions& options) {
  const auto partial = partial_path(target);
  auto claim = Claim::take(partial);
  if (!claim) return util::err(claim.error());
  if (!*claim) return util::err("This model is already downloading.");
  // The download that held the claim may have finished since the caller looked.
  if (metadata_readable(target)) return {};

  const std::string url = options.base_url.empty() ? info.url : options.base_url + "/" + info.file;
  return fetch(app, info, url, target, partial, **claim, options);
}

// The downloads this process runs, by model file, with the outcome that
// whoever asks for the same file meanwhile waits for. The claim on the
// partial file keeps other processes out; this keeps a second page request
// from being refused while the first one's transfer carries on.
struct Running {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_future<util::Result<void>>> by_target;
  std::size_t waiting = 0;  // calls waiting for another's outcome
};

Running& running() {
  static Running downloads;
  return downloads;
}

}  // namespace

std::uint64_t max_body_mb(const ModelInfo& model) { return 2 * model.size_mb + 16; }

std::size_t downloads_waited_for() {
  std::lock_guard lock(running().mutex);
  return running().waiting;
}

std::uint8_t progress_percent(std::uint64_t received, std::uint64_t total) {
  const double share = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(std::round(share), 0.0, 255.0));
}

util::Result<void> download_model_now(const platform::AppHandle& app, const std::string& id,
                                      const DownloadOptions& options) {
  const auto info = find_model(id);
  if (!info) return util::err("Unknown model");

  const auto target = model_path(app, info->file);
  if (!target) return util::err(target.error());
  if (metadata_readable(*target)) return {};

  std::promise<util::Result<void>> outcome;
  {
    std::unique_lock lock(running().mutex);
    auto& by_target = running().by_target;
    if (auto it = by_target.find(*target); it != by_target.end()) {
      const std::shared_future<util::Result<void>> theirs = it->second;
      ++running().waiting;
      lock.unlock();
      util::Result<void> result = theirs.get();
      lock.lock();
      --running().waiting;
      return result;
    }
    by_target.emplace(*target, outcome.get_future().share());
  }
  util::Result<void> result;
  try {
    result = download_into(app, *info, *target, options);
  } catch (const std::exception& e) {
    result = util::err(std::string("Download failed: ") + e.what());
  } catch (...) {
    result = util::err("Download failed: an unexpected error");
  }
  {
    std::lock_guard lock(running().mutex);
    running().by_target.erase(*target);
  }
  outcome.set_value(result);
  return result;
}

void download_model(platform::AppHandle app, std::string id, DownloadDone done, DownloadOptions options) {
  struct Job {
    platform::AppHandle app;
    std::string id;
    DownloadDone done;
    DownloadOptions options;
  };
  auto job = std::make_shared<Job>(Job{std::move(app), std::move(id), std::move(done), std::move(options)});
  auto run = [job] {
    util::Result<void> result;
    try {
      result = download_model_now(job->app, job->id, job->options);
    } catch (const std::exception& e) {
      result = util::err(std::string("Download failed: ") + e.what());
    }
    if (job->done) job->done(std::move(result));
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error& e) {
    if (job->done) job->done(util::err(std::string("Download failed: ") + e.what()));
  }
}

}  // namespace model
