#include "platform/windows/browser_win32.h"

#include <windows.h>

#include <thread>

#include "platform/windows/spawn.h"

namespace ravo::platform::windows {
namespace {

Result<std::string> windows_dir() {
    wchar_t buffer[MAX_PATH + 1];
    UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return std::unexpected(last_error());
    return narrow(std::wstring_view(buffer, length));
}

std::string read_all(HANDLE pipe) {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    return out;
}

}  // namespace

Result<ToolRun> run_tool(SystemTool tool, const std::vector<std::string>& arguments, ToolWait wait) {
    auto dir = windows_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::filesystem::path program = widen(system_tool_path(*dir, tool));
    // reg runs with the default process-creation settings; the others get
    // no console window.
    const ChildConsole console = tool == SystemTool::reg ? ChildConsole::system_default : ChildConsole::hidden;
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);

    ToolRun run;
    if (wait == ToolWait::no) {
        auto child = spawn_child(program, arguments, {}, console);
        if (!child) return std::unexpected(child.error());
        return run;  // released at once
    }

    UniqueHandle out_read, out_write, err_read, err_write;
    ChildStreams streams{in, ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE)};
    if (wait == ToolWait::capture_output) {
        HANDLE pipe[4];
        if (!::CreatePipe(&pipe[0], &pipe[1], nullptr, 0)) return std::unexpected(last_error());
        out_read.reset(pipe[0]);
        out_write.reset(pipe[1]);
        if (!::CreatePipe(&pipe[2], &pipe[3], nullptr, 0)) return std::unexpected(last_error());
        err_read.reset(pipe[2]);
        err_write.reset(pipe[3]);
        streams.out = out_write.get();
        streams.err = err_write.get();
    }
    auto child = spawn_child(program, arguments, streams, console);
    if (!child) return std::unexpected(child.error());
    if (wait == ToolWait::capture_output) {
        out_write.reset();
        err_write.reset();
        // Both pipes are drained at once so that a child filling one of
        // them never blocks on it while we wait on the other.
        std::thread err_reader([&] { run.standard_error = read_all(err_read.get()); });
        run.standard_output = read_all(out_read.get());
        err_reader.join();
    }
    ::WaitForSingleObject(child->process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(child->process.get(), &code)) return std::unexpected(last_error());
    run.exit_code = code;
    return run;
}

}  // namespace ravo::platform::windows
