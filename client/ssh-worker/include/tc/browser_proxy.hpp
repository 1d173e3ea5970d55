// The browser proxy of one connected server: fresh Basic credentials, the
// engine's HTTP proxy on 127.0.0.1 on a port of the system's choice (or on
// the listening socket the browser made), and its stop when released.
#pragma once

#include <tovelssh/events.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tc/secret.hpp"

struct TovelSSHHTTPProxy;

namespace tc {

struct SSHConnection;

// The realm of the proxy's challenge. Any local process can read a 407, so
// the realm carries nothing of the credentials.
inline constexpr char browser_proxy_realm[] = "Tovel Cove";

// 32 lower-case hexadecimal digits from the kernel's random source (128
// bits). Throws "Could not create proxy credentials.".
SecretString random_proxy_credential();

class BrowserProxy {
 public:
  struct State {
    SSHConnection* connection = nullptr;
    TovelSSHHTTPProxy* proxy = nullptr;
    std::function<void()> stopped;
    ~State();
  };

  // Creates the credentials and asks the engine for the proxy; started gets
  // (port, "") or (0, error) later, on the loop.
  BrowserProxy(SSHConnection& connection, std::function<void(int, const std::string&)> started);
  BrowserProxy(const BrowserProxy&) = delete;
  BrowserProxy& operator=(const BrowserProxy&) = delete;
  ~BrowserProxy();

  // Stops the proxy; done runs once the engine has closed it.
  void stop(std::function<void()> done);

  SecretString user;
  SecretString password;
  std::string challenge;
  std::shared_ptr<State> state;
};

struct ProxyStart {
  std::shared_ptr<BrowserProxy::State> state;
  std::function<void(int, const std::string&)> started;
};

// The engine's HTTP proxy, behind these calls so that the rest of the
// worker does not depend on how the engine spells them.
TovelSSHHTTPProxy* create_engine_proxy(TovelSSHSessionPool* pool, const SecretString& user,
                                       const SecretString& password, std::string& error);
bool start_engine_proxy(TovelSSHHTTPProxy* proxy, std::uint64_t tag);
// Completes with the tag once the proxy handed a page its first answer from an app.
bool await_engine_proxy_answer(TovelSSHHTTPProxy* proxy, std::uint64_t tag);

// A listening socket on 127.0.0.1 that the browser made in its own network
// and the broker handed to this worker: the browser proxy serves it instead
// of a listener of its own (the browser's network reaches no other). Set
// once at start-up, before any proxy starts.
void set_browser_proxy_listener(int fd);
bool close_engine_proxy(TovelSSHHTTPProxy* proxy, std::uint64_t tag);

}  // namespace tc
