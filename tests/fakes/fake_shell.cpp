#include "fakes/fake_shell.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fakes {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions that a test took away so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

FakeShell::FakeShell() : temp_(std::make_unique<TempDir>()) { data_dir = temp_->path() / "data"; }

FakeShell::FakeShell(std::optional<std::filesystem::path> dir) : data_dir(std::move(dir)) {}

util::Result<std::filesystem::path> FakeShell::app_data_dir() {
  if (!data_dir) return util::err("Could not determine the home directory.");
  return *data_dir;
}

util::Result<void> FakeShell::emit(std::string_view event, const platform::Payload& payload) {
  if (fail_emit) return util::err("no pages");
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
  return {};
}

std::vector<SentEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<SentEvent> FakeShell::events_named(std::string_view name) const {
  std::vector<SentEvent> out;
  for (auto& e : events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> FakeShell::log_messages() const {
  std::vector<std::string> out;
  if (!data_dir) return out;
  std::istringstream lines(read_file(*data_dir / "log.txt"));
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find("] ");
    out.push_back(space == std::string::npos ? line : line.substr(space + 2));
  }
  return out;
}

FakeApp::FakeApp() : shell(std::make_shared<FakeShell>()), app(shell) {}
FakeApp::FakeApp(std::optional<std::filesystem::path> data_dir)
    : shell(std::make_shared<FakeShell>(std::move(data_dir))), app(shell) {}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace fakes
