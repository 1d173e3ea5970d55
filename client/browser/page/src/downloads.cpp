// Downloads of a page: the verdict on document responses, the road of one
// download through the broker (DownloadBegin, the staging file the web view
// writes, DownloadDone or DownloadFailed) and the session's history.
#include "tc/downloads.hpp"

#include "page_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tc/browser.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "tc/url.hpp"

namespace tc {

// ---------------------------------------------------------------- headers and history

std::string last_header(const web::Headers& headers, std::string_view name) {
  std::string value;
  for (const auto& [header, text] : headers)
    if (ascii_lowercase(header) == name) value = text;
  return value;
}

bool is_download_response(const web::Headers& headers) {
  const std::string disposition = ascii_lowercase(last_header(headers, "content-disposition"));
  const std::string type = ascii_lowercase(last_header(headers, "content-type"));
  return disposition.starts_with("attachment") || type.starts_with("application/octet-stream");
}

std::string download_file_name(std::string_view disposition) {
  const std::string lower = ascii_lowercase(std::string(disposition));
  constexpr std::string_view extended = "filename*=utf-8''";
  constexpr std::string_view plain = "filename=";
  if (const auto at = lower.find(extended); at != std::string::npos) {
    std::string_view value = disposition.substr(at + extended.size());
    value = value.substr(0, value.find(';'));
    return percent_decode(value);
  }
  if (const auto at = lower.find(plain); at != std::string::npos) {
    const std::string value = trim(std::string(disposition.substr(at + plain.size())));
    if (value.starts_with('"')) {
      const auto close = value.find('"', 1);
      return value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return value.substr(0, value.find(';'));
  }
  return download_default_name;
}

std::string url_file_name(const std::string& url) {
  std::string name;
  try {
    std::string path = parse_url(url).path;
    path = path.substr(0, path.find_first_of("?#"));
    name = percent_decode(std::string_view(path).substr(path.rfind('/') + 1));
  } catch (const std::exception&) {
    return download_default_name;
  }
  // Only a plain name of one path segment: the save dialog proposes it.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     std::none_of(name.begin(), name.end(), [](char c) {
                       return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                     });
  return plain ? name : std::string(download_default_name);
}

void add_download(DownloadHistory& history, std::shared_ptr<DownloadStatus> status) {
  if (history.size() >= max_download_history)
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - max_download_history + 1));
  history.push_back(std::move(status));
}

std::string download_history_text(const DownloadHistory& history) {
  std::string text;
  for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
    if (!*entry) continue;
    if (!text.empty()) text += "\n\n";
    text += (*entry)->name + "\n" + (*entry)->state;
    if (text.size() >= download_history_text_limit) break;
  }
  return text.empty() ? std::string(no_downloads_text) : text;
}

// ---------------------------------------------------------------- one download

namespace {

void send_request(Message kind, std::vector<std::string> fields, std::function<void(const Packet&)> reply) {
  const auto& request = browser_platform().request;
  if (!request) throw std::runtime_error("The session broker is unavailable.");
  request(kind, std::move(fields), std::move(reply));
}

// One download from the page's decision to the broker's last reply. It lives
// in the list below while anything may still call it: the broker's replies
// hold it, the web view's events reach it through a weak reference.
class Download : public std::enable_shared_from_this<Download> {
 public:
  Download(const std::shared_ptr<Browser>& page, std::string uri, std::shared_ptr<DownloadStatus> status)
      : page_(page), owner_(page.get()), uri_(std::move(uri)), status_(std::move(status)) {}

  const std::string& uri() const noexcept { return uri_; }
  bool attached() const noexcept { return engine_ != nullptr; }
  bool ended() const noexcept { return finished_; }
  bool belongs_to(const Browser* page) const { return !page_.expired() && page_.lock().get() == page; }
  // Started by that page, which may be going (its last reference runs out).
  bool started_by(const Browser* page) const noexcept { return owner_ == page; }

  // Asks the broker for a staging file. Throws when the request cannot be sent.
  void start();
  // The web view's download of this response arrived.
  void attach(std::shared_ptr<web::Download> engine);
  // Ends the download once: an empty text means success.
  void finish(const std::string& error);

 private:
  void begin_replied(const Packet& reply);
  void hand_destination();
  void engine_finished(const std::filesystem::path& file);
  void engine_failed(const std::string& message, bool cancelled);
  void complete(const Packet* reply, const std::string& error);
  std::shared_ptr<Browser> live_page() const {
    auto page = page_.lock();
    return page && page->window ? page : nullptr;
  }

