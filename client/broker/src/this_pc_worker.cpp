// Starting tovel-cove-local for a This PC session: its sandbox without any
// network, fresh proxy credentials, and its Ready.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "broker_internal.hpp"
#include "tc/messages.hpp"
#include "tc/settings.hpp"
#include "this_pc_internal.hpp"

namespace tc::broker {
namespace {

// A proxy password of 256 bits from the system's random source.
std::string random_secret() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for or be interrupted, so it is called until all
  // 32 are there.
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error(local_start_failed);
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // Two digits a byte, high half first: 0xA7 becomes "a7", and 32 bytes become 64 characters.
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  wipe(bytes, sizeof bytes);
  return text;
}

}  // namespace

std::unique_ptr<Worker> start_local_worker(const std::filesystem::path& data_directory,
                                           const SandboxIdentity& identity, const std::filesystem::path& program,
                                           ReadCancel* cancel, int proxy_listener) {
  auto worker = std::make_unique<Worker>();
  auto [parent, child_end] = create_private_channels();
  worker->directory = data_directory / "Workers" / create_identifier();
  // The program learns its descriptor numbers from these arguments, so each number listed here
  // must also be in `handles`.
  std::vector<std::string> arguments = {std::to_string(child_end->read), std::to_string(child_end->write)};
  std::vector<int> handles = {child_end->read, child_end->write};
  if (proxy_listener >= 0) {
    arguments.push_back(std::to_string(proxy_listener));
    handles.push_back(proxy_listener);
  }
  worker->process = start_sandbox_process(identity, true, program, arguments, worker->directory, handles, false);
  worker->lock_directory();
  // The child has its own copies by now. With ours still open, its exit would not show as end of
  // file on the channel.
  child_end.reset();

  worker->proxy_user = create_identifier();
  worker->proxy_password = random_secret();
  const std::string realm = "TovelCove-" + create_identifier();
  worker->proxy_challenge = "Basic realm=\"" + realm + "\"";
  WipedPacket startup(Packet{kind_of(Message::Startup), 0, {worker->proxy_user, worker->proxy_password, realm}});
  // Set before the first write, so a cancel can already end the exchange below. Unwatch clears it
  // on each way out, before `parent` is destroyed, so `cancel` keeps no pointer to a channel it
  // does not own.
  if (cancel) cancel->watch(parent.get());
  struct Unwatch {
    ReadCancel* cancel;
    ~Unwatch() {
      if (cancel) cancel->watch(nullptr);
    }
  } unwatch{cancel};
  try {
    write_packet(*parent, startup.packet);
    WipedPacket ready(read_packet(*parent));
    const Packet& packet = ready.packet;
    std::size_t used = 0;
    int port = 0;
    // The order matters: one to five digits are assured before stoi runs, so it can neither throw
    // nor overflow. "70000" gets that far and then fails the range check.
    if (packet.kind != kind_of(Message::Ready) || packet.parts.size() != 1 || packet.parts[0].empty() ||
        packet.parts[0].size() > 5 || packet.parts[0].find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoi(packet.parts[0], &used)) < 1 || port > 65535)
      throw std::runtime_error(local_start_failed);
    worker->proxy_port = port;
  } catch (const std::exception&) {
    // Whatever went wrong, the refused Ready above included, ends here. A cancel breaks the
    // channel as well, so the flag decides which sentence is thrown.
    if (cancel && cancel->cancelled()) throw std::runtime_error(session_closed);
    throw std::runtime_error(local_start_failed);
  }
  worker->channel = std::move(parent);
  return worker;
}

void wake_reader(Endpoint& channel) noexcept {
  const std::uint64_t one = 1;
  // The result is dropped: a noexcept function has no way to report it.
  [[maybe_unused]] const ssize_t n = ::write(channel.stop, &one, sizeof one);
}

}  // namespace tc::broker
