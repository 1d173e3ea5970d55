// The window's pages as real pages: a tc::Browser on the window's session,
// on the headless UI and the fake web engine, against the scripted broker.
#include <gtest/gtest.h>

#include "headless_fixture.hpp"
#include "tc/web/fake.hpp"
#include "tc/web_page.hpp"

namespace {

using tc::Message;

// Fixture that puts real pages on a headless window. The factory's first callback builds the fake
// engine and keeps a raw pointer to it in engine, which stays null until the factory first asks
// for one. The factory is handed ownership, so engine must not be used once its owner has gone.
class WebPageTest : public tc::test::HeadlessBroker {
 protected:
  void SetUp() override {
    HeadlessBroker::SetUp();
    tc::ui::WindowOptions options;
    options.size = {1100, 720};
    window = backend->create_window(options);
    window->show();
    factory = std::make_shared<tc::WebPageFactory>(
        [this] {
          auto fake = std::make_unique<tc::web::FakeEngine>();
          engine = fake.get();
          return fake;
        },
        [] { return false; });
  }

  // Pages go first, then the factory and the window, and the base fixture last, so nothing built
  // on the headless UI or the broker outlives them. Left to the member destructors, these would
  // run only after the base had been torn down.
  void TearDown() override {
    pages.clear();
    factory.reset();
    window.reset();
    HeadlessBroker::TearDown();
  }

  // Keeps a reference in pages so the page lives until TearDown even if the test drops its own,
  // and gives it the whole client area because no window code lays it out here.
  std::shared_ptr<tc::Page> open(const tc::Server& server) {
    auto page = factory->open(server, true, window->root());
    page->window()->set_bounds(window->root().local_bounds());
    pages.push_back(page);
    return page;
  }

  std::unique_ptr<tc::ui::Window> window;
  std::shared_ptr<tc::WebPageFactory> factory;
  tc::web::FakeEngine* engine = nullptr;
  std::vector<std::shared_ptr<tc::Page>> pages;
};

TEST_F(WebPageTest, APageTakesItsSessionFromTheBrokerAndSharesItWithItsTabs) {
  serve_sessions();
  const tc::Server server = tc::test::sample_servers()[1];
  auto page = open(server);
  int changes = 0;
  page->on_state_changed = [&] { ++changes; };  // installed after the page was made, as the window does
  EXPECT_TRUE(page->connecting());
  ASSERT_TRUE(pump_until([&] { return page->connection() && page->connection()->proxy_port == 8080; }));
  // The engine pointer is tested first because the factory callback may not have run yet.
  ASSERT_TRUE(pump_until([&] { return engine && !engine->environments().empty(); }));
  const auto& environment = *engine->environments().front();
  EXPECT_EQ(environment.proxy_port(), 8080);
  EXPECT_EQ(environment.profile_folder(), "/profiles/p");
  EXPECT_GT(changes, 0);
  EXPECT_EQ(page->server().id, server.id);

  // A second tab on the same session: one OpenServer in all.
  auto tab = factory->open_tab(page, window->root(), "http://127.0.0.1:9000/");
  pages.push_back(tab);
  // Pointer equality: both tabs hold the same connection object, not two with equal values.
  EXPECT_EQ(tab->connection(), page->connection());
  // Pumping first gives a wrongly sent second request the chance to go out before the count.
  backend->pump();
  EXPECT_EQ(broker.count(Message::OpenServer), 1);

  // Pages of another kind and closed sessions are refused as the window expects.
  EXPECT_THROW(factory->open_tab(nullptr, window->root(), {}), std::runtime_error);
  bool closed = false;
  // The close completes later, through its callback, so the refusal is tested only after closed is
  // set.
  page->connection()->close([&] { closed = true; });
  ASSERT_TRUE(pump_until([&] { return closed; }));
  EXPECT_THROW(factory->open_tab(page, window->root(), {}), std::runtime_error);
}

TEST_F(WebPageTest, TheSessionAsThePageSeesIt) {
  serve_sessions();
  auto page = open(tc::test::sample_servers()[1]);
  ASSERT_TRUE(pump_until([&] { return page->connection() && page->connection()->credentials; }));
  auto connection = page->connection();
  tc::SessionOfPage session(connection);
  ASSERT_NE(session.credentials(), nullptr);
  EXPECT_EQ(session.credentials()->password.str(), "proxy-secret");
  EXPECT_EQ(session.credentials()->challenge, "Basic realm=\"x\"");
  EXPECT_EQ(session.session_id(), connection->session_id);

  std::vector<std::string> heard;
  // The address of heard serves as the observer's key in both maps.
  session.endpoint_observers[&heard] = [&] { heard.push_back("endpoints"); };
  session.forwarding_observers[&heard] = [&](const std::string& host, int port) {
    heard.push_back(host + ":" + std::to_string(port));
  };
  // The two packets differ in kind, and the expected list also fixes their order: the denial is
  // heard before the endpoints.
  broker.send(tc::Packet{tc::kind_of(Message::ForwardingDenied), 0, {connection->session_id, "db", "5432"}});
  broker.send(tc::Packet{tc::kind_of(Message::Endpoints), 0, {connection->session_id, ""}});
  ASSERT_TRUE(pump_until([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"db:5432", "endpoints"}));

  // Closing drops the password the page's copy held.
  connection->close({});
  // Checked without pumping: the credentials must be gone as soon as close returns.
  EXPECT_EQ(session.credentials(), nullptr);
  EXPECT_TRUE(session.closing());
}

}  // namespace
