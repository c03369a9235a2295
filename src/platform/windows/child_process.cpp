#include "platform/child_process.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/windows/browser_rules.h"
#include "platform/windows/win32.h"

namespace ravo::platform {

using windows::last_error;

bool OwnedHandle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

void OwnedHandle::close() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = no_handle;
}

namespace {

// An inheritable copy of `handle`, made for one CreateProcessW call only.
Result<OwnedHandle> inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return std::unexpected(last_error());
    return OwnedHandle(copy);
}

class WindowsChild final : public ChildProcess {
public:
    WindowsChild(HANDLE process, HANDLE job, DWORD pid) : process_(process), job_(job), pid_(pid) {}
    ~WindowsChild() override {
        // Closing the job does not end its processes (no kill-on-close).
        ::CloseHandle(job_);
        ::CloseHandle(process_);
    }

    Result<OwnedHandle> exit_signal() const override {
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), process_, ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
            return std::unexpected(last_error());
        return OwnedHandle(copy);
    }

    void kill_tree() override {
        std::lock_guard lock(mutex_);
        if (!reaped_) ::TerminateJobObject(job_, 1);
    }

    Result<int> reap() override {
        std::lock_guard lock(mutex_);
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_, &code)) return std::unexpected(last_error());
        reaped_ = true;
        return static_cast<int>(code);
    }

    long id() const override { return static_cast<long>(pid_); }

private:
    std::mutex mutex_;
    HANDLE process_;
    HANDLE job_;
    DWORD pid_;
    bool reaped_ = false;
};

}  // namespace

Result<OutputPipe> make_output_pipe() {
    // Asio reads only overlapped handles, which anonymous pipes are not: a
    // named pipe of a unique name, opened once for writing.
    static std::atomic<unsigned long> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\ravo-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++serial);
    HANDLE read = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
                                     nullptr);
    if (read == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    OwnedHandle read_end(read);
    HANDLE write = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (write == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return OutputPipe{std::move(read_end), OwnedHandle(write)};
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, const OwnedHandle& out,
                                                          const OwnedHandle& err) {
    auto out_copy = inheritable_copy(out.get());
    if (!out_copy) return std::unexpected(out_copy.error());
    auto err_copy = inheritable_copy(err.get());
    if (!err_copy) return std::unexpected(err_copy.error());
    OwnedHandle in_copy;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in && in != INVALID_HANDLE_VALUE) {
        if (auto copy = inheritable_copy(in)) in_copy = std::move(*copy);
    }

    // Exactly these handles are inherited, whatever else is inheritable.
    HANDLE inherited[3] = {out_copy->get(), err_copy->get(), in_copy.get()};
    const DWORD inherited_count = in_copy.valid() ? 3 : 2;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string storage(size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error());
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } guard{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     inherited_count * sizeof(HANDLE), nullptr, nullptr))
        return std::unexpected(last_error());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_copy.valid() ? in_copy.get() : nullptr;
    startup.StartupInfo.hStdOutput = out_copy->get();
    startup.StartupInfo.hStdError = err_copy->get();
    startup.lpAttributeList = attributes;

    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return std::unexpected(last_error());
    const std::string program_text = program.string();
    std::wstring wide_program = windows::widen(program_text);
    std::wstring line = windows::widen(windows::command_line(program_text, args));
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job, so that nothing it starts escapes.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &startup.StartupInfo, &process)) {
        auto error = last_error();
        ::CloseHandle(job);
        return std::unexpected(error);
    }
    if (!::AssignProcessToJobObject(job, process.hProcess)) {
        auto error = last_error();
        ::TerminateProcess(process.hProcess, 1);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        ::CloseHandle(job);
        return std::unexpected(error);
    }
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);
    return std::make_unique<WindowsChild>(process.hProcess, job, process.dwProcessId);
}

}  // namespace ravo::platform
