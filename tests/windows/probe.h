#pragma once

// The probe program of the child-process tests (child_probe.cpp), copied to
// a path with spaces and non-ASCII letters; the reading of its report, and
// what the tests look at beside it.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"
#include "platform/windows/win32.h"
#include "scratch.h"

namespace ravo::test {

class Probe {
public:
    Probe() {
        auto self = platform::current_executable();
        if (!self) std::abort();
        std::filesystem::copy_file(self->parent_path() / "windows_child_probe.exe", path_);
    }
    // "...\Jürgen 日本\probe ü 日本.exe"
    const std::filesystem::path& path() const { return path_; }
    const ScratchDir& dir() const { return dir_; }

private:
    ScratchDir dir_;
    std::filesystem::path path_ = dir_ / L"probe \u00fc \u65e5\u672c.exe";
};

// The values of one key in the probe's report, in order; `hex` decodes the
// texts it writes in hexadecimal ("-" is the empty text).
inline std::vector<std::string> report_values(std::string_view report, std::string_view key, bool hex = false) {
    std::vector<std::string> values;
    while (!report.empty()) {
        const auto end = report.find('\n');
        const std::string_view line = report.substr(0, end);
        report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') continue;
        std::string_view value = line.substr(key.size() + 1);
        if (!hex) {
            values.emplace_back(value);
            continue;
        }
        std::string text;
        for (std::size_t i = 0; value != "-" && i + 1 < value.size(); i += 2)
            text += static_cast<char>(std::stoi(std::string(value.substr(i, 2)), nullptr, 16));
        values.push_back(std::move(text));
    }
    return values;
}

// The kind of a standard stream's handle, as both sides name it.
inline std::string kind_of(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
    }
}

inline bool ends_within(HANDLE process, std::chrono::milliseconds limit) {
    return ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

inline platform::windows::UniqueHandle open_process(const std::string& id) {
    return platform::windows::UniqueHandle(
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, std::stoul(id)));
}

// A file and a pipe end that any child started with inheritance on would
// get: a child must get neither, only its three standard streams.
class StrayHandles {
public:
    explicit StrayHandles(const std::filesystem::path& marker) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        file_.reset(::CreateFileW(marker.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        HANDLE ends[2];
        if (::CreatePipe(&ends[0], &ends[1], &inheritable, 0)) {
            pipe_read_.reset(ends[0]);
            pipe_write_.reset(ends[1]);
        }
    }
    bool made() const { return file_.valid() && pipe_read_.valid(); }
    // The file handle's value, which the probe looks up in its own process.
    std::string file_value() const { return std::to_string(reinterpret_cast<std::uintptr_t>(file_.get())); }
    // After we let go of our write end: whether a child still holds one.
    bool pipe_held_by_a_child() {
        pipe_write_.reset();
        DWORD available = 0;
        return ::PeekNamedPipe(pipe_read_.get(), nullptr, 0, nullptr, &available, nullptr) != 0;
    }

private:
    platform::windows::UniqueHandle file_, pipe_read_, pipe_write_;
};

}  // namespace ravo::test
