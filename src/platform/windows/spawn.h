#pragma once

// Starting a Windows child process: CreateProcessW with the command line of
// our own quoting rules, exactly the given standard streams inherited, and
// optionally in a job object. Windows only; used by ChildProcess and by the
// system tools of the integration services.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/win32.h"
#include "support/result.h"

namespace ravo::platform::windows {

// The child's standard streams; a null handle leaves that stream unset. The
// caller keeps its handles: the child gets copies.
struct ChildStreams {
    void* in = nullptr;
    void* out = nullptr;
    void* err = nullptr;
};

enum class ChildConsole : unsigned char {
    hidden,        // CREATE_NO_WINDOW: no console window opens
    system_default,  // the default process-creation settings
};

struct SpawnedChild {
    UniqueHandle process;
    unsigned long id = 0;
};

// Starts `program` (a full path) with each argument passed as one, as the C
// runtime and CommandLineToArgvW read them back. No handle but the given
// streams reaches the child. With `job`, the child is assigned to it before
// it runs (it starts suspended), so that nothing it starts escapes the job.
// Failure: an `io` error with the system's text.
Result<SpawnedChild> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const ChildStreams& streams, ChildConsole console, void* job = nullptr);

// A child's outcome. Output is captured only when asked for.
struct ChildRun {
    unsigned long exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

enum class ChildWait : unsigned char {
    no,              // start it and release the process at once
    inherit_streams,  // wait; the child shares our standard streams
    capture_output,   // wait; stdout and stderr are read through pipes
};

// spawn_child with our standard input, then as `wait` says. Blocks until the
// child has exited and, when capturing, until both of its output streams
// have ended (a process it started may hold them longer).
Result<ChildRun> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildConsole console, ChildWait wait);

}  // namespace ravo::platform::windows
