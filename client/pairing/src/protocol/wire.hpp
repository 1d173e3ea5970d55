#pragma once
// Bounded readers and writers for the pairing formats: the little-endian slot
// layout of messages and records, and the big-endian SSH strings of keys.
// Every bound is checked before any arithmetic that could wrap; a failed
// check throws the sentence the reader or writer was made with.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tc/pairing/identity.hpp"

namespace tc::pairing::wire {

inline constexpr const char* kInvalidMessage = "The pairing message is invalid.";

[[noreturn]] inline void fail(const char* sentence) { throw std::runtime_error(sentence); }

using View = std::span<const unsigned char>;

inline std::string_view as_text(View bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline View as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// True for a byte below 0x20 or 0x7F anywhere in the text.
bool has_control(std::string_view text) noexcept;

// Reads the fixed header and the slots of one message or record.
class SlotReader {
 public:
  // header: the length of the fixed header; slot offsets may not point into it.
  SlotReader(View data, std::size_t header, const char* sentence) noexcept
      : data_(data), header_(header), sentence_(sentence) {}

  std::size_t size() const noexcept { return data_.size(); }
  std::uint8_t u8(std::size_t at) const;
  std::uint16_t u16(std::size_t at) const;
  std::uint32_t u32(std::size_t at) const;
  std::uint64_t u64(std::size_t at) const;

  // The bytes a slot names.
  View bytes(std::size_t at) const;
  // A slot of strict UTF-8 text; allow_nul for texts inside route records.
  std::string text(std::size_t at, bool allow_nul = false) const;
  // An optional text: when absent its slot must be eight zero bytes and it reads as empty.
  std::string optional_text(std::size_t at, bool present, bool allow_nul = false) const;

 private:
  void need(std::size_t at, std::size_t width) const;
  View data_;
  std::size_t header_;
  const char* sentence_;
};

// Writes a header of zero bytes and appends slot data in slot order. The
// buffer is reserved once, up to the limit, so growing it never leaves a
// copy of secret contents behind in freed memory.
class SlotWriter {
 public:
  SlotWriter(std::size_t header, std::size_t limit, const char* sentence);
  SlotWriter(const SlotWriter&) = delete;
  SlotWriter& operator=(const SlotWriter&) = delete;
  ~SlotWriter();

  void u8(std::size_t at, std::uint8_t value) noexcept;
  void u16(std::size_t at, std::uint16_t value) noexcept;
  void u32(std::size_t at, std::uint32_t value) noexcept;
  void u64(std::size_t at, std::uint64_t value) noexcept;
  void slot(std::size_t at, View data);
  void slot(std::size_t at, std::string_view text) { slot(at, as_bytes(text)); }
  // The finished bytes; the writer is empty afterwards.
  Bytes take() noexcept;

 private:
  Bytes out_;
  std::size_t limit_;
  const char* sentence_;
};

// Appends bytes or text at the end of out.
void append(Bytes& out, View data);
inline void append(Bytes& out, std::string_view text) { append(out, as_bytes(text)); }

// SSH wire encoding (RFC 4251): u32 big-endian lengths.
void put_u32_be(Bytes& out, std::uint32_t value);
void put_string(Bytes& out, View data);
inline void put_string(Bytes& out, std::string_view text) { put_string(out, as_bytes(text)); }

// Reads SSH strings one after another; a length past the end throws.
class SshReader {
 public:
  explicit SshReader(View data) noexcept : data_(data) {}
  View string();
  bool at_end() const noexcept { return pos_ == data_.size(); }

 private:
  View data_;
  std::size_t pos_ = 0;
};

}  // namespace tc::pairing::wire
