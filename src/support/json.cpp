/*
 * Reads JSON into caller-defined types through one Decoder interface with two implementations, and
 * writes JSON values back out as text. TextDecoder parses raw text while decoding, so the first
 * problem met in reading order is reported with a byte position. ValueDecoder walks a Value
 * already in memory and reports messages without positions. Both word errors through the same
 * helpers and Number range checks, so a mismatch reads alike from either. decode_text runs the
 * caller's read function, requires only whitespace after it, and converts the position to line and
 * column; write_value renders Value or Ordered, compact or pretty.
 */
#include "support/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "support/text.h"

namespace ravo::json {
namespace {

// ---- Texts shared by both decoders -------------------------------------------

// Floats inside error messages: shortest form, ".0" on whole numbers,
// exponent without a sign ("1e16"), as the stored files' reader words them.
std::string message_float(double v) {
    // NaN and infinities get their own words because format_float would write them as null. For a
    // finite value the plus sign after the exponent marker is dropped: format_float(1e16) gives
    // "1e+16", which becomes "1e16"; a negative exponent such as "1.5e-7" keeps its minus.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = format_float(v);
    auto e = s.find('e');
    if (e != std::string::npos && s[e + 1] == '+') s.erase(e + 1, 1);
    return s;
}

// A parsed number in one of three shapes; only the field named by `kind` is meaningful. The text
// decoder makes non-negative integers u64, negative integers that fit i64 into i64, and everything
// else f64; number_of maps Value numbers onto the same shapes so range checks and messages match
// between the decoders.
struct Number {
    enum class Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // Words the number as the error messages quote it; a float goes through message_float, so 1e16
    // is quoted as `1e16`.
    std::string unexpected() const {
        switch (kind) {
        case Kind::u64: return fmt::format("integer `{}`", u);
        case Kind::i64: return fmt::format("integer `{}`", i);
        case Kind::f64: return fmt::format("floating point `{}`", message_float(f));
        }
        // Reached only if `kind` holds a value outside the enumeration.
        return {};
    }
};

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, ", found);
    if (names.empty()) return out + "there are no variants";
    if (names.size() == 1) return out + fmt::format("expected `{}`", names[0]);
    if (names.size() == 2) return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
    out += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

// Checks a parsed number against an integer type.
DResult<std::uint64_t> unsigned_from(const Number& n, std::string_view expected, std::uint64_t max) {
    // A negative integer is the right type with an unacceptable value, so it gets invalid_value; a
    // float is the wrong type and gets invalid_type. The errors carry no position; the text
    // decoder's callers add one with fix. Example: 300 checked against max 255 gives "invalid
    // value: integer `300`, expected " followed by the caller's `expected` text.
    switch (n.kind) {
    case Number::Kind::u64:
        if (n.u > max) return custom(invalid_value(n.unexpected(), expected));
        return n.u;
    case Number::Kind::i64: return custom(invalid_value(n.unexpected(), expected));
    case Number::Kind::f64: return custom(invalid_type(n.unexpected(), expected));
    }
    return custom("unreachable");
}

// A u64 above `max` is refused before the cast, so the cast to int64 cannot wrap; an i64 must lie
// in [min, max]. With min -128 and max 127, both -129 and 128 give invalid_value, while 1.0 gives
// invalid_type.
DResult<std::int64_t> signed_from(const Number& n, std::string_view expected, std::int64_t min, std::int64_t max) {
    switch (n.kind) {
    case Number::Kind::u64:
        if (n.u > static_cast<std::uint64_t>(max)) return custom(invalid_value(n.unexpected(), expected));
        return static_cast<std::int64_t>(n.u);
    case Number::Kind::i64:
        if (n.i < min || n.i > max) return custom(invalid_value(n.unexpected(), expected));
        return n.i;
    case Number::Kind::f64: return custom(invalid_type(n.unexpected(), expected));
    }
    return custom("unreachable");
}

// Integers widen to double, which rounds those beyond 2^53 to a nearby representable value; no
// error is raised for the loss.
double as_f64(const Number& n) {
    switch (n.kind) {
    case Number::Kind::u64: return static_cast<double>(n.u);
    case Number::Kind::i64: return static_cast<double>(n.i);
    case Number::Kind::f64: return n.f;
    }
    return 0;
}

// Walks a record's fields after a map or a sequence has been read.
struct FieldState {
    explicit FieldState(std::size_t n) : seen(n, false) {}
    std::vector<bool> seen;
};

// ---- The text decoder ------------------------------------------------------------
//
// A recursive-descent reader that decodes while it parses, so that the first
// problem met in reading order is the one reported, at the reader's byte
// position: "error" positions are the bytes consumed so far, "peek" positions
// include the byte looked at.

constexpr int recursion_limit = 128;

// Decodes straight from the text: each read_* call skips whitespace, looks at the next byte, and
// either consumes a value or returns an error positioned by the rules above. Containers are read
// by handing this same decoder to the caller's visitors, so nesting in the input becomes nesting
// in the call stack, bounded by depth_.
class TextDecoder final : public Decoder {
public:
    explicit TextDecoder(std::string_view text) : s_(text) {}

    std::size_t index() const { return i_; }

