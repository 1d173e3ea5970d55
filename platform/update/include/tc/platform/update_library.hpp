#pragma once
// Our small update library: the updater sets it up, starts one check, and
// hears back through callbacks.
//
// A check reads the feed (HTTPS only, no redirect off the feed's host, size
// caps), picks the newest item for this system (update_feed.hpp), and either
// reports that there is none or shows the update dialog (interactive
// checks) / reports the find (background checks). When the user chooses to
// install, the library downloads the item over HTTPS, checks its size and its
// Ed25519 signature against the key given to set_eddsa_public_key, keeps the
// verified file open, and hands its path to the run-installer callback.
//
// Every setter is called before init. Callbacks run on the library's own
// threads; callers only post work from them. cleanup ends everything the
// library started (threads joined, dialog closed, downloads removed) and is
// called before every new set-up and once at exit.
#include <functional>
#include <string>

namespace tc::platform::update {

using Callback = std::function<void()>;
// Gets the path of the verified download. Returns 1 when the installer ran
// and succeeded, -1 when the user cancelled or anything failed (never 0).
using RunInstallerCallback = std::function<int(const std::string& path)>;

void set_app_details(const std::string& company, const std::string& app, const std::string& version);
void set_appcast_url(const std::string& url);
// 1 when the key (44 characters of standard base64, 32 bytes) was taken, 0
// when it was refused.
int set_eddsa_public_key(const std::string& base64_key);
void set_automatic_check_for_updates(int enabled);
void set_did_find_update_callback(Callback callback);
void set_did_not_find_update_callback(Callback callback);
void set_error_callback(Callback callback);
void set_update_dismissed_callback(Callback callback);
void set_user_run_installer_callback(RunInstallerCallback callback);
void set_shutdown_request_callback(Callback callback);
void init();
void check_update_with_ui();
void check_update_without_ui();
void cleanup();

}  // namespace tc::platform::update
