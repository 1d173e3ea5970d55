// This PC's answers to the session requests. The local-apps code (the local
// worker's side of the broker) replaces these; until then This PC sessions
// cannot be opened, so nothing reaches them.
#include <stdexcept>

#include "dispatch.hpp"

namespace tc::broker {
namespace {
constexpr char not_available[] = "This PC is not available in this version of Tovel Cove.";
}

std::vector<std::string> this_pc_home_address(Session&, bool) { throw std::runtime_error(not_available); }

std::string this_pc_endpoint_icon(const std::string&, const std::string&, int) {
  throw std::runtime_error(not_available);
}

void this_pc_store_endpoint_icon(const std::string&, const std::string&, int, const std::string&) {
  throw std::runtime_error(not_available);
}

}  // namespace tc::broker
