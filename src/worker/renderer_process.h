#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"
#include "support/stop_signal.h"

namespace ravo::worker {

// Called for every line of one output stream (line feed and a carriage
// return before it removed), on a runtime thread.
using LineHandler = std::function<void(std::string_view line)>;

struct RendererRun {
    std::filesystem::path program;
    std::vector<std::string> args;  // passed one by one, never through a shell
    LineHandler on_stdout;
    LineHandler on_stderr;
    // Wait for both output streams to end before answering (the benchmark
    // needs every line); otherwise the readers go on by themselves.
    bool wait_for_output = false;
};

// Starts the program with both output streams piped and answers its exit
// code. `cancel` firing kills it and answers "Render cancelled" once it
// has ended. Failure to start: "failed to start renderer: ...".
boost::asio::awaitable<Result<int>> run_renderer(RendererRun run, StopSignal::Receiver cancel);

// "exit code: 1", or "exit code: 0xc0000005" for a code that is negative
// as a signed 32-bit number.
std::string exit_status_text(int code);

// Splits a stream into lines; a line that is not UTF-8 stops the reading.
class LineSplitter {
public:
    explicit LineSplitter(LineHandler handler) : handler_(std::move(handler)) {}
    // False once a line was not UTF-8.
    bool feed(std::string_view bytes);
    void finish();

private:
    bool emit(std::string_view line);
    LineHandler handler_;
    std::string pending_;
    bool broken_ = false;
};

}  // namespace ravo::worker
