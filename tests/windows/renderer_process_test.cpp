// The renderer's process on Windows: run_renderer on the runtime with the
// probe in the renderer's place, so that the exit is seen through Asio's
// object handle and both streams are read from overlapped named pipes.
#include "render/renderer_process.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/windows/win32.h"
#include "probe.h"
#include "support/runtime.h"
#include "support/stop_signal.h"

namespace ravo::render {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ends_within;
using test::Probe;
using test::report_values;

// The lines of both streams as run_renderer hands them over.
struct Lines {
    // Guards both vectors, since the handlers run on the runtime's threads while the test reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> out;
    std::vector<std::string> err;

    // The whole stdout so far, one line each, for the probe's report.
    std::string out_text() {
        std::lock_guard lock(mutex);
        std::string text;
        for (const auto& line : out) text += line + "\n";
        return text;
    }
    // Waits up to 20 s for any stdout line beginning with start; false if none came in that time.
    bool wait_for_out(std::string_view start) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] {
            for (const auto& line : out)
                if (line.starts_with(start)) return true;
            return false;
        });
    }
};

class RendererRunner {
public:
    // Wraps the program, its arguments and one line handler per stream in a RendererRun and spawns
    // run_renderer on the runtime; the future holds its exit code or error.
    std::future<Result<int>> start(const fs::path& program, std::vector<std::string> args,
                                   std::chrono::milliseconds drain_limit = output_drain_limit) {
        RendererRun run{program, std::move(args), on(lines.out), on(lines.err), drain_limit};
        // The receiver is moved into this run, so a runner starts only one run, and cancel() fires
        // the sender kept here.
        return boost::asio::co_spawn(runtime_.context(), run_renderer(std::move(run), std::move(cancel_.second)),
                                     boost::asio::use_future);
    }
    void cancel() { cancel_.first.fire(); }
    Lines lines;

private:
    // Each line goes into out or err under the mutex, then every waiter is woken to look again.
    LineHandler on(std::vector<std::string>& into) {
        return [this, &into](std::string_view line) {
            std::lock_guard lock(lines.mutex);
            into.emplace_back(line);
            lines.changed.notify_all();
        };
    }
    Runtime runtime_{2};
    std::pair<StopSignal::Sender, StopSignal::Receiver> cancel_ = StopSignal::make();
};

// Waits at most limit, so a run that never ends is reported as an error instead of hanging the
// test.
Result<int> answer(std::future<Result<int>>& future, std::chrono::seconds limit = 20s) {
    if (future.wait_for(limit) != std::future_status::ready)
        return fail(ErrorKind::process, "run_renderer did not answer in time");
    return future.get();
}

TEST(WindowsRendererProcess, LinesAndExitCodes) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::uint32_t code;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    // Per the expected values, "exit" gives the probe a code and the text to write to stdout and
    // then stderr, and "crash" makes it crash after a line on stderr.
    const std::vector<Case> cases = {
        {"lines of both streams, CR LF taken off, a last line without a line feed kept",
         {"exit", "0", "GPU: Fake\r\nRendering 50%\r\n", "warning\nlast words"}, 0, {"GPU: Fake", "Rendering 50%"},
         {"warning", "last words"}},
        {"a failure's code", {"exit", "1", "", "failed\n"}, 1, {}, {"failed"}},
        {"a crash's status", {"crash"}, 0xC0000005u, {}, {"about to crash"}},
    };
    Probe probe;
    for (const auto& c : cases) {
        RendererRunner runner;
        auto future = runner.start(probe.path(), c.args);
        auto code = answer(future);
        ASSERT_TRUE(code) << c.why << ": " << code.error().display();
        // Compared as unsigned, since 0xC0000005, the access violation status, does not fit in a
        // positive int.
        EXPECT_EQ(static_cast<std::uint32_t>(*code), c.code) << c.why;
        std::lock_guard lock(runner.lines.mutex);
        EXPECT_EQ(runner.lines.out, c.out) << c.why;
        EXPECT_EQ(runner.lines.err, c.err) << c.why;
    }
    // exit_status_text shows such a code in hexadecimal.
    EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005");

    RendererRunner runner;
    // The program does not exist, so starting it must fail with Windows error 2.
    auto future = runner.start(probe.dir() / L"kein Renderer.exe", {"--out", ""});
    auto missing = answer(future);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::process);
    EXPECT_TRUE(missing.error().message.starts_with("failed to start renderer: ")) << missing.error().message;
    EXPECT_TRUE(missing.error().message.ends_with("(os error 2)")) << missing.error().message;
}

