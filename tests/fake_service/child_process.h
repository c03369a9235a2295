#pragma once

// A program of ours started by a test with its standard streams on pipes,
// the same on every OS; ended by its PID (killed) if the test leaves it
// running.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::test {

class ChildProcess {
public:
    // `environment` ("NAME=value" entries) is the child's whole environment
    // on POSIX; on Windows the child inherits this process's, and its
    // folders come from its arguments.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return started_; }
    void write(std::string_view text);
    void close_stdin();

    // Waits up to `limit` for output and appends it to `out` or `err`.
    // False once both streams have ended or when the time ran out.
    bool read_some(std::string& out, std::string& err, std::chrono::milliseconds limit);
    // Waits for the child to end; its exit code, or -1 when it did not exit.
    int wait();

private:
    bool started_ = false;
    long long process_ = -1;  // the PID, or on Windows the process handle
    long long in_ = -1, out_ = -1, err_ = -1;  // descriptors, or on Windows pipe handles
};

}  // namespace ravo::test
