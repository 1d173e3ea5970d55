// What a page asks of the desktop. The window's sandbox holds none of the
// person's folders, no printer and no bus, so the broker, outside it and with
// the person's own rights, answers: the files chosen for an upload come in as
// read-only copies that live as long as the document that asked for them;
// printing goes through the desktop's print dialog and printers; a page's
// notifications are the desktop's own. What nothing here can give (a camera,
// a microphone, the location) is refused at once, and the page says why.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "page_internal.hpp"
#include "tc/browser.hpp"
#include "tc/page_rules.hpp"
#include "tc/ui.hpp"

namespace tc {
namespace {

void send_request(Message kind, std::vector<std::string> fields, std::function<void(const Packet&)> reply) {
  const auto& request = browser_platform().request;
  if (!request) throw std::runtime_error("The session broker is unavailable.");
  request(kind, std::move(fields), std::move(reply));
}

// The uploads a page's document holds, until it is replaced or the page goes. UI thread.
std::map<const Browser*, std::vector<std::string>>& page_uploads() {
  static std::map<const Browser*, std::vector<std::string>> uploads;
  return uploads;
}

// The refusals each page has explained on its status line already. UI thread.
std::map<const Browser*, std::set<web::PermissionKind>>& told_refusals() {
  static std::map<const Browser*, std::set<web::PermissionKind>> told;
  return told;
}

void end_upload(const std::string& upload) {
  try {
    send_request(Message::EndUpload, {upload}, [](const Packet&) {});
  } catch (const std::exception&) {
    // The run's end removes the copies with the session's folder.
  }
}

// Why a page gets no such access at all; empty for what may be asked.
std::string refusal_reason(web::PermissionKind kind) {
  switch (kind) {
    case web::PermissionKind::Microphone: return microphone_refused_text;
    case web::PermissionKind::Camera: return camera_refused_text;
    case web::PermissionKind::CameraAndMicrophone: return camera_and_microphone_refused_text;
    case web::PermissionKind::Geolocation: return location_refused_text;
    default: return {};
  }
}

// Says once a page why it gets no such access.
void say_refused(Browser& page, web::PermissionKind kind) {
  const std::string reason = refusal_reason(kind);
  if (!reason.empty() && told_refusals()[&page].insert(kind).second) page.set_status(reason);
}

const char* failure_of(const Packet& reply, const char* fallback) {
  return reply.kind == kind_of(Message::Failed) && !reply.parts.empty() ? reply.parts[0].c_str() : fallback;
}

// The broker hears whether the page was drawn into its print file.
void finish_print(const std::string& id, bool drawn, const std::weak_ptr<Browser>& weak) {
  try {
    send_request(drawn ? Message::PrintDone : Message::PrintFailed, {id}, [weak, drawn](const Packet& reply) {
      auto p = weak.lock();
      if (!p || !p->window) return;
      if (reply.kind == kind_of(Message::Ok))
        p->set_status(drawn ? printed_text : print_failed_text);
      else
        p->show_error(failure_of(reply, print_failed_text));
    });
  } catch (const std::exception& error) {
    if (auto p = weak.lock(); p && p->window) p->show_error(error.what());
  }
}

}  // namespace

std::filesystem::path session_upload_folder(const std::filesystem::path& session_folder,
                                            const std::filesystem::path& profile_folder) {
  // A folder of its own for each session's pages, named after its profile:
  // one session's page processes see nothing chosen for another's.
  const std::string name = profile_folder.filename().string();
  if (session_folder.empty() || name.empty() || name.front() == '.') return {};
  const auto folder = session_folder / "Uploads" / name;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return error ? std::filesystem::path() : folder;
}

void end_page_desktop_requests(const Browser* page) {
  end_page_uploads(page);
  told_refusals().erase(page);
}

void end_page_uploads(const Browser* page) {
  const auto found = page_uploads().find(page);
  if (found == page_uploads().end()) return;
  const std::vector<std::string> uploads = std::move(found->second);
  page_uploads().erase(found);
  for (const std::string& upload : uploads) end_upload(upload);
}

// ---------------------------------------------------------------- the page's side

void Browser::configure_desktop_requests() {
  if (!webview) return;
  std::weak_ptr<Browser> weak = weak_from_this();
  auto& events = webview->events();
  events.on_file_chooser = [weak](std::shared_ptr<web::FileChooserRequest> request) {
    auto page = weak.lock();
    if (!page || !page->window || !page->webview) return request->cancel();
    const std::string folder = page->webview->environment().upload_folder().filename().string();
    if (folder.empty()) {
      request->cancel();
      return page->show_error(no_upload_folder_text);
    }
    std::string types;
    for (const std::string& type : request->mime_types()) types += (types.empty() ? "" : "\n") + type;
    const char* what = request->folder() ? "folder" : request->multiple() ? "files" : "file";
    try {
      send_request(Message::ChooseFiles, {folder, what, types}, [weak, request](const Packet& reply) {
        auto p = weak.lock();
        if (reply.kind == kind_of(Message::ChooseFiles) && reply.parts.size() >= 2) {
          // The copies live while the page's document does.
          if (!p || !p->window) {
            end_upload(reply.parts[0]);
            return request->cancel();
          }
          page_uploads()[p.get()].push_back(reply.parts[0]);
          request->select(std::vector<std::filesystem::path>(reply.parts.begin() + 1, reply.parts.end()));
          return;
        }
        request->cancel();
        if (reply.kind == kind_of(Message::Failed) && p && p->window)
          p->show_error(failure_of(reply, upload_failed_text));
      });
    } catch (const std::exception& error) {
      request->cancel();
      page->show_error(error.what());
    }
  };
  events.on_notification = [weak](const web::WebNotification& notification) {
    try {
      send_request(Message::ShowNotification, {notification.title, notification.body, notification.uri},
                   [weak](const Packet& reply) {
                     auto p = weak.lock();
                     if (reply.kind != kind_of(Message::Ok) && p && p->window)
                       p->set_status(failure_of(reply, notification_failed_text));
                   });
    } catch (const std::exception& error) {
      if (auto p = weak.lock(); p && p->window) p->set_status(error.what());
    }
  };
  events.on_file_drop_refused = [weak] {
    if (auto p = weak.lock(); p && p->window) p->set_status(file_drop_refused_text);
  };
  events.on_devices_asked = [weak](web::PermissionKind kind) {
    if (auto p = weak.lock(); p && p->window) say_refused(*p, kind);
  };
}

void Browser::print() {
  if (!window || !webview) return;
  std::weak_ptr<Browser> weak = weak_from_this();
  try {
    send_request(Message::PrintBegin, {page_title()}, [weak](const Packet& reply) {
      auto p = weak.lock();
      if (reply.kind == kind_of(Message::PrintBegin) && reply.parts.size() == 4) {
        const std::string id = reply.parts[0];
        // Drawn, or not: the broker hears of it in any case.
        if (!p || !p->window || !p->webview) return finish_print(id, false, weak);
        p->set_status(printing_text);
        p->webview->print_to_file(reply.parts[1], reply.parts[2], reply.parts[3],
                                  [id, weak](const std::string& error) { finish_print(id, error.empty(), weak); });
        return;
      }
      if (reply.kind == kind_of(Message::Failed) && p && p->window) p->show_error(failure_of(reply, print_failed_text));
    });
  } catch (const std::exception& error) {
    show_error(error.what());
  }
}

void Browser::on_permission(std::shared_ptr<web::PermissionRequest> request) {
  const auto phrase = permission_phrase(request->kind());
  if (!phrase) return request->deny();
  std::weak_ptr<Browser> weak = weak_from_this();
  // Refused at once where nothing here could give it, and said why, once a page.
  if (!refusal_reason(request->kind()).empty()) {
    request->deny();
    return say_refused(*this, request->kind());
  }
  const std::string question = permission_question(request->uri(), *phrase);
  const auto ask = [weak, request, question] {
    auto p = weak.lock();
    if (!p || !p->window) return request->deny();
    ui::MessageBoxSpec spec{permission_caption, question, ui::MessageIcon::Question, ui::MessageButtons::YesNo,
                            ui::DialogResult::No};
    ui_backend().message_box(window_of(p->window), spec, [request](ui::DialogResult result) {
      if (result == ui::DialogResult::Yes)
        request->allow();
      else
        request->deny();
    });
  };
  if (request->kind() != web::PermissionKind::Notifications) return post_to_ui(ask);
  // Notifications are the desktop's to show: asked only where it shows them.
  try {
    send_request(Message::ShowNotification, {}, [weak, request, ask](const Packet& reply) {
      if (reply.kind == kind_of(Message::Ok)) return ask();
      request->deny();
      auto p = weak.lock();
      if (p && p->window && told_refusals()[p.get()].insert(request->kind()).second)
        p->set_status(failure_of(reply, notification_failed_text));
    });
  } catch (const std::exception& error) {
    request->deny();
    set_status(error.what());
  }
}

}  // namespace tc
