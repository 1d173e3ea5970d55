// The grant window's steps that are plain functions of their inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tc/secret.hpp"
#include "tc/servers.hpp"
#include "tc/ssh_connection.hpp"

namespace tc::vurur {

// What the key authorisation command's result means: empty when the server
// confirmed the key, else the sentence to report (a transport failure's text
// unchanged).
std::string authorization_error(const CommandResult& result, std::string error);

// A private key file as it may be offered for copying: at most kMaxCopiedKeyFile
// bytes, at least 16, holding the end of a private-key armour line.
// "This private key cannot be shared."
SecretString read_shareable_key(const std::filesystem::path& path);

// "user@host:port", the host in square brackets when it holds a colon.
std::string address_text(const std::string& user, const std::string& host, std::int32_t port);

// A server list item: its name (its host when unnamed), " — ", user@host.
std::string server_item_text(const Server& server);

// The warning for an offered server whose name (its host when unnamed) or
// host is already one of the saved servers', or only looks like it: the
// offer would add a second server that reads like the first. Letter case and
// a host's final dot do not tell them apart, nor do what tc::reads_alike
// leaves aside (invisible characters, runs of spaces, compatibility forms,
// look-alike letters of other scripts). Empty when nothing matches; a saved
// server that matches on both counts is named before one that matches on one.
std::string saved_server_warning(const std::string& name, const std::string& host, const std::vector<Server>& saved);

}  // namespace tc::vurur
