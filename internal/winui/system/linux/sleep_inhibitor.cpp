// Keeping the machine awake on Linux: logind's "sleep:idle" inhibitor lock
// on the system bus (no suspend, no idle action) and the screensaver's
// inhibit on the session bus (no blanking), the counterparts of the system-
// and display-required execution state. Either alone is used when the other
// is missing.
#include "internal/winui/system/linux/sleep_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/log.h"

namespace velto::winui {

namespace linux {
namespace {

constexpr int kCallTimeoutMillis = 5000;
constexpr const char* kReason = "remote desktop sessions keep this computer awake";

std::string takeMessage(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// The session bus of this login, never one started on the spot (GLib would
// launch a bus for an X display that has none).
std::string sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  std::string path = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return "unix:path=" + path;
}

std::string systemBusAddress() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) {
    return address;
  }
  return "unix:path=/run/dbus/system_bus_socket";
}

base::Result<GDBusConnection*> connectBus(const std::string& address) {
  if (address.empty()) return base::MakeError("no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) return base::MakeError(takeMessage(error));
  return bus;
}

void closeBus(GDBusConnection*& bus) {
  if (bus == nullptr) return;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  bus = nullptr;
}

}  // namespace

DBusSleepInhibitor::~DBusSleepInhibitor() { release(); }

base::Error DBusSleepInhibitor::Apply(bool keepAwake) {
  if (!keepAwake) {
    release();
    return {};
  }
  if (lockFd_ >= 0 || screenSaverBus_ != nullptr) return {};
  base::Error login = inhibitSleep();
  base::Error screen = inhibitScreenSaver();
  if (login && screen) {
    std::string message =
        "keep awake: no sleep inhibitor is available (org.freedesktop.login1: " + login.Message() +
        "; org.freedesktop.ScreenSaver: " + screen.Message() + ")";
    base::Log(message);
    return base::MakeError(message);
  }
  return {};
}

base::Error DBusSleepInhibitor::inhibitSleep() {
  base::Result<GDBusConnection*> bus = connectBus(systemBusAddress());
  if (!bus.ok()) return bus.error();
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      *bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep:idle", "Velto", kReason, "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMillis, nullptr, &fds, nullptr,
      &error);
  GDBusConnection* connection = *bus;
  // The lock lives as long as its file descriptor, not the connection.
  closeBus(connection);
  if (reply == nullptr) return base::MakeError(takeMessage(error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return base::MakeError(error != nullptr ? takeMessage(error) : "no lock returned");
  lockFd_ = fd;
  return {};
}

base::Error DBusSleepInhibitor::inhibitScreenSaver() {
  base::Result<GDBusConnection*> bus = connectBus(sessionBusAddress());
  if (!bus.ok()) return bus.error();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      *bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
      "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", "Velto", kReason),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMillis, nullptr, &error);
  if (reply == nullptr) {
    GDBusConnection* connection = *bus;
    closeBus(connection);
    return base::MakeError(takeMessage(error));
  }
  g_variant_get(reply, "(u)", &cookie_);
  g_variant_unref(reply);
  // The screensaver also drops the inhibit when this connection goes.
  screenSaverBus_ = *bus;
  return {};
}

void DBusSleepInhibitor::release() {
  if (lockFd_ >= 0) {
    close(lockFd_);
    lockFd_ = -1;
  }
  if (screenSaverBus_ != nullptr) {
    GVariant* reply = g_dbus_connection_call_sync(
        screenSaverBus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", cookie_), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMillis, nullptr, nullptr);
    // Closing the connection below ends the inhibit too, so a failed call
    // changes nothing.
    if (reply != nullptr) g_variant_unref(reply);
    closeBus(screenSaverBus_);
  }
}

}  // namespace linux

void RunPowerSettings(const base::Context& ctx, const discovery::Config& config) {
  linux::DBusSleepInhibitor inhibitor;
  RunPowerSettings(ctx, config, inhibitor);
}

}  // namespace velto::winui
