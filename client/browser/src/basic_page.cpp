// The plain page: toolbar band, Servers button and the session's state.
#include "tc/basic_page.hpp"

#include <stdexcept>

#include "tc/connection.hpp"
#include "tc/ui.hpp"
#include "tc/url.hpp"

namespace tc {

namespace {
constexpr int toolbar_height = 56;
}

class BasicPage::View : public ui::View {
 public:
  explicit View(BasicPage& page) : page_(&page) {}
  void detach() { page_ = nullptr; }

  void paint(ui::Canvas& canvas) override {
    if (!page_) return;
    const int dpi = host() ? host()->dpi() : 96;
    const ui::Rect all = local_bounds();
    ui::CanvasState state(canvas);
    if (page_->region_height_ >= 0) canvas.clip({0, 0, all.right, page_->region_height_});
    canvas.fill_rect(all, theme_color(ThemeColor::Surface));
    canvas.fill_rect({0, 0, all.right, ui::scale(toolbar_height, dpi)}, theme_color(ThemeColor::Window));
    canvas.fill_rect({0, ui::scale(toolbar_height, dpi) - 1, all.right, ui::scale(toolbar_height, dpi)},
                     theme_color(ThemeColor::Border));
    ItemState item;
    item.selected = server_pressed_;
    const ui::Font regular = ui::Font::points(10, 400, dpi);
    draw_servers_button(canvas, page_->server_rect(), dpi, regular, item, server_hot_);
    const ui::Font bold = ui::Font::points(10, 600, dpi);
    const int left = page_->server_rect().right + ui::scale(16, dpi);
    const int right = all.right - ui::scale(16, dpi) - page_->toolbar_inset_;
    if (right > left)
      canvas.draw_text(page_->connecting_ ? std::string("Cancel connection") : page_->server_.name,
                       {left, 0, right, ui::scale(toolbar_height, dpi)}, bold, theme_color(ThemeColor::Text),
                       ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis);
    if (page_->address_.empty() && !page_->hidden_) {
      const ui::Rect message{ui::scale(64, dpi), ui::scale(120, dpi), all.right - ui::scale(64, dpi),
                             all.bottom - ui::scale(80, dpi)};
      canvas.draw_text(page_->server_.name + "\n\n" + page_->status_, message, regular,
                       theme_color(ThemeColor::SecondaryText), ui::text::center | ui::text::word_break);
    }
  }

  bool hit_test(ui::Point p) const override {
    if (!page_) return false;
    if (page_->region_height_ >= 0 && p.y >= page_->region_height_) return false;
    return !page_->region_excluded_.contains(p);
  }

  bool on_mouse(const ui::MouseEvent& event) override {
    if (!page_) return false;
    const bool over = page_->server_rect().contains(event.position);
    if (event.kind == ui::MouseEvent::Kind::Move || event.kind == ui::MouseEvent::Kind::Leave) {
      const bool hot = over && event.kind == ui::MouseEvent::Kind::Move;
      if (hot != server_hot_) {
        server_hot_ = hot;
        invalidate();
      }
      return false;
    }
    if (event.button != ui::MouseButton::Left) return false;
    if (event.kind == ui::MouseEvent::Kind::Down) {
      server_pressed_ = over;
      invalidate();
      return over;
    }
    if (event.kind == ui::MouseEvent::Kind::Up && server_pressed_) {
      server_pressed_ = false;
      invalidate();
      if (over) page_->servers_pressed();
      return true;
    }
    return false;
  }

