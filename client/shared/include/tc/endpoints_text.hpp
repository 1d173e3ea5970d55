// The endpoints text: one server's registered endpoints as they travel between
// programs (six NUL-terminated fields per record: kind, address, port, name,
// owner, detail), and the holder of a decoded record block.
#pragma once

#include <cstddef>
#include <string>

#include "tovelssh/endpoint_records.h"

namespace tc {

inline constexpr std::size_t endpoints_text_limit = 1048576;

// Owns one record block (records and their strings in one allocation) and
// releases it through its release function when destroyed or given another.
class EndpointRecords {
 public:
  using Release = void (*)(void*);
  static void free_block(void* block) noexcept;

  EndpointRecords() noexcept = default;
  EndpointRecords(TovelSSHEndpointRecord* block, std::size_t count,
                  Release release = free_block) noexcept
      : release_(release), records_(block), count_(block != nullptr ? count : 0) {}
  EndpointRecords(EndpointRecords&& other) noexcept;
  EndpointRecords& operator=(EndpointRecords&& other) noexcept;
  EndpointRecords(const EndpointRecords&) = delete;
  EndpointRecords& operator=(const EndpointRecords&) = delete;
  ~EndpointRecords();

  // Releases the held block and takes the new one (or none).
  void reset(TovelSSHEndpointRecord* block = nullptr, std::size_t count = 0,
             Release release = free_block) noexcept;

  const TovelSSHEndpointRecord* records() const noexcept { return records_; }
  std::size_t count() const noexcept { return count_; }
  bool has_block() const noexcept { return records_ != nullptr; }

 private:
  Release release_ = free_block;
  TovelSSHEndpointRecord* records_ = nullptr;
  std::size_t count_ = 0;
};

// The endpoints text of the records in array order; empty when it would
// exceed 1 MiB (the receivers then see no endpoints). Records are not checked.
std::string encode_endpoints(const TovelSSHEndpointRecord* records, std::size_t count);

// Decodes a whole endpoints text into a new block. On any fault returns false
// and leaves out without records; nothing is thrown for bad input.
bool decode_endpoints(const std::string& text, EndpointRecords& out);

// At most 256 bytes of UTF-8 without C0 controls, DEL or C1 controls.
bool is_valid_endpoint_text(const char* text, std::size_t length) noexcept;

}  // namespace tc
