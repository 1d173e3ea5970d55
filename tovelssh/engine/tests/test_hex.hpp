// Hex helpers of the engine's crypto tests.
#ifndef TOVELSSH_TEST_HEX_HPP
#define TOVELSSH_TEST_HEX_HPP

#include <string>
#include <string_view>
#include <vector>

// Converts between hex text and bytes for comparing test data: from_hex takes hex digits in pairs,
// in either letter case, and drops an odd last digit, while both to_hex overloads write lowercase.
inline std::vector<unsigned char> from_hex(std::string_view text) {
    // Setting bit 0x20 folds 'F' (0x46) to 'f' (0x66), which gives 15.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

inline std::string to_hex(const unsigned char *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string to_hex(const std::vector<unsigned char> &data) { return to_hex(data.data(), data.size()); }

#endif
