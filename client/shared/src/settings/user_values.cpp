/*
 * Keeps small named strings per user, one file for each key and one Name=Value line for each name.
 * Reading takes no lock, because replace_file swaps the file in whole and a reader gets the old or
 * the new version. Writing holds the key's lock from before the read until after the replacement,
 * then rebuilds the file with the one value changed.
 */
#include "tc/user_values.hpp"

#include "tc/settings.hpp"
#include "tc/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace tc {
namespace {

constexpr std::uintmax_t values_file_limit = 65536;

bool is_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The lines of a values file, each "Name=Value"; empty lines are left out.
std::vector<std::string_view> lines_of(std::string_view content) {
  // The views point into content, which must outlive them and stay unchanged while they are used.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    if (end > start) lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The line's name when it has one ("Name=Value"); empty otherwise.
std::string_view name_of(std::string_view line) {
  const std::size_t equals = line.find('=');
  return equals == std::string_view::npos ? std::string_view() : line.substr(0, equals);
}

// A missing, oversized or unreadable file all give false, so the two messages passed here never
// reach a caller.
bool read_values(const std::filesystem::path& file, std::string& content) {
  try {
    return read_file_limited(file, values_file_limit, content, "too large", "unreadable");
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::filesystem::path user_values_file(std::string_view key) {
  // The key becomes a file name. Slashes fail the character check and a leading dot is refused, so
  // neither ".." nor a subfolder can lead out of Values.
  if (key.empty() || key.front() == '.' || key.size() > 128)
    throw std::invalid_argument("Invalid value key.");
  for (const char c : key)
    if (!is_key_character(c)) throw std::invalid_argument("Invalid value key.");
  return app_data_directory() / "Values" / std::string(key);
}

std::optional<std::string> read_user_value(std::string_view key, std::string_view name) {
  std::string content;
  if (!read_values(user_values_file(key), content)) return std::nullopt;
  // The first matching line wins. For "theme=dark" the name has 5 characters, so the value starts
  // at 6; later equals signs belong to the value.
  for (const std::string_view line : lines_of(content))
    if (name_of(line) == name) return std::string(line.substr(name.size() + 1));
  return std::nullopt;
}

void write_user_value(std::string_view key, std::string_view name, std::string_view value) {
  // An equals sign in the name or a line break in either part would change how the line is split
  // when it is read back.
  if (name.empty() || name.find('=') != std::string_view::npos || has_line_break(name) || has_line_break(value))
    throw std::invalid_argument("Invalid value.");
  const auto file = user_values_file(key);
  std::filesystem::create_directories(file.parent_path());
  // Writers of one key take turns on a lock file beside it, so that two
  // writers of different names never lose each other's value.
  const auto lock_path = file.string() + ".lock";
  const UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) throw std::runtime_error("Could not save settings.");
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw std::runtime_error("Could not save settings.");

  std::string content;
  read_values(file, content);
  std::string updated;
  bool replaced = false;
  for (const std::string_view line : lines_of(content)) {
    // Other lines are copied in order, including those without an equals sign. The new value takes
    // the place of the first match, and further lines of the same name are dropped.
    if (name_of(line) != name) {
      updated.append(line).append("\n");
    } else if (!replaced) {
      updated.append(name).append("=").append(value).append("\n");
      replaced = true;
    }
  }
  if (!replaced) updated.append(name).append("=").append(value).append("\n");
  replace_file(file, updated);
}

}  // namespace tc
