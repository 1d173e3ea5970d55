// A page's web view: the web environment of its session, made once the
// session is ready (or taken up from the one made while it connected), the
// page's view in it, the view's document-start scripts and the engine's
// events the page listens to.
#include <stdexcept>
#include <utility>

#include "page_internal.hpp"
#include "tc/browser.hpp"
#include "tc/page_rules.hpp"
#include "tovelssh/step_times.h"

namespace tc {

namespace {

std::filesystem::path& session_folder() {
  static std::filesystem::path folder;
  return folder;
}

}  // namespace

void set_session_folder(std::filesystem::path folder) { session_folder() = std::move(folder); }

web::EnvironmentOptions environment_options(const std::filesystem::path& profile_folder, int proxy_port,
                                            web::CredentialsProvider credentials) {
  web::EnvironmentOptions options;
  options.profile_folder = profile_folder;
  options.proxy_port = proxy_port;
  options.credentials = std::move(credentials);
  const auto below = profile_folder.lexically_normal().lexically_relative(session_folder().lexically_normal());
  options.keep_cookies = session_folder().empty() || below.empty() || *below.begin() == "..";
  options.upload_folder = session_upload_folder(session_folder(), profile_folder);
  return options;
}

void Browser::create_webview() {
  if (!connection) throw std::runtime_error("The server connection is closed.");
  profile_folder = connection->profile_folder();
  web::Engine* engine = browser_platform().engine;
  if (!engine) throw std::runtime_error("Could not start the web view.");
  const web::EnvironmentOptions options =
      environment_options(profile_folder, connection->proxy_port(), session_credentials(connection));
  auto env = environment;
  try {
    // The one made while connecting serves when it names the same folder and port.
    auto early = std::move(env->early_environment);
    if (early && early->profile_folder() == profile_folder && early->proxy_port() == options.proxy_port) {
      env->webview_environment = std::move(early);
    } else {
      env->webview_environment = engine->create_environment(options);
    }
    if (!env->webview_environment) throw std::runtime_error("The web view did not create an environment.");
  } catch (const std::exception& error) {
    env->error = error.what();
  }
  const auto pages = env->pages;
  for (const auto& weak : pages) {
    auto page = weak.lock();
    if (!page || !page->window) continue;
    if (!env->error.empty()) {
      page->show_engine_failure(env->error);
      continue;
    }
    try {
      page->webview_environment = env->webview_environment;
      page->profile_folder = page->connection->profile_folder();
      page->create_controller();
    } catch (const std::exception& error) {
      page->show_error(error.what());
    }
  }
}

void Browser::create_controller() {
  if (connection) server.user = connection->user_name();
  if (controller_requested) return;
  controller_requested = true;
  if (popup_view) {
    // A script's window.open made this view: it already carries the
    // session's scripts and its opener's load; the page only takes it up.
    controller_ready(std::move(popup_view));
    return;
  }
  if (!webview_environment) throw std::runtime_error("Could not create web view controller");
  if (early_view_) {
    if (&early_view_->environment() == webview_environment.get()) {
      early_view_->session_ready();
      controller_ready(std::move(early_view_));
      return;
    }
    // Made for an environment the session did not take.
    if (web_host_ && page_view_) (void)page_view()->remove_child(*web_host_);
    web_host_ = nullptr;
    early_view_.reset();
  }
  controller_ready(webview_environment->create_view());
}

void Browser::attach_early_view() {
  if (!window || !page_view_ || webview || web_host_ || early_view_ || popup_view || !environment ||
      !environment->early_environment)
    return;
  try {
    early_view_ = environment->early_environment->create_view();
    if (!early_view_) return;
    auto host = early_view_->make_host();
    web_host_ = host.get();
    page_view()->add_child(std::move(host));
    refresh_web_view();  // covered: the page has nothing to show yet
    layout();
  } catch (const std::exception&) {
    // The controller makes its own view once the session is ready.
    if (web_host_) (void)page_view()->remove_child(*web_host_);
    web_host_ = nullptr;
    early_view_.reset();
  }
}

void Browser::controller_ready(std::unique_ptr<web::WebView> view) {
  if (!window) return;  // closed meanwhile: the view goes with this scope
  if (!view) {
    show_error("The web view did not create a controller.");
    return;
  }
  webview = std::move(view);
  tovelssh_step_mark("window: web view made");
  try {
    configure_webview();
    attach_host();
    layout();  // places the web view, covered until it has a page to show
  } catch (const std::exception& error) {
    show_error(error.what());
    return;
  }
  scripts_installed();
}

void Browser::attach_host() {
  if (!webview || !page_view_ || web_host_) return;
  auto host = webview->make_host();
  web_host_ = host.get();
  // Below the toolbar's views, so that nothing of the toolbar is covered.
  page_view()->add_child(std::move(host));
}

void Browser::scripts_installed() {
  ready = true;
  connecting = false;
  update_state(false);
  if (on_state_changed) on_state_changed();
  try {
    if (!initial_url.empty() && !popup_started_) {
      navigate(initial_url);
    } else if (!popup_started_) {
      home();
    }
    if (focus_when_ready && window && window->drawn()) {
      // The keyboard leaves the card that was clicked for this page, which
      // hands it on when it shows.
      keyboard_wanted = true;
      window->focus();
    }
  } catch (const std::exception& error) {
    show_error(error.what());
  }
  focus_when_ready = false;
  if (on_state_changed) on_state_changed();
}

void Browser::configure_webview() {
  std::weak_ptr<Browser> weak = weak_from_this();
  if (connection) {
    connection->endpoint_observers[this] = [weak] {
      if (auto p = weak.lock()) p->update_state(false);
    };
    connection->forwarding_observers[this] = [weak](const std::string& host, int port) {
      if (auto p = weak.lock()) p->on_forwarding_denied(host, port);
    };
  }
  if (!popup_started_) {
    webview->add_document_start_script(socket_host_display_script());
    std::string script;
    try {
      script = session_context_script(server.user);
    } catch (const std::exception&) {
      throw std::runtime_error("Could not create session context script.");
    }
    webview->add_document_start_script(script);
  }
  auto& events = webview->events();
  events.on_navigation_policy = [weak](const web::NavigationAction& action) {
    auto p = weak.lock();
    return p ? p->on_navigation_policy(action) : web::Decision::Cancel;
  };
  events.on_navigation_started = [weak](const web::NavigationStarted& started) {
    if (auto p = weak.lock()) p->on_navigation_started(started);
  };
  events.on_navigation_completed = [weak](const web::NavigationCompleted& completed) {
    if (auto p = weak.lock()) p->on_navigation_completed(completed);
  };
  events.on_uri_changed = [weak](const std::string& uri) {
    if (auto p = weak.lock(); p && p->window && !p->home_placeholder) p->on_address_changed(uri);
  };
  events.on_navigation_committed = [weak](std::uint64_t id) {
    if (auto p = weak.lock()) p->on_navigation_committed(id);
  };
  events.on_navigation_drawn = [weak](std::uint64_t id) {
    if (auto p = weak.lock()) p->on_navigation_drawn(id);
  };
  events.on_title_changed = [weak](const std::string&) {
    auto p = weak.lock();
    // While the page shows something else in its place, that has the
    // title; so has the page left for an address, until the address's
    // document has come.
    if (!p || p->home_placeholder || p->opening_ == Opening::requested || p->shown_failure) return;
    p->title = p->page_title();  // an empty title: the page's address
    if (p->on_state_changed) p->on_state_changed();
  };
  events.on_history_changed = [weak] {
    auto p = weak.lock();
    if (!p || !p->window) return;
    p->update_state(false);
    if (p->on_state_changed) p->on_state_changed();
  };
  events.on_new_window = [weak](web::NewWindowRequest& request) {
    if (auto p = weak.lock(); p && p->window) p->on_new_window_requested(request);
  };
  events.on_close_requested = [weak] {
    post_to_page(weak, [](Browser& p) {
      if (p.on_close) p.on_close();
    });
  };
  events.on_permission = [weak](std::shared_ptr<web::PermissionRequest> request) {
    auto p = weak.lock();
    if (!p || !p->window) return request->deny();
    p->on_permission(std::move(request));
  };
  events.on_script_dialog = [weak](std::shared_ptr<web::ScriptDialog> dialog) {
    auto p = weak.lock();
    if (!p || !p->window) return dialog->dismiss();
    p->on_script_dialog(std::move(dialog));
  };
  events.on_favicon_changed = [weak] {
    if (auto p = weak.lock(); p && p->window) p->refresh_favicon();
  };
  events.on_process_failed = [weak](web::ProcessFailure) {
    if (auto p = weak.lock()) p->show_error(web_view_stopped_text);
  };
  configure_downloads();
  configure_desktop_requests();
}

}  // namespace tc
