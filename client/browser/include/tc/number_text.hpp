// Decimal numbers read as the start-up arguments and the broker's replies
// are read: leading white space, one sign, digits up to the first other
// character (the rest is ignored). No digit fails with "invalid <name>
// argument", a value that does not fit with "<name> argument out of range".
#pragma once

#include <cstdint>
#include <string>

namespace tc {

int read_stoi(const std::string& text);                 // signed 32-bit
std::uint32_t read_stoul(const std::string& text);      // unsigned 32-bit
std::uint64_t read_stoull(const std::string& text);     // unsigned 64-bit

}  // namespace tc
