/*
 * Turns the XML update feed into a list of items, picks the newest one for a platform and checks
 * Ed25519 signatures. parse_feed drives GMarkup callbacks that share one FeedParse and follow the
 * nesting by a depth counter; newest_update then filters that list with compare_versions. The
 * base64 decoder serves both the public key and the signature, and OpenSSL does the check.
 */
#include "tc/platform/update_feed.hpp"

#include <glib.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tc::platform::update {
namespace {

constexpr char unreadable_feed[] = "The update feed could not be read.";

// State shared by the GMarkup callbacks during one parse. `depth` counts the open elements: the
// root is 1, an update 2 and its notes 3.
struct FeedParse {
  std::vector<FeedItem> items;
  bool saw_root = false;
  int depth = 0;
  bool in_update = false;
  bool in_notes = false;
  bool update_complete = false;
  FeedItem current;
};

// Takes the number only if it fills the whole text: "1024" passes, while "", "-1", "10 MB" and a
// value beyond 64 bits are refused.
bool parse_length(const char* text, std::uint64_t& value) {
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  return text != end && error == std::errc() && stop == end;
}

void start_element(GMarkupParseContext*, const gchar* name, const gchar** names, const gchar** values,
                   gpointer data, GError** error) {
  auto& parse = *static_cast<FeedParse*>(data);
  ++parse.depth;
  if (parse.depth == 1) {
    if (std::strcmp(name, "updates") != 0)
      g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "not an update feed");
    parse.saw_root = true;
    return;
  }
  if (parse.depth == 2 && std::strcmp(name, "update") == 0) {
    parse.in_update = true;
    parse.current = FeedItem{};
    bool has_length = false;
    for (int i = 0; names[i]; ++i) {
      const std::string_view key = names[i];
      if (key == "version") parse.current.version = values[i];
      else if (key == "os") parse.current.os = values[i];
      else if (key == "arch") parse.current.arch = values[i];
      else if (key == "url") parse.current.url = values[i];
      else if (key == "signature") parse.current.signature = values[i];
      else if (key == "length") has_length = parse_length(values[i], parse.current.length);
    }
    // os and arch are not required here; an item without them matches no named platform in
    // newest_update. Notes are optional too.
    parse.update_complete = has_length && parse.current.length > 0 && !parse.current.version.empty() &&
                            !parse.current.url.empty() && !parse.current.signature.empty();
    return;
  }
  if (parse.depth == 3 && parse.in_update && std::strcmp(name, "notes") == 0) parse.in_notes = true;
}

void end_element(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
  auto& parse = *static_cast<FeedParse*>(data);
  // Elements inside the notes sit at depth 4 or more, so closing one does not end the notes, and
  // their text is gathered too.
  if (parse.depth == 3) parse.in_notes = false;
  if (parse.depth == 2 && parse.in_update) {
    if (parse.update_complete) parse.items.push_back(std::move(parse.current));
    parse.in_update = false;
  }
  --parse.depth;
}

void text(GMarkupParseContext*, const gchar* content, gsize length, gpointer data, GError**) {
  auto& parse = *static_cast<FeedParse*>(data);
  if (parse.in_notes) parse.current.notes.append(content, length);
}

// One part of a version: its leading number and what follows it.
struct VersionPart {
  std::uint64_t number = 0;
  std::string_view suffix;
};

// Reads the part that starts at `at`, which must not lie past the end, and moves `at` behind the
// next dot. In "1.4-rc2" a call at 2 gives number 4 and suffix "-rc2"; a part without leading
// digits keeps number 0.
VersionPart part_at(std::string_view version, std::size_t& at) {
  VersionPart part;
  const std::size_t end = std::min(version.find('.', at), version.size());
  const std::string_view text = version.substr(at, end - at);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::from_chars(text.data(), text.data() + digits, part.number);
  part.suffix = text.substr(digits);
  at = end + 1;
  return part;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Padding only at the end, at most two characters of it.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // OpenSSL decodes '=' as zero bits wherever it stands, so one in the middle has to be refused
  // here.
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: 88 characters ending in "==" give 66,
  // cut here to the 64 of a signature.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::vector<FeedItem> parse_feed(std::string_view xml) {
  FeedParse parse;
  GMarkupParser parser{};
  parser.start_element = start_element;
  parser.end_element = end_element;
  parser.text = text;
  std::unique_ptr<GMarkupParseContext, decltype(&g_markup_parse_context_free)> context(
      g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &parse, nullptr),
      g_markup_parse_context_free);
  GError* error = nullptr;
  const bool parsed = g_markup_parse_context_parse(context.get(), xml.data(), static_cast<gssize>(xml.size()), &error) &&
                      g_markup_parse_context_end_parse(context.get(), &error);
  if (error) g_error_free(error);
  // Malformed XML or another root refuses the whole feed, whereas an incomplete update is only
  // left out; an empty root gives an empty list.
  if (!parsed || !parse.saw_root) throw std::runtime_error(unreadable_feed);
  return std::move(parse.items);
}

int compare_versions(std::string_view a, std::string_view b) {
  std::size_t at_a = 0;
  std::size_t at_b = 0;
  while (at_a < a.size() || at_b < b.size()) {
    // A side that has run out counts as 0 without a suffix, so "1.2" equals "1.2.0" and is below
    // "1.2.1".
    const VersionPart x = at_a < a.size() ? part_at(a, at_a) : VersionPart{};
    const VersionPart y = at_b < b.size() ? part_at(b, at_b) : VersionPart{};
    if (x.number != y.number) return x.number < y.number ? -1 : 1;
    // A suffix marks a version before the plain number: "2-beta1" < "2".
    if (x.suffix.empty() != y.suffix.empty()) return x.suffix.empty() ? 1 : -1;
    if (x.suffix != y.suffix) return x.suffix < y.suffix ? -1 : 1;
  }
  return 0;
}

std::optional<FeedItem> newest_update(const std::vector<FeedItem>& items, std::string_view current,
                                      std::string_view os, std::string_view arch) {
  const FeedItem* best = nullptr;
  for (const FeedItem& item : items) {
    if (item.os != os || item.arch != arch) continue;
    if (compare_versions(item.version, current) <= 0) continue;
    // Strictly greater, so the first of two equal versions in the feed wins.
    if (!best || compare_versions(item.version, best->version) > 0) best = &item;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<PublicKey> decode_public_key(std::string_view base64) {
  // 32 bytes take 44 base64 characters, the last of them '='; 44 without padding would give 33
  // bytes and fail the size check below.
  if (base64.size() != 44) return std::nullopt;
  const auto bytes = decode_base64(base64);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

bool verify_signature(const PublicKey& key, std::string_view signature_base64, std::string_view data) {
  const auto signature = decode_base64(signature_base64);
  if (!signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
  // one-shot EVP_DigestVerify.
  if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Errors can come back as negative values, which would convert to true without the comparison to
  // 1.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace tc::platform::update
