// Endpoint icons: the small icon of each web app a server offers. The
// server keeps them (the broker reaches it through the session's worker);
// the browser asks once per session and endpoint, keeps the answers in the
// session, and teaches the server the page icon of an app it has no icon for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tc/endpoint_entries.hpp"

namespace tc {

class BrowserConnection;

// PNGs the browser makes itself stay within this size.
inline constexpr std::size_t max_learned_icon_png = 65536;

// Asks the server for the endpoint's icon unless it is present or already
// asked for (an absent icon is asked for again). Nothing without a connection.
void load_endpoint_icon(const std::shared_ptr<BrowserConnection>& connection, const EndpointEntry& entry);

// Keeps a page icon as the endpoint's learned icon and asks the server for
// its own: the learned one is stored on the server only when it has none.
// False when nothing was learned (icon present, one already held, or no PNG).
bool learn_endpoint_icon(const std::shared_ptr<BrowserConnection>& connection, const EndpointEntry& entry,
                         const std::vector<std::uint8_t>& bgra, int size);

// A square BGRA image (straight alpha) as PNG; empty when the buffer is not
// 4 x size x size bytes or the PNG would exceed max_learned_icon_png.
std::string encode_icon_png(const std::vector<std::uint8_t>& bgra, int size);
// PNG bytes stretched to size x size BGRA pixels (straight alpha); empty
// when they do not decode.
std::vector<std::uint8_t> decode_icon_png(const std::string& png, int size);

}  // namespace tc
