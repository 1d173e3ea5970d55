// A plain page: the toolbar band with the Servers button and the server's
// name, and a message area with the session's state. It opens and shares
// sessions like any page, shows no web content, and lets tests set the
// states a web page would reach by itself.
#pragma once

#include <memory>
#include <string>

#include "tc/page.hpp"
#include "tc/web/web_view.hpp"

namespace tc {

// Answers the window's questions about a page from plain fields, so tab, session and toolbar code
// can run without web content. Setters called through the Page interface store what was asked for,
// and the accessors further down hand those values back to a test. In the other direction,
// session_ready, set_title, set_address and set_loading stand in for what a loading page would
// report. The factory below is a friend, so it can reach the private state of the pages it opens.
class BasicPage : public Page {
 public:
  BasicPage();
  ~BasicPage() override;

  ui::View* window() const override;
  const Server& server() const override { return server_; }
  void set_server(const Server& server) override;
  std::shared_ptr<Connection> connection() const override { return connection_; }
  bool ready() const override { return ready_; }
  bool connecting() const override { return connecting_; }
  bool hidden() const override { return hidden_; }
  bool loading() const override { return loading_; }
  std::string title() const override { return title_; }
  std::string address() const override { return address_; }
  std::map<std::string, Address> socket_origins() const override { return socket_origins_; }
  bool has_page_dialog() const override { return false; }
  ui::Rect server_rect() const override;
  std::vector<std::uint8_t> favicon() const override { return {}; }
  int favicon_size() const override { return 0; }

  void set_history(bool has_previous, bool has_next) override;
  void set_focus_when_ready(bool focus) override { focus_when_ready_ = focus; }
  void set_toolbar_inset(int inset) override;
  void set_window_region(int height, const ui::Rect& excluded) override;
  void set_initial_url(const std::string& url) override { initial_url_ = url; }

  void destroy_window() override;
  void set_hidden(bool hidden, const std::shared_ptr<Page>& transition_from) override;
  void set_inactive(bool inactive) override { inactive_ = inactive; }
  // Empty, like begin_transition, because there is no web content to carry over from one page to
  // the next.
  void copy_transition_from(const std::shared_ptr<Page>&) override {}
  void begin_transition() override {}
  void layout() override;
  void show_error(const std::string& message) override;
  // The address starts empty, so a new page counts as current; once address_ holds text this is
  // false, whatever the text is.
  bool is_address_current() const override { return address_.empty(); }
  void home_stopped() override;
  std::string page_url() const override { return address_; }
  bool shortcut(const ui::KeyEvent& key) override;
  void focus() override;
  // The page keeps ownership; the pointer is null until a view was handed over.
  web::WebView* web_view() const override { return web_view_.get(); }
  // A web view for the window's zoom, print and find commands (tests).
  void set_web_view(std::unique_ptr<web::WebView> view);
  void print() override {
    // Two calls with a view leave prints at 2; without a view it stays 0.
    if (web_view_) ++prints;
  }
  int prints = 0;  // print() with a web view

  // What a web page reaches by itself; tests set them directly.
  void session_ready(const std::string& error);
  void set_title(const std::string& title);
  void set_address(const std::string& address, const Address& origin = {});
  void set_loading(bool loading);

  const std::string& status() const noexcept { return status_; }
  const std::string& initial_url() const noexcept { return initial_url_; }
  std::string pending_url() const override { return initial_url_; }
  bool has_previous() const noexcept { return has_previous_; }
  bool has_next() const noexcept { return has_next_; }
  bool inactive() const noexcept { return inactive_; }
  bool focus_when_ready() const noexcept { return focus_when_ready_; }
  int toolbar_inset() const noexcept { return toolbar_inset_; }
  // Can be -1, which callers must not use as a pixel count.
  int region_height() const noexcept { return region_height_; }
  const ui::Rect& region_excluded() const noexcept { return region_excluded_; }

 private:
  friend class BasicPageFactory;
  class View;
  void changed();
  void servers_pressed();
  void create_view(ui::View& parent, bool show);

  // Plain pointer that owns nothing and starts null, so code that can run before a view exists has
  // to allow for that.
  View* view_ = nullptr;
  Server server_;
  // Shared with other pages of the same server, so letting go of it here does not take the session
  // from them.
  std::shared_ptr<Connection> connection_;
  std::string title_ = "Home";
  std::string address_;
  std::string status_;
  std::string initial_url_;
  std::map<std::string, Address> socket_origins_;
  bool ready_ = false;
  // Starts true while ready_ starts false: a page reports that it is connecting from its
  // construction on.
  bool connecting_ = true;
  bool hidden_ = false;
  bool inactive_ = false;
  bool loading_ = false;
  bool has_previous_ = false;
  bool has_next_ = false;
  bool focus_when_ready_ = false;
  int toolbar_inset_ = 0;
  int region_height_ = -1;  // -1: the whole view
  ui::Rect region_excluded_;
  std::unique_ptr<web::WebView> web_view_;
};

class BasicPageFactory : public PageFactory {
 public:
  std::shared_ptr<Page> open(const Server& server, bool show, ui::View& parent) override;
  // Unlike open, this gets no server, so source is what tells the new page where it belongs.
  std::shared_ptr<Page> open_tab(const std::shared_ptr<Page>& source, ui::View& parent,
                                 const std::string& url) override;
};

}  // namespace tc
