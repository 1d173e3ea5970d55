/*
 * Carries endpoint records as one text of NUL-terminated fields and reads them back into an
 * EndpointRecords, which owns a single block and the function that releases it. encode_endpoints
 * writes the fields in the order kind, address, port, name, owner, detail, and decode_endpoints
 * relies on that order. Decoding is all or nothing: the output is emptied first and filled after
 * every record has passed.
 */
#include "tc/endpoints_text.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "tc/text.hpp"

namespace tc {
namespace {

// Must agree with the number of fields encode_endpoints writes for each record.
constexpr std::size_t fields_per_record = 6;

// Port fields: 1 to 5 digits, no leading zero, at most 65535.
bool read_port(const std::string& field, std::uint16_t& port) {
  // "0" passes but "080" does not, so each port has one spelling. The length limit also keeps the
  // sum from overflowing.
  if (field.empty() || field.size() > 5 || (field.size() > 1 && field[0] == '0')) return false;
  unsigned value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

void EndpointRecords::free_block(void* block) noexcept { std::free(block); }

// The source is left with no block and a count of 0, so its destructor releases nothing.
EndpointRecords::EndpointRecords(EndpointRecords&& other) noexcept
    : release_(other.release_),
      records_(std::exchange(other.records_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

EndpointRecords& EndpointRecords::operator=(EndpointRecords&& other) noexcept {
  if (this != &other) {
    reset(std::exchange(other.records_, nullptr), std::exchange(other.count_, 0), other.release_);
  }
  return *this;
}

EndpointRecords::~EndpointRecords() { reset(); }

void EndpointRecords::reset(TovelSSHEndpointRecord* block, std::size_t count,
                            Release release) noexcept {
  // The old block must go through its own release function, so this happens before release_ is
  // replaced.
  if (records_ != nullptr && release_ != nullptr) release_(records_);
  records_ = block;
  // Without a block the count is forced to 0, so no loop over the records can start.
  count_ = block != nullptr ? count : 0;
  release_ = release;
}

// A tcp record for localhost, port 8888, without a name, owned by "ann" with the detail "lab"
// becomes tcp, localhost, 8888, an empty field, ann and lab, each followed by a NUL. Null pointers
// are written as empty fields.
std::string encode_endpoints(const TovelSSHEndpointRecord* records, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const TovelSSHEndpointRecord& r = records[i];
    for (const char* field : {r.kind, r.address}) {
      text += field != nullptr ? field : "";
      text.push_back('\0');
    }
    text += std::to_string(r.port);
    text.push_back('\0');
    for (const char* field : {r.name, r.owner, r.detail}) {
      text += field != nullptr ? field : "";
      text.push_back('\0');
    }
    // Beyond the limit the result is empty, never a cut-off list; no records at all give the same
    // empty text.
    if (text.size() > endpoints_text_limit) return {};
  }
  return text;
}

bool decode_endpoints(const std::string& text, EndpointRecords& out) {
  out.reset();
  // The final NUL guarantees that each search in the loop below finds a terminator.
  if (text.size() > endpoints_text_limit || (!text.empty() && text.back() != '\0')) return false;

  std::vector<std::string> fields;
  for (std::size_t start = 0; start < text.size();) {
    const auto nul = text.find('\0', start);
    fields.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  if (fields.size() % fields_per_record != 0) return false;

  std::vector<TovelSSHEndpointRecord> records;
  records.reserve(fields.size() / fields_per_record);
  for (std::size_t f = 0; f < fields.size(); f += fields_per_record) {
    std::string* field = &fields[f];
    std::uint16_t port = 0;
    if (!read_port(field[2], port)) return false;
    char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
    // The icon name is not used afterwards; the call serves as the check of kind, address and
    // port.
    if (!tovelssh_endpoint_icon_file_name(field[0].c_str(), field[1].data(), field[1].size(), port,
                                          name))
      return false;
    // Name and owner may be empty, the detail may not.
    if (!is_valid_endpoint_text(field[3].data(), field[3].size()) ||
        !is_valid_endpoint_text(field[4].data(), field[4].size()) || field[5].empty() ||
        !is_valid_endpoint_text(field[5].data(), field[5].size()))
      return false;
    // These pointers lead into the strings of fields, which must not change until the copy below
    // is made and which end with this function.
    records.push_back({field[0].data(), field[1].data(), port, field[3].data(), field[4].data(),
                       field[5].data()});
  }
  TovelSSHEndpointRecord* block = tovelssh_endpoint_records_copy(records.data(), records.size());
  if (block == nullptr) return false;
  out.reset(block, records.size());
  return true;
}

// The limit counts bytes, not characters. Empty text is valid even with a null pointer.
bool is_valid_endpoint_text(const char* text, std::size_t length) noexcept {
  if (length > 256) return false;
  if (length == 0) return true;
  if (text == nullptr) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  try {
    for (const char16_t unit : utf8_to_utf16(std::string_view(text, length))) {
      // The controls U+0080 to U+009F can be recognised only after conversion, since bytes of
      // those values also occur inside ordinary characters: "À" is C3 80 in UTF-8.
      if (unit >= 0x80 && unit <= 0x9F) return false;
    }
  } catch (const std::exception&) {
    // Malformed UTF-8 arrives here as an exception, which must not leave a noexcept function.
    return false;
  }
  return true;
}

}  // namespace tc
