#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace ravo::platform {

// A descriptor (POSIX) or HANDLE (Windows), as Asio's native handles are.
#ifdef _WIN32
using NativeHandle = void*;
inline const NativeHandle no_handle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle no_handle = -1;
#endif

// A descriptor or handle owned by its holder; closed when it goes away.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(NativeHandle handle) : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    ~OwnedHandle() { close(); }

    bool valid() const;
    NativeHandle get() const { return handle_; }
    // Hands the handle over (to an Asio object); this then holds none.
    NativeHandle release() {
        NativeHandle handle = handle_;
        handle_ = no_handle;
        return handle;
    }
    void close();

private:
    NativeHandle handle_ = no_handle;
};

// A pipe for a child's output. Neither end is inherited by any child unless
// it is passed to `ChildProcess::start`; the read end suits Asio's
// readable_pipe (overlapped on Windows).
struct OutputPipe {
    OwnedHandle read;
    OwnedHandle write;
};
Result<OutputPipe> make_output_pipe();

// A child process that receives exactly three streams: our standard input,
// and the two given write ends as its standard output and error. No other
// descriptor or handle of this process reaches it. It runs in a group of
// its own (a process group on POSIX, a job object on Windows), so that
// whatever it starts can be ended with it.
//
// Thread-safe: `kill_tree` may race with `reap` from another thread; it never
// signals anything once the child has been reaped.
class ChildProcess {
public:
    // A program that cannot be started is an `io` error with the system's
    // text. The caller closes its copies of the write ends afterwards.
    static Result<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const OwnedHandle& out, const OwnedHandle& err);

    // Releases the handles; never kills. An exit not yet reaped is collected
    // in the background so that no zombie is left.
    virtual ~ChildProcess() = default;

    // A new handle of the caller's own that becomes readable (POSIX) or
    // signalled (Windows) once the child has exited. The exit does not reap
    // the child, so its group stays reserved until `reap`.
    virtual Result<OwnedHandle> exit_signal() const = 0;
    // Ends the child and everything in its group. Nothing after `reap`.
    virtual void kill_tree() = 0;
    // After `exit_signal` is ready: collects the exit code. A child ended by
    // a signal reads 128 + the signal's number.
    virtual Result<int> reap() = 0;
    virtual long id() const = 0;
};

}  // namespace ravo::platform
