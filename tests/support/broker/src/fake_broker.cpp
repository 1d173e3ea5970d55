// The scripted broker of the browser program's tests.
#include "tc/test/fake_broker.hpp"

#include <poll.h>

#include "tc/sandbox.hpp"
#include "tc/server_list_text.hpp"

namespace tc::test {

FakeBroker::FakeBroker() {
  auto [parent, child] = create_private_channels();
  parent_ = std::move(parent);
  child_end_ = std::move(child);
}

FakeBroker::~FakeBroker() { close(); }

void FakeBroker::on(Message kind, Rule rule) {
  // Rules can be set or replaced while the reader runs. A second rule for the same kind takes the
  // place of the first.
  std::lock_guard lock(mutex_);
  rules_[kind_of(kind)] = std::move(rule);
}

void FakeBroker::set_servers(const std::vector<Server>& servers) {
  std::lock_guard lock(mutex_);
  servers_ = servers;
}

void FakeBroker::serve_servers(const std::vector<Server>& servers) {
  set_servers(servers);
  // The rule reads servers_ anew for each request, so a later set_servers changes the next answer.
  // It locks the mutex itself, which works because read_loop runs rules without holding it.
  on(Message::ListServers, [this](const Packet&) -> std::optional<Packet> {
    std::lock_guard lock(mutex_);
    // The id 0 is only a placeholder: read_loop puts the request's id into the answer.
    return Packet{kind_of(Message::ListServers), 0, {encode_server_list(servers_)}};
  });
  on(Message::Close, [](const Packet&) -> std::optional<Packet> { return Packet{kind_of(Message::Ok), 0, {}}; });
}

void FakeBroker::start() { reader_ = std::thread(&FakeBroker::read_loop, this); }

void FakeBroker::send(Packet packet) {
  std::lock_guard lock(mutex_);
  // After close there is no parent end and the packet is dropped. The lock also keeps this write
  // apart from the answers read_loop writes.
  if (parent_) write_packet(*parent_, packet);
}

void FakeBroker::reply(const Packet& request, Message kind, std::vector<std::string> parts) {
  send(Packet{kind_of(kind), request.id, std::move(parts)});
}

void FakeBroker::read_loop() {
  for (;;) {
    Packet packet;
    try {
      // The blocking read runs without the mutex, so tests can send, count and wait meanwhile.
      packet = read_packet_with_descriptor(*parent_, descriptor_);
    } catch (const std::exception&) {
      std::lock_guard lock(mutex_);
      closed_ = true;
      arrived_.notify_all();
      return;
    }
    // The rule is copied under the lock and called outside it. A rule may lock the mutex or call
    // send, which would deadlock if this thread still held it.
    Rule rule;
    {
      std::lock_guard lock(mutex_);
      ++counts_[packet.kind];
      if (auto found = rules_.find(packet.kind); found != rules_.end()) rule = found->second;
    }
    std::optional<Packet> answer;
    if (rule) answer = rule(packet);
    std::lock_guard lock(mutex_);
    if (answer) {
      answer->id = packet.id;
      // A failed write is swallowed here, since an exception leaving the thread would end the test
      // process.
      try {
        write_packet(*parent_, *answer);
      } catch (const std::exception&) {
      }
    } else {
      unanswered_.push_back(std::move(packet));
      arrived_.notify_all();
    }
  }
}

std::optional<Packet> FakeBroker::next_request(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Closing wakes the wait too, but packets still queued are handed out first: with two left at
  // the close, two calls succeed and the third returns nothing.
  if (!arrived_.wait_for(lock, limit, [this] { return !unanswered_.empty() || closed_; })) return std::nullopt;
  if (unanswered_.empty()) return std::nullopt;
  Packet packet = std::move(unanswered_.front());
  unanswered_.pop_front();
  return packet;
}

std::optional<Packet> FakeBroker::next_request(Message kind, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so arrivals of other kinds wake the loop without extending the
  // limit. Those packets stay queued in their order.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (auto it = unanswered_.begin(); it != unanswered_.end(); ++it) {
      if (it->kind == kind_of(kind)) {
        Packet packet = std::move(*it);
        unanswered_.erase(it);
        return packet;
      }
    }
    if (closed_ || arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

int FakeBroker::count(Message kind) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(kind_of(kind));
  return found == counts_.end() ? 0 : found->second;
}

void FakeBroker::close() {
  // The reader locks the mutex on its way out, so it is stopped before this thread takes the lock.
  // A second close finds no parent end and skips this step.
  if (parent_ && reader_.joinable()) stop_reader(*parent_, reader_);
  std::lock_guard lock(mutex_);
  parent_.reset();
  closed_ = true;
  arrived_.notify_all();
}

bool FakeBroker::child_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Server sample_server(const std::string& id, const std::string& name, const std::string& host, int port) {
  Server s;
  s.id = id;
  s.name = name;
  s.host = host;
  s.user = "ann";
  s.port = port;
  s.password = true;
  return s;
}

std::vector<Server> sample_servers() {
  Server this_pc = sample_server("{00000000-0000-4000-8000-000000000001}", "This PC", "localhost");
  this_pc.user.clear();
  this_pc.ssh_config = true;
  this_pc.port = 0;
  return {this_pc, sample_server("{11111111-1111-4111-8111-111111111111}", "Web server", "web.example", 2222),
          sample_server("{22222222-2222-4222-8222-222222222222}", "Build box", "build.example")};
}

}  // namespace tc::test
