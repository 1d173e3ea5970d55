// Helpers for tests that install the remote helper through a pool against the
// real sshd: the packaged helpers beside the test programs, and an install
// request that answers the pool's package questions while it waits.
#ifndef TOVELSSH_HELPER_TESTING_HPP
#define TOVELSSH_HELPER_TESTING_HPP

#include "channel_testing.hpp"
#include "helper_client/helper_install.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace helper_testing {

// The packages of the build: "helpers" beside the test program, as beside
// the application's programs.
inline std::filesystem::path packages() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "helpers";
}

struct Installed {
  bool done = false;
  int32_t domain = -1;
  int32_t code = 0;
  std::string message;
  std::string path;         // the pool's installed path after the outcome
  int package_requests = 0; // questions for the packaged helper on the way
};

// Installs (the user's or the sudo installation) and waits for the outcome,
// answering the pool's package questions from packages(). password may be
// NULL (none).
inline Installed install(session_testing::Client& client, TovelSSHSessionPool* pool, bool sudo,
                         const char* password = nullptr) {
  struct State {
    TovelSSHInstallWaiter waiter{};
    int32_t domain = 0;
    int32_t code = 0;
    std::string message;
    std::atomic<bool> done{false};
  };
  // The pool calls back whenever the installation ends, even after this
  // wait gave up: the waiter must outlive a wait that ran out of time.
  auto owner = std::make_unique<State>();
  State& state = *owner;
  engine_testing::run_on(pool->queue, [&] {
    auto callback = [](void* user, const TovelSSHError* error) {
      auto* s = static_cast<State*>(user);
      s->domain = error->domain;
      s->code = error->code;
      if (error->message != nullptr) s->message.assign(error->message, error->message_length);
      s->done.store(true);
    };
    if (sudo)
      tovelsshpriv_helper_install_sudo(pool, password, password ? std::strlen(password) : 0, &state.waiter,
                                       callback, &state);
    else
      tovelsshpriv_helper_install_user(pool, &state.waiter, callback, &state);
  });
  Installed out;
  const std::string folder = packages().string();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90) * tc::test::patience_scale;
  while (!state.done.load() && std::chrono::steady_clock::now() < limit) {
    TovelSSHEvent event;
    if (tovelssh_event_queue_poll(client.events(), &event, 1) == 1) {
      if (event.kind == TOVELSSH_EVENT_HELPER_BINARY) {
        ++out.package_requests;
        const TovelSSHHelperBinaryRequest& q = event.data.helper_binary;
        tovelssh_answer_helper_binary(event.pool, q.request_id, q.platform, q.platform_length, folder.c_str());
      }
      continue;
    }
    pollfd entry{tovelssh_event_queue_handle(client.events()), POLLIN, 0};
    ::poll(&entry, 1, 20);
  }
  if (!state.done.load()) {
    owner.release();  // the pool still holds the waiter
    return out;
  }
  out.done = true;
  out.domain = state.domain;
  out.code = state.code;
  out.message = state.message;
  engine_testing::run_on(pool->queue, [&] {
    size_t length = 0;
    const char* path = tovelsshpriv_helper_installed_path(pool, sudo, &length);
    if (path != nullptr) out.path.assign(path, length);
  });
  return out;
}

inline session_testing::Settings login_as(const tc::test::SshServer& server, const std::string& user) {
  session_testing::Settings s = channel_testing::key_login(server);
  s.user = user;
  return s;
}

}  // namespace helper_testing

#endif
