#pragma once

// A Windows program run against the WebView2 stand-in: a copy of the program
// and the stand-in (as WebView2Loader.dll) in a scratch folder of their own,
// started with the port of the test's end of the steering line and any
// further environment the test gives; killed if the test leaves it running.

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/autostart.h"
#include "platform/windows/spawn.h"
#include "platform/windows/win32.h"
#include "scratch.h"
#include "steering.h"

namespace ravo::test {

class StandinRun {
public:
    // `program` (a bare name: beside this test program) and the stand-in,
    // which is in a folder of its own beside this test program, so that
    // nothing else loads it by chance.
    StandinRun(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::wstring, std::wstring>>& environment = {}) {
        const auto self = platform::current_executable();
        if (!self) std::abort();
        const auto built = self->parent_path();
        executable_ = dir_ / program.filename();
        std::filesystem::copy_file(program.has_parent_path() ? program : built / program, executable_);
        std::filesystem::copy_file(built / "webview2_standin" / "WebView2Loader.dll", dir_ / "WebView2Loader.dll");
        std::vector<std::unique_ptr<EnvGuard>> guards;
        guards.push_back(std::make_unique<EnvGuard>(L"RAVO_WEBVIEW2_STANDIN_PORT", std::to_wstring(steering_.port())));
        for (const auto& [name, value] : environment) guards.push_back(std::make_unique<EnvGuard>(name, value));
        auto child = platform::windows::spawn_child(executable_, args, {}, platform::windows::ChildConsole::hidden);
        if (child) process_ = std::move(child->process);
    }
    StandinRun(const StandinRun&) = delete;
    StandinRun& operator=(const StandinRun&) = delete;
    ~StandinRun() {
        if (process_.valid() && !exit_code(std::chrono::milliseconds(0))) {
            ::TerminateProcess(process_.get(), 1);
            ::WaitForSingleObject(process_.get(), 10000);
        }
    }

    bool started() const { return process_.valid(); }
    Steering& steering() { return steering_; }
    const ScratchDir& dir() const { return dir_; }
    const std::filesystem::path& executable() const { return executable_; }

    // The program's exit code once it has ended within `limit`.
    std::optional<unsigned long> exit_code(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!process_.valid() || ::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
        return code;
    }

private:
    ScratchDir dir_;
    Steering steering_;
    std::filesystem::path executable_;
    platform::windows::UniqueHandle process_;
};

}  // namespace ravo::test
