// Helpers shared by the page's source files.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tc/browser.hpp"
#include "tc/ui.hpp"

namespace tc {

// Runs the task on the UI thread later, if the page still has its window.
inline void post_to_page(const std::weak_ptr<Browser>& weak, std::function<void(Browser&)> task) {
  post_to_ui([weak, task = std::move(task)] {
    if (auto page = weak.lock(); page && page->window) task(*page);
  });
}

// The top-level window that shows the view; null when none does. A page's
// questions belong to it.
inline ui::Window* window_of(const ui::View* view) {
  if (!view || !view->host()) return nullptr;
  for (ui::Window* window : ui_backend().open_windows())
    if (&window->host() == view->host()) return window;
  return nullptr;
}

// The connection whose credentials an environment answers with; set when
// an environment made ahead of its session is taken up.
using ConnectionSlot = std::shared_ptr<std::weak_ptr<BrowserConnection>>;

// Asked on every challenge: the session's credentials while it lives (none
// before it is ready).
web::CredentialsProvider slot_credentials(ConnectionSlot slot);
web::CredentialsProvider session_credentials(const std::shared_ptr<BrowserConnection>& connection);

// The web environment of a session on the profile and proxy port given.
web::EnvironmentOptions environment_options(const std::filesystem::path& profile_folder, int proxy_port,
                                            web::CredentialsProvider credentials);

// The environment made for the server likely to be opened next.
struct SpareEnvironment {
  std::string server_id;
  std::shared_ptr<web::Environment> environment;
  ConnectionSlot owner = std::make_shared<std::weak_ptr<BrowserConnection>>();
  double made_ms = 0;
  ui::TimerId retry = 0;
  ui::TimerId expiry = 0;
};

SpareEnvironment& spare_environment();
// Lets the spare and its timers go; keeps the time of the last preparation.
void drop_spare_environment();

// Ends the page's downloads in flight as cancelled, each telling the broker
// now (a program that ends next would otherwise leave them untold). Called
// when the page's window goes; UI thread.
void end_page_downloads(const Browser* page);

// The folder where the files chosen for the pages of the session on that
// profile are put, "Uploads/<profile folder's name>" in the run's folder
// (made here); empty without a run's folder.
std::filesystem::path session_upload_folder(const std::filesystem::path& session_folder,
                                            const std::filesystem::path& profile_folder);

// The copies of files chosen for the page's document go (the document was
// replaced, or the page is going). UI thread.
void end_page_uploads(const Browser* page);
// Everything the page asked of the desktop ends with it. UI thread.
void end_page_desktop_requests(const Browser* page);

}  // namespace tc
