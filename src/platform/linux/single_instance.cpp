#include "platform/linux/single_instance.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace platform::gtk {

struct SingleInstance::Impl {
  GtkApplication* app = nullptr;
  std::function<void()> on_activate;

  // The application object stays for the life of the process: it is the
  // process's name on the bus, and GApplication warns when one that
  // registered is finalised outside g_application_run.
  ~Impl() = default;

  static void activated(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
      if (self->on_activate) self->on_activate();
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

// After a restart the bus may not yet have seen the former image's
// connection close (it closed with the exec): wait for its names to go.
void wait_for_former_self(GDBusConnection* bus, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (owner_pid(bus, name) == static_cast<guint32>(getpid())) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& id, std::function<void()> on_activate) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  GError* failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus, so no check for a running instance: %s\n",
                 failure != nullptr ? failure->message : "unknown error");
    if (failure != nullptr) g_error_free(failure);
    return instance;
  }
  wait_for_former_self(bus, id);
  g_object_unref(bus);

  instance->impl_ = std::make_unique<Impl>();
  instance->impl_->on_activate = std::move(on_activate);
  instance->impl_->app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(instance->impl_->app, "activate", G_CALLBACK(Impl::activated), instance->impl_.get());
  if (!g_application_register(G_APPLICATION(instance->impl_->app), nullptr, &failure)) {
    std::fprintf(stderr, "the check for a running instance failed: %s\n",
                 failure != nullptr ? failure->message : "unknown error");
    if (failure != nullptr) g_error_free(failure);
    return instance;
  }
  instance->first_ = !g_application_get_is_remote(G_APPLICATION(instance->impl_->app));
  return instance;
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::bring_first_forward() {
  if (first_ || !impl_) return;
  GApplication* app = G_APPLICATION(impl_->app);
  g_application_activate(app);
  if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

}  // namespace platform::gtk
