/*
 * Reads and writes the layout shared by the pairing messages: a fixed header whose slots, a 32-bit
 * offset and a 32-bit length, point to data behind it. The writer zeroes the header, appends data
 * while noting its place in a slot, and gives up the buffer through take. The reader checks bounds
 * before each access and reports failures with the sentence it was given. Header integers are
 * little-endian, whereas the SSH helpers at the end put a big-endian length before each string.
 */
#include "wire.hpp"

#include <cstring>

#include "tc/text.hpp"

namespace tc::pairing::wire {

bool has_control(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Compares with the space left instead of adding, so a huge width cannot wrap: with 10 bytes,
// position 8 and width 4, 4 > 2 fails.
void SlotReader::need(std::size_t at, std::size_t width) const {
  if (at > data_.size() || width > data_.size() - at) fail(sentence_);
}

std::uint8_t SlotReader::u8(std::size_t at) const {
  need(at, 1);
  return data_[at];
}

std::uint16_t SlotReader::u16(std::size_t at) const {
  need(at, 2);
  return static_cast<std::uint16_t>(data_[at] | (data_[at + 1] << 8));
}

std::uint32_t SlotReader::u32(std::size_t at) const {
  need(at, 4);
  std::uint32_t value = 0;
  // Starts at the highest byte, since the lowest comes first in the message.
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | data_[at + i];
  return value;
}

std::uint64_t SlotReader::u64(std::size_t at) const {
  need(at, 8);
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | data_[at + i];
  return value;
}

View SlotReader::bytes(std::size_t at) const {
  need(at, 8);
  const std::size_t offset = u32(at);
  const std::size_t length = u32(at + 4);
  // Data may not start inside the header: with a header of 36, offset 20 is refused even for an
  // empty slot.
  if (offset < header_ || offset > data_.size() || length > data_.size() - offset) fail(sentence_);
  return data_.subspan(offset, length);
}

std::string SlotReader::text(std::size_t at, bool allow_nul) const {
  const std::string_view text = as_text(bytes(at));
  if (!tc::is_valid_utf8(text)) fail(sentence_);
  if (!allow_nul && text.find('\0') != std::string_view::npos) fail(sentence_);
  return std::string(text);
}

std::string SlotReader::optional_text(std::size_t at, bool present, bool allow_nul) const {
  if (present) return text(at, allow_nul);
  // An absent text must have an all-zero slot, so data cannot hide behind a cleared flag.
  if (u32(at) != 0 || u32(at + 4) != 0) fail(sentence_);
  return {};
}

SlotWriter::SlotWriter(std::size_t header, std::size_t limit, const char* sentence)
    : limit_(limit), sentence_(sentence) {
  if (header > limit) fail(sentence_);
  // The full limit is reserved at once and slot never exceeds it, so the buffer does not move and
  // leave unwiped copies of secrets behind.
  out_.reserve(limit);
  out_.resize(header, 0);
}

SlotWriter::~SlotWriter() { tc::wipe(out_); }

// The fixed-width writers do not check bounds; the position must lie within the header.
void SlotWriter::u8(std::size_t at, std::uint8_t value) noexcept { out_[at] = value; }

void SlotWriter::u16(std::size_t at, std::uint16_t value) noexcept {
  out_[at] = static_cast<unsigned char>(value);
  out_[at + 1] = static_cast<unsigned char>(value >> 8);
}

void SlotWriter::u32(std::size_t at, std::uint32_t value) noexcept {
  for (std::size_t i = 0; i < 4; ++i) out_[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

void SlotWriter::u64(std::size_t at, std::uint64_t value) noexcept {
  for (std::size_t i = 0; i < 8; ++i) out_[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

void SlotWriter::slot(std::size_t at, View data) {
  // The size never exceeds the limit, so the subtraction cannot wrap.
  if (data.size() > limit_ - out_.size()) fail(sentence_);
  // The current end becomes the offset, so it must be stored before appending: after a header of
  // 36, 5 bytes go to 36 and the next data to 41.
  u32(at, static_cast<std::uint32_t>(out_.size()));
  u32(at + 4, static_cast<std::uint32_t>(data.size()));
  append(out_, data);
}

// The caller now owns the bytes and any wiping. The writer is left empty and must not be written
// to again.
Bytes SlotWriter::take() noexcept {
  Bytes result;
  result.swap(out_);
  return result;
}

void append(Bytes& out, View data) {
  // An empty view may have a null pointer, which memcpy must not be given.
  if (data.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + data.size());
  std::memcpy(out.data() + at, data.data(), data.size());
}

void put_u32_be(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

void put_string(Bytes& out, View data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  append(out, data);
}

// Returns a view into the input, not a copy, and moves past it. The length is compared with the
// bytes left, so the position never passes the end.
View SshReader::string() {
  if (data_.size() - pos_ < 4) fail(kInvalidMessage);
  std::size_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | data_[pos_ + i];
  pos_ += 4;
  if (length > data_.size() - pos_) fail(kInvalidMessage);
  const View result = data_.subspan(pos_, length);
  pos_ += length;
  return result;
}

}  // namespace tc::pairing::wire
