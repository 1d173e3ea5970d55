#pragma once
// The route record decoder on a part of a larger message, for the grant.
#include "tc/pairing/messages.hpp"
#include "wire.hpp"

namespace tc::pairing {

SharedRoute decode_route_view(wire::View record, bool nested);

}  // namespace tc::pairing
