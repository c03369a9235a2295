#pragma once

// The lexical layer of the JSON text reader: white space, literals, strings
// and numbers, over a byte position in the text. Errors carry the reader's
// position: error() the bytes consumed so far, peek_error() also the byte
// looked at.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/json_decoding.h"

namespace ravo::json::detail {

class TextScanner {
public:
    explicit TextScanner(std::string_view text) : s_(text) {}

    std::size_t index() const { return i_; }

    DecodeError error(std::string msg) const { return DecodeError{std::move(msg), i_}; }
    DecodeError peek_error(std::string msg) const { return DecodeError{std::move(msg), std::min(s_.size(), i_ + 1)}; }
    // An error without a position gets the current one.
    DecodeError fix(DecodeError e) const {
        if (!e.index) e.index = i_;
        return e;
    }

    // Skips white space; the next byte, none at the end.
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
    unsigned char peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    void eat() { ++i_; }

    // Nothing but white space may follow the value.
    DResult<void> end();

    // The rest of a literal ("ull" after the 'n' of null).
    DResult<void> parse_ident(std::string_view rest);
    // After the opening quote; consumes through the closing quote.
    DResult<std::string> parse_str();
    // After a peek of '-' or a digit.
    DResult<Number> parse_any_number();

private:
    DResult<std::uint16_t> decode_hex_escape();
    DResult<Number> parse_integer(bool positive, std::size_t start);
    DResult<Number> parse_number(bool positive, std::uint64_t significand, std::size_t start);
    DResult<Number> parse_float_tail(std::size_t start);

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace ravo::json::detail
