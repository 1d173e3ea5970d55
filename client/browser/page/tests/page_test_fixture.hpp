// A page on the headless UI backend and the fake web engine, on a session
// whose endpoints and broker requests the test controls.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tc/browser.hpp"
#include "tc/endpoints_text.hpp"
#include "tc/test/process.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "tc/web/fake.hpp"

namespace tc::test {

// One registered endpoint as the endpoints text carries it.
struct TestEndpoint {
  std::string kind, address, port, name, owner, detail;
};

// Answers as a connection would, but from plain fields. Until make_ready() runs, proxy_port() is 0
// and credentials() is null, so a page can be held in its connecting state.
class TestSession final : public BrowserConnection {
 public:
  TestSession(std::string id, std::filesystem::path folder) : id_(std::move(id)), folder_(std::move(folder)) {}

  void make_ready() {
    port_ = 40123;
    credentials_ = SessionProxyCredentials{SecretString(std::string_view("proxy-user")),
                                           SecretString(std::string_view("proxy-secret")),
                                           "Basic realm=\"Tovel Cove\""};
  }
  // Replaces the endpoints and tells the observers, as an Endpoints event does.
  void set_endpoints(const std::vector<TestEndpoint>& endpoints) {
    std::string text;
    for (const auto& e : endpoints)
      for (const std::string* field : {&e.kind, &e.address, &e.port, &e.name, &e.owner, &e.detail}) {
        // Each field ends in a NUL, even an empty one, so an endpoint always adds six terminators
        // and its fields keep their positions. The NUL needs push_back, because appending "\0" as
        // a C string would add nothing.
        text += *field;
        text.push_back('\0');
      }
    // A failed decode returns from here only: no observer is told, and the calling test goes on.
    ASSERT_TRUE(decode_endpoints(text, records_));
    // Iterates over a copy, so an observer may add or remove entries while it runs without
    // invalidating the loop.
    const auto observers = endpoint_observers;
    for (const auto& [key, observer] : observers) observer();
  }

  std::string session_id() const override { return id_; }
  int proxy_port() const override { return port_; }
  const SessionProxyCredentials* credentials() const override { return credentials_ ? &*credentials_ : nullptr; }
  std::filesystem::path profile_folder() const override { return folder_; }
  std::string user_name() const override { return "alice"; }
  std::string home_page() const override { return ""; }
  bool closing() const override { return closing_; }
  const EndpointRecords* endpoint_records() const override { return &records_; }
  // Calls done before returning, with the address unchanged.
  void resolve(const Address& address, Done done) override { done(address, {}); }
  // Drops the callback, so a home lookup stays unanswered.
  void home(Done, bool) override {}

  bool closing_ = false;

 private:
  std::string id_;
  std::filesystem::path folder_;
  int port_ = 0;
  std::optional<SessionProxyCredentials> credentials_;
  EndpointRecords records_;
};

struct SentRequest {
  Message kind;
  std::vector<std::string> fields;
  std::function<void(const Packet&)> reply;
};

class PageFixture : public testing::Test {
 protected:
  void SetUp() override {
    backend_ = ui::HeadlessBackend::create();
    initialize_ui(backend_);
    reload_theme();
    ui::WindowOptions options;
    options.size = {1200, 800};
    window_ = backend_->create_window(options);
    window_->show();
    session_ = std::make_shared<TestSession>("session-1", folder_ / "profile");
    BrowserPlatform platform;
    platform.engine = &engine_;
    // Returns the session at once but keeps the callback, so the test decides when and how the
    // opening ends. A second open gets the same session and replaces opened_.
    platform.open_connection = [this](const Server&, std::function<void(const std::string&)> opened) {
      opened_ = std::move(opened);
      return session_;
    };
    platform.request = [this](Message kind, std::vector<std::string> fields, std::function<void(const Packet&)> reply) {
      requests_.push_back({kind, std::move(fields), std::move(reply)});
    };
    platform.animations = [] { return false; };
    set_browser_platform(std::move(platform));
    server_.name = "Build box";
  }

  void TearDown() override {
    // Pages go before the window whose root they were opened in, and the window before the UI
    // shuts down.
    pages_.clear();
    window_.reset();
    shutdown_ui();
    // The platform holds this and a pointer to engine_, so it is cleared before the fixture's
    // members are destroyed.
    set_browser_platform({});
  }

  // A page whose session is ready and whose web view exists.
  std::shared_ptr<Browser> ready_page() {
    auto page = Browser::open(server_, true, window_->root());
    page->window->set_bounds(window_->root().local_bounds());
    page->begin_transition();
    pages_.push_back(page);
    // The port and credentials must be set before opened_ reports success, which the empty string
    // stands for.
    session_->make_ready();
    opened_("");
    backend_->pump();
    return page;
  }

  // Looks only in the first environment; at() throws if it or the view does not exist yet.
  web::FakeWebView& view(std::size_t index = 0) { return *engine_.environments().at(0)->views().at(index); }

  // The page shows the URL, loaded by the fake engine.
  void load(Browser& page, const std::string& url) {
    page.navigate(url);
    backend_->pump();
    ASSERT_FALSE(view().navigations.empty());
    ASSERT_TRUE(view().load(view().navigations.back()));
    backend_->pump();
  }

  // Returns copies in sending order; requests made later need another call.
  std::vector<SentRequest> sent(Message kind) const {
    std::vector<SentRequest> out;
    for (const auto& r : requests_)
      if (r.kind == kind) out.push_back(r);
    return out;
  }

  // Declared first, so it is destroyed after the members that use paths inside it.
  TempDir folder_;
  std::shared_ptr<ui::HeadlessBackend> backend_;
  std::unique_ptr<ui::Window> window_;
  ui::HeadlessWindow& headless() { return static_cast<ui::HeadlessWindow&>(*window_); }
  web::FakeEngine engine_;
  std::shared_ptr<TestSession> session_;
  std::function<void(const std::string&)> opened_;
  std::vector<SentRequest> requests_;
  std::vector<std::shared_ptr<Browser>> pages_;
  Server server_;
};

}  // namespace tc::test
