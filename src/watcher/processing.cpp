/*
 * Carries one replay from discovery to submission for the scan loop. process_replay_file checks
 * the seen-set; process_steps then waits for the file to settle, loads the config, reads the
 * replay, resolves its beatmap by MD5 through the shared cache, and applies the filters and the
 * sign-in check before handing an AutoRenderSubmission to submit_auto_render. Benign outcomes are
 * recorded as events and return success. Errors come back as Result values and become a failure
 * event, except the unsettled case, which stays unseen.
 */
#include "watcher/processing.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth/service_access.h"
#include "osu_stable/replay.h"
#include "osu_stable/resolve.h"
#include "state/activity_log.h"
#include "state/history.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/text.h"
#include "watcher/replay_files.h"
#include "watcher/submission.h"

namespace ravo::watcher {
namespace {

namespace asio = boost::asio;

// Substrings matched against error text: the first against the replay reader's error display, the
// second against the stability wait's own timeout message, so changing either message changes the
// routing.
constexpr std::string_view not_mania_marker = "osu!mania replays";
constexpr std::string_view unsettled_marker = "stable on-disk state";

// A disabled rule always passes; an operator outside gte and eq falls out of the switch and fails.
// Example: gte 100 passes a count of 150, while eq 100 does not.
bool passes(const state::CountRule& rule, std::uint32_t count) {
    if (!rule.enabled) return true;
    switch (rule.op) {
        case state::CountOp::gte: return count >= rule.value;
        case state::CountOp::eq: return count == rule.value;
    }
    return false;
}

// Sequential metadata readings, a sleep apart that lets the runtime thread
// serve other tasks. The size bound is checked before anything is read.
asio::awaitable<Result<void>> wait_until_stable(const std::filesystem::path& path, StabilityWait wait) {
    std::optional<files::FileStatus> remembered;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // With the default 12 checks 450 ms apart, two equal readings can end the wait after a single
    // sleep; a checks value of zero or less fails at once without reading.
    for (int check = 0; check < wait.checks; ++check) {
        auto current = files::file_status(path);
        if (!current) co_return std::unexpected(current.error());
        if (current->size > osu_stable::max_replay_bytes)
            co_return fail(ErrorKind::process, "replay exceeds 8 MiB safety limit");
        if (remembered && *remembered == *current) co_return Result<void>{};
        remembered = *current;
        timer.expires_after(wait.interval);
        // as_tuple keeps a failed or cancelled timer wait from throwing; its error is ignored and
        // the next reading happens anyway.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return fail(ErrorKind::process, "replay file never reached a stable on-disk state");
}

// Steps from the stability wait to the submission. Success means the replay
// is done with (submitted, ignored, skipped or waiting) and counts as seen.
asio::awaitable<Result<void>> process_steps(state::AppHandle app, const osu_stable::OsuStablePaths& paths,
                                            osu_stable::BeatmapCache& cache, std::filesystem::path path,
                                            StabilityWait wait) {
    if (auto settled = co_await wait_until_stable(path, wait); !settled) co_return settled;
    const std::string name = replay_file_name(path);

    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());

    auto replay = osu_stable::read_replay_file(path);
    // Only a reader error whose display names osu!mania replays counts as an ignorable replay;
    // every other read error propagates.
    if (!replay) {
        if (replay.error().display().find(not_mania_marker) == std::string::npos)
            co_return std::unexpected(replay.error());
        record_auto_renderer_event(app, name, name, "Ignored because the replay is not osu!mania.", "ignored",
                                   "auto-replay");
        co_return Result<void>{};
    }

    auto found = osu_stable::resolve_beatmap_by_md5(paths, cache, replay->beatmap_md5);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) {
        record_auto_renderer_event(app, name, name, "Beatmap not found in local Songs folder; replay skipped.",
                                   "skipped", "auto-replay");
        co_return Result<void>{};
    }
    const osu_stable::ResolvedBeatmap& beatmap = **found;
    // The cache is saved right after a successful lookup, so entries it added persist even when a
    // later step ignores the replay or fails.
    if (auto saved = osu_stable::save_beatmap_cache(app.paths().beatmap_cache_file, cache); !saved)
        co_return saved;

