// The broker's side of tovel-cove-ssh in system tests: the worker started
// the way the broker starts it (the sandbox launcher, a private channel),
// its packets read and sent, and the start-up fields for an sshd fixture.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/text.hpp"

namespace worker_harness {
using namespace std::chrono_literals;
using tc::Message;
using Fields = std::vector<std::string>;

constexpr auto kind = [](Message message) { return tc::kind_of(message); };

inline const tc::SandboxIdentity& run_identity() {
  static const tc::SandboxIdentity identity = tc::create_sandbox_identity();
  return identity;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The broker's side of one worker.
class Worker {
 public:
  explicit Worker(std::vector<std::string> extra_arguments = {}, std::vector<int> extra_handles = {}) {
    auto [parent, child_end] = tc::create_private_channels();
    std::vector<std::string> arguments = {std::to_string(child_end->read), std::to_string(child_end->write)};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    std::vector<int> handles = {child_end->read, child_end->write};
    handles.insert(handles.end(), extra_handles.begin(), extra_handles.end());
    child_ = tc::start_sandbox_process(run_identity(), true, TC_SSH_WORKER_PROGRAM, arguments, session_.path(),
                                       handles, true);
    child_end.reset();
    channel_ = std::move(parent);
  }

  void send(std::int32_t packet_kind, Fields fields, std::uint32_t id = 0) {
    tc::write_packet(*channel_, tc::Packet{packet_kind, id, std::move(fields)});
  }
  void send_with_descriptor(std::int32_t packet_kind, Fields fields, int fd) {
    tc::write_packet_with_descriptor(*channel_, tc::Packet{packet_kind, 0, std::move(fields)}, fd);
  }
  void send_with_descriptors(std::int32_t packet_kind, Fields fields, const std::vector<int>& fds) {
    tc::write_packet_with_descriptors(*channel_, tc::Packet{packet_kind, 0, std::move(fields)}, fds);
  }
  // The start-up packet with a listener on 127.0.0.1 beside it, as the broker
  // sends it (the browser's, or one of its own): the worker binds nothing.
  void start(Fields fields) {
    const tc::UniqueFd listener = tc::make_loopback_listener();
    send_with_descriptor(kind(Message::Startup), std::move(fields), listener.get());
  }

  // The next packet, or nothing when the channel ended or the limit passed.
  std::optional<tc::Packet> next(std::chrono::milliseconds limit = 60s) {
    pollfd watch{channel_->read, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(limit.count())) <= 0) {
      last_end_ = "nothing came within " + std::to_string(limit.count() / 1000) + " s";
      return std::nullopt;
    }
    try {
      return tc::read_packet(*channel_);
    } catch (const std::exception& error) {
      last_end_ = std::string("the channel ended (") + error.what() + ")";
      return std::nullopt;
    }
  }

  // The next packet of that kind; packets of other kinds are kept in `others`.
  // A failure says why the wait ended and what came meanwhile.
  tc::Packet expect(Message wanted, std::chrono::milliseconds limit = 180s) {
    for (;;) {
      auto packet = next(limit);
      if (!packet) {
        std::string seen;
        for (const tc::Packet& other : others) {
          seen += " " + std::string(tc::message_name(other.kind));
          if (other.kind == kind(Message::Failed) && !other.parts.empty()) seen += " \"" + other.parts[0] + "\"";
        }
        throw std::runtime_error("no " + std::string(tc::message_name(kind(wanted))) + " from the worker: " +
                                 last_end_ + "; other packets:" + (seen.empty() ? " none" : seen));
      }
      if (packet->kind == kind(wanted)) return *packet;
      others.push_back(*packet);
    }
  }

  // The exit code, or -1 when it did not end within the limit or was killed.
  int exit_code(std::chrono::milliseconds limit = 30s) {
    const auto status = child_->wait(limit);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  void drop_channel() { channel_.reset(); }
  // The first process of the sandbox (its launcher); the worker runs below it.
  pid_t pid() const { return static_cast<pid_t>(child_->pid); }

  std::vector<tc::Packet> others;

 private:
  tc::test::TempDir session_;
  std::string last_end_;
  std::unique_ptr<tc::Endpoint> channel_;
  std::unique_ptr<tc::ChildProcess> child_;
};

// One hop's nine fields (id, name, host, port, user, method, pin, key, and
// for a gateway its secret).
inline Fields hop_fields(const tc::test::SshServer& server, const std::string& name, const std::string& pin = "",
                  const std::string& user = "root") {
  return {tc::create_identifier(), name, server.host(), std::to_string(server.port()), user, "key", pin,
          read_file(server.client_key())};
}

inline Fields server_startup(const tc::test::SshServer& server, const std::string& pin = "",
                      const std::string& user = "root") {
  Fields fields = hop_fields(server, "Fixture", pin, user);
  fields.insert(fields.end(), {"provided", "", ""});
  return fields;
}

inline tc::test::CommandResult curl_through(const tc::Packet& ready, const std::string& url) {
  return tc::test::run_command({"/usr/bin/curl", "-sS", "--max-time", "30", "--proxy", "http://127.0.0.1:" + ready.parts[0],
                                "--proxy-user", ready.parts[1] + ":" + ready.parts[2], url});
}

}  // namespace worker_harness
