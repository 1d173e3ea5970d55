// The icons of web apps on this PC: a folder of PNG files, one per endpoint
// (named by the digest of its record line), in "TovelSSH/endpoint-icons" of
// the user's local data folder, holding at most 512 icons (the oldest goes
// first). The folder and every file must pass the registration safety check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>


namespace tc {

inline constexpr std::size_t endpoint_icon_capacity = 512;

// Throws "Could not locate the endpoint icon cache.".
std::filesystem::path endpoint_icon_directory();

// True with `png` empty when no icon is cached (the folder is not created);
// false with a sentence in the 256-byte error buffer on a failure.
bool read_local_endpoint_icon(const std::string& kind, const std::string& address, std::uint16_t port,
                              std::string& png, char* error);
// Validates and stores the icon, replacing one of the same endpoint and
// evicting the oldest when a new endpoint would exceed the capacity. A
// failure leaves no temporary file and the earlier icon in place.
bool store_local_endpoint_icon(const std::string& kind, const std::string& address, std::uint16_t port,
                               const std::string& png, char* error);

}  // namespace tc
