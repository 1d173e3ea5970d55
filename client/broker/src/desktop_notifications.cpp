// A page's notifications, shown by the desktop's notification service on
// the person's session bus (the window has no bus at all).
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "desktop_requests.hpp"

namespace tc::broker {
namespace {

constexpr char unreachable[] =
    "Your desktop shows no notifications that Tovel Cove can reach, so pages cannot show theirs.";
constexpr char not_shown[] = "The desktop did not show the notification.";
constexpr int call_timeout_ms = 5000;

// The session bus's address as the desktop gives it, without starting a bus
// where there is none: empty when there is none.
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      char* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return {};
}

// One connection for the run, made when first needed and again after it
// closed: a notification service may tie what it shows to its sender.
std::mutex bus_mutex;
GDBusConnection* bus = nullptr;
bool markup = false;  // the service reads markup in a notification's text

// Under bus_mutex. Throws `unreachable`.
GDBusConnection* notification_bus() {
  if (bus && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
  if (!bus) {
    const std::string address = session_bus_address();
    if (address.empty()) throw std::runtime_error(unreachable);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!bus) throw std::runtime_error(unreachable);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  // Asking what the service can do also starts it where the bus starts it on demand.
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
  if (error) g_error_free(error);
  if (!answer) throw std::runtime_error(unreachable);
  markup = false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(answer, "(as)", &capabilities);
  const char* capability = nullptr;
  while (g_variant_iter_loop(capabilities, "&s", &capability))
    if (g_str_equal(capability, "body-markup")) markup = true;
  g_variant_iter_free(capabilities);
  g_variant_unref(answer);
  return bus;
}

}  // namespace

void check_desktop_notifications() {
  std::lock_guard lock(bus_mutex);
  notification_bus();
}

void show_desktop_notification(const std::string& title, const std::string& text, const std::string& host) {
  std::lock_guard lock(bus_mutex);
  GDBusConnection* connection = notification_bus();
  // Where the page came from ends the text: a page cannot pass for another.
  std::string body = text;
  if (!host.empty()) body += (body.empty() ? "" : "\n") + host;
  if (markup) {
    char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  const std::string summary = title.empty() ? (host.empty() ? std::string("Tovel Cove") : host) : title;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Tovel Cove", 0u, "", summary.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
  if (error) g_error_free(error);
  if (!answer) throw std::runtime_error(not_shown);
  g_variant_unref(answer);
}

}  // namespace tc::broker
