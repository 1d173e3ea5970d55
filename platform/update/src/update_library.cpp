// The update library: settings gathered before init, then one session with
// one library thread that runs the checks and installs one at a time. The
// dialog lives on the UI thread; its choices come back to the session, and
// every callback of the caller runs on the library thread, never under the
// session's lock.
#include "tc/platform/update_library.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tc/platform/https_get.hpp"
#include "tc/platform/update_feed.hpp"
#include "tc/platform/update_trust.hpp"
#include "tc/ui.hpp"
#include "update_dialog.hpp"
#include "update_download.hpp"

namespace tc::platform::update {
namespace {

// A feed is a short list of versions; anything larger is not one.
constexpr std::uint64_t max_feed_bytes = 1u << 20;

struct Config {
  std::string company;
  std::string app;
  std::string version;
  std::string url;
  std::optional<PublicKey> key;
  int automatic = 0;
  std::string ca_file;
  Callback found;
  Callback not_found;
  Callback error;
  Callback dismissed;
  RunInstallerCallback run_installer;
  Callback shutdown;
};

std::string machine_arch() {
  utsname name{};
  if (::uname(&name) != 0) return "x86_64";
  const std::string machine = name.machine;
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return machine;
}

void call(const Callback& callback) {
  if (callback) callback();
}

std::string feed_failure(const HttpsGetResult& result) {
  switch (result.outcome) {
    case HttpsGetOutcome::complete:
      return "The update service answered with an error (HTTP " + std::to_string(result.status) +
             "). Try again later.";
    case HttpsGetOutcome::bad_url:
      return "The update service's address is not a secure (HTTPS) address.";
    case HttpsGetOutcome::connect_failed:
      return "Tovel Cove could not reach the update service. Check your internet connection and try again.";
    case HttpsGetOutcome::tls_failed:
      return "The update service's identity could not be verified. Try again later.";
    case HttpsGetOutcome::timed_out:
      return "The update service did not answer in time. Try again later.";
    case HttpsGetOutcome::too_large:
      return "The update service sent an answer Tovel Cove could not read. Try again later.";
    default:
      return "The connection to the update service was interrupted. Try again later.";
  }
}

enum class Phase { idle, checking, showing, downloading, installing };

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Config config) : config_(std::move(config)), arch_(machine_arch()) {
    if (config_.app.empty()) config_.app = "Tovel Cove";
  }

  void start() {
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // Ends the running transfer, waits for the library thread, closes the dialog.
  void stop() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      if (cancel_) cancel_->cancel();
      jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      // From one of our own callbacks the thread cannot wait for itself.
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    ui([](Session& self) {
      self.ui_closed_ = true;
      if (self.dialog_) self.dialog_->close();
      self.dialog_.reset();
    });
  }

  void check(bool interactive) {
    // Dialog states are posted under the lock, so the UI thread sees them in
    // the order the phases change.
    std::lock_guard guard(mutex_);
    if (stopping_) return;
    switch (phase_) {
      case Phase::idle:
        phase_ = Phase::checking;
        interactive_ = interactive;
        if (interactive) show(DialogState::checking, facts_locked());
        cancel_ = std::make_shared<HttpsCancel>();
        jobs_.push_back([this] { run_check(); });
        wake_.notify_all();
        return;
      case Phase::checking:
        // A request while a background check runs: it now reports to the user.
        if (interactive && !interactive_) {
          interactive_ = true;
          show(DialogState::checking, facts_locked());
          return;
        }
        break;
      default:
        break;
    }
    if (interactive) ui([](Session& self) {
      if (self.dialog_) self.dialog_->present();
    });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  bool stopping() {
    std::lock_guard guard(mutex_);
    return stopping_;
  }

  std::shared_ptr<HttpsCancel> transfer_cancel() {
    std::lock_guard guard(mutex_);
    return cancel_;
  }

  // What the dialog says; called with the lock held.
  DialogFacts facts_locked() const {
    DialogFacts facts;
    facts.app = config_.app;
    facts.current_version = config_.version;
    if (found_) {
      facts.new_version = found_->version;
      facts.notes = found_->notes;
      facts.total = found_->length;
    }
    return facts;
  }

  // A choice of the user that came in while the job's answer was on its way.
  bool cancelled_locked() const { return cancel_ && cancel_->cancelled(); }

  // ------------------------------------------------------------ library thread

  void run_check() {
    const auto cancel = transfer_cancel();
    HttpsGetRequest request;
    request.url = config_.url;
    request.max_bytes = max_feed_bytes;
    request.ca_file = config_.ca_file;
    std::string body;
    const HttpsGetResult result = https_get(request, body, cancel.get());
    if (result.outcome == HttpsGetOutcome::cancelled) {
      if (!stopping()) finish_dismissed();  // the user cancelled the check
      return;
    }
    if (!result.ok()) return finish_error(feed_failure(result), *cancel);
    std::optional<FeedItem> item;
    try {
      item = newest_update(parse_feed(body), config_.version, "linux", arch_);
    } catch (const std::exception&) {
      return finish_error("The update service sent an answer Tovel Cove could not read. Try again later.", *cancel);
    }
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      if (cancelled_locked()) {
        phase_ = Phase::showing;  // dismissed below, like any shown answer
      } else {
        found_ = item;
        phase_ = item || interactive_ ? Phase::showing : Phase::idle;
        // Shown for background checks too: the user decides whether to install.
        if (item) show(DialogState::available, facts_locked());
        else if (interactive_) show(DialogState::up_to_date, facts_locked());
      }
    }
    if (cancel->cancelled()) return finish_dismissed();
    call(item ? config_.found : config_.not_found);
  }

