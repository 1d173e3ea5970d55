// The desktop's notification service (org.freedesktop.Notifications) on a
// private session bus of its own: a dbus-daemon, and a thread of the test
// that answers as the service and records what it is asked to show.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tc::test {

class NotificationService {
 public:
  NotificationService();
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // The bus's address for DBUS_SESSION_BUS_ADDRESS; empty when it did not start.
  const std::string& address() const;
  // Each notification shown, oldest first: application name, summary, body.
  std::vector<std::vector<std::string>> shown() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tc::test
