#pragma once

// Helpers of the Windows tests: an environment guard on the system's own
// wide-character calls, a wait for results from another thread, and a
// scratch folder whose path holds spaces and non-ASCII letters.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "test_support/temp_dir.h"

namespace ravo::test {

// Sets an environment variable (none removes it) and puts the old value
// back when the guard goes.
class EnvGuard {
public:
    EnvGuard(std::wstring name, const std::optional<std::wstring>& value) : name_(std::move(name)) {
        old_ = read(name_);
        apply(value);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() { apply(old_); }

    static std::optional<std::wstring> read(const std::wstring& name) {
        const DWORD length = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
        if (length == 0) return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                                          : std::optional<std::wstring>(L"");
        std::wstring value(length, L'\0');
        value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), length));
        return value;
    }

private:
    void apply(const std::optional<std::wstring>& value) {
        ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// Waits up to `limit` for `done` to hold, re-checking whenever `changed` is
// notified; for results that arrive from another thread.
inline bool wait_until(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
}

// A temporary folder with a subfolder named with a space, a Latin and a CJK
// letter, for the paths that only wide calls get right.
class ScratchDir {
public:
    ScratchDir() { std::filesystem::create_directory(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

private:
    TempDir dir_;
    std::filesystem::path path_ = dir_.path() / L"J\u00fcrgen \u65e5\u672c";
};

}  // namespace ravo::test