  void finish_error(const std::string& message, const HttpsCancel& cancel) {
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      phase_ = interactive_ ? Phase::showing : Phase::idle;
      if (interactive_ && !cancelled_locked()) {
        DialogFacts failed = facts_locked();
        failed.message = message;
        show(DialogState::check_failed, failed);
      }
    }
    if (cancel.cancelled()) return finish_dismissed();
    call(config_.error);
  }

  void finish_dismissed() { finish(config_.dismissed); }

  // Back to idle with the dialog closed, then the one callback that says how it ended.
  void finish(const Callback& callback) {
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      phase_ = Phase::idle;
      interactive_ = false;
      found_.reset();
    }
    close_dialog();
    call(callback);
  }

  void run_install() {
    std::optional<FeedItem> item;
    {
      std::lock_guard guard(mutex_);
      item = found_;
    }
    if (!item) return finish_dismissed();
    const auto cancel = transfer_cancel();
    std::unique_ptr<StagedUpdate> staged;
    try {
      if (!config_.key) throw DownloadFailure("Update signing is not configured, so the update was not installed.");
      DownloadRequest request;
      request.item = *item;
      request.key = *config_.key;
      request.current_version = config_.version;
      request.ca_file = config_.ca_file;
      request.staging_root = staging_root();
      auto shown = std::make_shared<int>(-1);
      request.progress = [this, shown](std::uint64_t received, std::uint64_t total) {
        // A few dozen repaints at most, however small the chunks.
        const int percent = total == 0 ? 0 : static_cast<int>(received * 100 / total);
        if (percent == *shown) return;
        *shown = percent;
        ui([received, total](Session& self) {
          if (self.dialog_) self.dialog_->progress(received, total);
        });
      };
      staged = download_update(request, cancel.get());
    } catch (const DownloadFailure& failure) {
      if (failure.cancelled()) {
        if (!stopping()) finish_dismissed();
        return;
      }
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      phase_ = Phase::showing;
      DialogFacts failed = facts_locked();
      failed.message = failure.what();
      show(DialogState::install_failed, failed);
      return;
    }
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      if (!cancelled_locked()) {
        phase_ = Phase::installing;
        show(DialogState::installing, facts_locked());
      }
    }
    // Cancelled just as the download was verified: nothing runs.
    if (cancel->cancelled()) {
      staged.reset();
      return finish_dismissed();
    }
    // The file stays open and unchanged while the installer reads it.
    const int outcome = config_.run_installer ? config_.run_installer(staged->file().string()) : -1;
    staged.reset();
    finish(outcome == 1 ? config_.shutdown : config_.dismissed);
  }

  // ------------------------------------------------------------ UI thread

  void ui(std::function<void(Session&)> task) {
    post_to_ui([self = shared_from_this(), task = std::move(task)] {
      if (!self->ui_closed_) task(*self);
    });
  }

  void show(DialogState state, DialogFacts facts) {
    ui([state, facts = std::move(facts)](Session& self) {
      if (!self.dialog_ || !self.dialog_->is_open()) {
        const std::weak_ptr<Session> weak = self.shared_from_this();
        DialogActions actions;
        actions.install = [weak] {
          if (auto session = weak.lock()) session->choose_install();
        };
        actions.dismiss = [weak] {
          if (auto session = weak.lock()) session->choose_dismiss();
        };
        try {
          self.dialog_ = UpdateDialog::open(std::move(actions));
        } catch (const std::exception&) {
          // Without a dialog nobody could answer: the check ends here.
          self.dialog_.reset();
          self.choose_dismiss();
          return;
        }
      }
      self.dialog_->show(state, facts);
      self.dialog_->present();
    });
  }

  void close_dialog() {
    ui([](Session& self) {
      if (self.dialog_) self.dialog_->close();
      self.dialog_.reset();
    });
  }

  void choose_install() {
    std::lock_guard guard(mutex_);
    if (stopping_ || phase_ != Phase::showing || !found_) return;
    phase_ = Phase::downloading;
    show(DialogState::downloading, facts_locked());
    cancel_ = std::make_shared<HttpsCancel>();
    jobs_.push_back([this] { run_install(); });
    wake_.notify_all();
  }

  void choose_dismiss() {
    std::lock_guard guard(mutex_);
    if (stopping_) return;
    switch (phase_) {
      case Phase::checking:
      case Phase::downloading:
        // The running job sees the cancel and reports the dismissal.
        if (cancel_) cancel_->cancel();
        break;
      case Phase::showing:
        phase_ = Phase::idle;
        jobs_.push_back([this] { finish_dismissed(); });
        wake_.notify_all();
        break;
      case Phase::installing:  // the installer decides; the dialog stays
      case Phase::idle:
        break;
    }
  }

  Config config_;
  const std::string arch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  Phase phase_ = Phase::idle;
  bool interactive_ = false;
  std::shared_ptr<HttpsCancel> cancel_;  // of the job that runs or was queued last
  std::optional<FeedItem> found_;
  std::thread thread_;
  // UI thread only.
  std::shared_ptr<UpdateDialog> dialog_;
  bool ui_closed_ = false;
};

