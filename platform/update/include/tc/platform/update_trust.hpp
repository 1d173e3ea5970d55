#pragma once
// What the update library trusts beyond the signing key: the certificate
// authorities the feed and download servers are checked against.
#include <string>

namespace tc::platform::update {

// A PEM file of certificate authorities to trust instead of the system's;
// empty (the default): the system's. Called before init, like the setters of
// update_library.hpp; for servers of a private CA, such as test servers.
void set_ca_file(const std::string& path);

}  // namespace tc::platform::update
