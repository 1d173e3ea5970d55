#pragma once
// Small named values kept per user, one file per key in the data folder's
// "Values" folder, one "Name=Value" line per value. They hold what must
// outlive a run but is no server setting: the installation's place and the
// update schedule's times.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tc {

// The file of a key: <data folder>/Values/<key>. Keys are fixed names of this
// program (letters, digits, '.', '_' and '-'); anything else throws
// std::invalid_argument.
std::filesystem::path user_values_file(std::string_view key);

// The value, or nothing when the key's file or the name is missing. A file
// that cannot be read or is over 64 KiB reads as missing: a value that cannot
// be trusted is not used.
std::optional<std::string> read_user_value(std::string_view key, std::string_view name);

// Sets one value, keeping the key's other values; the file is replaced
// atomically, and writers of one key take turns. Names are non-empty without
// '=' or line breaks, values without line breaks; anything else throws
// std::invalid_argument. Throws std::runtime_error when the file cannot be written.
void write_user_value(std::string_view key, std::string_view name, std::string_view value);

}  // namespace tc
