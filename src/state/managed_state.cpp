/*
 * Works out where the application's files live, creates those folders, builds the shared
 * ManagedState with its HTTP client, and offers setters for the runtime status. Configuration and
 * secrets go below the roaming folder; data, binaries and logs go below the local one. Each setter
 * changes RuntimeData inside with_runtime and calls emit_state only after that call has returned,
 * so the snapshot is sent outside the runtime lock.
 */
#include "state/managed_state.h"

#include <cstdio>
#include <cstdlib>

#include "platform/known_folders.h"
#include "platform/private_dir.h"
#include "state/snapshot.h"
#include "support/files.h"
#include "support/http_client.h"

namespace ravo::state {

std::string_view status_text(WatcherStatus status) {
    switch (status) {
    case WatcherStatus::stopped: return "stopped";
    case WatcherStatus::starting: return "starting";
    case WatcherStatus::running: return "running";
    case WatcherStatus::error: return "error";
    }
    // Reached only by a value outside the listed enumerators, such as a cast integer; it reads as
    // "stopped".
    return "stopped";
}

std::string_view status_text(WorkerConnectionStatus status) {
    switch (status) {
    case WorkerConnectionStatus::disconnected: return "disconnected";
    case WorkerConnectionStatus::connecting: return "connecting";
    case WorkerConnectionStatus::connected: return "connected";
    case WorkerConnectionStatus::error: return "error";
    }
    return "disconnected";
}

// Example: with local set to "L", the history file is L/Ravo/Ravo Desktop
// Client/data/history.json, and the secrets folder is the config folder plus "secrets".
AppPaths app_paths_below(const std::filesystem::path& roaming, const std::filesystem::path& local) {
    AppPaths p;
    p.config_dir = roaming / "Ravo" / "Ravo Desktop Client" / "config";
    p.data_dir = local / "Ravo" / "Ravo Desktop Client" / "data";
    p.bin_dir = p.data_dir / "bin";
    p.logs_dir = p.data_dir / "logs";
    p.config_file = p.config_dir / "config.json";
    p.history_file = p.data_dir / "history.json";
    p.beatmap_cache_file = p.data_dir / "beatmap-cache.json";
    p.secrets_dir = p.config_dir / "secrets";
    return p;
}

// Parents come before their children, so config_dir exists before secrets_dir and data_dir exists
// before bin_dir and logs_dir.
std::array<const std::filesystem::path*, 5> app_dirs(const AppPaths& paths) {
    return {&paths.config_dir, &paths.data_dir, &paths.bin_dir, &paths.logs_dir, &paths.secrets_dir};
}

Result<void> create_app_dirs(const AppPaths& paths) {
    for (const auto* dir : app_dirs(paths)) {
        // The secrets folder holds the protection key too: owner-only from the start.
        auto made = dir == &paths.secrets_dir ? platform::create_private_dir(*dir) : files::create_dirs(*dir);
        // Stops at the first failure; folders already made stay in place.
        if (!made) return made;
    }
    return {};
}

Result<AppPaths> resolve_app_paths() {
    auto roaming = platform::roaming_app_data();
    auto local = platform::local_app_data();
    // Either folder missing fails the whole lookup as a config error.
    if (!roaming || !local) return fail(ErrorKind::config, "could not resolve Ravo project directories");
    AppPaths paths = app_paths_below(*roaming, *local);
    if (auto r = create_app_dirs(paths); !r) return std::unexpected(r.error());
    return paths;
}

ManagedState::ManagedState(AppPaths paths, std::shared_ptr<http::HttpClient> client)
    : paths_(std::move(paths)), client_(std::move(client)) {}

Result<std::shared_ptr<ManagedState>> ManagedState::create() {
    auto paths = resolve_app_paths();
    if (!paths) return std::unexpected(paths.error());
    return create_with(std::move(*paths));
}

Result<std::shared_ptr<ManagedState>> ManagedState::create_with(AppPaths paths) {
    // Repeated here so that paths passed straight to create_with also get their folders, with the
    // secrets folder owner-only.
    if (auto r = create_app_dirs(paths); !r) return std::unexpected(r.error());
    http::HttpOptions options;
    options.user_agent = "RavoDesktopClient/0.1.0";
    auto client = http::HttpClient::create(std::move(options));
    if (!client) return std::unexpected(client.error());
    return std::shared_ptr<ManagedState>(new ManagedState(std::move(paths), std::move(*client)));
}

// std::_Exit ends the process with code 101 at once, without running destructors or atexit
// handlers.
void ManagedState::check_not_poisoned() const {
    if (poisoned_) {
        std::fputs("runtime state poisoned\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
}

namespace {

template <class F>
void set_and_emit(const AppHandle& app, F&& change) {
    app.state().with_runtime(std::forward<F>(change));
    emit_state(app);
}

}  // namespace

void set_worker_status(const AppHandle& app, WorkerConnectionStatus status) {
    set_and_emit(app, [&](RuntimeData& r) { r.worker_status = status; });
}

void set_last_auto_renderer_event(const AppHandle& app, std::optional<AutoRendererEvent> event) {
    set_and_emit(app, [&](RuntimeData& r) { r.last_auto_renderer_event = std::move(event); });
}

void set_last_benchmark(const AppHandle& app, std::optional<BenchmarkResult> result) {
    set_and_emit(app, [&](RuntimeData& r) { r.last_benchmark = std::move(result); });
}

void set_active_job_id(const AppHandle& app, std::optional<std::string> job_id) {
    set_and_emit(app, [&](RuntimeData& r) { r.active_job_id = std::move(job_id); });
}

void set_benchmark_progress(const AppHandle& app, std::optional<BenchmarkProgress> progress) {
    set_and_emit(app, [&](RuntimeData& r) { r.benchmark = std::move(progress); });
}

// Swaps under the lock and returns the old sender. Holding A and passing B leaves B stored and
// returns A; passing nullopt clears the slot. Unlike the setters, this emits no state.
std::optional<StopSignal::Sender> replace_worker_stop(const AppHandle& app, std::optional<StopSignal::Sender> stop) {
    return app.state().with_runtime([&](RuntimeData& r) {
        std::swap(r.worker_stop, stop);
        return std::move(stop);
    });
}

}  // namespace ravo::state
