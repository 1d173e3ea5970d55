/*
 * Handles sign-in to a proxy on the loopback address: it builds the address, reads the realm from
 * a Basic challenge and decides whether a challenge gets credentials. A bad port or malformed
 * challenge text throws, while a challenge that does not qualify for an answer yields nullopt.
 * Nothing is kept between calls.
 */
#include <cctype>
#include <stdexcept>

#include "tc/web/web_view.hpp"

namespace tc::web {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values other than EOF, which a plain
  // char above 0x7f can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string proxy_address(int port) {
  if (port < 1 || port > 65535) throw std::runtime_error("Invalid proxy port.");
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string realm_of_challenge(std::string_view challenge) {
  const auto invalid = [] { return std::runtime_error("Invalid proxy challenge."); };
  constexpr std::string_view scheme = "Basic";
  if (challenge.size() < scheme.size() || !equal_ignoring_case(challenge.substr(0, scheme.size()), scheme))
    throw invalid();
  std::size_t at = scheme.size();
  if (at >= challenge.size() || challenge[at] != ' ') throw invalid();
  while (at < challenge.size() && challenge[at] == ' ') ++at;
  constexpr std::string_view key = "realm=\"";
  // The space loop stops at the end at the latest, so this subtraction cannot wrap.
  if (challenge.size() - at < key.size() || !equal_ignoring_case(challenge.substr(at, key.size()), key))
    throw invalid();
  at += key.size();
  // For Basic realm="app", at is 13, close is 16 and the size is 17; an empty realm passes too.
  const std::size_t close = challenge.find('"', at);
  // Exactly one quoted realm and nothing after it; no escapes or control
  // characters, so the text compares byte for byte with what the engine parsed.
  if (close == std::string_view::npos || close + 1 != challenge.size()) throw invalid();
  const std::string_view realm = challenge.substr(at, close - at);
  for (const char c : realm)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') throw invalid();
  return std::string(realm);
}

std::optional<ProxyCredentials> answer_challenge(const AuthChallenge& challenge, int proxy_port,
                                                 const CredentialsProvider& credentials) {
  // A retry means the proxy refused what we sent: answering again would loop.
  if (!challenge.for_proxy || challenge.retry || challenge.scheme != AuthScheme::Basic) return std::nullopt;
  if (challenge.host != "127.0.0.1" || challenge.port != proxy_port || proxy_port < 1 || proxy_port > 65535)
    return std::nullopt;
  if (!credentials) return std::nullopt;
  // Credentials are fetched only once the challenge has matched; the realm comparison after it is
  // case-sensitive.
  std::optional<ProxyCredentials> answer = credentials();
  if (!answer || answer->realm != challenge.realm) return std::nullopt;
  return answer;
}

std::string ResponseInfo::header(std::string_view name) const {
  // The first match wins, and a missing header looks the same as an empty one.
  for (const auto& [key, value] : headers)
    if (equal_ignoring_case(key, name)) return value;
  return {};
}

}  // namespace tc::web