  std::weak_ptr<Browser> page_;
  const Browser* owner_;  // compared only, never used
  std::string uri_;
  std::shared_ptr<DownloadStatus> status_;
  std::shared_ptr<web::Download> engine_;
  std::string download_id_;
  std::string staging_;
  bool begun_ = false;  // DownloadBegin went out
  bool destination_asked_ = false;
  bool destination_given_ = false;
  bool engine_ended_ = false;
  bool finished_ = false;
};

// UI thread only. Oldest first.
std::vector<std::shared_ptr<Download>>& live_downloads() {
  static std::vector<std::shared_ptr<Download>> list;
  return list;
}

void forget(const Download* download) {
  auto& list = live_downloads();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& item) { return item.get() == download; }),
             list.end());
}

// Ended downloads whose engine side never came (the navigation stopped
// first) are kept only for a while.
constexpr std::size_t max_unattached_ended = 32;
void forget_stale_downloads() {
  auto& list = live_downloads();
  std::size_t ended = static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const auto& item) { return item->ended() && !item->attached(); }));
  for (auto it = list.begin(); it != list.end() && ended > max_unattached_ended;) {
    if ((*it)->ended() && !(*it)->attached()) {
      it = list.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
}

void Download::start() {
  begun_ = true;
  auto self = shared_from_this();
  send_request(Message::DownloadBegin, {status_->name}, [self](const Packet& reply) { self->begin_replied(reply); });
}

void Download::begin_replied(const Packet& reply) {
  if (finished_) {
    // Ended while the broker asked where to save it (its page closed): the
    // broker forgets the place it has just been given.
    if (reply.kind == kind_of(Message::DownloadBegin) && reply.parts.size() == 2) {
      try {
        send_request(Message::DownloadFailed, {reply.parts[0]}, [](const Packet&) {});
      } catch (const std::exception&) {
      }
    }
    return;
  }
  try {
    if (reply.kind == kind_of(Message::DownloadBegin) && reply.parts.size() == 2) {
      download_id_ = reply.parts[0];
      staging_ = reply.parts[1];
      // The broker has the identifier now: a page closed meanwhile still tells it.
      if (!live_page()) return finish(download_cancelled);
      if (staging_.empty()) return finish(staging_file_failed);
      hand_destination();
    } else if (reply.kind == kind_of(Message::Failed) && !reply.parts.empty()) {
      finish(reply.parts[0]);
    } else {
      finish(download_cancelled);
    }
  } catch (const std::exception& error) {
    finish(error.what());
  }
}

void Download::attach(std::shared_ptr<web::Download> engine) {
  engine_ = std::move(engine);
  std::weak_ptr<Download> weak = weak_from_this();
  auto& events = engine_->events();
  events.on_destination = [weak](const std::string& suggested) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->begun_) {
      // A download the page did not decide on (a link's download attribute):
      // the engine's suggestion names it, and the broker is asked now.
      self->status_->name = suggested.empty() ? std::string(download_default_name) : suggested;
      try {
        self->start();
      } catch (const std::exception& error) {
        self->finish(error.what());
        return;
      }
    }
    self->destination_asked_ = true;
    self->hand_destination();
  };
  events.on_progress = [weak](std::uint64_t, std::uint64_t) {
    // A closed page's download ends at its next chunk.
    if (auto self = weak.lock(); self && !self->live_page()) self->finish(download_cancelled);
  };
  events.on_finished = [weak](const std::filesystem::path& file) {
    if (auto self = weak.lock()) self->engine_finished(file);
  };
  events.on_failed = [weak](const std::string& message, bool cancelled) {
    if (auto self = weak.lock()) self->engine_failed(message, cancelled);
  };
  if (finished_) {
    // Ended before the web view began it (the broker refused, say).
    engine_ended_ = true;
    engine_->cancel();
    forget(this);
  }
}

void Download::hand_destination() {
  if (finished_ || destination_given_ || !engine_ || !destination_asked_ || staging_.empty()) return;
  destination_given_ = true;
  engine_->set_destination(std::filesystem::path(staging_));
}

void Download::engine_finished(const std::filesystem::path& file) {
  engine_ended_ = true;
  // The body must be on disk before the broker copies it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  finish(synced ? std::string() : std::string(download_flush_failed));
}

void Download::engine_failed(const std::string& message, bool cancelled) {
  engine_ended_ = true;
  if (cancelled) return finish(download_cancelled);
  // The web view layer refuses a staging file that exists already (it is
  // never overwritten) or that cannot be made.
  if (message.starts_with("Could not create the download file")) return finish(staging_file_failed);
  finish(download_interrupted);
}

