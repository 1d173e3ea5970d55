// The page on the headless UI backend and the fake web engine, with a fake
// session and the broker's requests recorded, for the page's unit tests.
#pragma once

#include <gtest/gtest.h>

#include "tc/browser.hpp"
#include "tc/test/process.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "tc/web/fake.hpp"

namespace tc::test {

using tc::web::FakeWebView;

// The session as the client window's connection would hold it.
class FakeConnection final : public tc::BrowserConnection {
 public:
  explicit FakeConnection(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Until this is called, proxy_port() gives 0 and credentials() gives null, so a test can look at
  // a page whose session is not ready yet.
  void make_ready(int port = 40123) {
    port_ = port;
    credentials_ = tc::SessionProxyCredentials{tc::SecretString(std::string_view("proxy-user")),
                                               tc::SecretString(std::string_view("proxy-secret")),
                                               "Basic realm=\"Tovel Cove\""};
  }
  std::string session_id() const override { return "session-1"; }
  int proxy_port() const override { return port_; }
  const tc::SessionProxyCredentials* credentials() const override { return credentials_ ? &*credentials_ : nullptr; }
  std::filesystem::path profile_folder() const override { return folder_; }
  std::string user_name() const override { return "alice"; }
  std::string home_page() const override { return ""; }
  bool closing() const override { return closing_; }
  const tc::EndpointRecords* endpoint_records() const override { return nullptr; }
  // Answers before it returns, with the address unchanged. Once closing_ is set the callback is
  // dropped, so the caller gets no answer at all.
  void resolve(const tc::Address& address, Done done) override {
    if (!closing_) done(address, {});
  }
  // Nothing is answered here: the request waits in homes until the test calls its done.
  void home(Done done, bool install) override { homes.push_back({std::move(done), install}); }

  struct HomeRequest {
    Done done;
    bool install = false;
  };
  std::vector<HomeRequest> homes;
  std::optional<tc::SessionProxyCredentials> credentials_;
  bool closing_ = false;

 private:
  std::filesystem::path folder_;
  int port_ = 0;
};

inline tc::ui::KeyEvent key_event(tc::ui::Key key, unsigned modifiers) {
  tc::ui::KeyEvent event;
  event.key = key;
  event.modifiers = modifiers;
  return event;
}

// One request as it reached the platform. The test plays the broker by calling reply when it
// likes; until then the request stays unanswered.
struct SentRequest {
  tc::Message kind;
  std::vector<std::string> fields;
  std::function<void(const tc::Packet&)> reply;
};

class PageTest : public testing::Test {
 protected:
  void SetUp() override {
    backend_ = tc::ui::HeadlessBackend::create();
    tc::initialize_ui(backend_);
    tc::ui::WindowOptions options;
    options.title = "Test";
    options.size = {1200, 800};
    window_ = backend_->create_window(options);
    window_->show();
    tc::BrowserPlatform platform;
    platform.engine = &engine_;
    // Hands out the connection at once and keeps the callback, so the test decides when the
    // session opens by calling opened_. A later call replaces the callback kept before.
    platform.open_connection = [this](const tc::Server&, std::function<void(const std::string&)> opened) {
      opened_ = std::move(opened);
      return connection_;
    };
    platform.request = [this](tc::Message kind, std::vector<std::string> fields,
                              std::function<void(const tc::Packet&)> reply) {
      requests_.push_back({kind, std::move(fields), std::move(reply)});
    };
    // Read at each call, so a test may change animations_ after SetUp.
    platform.animations = [this] { return animations_; };
    tc::set_browser_platform(std::move(platform));
    server_.name = "Build box";
  }

  void TearDown() override {
    // Pages are released before the window whose root they were opened in, and the window before
    // the UI shuts down.
    pages_.clear();
    window_.reset();
    tc::shutdown_ui();
    tc::set_browser_platform({});
  }

  std::shared_ptr<tc::Browser> open_page() {
    auto page = tc::Browser::open(server_, true, window_->root());
    page->window->set_bounds(window_->root().local_bounds());
    page->begin_transition();  // as the client window does when the page takes its tab
    // This reference keeps the page alive until TearDown, even when the test drops its own.
    pages_.push_back(page);
    return page;
  }

  // A page whose session is ready and whose web view exists.
  std::shared_ptr<tc::Browser> ready_page() {
    auto page = open_page();
    // The port and credentials must be in place before opened_ reports the session open. The pump
    // then runs the work this queued.
    connection_->make_ready();
    opened_("");
    backend_->pump();
    return page;
  }

  // Throws std::out_of_range when the engine has no environment or the view does not exist yet, so
  // call it after ready_page().
  FakeWebView& view(std::size_t index = 0) {
    return *engine_.environments().at(0)->views().at(index);
  }

  // Sends the page to a URL and lets the fake engine load it.
  void load(tc::Browser& page, FakeWebView& web, const std::string& url, int status = 200) {
    // The first pump lets the navigation reach the fake view, the second delivers what the load
    // caused. A failed ASSERT leaves only this function, and the calling test goes on.
    page.navigate(url);
    backend_->pump();
    ASSERT_FALSE(web.navigations.empty());
    ASSERT_TRUE(web.load(web.navigations.back(), status)) << url;
    backend_->pump();
  }

  // Returns copies in sending order, replies included, so they stay usable when requests_ grows.
  std::vector<SentRequest> sent(tc::Message kind) const {
    std::vector<SentRequest> out;
    for (const auto& r : requests_)
      if (r.kind == kind) out.push_back(r);
    return out;
  }

  // Must stay declared before connection_, whose initializer builds the profile path from it.
  tc::test::TempDir folder_;
  std::shared_ptr<tc::ui::HeadlessBackend> backend_;
  std::unique_ptr<tc::ui::Window> window_;
  tc::web::FakeEngine engine_;
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>(folder_ / "profile");
  std::function<void(const std::string&)> opened_;
  std::vector<SentRequest> requests_;
  std::vector<std::shared_ptr<tc::Browser>> pages_;
  tc::Server server_;
  bool animations_ = false;
};

}  // namespace tc::test
