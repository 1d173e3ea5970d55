// A scripted broker: it holds the parent's end of a real private channel,
// records every packet the child sends, answers requests of the kinds it has
// rules for and keeps the others for the test to answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/servers.hpp"
#include "tc/unique_fd.hpp"

namespace tc::test {

class FakeBroker {
 public:
  // A rule returns the reply (its id is filled in), or nothing to keep the
  // request for the test.
  using Rule = std::function<std::optional<Packet>(const Packet& request)>;

  FakeBroker();
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // The child's end, for the session client or a child process.
  std::unique_ptr<Endpoint> take_child_end() { return std::move(child_end_); }
  Endpoint& child_end() { return *child_end_; }

  void on(Message kind, Rule rule);
  // In a rule: the descriptor that came with its request (the listening
  // socket of a session proxy, for example), or an empty one.
  UniqueFd take_descriptor() { return std::move(descriptor_); }
  // Answers ListServers with these servers, Close with Ok.
  void serve_servers(const std::vector<Server>& servers);
  void set_servers(const std::vector<Server>& servers);

  // Starts reading what the child sends.
  void start();
  void send(Packet packet);
  void reply(const Packet& request, Message kind, std::vector<std::string> parts = {});
  // The next request that no rule answered, of any kind or of one kind.
  std::optional<Packet> next_request(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::optional<Packet> next_request(Message kind, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // How many packets of the kind arrived (answered or not).
  int count(Message kind) const;
  // Ends the channel, as a broker that stopped.
  void close();
  bool child_closed() const;

 private:
  void read_loop();

  std::unique_ptr<Endpoint> parent_;
  std::unique_ptr<Endpoint> child_end_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::int32_t, Rule> rules_;
  std::deque<Packet> unanswered_;
  std::map<std::int32_t, int> counts_;
  std::vector<Server> servers_;
  UniqueFd descriptor_;  // the reading thread's, for the rule it runs
  bool closed_ = false;
};

// Three records for windows to show: This PC and two servers (one on port 2222).
std::vector<Server> sample_servers();
Server sample_server(const std::string& id, const std::string& name, const std::string& host, int port = 22);

}  // namespace tc::test
