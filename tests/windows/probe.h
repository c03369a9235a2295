#pragma once

// The probe program of the child-process tests (child_probe.cpp), copied to
// a path with spaces and non-ASCII letters, and the reading of its report.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"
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

}  // namespace ravo::test
