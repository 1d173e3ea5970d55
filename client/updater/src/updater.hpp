// The updater's parts: its settings, the update library it drives, one check
// with its callbacks and history, the installer run, and the program itself.
// Everything here is used on the UI thread unless its comment says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/update_schedule.hpp"
#include "tc/unique_fd.hpp"

namespace tc::updater {

inline constexpr char company_name[] = "Tovel Works";
inline constexpr char application_name[] = "Tovel Cove";
inline constexpr char application_version[] = "0.1.10";

// Where updates come from and who must have signed them: values of the build
// (TC_UPDATE_FEED_ADDRESS and TC_UPDATE_PUBLIC_KEY), never of a file that a
// user's programs could write. Whatever the feed, nothing installs without
// the key's signature.
struct UpdateSettings {
  std::string feed_address;
  std::string public_key;  // 44 characters of standard base64: a raw Ed25519 public key
  std::string ca_file;     // certificate authorities of the feed's server; empty: the system's
};
UpdateSettings default_update_settings();
// The settings the program runs with (settings.cpp): the build's; the
// updater built for the tests alone also reads a test feed from its
// environment.
UpdateSettings load_update_settings();

// The values of the feed query that describe this system.
std::string machine_architecture();  // "arm64" on aarch64, else "x86_64"
// The first of LC_ALL, LC_MESSAGES and LANG that is set, as a language tag
// ("en_US.UTF-8" gives "en-US"); "und" when none names a language.
std::string preferred_language();
// The kernel release's leading numbers joined by "." ("6.1.0-18-amd64" gives
// "6.1.0"). Throws "Could not identify the Linux version.".
std::string kernel_version();
// The same from given texts (the tests' table).
std::string language_from(const char* lc_all, const char* lc_messages, const char* lang);
std::optional<std::string> version_from_release(const std::string& release);

// The entry points of the update library, behind an interface so that the
// check's order and callbacks can be exercised without the network.
class UpdateLibrary {
 public:
  virtual ~UpdateLibrary() = default;
  virtual void set_app_details(const std::string& company, const std::string& app, const std::string& version) = 0;
  virtual void set_appcast_url(const std::string& url) = 0;
  virtual int set_eddsa_public_key(const std::string& base64_key) = 0;
  virtual void set_automatic_check_for_updates(int enabled) = 0;
  virtual void set_did_find_update_callback(std::function<void()> callback) = 0;
  virtual void set_did_not_find_update_callback(std::function<void()> callback) = 0;
  virtual void set_error_callback(std::function<void()> callback) = 0;
  virtual void set_update_dismissed_callback(std::function<void()> callback) = 0;
  virtual void set_user_run_installer_callback(std::function<int(const std::string&)> callback) = 0;
  virtual void set_shutdown_request_callback(std::function<void()> callback) = 0;
  virtual void init() = 0;
  virtual void check_update_with_ui() = 0;
  virtual void check_update_without_ui() = 0;
  virtual void cleanup() = 0;
};
// Our update library (platform/update), trusting the given authorities
// (empty: the system's).
std::unique_ptr<UpdateLibrary> make_system_update_library(const std::string& ca_file);

// Runs a verified update package; what the installer run needs of the
// package runner. Returns the install script's exit code, or nothing when
// the script's end could not be awaited or it was ended at the time limit;
// throws "Could not start the update installer." when it could not run.
struct InstallRun {
  int package = -1;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::filesystem::path directory;
  std::filesystem::path log;
  std::chrono::milliseconds time_limit{};
};
using PackageRunner = std::function<std::optional<std::int64_t>(const InstallRun&)>;
PackageRunner make_system_package_runner();

// How long an update's install script may run before its process group is killed.
inline constexpr std::chrono::minutes install_time_limit{15};

// The process-wide state of the updater and what it works with.
struct Updater {
  std::filesystem::path app_directory;
  UpdateSettings settings;
  UpdateLibrary* library = nullptr;
  PackageRunner run_package;

  bool check_active = false;  // a check with the library is in progress
  bool ui_open = false;       // an interactive check or the update dialog is open
  bool bring_to_front = false;
  bool library_started = false;
  std::optional<Heartbeat> pending_history;
  std::atomic<bool> relaunch_requested = false;  // written by the installer run, on a library thread
  bool quit_requested = false;                   // the library asked the program to end
  int error_boxes = 0;                           // failures of an install still on screen
  std::atomic<bool> stopping = false;            // the coordinator's loop has ended

  // Runs on the UI thread after each callback's task: the coordinator's loop
  // looks at the flags again.
  std::function<void()> after_task;

  // How long the installer run waits for the running instances to close.
  std::chrono::milliseconds close_limit = std::chrono::seconds(30);
  // The confirmation before an install; asked on the UI thread, answered
  // true for OK. Tests answer it themselves.
  std::function<bool()> confirm_install;
};

// Starts a check: the history class, the "Attempted" stamp, the query, the
// library's set-up and the check. Throws "Could not save update attempt
// time.", "Could not identify the Linux version." or "Update signing is not
// configured.".
void run_update_check(Updater& updater, bool interactive, const std::string& feed_address);

// Stores the pending history ("Day", "Week", "Month", "Checked"), all four
// even when one fails. Throws "Could not save update check history.".
void save_update_history(Updater& updater);

// Presents every visible window of this process.
void raise_own_windows();

// The library's run-installer callback, on a library thread: 1 when the
// update installed, -1 when the user cancelled or anything failed (shown).
int run_installer(Updater& updater, const std::string& path);

// Where the install script's output goes: "update-install.log" in the data folder.
std::filesystem::path install_log_path();

// "The update installer failed (exit code N). …": N unsigned, 1 when there was none.
std::string installer_failure_message(std::optional<std::int64_t> exit_code, const std::filesystem::path& log);

// Starts the installation's tovel-cove once after a successful install (and
// clears the request). Throws the launcher's errors.
void relaunch_after_install(Updater& updater);

// The program: tovel-cove-updater --app-directory <folder> [--check].
int run_updater_program(int argc, char** argv);

}  // namespace tc::updater
