#include "platform/windows/browser_win32.h"

#include <windows.h>

#include <thread>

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
    std::string program = system_tool_path(*dir, tool);
    std::wstring wide_program = widen(program);
    std::wstring line = widen(command_line(program, arguments));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    UniqueHandle out_read, out_write, err_read, err_write;
    BOOL inherit = FALSE;
    if (wait == ToolWait::capture_output) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
        HANDLE pipe[4];
        if (!::CreatePipe(&pipe[0], &pipe[1], &attributes, 0)) return std::unexpected(last_error());
        out_read.reset(pipe[0]);
        out_write.reset(pipe[1]);
        if (!::CreatePipe(&pipe[2], &pipe[3], &attributes, 0)) return std::unexpected(last_error());
        err_read.reset(pipe[2]);
        err_write.reset(pipe[3]);
        ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out_write.get();
        startup.hStdError = err_write.get();
        inherit = TRUE;
    }

    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, inherit, CREATE_UNICODE_ENVIRONMENT,
                          nullptr, nullptr, &startup, &process))
        return std::unexpected(last_error());
    UniqueHandle process_handle{process.hProcess};
    UniqueHandle thread_handle{process.hThread};

    ToolRun run;
    if (wait == ToolWait::no) return run;
    if (wait == ToolWait::capture_output) {
        out_write.reset();
        err_write.reset();
        // Both pipes are drained at once so that a child filling one of
        // them never blocks on it while we wait on the other.
        std::thread err_reader([&] { run.standard_error = read_all(err_read.get()); });
        run.standard_output = read_all(out_read.get());
        err_reader.join();
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    run.exit_code = code;
    return run;
}

}  // namespace ravo::platform::windows
