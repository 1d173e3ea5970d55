#pragma once
// The update feed and what is checked before an update is trusted.
//
// The feed is a small XML document on the update service:
//
//   <updates>
//     <update version="0.1.11" os="linux" arch="x86_64"
//             url="https://…/tovel-cove-0.1.11-linux-x86_64.tar.gz" length="1234567"
//             signature="<base64 Ed25519 signature of the download>">
//       <notes>What changed.</notes>
//     </update>
//   </updates>
//
// A download is trusted only when its Ed25519 signature verifies against the
// public key pinned in the settings; the feed itself needs no trust beyond
// its HTTPS origin, because nothing it names runs unsigned.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tc::platform::update {

struct FeedItem {
  std::string version;
  std::string os;
  std::string arch;
  std::string url;
  std::uint64_t length = 0;
  std::string signature;  // base64
  std::string notes;
};

// Every well-formed <update> of the feed; an item that lacks a version, a URL,
// a length or a signature is left out. Throws "The update feed could not be
// read." when the document is not well-formed XML or not an <updates> feed.
std::vector<FeedItem> parse_feed(std::string_view xml);

// Orders versions: dot-separated numbers compared as numbers ("0.1.10" after
// "0.1.9", "1.2" equal to "1.2.0"); a part with a suffix after its number
// ("2-beta1") comes before the plain number. Negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// The newest item for this system that is newer than `current`, if any.
std::optional<FeedItem> newest_update(const std::vector<FeedItem>& items, std::string_view current,
                                      std::string_view os, std::string_view arch);

using PublicKey = std::array<std::uint8_t, 32>;

// A public key given as 44 characters of standard base64 (32 bytes).
std::optional<PublicKey> decode_public_key(std::string_view base64);

// True when `signature_base64` is a valid Ed25519 signature of `data` by the key.
bool verify_signature(const PublicKey& key, std::string_view signature_base64, std::string_view data);

}  // namespace tc::platform::update
