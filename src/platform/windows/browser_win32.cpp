#include "platform/windows/browser_win32.h"

#include <windows.h>

#include <thread>

namespace ravo::platform::windows {
namespace {

AppError last_error() {
    DWORD code = ::GetLastError();
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? narrow(std::wstring_view(buffer, length)) : std::string("unknown error");
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return AppError{ErrorKind::io, text + " (os error " + std::to_string(code) + ")"};
}

Result<std::string> windows_dir() {
    wchar_t buffer[MAX_PATH + 1];
    UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return std::unexpected(last_error());
    return narrow(std::wstring_view(buffer, length));
}

struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    void close() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
};

std::string read_all(HANDLE pipe) {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                       nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), length, nullptr,
                          nullptr);
    return out;
}

Result<ToolRun> run_tool(SystemTool tool, const std::vector<std::string>& arguments, ToolWait wait) {
    auto dir = windows_dir();
    if (!dir) return std::unexpected(dir.error());
    std::string program = system_tool_path(*dir, tool);
    std::wstring wide_program = widen(program);
    std::wstring line = widen(command_line(program, arguments));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Handle out_read, out_write, err_read, err_write;
    BOOL inherit = FALSE;
    if (wait == ToolWait::capture_output) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
        if (!::CreatePipe(&out_read.h, &out_write.h, &attributes, 0) ||
            !::CreatePipe(&err_read.h, &err_write.h, &attributes, 0))
            return std::unexpected(last_error());
        ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out_write.h;
        startup.hStdError = err_write.h;
        inherit = TRUE;
    }

    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, inherit, CREATE_UNICODE_ENVIRONMENT,
                          nullptr, nullptr, &startup, &process))
        return std::unexpected(last_error());
    Handle process_handle{process.hProcess};
    Handle thread_handle{process.hThread};

    ToolRun run;
    if (wait == ToolWait::no) return run;
    if (wait == ToolWait::capture_output) {
        out_write.close();
        err_write.close();
        // Both pipes are drained at once so that a child filling one of
        // them never blocks on it while we wait on the other.
        std::thread err_reader([&] { run.standard_error = read_all(err_read.h); });
        run.standard_output = read_all(out_read.h);
        err_reader.join();
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    run.exit_code = code;
    return run;
}

}  // namespace ravo::platform::windows
