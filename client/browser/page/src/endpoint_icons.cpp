/*
 * Keeps the icons of a connection's endpoint entries, in maps on the connection that share the
 * entry's key. load_endpoint_icon marks a key loading and sends a request; icon_answered settles
 * it as present or absent and tells the observers. learn_endpoint_icon parks an icon made from raw
 * pixels beside that state, to be used and stored only if the answer brings none. The PNG helpers
 * return an empty result on failure, which callers read as no icon.
 */
#include "tc/endpoint_icons.hpp"

#include <algorithm>
#include <span>

#include "tc/browser.hpp"
#include "tc/ui/image.hpp"
#include "tc/url.hpp"

namespace tc {

namespace {

// The order is part of the message: session id, kind, address, port as decimal text. Storing an
// icon appends the PNG as a fifth field.
std::vector<std::string> icon_fields(const BrowserConnection& connection, const EndpointEntry& entry) {
  return {connection.session_id(), entry.kind, entry.address, std::to_string(entry.port)};
}

void icon_answered(const std::weak_ptr<BrowserConnection>& weak, const std::string& key, const EndpointEntry& entry,
                   std::string png) {
  const auto connection = weak.lock();
  // A closing session answers nothing: the key stays loading.
  if (!connection || connection->closing()) return;
  std::string learned;
  // Taken out whatever the answer was, because a key left here would make learn_endpoint_icon
  // refuse later icons.
  if (const auto found = connection->learned_endpoint_icons.find(key);
      found != connection->learned_endpoint_icons.end()) {
    learned = std::move(found->second);
    connection->learned_endpoint_icons.erase(found);
  }
  if (!png.empty()) {
    // The server's own icon wins over one learned meanwhile.
    connection->endpoint_icon_states[key] = EndpointIconState::present;
    connection->endpoint_icons[key] = std::move(png);
  } else if (!learned.empty()) {
    connection->endpoint_icon_states[key] = EndpointIconState::present;
    connection->endpoint_icons[key] = learned;
    connection->store_endpoint_icon(entry, std::move(learned));
  } else {
    connection->endpoint_icon_states[key] = EndpointIconState::absent;
  }
  // Iterates over a copy, so an observer may add or remove observers while it runs.
  const auto observers = connection->endpoint_icon_observers;
  for (const auto& [identity, observer] : observers)
    if (observer) observer();
}

}  // namespace

void BrowserConnection::endpoint_icon(const EndpointEntry& entry, std::function<void(std::string)> done) {
  const auto& request = browser_platform().request;
  // Returns without calling done, so a caller can't count on an answer.
  if (closing() || !request) return;
  request(Message::EndpointIcon, icon_fields(*this, entry), [done = std::move(done)](const Packet& reply) {
    if (!done) return;
    // Any other kind of reply, or another number of parts, becomes an empty string, which
    // icon_answered takes as no icon.
    const bool icon = reply.kind == kind_of(Message::EndpointIcon) && reply.parts.size() == 1;
    done(icon ? reply.parts[0] : std::string());
  });
}

void BrowserConnection::store_endpoint_icon(const EndpointEntry& entry, std::string png) {
  const auto& request = browser_platform().request;
  if (closing() || !request) return;
  auto fields = icon_fields(*this, entry);
  fields.push_back(std::move(png));
  request(Message::StoreEndpointIcon, std::move(fields), [](const Packet&) {});
}

void load_endpoint_icon(const std::shared_ptr<BrowserConnection>& connection, const EndpointEntry& entry) {
  if (!connection) return;
  const std::string key = entry.key();
  // Loading and present keys are left alone, which keeps repeated calls from sending duplicate
  // requests. An absent key is asked for again.
  if (const auto state = connection->endpoint_icon_states.find(key);
      state != connection->endpoint_icon_states.end() && state->second != EndpointIconState::absent)
    return;
  // Set before the request, so that an answer arriving within the call is not overwritten with
  // loading.
  connection->endpoint_icon_states[key] = EndpointIconState::loading;
  std::weak_ptr<BrowserConnection> weak = connection;
  connection->endpoint_icon(entry, [weak, key, entry](std::string png) { icon_answered(weak, key, entry, std::move(png)); });
}

bool learn_endpoint_icon(const std::shared_ptr<BrowserConnection>& connection, const EndpointEntry& entry,
                         const std::vector<std::uint8_t>& bgra, int size) {
  if (!connection || bgra.empty()) return false;
  const std::string key = entry.key();
  const auto state = connection->endpoint_icon_states.find(key);
  const bool known = state != connection->endpoint_icon_states.end();
  // The first icon learned for a key stays until the answer settles it; later ones are refused
  // before the cost of encoding.
  if ((known && state->second == EndpointIconState::present) || connection->learned_endpoint_icons.contains(key))
    return false;
  std::string png = encode_icon_png(bgra, size);
  if (png.empty()) return false;
  // Must be in place before the request below, since icon_answered looks for it there.
  connection->learned_endpoint_icons[key] = std::move(png);
  if (!known) {
    load_endpoint_icon(connection, entry);
  } else if (state->second == EndpointIconState::absent) {
    // Asks once more instead of filling in the learned icon directly, so an icon the server has
    // gained since then still wins.
    connection->endpoint_icon_states.erase(state);
    load_endpoint_icon(connection, entry);
  }
  // Loading: the outstanding answer takes the learned icon up.
  return true;
}

std::string encode_icon_png(const std::vector<std::uint8_t>& bgra, int size) {
  // Four bytes per pixel without row padding: a size of 32 needs exactly 4096 bytes. The casts
  // make the product a size_t before it can overflow an int.
  if (size <= 0 || size > ui::max_image_side ||
      bgra.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4)
    return {};
  try {
    ui::Image image;
    image.width = image.height = size;
    image.alpha = ui::AlphaMode::Straight;
    image.pixels = bgra;
    const std::vector<std::uint8_t> png = ui::encode_png(image);
    if (png.empty() || png.size() > max_learned_icon_png) return {};
    return {png.begin(), png.end()};
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::uint8_t> decode_icon_png(const std::string& png, int size) {
  if (size <= 0 || png.empty()) return {};
  try {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(png.data());
    ui::Image image = ui::to_straight(ui::decode_png(std::span(bytes, png.size()), size, size));
    if (image.width != size || image.height != size) return {};
    // The move is needed: a member of a local object would otherwise be copied on return.
    return std::move(image.pixels);
  } catch (const std::exception&) {
    return {};
  }
}

void Browser::learn_endpoint_icon(const std::string& url) {
  if (!connection || favicon.empty() || url.empty()) return;
  EndpointEntry entry;
  try {
    const Url parsed = parse_url(url);
    const auto found = socket_origins.find(parsed.origin);
    const Address served = found == socket_origins.end() ? Address{} : found->second;
    const auto entries = endpoint_entries(connection->endpoint_records());
    if (!find_endpoint_entry(served, url, entries, entry)) return;
    // Only the registered apps of the session get icons.
    const std::string key = entry.key();
    if (std::none_of(entries.begin(), entries.end(), [&](const EndpointEntry& e) { return e.key() == key; })) return;
  } catch (const std::exception&) {
    return;
  }
  // The tc:: is required, as this method's own name hides the free function.
  tc::learn_endpoint_icon(connection, entry, favicon, favicon_size);
}

}  // namespace tc
