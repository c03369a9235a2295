#include "render/renderer_process.h"

#include <array>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/child_process.h"
#include "render/job_transfer.h"
#include "support/text.h"

#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace ravo::render {

namespace asio = boost::asio;

std::string exit_status_text(int code) {
    if (code >= 0) return fmt::format("exit code: {}", code);
    return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
}

namespace {

// The length of the longest prefix of `text` that does not end inside a
// UTF-8 sequence.
std::size_t whole_characters(std::string_view text) {
    std::size_t start = text.size();
    for (int back = 0; back < 4 && start > 0; ++back) {
        const auto c = static_cast<unsigned char>(text[start - 1]);
        if ((c & 0xC0) != 0x80) {
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return text.size() - (start - 1) >= length ? text.size() : start - 1;
        }
        --start;
    }
    return text.size();
}

}  // namespace

void LineSplitter::emit() {
    std::string_view line = pending_;
    if (cut_) line = line.substr(0, whole_characters(line));
    else if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) broken_ = true;
    else if (handler_) handler_(line);
    pending_.clear();
    cut_ = false;
}

void LineSplitter::feed(std::string_view bytes) {
    while (!bytes.empty() && !broken_) {
        const auto* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        const std::size_t part = nl ? static_cast<std::size_t>(nl - bytes.data()) : bytes.size();
        const std::size_t room = max_line_ - pending_.size();
        if (part > room) cut_ = true;
        pending_.append(bytes.data(), std::min(part, room));
        if (!nl) return;
        emit();
        bytes.remove_prefix(part + 1);
    }
}

void LineSplitter::finish() {
    if (!broken_ && (!pending_.empty() || cut_)) emit();
    pending_.clear();
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The renderer's two output readers. Everything here runs on one strand, so
// that closing the pipes never races with a read and the count of running
// readers needs no lock.
struct Readers {
    explicit Readers(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)), out(strand), err(strand), wake(strand) {}
    Strand strand;
    asio::readable_pipe out;
    asio::readable_pipe err;
    asio::steady_timer wake;  // cancelled when the last reader ends
    int running = 2;

    void ended() {
        if (--running == 0) wake.cancel();
    }
};

// Reads one stream to its end. Lines stop being parsed after one that is
// not UTF-8, but the stream is still drained, so the writer never blocks on
// a full pipe. A stream closed by us (operation_aborted) passes on no last
// partial line.
asio::awaitable<void> read_lines(std::shared_ptr<Readers> readers, asio::readable_pipe& pipe, LineHandler handler) {
    LineSplitter splitter(std::move(handler));
    std::array<char, 8192> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), use_tuple);
        if (n > 0) splitter.feed(std::string_view(buffer.data(), n));
        if (ec) {
            if (ec != asio::error::operation_aborted) splitter.finish();
            break;
        }
    }
    boost::system::error_code ignored;
    pipe.close(ignored);
    readers->ended();
}

void start_readers(const std::shared_ptr<Readers>& readers, LineHandler on_out, LineHandler on_err) {
    asio::co_spawn(readers->strand, read_lines(readers, readers->out, std::move(on_out)), asio::detached);
    asio::co_spawn(readers->strand, read_lines(readers, readers->err, std::move(on_err)), asio::detached);
}

// Waits for both readers, at most `limit`; then closes what is still open
// and waits until its reader has seen that. Runs on the readers' strand.
asio::awaitable<void> join_on_strand(std::shared_ptr<Readers> readers, std::chrono::milliseconds limit) {
    if (readers->running == 0) co_return;
    readers->wake.expires_after(limit);
    (void)co_await readers->wake.async_wait(use_tuple);
    if (readers->running == 0) co_return;
    boost::system::error_code ignored;
    readers->out.close(ignored);
    readers->err.close(ignored);
    readers->wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await readers->wake.async_wait(use_tuple);
}

#ifdef _WIN32
using ExitWaiter = asio::windows::object_handle;
asio::awaitable<boost::system::error_code> wait_signalled(ExitWaiter& waiter) {
    auto [ec] = co_await waiter.async_wait(use_tuple);
    co_return ec;
}
#else
using ExitWaiter = asio::posix::stream_descriptor;
asio::awaitable<boost::system::error_code> wait_signalled(ExitWaiter& waiter) {
    auto [ec] = co_await waiter.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    co_return ec;
}
#endif

AppError start_error(std::string_view message) {
    return AppError{ErrorKind::process, fmt::format("failed to start renderer: {}", message)};
}

}  // namespace

asio::awaitable<Result<int>> run_renderer(RendererRun run, StopSignal::Receiver cancel) {
    auto executor = co_await asio::this_coro::executor;
    auto out = platform::make_output_pipe();
    if (!out) co_return std::unexpected(start_error(out.error().message));
    auto err = platform::make_output_pipe();
    if (!err) co_return std::unexpected(start_error(err.error().message));

    auto started = platform::ChildProcess::start(run.program, run.args, out->write, err->write);
    if (!started) co_return std::unexpected(start_error(started.error().message));
    std::shared_ptr<platform::ChildProcess> child = std::move(*started);
    out->write.close();
    err->write.close();

    auto readers = std::make_shared<Readers>(executor);
    readers->out.assign(out->read.release());
    readers->err.assign(err->read.release());
    start_readers(readers, std::move(run.on_stdout), std::move(run.on_stderr));

    // The child lives until this frame ends; a cancel after that reaches nothing.
    std::weak_ptr<platform::ChildProcess> weak = child;
    cancel.on_stop([weak] {
        if (auto alive = weak.lock()) alive->kill_tree();
    });

    boost::system::error_code wait_error;
    auto signal = child->exit_signal();
    if (!signal) {
        wait_error = boost::system::error_code(EIO, boost::system::generic_category());
    } else {
        ExitWaiter waiter(executor, signal->release());
        wait_error = co_await wait_signalled(waiter);
    }
    co_await asio::co_spawn(readers->strand,
                            join_on_strand(readers, wait_error ? std::chrono::milliseconds(0) : run.drain_limit),
                            asio::use_awaitable);
    if (wait_error) {
        // The process is left running; only its output is no longer read.
        co_return fail(ErrorKind::io, signal ? wait_error.message() : signal.error().message);
    }
    // Whatever the renderer started and left behind ends with it.
    child->kill_tree();
    auto code = child->reap();
    if (cancel.stopped()) co_return std::unexpected(render_cancelled());
    if (!code) co_return std::unexpected(code.error());
    co_return *code;
}

}  // namespace ravo::render
