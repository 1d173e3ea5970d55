#include "vurur_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tc/vurur_window.hpp"

namespace tc::vurur {
namespace {

constexpr char kMarker[] = "tovelcove-key-authorized";
constexpr std::size_t kMaxErrorOutput = 8192;
constexpr std::size_t kMinKeyText = 16;

}  // namespace

std::string authorization_error(const CommandResult& result, std::string error) {
  if (!error.empty()) return error;
  if (result.exit_status != 0) {
    error = "The server could not authorize the key. Check your account's SSH configuration and permissions.";
    if (!result.error_output.empty()) error += "\n\n" + result.error_output.substr(0, kMaxErrorOutput);
    return error;
  }
  if (result.output.find(kMarker) == std::string::npos) return "The server did not confirm key authorization.";
  return {};
}

SecretString read_shareable_key(const std::filesystem::path& path) {
  const std::runtime_error refused("This private key cannot be shared.");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw refused;
  // One byte more than allowed tells a file that is too long.
  std::string text(kMaxCopiedKeyFile + 1, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  SecretString key(std::move(text));
  if (!ok || key.size() < kMinKeyText || key.size() > kMaxCopiedKeyFile ||
      key.view().find("PRIVATE KEY-----") == std::string_view::npos)
    throw refused;
  return key;
}

std::string address_text(const std::string& user, const std::string& host, std::int32_t port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return user + "@" + shown + ":" + std::to_string(port);
}

std::string server_item_text(const Server& server) {
  return (server.name.empty() ? server.host : server.name) + " \u2014 " + server.user + "@" + server.host;
}

}  // namespace tc::vurur
