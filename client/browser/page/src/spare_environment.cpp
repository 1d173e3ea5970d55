// The environment made ahead for the server likely to be opened next (its
// profile set aside by the broker and a web process started), and the
// credentials an environment answers the session proxy with.
#include <utility>

#include "page_internal.hpp"
#include "tc/browser.hpp"
#include "tc/ui.hpp"

namespace tc {

web::CredentialsProvider slot_credentials(ConnectionSlot slot) {
  return [slot = std::move(slot)]() -> std::optional<web::ProxyCredentials> {
    const auto c = slot->lock();
    const SessionProxyCredentials* credentials = c ? c->credentials() : nullptr;
    if (!credentials) return std::nullopt;
    try {
      return web::ProxyCredentials{credentials->user, credentials->password,
                                   web::realm_of_challenge(credentials->challenge)};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

web::CredentialsProvider session_credentials(const std::shared_ptr<BrowserConnection>& connection) {
  return slot_credentials(std::make_shared<std::weak_ptr<BrowserConnection>>(connection));
}

SpareEnvironment& spare_environment() {
  // Never destroyed: its engine objects must not go after the UI loop ended.
  static auto* spare = new SpareEnvironment();
  return *spare;
}

// Keeps the time of the last preparation.
void drop_spare_environment() {
  SpareEnvironment& spare = spare_environment();
  if (spare.retry) ui_backend().stop_timer(std::exchange(spare.retry, 0));
  if (spare.expiry) ui_backend().stop_timer(std::exchange(spare.expiry, 0));
  spare.server_id.clear();
  spare.environment.reset();
  spare.owner = std::make_shared<std::weak_ptr<BrowserConnection>>();
}

namespace {

// Once the broker set the server's profile aside: its environment and web
// process start, as soon as the engine can start one without the UI waiting.
void make_spare_environment(const std::string& server_id, const std::filesystem::path& profile_folder,
                            int proxy_port) {
  SpareEnvironment& spare = spare_environment();
  web::Engine* engine = browser_platform().engine;
  if (spare.server_id != server_id || spare.environment || !engine) return;
  if (profile_folder.empty()) {
    // Refused (its profile is in use): the next prepare may ask again.
    drop_spare_environment();
    return;
  }
  if (spare.retry) ui_backend().stop_timer(std::exchange(spare.retry, 0));
  if (!engine->can_start_without_waiting()) {
    spare.retry = ui_backend().start_timer(50, [server_id, profile_folder, proxy_port] {
      if (auto& s = spare_environment(); s.retry) ui_backend().stop_timer(std::exchange(s.retry, 0));
      make_spare_environment(server_id, profile_folder, proxy_port);
    });
    return;
  }
  const web::EnvironmentOptions options = environment_options(profile_folder, proxy_port, slot_credentials(spare.owner));
  try {
    spare.environment = engine->create_environment(options);
    if (spare.environment) spare.environment->start_process();
  } catch (const std::exception&) {
    // The page makes its own when the server opens, and shows its error then.
    spare.environment.reset();
  }
}

}  // namespace

void Browser::prepare(const Server* server) {
  const auto& platform = browser_platform();
  SpareEnvironment& spare = spare_environment();
  if (!server) {
    drop_spare_environment();
    if (platform.drop_prepared) platform.drop_prepared();
    return;
  }
  if (spare.server_id == server->id || !platform.prepare_connection || !platform.engine) return;
  // Passing over the cards does not start a web process for each of them,
  // nor does a refused server get asked for at every move of the pointer.
  const double now = ui_backend().now_ms();
  if (spare.made_ms > 0 && now - spare.made_ms < 1000) return;
  drop_spare_environment();
  spare.server_id = server->id;
  spare.made_ms = now;
  // Made for a click that is about to come: a card that was only passed
  // over, or a list left open, does not keep a web process and a profile
  // set aside for the rest of the day. Moving over the card again makes
  // them anew.
  spare.expiry = ui_backend().start_timer(spare_lifetime_ms, [] {
    if (auto& s = spare_environment(); s.expiry) ui_backend().stop_timer(std::exchange(s.expiry, 0));
    prepare(nullptr);
  });
  platform.prepare_connection(*server, [id = server->id](const std::filesystem::path& folder, int port) {
    make_spare_environment(id, folder, port);
  });
}

}  // namespace tc
