// A broker run in the test's own process, with the test playing the browser
// over the real channel (through a stand-in program started like the
// browser) and running the broker's UI thread: the headless backend, whose
// dialogs the test scripts, or the UI a gui test started.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tc/broker.hpp"
#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/password_prompt.hpp"
#include "tc/sandbox.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"

namespace tc::test {

class BrowserSide {
 public:
  using Adjust = std::function<void(BrokerSettings&)>;

  // On the headless UI.
  explicit BrowserSide(const std::filesystem::path& ssh_worker = TC_SSH_WORKER_PROGRAM, const Adjust& adjust = {})
      : backend_(ui::HeadlessBackend::create()) {
    initialize_ui(backend_);
    pump_ = [this] { backend_->pump(); };
    make_broker(ssh_worker, adjust);
  }
  // On the UI the test started itself, run by `pump`.
  BrowserSide(std::function<void()> pump, const Adjust& adjust) : pump_(std::move(pump)) {
    make_broker(TC_SSH_WORKER_PROGRAM, adjust);
  }
  ~BrowserSide() {
    // The browser leaves: its channel ends, then the run shuts down.
    channel_.reset();
    if (backend_) pump_until([this] { return !backend_->running(); }, std::chrono::seconds(1));
    broker_.reset();
    shutdown_ui();
  }
  BrowserSide(const BrowserSide&) = delete;
  BrowserSide& operator=(const BrowserSide&) = delete;

  Broker& broker() { return *broker_; }
  void close_channel() { channel_.reset(); }
  ui::HeadlessBackend& ui() { return *backend_; }

  void start(const std::string& link = {}) {
    broker_->start(link);
    const Packet startup = expect(Message::Startup);
    EXPECT_EQ(startup.parts.size(), 3u);
    EXPECT_EQ(startup.parts.at(2), link);
    session_directory_ = startup.parts.at(0);
  }
  // The run's session folder, from the start-up packet.
  const std::filesystem::path& session_directory() const { return session_directory_; }

  void send(Message message, std::vector<std::string> fields, std::uint32_t id) {
    write_packet(*channel_, Packet{kind_of(message), id, std::move(fields)});
  }
  void send_with_descriptor(Message message, std::vector<std::string> fields, std::uint32_t id, int fd) {
    write_packet_with_descriptor(*channel_, Packet{kind_of(message), id, std::move(fields)}, fd);
  }

  // Opens a server as the browser does, with a proxy listener of ours, and
  // returns the broker's Ready.
  Packet open_server(const std::string& id, std::uint32_t request) {
    UniqueFd listener = make_loopback_listener();
    send_with_descriptor(Message::OpenServer, {id}, request, listener.get());
    Packet ready = expect(Message::Ready);
    EXPECT_EQ(ready.parts.size(), 8u) << (ready.parts.empty() ? "" : ready.parts[0]);
    return ready;
  }

  // Runs the UI thread until the condition holds or the limit passes.
  bool pump_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump_();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The next packet from the broker, running the UI meanwhile.
  std::optional<Packet> next(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    std::optional<Packet> packet;
    pump_until(
        [&] {
          pollfd watch{channel_->read, POLLIN, 0};
          if (::poll(&watch, 1, 0) <= 0) return false;
          try {
            packet = read_packet(*channel_);
          } catch (const std::exception&) {
          }
          return true;
        },
        limit);
    return packet;
  }

  // The next packet of that kind, also one that arrived while the test
  // waited for another (events may overtake the reply to their request).
  Packet expect(Message wanted, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    for (auto it = others.begin(); it != others.end(); ++it) {
      if (it->kind == kind_of(wanted)) {
        Packet found = std::move(*it);
        others.erase(it);
        return found;
      }
    }
    for (;;) {
      auto packet = next(limit);
      if (!packet) throw std::runtime_error("no " + std::string(message_name(kind_of(wanted))) + " from the broker");
      if (packet->kind == kind_of(wanted)) return *packet;
      others.push_back(*packet);
    }
  }