    // The position is the count of bytes consumed; peek_error also counts the byte just looked at,
    // capped at the text's end so an error at EOF points at the end.
    DecodeError error(std::string msg) const { return DecodeError{std::move(msg), i_}; }
    DecodeError peek_error(std::string msg) const { return DecodeError{std::move(msg), std::min(s_.size(), i_ + 1)}; }
    // Errors built with custom() in the shared helpers have no index; this gives them the reader's
    // current position and leaves errors that already carry one untouched, so the innermost
    // position wins.
    DecodeError fix(DecodeError e) const {
        if (!e.index) e.index = i_;
        return e;
    }

    // Skips JSON's four whitespace bytes and returns the next byte without consuming it, or
    // nullopt at the end of the text; callers use the result both as a peek and as an EOF test.
    std::optional<unsigned char> parse_whitespace() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
            else return static_cast<unsigned char>(c);
        }
        return std::nullopt;
    }
    std::optional<unsigned char> peek() const {
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
        return std::nullopt;
    }
    // Zero stands for the end of the text, so digit and punctuation tests simply fail there; an
    // actual NUL byte in the text behaves the same way.
    unsigned char peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    void eat() { ++i_; }

    // Run after the whole top-level value: any non-whitespace byte left is an error whose position
    // includes that byte.
    DResult<void> end() {
        if (parse_whitespace()) return std::unexpected(peek_error("trailing characters"));
        return {};
    }

    // ---- lexical pieces ----

    DResult<void> parse_ident(std::string_view rest) {
        // The caller has already eaten the first letter. Each byte is consumed before it is
        // compared, so a mismatch is reported with the wrong byte counted; "nul" at the end of the
        // text gives an EOF error instead.
        for (char expected : rest) {
            if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
            char c = s_[i_++];
            if (c != expected) return std::unexpected(error("expected ident"));
        }
        return {};
    }

    // Value of one hex digit in either case, or -1 for any other byte.
    static int hex_value(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    DResult<std::uint16_t> decode_hex_escape() {
        // With fewer than four bytes left the reader jumps to the end, so the EOF error points at
        // the text's end. Otherwise each digit is consumed before it is checked, so an invalid
        // digit falls inside the reported position.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return std::unexpected(error("EOF while parsing a string"));
        }
        std::uint16_t n = 0;
        for (int k = 0; k < 4; ++k) {
            int v = hex_value(static_cast<unsigned char>(s_[i_]));
            ++i_;
            if (v < 0) return std::unexpected(error("invalid escape"));
            n = static_cast<std::uint16_t>(n * 16 + v);
        }
        return n;
    }

