// tovel-cove-pairing <read> <write>: makes a new SSH key for this PC, or runs
// one access request through the pairing relay, for the broker that started
// it on a private channel. It reads nothing after the start-up packet and
// ends when its job is done.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/pairing/identity.hpp"
#include "tc/pairing/relay.hpp"
#include "tc/pairing/runs.hpp"
#include "tc/pairing/store.hpp"
#include "tc/sandbox.hpp"
#include "tc/secret.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

void wipe_fields(Packet& packet) {
  for (std::string& part : packet.parts) wipe(part);
}

void send(Endpoint& channel, Message kind, std::vector<std::string> fields) {
  Packet packet{kind_of(kind), 0, std::move(fields)};
  try {
    write_packet(channel, packet);
  } catch (...) {
    wipe_fields(packet);
    throw;
  }
  wipe_fields(packet);
}

// One new key file, created here and never through an existing name or link.
void write_key_file(const std::filesystem::path& directory, const char* name, std::string_view content, mode_t mode) {
  constexpr char failed[] = "Could not save the new SSH key.";
  const std::filesystem::path path = directory / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(failed);
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw std::runtime_error(failed);
}

void generate_key(Endpoint& channel, const std::filesystem::path& directory, const std::string& operation) {
  try {
    if (operation != "new-key") throw std::runtime_error("Unknown identity operation.");
    protect_session_directory(directory, "");
    const pairing::Identity identity = pairing::create_identity();
    write_key_file(directory, "id_ecdsa", identity.private_key.view(), 0600);
    write_key_file(directory, "id_ecdsa.pub", identity.public_key + "\n", 0644);
    send(channel, Message::Ready, {identity.public_key});
  } catch (const std::exception& e) {
    // A broken channel ends the program with 1 from here.
    send(channel, Message::Failed, {e.what()});
  }
}

void run_relay_pairing(Endpoint& channel, const std::filesystem::path& settings_folder) {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  const auto finish = [&] {
    {
      std::lock_guard guard(lock);
      done = true;
    }
    ended.notify_one();
  };
  // The grant is stored before it is acknowledged: a grant this device
  // cannot keep (a conflicting host key, a full disk) is declined with the
  // reason, so the granting device never reports it as a success.
  std::vector<Server> stored;
  auto store = [&](const PairingUpdate& granted) { stored = pairing::store_vurur(settings_folder, granted); };
  auto on_update = [&](PairingUpdate update) {
    try {
      if (!update.error.empty()) {
        send(channel, Message::Failed, {update.error});
        return finish();
      }
      if (update.identity) {
        // Stored before the grant was acknowledged (below).
        std::string names;
        for (const Server& server : stored) names += (names.empty() ? "" : "\n") + server.name;
        send(channel, Message::PairingResult, {std::to_string(stored.size()), names});
        return finish();
      }
      send(channel, Message::PairingLink, {update.link, update.fingerprint});
    } catch (const std::exception& e) {
      try {
        send(channel, Message::Failed, {e.what()});
      } catch (...) {
      }
      finish();
    }
  };
  std::unique_ptr<pairing::RelayClient> client =
      pairing::start_access_request(std::move(on_update), pairing::configured_relay_url(settings_folder), store);
  {
    std::unique_lock guard(lock);
    ended.wait(guard, [&] { return done; });
  }
  client.reset();  // cancels what is left and joins the run's thread
}

int run(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    if (is_token_restricted() || in_app_container()) return 2;
  } catch (...) {
    return 2;
  }
  try {
    int read_fd = -1, write_fd = -1;
    if (!parse_endpoint_arguments(argv[1], argv[2], read_fd, write_fd)) return 1;
    Endpoint channel(read_fd, write_fd);
    protect_endpoint(channel);
    Packet startup = read_packet(channel);
    if (startup.kind != kind_of(Message::Startup) || startup.parts.empty() || startup.parts.size() > 2) {
      wipe_fields(startup);
      return 2;
    }
    utf8_to_utf16(startup.parts[0]);  // throws for a folder that is not UTF-8
    const std::filesystem::path directory = startup.parts[0];
    if (startup.parts.size() == 2)
      generate_key(channel, directory, startup.parts[1]);
    else
      run_relay_pairing(channel, directory);
    wipe_fields(startup);
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace
}  // namespace tc

int main(int argc, char** argv) { return tc::run(argc, argv); }
