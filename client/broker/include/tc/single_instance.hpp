// One broker per user session: the first start holds a lock file in the
// user's runtime folder and listens on a private socket beside it; a later
// start hands its link to that socket and ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tc {

inline constexpr std::size_t max_link_bytes = 8192;

// The single-instance lock ("broker.lock"), held while the object lives.
class InstanceLock {
 public:
  // Nothing when another instance holds it. Throws "Could not check for a
  // running Tovel Cove." when the lock file cannot be opened.
  static std::optional<InstanceLock> acquire();
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The hand-off socket ("broker.sock", 0600) of the first instance. Only a
// peer of the same user is heard. A record is the type (1), the length and
// the link's bytes; the answer is one byte, 1 when the link was taken.
class HandOffListener {
 public:
  // Throws "Could not listen for other Tovel Cove windows.".
  HandOffListener();
  ~HandOffListener();
  HandOffListener(const HandOffListener&) = delete;
  HandOffListener& operator=(const HandOffListener&) = delete;

  // Until a receiver is set, every record is answered 0 (the sender tries again).
  // The receiver runs on the listener's thread and answers whether the link was taken.
  void set_receiver(std::function<bool(const std::string&)> receiver);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A second start: hands the link to the running instance, up to 50 tries
// 100 ms apart, each waiting at most 5 s for the answer. True when it was
// taken. Once `give_up` answers true (asked before each try), it stops trying.
bool hand_off_link(const std::string& link, const std::function<bool()>& give_up = {});

}  // namespace tc
