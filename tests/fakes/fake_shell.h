// An in-memory shell for tests: a temporary data directory and a record of
// every event sent to the pages.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace fakes {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct SentEvent {
  std::string name;
  platform::Payload payload;
};

class FakeShell : public platform::Shell {
 public:
  // Data directory inside a fresh temporary folder.
  FakeShell();
  // Data directory at a given path; none makes resolving it fail.
  explicit FakeShell(std::optional<std::filesystem::path> data_dir);

  util::Result<std::filesystem::path> app_data_dir() override;
  util::Result<void> emit(std::string_view event, const platform::Payload& payload) override;

  std::vector<SentEvent> events() const;
  std::vector<SentEvent> events_named(std::string_view name) const;

  // The log lines written so far, without their time stamps.
  std::vector<std::string> log_messages() const;

  std::optional<std::filesystem::path> data_dir;
  bool fail_emit = false;

 private:
  std::unique_ptr<TempDir> temp_;
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

// A handle on a new FakeShell, and the shell itself.
struct FakeApp {
  FakeApp();
  explicit FakeApp(std::optional<std::filesystem::path> data_dir);
  std::shared_ptr<FakeShell> shell;
  platform::AppHandle app;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace fakes
