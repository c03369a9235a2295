/*
 * Runs an external renderer with stdout and stderr piped, turns each stream into UTF-8 lines for
 * callbacks, and answers the exit code or a cancellation. run_renderer spawns the process and
 * starts one detached read_lines coroutine per pipe. It then registers a stop callback that kills
 * the child and waits for the child to exit. A Killer shared by the stop callback and the waiting
 * frame, and guarded by its mutex, limits the kill to one attempt and blocks it once the exit has
 * been seen. When the run asks to wait for output, a two-slot channel receives one end report from
 * each reader, and run_renderer collects both reports before it answers.
 */
#include "worker/renderer_process.h"

#include <cstdio>
#include <memory>
#include <mutex>

// This is defined before the Boost.Process headers so that they use std::filesystem paths, the
// type of RendererRun::program.
#define BOOST_PROCESS_USE_STD_FS 1
#include <type_traits>

#include <boost/optional.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <fmt/format.h>

#include "support/text.h"
#include "worker/job_transfer.h"

#ifdef _WIN32
#include <boost/process/v2/windows/creation_flags.hpp>
#else
#include <signal.h>
#endif

namespace ravo::worker {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

// For example, -1 prints "exit code: 0xffffffff", while zero and positive codes print in decimal.
std::string exit_status_text(int code) {
    if (code >= 0) return fmt::format("exit code: {}", code);
    return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
}

bool LineSplitter::emit(std::string_view line) {
    // One trailing carriage return is dropped, so CRLF output gives the same lines as LF output.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) {
        broken_ = true;
        return false;
    }
    if (handler_) handler_(line);
    return true;
}

// Complete lines are passed on as soon as their line feed arrives, and the rest waits in pending_.
// For example, feeding "a\nb" emits "a" and keeps "b", and then feeding "c\n" emits "bc". Once the
// splitter is broken, every later call returns false without reading.
bool LineSplitter::feed(std::string_view bytes) {
    if (broken_) return false;
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (!emit(std::string_view(pending_).substr(start, nl - start))) return false;
    }
    // Only the consumed prefix is erased, so a chunk that ends in the middle of a line or a
    // character is completed by the next feed.
    pending_.erase(0, start);
    return true;
}

void LineSplitter::finish() {
    // An unterminated last line is passed on here; if it is not valid UTF-8, it is dropped without
    // any report.
    if (!broken_ && !pending_.empty()) emit(pending_);
    pending_.clear();
}

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> read_lines(std::shared_ptr<asio::readable_pipe> pipe, LineHandler handler,
                                 std::shared_ptr<Done> done) {
    LineSplitter splitter(std::move(handler));
    char buffer[8192];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // Data is handled before the error check, so bytes that arrive together with an error are
        // still split. Invalid UTF-8 breaks out without finish(), which discards the partial line.
        if (n > 0 && !splitter.feed(std::string_view(buffer, n))) break;
        if (ec) {
            splitter.finish();
            break;
        }
    }
    boost::system::error_code ignored;
    pipe->close(ignored);
    // Each reader sends exactly one report, however it stopped; the channel has room for both
    // reports.
    if (done) done->try_send(boost::system::error_code{});
}

// Kills the process at most once and never after its exit has been seen.
struct Killer {
    std::mutex mutex;
    bool exited = false;
    bool killed = false;
    // Recorded right after spawning; the POSIX kill path signals this pid.
    int pid = -1;
};

}  // namespace

asio::awaitable<Result<int>> run_renderer(RendererRun run, StopSignal::Receiver cancel) {
    auto executor = co_await asio::this_coro::executor;
    auto out = std::make_shared<asio::readable_pipe>(executor);
    auto err = std::make_shared<asio::readable_pipe>(executor);
    asio::writable_pipe out_w(executor);
    asio::writable_pipe err_w(executor);
    boost::system::error_code ec;
    asio::connect_pipe(*out, out_w, ec);
    if (!ec) asio::connect_pipe(*err, err_w, ec);
    if (ec) co_return fail(ErrorKind::process, fmt::format("failed to start renderer: {}", ec.message()));

    // Buffered output would otherwise be written twice, by us and the child.
    std::fflush(nullptr);
    std::shared_ptr<bp::process> process;
    try {
#ifdef _WIN32
        // No console window for the renderer.
        process = std::make_shared<bp::process>(executor, run.program, run.args,
                                                bp::process_stdio{{}, out_w, err_w},
                                                bp::windows::process_creation_flags<CREATE_NO_WINDOW>());
#else
        process = std::make_shared<bp::process>(executor, run.program, run.args, bp::process_stdio{{}, out_w, err_w});
#endif
    } catch (const boost::system::system_error& e) {
        co_return fail(ErrorKind::process, fmt::format("failed to start renderer: {}", e.code().message()));
    }
    // Closing our copies of the write ends lets the readers see end-of-stream once the child
    // exits; otherwise the pipes would stay open.
    out_w.close(ec);
    err_w.close(ec);

    // Capacity 2 gives one report per reader; the pointer is null when the caller does not wait
    // for output.
    auto done = run.wait_for_output ? std::make_shared<Done>(executor, 2) : nullptr;
    asio::co_spawn(executor, read_lines(out, std::move(run.on_stdout), done), asio::detached);
    asio::co_spawn(executor, read_lines(err, std::move(run.on_stderr), done), asio::detached);

    auto killer = std::make_shared<Killer>();
    killer->pid = static_cast<int>(process->id());
    // The stop callback holds only a weak reference, so it does not keep the process object alive;
    // on Windows it terminates the process only while that object still exists.
    std::weak_ptr<bp::process> weak_process = process;
    // Because exited is checked under the mutex, the kill cannot reach a pid after its process has
    // been reaped.
    cancel.on_stop([killer, weak_process] {
        std::lock_guard lock(killer->mutex);
        if (killer->exited || killer->killed) return;
        killer->killed = true;
#ifdef _WIN32
        if (auto p = weak_process.lock()) {
            boost::system::error_code ignored;
            p->terminate(ignored);
        }
#else
        (void)weak_process;
        ::kill(killer->pid, SIGKILL);
#endif
    });
    // However this frame ends (also when the job is abandoned), the pid is
    // never signalled after the process has been reaped.
    struct ExitMark {
        std::shared_ptr<Killer> killer;
        ~ExitMark() {
            std::lock_guard lock(killer->mutex);
            killer->exited = true;
        }
    } exit_mark{killer};

    boost::system::error_code wait_error;
    const int code = co_await process->async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    bool killed = false;
    {
        std::lock_guard lock(killer->mutex);
        // The process is marked as exited right after the wait, so a stop that fires from now on
        // does nothing.
        killer->exited = true;
        killed = killer->killed;
    }
    if (done) {
        // Both readers must report before the run answers, so every line handler call has finished
        // by the time the caller gets the result.
        for (int i = 0; i < 2; ++i) {
            boost::system::error_code ignored;
            co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    // Cancellation takes priority over the exit code: a kill, or a stop that fired after the exit,
    // answers render_cancelled even when the code was 0.
    if (killed || cancel.stopped()) co_return std::unexpected(render_cancelled());
    if (wait_error) co_return fail(ErrorKind::io, wait_error.message());
    co_return code;
}

}  // namespace ravo::worker
