// A helper channel on a reactor whose transport writes to memory: the server's
// side is played by calls into the reactor (channel confirmation, helper
// output as channel data), and what the engine sends the helper is read back
// from the exec channel's output. Used by the unit tests and the fuzz target
// of the client's side of the protocol (no test framework here).
#ifndef TOVELSSH_HELPER_REACTOR_HPP
#define TOVELSSH_HELPER_REACTOR_HPP

#include "channels/channel.h"
#include "helper_client/helper_channel.h"
#include "runtime/services.h"
#include "runtime/session_hooks.h"
#include "session/reactor.h"
#include "transport/reactor_calls.h"
#include "transport/transport.h"
#include "wire_fixture.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace helper_reactor {

// What the channel told its owner.
struct Owner {
  std::vector<uint32_t> outcomes;
  std::string message;
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // type, id (service mode)
  bool refuse_frames = false;

  static void event(SSHReactor*, void* user, TovelSSHHandle, uint32_t outcome, int32_t, const char* text,
                    size_t length) {
    auto* o = static_cast<Owner*>(user);
    o->outcomes.push_back(outcome);
    if (outcome != TOVELSSH_HELPER_READY) o->message.assign(text != nullptr ? text : "", length);
  }
  static bool frame(SSHReactor*, void* user, TovelSSHHandle, const TovelSSHFrame* frame) {
    auto* o = static_cast<Owner*>(user);
    o->frames.emplace_back(frame->type, frame->id);
    return !o->refuse_frames;
  }
  bool ended() const { return !outcomes.empty() && outcomes.back() != TOVELSSH_HELPER_READY; }
};

// Outcomes of stream opens.
struct Opens {
  struct Entry {
    TovelSSHHelperOpenRequest request{};
    Opens* owner = nullptr;
    TovelSSHHandle stream{};
    int outcome = -1;
    std::string payload;
  };
  Entry entries[8];
  static void done(SSHReactor*, const TovelSSHHelperOpenRequest* request, TovelSSHHandle, TovelSSHHandle stream,
                   uint32_t outcome, const uint8_t* payload, size_t length) {
    auto* e = static_cast<Entry*>(request->user);
    e->stream = stream;
    e->outcome = static_cast<int>(outcome);
    e->payload.assign(reinterpret_cast<const char*>(payload), payload != nullptr ? length : 0);
  }
};

// Declare the Owner (and Opens) before the reactor: ending the channels at
// the reactor's end still tells them.
class MemoryReactor {
 public:
  MemoryReactor() {
    queue_ = tovelsshpriv_queue_create(nullptr, "helper-channel");
    session_->state = 0;
    r_.session = session_.get();
    r_.queue = queue_;
    r_.phase = TOVELSSH_PHASE_RUNNING;
    r_.state = TOVELSSH_REACTOR_OPEN;
    r_.last_activity = tovelsshpriv_clock();
    r_.socket = -1;
  }
  ~MemoryReactor() {
    on([&] {
      tovelsshpriv_reactor_fail_helper_channels(&r_, 8);
      for (uint64_t token = 0; token < r_.channel_capacity; ++token)
        if (r_.channels[token].in_use) {
          if (r_.channels[token].role == TOVELSSH_CHANNEL_OPENING)
            tovelsshpriv_source_dispose(r_.channels[token].owner.opening.timer);
          tovelsshpriv_channel_free_slot(&r_, token);
        }
      tovelsshpriv_keepalive_cancel_validation_timer(&r_);
      tovelsshpriv_actions_drain(&r_);
      std::free(r_.validation_reason);
    });
    on([] {});  // cancel handlers of the timers
    on([] {});
    std::free(r_.channels);
    std::free(r_.relays);
    std::free(r_.relay_free);
    std::free(r_.helper_channels);
    std::free(r_.helper_free);
    std::free(r_.helper_scratch);
    tovelsshpriv_queue_release(queue_);
  }
  MemoryReactor(const MemoryReactor&) = delete;
  MemoryReactor& operator=(const MemoryReactor&) = delete;

