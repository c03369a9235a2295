#pragma once

// Win32 helpers of the Windows platform layer: text between UTF-8 and
// UTF-16, the system's error texts and an owned handle. Windows only; also
// compiled into ravo_support, whose file primitives use them.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace ravo::platform::windows {

// UTF-8 to UTF-16; a byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// UTF-16 to UTF-8, or none when the text holds an unpaired surrogate.
std::optional<std::string> narrow_exact(std::wstring_view utf16);

// The system's message for a Win32 error code followed by " (os error N)",
// the form the system shows for I/O errors: "Access is denied. (os error 5)".
std::string os_error_text(unsigned long code);
// `io` errors with that text: for a code and for GetLastError(). An
// error_code of the standard library goes through ravo::io_error, which
// tells its categories apart.
AppError os_error(unsigned long code);
AppError last_error();

// One kernel handle, closed when its owner goes. Null and
// INVALID_HANDLE_VALUE both mean none.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(void* handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    bool valid() const;
    void* get() const { return handle_; }
    void* release();
    void reset(void* handle = nullptr);

private:
    void* handle_ = nullptr;
};

}  // namespace ravo::platform::windows
