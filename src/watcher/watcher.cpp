#include "watcher/watcher.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "osu_stable/beatmap_cache.h"
#include "osu_stable/installation.h"
#include "state/activity_log.h"
#include "state/settings.h"
#include "state/snapshot.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/stop_signal.h"
#include "watcher/change_watcher.h"
#include "watcher/replay_files.h"

namespace ravo::watcher {
namespace {

namespace asio = boost::asio;
using state::WatcherStatus;

constexpr std::chrono::seconds scan_period{2};

std::atomic<int> live_scan_loops{0};

// Counts a scan loop from its start until its state is gone; moves with it.
class LoopToken {
public:
    LoopToken() { ++live_scan_loops; }
    LoopToken(LoopToken&& other) noexcept : live_(std::exchange(other.live_, false)) {}
    LoopToken& operator=(LoopToken&&) = delete;
    ~LoopToken() {
        if (live_) --live_scan_loops;
    }

private:
    bool live_ = true;
};

// What the scan loop owns for its whole life. The token comes first so that
// it is destroyed last, after the change watcher has been joined.
struct ScanLoopState {
    LoopToken token;
    state::AppHandle app;
    osu_stable::OsuStablePaths paths;
    ProcessedSet processed;
    osu_stable::BeatmapCache cache;
    std::shared_ptr<ChangeQueue> queue;
    StopSignal::Receiver stop;
    std::unique_ptr<ReplayChangeWatcher> watcher;
    StabilityWait wait;
};

// Wakes the scan loop's idle wait from any thread (the change watcher's, the
// stopping one) by cancelling its timer on the loop's strand. Once the loop
// has ended, waking does nothing, so a late stop never touches a runtime
// that is going away.
class LoopWaker {
public:
    LoopWaker(asio::any_io_executor strand, std::weak_ptr<asio::steady_timer> timer)
        : strand_(std::move(strand)), timer_(std::move(timer)) {}

