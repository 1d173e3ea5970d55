// SSHConnection::install_home: probe the server, fetch and check the
// matching package on a thread of its own, upload it with its installer,
// then ask the remote helper where the home application listens.
#include <thread>
#include <utility>

#include "tc/home_install.hpp"
#include "tc/ssh_connection.hpp"
#include "tc/text.hpp"
#include "tc/worker_loop.hpp"

namespace tc {

namespace {

using HomeDone = std::function<void(const Address&, const std::string&)>;

// The two halves belong together: the command carries facts about the input, the byte lengths on
// POSIX or the install script's SHA-256 on Windows, so replacing one without the other makes the
// server refuse the upload.
struct Upload {
  std::string command;
  std::string input;
};

// The manifest and its signature come first: a release that cannot be
// verified costs no package download.
HomeManifest fetch_manifest(const HomeInstallSettings& settings) {
  const std::string manifest = download_home_file(settings, home_manifest_file, home_manifest_limit);
  // Either download throws on failure, which leaves prepare_windows or prepare_posix at once and
  // reaches the catch in install_home.
  const std::string signature = download_home_file(settings, home_signature_file, home_signature_limit);
  return read_home_manifest(settings, manifest, signature);
}

// Runs on the download thread and touches no connection state. Failures leave as exceptions. The
// platform is mapped to a file name before the first request, so an unsupported server costs no
// network traffic.
Upload prepare_windows(const HomeInstallSettings& settings, const std::string& probe_output) {
  const HomeProbe probe = read_home_probe(probe_output);
  const std::string file = windows_home_setup_file(probe.platform);
  const HomeManifest manifest = fetch_manifest(settings);
  check_home_release_order(manifest, probe.recorded_release, "this server");
  const std::string setup = download_home_file(settings, file, home_windows_setup_limit);
  check_home_file(manifest, file, setup);
  const std::string script = windows_home_install_script(settings.windows_publisher);
  // The same script text goes into both halves: its digest into the command and its bytes into the
  // archive. The bootstrap on the server compares the two.
  return Upload{windows_home_install_command(script, manifest.version), windows_home_archive(script, setup)};
}

// Differs from the Windows path in that the installer script is itself downloaded, so it is
// checked against the manifest just as the package is.
Upload prepare_posix(const HomeInstallSettings& settings, const std::string& probe_output) {
  const HomeProbe probe = read_home_probe(probe_output);
  const std::string file = posix_home_package_file(probe.platform);
  const HomeManifest manifest = fetch_manifest(settings);
  // An older signed release served again would bring back its faults.
  check_home_release_order(manifest, probe.recorded_release, "this server");
  // Not const because it is moved into the upload below. A braced list is evaluated left to right,
  // so script.size() is read before the move empties the string.
  std::string script = download_home_file(settings, "install.sh", home_script_limit);
  check_home_file(manifest, "install.sh", script);
  const std::string package = download_home_file(settings, file, home_posix_package_limit);
  check_home_file(manifest, file, package);
  // The installer and the package back to back, no separator.
  Upload upload{posix_home_install_command(script.size(), package.size(), manifest.version), std::move(script)};
  // The input already holds the script here. Reserving first lets the append run without a second
  // reallocation of a large buffer.
  upload.input.reserve(upload.input.size() + package.size());
  upload.input += package;
  return upload;
}

// Two asynchronous steps in a row, install and then find_home. Each callback holds the shared
// pointer, which keeps the connection alive until the last one has run.
void install_and_find(const std::shared_ptr<SSHConnection>& connection, Upload upload, bool windows, HomeDone done) {
  run_install_command(connection, upload.command, upload.input,
                      [connection, windows, done](const std::string&, const std::string& error) {
                        if (!error.empty()) {
                          done(Address{}, error);
                          return;
                        }
                        // What the install command printed is ignored; the address that gets
                        // reported and remembered comes from the helper.
                        connection->find_home([connection, windows, done](const Address& address,
                                                                          const std::string& message) {
                          std::string text = message;
                          // On Windows an empty address without a message passes through as it is,
                          // so the caller of done must cope with both being empty.
                          if (!windows && text.empty() && address.url.empty())
                            text = "Tovel Dunes installed, but its socket did not appear.";
                          // Known from now on: a later request answers at once.
                          if (text.empty() && !address.url.empty()) connection->home = address;
                          done(address, text);
                        });
                      });
}

}  // namespace

// Shared by the probe and the installation. It folds three kinds of failure into one string: an
// error from run_command wins, then the trimmed error output of a command that exited non-zero,
// then a fixed text when that output is blank. An empty error therefore means exit status 0.
void run_install_command(const std::shared_ptr<SSHConnection>& connection, const std::string& command,
                         const std::string& input,
                         std::function<void(const std::string& output, const std::string& error)> done) {
  connection->run_command(command, input, [connection, done](const CommandResult& result, const std::string& error) {
    std::string message = error;
    if (message.empty() && result.exit_status != 0) {
      message = trim(result.error_output);
      if (message.empty()) message = "Tovel Dunes installation failed.";
    }
    // The flag is tested when the posted task runs, not when it is posted, so a connection that
    // starts closing in between drops the result and done is not called.
    post_to_loop([connection, done, output = result.output, message] {
      if (!connection->closing) done(output, message);
    });
  });
}

// Control passes from the probe to a download thread, back to the loop, and on to
// install_and_find. Once the connection is closing, done is not called at all, so callers must not
// wait for it during shutdown.
void SSHConnection::install_home(std::function<void(const Address&, const std::string&)> done) {
  if (closing) return;
  if (home) {
    deliver_home(*home, done);
    return;
  }
  // Needs the connection to be owned by a shared_ptr already. The callbacks and the detached
  // thread carry this copy.
  auto self = shared_from_this();
  // Decided once and passed along, so the probe, the package preparation and the final address
  // check follow the same platform.
  const bool windows = tovelssh_session_pool_remote_platform(pool) == 2;
  const std::string probe = windows ? home_windows_probe_command() : home_posix_probe_command();
  // The settings are read here, before the probe starts, and copied into the callback and then the
  // thread, which so works on its own copy.
  run_install_command(self, probe, std::string(),
                      [self, windows, done, settings = home_install_settings()](const std::string& output,
                                                                               const std::string& error) {
                        if (!error.empty()) {
                          done(Address{}, error);
                          return;
                        }
                        // The download blocks: a thread of its own, which hands
                        // its result back only through the loop.
                        std::thread([self, windows, done, settings, output] {
                          // An exception that escaped a thread function would terminate the whole
                          // process, so the prepare functions' errors are turned into a message
                          // here.
                          try {
                            Upload upload = windows ? prepare_windows(settings, output) : prepare_posix(settings, output);
                            // The lambda is mutable so that the captured upload, which holds the
                            // whole package, can be moved on instead of copied.
                            post_to_loop([self, windows, done, upload = std::move(upload)]() mutable {
                              if (!self->closing) install_and_find(self, std::move(upload), windows, done);
                            });
                          } catch (const std::exception& failure) {
                            // The text is copied because the exception object is gone by the time
                            // the loop runs this task.
                            post_to_loop([self, done, message = std::string(failure.what())] {
                              if (!self->closing) done(Address{}, message);
                            });
                          }
                        }).detach();
                      });
}

}  // namespace tc
