// PEM boundary lines (RFC 7468 form) of the key readers and the key check.
#ifndef TOVELSSH_KEY_ARMOR_HPP
#define TOVELSSH_KEY_ARMOR_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace tovelssh::keys {

inline std::string begin_line(std::string_view label) {
    return "-----BEGIN " + std::string(label) + "-----";
}

inline std::string end_line(std::string_view label) {
    return "-----END " + std::string(label) + "-----";
}

// Whether text contains the BEGIN line of label.
inline bool has_begin(std::string_view text, std::string_view label) {
    return text.find(begin_line(label)) != std::string_view::npos;
}

// The bytes between the first BEGIN line of label and the END line after it;
// false when either is missing.
inline bool armored_body(std::string_view text, std::string_view label, std::string_view &body) {
    std::string begin = begin_line(label);
    size_t start = text.find(begin);
    if (start == std::string_view::npos)
        return false;
    start += begin.size();
    size_t end = text.find(end_line(label), start);
    if (end == std::string_view::npos)
        return false;
    body = text.substr(start, end - start);
    return true;
}

} // namespace tovelssh::keys

#endif
