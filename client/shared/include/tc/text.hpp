// Text helpers shared by every client program: strict UTF-8 / UTF-16
// conversion, settings-text trimming, URL percent escapes, the user identity
// text and the one form in which a failed system call becomes a sentence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tc {

// True when the bytes are well-formed UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF). Embedded NULs are ordinary characters.
bool is_valid_utf8(std::string_view text) noexcept;

// Throws "Invalid UTF-8 text." for anything is_valid_utf8 refuses.
std::u16string utf8_to_utf16(std::string_view text);
// Throws "Invalid Unicode text." for an unpaired surrogate.
std::string utf16_to_utf8(std::u16string_view text);

// Removes space, tab, line feed and carriage return from both ends.
std::string trim(std::string text);
// Lowers A to Z only; every other byte passes unchanged.
std::string ascii_lowercase(std::string text);

// Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string percent_encode(std::string_view bytes);
// Throws "Incomplete URL escape.", "Invalid URL escape.",
// "Invalid character in URL." (NUL, LF, CR) or "Invalid UTF-8 text.".
std::string percent_decode(std::string_view text);

// The identity text of the user running this process, in the security
// identifier form the rest of the system compares ("S-1-22-1-<uid>").
std::string process_user_sid();
// The same form for any user id.
std::string user_sid(unsigned long uid);

// The system error form: message + " (system error " + number + ").".
std::string system_error_text(std::string_view message, int error);
// When ok is false, throws the system error form with the current errno.
void check_system(bool ok, const char* message);
[[noreturn]] void throw_system_error(const char* message, int error);

}  // namespace tc
