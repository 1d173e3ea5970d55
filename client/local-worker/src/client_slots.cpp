#include "tc/client_slots.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tc {
namespace {

std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

ClientSlots::ClientSlots(std::size_t limit, std::size_t waiting_limit, std::chrono::nanoseconds first_head_limit) {
  tovelssh_http_slots_init(&slots_, limit, waiting_limit);
  slots_.first_head_limit = static_cast<std::uint64_t>(first_head_limit.count());
}

std::unique_ptr<ClientSlots::Client> ClientSlots::take(UniqueFd socket) {
  auto client = std::make_unique<Client>();
  std::lock_guard lock(mutex_);
  while (TovelSSHHTTPSlot* slot = tovelssh_http_slots_to_end(&slots_)) {
    // A client whose request has arrived, and that its thread has not read
    // yet, is not the one to go.
    char byte = 0;
    const int waiting = static_cast<Client*>(slot->client)->socket;
    if (!slot->heard && ::recv(waiting, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      tovelssh_http_slots_heard(&slots_, slot);
      continue;
    }
    end(*slot);
  }
  if (!tovelssh_http_slots_take(&slots_, &client->slot, client.get(), now())) return nullptr;
  client->socket = socket.release();
  return client;
}

void ClientSlots::heard(Client& client) {
  std::lock_guard lock(mutex_);
  tovelssh_http_slots_heard(&slots_, &client.slot);
}

void ClientSlots::admit(Client& client) {
  std::lock_guard lock(mutex_);
  tovelssh_http_slots_admit(&slots_, &client.slot);
}

void ClientSlots::release(Client& client) {
  {
    std::lock_guard lock(mutex_);
    tovelssh_http_slots_give_back(&slots_, &client.slot);
  }
  // Out of the slots, nothing else touches the socket: it may be closed.
  if (client.socket >= 0) ::close(client.socket);
  client.socket = -1;
}

int ClientSlots::end_overdue() {
  std::lock_guard lock(mutex_);
  const std::uint64_t at = now();
  while (TovelSSHHTTPSlot* slot = tovelssh_http_slots_overdue(&slots_, at)) end(*slot);
  const std::uint64_t next = tovelssh_http_slots_next_deadline(&slots_);
  if (next == UINT64_MAX) return -1;
  const std::uint64_t milliseconds = (next - at + 999999) / 1000000;
  return milliseconds > 60000 ? 60000 : static_cast<int>(milliseconds);
}

std::size_t ClientSlots::held() const {
  std::lock_guard lock(mutex_);
  return slots_.held;
}

void ClientSlots::end(TovelSSHHTTPSlot& slot) {
  // Its thread reads the end of the connection and stops; the socket stays
  // its own to close.
  ::shutdown(static_cast<Client*>(slot.client)->socket, SHUT_RDWR);
  tovelssh_http_slots_give_back(&slots_, &slot);
}

}  // namespace tc
