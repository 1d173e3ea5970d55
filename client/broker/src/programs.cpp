// The programs the broker starts for the browser's requests: the pairing
// worker with its private channel, the sharing program, the updater, and the
// desktop's opener for public web addresses.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "dispatch.hpp"
#include "tc/messages.hpp"
#include "tc/url.hpp"

extern char** environ;

namespace tc::broker {
namespace {

std::filesystem::path existing_program(const std::filesystem::path& folder, const char* name,
                                       const std::string& missing) {
  const auto program = folder / name;
  if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error(missing);
  return program;
}

// The first executable of that name in the folders of PATH.
std::optional<std::filesystem::path> find_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const char* at = path;;) {
    const char* end = std::strchr(at, ':');
    const std::string folder(at, end ? static_cast<std::size_t>(end - at) : std::strlen(at));
    // An empty entry would mean the working folder: never search there.
    if (!folder.empty() && folder.front() == '/') {
      const auto candidate = std::filesystem::path(folder) / name;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (!end) return std::nullopt;
    at = end + 1;
  }
}

}  // namespace

void start_user_program(const std::filesystem::path& folder, const char* name, const std::vector<std::string>& arguments,
                        const std::string& missing) {
  const auto program = existing_program(folder, name, missing);
  // Not in a job: the program outlives the broker. Its record is released
  // at once; the launcher reaps it when it ends.
  start_trusted_helper(program, arguments, {}, false, true);
}

std::string public_url_to_open(const std::string& url) {
  constexpr char refused[] = "Only public HTTP and HTTPS URLs can open in your browser.";
  if (url.size() > max_internet_url || !is_external_url(url, "")) throw std::runtime_error(refused);
  try {
    const Url parsed = parse_url(url);
    return parsed.origin + parsed.path;
  } catch (const std::exception&) {
    throw std::runtime_error(refused);
  }
}

void open_in_default_browser(const std::string& address) {
  constexpr char failed[] = "Could not open your default browser.";
  const auto opener = find_on_path("xdg-open");
  if (!opener) throw std::runtime_error(failed);
  // The opener runs as the user's own desktop program: with the broker's
  // environment (the desktop session's variables), never through a shell,
  // the address as its one argument.
  platform::SpawnRequest request;
  request.program = *opener;
  request.arguments = {address};
  for (char** entry = environ; entry && *entry; ++entry) request.environment.emplace_back(*entry);
  request.die_with_parent = false;
  try {
    platform::spawn(request);
  } catch (const std::exception&) {
    throw std::runtime_error(failed);
  }
}

// ---------------------------------------------------------------- pairing

void RequestDispatch::start_pairing(const Packet& request) {
  stop_pairing();
  const auto program = existing_program(
      host_.program_folder(), "tovel-cove-pairing",
      "The Tovel Cove pairing program (tovel-cove-pairing) is missing beside tovel-cove. Build or reinstall Tovel "
      "Cove.");
  auto [parent, child_end] = create_private_channels();
  pairing_ = start_trusted_helper(program, {std::to_string(child_end->read), std::to_string(child_end->write)},
                                  {child_end->read, child_end->write}, true, false);
  child_end.reset();
  pairing_channel_ = std::move(parent);
  WipedPacket startup(Packet{kind_of(Message::Startup), 0, {host_.settings_folder().string()}});
  write_packet(*pairing_channel_, startup.packet);
  pairing_reader_ = std::thread([this] { read_pairing(); });
  reply_ok(request.id);
}

void RequestDispatch::read_pairing() {
  try {
    for (;;) {
      WipedPacket received(read_packet(*pairing_channel_));
      const Packet& packet = received.packet;
      const auto kind = static_cast<Message>(packet.kind);
      if (packet.id != 0 ||
          (kind != Message::PairingLink && kind != Message::PairingResult && kind != Message::Failed))
        return;  // an invalid pairing reply: listening ends, nothing is told
      host_.send(packet);
      if (kind != Message::PairingLink) return;
    }
  } catch (const std::exception&) {
    // The pairing worker ended, or the browser's channel failed.
  }
}

void RequestDispatch::stop_pairing() {
  if (pairing_) {
    pairing_->close_job();
    pairing_->wait(std::chrono::milliseconds(5000));
  }
  if (pairing_reader_.joinable()) stop_reader(*pairing_channel_, pairing_reader_);
  pairing_channel_.reset();
  pairing_.reset();
}

}  // namespace tc::broker
