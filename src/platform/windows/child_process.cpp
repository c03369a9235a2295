/*
 * Starts and controls child processes on Windows. Each child is started hidden and given its own
 * job object, so that its whole tree can be ended at once. Its output can go through a named pipe
 * that Asio reads asynchronously. WindowsChild owns the process and job handles. kill_tree and
 * reap share a mutex, so once reap has read an exit code the job is no longer terminated.
 * OwnedHandle treats both null and INVALID_HANDLE_VALUE as no handle.
 */
#include "platform/child_process.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/windows/spawn.h"
#include "platform/windows/win32.h"

namespace ravo::platform {

using windows::last_error;

bool OwnedHandle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

void OwnedHandle::close() {
    // close always leaves no_handle behind, so a second close closes nothing.
    if (valid()) ::CloseHandle(handle_);
    handle_ = no_handle;
}

namespace {

class WindowsChild final : public ChildProcess {
public:
    WindowsChild(HANDLE process, HANDLE job, DWORD pid) : process_(process), job_(job), pid_(pid) {}
    ~WindowsChild() override {
        // Closing the job does not end its processes (no kill-on-close).
        ::CloseHandle(job_);
        ::CloseHandle(process_);
    }

    Result<OwnedHandle> exit_signal() const override {
        // The copy carries only SYNCHRONIZE, which is enough to wait for the process to end. The
        // caller owns it, and it stays valid after this object closes its own handle.
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), process_, ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
            return std::unexpected(last_error());
        return OwnedHandle(copy);
    }

    void kill_tree() override {
        std::lock_guard lock(mutex_);
        // Every process still in the job ends with exit code 1.
        if (!reaped_) ::TerminateJobObject(job_, 1);
    }

    Result<int> reap() override {
        std::lock_guard lock(mutex_);
        DWORD code = 0;
        // This call does not wait: for a process still running, the code read is STILL_ACTIVE.
        // DWORD codes above INT_MAX come out negative after the cast.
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
    // The name joins this process's id and an atomically bumped counter, for example
    // \\.\pipe\ravo-child-4242-7. FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail rather than
    // join an existing pipe of that name.
    const std::wstring name = L"\\\\.\\pipe\\ravo-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++serial);
    HANDLE read = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
                                     nullptr);
    if (read == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    OwnedHandle read_end(read);
    // The write end is a plain, non-overlapped handle with no sharing. With one instance allowed,
    // this open is the pipe's only client.
    HANDLE write = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // If this open fails, read_end closes the read side on return.
    if (write == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return OutputPipe{std::move(read_end), OwnedHandle(write)};
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, const OwnedHandle& out,
                                                          const OwnedHandle& err) {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return std::unexpected(last_error());
    // Standard input is this process's own; only output and error are redirected.
    const windows::ChildStreams streams{::GetStdHandle(STD_INPUT_HANDLE), out.get(), err.get()};
    auto child = windows::spawn_child(program, args, streams, windows::ChildConsole::hidden, job);
    if (!child) {
        ::CloseHandle(job);
        return std::unexpected(child.error());
    }
    // The process handle's ownership moves into WindowsChild, which closes it and the job when
    // destroyed.
    return std::make_unique<WindowsChild>(child->process.release(), job, child->id);
}

}  // namespace ravo::platform
