// A headless UI, a scripted broker on a real channel and the session client
// started on it, for the window's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "tc/client_window.hpp"
#include "tc/connection.hpp"
#include "tc/session_client.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/process.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"

namespace tc::test {

class HeadlessBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = ui::HeadlessBackend::create();
    initialize_ui(backend);
    reset_connections();
    set_page_factory(nullptr);
    broker.serve_servers(sample_servers());
    broker.start();
    SessionClient::instance().start(broker.take_child_end(), 0);
  }

  void TearDown() override {
    for (ClientWindow* w : ClientWindow::registry()) w->close_window();
    pump_until([] { return ClientWindow::registry().empty(); });
    SessionClient::instance().shutdown();
    broker.close();
    backend->pump();
    reset_connections();
    shutdown_ui();
  }

  // Runs the UI thread's tasks until the condition holds.
  bool pump_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_until([&] {
      backend->pump();
      return condition();
    }, limit, std::chrono::milliseconds(2));
  }

  // A Ready reply for a session: proxy port 8080 and credentials.
  static Packet ready(const std::string& session) {
    return Packet{kind_of(Message::Ready), 0,
                  {session, "8080", "proxy-user", "proxy-secret", "Basic realm=\"x\"", "/profiles/p", "ann", ""}};
  }

  // Answers every OpenServer with a fresh session "s1", "s2", ...
  void serve_sessions() {
    broker.on(Message::OpenServer, [this](const Packet&) -> std::optional<Packet> {
      return ready("s" + std::to_string(++sessions));
    });
  }

  std::shared_ptr<ui::HeadlessBackend> backend;
  FakeBroker broker;
  int sessions = 0;
};

}  // namespace tc::test
