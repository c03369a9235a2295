#pragma once

// Sending a matching replay to the service for rendering: by its online
// score (POST /client/score), or by uploading the replay with a ZIP of its
// local mapset (POST /client/local-replay) when the score cannot be used.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "osu_stable/beatmap.h"
#include "osu_stable/replay.h"
#include "state/managed_state.h"
#include "state/settings.h"
#include "support/http_client.h"
#include "support/result.h"

namespace ravo::watcher {

// Endpoint names used in error texts, whatever the configured API URL is.
inline constexpr std::string_view score_endpoint_label = "/api/v1/client/score";
inline constexpr std::string_view local_replay_endpoint_label = "/api/v1/client/local-replay";

struct AutoRenderSubmission {
    std::string api_url;
    state::ResolutionPreset resolution = state::ResolutionPreset::p720;
    std::string access_token;
    std::filesystem::path replay_path;
    std::string file_name;
    std::string title;         // the display title
    std::string summary_line;  // see replay_summary_line
    osu_stable::ReplaySummary summary;
    osu_stable::ReplayInfo replay;
    osu_stable::ResolvedBeatmap beatmap;
};

// On success the "started" event has been recorded. The temporary mapset
// archive of a local upload is deleted whatever the outcome.
boost::asio::awaitable<Result<void>> submit_auto_render(state::AppHandle app, AutoRenderSubmission submission);

// A 2xx answer records the "started" event and logs; any other status is a
// `process` error whose text names `label` and the service's message.
Result<void> handle_submit_response(const http::Response& response, std::string_view label, std::string_view title,
                                    std::string_view summary_line, const state::AppHandle& app);

// Whether a failure of the online request means the local upload is worth
// trying (the service cannot use the score, or the score endpoint is
// missing or refused with 404, 409 or 503).
bool should_fallback_to_local_upload(const AppError& error);

}  // namespace ravo::watcher
