// Naming rules of named pipes on this PC: the one canonical spelling of a pipe
// path and the owner account that a pipe name may carry as a suffix. Every
// program that turns a pipe path into an address, or decides whether a pipe
// may be reached, applies these same rules.
#pragma once

#include <cstddef>

namespace tc {

inline constexpr std::size_t pipe_path_capacity = 111;  // 110 bytes and the NUL
inline constexpr std::size_t pipe_sid_capacity = 192;
inline constexpr std::size_t pipe_error_capacity = 256;

inline constexpr char pipe_prefix[] = "\\\\.\\pipe\\";  // the 9 bytes \\.\pipe\ .
inline constexpr char pipe_path_message[] =
    "Enter a local named pipe path beginning with \\\\.\\pipe\\.";
inline constexpr char pipe_character_message[] =
    "Pipe names may contain letters, numbers, dots, hyphens, and underscores.";

// Writes the canonical form of a pipe path ("\\.\pipe\" and the name with A to
// Z lowered, 10 to 110 bytes, name of ASCII letters, digits, '.', '-' and '_')
// into out. On refusal returns false and writes one of the two sentences above
// into error (when given); an embedded NUL is a refused character.
bool normalize_pipe_path(const char* bytes, std::size_t length, char out[pipe_path_capacity],
                         char error[pipe_error_capacity]) noexcept;

// Writes the owner named by a canonical pipe path's last ".s-<sid>" suffix in
// its standard text form ("S-1-5-18"), or an empty string when the name has no
// valid suffix.
void pipe_name_sid(const char* canonical_path, char out[pipe_sid_capacity]) noexcept;

}  // namespace tc
