/*
 * Maps each ErrorKind to a name and a message prefix through a table indexed by the enum's numeric
 * value. AppError is rendered three ways: prefixed display text, a Name("message") debug form, and
 * the display text as a quoted JSON string. The io_error helpers build Io-kind errors from errno
 * values or error codes.
 */
#include "support/result.h"

#include <fmt/format.h>

#include "support/text.h"

namespace ravo {
namespace {

struct KindInfo {
    std::string_view name;
    std::string_view prefix;
};

// Entry order must match ErrorKind's numeric values, because info() indexes the table with a plain
// cast. A kind outside these twelve entries has no entry in the table.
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

}  // namespace

std::string_view kind_name(ErrorKind kind) { return info(kind).name; }

std::string AppError::display() const {
    std::string out(info(kind).prefix);
    out += message;
    return out;
}

std::string AppError::debug() const {
    return fmt::format("{}({})", info(kind).name, text::debug_quoted(message));
}

std::string AppError::to_json() const {
    std::string out;
    // The JSON form quotes the prefixed display text, not the bare message.
    text::append_json_quoted(out, display());
    return out;
}

AppError io_error(int errno_value) { return AppError{ErrorKind::io, io_error_text(errno_value)}; }

AppError io_error(const std::error_code& ec) { return AppError{ErrorKind::io, io_error_text(ec)}; }

}  // namespace ravo
