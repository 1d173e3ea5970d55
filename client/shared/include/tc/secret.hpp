// Wiping of secrets: passwords, passphrases, proxy credentials and channel
// buffers are overwritten with zeros before their memory is released.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tc {

// Zeroes the bytes in a way the compiler may not remove.
void wipe(void* data, std::size_t size) noexcept;
// Zeroes the string's whole buffer (its capacity, not just its size) and empties it.
void wipe(std::string& text) noexcept;
void wipe(std::vector<unsigned char>& bytes) noexcept;
void wipe(std::vector<char>& bytes) noexcept;

// A string that wipes its buffer whenever it is replaced, moved from or destroyed.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  // Takes the buffer over; the source is wiped.
  explicit SecretString(std::string&& text) : text_(std::move(text)) { wipe(text); }
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  ~SecretString() { wipe(text_); }

  const std::string& str() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }
  const char* data() const noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  void clear() noexcept { wipe(text_); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  std::string text_;
};

// Wipes the bytes it names when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) noexcept : text_(&text) {}
  explicit WipeOnExit(std::vector<unsigned char>& bytes) noexcept : bytes_(&bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (text_) wipe(*text_);
    if (bytes_) wipe(*bytes_);
  }

 private:
  std::string* text_ = nullptr;
  std::vector<unsigned char>* bytes_ = nullptr;
};

}  // namespace tc
