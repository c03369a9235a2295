/*
 * Submits one auto-render job to the service. submit_auto_render first posts the score as JSON to
 * the score endpoint when the replay carries a positive online score id. If that fails with an
 * error matching a known marker, or if there is no usable id, it builds a temporary mapset archive
 * and posts the replay and the archive as a multipart form to the local-replay endpoint, deleting
 * the archive afterwards. handle_submit_response turns either answer into a started event or into
 * a process error built from the service's message.
 */
#include "watcher/submission.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/service_access.h"
#include "osu_stable/mapset_archive.h"
#include "state/activity_log.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/json.h"
#include "support/text.h"
#include "watcher/processing.h"

namespace ravo::watcher {
namespace {

namespace asio = boost::asio;

// local_upload_reason appears only in the log line; it is never sent.
constexpr std::string_view local_upload_reason = "no usable online score replay";
constexpr std::string_view octet_stream = "application/octet-stream";

std::string resolution_text(state::ResolutionPreset preset) { return std::string(json::enum_text(preset)); }

// When the id is absent or not above zero, the score endpoint is skipped and the replay goes
// straight to the local upload.
bool has_usable_score(const osu_stable::ReplayInfo& replay) {
    return replay.online_score_id && *replay.online_score_id > 0;
}

std::string score_body(const AutoRenderSubmission& s) {
    json::Value body = json::Value::object();
    body["accuracy"] = s.summary.accuracy;
    body["beatmapId"] = s.summary.beatmap_id;
    body["beatmapMd5"] = s.summary.beatmap_md5;
    body["beatmapSetId"] = s.summary.beatmap_set_id;
    body["combo"] = s.summary.combo;
    body["keyCount"] = static_cast<unsigned>(s.beatmap.key_count);
    body["longNoteCount"] = s.beatmap.long_note_count;
    body["mods"] = s.summary.mods;
    body["normalNoteCount"] = s.beatmap.normal_note_count;
    // Dereferenced without a check: score_body is only reached after has_usable_score has
    // confirmed the id.
    body["onlineScoreId"] = *s.replay.online_score_id;
    body["replayOriginalName"] = s.file_name;
    // Resolution is sent as the enum's JSON text, the same form the local upload's field uses.
    body["resolution"] = resolution_text(s.resolution);
    body["score"] = s.summary.score;
    return json::dump_compact(body);
}

// The job id of a 2xx answer: a top-level "jobId" when the body has one
// (a non-string there hides the inner one), else "/data/jobId"; only a
// non-empty string counts.
std::optional<std::string> job_id_of(const json::Value& body) {
    const json::Value* found = nullptr;
    if (body.is_object() && body.contains("jobId")) {
        found = &body["jobId"];
    } else if (body.is_object() && body.contains("data") && body["data"].is_object() && body["data"].contains("jobId")) {
        found = &body["data"]["jobId"];
    }
    // Example: {"data":{"jobId":"42"}} yields "42", while {"jobId":""} yields nothing, and the
    // detail then says the upload was accepted.
    if (found == nullptr || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> service_message(std::string_view text) {
    auto parsed = json::parse_any(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& body = *parsed;
    // A nested error.message string wins over a top-level message; text that is not JSON, or not
    // an object, gives nothing.
    if (body.contains("error") && body["error"].is_object() && body["error"].contains("message") &&
        body["error"]["message"].is_string())
        return body["error"]["message"].get<std::string>();
    if (body.contains("message") && body["message"].is_string()) return body["message"].get<std::string>();
    return std::nullopt;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The upload part's file is opened when the request is sent; it is checked
// here first so a replay or archive that went away is an `io` error of its own.
Result<void> check_readable_file(const std::filesystem::path& path) {
    // Only the metadata read matters here: success means the path exists and can be queried, not
    // that it can be opened.
    auto status = files::file_status(path);
    if (!status) return std::unexpected(status.error());
    return {};
}

void remove_archive(const state::AppHandle& app, const std::filesystem::path& archive) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing; the failure is only logged,
    // never returned.
    std::filesystem::remove(archive, ec);
    if (ec)
        state::push_log(app, fmt::format("Failed to remove temporary local mapset archive {}: {}",
                                         files::path_text(archive), io_error_text(ec)));
}

asio::awaitable<Result<void>> submit_local_upload(state::AppHandle app, const AutoRenderSubmission& s) {
    auto archive = osu_stable::build_local_mapset_archive(app.paths().data_dir, s.beatmap);
    if (!archive) co_return std::unexpected(archive.error());
    state::push_log(app, fmt::format("Auto render using local replay and mapset from Songs for {} ({})", s.title,
                                     local_upload_reason));

    const std::array<std::filesystem::path, 2> upload_files{s.replay_path, *archive};
    for (const auto& file : upload_files) {
        // The archive already exists at this point, so it is removed on this early return too.
        if (auto readable = check_readable_file(file); !readable) {
            remove_archive(app, *archive);
            co_return readable;
        }
    }

    http::FormBody form;
    form.parts.push_back(http::FormPart::file_part("replay", s.replay_path,
                                                   text::utf8_lossy(files::path_text(s.replay_path.filename())),
                                                   std::string(octet_stream)));
    form.parts.push_back(http::FormPart::file_part("mapset", *archive,
                                                   osu_stable::sanitize_upload_name(s.title) + ".osz",
                                                   std::string(octet_stream)));
    form.parts.push_back(http::FormPart::text("beatmapMd5", s.summary.beatmap_md5));
    form.parts.push_back(http::FormPart::text("replayOriginalName", s.file_name));
    form.parts.push_back(http::FormPart::text("resolution", resolution_text(s.resolution)));
    // Ids of zero or less are left out of the form rather than sent.
    if (s.summary.beatmap_id > 0) form.parts.push_back(http::FormPart::text("beatmapId", std::to_string(s.summary.beatmap_id)));
    if (s.summary.beatmap_set_id > 0)
        form.parts.push_back(http::FormPart::text("beatmapSetId", std::to_string(s.summary.beatmap_set_id)));

    http::Request request = http::Request::make("POST", auth::trim_base_url(s.api_url) + "/client/local-replay");
    request.bearer(s.access_token);
    request.body = std::move(form);
    auto answer = co_await app.state().client().send(std::move(request));
    // The archive is removed as soon as the send completes, whether or not an answer came, because
    // the form no longer needs the file.
    remove_archive(app, *archive);
    if (!answer) co_return std::unexpected(answer.error());
    co_return handle_submit_response(*answer, local_replay_endpoint_label, s.title, s.summary_line, app);
}

}  // namespace

Result<void> handle_submit_response(const http::Response& response, std::string_view label, std::string_view title,
                                    std::string_view summary_line, const state::AppHandle& app) {
    // Only the status decides success; the body is read afterwards just for the job id, and a body
    // that is not JSON still counts as started.
    if (response.is_success()) {
        auto parsed = json::parse_any(response.body);
        const json::Value body = parsed ? *parsed : json::Value();
        auto job_id = job_id_of(body);
        std::string detail = job_id ? fmt::format("{} | Render job {}.", summary_line, *job_id)
                                    : fmt::format("{} | Upload accepted.", summary_line);
        record_auto_renderer_event(app, std::string(title), std::string(title), std::move(detail), "started", "render");
        state::push_log(app, fmt::format("Auto render started for {}", title));
        return {};
    }

    const std::string text = text::utf8_lossy(response.body);
    const std::string status = http::status_text(response.status);
    // Failure texts are tried in order: the service's JSON message, a dedicated text for 404, the
    // trimmed body, then the status alone. Example: a 500 with the body "busy" gives "auto-render
    // submit failed (<label> <status>): busy".
    if (auto message = service_message(text))
        return fail(ErrorKind::process, fmt::format("auto-render submit failed ({} {}): {}", label, status, *message));
    if (response.status == 404)
        return fail(ErrorKind::process,
                    fmt::format("auto-render submit endpoint is unavailable on the current backend ({} returned 404)",
                                label));
    const std::string_view trimmed = text::trim(text);
    if (!trimmed.empty())
        return fail(ErrorKind::process, fmt::format("auto-render submit failed ({} {}): {}", label, status, trimmed));
    return fail(ErrorKind::process, fmt::format("auto-render submit failed ({} {})", label, status));
}

bool should_fallback_to_local_upload(const AppError& error) {
    if (error.kind != ErrorKind::process) return false;
    static constexpr std::array<std::string_view, 7> markers = {
        "no se pudo resolver ese score",       "no tiene replay descargable",
        "no se pudo descargar el replay oficial", "/api/v1/client/score 404",
        "/api/v1/client/score 409",            "/api/v1/client/score 503",
        "/api/v1/client/score returned 404",
    };
    std::string message = error.message;
    // The message is ASCII-lowered so the markers match whatever case the service used; the
    // markers themselves must be written in lower case.
    std::transform(message.begin(), message.end(), message.begin(), ascii_lower);
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view marker) { return message.find(marker) != std::string::npos; });
}

asio::awaitable<Result<void>> submit_auto_render(state::AppHandle app, AutoRenderSubmission submission) {
    // A transport failure carries a non-process kind, so it never falls back; any other error that
    // no marker matches is also returned as is.
    if (has_usable_score(submission.replay)) {
        http::Request request = http::Request::json("POST", auth::trim_base_url(submission.api_url) + "/client/score",
                                                    score_body(submission));
        request.bearer(submission.access_token);
        auto answer = co_await app.state().client().send(std::move(request));
        Result<void> online = answer ? handle_submit_response(*answer, score_endpoint_label, submission.title,
                                                              submission.summary_line, app)
                                     : Result<void>(std::unexpected(answer.error()));
        if (online) co_return online;
        if (!should_fallback_to_local_upload(online.error())) co_return online;
        state::push_log(app, fmt::format("Online auto-render submit failed for {}: {}. Falling back to local replay "
                                         "and Songs mapset upload.",
                                         submission.title, online.error().display()));
    }
    // Reached both when there is no usable score and after a matched online failure, which has
    // already been logged.
    co_return co_await submit_local_upload(app, submission);
}

}  // namespace ravo::watcher