TEST(WindowsRendererProcess, GetsOnlyTheThreeStandardStreams) {
    Probe probe;
    const fs::path marker = probe.dir() / L"marker.txt";
    test::StrayHandles stray(marker);
    ASSERT_TRUE(stray.made());
    RendererRunner runner;
    auto future = runner.start(probe.path(),
                               {"streams", "stay", platform::windows::narrow(marker.native()), stray.file_value()});
    // The "end " line marks the report as complete.
    ASSERT_TRUE(runner.lines.wait_for_out("end "));
    const std::string report = runner.lines.out_text();
    // The child's stdin must be of the same kind as this process's own stdin.
    EXPECT_EQ(report_values(report, "stdin"), std::vector<std::string>{test::kind_of(::GetStdHandle(STD_INPUT_HANDLE))});
    EXPECT_EQ(report_values(report, "stdout"), std::vector<std::string>{"pipe"});
    EXPECT_EQ(report_values(report, "stderr"), std::vector<std::string>{"pipe"});
    EXPECT_EQ(report_values(report, stray.file_value()), std::vector<std::string>{"absent"}) << report;
    // With our write end closed, the pipe still having a writer would mean a child inherited it.
    EXPECT_FALSE(stray.pipe_held_by_a_child());
    // The probe stays running, so only the cancel ends the run, and the outcome is an error.
    runner.cancel();
    EXPECT_FALSE(answer(future));
}

TEST(WindowsRendererProcess, CancelAndExitEndWhatTheRendererStarted) {
    Probe probe;
    {  // Cancelled while the renderer and its child hold both streams.
        RendererRunner runner;
        auto future = runner.start(probe.path(), {"grandchild", "stay"});
        // The probe reports its own child's process id on a "grandchild" line.
        ASSERT_TRUE(runner.lines.wait_for_out("grandchild "));
        // Opened before the cancel, so the handle can be waited on after the process has been
        // ended.
        auto grandchild = test::open_process(report_values(runner.lines.out_text(), "grandchild").at(0));
        ASSERT_TRUE(grandchild.valid());
        const auto fired = std::chrono::steady_clock::now();
        runner.cancel();
        auto outcome = answer(future);
        // A cancel that waited for the child to let go of the streams would take longer than this.
        EXPECT_LT(std::chrono::steady_clock::now() - fired, 3s) << "the cancel waited for the streams";
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().display(), "process error: Render cancelled");
        EXPECT_TRUE(ends_within(grandchild.get(), 10s)) << "the renderer's own child outlived the cancel";
    }
    {  // A renderer that exits 0 and leaves its child running, holding the
       // streams: they are closed after the drain limit, and the child ended.
        RendererRunner runner;
        // A drain limit of 500 ms, so streams left open by the lingering child are closed soon
        // after the probe exits.
        auto future = runner.start(probe.path(), {"grandchild", "linger"}, 500ms);
        ASSERT_TRUE(runner.lines.wait_for_out("grandchild "));
        auto grandchild = test::open_process(report_values(runner.lines.out_text(), "grandchild").at(0));
        ASSERT_TRUE(grandchild.valid());
        auto outcome = answer(future);
        ASSERT_TRUE(outcome) << outcome.error().display();
        // The probe's exit code 0 is the result, even though its streams were held open past its
        // exit.
        EXPECT_EQ(*outcome, 0);
        EXPECT_TRUE(ends_within(grandchild.get(), 10s)) << "the renderer's child outlived it";
    }
}

}  // namespace
}  // namespace ravo::render
