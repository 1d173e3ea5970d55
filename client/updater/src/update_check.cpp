// One update check: its settings, the values of the feed query, the
// library's set-up in its fixed order, the callbacks' work on the UI thread,
// and the check history.
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "tc/ui.hpp"
#include "tc/update_build_settings.hpp"
#include "updater.hpp"

namespace tc::updater {
namespace {

constexpr char history_failed[] = "Could not save update check history.";

// Runs `work` on the UI thread, then lets the coordinator look at its flags.
void post_task(Updater* updater, std::function<void(Updater&)> work) {
  post_to_ui([updater, work = std::move(work)] {
    work(*updater);
    if (updater->after_task) updater->after_task();
  });
}

}  // namespace

UpdateSettings default_update_settings() {
  return UpdateSettings{TC_UPDATE_FEED_ADDRESS, TC_UPDATE_PUBLIC_KEY, {}};
}

std::string machine_architecture() {
  utsname name{};
  if (::uname(&name) == 0 && std::string(name.machine) == "aarch64") return "arm64";
  return "x86_64";
}

std::string language_from(const char* lc_all, const char* lc_messages, const char* lang) {
  const char* chosen = nullptr;
  for (const char* value : {lc_all, lc_messages, lang}) {
    if (value && *value) {
      chosen = value;
      break;
    }
  }
  if (!chosen) return "und";
  // "language_TERRITORY.codeset@modifier": the tag is language-TERRITORY.
  std::string tag;
  for (const char* p = chosen; *p && *p != '.' && *p != '@'; ++p) tag.push_back(*p == '_' ? '-' : *p);
  // "C" and "POSIX" name no language.
  if (tag.empty() || tag == "C" || tag == "POSIX") return "und";
  return tag;
}

std::string preferred_language() {
  return language_from(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

std::optional<std::string> version_from_release(const std::string& release) {
  // The leading dot-separated numbers: "6.1.0-18-amd64" → "6.1.0".
  std::string version;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) ++i;
    if (i == start) break;
    if (!version.empty()) version.push_back('.');
    version.append(release, start, i - start);
    if (i + 1 < release.size() && release[i] == '.' && std::isdigit(static_cast<unsigned char>(release[i + 1]))) {
      ++i;
      continue;
    }
    break;
  }
  if (version.empty()) return std::nullopt;
  return version;
}

std::string kernel_version() {
  utsname name{};
  if (::uname(&name) != 0) throw std::runtime_error("Could not identify the Linux version.");
  auto version = version_from_release(name.release);
  if (!version) throw std::runtime_error("Could not identify the Linux version.");
  return *version;
}

void raise_own_windows() {
  for (ui::Window* window : ui_backend().open_windows())
    if (window->is_visible()) window->present();
}

void run_update_check(Updater& updater, bool interactive, const std::string& feed_address) {
  UpdateLibrary& library = *updater.library;
  if (interactive) {
    updater.bring_to_front = true;
    if (updater.check_active || updater.ui_open) {
      // The library is busy with a check or its dialog: bring that forward
      // rather than setting up a second one.
      updater.ui_open = true;
      library.check_update_with_ui();
      raise_own_windows();
      return;
    }
  } else if (updater.check_active || updater.ui_open) {
    return;
  }
  if (updater.library_started) {
    library.cleanup();
    updater.library_started = false;
  }

  UpdateHistory history{read_update_time("Day"), read_update_time("Week"), read_update_time("Month"),
                        read_update_time("Checked")};
  updater.pending_history = next_heartbeat(history, static_cast<std::int64_t>(std::time(nullptr)));
  save_update_attempt();
  updater.ui_open = interactive;

  const std::string arch = machine_architecture();
  const std::string language = preferred_language();
  const std::string os_version = kernel_version();
  const std::string address = appcast_query(feed_address, application_version, os_version, language, arch,
                                            interactive, updater.pending_history->label);

  library.set_app_details(company_name, application_name, application_version);
  library.set_appcast_url(address);
  if (library.set_eddsa_public_key(updater.settings.public_key) == 0)
    throw std::runtime_error("Update signing is not configured.");
  library.set_automatic_check_for_updates(0);

  // The library calls these on its own threads: each only hands its work on.
  Updater* self = &updater;
  library.set_did_find_update_callback([self] {
    post_task(self, [](Updater& u) {
      u.ui_open = true;
      save_update_history(u);
    });
  });
  library.set_did_not_find_update_callback([self] {
    post_task(self, [](Updater& u) {
      u.check_active = false;
      save_update_history(u);
    });
  });
  library.set_error_callback([self] {
    post_task(self, [](Updater& u) {
      u.pending_history.reset();
      u.check_active = false;
    });
  });
  library.set_update_dismissed_callback([self] {
    post_task(self, [](Updater& u) {
      u.pending_history.reset();
      u.check_active = false;
      u.ui_open = false;
      u.bring_to_front = false;
    });
  });
  library.set_user_run_installer_callback([self](const std::string& path) { return run_installer(*self, path); });
  library.set_shutdown_request_callback([self] {
    post_to_ui([self] {
      self->quit_requested = true;
      quit_ui_loop();
    });
  });

  updater.check_active = true;
  library.init();
  updater.library_started = true;
  if (interactive)
    library.check_update_with_ui();
  else
    library.check_update_without_ui();
}

void save_update_history(Updater& updater) {
  if (!updater.pending_history) return;
  const UpdateHistory& history = updater.pending_history->history;
  int failed = 0;
  // All four are written even when one fails: each is read on its own.
  const std::pair<const char*, std::int64_t> values[] = {
      {"Day", history.day}, {"Week", history.week}, {"Month", history.month}, {"Checked", history.checked}};
  for (const auto& [name, value] : values) {
    try {
      save_update_time(name, value);
    } catch (const std::exception&) {
      ++failed;
    }
  }
  // Nothing written at all (the values file cannot be written): the history
  // stays pending, as it was.
  if (failed == 4) throw std::runtime_error(history_failed);
  updater.pending_history.reset();
  if (failed > 0) throw std::runtime_error(history_failed);
}

}  // namespace tc::updater