std::mutex library_mutex;
Config pending;
std::shared_ptr<Session> session;

// Setters only fill in the settings the next init starts from.
template <class T>
void set_pending(T Config::*field, T value) {
  std::lock_guard guard(library_mutex);
  pending.*field = std::move(value);
}

std::shared_ptr<Session> running_session() {
  std::lock_guard guard(library_mutex);
  return session;
}

}  // namespace

void set_app_details(const std::string& company, const std::string& app, const std::string& version) {
  std::lock_guard guard(library_mutex);
  pending.company = company;
  pending.app = app;
  pending.version = version;
}

void set_appcast_url(const std::string& url) { set_pending(&Config::url, url); }

int set_eddsa_public_key(const std::string& base64_key) {
  auto key = decode_public_key(base64_key);
  if (key) {
    // Only a key the signature check can load counts as taken.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> loaded(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
    if (!loaded) key.reset();
  }
  std::lock_guard guard(library_mutex);
  // A refused key also drops an earlier one: no install against a stale key.
  pending.key = key;
  return key ? 1 : 0;
}

void set_automatic_check_for_updates(int enabled) { set_pending(&Config::automatic, enabled); }

void set_did_find_update_callback(Callback callback) { set_pending(&Config::found, std::move(callback)); }

void set_did_not_find_update_callback(Callback callback) { set_pending(&Config::not_found, std::move(callback)); }

void set_error_callback(Callback callback) { set_pending(&Config::error, std::move(callback)); }

void set_update_dismissed_callback(Callback callback) { set_pending(&Config::dismissed, std::move(callback)); }

void set_user_run_installer_callback(RunInstallerCallback callback) {
  set_pending(&Config::run_installer, std::move(callback));
}

void set_shutdown_request_callback(Callback callback) { set_pending(&Config::shutdown, std::move(callback)); }

void set_ca_file(const std::string& path) { set_pending(&Config::ca_file, path); }

void init() {
  std::shared_ptr<Session> started;
  bool automatic = false;
  {
    std::lock_guard guard(library_mutex);
    if (session) return;
    session = std::make_shared<Session>(pending);
    session->start();
    started = session;
    automatic = pending.automatic != 0;
  }
  // With automatic checks on, the library looks once as it starts.
  if (automatic) started->check(false);
}

void check_update_with_ui() {
  if (auto running = running_session()) running->check(true);
}

void check_update_without_ui() {
  if (auto running = running_session()) running->check(false);
}

void cleanup() {
  std::shared_ptr<Session> ending;
  {
    std::lock_guard guard(library_mutex);
    ending = std::move(session);
    session.reset();
  }
  if (ending) ending->stop();
}

}  // namespace tc::platform::update
