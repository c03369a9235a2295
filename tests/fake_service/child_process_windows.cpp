/*
 * Runs a child program on Windows with its standard streams on three anonymous pipes, started by
 * spawn_child with a hidden console. Handles are kept as long long in the shared members and
 * converted back and forth by h and v, with -1 meaning closed. Anonymous pipes are not waited on
 * directly: read_some polls both of them through drain every 10 ms until output arrives, both have
 * ended, or the limit passes. The destructor terminates and waits for a process that wait has not
 * already closed.
 */
#include "child_process.h"

#include <windows.h>

#include <thread>

#include "platform/windows/spawn.h"

namespace ravo::test {
namespace {

HANDLE h(long long value) { return reinterpret_cast<HANDLE>(value); }
long long v(HANDLE handle) { return reinterpret_cast<long long>(handle); }

// The handle is set to -1 after closing, so a second call does nothing.
void close(long long& handle) {
    if (handle != -1) ::CloseHandle(h(handle));
    handle = -1;
}

// Whatever the pipe holds now, without blocking; false once it has ended.
bool drain(long long& pipe, std::string& into, bool& got) {
    if (pipe == -1) return false;
    DWORD ready = 0;
    // PeekNamedPipe fails once the writing end is gone. That failure is taken as the end of this
    // stream, and the handle is closed and set to -1.
    if (!::PeekNamedPipe(h(pipe), nullptr, 0, nullptr, &ready, nullptr)) {
        close(pipe);  // the child's end is closed
        return false;
    }
    while (ready > 0) {
        char buffer[4096];
        DWORD n = 0;
        // Reads at most what was reported ready, capped at the buffer size, so ReadFile never
        // waits on an empty pipe; for example, 5000 ready bytes are read as 4096 and then 904.
        if (!::ReadFile(h(pipe), buffer, ready < sizeof buffer ? ready : sizeof buffer, &n, nullptr) || n == 0) break;
        into.append(buffer, n);
        ready -= n;
        got = true;
    }
    // True while the pipe is open, whether or not anything was read; `got` tells the caller that
    // something was.
    return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>&) {
    HANDLE pipes[6] = {};
    // Each pair is filled as pipes[2i], the read end, and pipes[2i+1], the write end.
    for (int i = 0; i < 3; ++i)
        if (!::CreatePipe(&pipes[2 * i], &pipes[2 * i + 1], nullptr, 0)) return;
    // in: the child reads [0], we write [1]; out and err: the child writes.
    platform::windows::ChildStreams streams{pipes[0], pipes[3], pipes[5]};
    auto child = platform::windows::spawn_child(program, args, streams, platform::windows::ChildConsole::hidden);
    // The child's ends are closed here so that, once the child exits, the output pipes report
    // their end.
    for (int i : {0, 3, 5}) ::CloseHandle(pipes[i]);
    in_ = v(pipes[1]);
    out_ = v(pipes[2]);
    err_ = v(pipes[4]);
    // On failure the parent's pipe ends stay stored for the destructor, and process_ stays -1.
    if (!child) return;
    // The process handle is taken out of its owner, so from now on wait or the destructor closes
    // it.
    process_ = v(child->process.release());
    started_ = true;
}

ChildProcess::~ChildProcess() {
    close_stdin();
    close(out_);
    close(err_);
    // Terminates with exit code 1 and waits, so the process has ended before its handle is closed.
    if (process_ != -1) {
        ::TerminateProcess(h(process_), 1);
        ::WaitForSingleObject(h(process_), INFINITE);
        close(process_);
    }
}

void ChildProcess::write(std::string_view text) {
    while (!text.empty() && in_ != -1) {
        DWORD n = 0;
        // Repeats until everything is sent, and stops on a failed write or a write that took
        // nothing.
        if (!::WriteFile(h(in_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) break;
        text.remove_prefix(n);
    }
}

void ChildProcess::close_stdin() { close(in_); }

// Anonymous pipes cannot be waited on together: they are looked at every
// 10 ms until one holds something.
bool ChildProcess::read_some(std::string& out, std::string& err, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool got = false;
        // Both pipes are drained in each round, so neither fills up while the other is being read.
        const bool out_open = drain(out_, out, got);
        const bool err_open = drain(err_, err, got);
        if (got) return true;
        if (!out_open && !err_open) return false;
        // The deadline is checked only after looking, so a zero limit still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::wait() {
    if (process_ == -1) return -1;
    ::WaitForSingleObject(h(process_), INFINITE);
    DWORD code = 0;
    // The exit code counts only when GetExitCodeProcess succeeds. The handle is closed either way,
    // so a later wait or the destructor does nothing.
    const bool known = ::GetExitCodeProcess(h(process_), &code);
    close(process_);
    return known ? static_cast<int>(code) : -1;
}

}  // namespace ravo::test
