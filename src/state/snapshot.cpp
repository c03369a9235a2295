/*
 * Builds the one JSON snapshot the UI gets: the settings, detection of the osu! stable folders,
 * whether an API token is stored, the history, and the runtime fields and log lines. Files and
 * settings are read first, outside the runtime lock, and each failure returns its error. The
 * runtime fields and logs are then copied in a single with_runtime call, so they come from one
 * moment. emit_state sends the result only after that call has returned.
 */
#include "state/snapshot.h"

#include <system_error>

#include "osu_stable/installation.h"
#include "state/activity_log.h"
#include "state/history.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "support/files.h"
#include "support/json.h"
#include "support/text.h"

namespace ravo::state {
namespace {

// A missing path becomes JSON null; a present one becomes its text through files::path_text.
json::Ordered path_or_null(const std::optional<std::filesystem::path>& path) {
    if (!path) return nullptr;
    return files::path_text(*path);
}

// symlink_status means a link named ravo.exe counts even if its target is gone; with the
// error_code, a failure to inspect reads as absent.
bool renderer_file_exists(const AppPaths& paths) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(paths.bin_dir / "ravo.exe", ec));
}

}  // namespace

Result<std::string> build_app_state(const AppHandle& app) {
    const AppPaths& paths = app.paths();
    auto config = load_config(paths);
    // Every caller that shows the user something comes through here, so the
    // settings' notices reach the activity log as soon as they can be seen.
    // The snapshots these lines emit find the queue empty.
    for (const std::string& line : take_settings_notices()) push_log(app, line);
    // The config error is checked only after the notices are written, so notices queued by a
    // failed load still reach the log.
    if (!config) return std::unexpected(config.error());
    auto dirs = osu_stable::osu_stable_dirs(config->auto_renderer.osu_stable_path_override);
    auto token = load_secret(paths, SecretKind::api_token);
    if (!token) return std::unexpected(token.error());
    bool authenticated = token->has_value();
    // Only whether a token exists goes into the snapshot; the secret itself is dropped here.
    token->reset();
    auto history = read_history(paths);
    if (!history) return std::unexpected(history.error());

    json::Ordered runtime = json::Ordered::object();
    json::Ordered logs = json::Ordered::array();
    app.state().with_runtime([&](RuntimeData& data) {
        runtime["isAuthenticated"] = authenticated;
        runtime["watcherStatus"] = std::string(status_text(data.watcher_status));
        runtime["osuStableDetected"] = dirs.detected;
        runtime["replayDirReady"] = dirs.replay_dir_ready;
        runtime["songsDirReady"] = dirs.songs_dir_ready;
        runtime["osuStableRoot"] = path_or_null(dirs.root);
        runtime["replayDir"] = path_or_null(dirs.replay_dir);
        runtime["songsDir"] = path_or_null(dirs.songs_dir);
        runtime["lastAutoRendererEvent"] = json::to_value(data.last_auto_renderer_event);
        // The override counts only if it is not blank after trimming, so "  " means no renderer.
        runtime["rendererInstalled"] =
            renderer_file_exists(paths) || !text::trim(config->renderer_override_path).empty();
        runtime["workerStatus"] = std::string(status_text(data.worker_status));
        runtime["activeJobId"] = json::to_value(data.active_job_id);
        runtime["benchmark"] = json::to_value(data.benchmark);
        runtime["lastBenchmark"] = json::to_value(data.last_benchmark);
        for (const auto& line : data.logs) logs.push_back(line);
    });

    json::Ordered state = json::Ordered::object();
    state["config"] = json::to_value(*config);
    state["runtime"] = std::move(runtime);
    state["history"] = json::to_value(*history);
    state["logs"] = std::move(logs);
    return json::dump_compact(state);
}

void emit_state(const AppHandle& app) {
    auto snapshot = build_app_state(app);
    // A failed build is dropped, so the UI keeps its last snapshot.
    if (!snapshot) return;
    app.emit("app:state", std::move(*snapshot));
}

}  // namespace ravo::state
