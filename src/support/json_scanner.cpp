/*
 * Implements TextScanner's lexical readers over the text and the byte index i_. These cover
 * literals, quoted strings with their escapes decoded into UTF-8, and numbers. parse_any_number
 * records where the literal begins and calls parse_integer, which builds an exact u64. It then
 * hands on to parse_number for a plain integer, or to parse_float_tail once a fraction, an
 * exponent or overflow appears; the tail reconverts the whole literal from its start. Errors are
 * placed at the index reached, so the order in which bytes are consumed decides the reported
 * position.
 */
#include "support/json_scanner.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace ravo::json::detail {
namespace {

// Value of one hex digit in either case, or -1 for any other byte.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one to four bytes: 0xE9 takes the two-byte branch, giving 0xC3 then 0xA9. The only caller
// passes at most 0x10FFFF, the largest value a surrogate pair combines to.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// For a literal beyond a double's range: whether it is too large rather
// than too small, from its decimal magnitude (digits before the point,
// leading zeros after it, and the exponent).
bool too_large(std::string_view literal) {
    // Worked: "1e400" gives magnitude 1 and exponent 400, so 401 > 0 and it is too large.
    // "0.001e-400" counts two zeros after the point (magnitude -2), and -402 means too small.
    long long magnitude = 0;
    bool significant = false;
    bool after_point = false;
    std::size_t i = literal.front() == '-' ? 1 : 0;
    for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
        const char c = literal[i];
        if (c == '.') {
            after_point = true;
        } else if (!significant && c == '0') {
            if (after_point) --magnitude;
        } else if (!significant) {
            significant = true;
            if (!after_point) magnitude = 1;
        } else if (!after_point) {
            ++magnitude;
        }
    }
    long long exponent = 0;
    if (i + 1 < literal.size()) {
        std::string_view digits = literal.substr(i + 1);
        const bool negative = digits.front() == '-';
        if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc{}) {
            exponent = std::numeric_limits<int>::max();  // beyond any double either way
        }
        if (negative) exponent = -exponent;
    }
    return significant && magnitude + exponent > 0;
}

}  // namespace

// parse_whitespace hands back the first non-space byte, so any byte after the value is an error
// placed on it.
DResult<void> TextScanner::end() {
    if (parse_whitespace()) return std::unexpected(peek_error("trailing characters"));
    return {};
}

// Each byte is consumed before it is compared, so a mismatch such as "nul1" is reported with the
// wrong byte counted.
DResult<void> TextScanner::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
        char c = s_[i_++];
        if (c != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

DResult<std::uint16_t> TextScanner::decode_hex_escape() {
    // With fewer than four bytes left, the index jumps to the end so the EOF error points there.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return std::unexpected(error("EOF while parsing a string"));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        // Each digit is consumed before it is checked, so an invalid escape is placed just past
        // the bad digit. Four digits never exceed 16 bits.
        int v = hex_value(static_cast<unsigned char>(s_[i_]));
        ++i_;
        if (v < 0) return std::unexpected(error("invalid escape"));
        n = static_cast<std::uint16_t>(n * 16 + v);
    }
    return n;
}

DResult<std::string> TextScanner::parse_str() {
    // Bytes other than the quote, the backslash and controls below 0x20 are copied unchanged,
    // multi-byte UTF-8 included.
    std::string out;
    while (true) {
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return out;
        }
        if (c == '\\') {
            ++i_;
            if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
            char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto n = decode_hex_escape();
                if (!n) return std::unexpected(n.error());
                std::uint32_t cp = *n;
                // A code unit in the trailing-surrogate range cannot stand first and is rejected.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // With one byte left, it is consumed so the EOF error points at the end.
                    if (i_ + 1 >= s_.size() && i_ < s_.size()) {
                        ++i_;
                        return std::unexpected(error("EOF while parsing a string"));
                    }
                    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
                    if (s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                        // Before the error is built, the index moves past the byte that broke the
                        // backslash-u, or past both bytes when only the u was wrong.
                        i_ += (s_[i_] == '\\') ? 2 : 1;
                        return std::unexpected(error("unexpected end of hex escape"));
                    }
                    i_ += 2;
                    auto n2 = decode_hex_escape();
                    if (!n2) return std::unexpected(n2.error());
                    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                    cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
                }
                push_utf8(out, cp);
                break;
            }
            default: return std::unexpected(error("invalid escape"));
            }
            continue;
        }
        // A raw control byte must be escaped; it is counted in the error position.
        if (c < 0x20) {
            ++i_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        out += static_cast<char>(c);
        ++i_;
    }
}

