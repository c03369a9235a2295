#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "state/benchmark.h"
#include "support/events.h"
#include "support/result.h"
#include "support/stop_signal.h"

namespace ravo {
class Runtime;
}
namespace ravo::http {
class HttpClient;
}

namespace ravo::state {

// The eight per-user paths; fixed after start-up.
struct AppPaths {
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    std::filesystem::path bin_dir;
    std::filesystem::path logs_dir;
    std::filesystem::path config_file;
    std::filesystem::path history_file;
    std::filesystem::path beatmap_cache_file;
    std::filesystem::path secrets_dir;
};

// The paths below a roaming and a local application-data folder
// (".../Ravo/Ravo Desktop Client/config" and ".../data"). Creates nothing.
AppPaths app_paths_below(const std::filesystem::path& roaming, const std::filesystem::path& local);

// Resolves the known folders and creates config_dir, data_dir, bin_dir,
// logs_dir and secrets_dir in that order. No known folder: `config` error
// "could not resolve Ravo project directories"; a folder that cannot be
// created: `io` error (folders created before it stay).
Result<AppPaths> resolve_app_paths();
Result<void> create_app_dirs(const AppPaths& paths);
// The folders create_app_dirs makes, in the order it makes them; pointers
// into `paths`.
std::array<const std::filesystem::path*, 5> app_dirs(const AppPaths& paths);

enum class WatcherStatus : std::uint8_t { stopped, starting, running, error };
enum class WorkerConnectionStatus : std::uint8_t { disconnected, connecting, connected, error };
std::string_view status_text(WatcherStatus status);
std::string_view status_text(WorkerConnectionStatus status);

// The latest replay outcome shown to the user.
struct AutoRendererEvent {
    std::string replay_name;
    std::string title;
    std::string detail;
    std::string status;
};

// The live status. Only touched under ManagedState's runtime lock.
struct RuntimeData {
    std::optional<StopSignal::Sender> watcher_stop;
    std::optional<StopSignal::Sender> worker_stop;
    std::vector<std::string> logs;  // oldest first, at most 300
    std::optional<AutoRendererEvent> last_auto_renderer_event;
    std::optional<std::string> active_job_id;
    std::optional<BenchmarkProgress> benchmark;
    std::optional<BenchmarkResult> last_benchmark;
    WatcherStatus watcher_status = WatcherStatus::stopped;
    WorkerConnectionStatus worker_status = WorkerConnectionStatus::disconnected;
};

// The one application-state object: paths, the one HTTP client and the
// runtime status behind one non-re-entrant lock. Created once at start-up.
class ManagedState {
public:
    // Resolves and creates the folders, builds the HTTP client.
    static Result<std::shared_ptr<ManagedState>> create();
    // For tests and tools: folders already chosen (they are created here too).
    static Result<std::shared_ptr<ManagedState>> create_with(AppPaths paths);

    const AppPaths& paths() const { return paths_; }
    http::HttpClient& client() const { return *client_; }

    // Runs `fn(RuntimeData&)` under the runtime lock and returns its result.
    // An exception escaping `fn` poisons the lock; every later lock of a
    // poisoned status ends the process with "runtime state poisoned".
    // Never call emit_state, push_log or a setter from inside `fn`.
    template <class F>
    auto with_runtime(F&& fn) -> std::invoke_result_t<F, RuntimeData&> {
        std::unique_lock lock(runtime_mutex_);
        check_not_poisoned();
        try {
            return fn(runtime_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    ManagedState(AppPaths paths, std::shared_ptr<http::HttpClient> client);
    void check_not_poisoned() const;  // fatal when poisoned

    AppPaths paths_;
    std::shared_ptr<http::HttpClient> client_;
    std::mutex runtime_mutex_;
    bool poisoned_ = false;
    RuntimeData runtime_;
};

// What commands and tasks receive: the managed state, the event sink and
// the asynchronous runtime. Cheap to copy; safe to use from any thread.
class AppHandle {
public:
    AppHandle(std::shared_ptr<ManagedState> state, std::shared_ptr<EventSink> events,
              std::shared_ptr<Runtime> runtime = nullptr)
        : state_(std::move(state)), events_(std::move(events)), runtime_(std::move(runtime)) {}

    ManagedState& state() const { return *state_; }
    const AppPaths& paths() const { return state_->paths(); }
    void emit(std::string_view event, std::string payload_json) const { events_->emit(event, std::move(payload_json)); }
    // The runtime on which asynchronous commands and tasks run; null in
    // tests that need none.
    Runtime* runtime() const { return runtime_.get(); }
    const std::shared_ptr<ManagedState>& state_ptr() const { return state_; }

private:
    std::shared_ptr<ManagedState> state_;
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<Runtime> runtime_;
};

// The setters: each replaces one field under the lock, then emit_state.
void set_worker_status(const AppHandle& app, WorkerConnectionStatus status);
void set_last_auto_renderer_event(const AppHandle& app, std::optional<AutoRendererEvent> event);
void set_last_benchmark(const AppHandle& app, std::optional<BenchmarkResult> result);
void set_active_job_id(const AppHandle& app, std::optional<std::string> job_id);
void set_benchmark_progress(const AppHandle& app, std::optional<BenchmarkProgress> progress);
// Swaps the worker session's stop sender; emits nothing.
std::optional<StopSignal::Sender> replace_worker_stop(const AppHandle& app, std::optional<StopSignal::Sender> stop);

}  // namespace ravo::state

template <>
struct ravo::json::Record<ravo::state::AutoRendererEvent> {
    using T = ravo::state::AutoRendererEvent;
    static constexpr std::string_view name = "AutoRendererEvent";
    static constexpr auto fields =
        std::make_tuple(json::required("replayName", &T::replay_name), json::required("title", &T::title),
                        json::required("detail", &T::detail), json::required("status", &T::status));
};