 private:
  BasicPage* page_;
  bool server_hot_ = false;
  bool server_pressed_ = false;
};

BasicPage::BasicPage() = default;

BasicPage::~BasicPage() { destroy_window(); }

ui::View* BasicPage::window() const { return view_; }

void BasicPage::set_server(const Server& server) {
  server_ = server;
  changed();
}

ui::Rect BasicPage::server_rect() const {
  const int dpi = view_ && view_->host() ? view_->host()->dpi() : 96;
  return ui::Rect::from_size(ui::scale(8, dpi), ui::scale(10, dpi), ui::scale(108, dpi), ui::scale(36, dpi));
}

void BasicPage::set_history(bool has_previous, bool has_next) {
  has_previous_ = has_previous;
  has_next_ = has_next;
}

void BasicPage::set_toolbar_inset(int inset) {
  toolbar_inset_ = inset;
  if (view_) view_->invalidate();
}

void BasicPage::set_window_region(int height, const ui::Rect& excluded) {
  region_height_ = height;
  region_excluded_ = excluded;
  if (view_) view_->invalidate();
}

void BasicPage::create_view(ui::View& parent, bool show) {
  auto view = std::make_unique<View>(*this);
  view->set_visible(show);
  view->set_accessible_name(server_.name + " — Tovel Cove");
  view_ = &static_cast<View&>(parent.add_child(std::move(view)));
}

void BasicPage::destroy_window() {
  if (!view_) return;
  View* view = view_;
  view_ = nullptr;
  ready_ = false;
  view->detach();
  if (ui::View* parent = view->parent()) parent->remove_child(*view);
}

void BasicPage::set_hidden(bool hidden, const std::shared_ptr<Page>&) {
  hidden_ = hidden;
  layout();
}

void BasicPage::layout() {
  if (view_) view_->invalidate();
  if (on_search) on_search();
}

void BasicPage::show_error(const std::string& message) {
  connecting_ = false;
  loading_ = false;
  status_ = message;
  address_.clear();
  changed();
}

void BasicPage::home_stopped() {
  address_.clear();
  changed();
}

bool BasicPage::shortcut(const ui::KeyEvent& key) { return on_key && on_key(key); }

void BasicPage::focus() {
  if (view_) view_->focus();
}

void BasicPage::session_ready(const std::string& error) {
  if (!error.empty()) {
    show_error(error);
    return;
  }
  connecting_ = false;
  ready_ = view_ != nullptr;
  status_ = "Connected.";
  changed();
}

void BasicPage::set_title(const std::string& title) {
  title_ = title;
  changed();
}

void BasicPage::set_address(const std::string& address, const Address& origin) {
  address_ = address;
  if (!origin.url.empty()) {
    try {
      socket_origins_[parse_url(address).origin] = origin;
    } catch (const std::exception&) {
      // an address the page could not have opened names no origin
    }
  }
  changed();
}

void BasicPage::set_loading(bool loading) {
  loading_ = loading;
  changed();
}

void BasicPage::servers_pressed() {
  if (connecting_) {
    if (on_cancel) on_cancel();
  } else if (!hidden_ && on_choose_server) {
    on_choose_server();
  }
}

void BasicPage::changed() {
  if (!view_) return;
  view_->invalidate();
  if (on_state_changed) on_state_changed();
}

std::shared_ptr<Page> BasicPageFactory::open(const Server& server, bool show, ui::View& parent) {
  auto page = std::make_shared<BasicPage>();
  page->server_ = server;
  page->create_view(parent, show);
  page->status_ = "Connecting…";
  std::weak_ptr<BasicPage> weak = page;
  page->connection_ = Connection::open(server, [weak](std::string error) {
    if (auto alive = weak.lock(); alive && alive->window()) alive->session_ready(error);
  });
  return page;
}

std::shared_ptr<Page> BasicPageFactory::open_tab(const std::shared_ptr<Page>& source, ui::View& parent,
                                                 const std::string& url) {
  if (!source || !source->connection() || source->connection()->closing)
    throw std::runtime_error("The server connection is closed.");
  auto page = std::make_shared<BasicPage>();
  page->server_ = source->server();
  page->connection_ = source->connection();
  page->socket_origins_ = source->socket_origins();
  page->initial_url_ = url;
  page->status_ = "Connecting…";
  page->create_view(parent, false);
  std::weak_ptr<BasicPage> weak = page;
  post_to_ui([weak] {
    if (auto alive = weak.lock(); alive && alive->window()) alive->session_ready({});
  });
  return page;
}

}  // namespace tc

namespace tc {

void BasicPage::set_web_view(std::unique_ptr<web::WebView> view) { web_view_ = std::move(view); }

}  // namespace tc