    // Encodes a code point as one to four UTF-8 bytes chosen by its range. Example: U+00E9 becomes
    // 0xC0|(0xE9>>6) = 0xC3 followed by 0x80|(0xE9&0x3F) = 0xA9.
    static void push_utf8(std::string& out, std::uint32_t cp) {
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

    // After the opening quote; consumes through the closing quote.
    DResult<std::string> parse_str() {
        // Bytes other than the quote, a backslash and control bytes are copied as they are, with
        // no UTF-8 check; escapes are decoded into UTF-8 through push_utf8.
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
                    // A code unit in DC00–DFFF met first has no high half before it and is
                    // refused.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // With exactly one byte left the second escape cannot fit; that byte is
                        // consumed so the EOF error points at the end of the text.
                        if (i_ + 1 >= s_.size() && i_ < s_.size()) {
                            ++i_;
                            return std::unexpected(error("EOF while parsing a string"));
                        }
                        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
                        // The checks above leave at least two bytes here, so reading s_[i_ + 1]
                        // stays in range. A backslash followed by some other escape letter counts
                        // both bytes in the position; any other byte counts one.
                        if (s_[i_] != '\\' || s_[i_ + 1] != 'u') {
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
            // Raw bytes below 0x20 must be escaped in JSON strings; the byte is consumed first so
            // the position includes it.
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
    DResult<Number> parse_integer(bool positive, std::size_t start) {
        // `start` is the offset of the minus sign, if any, so a float reparse sees the whole
        // literal. A leading zero may not be followed by another digit: "01" fails with the second
        // digit counted in the position.
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
        char first = s_[i_++];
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
            // significand*10 + digit stays within u64 exactly when significand <= (max - digit) /
            // 10 with integer division. Example: 2^64 = 18446744073709551616 overflows at its last
            // digit, since 1844674407370955161 > (max - 6) / 10 = 1844674407370955160; the
            // remaining digits are still consumed and the literal is reread as a float, here
            // 1.8446744073709552e19.
            if (!overflow && (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            eat();
        }
        if (overflow) return parse_float_tail(start);
        return parse_number(positive, significand, start);
    }

    // A fraction or exponent after the integer digits turns the literal into a float. Otherwise a
    // positive literal is a u64, and a negative one is an i64 when its magnitude is at most 2^63;
    // the negation is done in unsigned arithmetic, so -9223372036854775808 lands exactly on the
    // i64 minimum.
    DResult<Number> parse_number(bool positive, std::uint64_t significand, std::size_t start) {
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
            n.i = static_cast<std::int64_t>(0 - significand);
        }
        return n;
    }

    // Consumes an optional fraction and exponent, then converts the whole
    // literal from `start` with correct rounding.
    DResult<Number> parse_float_tail(std::size_t start) {
        // A point needs at least one digit after it: "1." at the end of the text gives an EOF
        // error and "1.x" an invalid number that counts the bad byte.
        if (peek_or_null() == '.') {
            eat();
            if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
            unsigned char c = peek_or_null();
            if (c < '0' || c > '9') return std::unexpected(peek_error("invalid number"));
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        }
        unsigned char c = peek_or_null();
        // The exponent's sign is optional but its digits are not: "1e" or "1e+" at the end gives
        // an EOF error, "1eZ" an invalid number.
        if (c == 'e' || c == 'E') {
            eat();
            c = peek_or_null();
            if (c == '+' || c == '-') eat();
            if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
            c = peek_or_null();
            if (c < '0' || c > '9') return std::unexpected(peek_error("invalid number"));
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        }
        // The literal runs from `start`, including any minus sign, to the last digit consumed, so
        // from_chars converts exactly what was read.
        const std::string_view literal = s_.substr(start, i_ - start);
        Number n{};
        n.kind = Number::Kind::f64;
        // from_chars, unlike strtod, reads "." whatever the user's locale.
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.f);
        // from_chars stores no value when the literal is beyond a double's range, so the direction
        // is worked out from the text: "1e400" is an error, "1e-400" reads as 0.0 and "-1e-400" as
        // -0.0.
        if (ec == std::errc::result_out_of_range) {
            if (too_large(literal)) return std::unexpected(error("number out of range"));
            n.f = literal.front() == '-' ? -0.0 : 0.0;  // too small: it reads as zero
        } else if (ec != std::errc{} || end != literal.data() + literal.size()) {
            return std::unexpected(error("invalid number"));
        }
        return n;
    }

    // For a literal beyond a double's range: whether it is too large rather
    // than too small, from its decimal magnitude (digits before the point,
    // leading zeros after it, and the exponent).
    static bool too_large(std::string_view literal) {
        // magnitude counts the digits before the point from the first non-zero one, or minus the
        // zeros between the point and the first non-zero digit, so the value lies in
        // [10^(magnitude-1), 10^magnitude) before the exponent. A positive sum with the exponent
        // means the value is at least 1, and an out-of-range value that large can only be too
        // large. Example: "123.4e306" gives 3 + 306 = 309 > 0; "0.0012e-400" gives -2 - 400 < 0.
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
        // `i` stops at the exponent marker; any bytes after it are the exponent with an optional
        // sign. An exponent too long for long long is replaced with INT_MAX before its sign is
        // applied.
        if (i + 1 < literal.size()) {
            std::string_view digits = literal.substr(i + 1);
            const bool negative = digits.front() == '-';
            if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc{}) {
                exponent = std::numeric_limits<int>::max();  // beyond any double either way
            }
            if (negative) exponent = -exponent;
        }
        // A literal whose digits are all zero counts as not too large.
        return significant && magnitude + exponent > 0;
    }

    // After a peek of '-' or a digit.
    DResult<Number> parse_any_number() {
        // The start offset is taken before the minus sign so that a reparse as a float keeps the
        // sign; a minus not followed by a digit fails in parse_integer.
        std::size_t start = i_;
        bool positive = true;
        if (peek_or_null() == '-') {
            eat();
            positive = false;
        }
        return parse_integer(positive, start);
    }

    // The error for a value of the wrong kind; consumes a scalar so that the
    // position is its last byte, but not the bracket of a container.
    DecodeError peek_invalid_type(std::string_view expected) {
        // A scalar is parsed in full before the message is built, so a malformed one reports its
        // own syntax error, and a well-formed one leaves the position just past it through fix.
        // Example: reading a string from `true` reports "invalid type: boolean `true`, expected a
        // string" with the position after the e. A bracket is not consumed, so the position stays
        // just before it.
        DecodeError err;
        switch (peek_or_null()) {
        case 'n':
            eat();
            if (auto r = parse_ident("ull"); !r) return r.error();
            err = DecodeError{invalid_type("null", expected), std::nullopt};
            break;
        case 't':
            eat();
            if (auto r = parse_ident("rue"); !r) return r.error();
            err = DecodeError{invalid_type("boolean `true`", expected), std::nullopt};
            break;
        case 'f':
            eat();
            if (auto r = parse_ident("alse"); !r) return r.error();
            err = DecodeError{invalid_type("boolean `false`", expected), std::nullopt};
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            auto n = parse_any_number();
            if (!n) return n.error();
            err = DecodeError{invalid_type(n->unexpected(), expected), std::nullopt};
            break;
        }
        case '"': {
            eat();
            auto str = parse_str();
            if (!str) return str.error();
            err = DecodeError{invalid_type("string " + text::debug_quoted(*str), expected), std::nullopt};
            break;
        }
        case '[': err = DecodeError{invalid_type("sequence", expected), std::nullopt}; break;
        case '{': err = DecodeError{invalid_type("map", expected), std::nullopt}; break;
        default: return peek_error("expected value");
        }
        return fix(std::move(err));
    }

    // ---- Decoder ----

