// What the access checks know about a server. Socket owners come from the
// remote helper (an answered authorization or a running bridge); a socket
// nobody asked about yet is decided by the relay-time check once the helper
// has answered. The server's addresses come from one remote command per
// pool, run when a check first needs them and again once they are old.
#include "server_facts.h"

#include "helper_client/socket_services.h"
#include "runtime/pool.h"
#include "runtime/pool_record.hpp"
#include "runtime/session_hooks.h"
#include "server_addresses.h"

#include <cstdlib>
#include <cstring>

namespace {

void lookup_socket_owner(void* context, const char* path, size_t length, TovelSSHSocketOwner* owner) {
  tovelsshpriv_socket_owner_lookup(owner, static_cast<TovelSSHSessionPool*>(context), path, length);
}

void addresses_listed(void* user, const TovelSSHCommandResult* result, const TovelSSHError* error) {
  auto* pool = static_cast<TovelSSHSessionPool*>(user);
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHPoolServices& services = pool->services;
  services.addresses_running = false;
  services.addresses_at = tovelsshpriv_clock();
  const bool ran = (error == nullptr || error->domain == TOVELSSH_ERROR_DOMAIN_NONE) && result != nullptr;
  if (ran && !pool->close_begun) {
    auto* list = static_cast<uint8_t(*)[16]>(std::malloc(16u * TOVELSSH_SERVER_ADDRESSES_MAX));
    const size_t count =
        list == nullptr ? 0
                        : tovelsshpriv_server_addresses_parse(reinterpret_cast<const char*>(result->output),
                                                              result->output_length, list,
                                                              TOVELSSH_SERVER_ADDRESSES_MAX);
    // Every server has a loopback address: an answer without any address
    // is a shell that did not run the listing, and tells nothing.
    if (count != 0 && count != SIZE_MAX) {
      std::free(services.addresses);
      services.addresses = list;
      services.address_count = count;
      services.addresses_known = true;
      list = nullptr;
    }
    std::free(list);
  }
  tovelsshpriv_session_pool_release(pool);
}

void list_addresses(TovelSSHSessionPool* pool) {
  TovelSSHPoolServices& services = pool->services;
  if (services.addresses_running || pool->close_begun) return;
  if (services.addresses_at != 0 &&
      tovelsshpriv_clock() - services.addresses_at < uint64_t{TOVELSSH_SERVER_ADDRESSES_FRESH_MS} * 1000000u) {
    return;
  }
  services.addresses_running = true;
  tovelsshpriv_session_pool_hold(pool);
  TovelSSHCommandRequest command{};
  command.command = tovelsshpriv_server_addresses_command;
  command.command_length = std::strlen(tovelsshpriv_server_addresses_command);
  command.time_limit_ms = 30000;
  tovelsshpriv_session_pool_run_command(pool, &command, addresses_listed, pool);
}

}  // namespace

TovelSSHAccessFacts tovelsshpriv_server_facts(TovelSSHSessionPool* pool, const TovelSSHProxyTarget* destination) {
  tovelsshpriv_queue_assert(pool->queue);
  if (destination != nullptr && tovelsshpriv_target_public_literal(destination)) list_addresses(pool);
  TovelSSHAccessFacts facts{};
  facts.owner_lookup = lookup_socket_owner;
  facts.lookup_context = pool;
  facts.account_is_root = pool->services.remote_user_state == 1;
  facts.server_addresses.known = pool->services.addresses_known;
  facts.server_addresses.count = pool->services.address_count;
  facts.server_addresses.addresses = pool->services.addresses;
  return facts;
}

void tovelsshpriv_server_addresses_free(TovelSSHSessionPool* pool) {
  std::free(pool->services.addresses);
  pool->services.addresses = nullptr;
  pool->services.address_count = 0;
  pool->services.addresses_known = false;
}
