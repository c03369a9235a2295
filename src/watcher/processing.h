#pragma once

// What happens to one replay the watcher hands over: the seen test, the wait
// until the file stops changing, reading, beatmap resolution, the filters,
// the sign-in check and the submission. Every outcome but "still being
// written" becomes the latest auto-renderer event and a history entry.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "osu_stable/beatmap.h"
#include "osu_stable/beatmap_cache.h"
#include "osu_stable/installation.h"
#include "state/managed_state.h"
#include "state/settings.h"

namespace ravo::watcher {

// The keys (lowercase_path_key) of the replays that count as seen.
using ProcessedSet = std::unordered_set<std::string>;

// The stability wait: at most `checks` metadata readings `interval` apart;
// two equal (size, last-write time) readings in a row mean the writer is done.
struct StabilityWait {
    std::chrono::milliseconds interval{450};
    int checks = 12;
};

// True when the beatmap passes every enabled rule of the auto-renderer
// settings (key counts, long-note rule, normal-note rule).
bool matches_auto_renderer_filters(const state::AutoRendererConfig& config, const osu_stable::ResolvedBeatmap& beatmap);

// The one way a replay outcome becomes the latest AutoRendererEvent and a
// history entry (kind, title, detail, status; no URL). A history that cannot
// be written is ignored. Never fails.
void record_auto_renderer_event(const state::AppHandle& app, std::string replay_name, std::string title,
                                std::string detail, std::string status, std::string history_kind);

// "{key_count}K | {long_note_count} LN | {normal_note_count} notes | Player {player}"
std::string replay_summary_line(const osu_stable::ResolvedBeatmap& beatmap, std::string_view player);

// The replay's file name when it is valid text, else "Replay".
std::string replay_file_name(const std::filesystem::path& path);

// Runs on the scan-loop task, which owns `cache` and `processed` and awaits
// this to the end (so the references outlive every suspension). Every error
// ends here as a log line and an event; none is returned.
boost::asio::awaitable<void> process_replay_file(state::AppHandle app, const osu_stable::OsuStablePaths& paths,
                                                 osu_stable::BeatmapCache& cache, ProcessedSet& processed,
                                                 std::filesystem::path path, StabilityWait wait = {});

}  // namespace ravo::watcher