void Download::finish(const std::string& error) {
  if (finished_) return;
  finished_ = true;
  auto self = shared_from_this();
  if (engine_ && !engine_ended_ && !error.empty()) {
    engine_ended_ = true;
    engine_->cancel();
  }
  if (download_id_.empty()) return complete(nullptr, error);
  try {
    send_request(error.empty() ? Message::DownloadDone : Message::DownloadFailed, {download_id_},
                 [self, error](const Packet& reply) { self->complete(&reply, error); });
  } catch (const std::exception& failure) {
    const Packet failed{kind_of(Message::Failed), 0, {failure.what()}};
    complete(&failed, error);
  }
}

void Download::complete(const Packet* reply, const std::string& error) {
  const std::string text =
      reply && reply->kind == kind_of(Message::Failed) && !reply->parts.empty() ? reply->parts[0] : error;
  status_->state = text.empty() ? std::string(download_saved) : text;
  if (auto page = live_page()) {
    page->download_status = text.empty() ? std::string(download_saved_status) : text;
    page->downloading = false;
    if (text.empty() || text == download_cancelled)
      page->set_status(page->download_status);
    else
      page->show_error(text);
  }
  // A download whose engine side has not come keeps its place, so that a
  // late one is cancelled instead of being taken for a new download.
  if (attached())
    forget(this);
  else
    forget_stale_downloads();
}

// The download of this page that waits for its engine side: the one of the
// same address, else the oldest.
std::shared_ptr<Download> awaiting_engine(const Browser* page, const std::string& uri) {
  std::shared_ptr<Download> oldest;
  for (const auto& item : live_downloads()) {
    if (item->attached() || !item->belongs_to(page)) continue;
    if (item->uri() == uri) return item;
    if (!oldest) oldest = item;
  }
  return oldest;
}


}  // namespace

void end_page_downloads(const Browser* page) {
  // A copy: finishing changes the list.
  const auto list = live_downloads();
  for (const auto& download : list)
    if (download->started_by(page) && !download->ended()) download->finish(download_cancelled);
}

// ---------------------------------------------------------------- the page's side

void Browser::configure_downloads() {
  if (!webview) throw std::runtime_error("Could not configure downloads.");
  std::weak_ptr<Browser> weak = weak_from_this();
  auto& events = webview->events();
  events.on_response_policy = [weak](const web::ResponseInfo& response) {
    auto page = weak.lock();
    if (!page || !page->window) return web::ResponseAction::Ignore;
    if (response.main_frame && page->refuse_top_document(response.uri)) return web::ResponseAction::Ignore;
    if (page->take_proxy_failure(response)) return web::ResponseAction::Ignore;
    // Attachments, and whatever the web view cannot show (an archive, a
    // disk image...), are saved as browsers save them.
    const bool attachment = is_download_response(response.headers);
    if (!attachment && response.mime_supported) return web::ResponseAction::Use;
    // No content (204, 205): nothing to save, and the page stays as it is.
    if (!attachment && (response.status == 204 || response.status == 205)) return web::ResponseAction::Ignore;
    std::shared_ptr<Download> download;
    try {
      const std::string disposition = last_header(response.headers, "content-disposition");
      const std::string name = attachment || !disposition.empty() ? download_file_name(disposition)
                                                                  : url_file_name(response.uri);
      auto entry = std::make_shared<DownloadStatus>(DownloadStatus{name, download_saving});
      page->downloading = true;
      page->set_status(download_started_status);
      if (page->connection) add_download(page->connection->downloads, entry);
      download = std::make_shared<Download>(page, response.uri, std::move(entry));
      live_downloads().push_back(download);
      download->start();
      return web::ResponseAction::Download;
    } catch (const std::exception& error) {
      // The response is refused: a download that cannot reach the broker
      // ends here, with its reason, instead of waiting for ever.
      if (download)
        download->finish(error.what());
      else
        page->show_error(error.what());
      return web::ResponseAction::Ignore;
    }
  };
  events.on_download_started = [weak](std::shared_ptr<web::Download> engine) {
    auto page = weak.lock();
    if (!page || !page->window) return engine->cancel();
    auto download = awaiting_engine(page.get(), engine->uri());
    if (!download) {
      auto entry = std::make_shared<DownloadStatus>(DownloadStatus{"", download_saving});
      page->downloading = true;
      page->set_status(download_started_status);
      if (page->connection) add_download(page->connection->downloads, entry);
      download = std::make_shared<Download>(page, engine->uri(), std::move(entry));
      live_downloads().push_back(download);
    }
    download->attach(std::move(engine));
  };
}

void Browser::show_downloads() {
  if (!window || !webview) return;
  const std::string text = download_history_text(connection ? connection->downloads : DownloadHistory{});
  ui::MessageBoxSpec spec;
  spec.title = downloads_caption;
  spec.text = text;
  spec.icon = ui::MessageIcon::Information;
  ui_backend().message_box(window_of(window), spec, [](ui::DialogResult) {});
}

}  // namespace tc