  // Runs f on the reactor's queue and waits.
  void on(const std::function<void()>& f) {
    struct Call {
      const std::function<void()>* f;
      std::promise<void> done;
    } call{&f, {}};
    auto finished = call.done.get_future();
    tovelsshpriv_queue_async(queue_, &call, [](void* context) {
      auto* c = static_cast<Call*>(context);
      (*c->f)();
      c->done.set_value();
    });
    finished.wait();
  }

  // Starts a helper channel and lets the server confirm its session channel
  // (on the queue).
  TovelSSHHandle start(Owner& owner, bool service, const std::string& input = {}) {
    TovelSSHHandle handle{};
    const TovelSSHHelperCallbacks callbacks{&owner, Owner::event, service ? Owner::frame : nullptr};
    static const char command[] = "tovelssh-helper service";
    if (tovelsshpriv_helper_channel_start(&r_, &handle, &callbacks, command, sizeof command - 1, input.data(),
                                          input.size(), 5000, 600000) != 0)
      return TovelSSHHandle{};
    for (uint64_t token = 0; token < r_.channel_capacity; ++token)
      if (r_.channels[token].in_use && r_.channels[token].role == TOVELSSH_CHANNEL_OPENING) {
        token_ = token;
        tovelsshpriv_channel_open_confirmed(&r_, static_cast<uint32_t>(token), 900 + static_cast<uint32_t>(token),
                                            0x200000, 0x8000);
        break;
      }
    return handle;
  }

  // The helper's standard output (or error) arriving, as the reactor
  // delivers channel data.
  // Split into packets of at most the channel's packet size, with the
  // reactor's output (window adjustments) written after each.
  void deliver(const void* bytes, size_t length, bool error_stream = false) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    do {
      const size_t n = length < 0x8000 ? length : 0x8000;
      tovelsshpriv_channel_receive_data(&r_, static_cast<uint32_t>(token_), error_stream ? 1 : 0, p, n);
      if (r_.state == TOVELSSH_REACTOR_OPEN) tovelsshpriv_reactor_pump(&r_);
      p += n;
      length -= n;
    } while (length != 0 && r_.state == TOVELSSH_REACTOR_OPEN);
  }
  void deliver(const std::string& bytes, bool error_stream = false) {
    deliver(bytes.data(), bytes.size(), error_stream);
  }

  // Everything sent to the helper's standard input so far: the data of the
  // exec channel written to the wire, then what is still queued.
  std::string queued() {
    std::string out;
    for (const auto& message : tovelssh_test::plain_payloads(wire_.outgoing)) {
      if (message.size() < 9 || message[0] != 94 ||
          tovelsshpriv_load_u32(message.data() + 1) != 900 + static_cast<uint32_t>(token_))
        continue;
      out.append(reinterpret_cast<const char*>(message.data()) + 9, message.size() - 9);
    }
    TovelSSHChannel* c = tovelsshpriv_reactor_channel(&r_, token_);
    if (c != nullptr && c->in_use)
      out.append(c->output.data + c->output.read_offset, tovelsshpriv_buffer_pending(&c->output));
    return out;
  }

  SSHReactor* reactor() { return &r_; }
  uint64_t token() const { return token_; }

 private:
  tovelssh_test::MemoryWire wire_;
  tovelssh_test::SessionPtr session_ = tovelssh_test::memory_session(wire_);
  TovelSSHQueue* queue_ = nullptr;
  SSHReactor r_{};
  uint64_t token_ = 0;
};

// A frame as the helper writes it (any type, any id).
inline std::string frame(uint8_t type, uint32_t id, const std::string& payload = {}) {
  uint8_t header[TOVELSSH_FRAME_HEADER_SIZE];
  tovelsshpriv_frame_write_header(type, id, static_cast<uint32_t>(payload.size()), header);
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

}  // namespace helper_reactor

#endif
