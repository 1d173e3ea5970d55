// The broker's private This PC parts: the local worker's start.
#pragma once

#include <filesystem>
#include <memory>

#include "broker_internal.hpp"

namespace tc::broker {

// Starts tovel-cove-local in the sandbox without network, with fresh proxy
// credentials, and returns once it reported its port. `proxy_listener` (the
// browser's listening socket, or -1) is handed to it. Throws "Local
// networking failed to start." (or "The session closed." when cancelled).
std::unique_ptr<Worker> start_local_worker(const std::filesystem::path& data_directory,
                                           const SandboxIdentity& identity, const std::filesystem::path& program,
                                           ReadCancel* cancel, int proxy_listener);

// Wakes the reader blocked on this channel, which then ends as on a broken channel.
void wake_reader(Endpoint& channel) noexcept;

}  // namespace tc::broker
