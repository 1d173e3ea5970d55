#include "tc/secret.hpp"

#include <string.h>

namespace tc {

void wipe(void* data, std::size_t size) noexcept {
  if (data && size) explicit_bzero(data, size);
}

void wipe(std::string& text) noexcept {
  // Short strings live inside the object; long ones in the heap buffer. Both
  // are covered by zeroing up to the capacity before the contents go away.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<unsigned char>& bytes) noexcept {
  wipe(bytes.data(), bytes.capacity());
  bytes.clear();
}

void wipe(std::vector<char>& bytes) noexcept {
  wipe(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace tc
