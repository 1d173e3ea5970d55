// An update served as the publisher serves one: the signed package and its
// feed on a test HTTPS server, and an updater (the update library and the
// package runner the program uses) pointed at them for one installation
// folder, on the headless UI that the test pumps.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>

#include "signing_key.hpp"
#include "tc/test/fake_file_server.hpp"
#include "tc/test/views.hpp"
#include "tc/ui/headless.hpp"
#include "updater.hpp"

namespace tc::test {

// A file's whole content (empty when it cannot be read).
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServedUpdate {
 public:
  ServedUpdate(const std::string& version, const std::string& package, const std::filesystem::path& install,
               ui::HeadlessBackend& backend)
      : backend_(backend) {
    const std::string file = "/files/tovel-cove-" + version + ".tar.gz";
    server.put(file, package);
    server.put("/download/linux/appcast.xml",
               "<?xml version=\"1.0\"?>\n<updates>\n  <update version=\"" + version + "\" os=\"linux\" arch=\"" +
                   updater::machine_architecture() + "\" url=\"" + server.base_url() + file + "\" length=\"" +
                   std::to_string(package.size()) + "\" signature=\"" + publisher.sign(package) +
                   "\">\n    <notes>Fixes.</notes>\n  </update>\n</updates>\n");
    updater.app_directory = install;
    updater.settings = {server.base_url() + "/download/linux/appcast.xml", publisher.public_base64,
                        server.ca_file().string()};
    library = updater::make_system_update_library(updater.settings.ca_file);
    updater.library = library.get();
    updater.run_package = updater::make_system_package_runner();
  }
  ~ServedUpdate() {
    library->cleanup();
    backend_.pump();
  }
  ServedUpdate(const ServedUpdate&) = delete;
  ServedUpdate& operator=(const ServedUpdate&) = delete;

  // Runs the UI thread's tasks until the condition holds.
  bool pump_until(const std::function<bool()>& condition) {
    using namespace std::chrono_literals;
    return wait_until([&] {
      backend_.pump();
      return condition();
    }, 60s * patience_scale, 5ms);
  }
  // An interactive check, up to the update dialog's Install button (null
  // when none is offered).
  ui::Button* check() {
    updater::run_update_check(updater, true, updater.settings.feed_address);
    ui::Button* install = nullptr;
    pump_until([&] {
      for (auto* window : backend_.windows())
        if (window->is_open() && (install = find_button(window->root(), "Install"))) return true;
      return false;
    });
    return install;
  }
  // Install, confirmed, up to the updater's request to end; false when it never comes.
  bool install(ui::Button& button) {
    backend_.script_answer(ui::DialogResult::Ok);
    button.activate();
    return pump_until([&] { return updater.quit_requested; });
  }

  FakeFileServer server;
  const SigningKey publisher;
  updater::Updater updater;
  std::unique_ptr<updater::UpdateLibrary> library;

 private:
  ui::HeadlessBackend& backend_;
};

}  // namespace tc::test
