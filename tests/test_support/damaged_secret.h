#pragma once

// Damages the hex text of a stored secret by one flipped digit, at a place
// the secret protector checks: the middle of the cipher text, or under Wine
// the signature at the end (Wine's DPAPI misses some changes inside the
// cipher text; Windows and Wine both refuse a changed signature).

#include <string>

namespace ravo::test {

inline void flip_one_hex_digit(std::string& text) {
#ifdef _WIN32
    char& c = text[text.size() - 1];
#else
    char& c = text[text.size() / 2];
#endif
    c = c == '0' ? '1' : '0';
}

}  // namespace ravo::test