    DResult<bool> read_bool() override {
        // Only the exact words true and false are accepted; any other value goes through
        // peek_invalid_type so the message names what was found.
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == 't') {
            eat();
            if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
            return true;
        }
        if (*p == 'f') {
            eat();
            if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
            return false;
        }
        return std::unexpected(peek_invalid_type("a boolean"));
    }

    DResult<std::string> read_string() override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '"') return std::unexpected(peek_invalid_type("a string"));
        eat();
        return parse_str();
    }

    // Shared by the integer and float reads; `expected` is used only when the value is not a
    // number. The result keeps the literal's kind, and the caller checks it against the wanted
    // type.
    DResult<Number> read_number(std::string_view expected) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == '-' || (*p >= '0' && *p <= '9')) return parse_any_number();
        return std::unexpected(peek_invalid_type(expected));
    }

    DResult<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) override {
        auto n = read_number(expected);
        if (!n) return std::unexpected(n.error());
        auto v = unsigned_from(*n, expected, max);
        // The range check's error has no index, so fix places it just after the number: reading
        // 300 with max 255 reports the position past the last 0.
        if (!v) return std::unexpected(fix(v.error()));
        return v;
    }

    DResult<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max) override {
        auto n = read_number(expected);
        if (!n) return std::unexpected(n.error());
        auto v = signed_from(*n, expected, min, max);
        if (!v) return std::unexpected(fix(v.error()));
        return v;
    }

    // Integers are accepted and widened; only non-numbers are refused.
    DResult<double> read_f64() override {
        auto n = read_number("f64");
        if (!n) return std::unexpected(n.error());
        return as_f64(*n);
    }

    // Consumes a value only when it starts with n; anything else, including the end of the text,
    // answers false and leaves the reader where it was apart from skipped whitespace, so the
    // caller can read the value another way.
    DResult<bool> read_null() override {
        auto p = parse_whitespace();
        if (p && *p == 'n') {
            eat();
            if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
            return true;
        }
        return false;
    }

    // Returns the index of the first name equal to the decoded string; the unknown-variant error
    // is positioned after the closing quote.
    DResult<std::size_t> match_variant(std::span<const std::string_view> names, std::string_view expected) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '"') return std::unexpected(peek_invalid_type(expected));
        eat();
        auto str = parse_str();
        if (!str) return std::unexpected(str.error());
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == *str) return k;
        return std::unexpected(error(unknown_variant(*str, names)));
    }

    // Accepts a bare string for a unit variant or a one-entry object {"Name": null}; any other
    // opening byte gives "expected value". The object form uses one level of depth_.
    DResult<std::size_t> read_enum(std::span<const std::string_view> names) override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == '"') return match_variant(names, "variant identifier");
        if (*p != '{') return std::unexpected(peek_error("expected value"));
        if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        eat();
        auto variant = match_variant(names, "variant identifier");
        if (variant) {
            if (auto colon = parse_object_colon(); !colon) variant = std::unexpected(colon.error());
        }
        if (variant) {
            // A unit variant's value must be null.
            auto q = parse_whitespace();
            if (!q) variant = std::unexpected(peek_error("EOF while parsing a value"));
            else if (*q == 'n') {
                eat();
                if (auto r = parse_ident("ull"); !r) variant = std::unexpected(r.error());
            } else {
                variant = std::unexpected(peek_invalid_type("unit"));
            }
        }
        // Restored here whether or not the variant and its null were read, before the closing
        // brace is checked.
        ++depth_;
        if (!variant) return variant;
        auto q = parse_whitespace();
        // These two use error(), so the position does not include the unexpected byte:
        // {"A":null,"B":null} fails with the position just before the comma.
        if (!q) return std::unexpected(error("EOF while parsing an object"));
        if (*q != '}') return std::unexpected(error("expected value"));
        eat();
        return variant;
    }

    // Skips whitespace and eats the colon between a key and its value; a missing colon is reported
    // with the offending byte counted.
    DResult<void> parse_object_colon() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p != ':') return std::unexpected(peek_error("expected `:`"));
        eat();
        return {};
    }

    // Called after the element loop has stopped, normally at the closing bracket. A comma here
    // means fewer elements were read than the list holds, as visit_record_seq does with a longer
    // list: [1,2,3] for a two-field record stops before ",3" and fails with trailing characters,
    // or with trailing comma when only ] follows the comma.
    DResult<void> end_seq() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*p == ']') {
            eat();
            return {};
        }
        if (*p == ',') {
            eat();
            auto q = parse_whitespace();
            if (q && *q == ']') return std::unexpected(peek_error("trailing comma"));
            return std::unexpected(peek_error("trailing characters"));
        }
        return std::unexpected(peek_error("trailing characters"));
    }

    // Its errors are reported only when the key loop succeeded, and that loop succeeds only after
    // stopping at the closing brace, which this then eats.
    DResult<void> end_map() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p == '}') {
            eat();
            return {};
        }
        if (*p == ',') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }

    // Sequence access: answers whether another element follows (and leaves
    // the reader at it).
    DResult<bool> next_element(bool& first) {
        // `first` lets the opening element go without a comma and is cleared by it; every later
        // element needs one. A comma followed by ] is a trailing comma. The element itself is left
        // unread for the caller.
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*p == ']') return false;
        if (*p == ',' && !first) {
            eat();
            p = parse_whitespace();
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error("expected `,` or `]`"));
        }
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == ']') return std::unexpected(peek_error("trailing comma"));
        return true;
    }

    // Map access: the next key, or none at the closing brace.
    DResult<std::optional<std::string>> next_key(bool& first) {
        // Same comma rule as next_element. A key must be a string and is returned decoded; the
        // colon after it is left for the caller.
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p == '}') return std::optional<std::string>{};
        if (*p == ',' && !first) {
            eat();
            p = parse_whitespace();
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error("expected `,` or `}`"));
        }
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == '"') {
            eat();
            auto key = parse_str();
            if (!key) return std::unexpected(key.error());
            return std::optional<std::string>{std::move(*key)};
        }
        if (*p == '}') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("key must be a string"));
    }

    // The visitor reads each element through this same decoder, so nested containers recurse
    // through read_* calls. depth_ is given back before end_seq, and an error from the elements is
    // reported ahead of any closing error, with fix placing position-less ones.
    DResult<void> read_seq(SeqVisitor& visitor) override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '[') return std::unexpected(peek_invalid_type("a sequence"));
        if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        eat();
        DResult<void> ret = [&]() -> DResult<void> {
            bool first = true;
            while (true) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto r = visitor.read_element(*this); !r) return r;
            }
        }();
        ++depth_;
        auto end = end_seq();
        if (!ret) return std::unexpected(fix(ret.error()));
        if (!end) return std::unexpected(fix(end.error()));
        return {};
    }

    // Each key is matched against the visitor's keys by a full scan, so if the visitor lists a key
    // twice the later index wins. A known key seen a second time fails before its colon is read,
    // and unknown keys have their values skipped with ignore_value.
    DResult<void> visit_record_map(RecordVisitor& visitor) {
        std::vector<bool> seen(visitor.field_count(), false);
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            std::optional<std::size_t> field;
            for (std::size_t k = 0; k < visitor.field_count(); ++k)
                if (visitor.key(k) == **key) field = k;
            if (field && seen[*field]) return custom(duplicate_field(**key));
            if (auto colon = parse_object_colon(); !colon) return colon;
            if (field) {
                seen[*field] = true;
                if (auto r = visitor.read_field(*field, *this); !r) return r;
            } else if (auto r = ignore_value(); !r) {
                return r;
            }
        }
        // Fields not marked required may be absent. This check runs when the closing brace has
        // been seen but not yet eaten; read_record eats it in end_map before fix runs, so a
        // missing required field is reported with the position after the }.
        for (std::size_t k = 0; k < visitor.field_count(); ++k)
            if (!seen[k] && visitor.presence(k) == Presence::required) return custom(missing_field(visitor.key(k)));
        return {};
    }

    // The array form of a record: elements go to the fields in order. Once the list ends, each
    // remaining field must be marked defaulted. Example: [1] for a three-field struct whose second
    // field is not defaulted gives "invalid length 1, expected struct" followed by the name and
    // "with 3 elements". Extra elements are left for end_seq to reject.
    DResult<void> visit_record_seq(RecordVisitor& visitor) {
        bool first = true;
        bool ended = false;
        for (std::size_t k = 0; k < visitor.field_count(); ++k) {
            if (!ended) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                ended = !*more;
            }
            if (ended) {
                if (visitor.presence(k) == Presence::defaulted) continue;
                return custom(invalid_length(k, fmt::format("struct {} with {} elements", visitor.name(),
                                                            visitor.field_count())));
            }
            if (auto r = visitor.read_field(k, *this); !r) return r;
        }
        return {};
    }

    // A record may be written as an object keyed by field name or as an array in field order; the
    // opening byte picks the reader. end_seq or end_map runs before fix, so an error without its
    // own index takes the position where the closing step stopped.
    DResult<void> read_record(RecordVisitor& visitor) override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        bool is_seq = *p == '[';
        if (!is_seq && *p != '{') return std::unexpected(peek_invalid_type(fmt::format("struct {}", visitor.name())));
        if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        eat();
        DResult<void> ret = is_seq ? visit_record_seq(visitor) : visit_record_map(visitor);
        ++depth_;
        auto end = is_seq ? end_seq() : end_map();
        if (!ret) return std::unexpected(fix(ret.error()));
        if (!end) return std::unexpected(fix(end.error()));
        return {};
    }

    // Builds a Value from whatever comes next, using depth_ for containers the same way read_seq
    // does. Numbers keep their parsed kind: 5 becomes an unsigned Value, -5 a signed one, and 5.0
    // or -0 a float.
    DResult<Value> read_any() override {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        switch (*p) {
        case 'n':
            eat();
            if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
            return Value(nullptr);
        case 't':
            eat();
            if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
            return Value(true);
        case 'f':
            eat();
            if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
            return Value(false);
        case '"': {
            eat();
            auto str = parse_str();
            if (!str) return std::unexpected(str.error());
            return Value(std::move(*str));
        }
        case '[': {
            if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
            eat();
            Value out = Value::array();
            DResult<void> ret = [&]() -> DResult<void> {
                bool first = true;
                while (true) {
                    auto more = next_element(first);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return {};
                    auto v = read_any();
                    if (!v) return std::unexpected(v.error());
                    out.push_back(std::move(*v));
                }
            }();
            ++depth_;
            auto end = end_seq();
            if (!ret) return std::unexpected(fix(ret.error()));
            if (!end) return std::unexpected(fix(end.error()));
            return out;
        }
        case '{': {
            if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
            eat();
            Value out = Value::object();
            DResult<void> ret = [&]() -> DResult<void> {
                bool first = true;
                while (true) {
                    auto key = next_key(first);
                    if (!key) return std::unexpected(key.error());
                    if (!*key) return {};
                    if (auto colon = parse_object_colon(); !colon) return colon;
                    auto v = read_any();
                    if (!v) return std::unexpected(v.error());
                    out[**key] = std::move(*v);  // a repeated key keeps its last value
                }
            }();
            ++depth_;
            auto end = end_map();
            if (!ret) return std::unexpected(fix(ret.error()));
            if (!end) return std::unexpected(fix(end.error()));
            return out;
        }
        default:
            if (*p == '-' || (*p >= '0' && *p <= '9')) {
                auto n = parse_any_number();
                if (!n) return std::unexpected(n.error());
                switch (n->kind) {
                case Number::Kind::u64: return Value(n->u);
                case Number::Kind::i64: return Value(n->i);
                case Number::Kind::f64: return Value(n->f);
                }
            }
            // Reached for any byte that cannot start a value.
            return std::unexpected(peek_error("expected value"));
        }
    }

    // Skips one well-formed value of any depth without recursion.
    DResult<void> ignore_value() {
        // Iterative, so deep nesting in a skipped value does not grow the call stack; depth_ is
        // not touched, so such nesting is not subject to the recursion limit. `stack` holds the
        // kinds of the containers around the innermost open one, and `enclosing` carries that
        // innermost one from one pass to the next. Example: for [[1]] the passes read [, [ and 1,
        // and the closing loop then eats both brackets and returns.
        std::vector<unsigned char> stack;
        std::optional<unsigned char> enclosing;
        while (true) {
            auto p = parse_whitespace();
            if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
            std::optional<unsigned char> frame;
            switch (*p) {
            case 'n': eat(); if (auto r = parse_ident("ull"); !r) return r; break;
            case 't': eat(); if (auto r = parse_ident("rue"); !r) return r; break;
            case 'f': eat(); if (auto r = parse_ident("alse"); !r) return r; break;
            case '"': {
                eat();
                auto str = parse_str();
                if (!str) return std::unexpected(str.error());
                break;
            }
            // An opening bracket pushes the container that held it and becomes the innermost one;
            // its kind goes into `frame` for the steps below.
            case '[':
            case '{':
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                eat();
                frame = *p;
                break;
            default:
                if (*p == '-' || (*p >= '0' && *p <= '9')) {
                    auto n = parse_any_number();
                    if (!n) return std::unexpected(n.error());
                    break;
                }
                return std::unexpected(peek_error("expected value"));
            }
            // `current` is the container just opened or the one holding the value just read. Right
            // after an opening bracket a comma is not accepted; after an element it is. With no
            // container at all, a lone scalar was skipped and the work is done.
            bool accept_comma;
            unsigned char current;
            if (frame) {
                accept_comma = false;
                current = *frame;
            } else if (enclosing) {
                accept_comma = true;
                current = *enclosing;
                enclosing.reset();
            } else if (!stack.empty()) {
                accept_comma = true;
                current = stack.back();
                stack.pop_back();
            } else {
                return {};
            }
            // Consumes separators and closing brackets: a comma moves on to the next element, a
            // matching close finishes the container and resumes its parent, and closing the
            // outermost container completes the skip. Any other byte right after an opening
            // bracket starts the first element.
            while (true) {
                auto q = parse_whitespace();
                if (!q) {
                    return std::unexpected(
                        peek_error(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
                }
                if (*q == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((*q == ']' && current == '[') || (*q == '}' && current == '{')) {
                    eat();
                    if (stack.empty()) return {};
                    current = stack.back();
                    stack.pop_back();
                    accept_comma = true;
                    continue;
                }
                if (accept_comma)
                    return std::unexpected(peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
                break;
            }
            // Inside an object each element begins with a string key and a colon, read here so the
            // next pass sees the value.
            if (current == '{') {
                auto q = parse_whitespace();
                if (!q) return std::unexpected(peek_error("EOF while parsing an object"));
                if (*q != '"') return std::unexpected(peek_error("key must be a string"));
                eat();
                auto key = parse_str();
                if (!key) return std::unexpected(key.error());
                q = parse_whitespace();
                if (!q) return std::unexpected(peek_error("EOF while parsing an object"));
                if (*q != ':') return std::unexpected(peek_error("expected `:`"));
                eat();
            }
            // The container becomes the holder of the next value read.
            enclosing = current;
        }
    }

private:
    // The text is viewed, not copied, and must outlive the decoder. i_ counts the bytes consumed.
    // depth_ counts down from recursion_limit as containers open and the decrement that reaches
    // zero fails, so at most 127 containers can be open at once.
    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = recursion_limit;
};

// ---- The value decoder -------------------------------------------------------

std::string unexpected_of(const Value& v) {
    // Describes a Value in the same words that Number::unexpected and peek_invalid_type use, so
    // both decoders phrase a mismatch alike; types outside the listed ones are called unknown.
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", message_float(v.get<double>()));
    case Value::value_t::string: return "string " + text::debug_quoted(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unknown";
    }
}

// A non-negative signed integer becomes u64, as a non-negative literal does in the text decoder,
// so a range check gives the same result for 5 however it is stored. Non-numbers give nullopt.
std::optional<Number> number_of(const Value& v) {
    Number n{};
    switch (v.type()) {
    case Value::value_t::number_unsigned: n.kind = Number::Kind::u64; n.u = v.get<std::uint64_t>(); return n;
    case Value::value_t::number_integer: {
        auto i = v.get<std::int64_t>();
        if (i >= 0) {
            n.kind = Number::Kind::u64;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.kind = Number::Kind::i64;
            n.i = i;
        }
        return n;
    }
    case Value::value_t::number_float: n.kind = Number::Kind::f64; n.f = v.get<double>(); return n;
    default: return std::nullopt;
    }
}

// Decodes from a Value already in memory; errors carry no position. Nested values are read through
// a new ValueDecoder on each child, so depth follows the Value's own nesting with no counter. v_
// is a reference, so the Value must outlive the decoder.
class ValueDecoder final : public Decoder {
public:
    explicit ValueDecoder(const Value& v) : v_(v) {}

    DResult<bool> read_bool() override {
        if (!v_.is_boolean()) return custom(invalid_type(unexpected_of(v_), "a boolean"));
        return v_.get<bool>();
    }
    DResult<std::string> read_string() override {
        if (!v_.is_string()) return custom(invalid_type(unexpected_of(v_), "a string"));
        return v_.get<std::string>();
    }
    DResult<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) override {
        auto n = number_of(v_);
        if (!n) return custom(invalid_type(unexpected_of(v_), expected));
        return unsigned_from(*n, expected, max);
    }
    DResult<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max) override {
        auto n = number_of(v_);
        if (!n) return custom(invalid_type(unexpected_of(v_), expected));
        return signed_from(*n, expected, min, max);
    }
    DResult<double> read_f64() override {
        auto n = number_of(v_);
        if (!n) return custom(invalid_type(unexpected_of(v_), "f64"));
        return as_f64(*n);
    }
    // Nothing is consumed; the caller only learns whether the value is null.
    DResult<bool> read_null() override { return v_.is_null(); }

    // Accepts a string naming a unit variant or an object with exactly one key whose value is
    // null. The key is copied into key_holder_ because an object key is a plain string while the
    // name lookup below reads the name through a Value pointer.
    DResult<std::size_t> read_enum(std::span<const std::string_view> names) override {
        const Value* variant = nullptr;
        const Value* inner = nullptr;
        if (v_.is_string()) {
            variant = &v_;
        } else if (v_.is_object()) {
            if (v_.size() != 1) return custom(invalid_value("map", "map with a single key"));
            auto it = v_.begin();
            key_holder_ = it.key();
            variant = &key_holder_;
            inner = &it.value();
        } else {
            return custom(invalid_type(unexpected_of(v_), "string or map"));
        }
        const auto& text = variant->get_ref<const std::string&>();
        std::optional<std::size_t> index;
        // Scans every name; if names repeat, the last equal one is chosen.
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == text) index = k;
        if (!index) return custom(unknown_variant(text, names));
        // The name is checked before the payload, so an unknown name is reported even when its
        // payload is not null.
        if (inner && !inner->is_null()) return custom(invalid_type(unexpected_of(*inner), "unit"));
        return *index;
    }

    DResult<void> read_seq(SeqVisitor& visitor) override {
        if (!v_.is_array()) return custom(invalid_type(unexpected_of(v_), "a sequence"));
        for (const auto& e : v_) {
            ValueDecoder inner(e);
            if (auto r = visitor.read_element(inner); !r) return r;
        }
        return {};
    }

    // Object form: walks the object's entries in its own order and reads each one whose key equals
    // a field key; entries with other keys are ignored. Required fields absent from the object are
    // then reported in field order.
    DResult<void> read_record(RecordVisitor& visitor) override {
        if (v_.is_object()) {
            for (auto it = v_.begin(); it != v_.end(); ++it) {
                for (std::size_t k = 0; k < visitor.field_count(); ++k) {
                    if (visitor.key(k) != it.key()) continue;
                    ValueDecoder inner(it.value());
                    if (auto r = visitor.read_field(k, inner); !r) return r;
                }
            }
            for (std::size_t k = 0; k < visitor.field_count(); ++k)
                if (visitor.presence(k) == Presence::required && !v_.contains(std::string(visitor.key(k))))
                    return custom(missing_field(visitor.key(k)));
            return {};
        }
        // Array form: elements map to fields in order and trailing fields marked defaulted may be
        // missing. An over-long array is refused only after every field was read: [1,2,3] for two
        // fields gives "invalid length 3, expected fewer elements in array".
        if (v_.is_array()) {
            std::size_t len = v_.size();
            for (std::size_t k = 0; k < visitor.field_count(); ++k) {
                if (k >= len) {
                    if (visitor.presence(k) == Presence::defaulted) continue;
                    return custom(invalid_length(
                        k, fmt::format("struct {} with {} elements", visitor.name(), visitor.field_count())));
                }
                ValueDecoder inner(v_[k]);
                if (auto r = visitor.read_field(k, inner); !r) return r;
            }
            if (len > visitor.field_count()) return custom(invalid_length(len, "fewer elements in array"));
            return {};
        }
        return custom(invalid_type(unexpected_of(v_), fmt::format("struct {}", visitor.name())));
    }

    // Returns a copy of the whole value.
    DResult<Value> read_any() override { return v_; }

private:
    const Value& v_;
    Value key_holder_;
};

