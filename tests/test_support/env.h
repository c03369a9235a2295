#pragma once

// Environment variables in tests, set where the back end reads them on
// every OS: the C runtime's copy and, on Windows, the system's own.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ravo::test {

// Sets `name` to the UTF-8 `value`; none removes it.
inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::wstring wide_name = std::filesystem::path(std::u8string(name, name + std::strlen(name))).wstring();
    const std::wstring wide_value =
        value ? std::filesystem::path(std::u8string(value->begin(), value->end())).wstring() : std::wstring();
    ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());  // "" removes it from the C runtime's copy
#else
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
#endif
}

inline void set_env_path(const char* name, const std::filesystem::path& value) {
    const std::u8string text = value.u8string();
    set_env(name, std::string(text.begin(), text.end()));
}

// Sets `name` to a value that is not valid Unicode: bytes that are not UTF-8
// on POSIX, an unpaired surrogate on Windows.
inline void set_env_not_unicode(const char* name) {
#ifdef _WIN32
    const std::wstring wide_name = std::filesystem::path(std::u8string(name, name + std::strlen(name))).wstring();
    ::SetEnvironmentVariableW(wide_name.c_str(), L"\xD800x");
#else
    ::setenv(name, "\xff\xfe", 1);
#endif
}

// The variable's value for the guard's life; the old value (or its absence)
// comes back when the guard goes.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set_env(name, value);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() { set_env(name_.c_str(), old_); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace ravo::test
