// The broker of a run: the one object of the first `tovel-cove` instance that
// owns the browser and its private channel, the per-server sessions with
// their sandboxed SSH workers, the questions asked on the UI thread and the
// shutdown of the whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/sandbox.hpp"
#include "tc/servers.hpp"

namespace tc {

namespace platform {
class HttpsCancel;
}

// Starts the browser of the run: the sandbox launcher with the run's identity,
// the program, its two channel descriptors as arguments, its session folder,
// the descriptors it keeps and the folders it may write.
using BrowserLauncher = std::function<std::unique_ptr<ChildProcess>(
    const SandboxIdentity& identity, const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& session_directory, const std::vector<int>& handles,
    const std::vector<platform::FileRule>& files)>;

// What the server editor hands back when the user saved: the edited record
// and whether the user chose to set up a new key for it.
struct EditedServer {
  Server server;
  bool key_setup = false;
};

// Shows the server editor for a record on the UI thread and reports once it
// closes: the edited server, or nothing when the user did not save.
using ServerEditor = std::function<void(const Server& server, const std::filesystem::path& settings_folder,
                                        std::function<void(std::optional<EditedServer>)> done)>;

// Installs the home application on this PC from its release address; a
// cancel from another thread ends it early (tc::install_home_app).
using HomeInstaller = std::function<void(const std::string& base_url, platform::HttpsCancel& cancel)>;

struct BrokerSettings {
  // Empty: "tovel-cove-browser" and "tovel-cove-ssh" beside this program.
  std::filesystem::path browser_program;
  std::filesystem::path ssh_worker_program;
  // Empty: the sandbox launcher. Tests start a stand-in browser here.
  BrowserLauncher start_browser;
  // Empty: the folder of this program. Where tovel-cove-pairing,
  // tovel-cove-vurur and tovel-cove-updater are looked for.
  std::filesystem::path program_directory;
  // Empty: the server editor dialog.
  ServerEditor edit_server;
  // Empty: tc::install_home_app.
  HomeInstaller install_home;
};

class Broker {
 public:
  // Creates the run's sandbox identity. Throws the settings folder's and the
  // identity's failures.
  explicit Broker(BrokerSettings settings = {});
  // The shutdown of the run: ends the browser, every request and session,
  // and removes the run's session folder. UI thread, after its loop ended.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the browser with its start-up packet (the link to open, possibly
  // empty) and the reader of its channel. When the browser's channel ends the
  // UI loop is asked to quit. Throws on failure.
  void start(const std::string& link);

  // A link handed over by a second start: sent to the browser as OpenLink
  // (an empty text only brings it forward). False when it could not be
  // written; true also for a text that is not a link of ours (ignored).
  bool deliver_link(const std::string& text);

  // Asks the browser to close its windows as a person would (Close, id 0):
  // its pages end their downloads and sessions the usual way, and the end
  // of its channel then ends the run. Any thread. False when it could not
  // be asked.
  bool ask_browser_to_close();

  bool stopping() const noexcept;
  std::uint32_t browser_pid() const noexcept;
  // The process of the SSH worker waiting for the next session, or 0.
  std::uint32_t spare_worker_pid() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tc

namespace tc {

// Removes the session folders of runs that ended without their shutdown (a
// crash, a kill): with them go the staging files of downloads those runs
// never finished, which never reached the places chosen for them. A run
// that lives holds a lock on its folder, which is then left alone.
void remove_stale_runs();

// The whole program `tovel-cove [--open <link>]`: 0 for a normal end (also
// after handing the link on), 1 for an error told to the user, 2 for a
// start inside the sandbox or an isolated session.
int run_broker_program(int argc, char** argv);

}  // namespace tc