// ---- Positions -----------------------------------------------------------------

AppError to_app_error(const DecodeError& e, std::string_view text) {
    if (!e.index) return AppError{ErrorKind::json, e.message};
    std::size_t i = std::min(*e.index, text.size());
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return AppError{ErrorKind::json, fmt::format("{} at line {} column {}", e.message, line, i - line_start)};
}

// ---- Writing -------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) { text::append_json_quoted(out, s); }

// One writer for both Ordered and Value. Compact output has no spaces; pretty output puts each
// element on its own line indented two spaces per level and writes ": " after keys, while empty
// containers stay [] and {} in both modes.
template <class J>
void write_value(std::string& out, const J& v, bool pretty, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    switch (v.type()) {
    case J::value_t::null: out += "null"; break;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case J::value_t::number_unsigned: out += fmt::format("{}", v.template get<std::uint64_t>()); break;
    case J::value_t::number_integer: out += fmt::format("{}", v.template get<std::int64_t>()); break;
    case J::value_t::number_float: {
        double d = v.template get<double>();
        // JSON has no text for NaN or infinities, so they are written as null.
        out += std::isfinite(d) ? format_float(d) : "null";
        break;
    }
    case J::value_t::string: write_string(out, v.template get_ref<const std::string&>()); break;
    case J::value_t::array: {
        if (v.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            if (pretty) newline(depth + 1);
            write_value(out, e, pretty, depth + 1);
        }
        if (pretty) newline(depth);
        out += ']';
        break;
    }
    case J::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            if (pretty) newline(depth + 1);
            write_string(out, it.key());
            out += pretty ? ": " : ":";
            write_value(out, it.value(), pretty, depth + 1);
        }
        if (pretty) newline(depth);
        out += '}';
        break;
    }
    // Any other value type is written as null.
    default: out += "null"; break;
    }
}

}  // namespace

