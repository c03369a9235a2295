#pragma once

#include <string>
#include <string_view>

namespace ravo::text {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Trims Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view text);
// True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }
// A string literal as Rust's Debug form writes it: in double quotes, with
// quotes, backslashes and control characters escaped ("a\"b\n").
std::string debug_quoted(std::string_view text);
// Appends the text as a JSON string literal: quotation mark, reverse
// solidus and control characters escaped, everything else as it is.
void append_json_quoted(std::string& out, std::string_view text);
// Lower-case hex of bytes.
std::string hex_encode(std::string_view bytes);

}  // namespace ravo::text
