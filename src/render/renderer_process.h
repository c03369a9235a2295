#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"
#include "support/stop_signal.h"

namespace ravo::render {

// Called for every line of one output stream (line feed and a carriage
// return before it removed), on a runtime thread.
using LineHandler = std::function<void(std::string_view line)>;

// How long the output streams may stay open after the renderer's exit (a
// process it started may still hold them); then they are closed unread.
inline constexpr std::chrono::milliseconds output_drain_limit{5000};
// Longest line passed on; the rest of a longer line is dropped.
inline constexpr std::size_t max_line_bytes = 65536;

struct RendererRun {
    std::filesystem::path program;
    std::vector<std::string> args;  // passed one by one, never through a shell
    LineHandler on_stdout;
    LineHandler on_stderr;
    std::chrono::milliseconds drain_limit = output_drain_limit;
};

// Starts the program with both output streams piped (and no other
// descriptor of ours) in a process group of its own, and answers its exit
// code. `cancel` firing kills the whole group and answers "Render
// cancelled" once it has ended. Failure to start: "failed to start
// renderer: ...".
// When it answers, both output readers have ended (waiting at most
// `drain_limit` after the exit), so no handler runs afterwards, and
// whatever the renderer left running in its group has been ended.
boost::asio::awaitable<Result<int>> run_renderer(RendererRun run, StopSignal::Receiver cancel);

// "exit code: 1", or "exit code: 0xc0000005" for a code that is negative
// as a signed 32-bit number.
std::string exit_status_text(int code);

// Splits a stream into lines in time linear in its length, holding at most
// `max_line` bytes of the current line. After a line that is not UTF-8 it
// passes nothing more on (the caller keeps draining the stream).
class LineSplitter {
public:
    explicit LineSplitter(LineHandler handler, std::size_t max_line = max_line_bytes)
        : handler_(std::move(handler)), max_line_(max_line) {}
    void feed(std::string_view bytes);
    // The last line, when the stream ended without a line feed.
    void finish();
    bool broken() const { return broken_; }

private:
    void emit();
    LineHandler handler_;
    std::size_t max_line_;
    std::string pending_;
    bool cut_ = false;  // the current line went past max_line_
    bool broken_ = false;
};

}  // namespace ravo::render
