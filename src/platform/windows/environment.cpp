#include "platform/environment.h"

#include <windows.h>

#include "platform/windows/win32.h"

namespace ravo::platform {

// Read from the process's environment block in UTF-16, as the system keeps
// it, rather than from the C runtime's copy in the ANSI code page.
std::optional<std::string> env_var(const char* name) {
    const std::wstring wide_name = windows::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set to ""
        }
        // Too small: the length asked for counts the terminating null.
        if (length >= value.size()) {
            value.resize(length);
            continue;
        }
        value.resize(length);
        return windows::narrow_exact(value);
    }
}

}  // namespace ravo::platform
