#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/data_dir.h"

namespace platform::gtk {

namespace fs = std::filesystem;

struct SingleInstance::Impl {
  std::string id;
  fs::path lock_file;
  int lock = -1;  // the descriptor holding the lock, in the first instance
  GtkApplication* app = nullptr;
  std::function<void()> on_activate;
  bool ending = false;  // main thread

  // The application object stays for the life of the process: it is the
  // process's name on the bus, and GApplication warns when one that
  // registered is finalised outside g_application_run. The lock goes with
  // the process.
  ~Impl() = default;

  static void activated(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
      if (self->on_activate && !self->ending) self->on_activate();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bringing the window forward failed: %s\n", error.what());
    }
  }
};

namespace {

// The process id of the connection that owns `name`; 0 when nobody does.
guint32 owner_pid(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return 0;  // no owner
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

// Whether process `pid` runs; one that has ended but is not yet reaped has
// ended.
bool runs(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;  // no word on its state
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return true;
  const char state = text[name_end + 2];
  return state != 'Z' && state != 'X';
}

// An owner of `name` that is another process that still runs: the running
// instance.
bool owned_elsewhere(guint32 owner) {
  return owner != 0 && owner != static_cast<guint32>(getpid()) && runs(static_cast<pid_t>(owner));
}

// The bus may not yet have seen the connection of an owner that has ended
// close: the former image of this process after a restart's exec, or an
// instance that has just quit. Wait a while for its names to go.
void wait_for_ended_owner(GDBusConnection* bus, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (guint32 owner = owner_pid(bus, name); owner != 0 && !owned_elsewhere(owner); owner = owner_pid(bus, name)) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The object path GApplication serves an identifier at.
std::string object_path(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// An error that a call over the bus ended with, as "<message> (<D-Bus
// error name>)" when it came from the other end.
std::string answered_error(GError* failure) {
  gchar* name = g_dbus_error_get_remote_error(failure);
  g_dbus_error_strip_remote_error(failure);
  std::string text = failure->message;
  if (name != nullptr) text += std::string(" (") + name + ")";
  g_free(name);
  return text;
}

enum class Lock { Held, HeldElsewhere, Unavailable };

// A descriptor that this process got across a restart's exec and that holds
// the lock of `path`; -1 when there is none.
int inherited_lock(const fs::path& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return -1;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat held {};
    if (fstat(fd, &held) != 0 || held.st_dev != file.st_dev || held.st_ino != file.st_ino) continue;
    // Only the open file that holds the lock takes it again at once.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  return -1;
}

// What the lock file says of its holder: its process id, and whether it has
// begun to end ("<pid> ending").
struct Holder {
  pid_t pid = 0;
  bool ending = false;
};

Holder read_holder(int fd) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
  if (got <= 0) return {};
  char* rest = nullptr;
  const long pid = std::strtol(text, &rest, 10);
  return {static_cast<pid_t>(pid), std::strncmp(rest, " ending\n", 8) == 0};
}

// Writes over the old text before cutting it to length: a reader never sees
// the file empty, and a line longer than the one before only adds to it.
void write_holder(int fd, bool ending) {
  const std::string text = std::to_string(getpid()) + (ending ? " ending\n" : "\n");
  if (pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    (void)!ftruncate(fd, static_cast<off_t>(text.size()));
  }
}

// Takes the lock at `path` without waiting: `fd` then holds it; or tells the
// process id of the holder.
Lock take_lock(const fs::path& path, int& fd, pid_t& holder) {
  if (path.empty()) {
    std::fprintf(stderr, "no folder for the lock that keeps one instance running\n");
    return Lock::Unavailable;
  }
  fd = inherited_lock(path);
  if (fd >= 0) {
    write_holder(fd, false);
    return Lock::Held;
  }
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  int failure = errno;
  if (fd >= 0) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      write_holder(fd, false);
      return Lock::Held;
    }
    failure = errno;
    if (failure == EWOULDBLOCK) holder = read_holder(fd).pid;
    close(fd);
    fd = -1;
    if (failure == EWOULDBLOCK) return Lock::HeldElsewhere;
  }
  std::fprintf(stderr, "the lock that keeps one instance running cannot be taken (%s): %s\n", path.c_str(),
               std::strerror(failure));
  return Lock::Unavailable;
}

}  // namespace

fs::path SingleInstance::lock_path(const std::string& id) {
  if (auto data = resolve_app_data_dir(id)) return *data / ".instance.lock";
  return {};
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& id, const fs::path& lock_file,
                                                      std::function<void()> on_activate) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->impl_ = std::make_unique<Impl>();
  Impl& impl = *instance->impl_;
  impl.id = id;
  impl.lock_file = lock_file;
  impl.on_activate = std::move(on_activate);
  const Lock lock = take_lock(lock_file, impl.lock, instance->first_pid_);
  if (lock == Lock::HeldElsewhere) {
    instance->first_ = false;
    return instance;
  }
  instance->claim_name();
  return instance;
}