// Numbers: the integer part is exact up to u64; anything longer, a
// fraction or an exponent makes a float.
DResult<Number> TextScanner::parse_integer(bool positive, std::size_t start) {
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    char first = s_[i_++];
    // A leading zero stands alone: "01" is rejected at the second digit, while "0", "0.5" and
    // "0e1" go on.
    if (first == '0') {
        unsigned char next = peek_or_null();
        if (next >= '0' && next <= '9') return std::unexpected(peek_error("invalid number"));
        return parse_number(positive, 0, start);
    }
    if (first < '1' || first > '9') return std::unexpected(error("invalid number"));
    std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
    bool overflow = false;
    while (true) {
        unsigned char c = peek_or_null();
        if (c < '0' || c > '9') break;
        std::uint64_t digit = c - '0';
        // The overflow test runs before multiplying. With the significand at 1844674407370955161,
        // digit 5 still fits and gives the u64 maximum, while digit 6 exceeds (max - 6) / 10.
        // After overflow, digits are still consumed.
        if (!overflow && (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        eat();
    }
    // An overlong integer is reconverted from start as a double, so "18446744073709551616" yields
    // about 1.8e19.
    if (overflow) return parse_float_tail(start);
    return parse_number(positive, significand, start);
}

DResult<Number> TextScanner::parse_number(bool positive, std::uint64_t significand, std::size_t start) {
    unsigned char c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') return parse_float_tail(start);
    Number n{};
    if (positive) {
        n.kind = Number::Kind::u64;
        n.u = significand;
    } else if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // -0 and integers below i64's range read as floats.
        n.kind = Number::Kind::f64;
        n.f = -static_cast<double>(significand);
    } else {
        n.kind = Number::Kind::i64;
        // Unsigned subtraction wraps, so a significand of 2^63 becomes the i64 minimum.
        n.i = static_cast<std::int64_t>(0 - significand);
    }
    return n;
}

// Consumes an optional fraction and exponent, then converts the whole
// literal from `start` with correct rounding.
DResult<Number> TextScanner::parse_float_tail(std::size_t start) {
    // A point needs at least one digit after it: "1." ends in EOF and "1.x" is an invalid number.
    // The exponent likewise takes an optional sign, then needs a digit.
    if (peek_or_null() == '.') {
        eat();
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
        unsigned char c = peek_or_null();
        if (c < '0' || c > '9') return std::unexpected(peek_error("invalid number"));
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    }
    unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') {
        eat();
        c = peek_or_null();
        if (c == '+' || c == '-') eat();
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
        c = peek_or_null();
        if (c < '0' || c > '9') return std::unexpected(peek_error("invalid number"));
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    }
    // The literal includes any leading '-' because start was taken before it.
    const std::string_view literal = s_.substr(start, i_ - start);
    Number n{};
    n.kind = Number::Kind::f64;
    // from_chars, unlike strtod, reads "." whatever the user's locale.
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.f);
    // On out of range, too_large chooses between an error and a zero that keeps the literal's
    // sign. So "1e-400" reads as 0.0 and "-1e-400" as -0.0.
    if (ec == std::errc::result_out_of_range) {
        if (too_large(literal)) return std::unexpected(error("number out of range"));
        n.f = literal.front() == '-' ? -0.0 : 0.0;  // too small: it reads as zero
    } else if (ec != std::errc{} || end != literal.data() + literal.size()) {
        return std::unexpected(error("invalid number"));
    }
    return n;
}

DResult<Number> TextScanner::parse_any_number() {
    // start is recorded before the '-', and parse_integer then needs a digit: "-" alone ends in
    // EOF and "-x" is an invalid number.
    std::size_t start = i_;
    bool positive = true;
    if (peek_or_null() == '-') {
        eat();
        positive = false;
    }
    return parse_integer(positive, start);
}

}  // namespace ravo::json::detail
