#pragma once

// The text the back end gives for a failed system call, as this OS words
// it: the errno's text on POSIX, the Win32 error's on Windows (both end in
// " (os error N)"). Tests name both codes, so that each OS is held to its
// own error and not to the other's wording.

#include <cerrno>
#include <string>

#ifdef _WIN32
#include "platform/windows/win32.h"
#else
#include "support/result.h"
#endif

namespace ravo::test {

inline std::string os_error_text(int posix_errno, unsigned long win32_error) {
#ifdef _WIN32
    static_cast<void>(posix_errno);
    return platform::windows::os_error_text(win32_error);
#else
    static_cast<void>(win32_error);
    return io_error_text(posix_errno);
#endif
}

}  // namespace ravo::test
