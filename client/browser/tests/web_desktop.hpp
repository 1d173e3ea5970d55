// The desktop of the gui tests that show real pages: a scripted broker whose
// sessions name the test proxy, which asks for the session's credentials and
// serves the apps itself, and the pages on WebKitGTK.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "tc/client_window.hpp"
#include "tc/connection.hpp"
#include "tc/session_client.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"
#include "tc/web/webkit.hpp"
#include "tc/web_page.hpp"

namespace tc::test {

// Serves the sample servers; each opens a session on `proxy` whose home page
// is `home_url`, and endpoints have no icon of their own. Starts the broker
// and the window program's side of it, with pages on WebKitGTK.
inline void start_web_desktop(FakeBroker& broker, const HttpProxy& proxy, std::string home_url) {
  broker.serve_servers(sample_servers());
  broker.on(Message::OpenServer, [&proxy](const Packet&) -> std::optional<Packet> {
    const auto& o = proxy.options();
    return Packet{kind_of(Message::Ready), 0,
                  {"s1", std::to_string(proxy.port()), o.user, o.password, "Basic realm=\"" + o.realm + "\"",
                   gui::web_profile_folder().string(), "ann", ""}};
  });
  broker.on(Message::OpenHome, [home_url = std::move(home_url)](const Packet&) -> std::optional<Packet> {
    return Packet{kind_of(Message::HomeAddress), 0, {home_url, "", ""}};
  });
  broker.on(Message::EndpointIcon, [](const Packet&) -> std::optional<Packet> {
    return Packet{kind_of(Message::EndpointIcon), 0, {""}};
  });
  broker.start();
  SessionClient::instance().start(broker.take_child_end(), 0);
  start_connection_events({});
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  set_page_factory(std::make_shared<WebPageFactory>([] { return web::create_webkit_engine(); }, [] { return false; }));
}

// The web page of the window's current tab, or nothing while it shows none.
inline std::shared_ptr<Browser> current_browser(const ClientWindow& w) {
  if (w.tabs().empty()) return nullptr;
  auto web = std::dynamic_pointer_cast<WebPage>(w.tabs()[static_cast<std::size_t>(w.active_tab())].current);
  return web ? web->browser() : nullptr;
}

// Clicks the middle of a view of the window with the real pointer; false
// when it is not on screen.
inline bool click_view(ClientWindow& w, const ui::View& view) {
  const ui::Point in_window = view.to_host({view.bounds().width() / 2, view.bounds().height() / 2});
  int x = 0, y = 0;
  if (!gui::screen_point(GTK_WIDGET(ui::gtk_window_of(*w.window())), in_window.x, in_window.y, x, y)) return false;
  gui::click_at(x, y);
  return true;
}

inline void stop_web_desktop(FakeBroker& broker) {
  set_page_factory(nullptr);
  SessionClient::instance().shutdown();
  broker.close();
  shutdown_ui();
}

}  // namespace tc::test
