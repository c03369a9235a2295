#include "support/result.h"

#include <cstring>

#include <fmt/format.h>

namespace ravo {
namespace {

struct KindInfo {
    std::string_view name;
    std::string_view prefix;
};

constexpr KindInfo kind_info[] = {
    {"Io", "I/O error: "},
    {"Http", "HTTP error: "},
    {"Json", "JSON error: "},
    {"Url", "URL error: "},
    {"Zip", "ZIP error: "},
    {"WebSocket", "WebSocket error: "},
    {"InvalidInput", "invalid input: "},
    {"Auth", "authentication error: "},
    {"Config", "configuration error: "},
    {"Binary", "binary error: "},
    {"Process", "process error: "},
    {"Shell", "Shell error: "},
};

const KindInfo& info(ErrorKind kind) { return kind_info[static_cast<std::size_t>(kind)]; }

// A Rust-style string literal: quotes and backslashes escaped, the common
// control characters by name, the others as \u{..}.
std::string debug_literal(std::string_view text) {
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
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
            else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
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
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) { return info(kind).name; }

std::string AppError::display() const {
    std::string out(info(kind).prefix);
    out += message;
    return out;
}

std::string AppError::debug() const {
    return fmt::format("{}({})", info(kind).name, debug_literal(message));
}

std::string AppError::to_json() const { return json_string(display()); }

std::string io_error_text(int errno_value) {
    return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

AppError io_error(int errno_value) { return AppError{ErrorKind::io, io_error_text(errno_value)}; }

}  // namespace ravo
