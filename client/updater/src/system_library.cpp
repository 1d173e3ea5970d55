// The updater's view of our update library: the library's own entry points.
#include "tc/platform/update_library.hpp"
#include "tc/platform/update_trust.hpp"
#include "updater.hpp"

namespace tc::updater {
namespace {

namespace library = platform::update;

// Passes each call of the updater's interface to a free function of the platform library, keeping
// only the authority file's path itself. Those functions take no handle, so two objects would
// drive the same library. run_update_check sets details, address, key and callbacks before init,
// then starts the check. Destroying the object does not call cleanup; the coordinator does that
// while library_started is set.
class SystemUpdateLibrary final : public UpdateLibrary {
 public:
  explicit SystemUpdateLibrary(std::string ca_file) : ca_file_(std::move(ca_file)) {}

  void set_app_details(const std::string& company, const std::string& app, const std::string& version) override {
    library::set_app_details(company, app, version);
  }
  void set_appcast_url(const std::string& url) override { library::set_appcast_url(url); }
  // On 0 run_update_check throws before init, so no check starts.
  int set_eddsa_public_key(const std::string& base64_key) override {
    return library::set_eddsa_public_key(base64_key);
  }
  void set_automatic_check_for_updates(int enabled) override { library::set_automatic_check_for_updates(enabled); }
  void set_did_find_update_callback(std::function<void()> callback) override {
    library::set_did_find_update_callback(std::move(callback));
  }
  void set_did_not_find_update_callback(std::function<void()> callback) override {
    library::set_did_not_find_update_callback(std::move(callback));
  }
  void set_error_callback(std::function<void()> callback) override { library::set_error_callback(std::move(callback)); }
  void set_update_dismissed_callback(std::function<void()> callback) override {
    library::set_update_dismissed_callback(std::move(callback));
  }
  // This callback must return a result, so run_update_check has it call run_installer directly
  // instead of posting a task.
  void set_user_run_installer_callback(std::function<int(const std::string&)> callback) override {
    library::set_user_run_installer_callback(std::move(callback));
  }
  void set_shutdown_request_callback(std::function<void()> callback) override {
    library::set_shutdown_request_callback(std::move(callback));
  }
  // The interface has no setter for the authority file, so it is handed over here, again at every
  // init after a cleanup.
  void init() override {
    library::set_ca_file(ca_file_);
    library::init();
  }
  void check_update_with_ui() override { library::check_update_with_ui(); }
  void check_update_without_ui() override { library::check_update_without_ui(); }
  void cleanup() override { library::cleanup(); }

 private:
  std::string ca_file_;
};

}  // namespace

// The caller owns the result; Updater::library is only a raw pointer to it.
std::unique_ptr<UpdateLibrary> make_system_update_library(const std::string& ca_file) {
  return std::make_unique<SystemUpdateLibrary>(ca_file);
}

}  // namespace tc::updater