    void wake() {
        std::lock_guard lock(mutex_);
        if (!strand_) return;
        asio::post(*strand_, [timer = timer_] {
            if (auto alive = timer.lock()) alive->cancel();
        });
    }
    void close() {
        std::lock_guard lock(mutex_);
        strand_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<asio::any_io_executor> strand_;
    std::weak_ptr<asio::steady_timer> timer_;
};

struct LoopExit {
    std::shared_ptr<LoopWaker> waker;
    std::shared_ptr<ChangeQueue> queue;
    ~LoopExit() {
        waker->close();
        queue->close();
    }
};

// Sets "error" only while the start it belongs to is still the one under way.
void mark_start_failed(const state::AppHandle& app) {
    const bool changed = app.state().with_runtime([](state::RuntimeData& r) {
        if (r.watcher_status != WatcherStatus::starting) return false;
        r.watcher_status = WatcherStatus::error;
        return true;
    });
    if (changed) state::emit_state(app);
}

asio::awaitable<void> run_replay_scan_loop(ScanLoopState loop) {
    auto strand = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(strand);
    auto waker = std::make_shared<LoopWaker>(strand, timer);
    const LoopExit exit{waker, loop.queue};
    auto wake = [waker] { waker->wake(); };
    loop.queue->set_notify(wake);
    loop.stop.on_stop(wake);

    // Ticks missed while a replay was processed are delivered one after
    // another once the loop waits again.
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        if (loop.stop.stopped()) co_return;
        if (std::chrono::steady_clock::now() >= next_tick) {
            next_tick += scan_period;
            auto listed = list_replay_files(loop.paths.replay_dir);
            if (!listed) {
                state::push_log(loop.app, fmt::format("Failed to scan replay directory: {}", listed.error().display()));
                // A loop that was stopped meanwhile leaves the status to the stop.
                if (!loop.stop.stopped()) set_watcher_status(loop.app, WatcherStatus::error);
                co_return;
            }
            for (auto& path : *listed)
                co_await process_replay_file(loop.app, loop.paths, loop.cache, loop.processed, std::move(path),
                                             loop.wait);
            continue;
        }
        if (auto path = loop.queue->try_pop()) {
            co_await process_replay_file(loop.app, loop.paths, loop.cache, loop.processed, std::move(*path), loop.wait);
            continue;
        }
        timer->expires_at(next_tick);
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

Result<void> start_now(const state::AppHandle& app, StabilityWait wait, const asio::any_io_executor& executor) {
    auto config = state::load_config(app.paths());
    if (!config) return std::unexpected(config.error());
    auto paths = osu_stable::detect_osu_stable_paths(config->auto_renderer.osu_stable_path_override);
    if (!paths) return std::unexpected(paths.error());
    auto existing = list_replay_files(paths->replay_dir);
    if (!existing) return std::unexpected(existing.error());
    ProcessedSet processed;
    for (const auto& path : *existing) processed.insert(lowercase_path_key(path));
    auto cache = osu_stable::load_beatmap_cache(app.paths().beatmap_cache_file);
    if (!cache) return std::unexpected(cache.error());
    auto queue = std::make_shared<ChangeQueue>();
    auto watcher = create_replay_watcher(paths->replay_dir, queue);
    if (!watcher) return std::unexpected(watcher.error());

    auto [sender, receiver] = StopSignal::make();
    std::optional<StopSignal::Sender> stop(std::move(sender));
    // A stop that came while this start was under way has reset the status;
    // it prevails, and nothing is started.
    const bool stored = app.state().with_runtime([&](state::RuntimeData& r) {
        if (r.watcher_status != WatcherStatus::starting) return false;
        std::swap(r.watcher_stop, stop);
        r.watcher_status = WatcherStatus::running;
        return true;
    });
    // The previous sender (or the unused new one) goes here, outside the
    // lock; dropping it stops the loop it belonged to.
    stop.reset();
    if (!stored) return {};

    const std::size_t ignored = processed.size();
    const std::string root = files::path_text(paths->root);
    ScanLoopState loop{
        .token = LoopToken(),
        .app = app,
        .paths = std::move(*paths),
        .processed = std::move(processed),
        .cache = std::move(*cache),
        .queue = std::move(queue),
        .stop = receiver,
        .watcher = std::move(*watcher),
        .wait = wait,
    };
    state::push_log(app, fmt::format("Auto renderer watcher started for osu!stable at {} (ignoring {} existing replays)",
                                     root, ignored));
    state::emit_state(app);

    auto on_end = [app, receiver](std::exception_ptr error) {
        if (!error) return;
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        state::push_log(app, fmt::format("Auto renderer watcher stopped unexpectedly: {}", what));
        if (!receiver.stopped()) set_watcher_status(app, WatcherStatus::error);
    };
    asio::co_spawn(asio::make_strand(executor), run_replay_scan_loop(std::move(loop)), std::move(on_end));
    return {};
}

}  // namespace

void set_watcher_status(const state::AppHandle& app, WatcherStatus status) {
    app.state().with_runtime([status](state::RuntimeData& r) { r.watcher_status = status; });
    state::emit_state(app);
}

asio::awaitable<Result<void>> start_replay_watcher(state::AppHandle app) {
    co_return co_await start_replay_watcher(std::move(app), StabilityWait{});
}

asio::awaitable<Result<void>> start_replay_watcher(state::AppHandle app, StabilityWait wait) {
    const bool begin = app.state().with_runtime([](state::RuntimeData& r) {
        if (r.watcher_status == WatcherStatus::starting || r.watcher_status == WatcherStatus::running) return false;
        r.watcher_status = WatcherStatus::starting;
        return true;
    });
    if (!begin) co_return Result<void>{};
    state::emit_state(app);

    asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (app.runtime()) executor = app.runtime()->context().get_executor();
    Result<void> started = start_now(app, wait, executor);
    if (!started) mark_start_failed(app);
    co_return started;
}

asio::awaitable<void> tray_start_watcher_task(state::AppHandle app) {
    (void)co_await start_replay_watcher(std::move(app));
}

void stop_replay_watcher(const state::AppHandle& app) {
    std::optional<StopSignal::Sender> stop = app.state().with_runtime([](state::RuntimeData& r) {
        std::optional<StopSignal::Sender> taken = std::move(r.watcher_stop);
        r.watcher_stop.reset();
        r.watcher_status = WatcherStatus::stopped;
        return taken;
    });
    if (stop) stop->fire();
    stop.reset();
    state::push_log(app, "Auto renderer watcher stopped");
    state::emit_state(app);
}

int running_scan_loops() { return live_scan_loops.load(); }

}  // namespace ravo::watcher