  // Sends a request and returns the broker's reply to it (Ok, Failed or the
  // kind's own), keeping other packets in `others`.
  Packet request(Message message, std::vector<std::string> fields, std::uint32_t id) {
    send(message, std::move(fields), id);
    for (;;) {
      auto packet = next();
      if (!packet) throw std::runtime_error("no reply to " + std::string(message_name(kind_of(message))));
      // Notifications also carry id 0; one that is never an answer may
      // overtake the answer to a request sent with id 0.
      const bool notification = packet->kind == kind_of(Message::SocketGone) ||
                                packet->kind == kind_of(Message::PairingLink) ||
                                packet->kind == kind_of(Message::PairingResult);
      if (packet->id == id && !notification) return *packet;
      others.push_back(*packet);
    }
  }

  // Answers the credential prompt that opens next: types the text and confirms, or cancels.
  void answer_prompt(const std::optional<std::string>& text, std::string* account = nullptr) {
    ui::HeadlessWindow* window = nullptr;
    ASSERT_TRUE(pump_until([&] {
      for (auto* open : backend_->windows())
        if (open->is_open() && open->title() == password_prompt_caption) window = open;
      return window != nullptr;
    }));
    if (account) *account = window->root().children().at(1)->text();
    if (text) {
      window->type(*text);
      window->key(ui::Key::Enter);
    } else {
      window->key(ui::Key::Escape);
    }
    ASSERT_TRUE(pump_until([&] {
      for (auto* open : backend_->windows())
        if (open == window && open->is_open()) return false;
      return true;
    }));
  }

  // Has the window (the stand-in, as the window's account, in its sandbox)
  // put a link to `target` at `path`; what was there moves aside. "ok", or
  // "failed <errno>".
  std::string plant_link(const std::filesystem::path& target, const std::filesystem::path& path) {
    const std::string order = "link\t" + target.string() + "\t" + path.string() + "\n";
    if (::write(orders_.get(), order.data(), order.size()) != static_cast<ssize_t>(order.size())) return "lost";
    char answer[64] = {};
    const ssize_t got = ::read(orders_.get(), answer, sizeof answer - 1);
    std::string text = got > 0 ? std::string(answer, static_cast<std::size_t>(got)) : "lost";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::vector<Packet> others;

 private:
  void make_broker(const std::filesystem::path& ssh_worker, const Adjust& adjust) {
    BrokerSettings settings;
    settings.ssh_worker_program = ssh_worker;
    settings.start_browser = [this](const SandboxIdentity& identity, const std::filesystem::path&,
                                    const std::vector<std::string>& arguments, const std::filesystem::path& session,
                                    const std::vector<int>& handles, const std::vector<platform::FileRule>& files) {
      int pair[2], orders[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, orders) != 0) throw std::runtime_error("socketpair");
      std::vector<std::string> harness_arguments = arguments;
      harness_arguments.push_back(std::to_string(pair[1]));
      harness_arguments.push_back(std::to_string(orders[1]));
      std::vector<int> kept = handles;
      kept.push_back(pair[1]);
      kept.push_back(orders[1]);
      auto child =
          start_sandbox_process(identity, false, TC_BROWSER_HARNESS, harness_arguments, session, kept, true, files);
      ::close(pair[1]);
      ::close(orders[1]);
      channel_ = std::make_unique<Endpoint>(pair[0], ::dup(pair[0]));
      orders_ = UniqueFd(orders[0]);
      return child;
    };
    if (adjust) adjust(settings);
    broker_ = std::make_unique<Broker>(std::move(settings));
  }

  std::shared_ptr<ui::HeadlessBackend> backend_;
  std::function<void()> pump_;
  std::unique_ptr<Endpoint> channel_;
  UniqueFd orders_;
  std::unique_ptr<Broker> broker_;
  std::filesystem::path session_directory_;
};

}  // namespace tc::test