// Shortest digits that read back to the same double: plain decimal for magnitudes from 1e-5 up to
// but not including 1e16, scientific otherwise with a signed exponent. Zero is handled first and
// keeps its sign, as "-0.0" or "0.0".
std::string format_float(double value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits and the decimal exponent, from to_chars.
    char buf[64];
    // With no precision, to_chars in scientific form gives the shortest round-trip significand;
    // its digits and exponent are taken apart below and the point placed again.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end);  // e.g. "-1.2345e+16"
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto e = sci.find('e');
    int exponent = 0;
    const std::string_view written = std::string_view(sci).substr(e + 1);
    // The leading + is skipped because from_chars does not accept one.
    std::from_chars(written.data() + (written.front() == '+' ? 1 : 0), written.data() + written.size(), exponent);
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    double magnitude = std::fabs(value);
    // Example: 1234.5 gives "1.2345e+03", digits 12345 and exponent 3, so point 4 and "1234.5";
    // 100 gives digits 1 and point 3, padded to "100.0"; 0.00012 gives exponent -4, point -3 and
    // "0.00012".
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    // Scientific form: 1.5e-7 becomes "1.5e-7" and 1e16 becomes "1e+16", with no zero padding in
    // the exponent.
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
}

std::string dump_pretty(const Ordered& value) {
    std::string out;
    write_value(out, value, true, 0);
    return out;
}

std::string dump_compact(const Ordered& value) {
    std::string out;
    write_value(out, value, false, 0);
    return out;
}

std::string dump_compact(const Value& value) {
    std::string out;
    write_value(out, value, false, 0);
    return out;
}

// Runs the caller's read function over the text, giving a position-less error the reader's current
// position, then requires nothing but whitespace after the value. A read error is reported before
// any trailing-text check, and positions become line and column through to_app_error.
Result<void> decode_text(std::string_view text, const std::function<DResult<void>(Decoder&)>& read) {
    TextDecoder decoder(text);
    if (auto r = read(decoder); !r) return std::unexpected(to_app_error(decoder.fix(r.error()), text));
    if (auto r = decoder.end(); !r) return std::unexpected(to_app_error(r.error(), text));
    return {};
}

// Errors carry only their message, as there is no text to point into.
Result<void> decode_value(const Value& value, const std::function<DResult<void>(Decoder&)>& read) {
    ValueDecoder decoder(value);
    if (auto r = read(decoder); !r) return std::unexpected(AppError{ErrorKind::json, r.error().message});
    return {};
}

Result<Value> parse_any(std::string_view text) { return parse<Value>(text); }

}  // namespace ravo::json
