/*
 * Provides UTF-8 helpers built around one decoder, sequence_length, which checks and decodes a
 * single code point. Validation, lossy conversion and trimming all walk the text with it. The two
 * quoting functions work byte by byte and copy bytes of 0x80 and up unchanged, and hex_encode
 * writes every byte as two lower-case digits.
 */
#include "support/text.h"

#include <cstdint>

namespace ravo::text {
namespace {

// Decodes one UTF-8 sequence at `i`; answers its length, or 0 when invalid.
std::size_t sequence_length(std::string_view s, std::size_t i, std::uint32_t* cp_out = nullptr) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
        if (cp_out) *cp_out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and nothing is read past the end.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char d = byte(i + k);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong three- and four-byte forms, code points past U+10FFFF and surrogates are rejected.
    // For example, E0 80 80 decodes to 0 and fails the 0x800 floor.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (cp_out) *cp_out = cp;
    return len;
}

// The longest prefix of an invalid sequence that could still have been the
// start of a valid one is replaced by one U+FFFD (the WHATWG / Unicode
// "maximal subpart" practice).
std::size_t invalid_run(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // len is the length the lead byte promises, or 1 for a byte that can start nothing.
    std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        unsigned char d = byte(i + k);
        unsigned char lo = 0x80, hi = 0xBF;
        // The second byte's range is narrowed for leads whose full range would admit overlong
        // forms, surrogates or values past U+10FFFF.
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (d < lo || d > hi) break;
    }
    // The result is at least 1. For example, E2 82 41 gives 2: E2 82 could still start a sequence
    // and 41 cannot, so one U+FFFD covers two bytes and 41 is read next.
    return k;
}

bool is_white_space(std::uint32_t cp) {
    // Matched against a decoded code point, so a lone 0xA0 byte, being invalid UTF-8, never
    // reaches this test.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        // invalid_run advances at least one byte, so the loop always ends.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_run(bytes, i);
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::uint32_t cp = 0;
        std::size_t n = sequence_length(text, begin, &cp);
        // Trimming stops at an invalid sequence, leaving it and everything after it in place.
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::uint32_t cp = 0;
        std::size_t n = sequence_length(text, start, &cp);
        // Stepping back over at most three continuation bytes finds a candidate lead byte. If the
        // sequence there does not end exactly at end, the bytes are stray continuations and
        // trimming stops.
        if (n == 0 || start + n != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u{";
                if (c >= 0x10) out += digits[c >> 4];
                out += digits[c & 0x0F];
                out += '}';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void append_json_quoted(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High nibble first: byte 0xAB gives "ab".
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

}  // namespace ravo::text
