/*
 * Starts a private dbus-daemon and answers the desktop notification interface on it, recording
 * Notify calls instead of showing them. The constructor reads the bus address from the daemon's
 * output and then runs serve on its own thread with its own GLib main loop. That loop calls
 * on_call, which appends to shown under the mutex, and the test's thread reads copies from there.
 * The destructor stops the loop and joins the thread.
 */
#include "tc/test/notification_service.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tc/test/process.hpp"

namespace tc::test {

// The folder holding the bus socket is declared before the bus, so it is destroyed after it.
// Setting ready publishes loop to other threads, which must not touch that pointer earlier.
struct NotificationService::State {
  TempDir folder;
  std::unique_ptr<Child> bus;
  std::string address;
  std::thread thread;
  GMainLoop* loop = nullptr;
  std::atomic<bool> ready{false};
  mutable std::mutex mutex;
  std::vector<std::vector<std::string>> shown;

  void serve();
};

namespace {

// GDBus checks incoming calls against these signatures, so the arguments of Notify must agree with
// the format string in on_call.
constexpr char introspection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method></interface></node>";

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<NotificationService::State*>(data);
  if (g_str_equal(method, "GetCapabilities")) {
    const char* capabilities[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    return;
  }
  // Calls to undeclared methods or with other argument types are turned away by GDBus, so what
  // remains here is Notify.
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  gint32 timeout = 0;
  // The & formats borrow strings from parameters, and storing them in shown makes the copies. The
  // null pointers skip the actions and hints.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                &timeout);
  {
    std::lock_guard lock(state->mutex);
    state->shown.push_back({app, summary, body});
  }
  // The id is the count so far, so the first notification gets 1. Only this thread changes shown,
  // so reading its size needs no lock.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(state->shown.size())));
}

}  // namespace

void NotificationService::State::serve() {
  GMainContext* context = g_main_context_new();
  // GDBus delivers calls to the context that is the thread's default at registration, so it must
  // be pushed first for on_call to run in this loop.
  g_main_context_push_thread_default(context);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  static const GDBusInterfaceVTable table = {on_call, nullptr, nullptr, {}};
  if (connection) {
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &table, this,
                                      nullptr, nullptr);
    // Owned before the test goes on: DBUS_NAME_FLAG_DO_NOT_QUEUE.
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (owned) g_variant_unref(owned);
  }
  // Runs even without a connection, so ready is set and the destructor can stop the thread the
  // same way.
  loop = g_main_loop_new(context, FALSE);
  ready = true;
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  if (connection) g_object_unref(connection);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

NotificationService::NotificationService() : state_(std::make_unique<State>()) {
  ChildOptions options;
  options.pipe_stdout = true;
  state_->bus = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                               "--address=unix:path=" + (state_->folder / "bus").string()},
      options);
  std::string line;
  // Without an address no thread is started, address() stays empty and the destructor has nothing
  // to join.
  if (!state_->bus->read_line(line, std::chrono::seconds(30))) return;
  state_->address = line;
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
  // The name is requested before ready is set, so a test can send notifications once this wait
  // succeeds.
  wait_until([&] { return state_->ready.load(); }, std::chrono::seconds(30));
}

NotificationService::~NotificationService() {
  if (state_->thread.joinable()) {
    while (!state_->ready) std::this_thread::yield();
    g_main_loop_quit(state_->loop);
    state_->thread.join();
  }
}

const std::string& NotificationService::address() const { return state_->address; }

std::vector<std::vector<std::string>> NotificationService::shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

}  // namespace tc::test
