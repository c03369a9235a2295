/*
 * Turns autostart on or off on Windows by running the system's reg.exe against the current user's
 * Run key, and finds the running executable's own path. RunKeyAutostart builds reg's arguments
 * from autostart_rules and starts it through run_tool, with the child using this process's
 * streams.
 */
#include "platform/autostart.h"

#include <windows.h>

#include "platform/windows/autostart_rules.h"
#include "platform/windows/browser_win32.h"

namespace ravo::platform {
namespace {

class RunKeyAutostart final : public Autostart {
protected:
    Result<void> enable_impl(const std::filesystem::path& executable) override {
        auto run = windows::run_tool(windows::SystemTool::reg,
                                     windows::reg_add_arguments(windows::narrow(executable.native())),
                                     windows::ToolWait::inherit_streams);
        if (!run) return std::unexpected(run.error());
        // If reg starts but returns nonzero, for example because it rejects the key, this becomes
        // a `process` error. A failure to start reg is passed on unchanged above it.
        if (run->exit_code != 0) return fail(ErrorKind::process, "failed to update Windows autostart registry");
        return {};
    }

    // Removing a value that does not exist is fine, so the exit code is
    // not looked at.
    Result<void> disable_impl() override {
        auto run = windows::run_tool(windows::SystemTool::reg, windows::reg_delete_arguments(),
                                     windows::ToolWait::inherit_streams);
        if (!run) return std::unexpected(run.error());
        return {};
    }
};

}  // namespace

Result<std::filesystem::path> current_executable() {
    // The buffer starts at MAX_PATH wide characters and grows until a call leaves room to spare.
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(ErrorKind::io, "could not get the executable's path (os error " +
                                                        std::to_string(::GetLastError()) + ")");
        // A length below the buffer size means the whole name fit with its null. A length equal to
        // the size means the name was cut, so the loop retries with twice the room, for example
        // 260, then 520.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<RunKeyAutostart>(); }

}  // namespace ravo::platform
