// The client window: creation, its views and their wiring, teardown.
#include "tc/client_window.hpp"

#include <algorithm>
#include <stdexcept>

#include "tc/basic_page.hpp"
#include "tc/client_window_views.hpp"
#include "tc/connection.hpp"
#include "tc/server_list.hpp"
#include "tc/session_client.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "window_internal.hpp"

namespace tc {

namespace detail {

std::vector<ClientWindow*>& window_registry() {
  static std::vector<ClientWindow*> registry;
  return registry;
}

// A window keeps itself alive while its native window is open, as the
// native window's own reference would.
std::vector<std::shared_ptr<ClientWindow>>& open_window_references() {
  static std::vector<std::shared_ptr<ClientWindow>> references;
  return references;
}

}  // namespace detail

namespace {

std::shared_ptr<PageFactory>& factory_slot() {
  static std::shared_ptr<PageFactory> factory = std::make_shared<BasicPageFactory>();
  return factory;
}

}  // namespace

void set_page_factory(std::shared_ptr<PageFactory> factory) {
  factory_slot() = factory ? std::move(factory) : std::make_shared<BasicPageFactory>();
}

PageFactory& page_factory() { return *factory_slot(); }

ClientWindow::ClientWindow() : views_(std::make_unique<Views>()) {}

ClientWindow::~ClientWindow() {
  // The views hold plain pointers back to this window: they go first.
  if (window_) window_->close();
  window_.reset();
}

std::vector<ClientWindow*> ClientWindow::registry() { return detail::window_registry(); }

ClientWindow* ClientWindow::first_live_window() {
  for (ClientWindow* w : detail::window_registry())
    if (w->has_window()) return w;
  return nullptr;
}

bool ClientWindow::has_window() const { return window_ && window_->is_open() && !destroyed_; }

std::shared_ptr<ClientWindow> ClientWindow::create(const std::string& session_folder, bool show,
                                                   std::optional<ui::Rect> placement) {
  std::shared_ptr<ClientWindow> w(new ClientWindow());
  w->session_folder_ = session_folder;
  w->set_servers(SessionClient::instance().list_servers());

  ui::Backend& backend = ui_backend();
  ui::WindowOptions options;
  options.title = "Tovel Cove";
  options.size = {1100, 760};
  options.min_size = {740, 580};
  options.decorated = false;
  if (placement && !placement->empty()) options.size = placement->size();
  w->window_ = backend.create_window(options);
  if (!w->window_) throw std::runtime_error("Could not create Tovel Cove window.");
  detail::window_registry().push_back(w.get());
  detail::open_window_references().push_back(w);

  std::weak_ptr<ClientWindow> weak = w;
  w->window_->set_on_destroy([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->teardown();
    // The object may not go while its native window is still closing.
    post_to_ui([self] {
      auto& refs = detail::open_window_references();
      refs.erase(std::remove(refs.begin(), refs.end(), self), refs.end());
    });
  });
  w->window_->set_on_resize([weak](ui::Size) {
    if (auto self = weak.lock()) self->layout();
  });
  w->window_->set_on_activate([weak](bool active) {
    auto self = weak.lock();
    if (!self) return;
    // A drag of a tab ends when the window loses the pointer with the focus.
    if (!active) self->dragged_tab_ = -1;
    if (active) self->report_window();
    if (active && self->has_window() && self->showing_list() && !self->fetch_page_) self->reload_servers();
  });

  w->build_views();
  apply_window_theme(*w->window_);
  w->layout();
  w->open_first_tab();
  if (placement) w->window_->move_to({placement->left, placement->top});
  if (show) {
    w->present();
    w->report_window();
  }
  return w;
}

void ClientWindow::present() {
  if (has_window()) window_->present();
}

void ClientWindow::report_window() {
  if (!has_window()) return;
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  window_->export_handle([weak](std::string handle) {
    // The broker keeps the last one it was told of: one per process.
    static std::string reported;
    if (!weak.lock() || handle.empty() || handle == reported) return;
    try {
      SessionClient::instance().request(Message::ClientWindow, {handle}, [](Packet) {});
      reported = std::move(handle);
    } catch (const std::exception&) {
      // No broker (yet): the next activation tells it.
    }
  });
}

void ClientWindow::close_window() {
  if (window_ && window_->is_open()) window_->close();
}

void ClientWindow::set_servers(std::vector<Server> servers) {
  servers_.clear();
  gateways_.clear();
  for (Server& server : servers) {
    if (server.gateway) gateways_.push_back(server);
    if (!server.gateway || show_gateways_) servers_.push_back(std::move(server));
  }
}

void ClientWindow::toggle_gateways() {
  if (busy_) return;
  std::vector<Server> all = servers_;
  if (!show_gateways_) all.insert(all.end(), gateways_.begin(), gateways_.end());
  show_gateways_ = !show_gateways_;
  set_servers(std::move(all));
  rebuild_cards();
}

void ClientWindow::open_first_tab() {
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (!tabs_[i].current) {
      select_tab(static_cast<int>(i), true);
      return;
    }
  }
  Tab tab;
  tab.pages.emplace_back(std::monostate{});
  tabs_.push_back(std::move(tab));
  refresh_tabs();
  select_tab(static_cast<int>(tabs_.size()) - 1, true);
  rebuild_cards();
}

void ClientWindow::teardown() {
  if (destroyed_) return;
  destroyed_ = true;
  search_suggestions_.close();
  find_page_.reset();
  close_fetch_page(false);
  std::vector<std::shared_ptr<Connection>> sessions;
  for (Tab& tab : tabs_) {
    for (const auto& page : tab.live_pages()) {
      page->on_state_changed = {};
      page->destroy_window();
      auto connection = page->connection();
      if (connection && std::find(sessions.begin(), sessions.end(), connection) == sessions.end())
        sessions.push_back(connection);
    }
  }
  tabs_.clear();
  for (const auto& connection : sessions) retire(connection);
  refresh_connected_all();
  if (closing_connections_.empty()) unregister();
}

void ClientWindow::unregister() {
  if (unregistered_) return;
  unregistered_ = true;
  auto& registry = detail::window_registry();
  registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
  if (registry.empty()) {
    page_factory().prepare(nullptr);
    quit_ui_loop();
  }
}

void ClientWindow::show_error_box(const std::string& message) {
  show_error(has_window() ? window_.get() : nullptr, message);
}

void ClientWindow::set_selected_server(int index) {
  selected_server_ = index;
  prepare_server(index);
}

void ClientWindow::prepare_server(int index) {
  if (destroyed_ || busy_ || connecting_ || !has_window() || !showing_list() || index < 0 ||
      index >= static_cast<int>(servers_.size()))
    return;
  const Server& server = servers_[static_cast<std::size_t>(index)];
  // A connected server opens another tab of its session: nothing to set up.
  if (server.gateway || connected_.count(server.id) != 0) return;
  page_factory().prepare(&server);
}

}  // namespace tc
