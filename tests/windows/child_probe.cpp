// The child of the Windows child-process tests. It reports what it was
// given and behaves as its first argument says:
//   args                      its argv, as the C runtime and as
//                             CommandLineToArgvW read it, and its own path
//   streams stay|exit FILE HANDLE...
//                             its standard streams' kinds, and for each
//                             handle value whether it is an inherited handle
//                             of FILE; then it sleeps (stay) or exits 0
//   console                   whether it has a console and a console window
//   exit CODE OUT ERR         OUT on stdout, ERR on stderr, exit with CODE
//   crash                     a real access violation, no debugger started
//   flood BYTES               BYTES on each of stdout and stderr, then exit 0
//   grandchild stay|linger    starts itself with `sleep`, sharing its
//                             streams, prints that child's id, then sleeps
//                             (stay) or exits 0 at once (linger)
//   sleep                     sleeps for at most two minutes
//   autostart on|off          the application's Run value for its own path
// Report lines are "<key> <value>", texts in hexadecimal UTF-8, so that
// every character arrives as it was read.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/autostart.h"
#include "platform/windows/win32.h"
#include "probe.h"

namespace {

using ravo::platform::windows::narrow;
using ravo::test::kind_of;

void write_to(DWORD which, std::string_view text) {
    const HANDLE handle = ::GetStdHandle(which);
    while (!text.empty()) {
        DWORD wrote = 0;
        if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote == 0) return;
        text.remove_prefix(wrote);
    }
}

void report(std::string_view key, std::string_view value) {
    write_to(STD_OUTPUT_HANDLE, std::string(key) + " " + std::string(value) + "\n");
}

std::string hex(std::wstring_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : narrow(text)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

int report_args(int argc, wchar_t** argv) {
    for (int i = 0; i < argc; ++i) report("crt", hex(argv[i]));
    int count = 0;
    wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 0; shell && i < count; ++i) report("shell", hex(shell[i]));
    ::LocalFree(shell);
    report("module", hex(own_path()));
    return 0;
}

// Whether `value` is, in this process, a handle of the same file as `path`.
bool holds_file(const wchar_t* path, unsigned long long value) {
    BY_HANDLE_FILE_INFORMATION held{}, own{};
    const auto handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
    if (!::GetFileInformationByHandle(handle, &held)) return false;
    const HANDLE opened = ::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    const bool same = ::GetFileInformationByHandle(opened, &own) &&
                      held.dwVolumeSerialNumber == own.dwVolumeSerialNumber &&
                      held.nFileIndexHigh == own.nFileIndexHigh && held.nFileIndexLow == own.nFileIndexLow;
    ::CloseHandle(opened);
    return same;
}

int report_streams(int argc, wchar_t** argv) {
    report("stdin", kind_of(::GetStdHandle(STD_INPUT_HANDLE)));
    report("stdout", kind_of(::GetStdHandle(STD_OUTPUT_HANDLE)));
    report("stderr", kind_of(::GetStdHandle(STD_ERROR_HANDLE)));
    for (int i = 4; i < argc; ++i)
        report(narrow(argv[i]), holds_file(argv[3], std::wcstoull(argv[i], nullptr, 10)) ? "inherited" : "absent");
    report("end", "-");
    if (std::wstring_view(argv[2]) == L"stay") ::Sleep(120000);
    return 0;
}

int report_console() {
    report("window", ::GetConsoleWindow() ? "yes" : "no");
    DWORD ids[8];
    report("console", ::GetConsoleProcessList(ids, 8) > 0 ? "yes" : "no");
    return 0;
}

LONG WINAPI end_with_the_exception(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

int crash() {
    // The process ends with the exception's code, and no debugger is asked
    // to attach.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(end_with_the_exception);
    write_to(STD_ERROR_HANDLE, "about to crash\n");
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

int flood(unsigned long bytes) {
    const std::string chunk(4096, 'x');
    for (unsigned long sent = 0; sent < bytes; sent += chunk.size()) {
        const std::string_view part(chunk.data(), std::min<unsigned long>(chunk.size(), bytes - sent));
        write_to(STD_OUTPUT_HANDLE, part);
        write_to(STD_ERROR_HANDLE, part);
    }
    return 0;
}

int start_grandchild(bool stay) {
    std::wstring path = own_path();
    std::wstring line = L"\"" + path + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Handles inherited: the grandchild holds our output streams too.
    if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process)) {
        write_to(STD_ERROR_HANDLE, "grandchild not started\n");
        return 3;
    }
    report("grandchild", std::to_string(process.dwProcessId));
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    if (stay) ::Sleep(120000);
    return 0;
}

int autostart(bool enabled) {
    auto applied = ravo::platform::apply_autostart(enabled);
    if (!applied) {
        write_to(STD_ERROR_HANDLE, applied.error().display());
        return 1;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring_view mode = argc > 1 ? argv[1] : L"";
    if (mode == L"args") return report_args(argc, argv);
    if (mode == L"streams" && argc > 3) return report_streams(argc, argv);
    if (mode == L"console") return report_console();
    if (mode == L"exit" && argc == 5) {
        write_to(STD_OUTPUT_HANDLE, narrow(argv[3]));
        write_to(STD_ERROR_HANDLE, narrow(argv[4]));
        ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
    }
    if (mode == L"crash") return crash();
    if (mode == L"flood" && argc == 3) return flood(std::wcstoul(argv[2], nullptr, 10));
    if (mode == L"grandchild" && argc == 3) return start_grandchild(std::wstring_view(argv[2]) == L"stay");
    if (mode == L"sleep") {
        ::Sleep(120000);
        return 0;
    }
    if (mode == L"autostart" && argc == 3) return autostart(std::wstring_view(argv[2]) == L"on");
    write_to(STD_ERROR_HANDLE, "child_probe: unknown mode\n");
    return 2;
}
