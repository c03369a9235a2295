#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace ravo {

// The twelve kinds of the application error, in declaration order. The first
// six wrap a lower layer's error text; the next five carry our own message;
// `shell` wraps an error of the desktop webview shell.
enum class ErrorKind : std::uint8_t {
    io,
    http,
    json,
    url,
    zip,
    websocket,
    invalid_input,
    auth,
    config,
    binary,
    process,
    shell,
};

struct AppError {
    ErrorKind kind = ErrorKind::io;
    std::string message;

    // What the user sees: the kind's fixed prefix followed by the message,
    // e.g. "configuration error: abc". Never fails.
    std::string display() const;
    // Kind name and the message as a quoted literal, e.g. Config("abc").
    // Only used in fatal start-up messages.
    std::string debug() const;
    // The JSON form: one JSON string holding the display text.
    std::string to_json() const;

    bool operator==(const AppError&) const = default;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(ErrorKind kind, std::string message) {
    return std::unexpected(AppError{kind, std::move(message)});
}

std::string_view kind_name(ErrorKind kind);

// An I/O error text in the form the system shows: the OS message followed by
// " (os error N)", where N is a code of this OS, e.g. "No such file or
// directory (os error 2)" on Linux. On Windows an errno of the C runtime is
// given as the Win32 error it stands for ("Access is denied. (os error 5)"
// for EACCES); one without such a counterpart keeps the runtime's text and
// says it is an errno: "... (errno N)".
std::string io_error_text(int errno_value);
AppError io_error(int errno_value);
// The same for an error of the standard library: an errno for the generic
// category, an OS code (on Windows a Win32 error) for the system category.
std::string io_error_text(const std::error_code& ec);
AppError io_error(const std::error_code& ec);

}  // namespace ravo