    std::string title = osu_stable::replay_display_title(path, beatmap);
    std::string summary_line = replay_summary_line(beatmap, replay->player_name);
    if (!matches_auto_renderer_filters(config->auto_renderer, beatmap)) {
        record_auto_renderer_event(app, name, title, summary_line + " | Ignored by current auto-render filters.",
                                   "ignored", "auto-replay");
        co_return Result<void>{};
    }

    auto token = co_await auth::valid_access_token(app);
    if (!token) co_return std::unexpected(token.error());
    // A missing token is not an error: it is recorded as waiting and counts as seen, so signing in
    // later does not retry this replay.
    if (!*token) {
        record_auto_renderer_event(app, name, title,
                                   summary_line + " | Replay matched filters but Ravo is not logged in.", "waiting",
                                   "auto-replay");
        co_return Result<void>{};
    }

    AutoRenderSubmission submission{
        .api_url = config->api_url,
        .resolution = config->resolution,
        .access_token = std::move(**token),
        .replay_path = path,
        .file_name = name,
        .title = std::move(title),
        .summary_line = std::move(summary_line),
        .summary = osu_stable::summarize_replay(*replay, beatmap),
        .replay = *replay,
        .beatmap = beatmap,
    };
    co_return co_await submit_auto_render(app, std::move(submission));
}

}  // namespace

bool matches_auto_renderer_filters(const state::AutoRendererConfig& config, const osu_stable::ResolvedBeatmap& beatmap) {
    // An empty key-count list accepts every key count; otherwise the beatmap's count must be
    // listed. Example: a list of {4, 7} accepts a 7K map and rejects a 6K one.
    if (!config.key_counts.empty() &&
        std::find(config.key_counts.begin(), config.key_counts.end(), beatmap.key_count) == config.key_counts.end())
        return false;
    return passes(config.long_note_rule, beatmap.long_note_count) &&
           passes(config.normal_note_rule, beatmap.normal_note_count);
}

void record_auto_renderer_event(const state::AppHandle& app, std::string replay_name, std::string title,
                                std::string detail, std::string status, std::string history_kind) {
    // title and detail are copied into the event before being moved into the history entry, so
    // both get the same text; the push result is discarded.
    state::AutoRendererEvent event{std::move(replay_name), title, detail, status};
    (void)state::push_history(app, state::new_history_entry(std::move(history_kind), std::move(title),
                                                            std::move(detail), std::move(status), std::nullopt));
    state::set_last_auto_renderer_event(app, std::move(event));
}

std::string replay_summary_line(const osu_stable::ResolvedBeatmap& beatmap, std::string_view player) {
    return fmt::format("{}K | {} LN | {} notes | Player {}", static_cast<unsigned>(beatmap.key_count),
                       beatmap.long_note_count, beatmap.normal_note_count, player);
}

std::string replay_file_name(const std::filesystem::path& path) {
    auto name = osu_stable::file_name_text(path);
    // A name that cannot be read as text, or an empty one, falls back to the fixed label.
    if (!name || name->empty()) return "Replay";
    return *name;
}

asio::awaitable<void> process_replay_file(state::AppHandle app, const osu_stable::OsuStablePaths& paths,
                                          osu_stable::BeatmapCache& cache, ProcessedSet& processed,
                                          std::filesystem::path path, StabilityWait wait) {
    if (!is_replay_file(path)) co_return;
    // The key is case-folded, so the same file reported with different letter case is processed
    // once.
    std::string key = lowercase_path_key(path);
    if (processed.contains(key)) co_return;

    Result<void> outcome = co_await process_steps(app, paths, cache, path, wait);
    if (outcome) {
        processed.insert(std::move(key));
        co_return;
    }
    const AppError& error = outcome.error();
    // Only the stability timeout stays unseen for a later pass to retry; the size-limit failure is
    // also a process error, but it lacks the marker and is final.
    if (error.kind == ErrorKind::process && error.message.find(unsettled_marker) != std::string::npos) {
        state::push_log(app, fmt::format("Replay {} is still being written; will retry on the next watcher pass",
                                         files::path_text(path)));
        co_return;
    }
    // Every other error marks the replay seen before it is reported, so a failing replay is
    // reported once, not on every pass.
    processed.insert(std::move(key));
    const std::string name = replay_file_name(path);
    record_auto_renderer_event(app, name, name, error.display(), "failed", "auto-render");
    state::push_log(app, fmt::format("Replay processing failed for {}: {}", files::path_text(path), error.display()));
}

}  // namespace ravo::watcher
