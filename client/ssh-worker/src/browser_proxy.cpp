#include "tc/browser_proxy.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "tc/ssh_connection.hpp"
#include "tc/worker_loop.hpp"

namespace tc {

SecretString random_proxy_credential() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      wipe(bytes, sizeof bytes);
      throw std::runtime_error("Could not create proxy credentials.");
    }
    filled += static_cast<std::size_t>(got);
  }
  static const char digits[] = "0123456789abcdef";
  std::string text(32, '\0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  wipe(bytes, sizeof bytes);
  return SecretString(std::move(text));
}

BrowserProxy::BrowserProxy(SSHConnection& connection, std::function<void(int, const std::string&)> started)
    : user(random_proxy_credential()),
      password(random_proxy_credential()),
      challenge(std::string("Basic realm=\"") + browser_proxy_realm + "\"") {
  state = std::make_shared<State>();
  state->connection = &connection;
  std::string error;
  state->proxy = create_engine_proxy(connection.pool, user, password, error);
  if (state->proxy != nullptr) {
    auto start = std::make_shared<ProxyStart>(ProxyStart{state, std::move(started)});
    const std::uint64_t tag = connection.add_request(RequestKind::proxy_start, start);
    start.reset();
    if (!start_engine_proxy(state->proxy, tag)) connection.fail_request(tag);
  } else {
    post_to_loop([started = std::move(started), error] {
      if (started) started(0, error);
    });
  }
}

BrowserProxy::~BrowserProxy() = default;

void BrowserProxy::stop(std::function<void()> done) {
  if (!state) {
    if (done) done();
    return;
  }
  state->stopped = std::move(done);
  state.reset();  // the pending start may hold the last reference
}

BrowserProxy::State::~State() {
  if (proxy == nullptr) {
    if (stopped) stopped();
    return;
  }
  auto function = std::make_shared<std::function<void()>>(std::move(stopped));
  const std::uint64_t tag = connection->add_request(RequestKind::close, function);
  if (!close_engine_proxy(proxy, tag)) connection->fail_request(tag);
}

}  // namespace tc