void SingleInstance::claim_name() {
  Impl& impl = *impl_;
  GError* failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus, so no later start can bring this one forward: %s\n",
                 failure != nullptr ? failure->message : "unknown error");
    if (failure != nullptr) g_error_free(failure);
    return;
  }
  wait_for_ended_owner(bus, impl.id);

  // As a service: when another process owns the name, registering fails at
  // once instead of asking that process (which may never answer) for its
  // actions.
  impl.app = gtk_application_new(impl.id.c_str(), G_APPLICATION_IS_SERVICE);
  g_signal_connect(impl.app, "activate", G_CALLBACK(Impl::activated), &impl);
  if (!g_application_register(G_APPLICATION(impl.app), nullptr, &failure)) {
    const std::string why = failure != nullptr ? failure->message : "unknown error";
    if (failure != nullptr) g_error_free(failure);
    // Another process that owns the name and runs is the running instance,
    // wherever its lock is (a start that found another data folder).
    const guint32 owner = owner_pid(bus, impl.id);
    if (owned_elsewhere(owner)) {
      first_ = false;
      first_pid_ = static_cast<pid_t>(owner);
      if (impl.lock >= 0) close(impl.lock);
      impl.lock = -1;
    } else {
      std::fprintf(stderr, "later starts cannot bring this one forward: %s\n", why.c_str());
    }
  }
  g_object_unref(bus);
}

SingleInstance::~SingleInstance() = default;

util::Result<void> SingleInstance::bring_first_forward() {
  if (first_ || !impl_) return util::err("did not come forward: this start is the running instance");
  // One that is ending is not asked: held up in a recognition, it would not
  // answer in time. One that began to end while it was asked has answered
  // for nothing, whatever its answer.
  if (!first_is_ending()) {
    auto asked = ask_to_come_forward();
    if (!first_is_ending()) return asked;
  }
  return take_place_of_ending();
}

util::Result<void> SingleInstance::ask_to_come_forward() {
  const std::string no_answer = "did not answer within " + std::to_string(kAnswerWithin.count()) + " seconds";
  GError* failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (bus == nullptr) {
    std::string why = "did not come forward: no session bus";
    if (failure != nullptr) why += std::string(" (") + failure->message + ")";
    g_clear_error(&failure);
    return util::err(why);
  }
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  if (const char* startup = std::getenv("DESKTOP_STARTUP_ID")) {
    g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
  }
  GVariant* arguments = g_variant_ref_sink(g_variant_new("(a{sv})", &platform_data));
  const std::string path = object_path(impl_->id);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  util::Result<void> outcome = util::err(no_answer);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    GVariant* reply = g_dbus_connection_call_sync(bus, impl_->id.c_str(), path.c_str(), "org.freedesktop.Application",
                                                  "Activate", arguments, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(left), nullptr, &failure);
    if (reply != nullptr) {
      g_variant_unref(reply);
      outcome = {};
      break;
    }
    // Nobody owns the name yet: the running instance is starting, or
    // restarting. No answer in time ends the wait as one that did not come;
    // any other error is the answer.
    const bool unowned = g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (!unowned && !g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      outcome = util::err("did not come forward: " + answered_error(failure));
    }
    g_clear_error(&failure);
    // An instance that is ending has let the name go for good.
    if (!unowned || first_is_ending()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_variant_unref(arguments);
  g_object_unref(bus);
  return outcome;
}

bool SingleInstance::first_is_ending() {
  const int fd = open(impl_->lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const Holder holder = read_holder(fd);
  close(fd);
  if (!holder.ending || holder.pid == getpid()) return false;
  first_pid_ = holder.pid;
  return true;
}

util::Result<void> SingleInstance::take_place_of_ending() {
  const std::string too_long = "did not end within " + std::to_string(kEndWithin.count()) + " seconds";
  const int fd = open(impl_->lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::err(std::string("did not come forward: its lock cannot be opened: ") + std::strerror(errno));
  // The lock goes with the process, however it ends.
  const auto deadline = std::chrono::steady_clock::now() + kEndWithin;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const Holder holder = read_holder(fd);
    // Another start took the place first: that one is the running instance.
    if (holder.pid > 0 && !holder.ending) {
      close(fd);
      first_pid_ = holder.pid;
      return ask_to_come_forward();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      close(fd);
      return util::err(too_long);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  impl_->lock = fd;
  write_holder(fd, false);
  first_ = true;
  claim_name();
  if (!first_) return ask_to_come_forward();
  first_pid_ = 0;
  return {};
}

void SingleInstance::begin_ending() {
  if (!impl_ || !first_ || impl_->ending) return;
  impl_->ending = true;
  if (impl_->lock >= 0) write_holder(impl_->lock, true);
  GDBusConnection* bus =
      impl_->app != nullptr ? g_application_get_dbus_connection(G_APPLICATION(impl_->app)) : nullptr;
  if (bus == nullptr) return;
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", impl_->id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &failure);
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    // The name then goes with the process; a later start still waits, as the
    // lock file says.
    std::fprintf(stderr, "the application's name on the bus was not let go: %s\n", failure->message);
    g_error_free(failure);
  }
}

void SingleInstance::keep_across_exec() {
  if (!impl_ || impl_->lock < 0) return;
  const int flags = fcntl(impl_->lock, F_GETFD);
  if (flags >= 0) fcntl(impl_->lock, F_SETFD, flags & ~FD_CLOEXEC);
}

}  // namespace platform::gtk
