/*
 * Runs the renderer benchmark: signs in, checks for public renderer slots, fetches the service's
 * benchmark config, measures download and upload speed, downloads a replay and a mapset into the
 * user temp dir, renders them with the renderer binary and stores the result. perform_benchmark
 * drives these steps in a fixed order and publishes a climbing progress percentage (5, 20, 23, 29,
 * 35, then 100) through app state. HTTP callbacks run on the client's thread, so the meters and
 * sinks they fill are shared_ptr-owned, mutex-guarded objects that the coroutine reads once the
 * transfer ends. Downloaded and rendered files are removed on failure and after the render.
 */
#include "benchmark/benchmark_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth/api_response.h"
#include "auth/service_access.h"
#include "binary_manager/renderer_binary.h"
#include "platform/temp_dir.h"
#include "render/job_transfer.h"
#include "render/renderer_args.h"
#include "render/renderer_process.h"
#include "state/activity_log.h"
#include "state/history.h"
#include "state/settings.h"
#include "support/file_access.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/uuid.h"
#include "worker/renderer_status.h"

namespace ravo::benchmark {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 128 MiB (2^27 bytes), the target of the download source added when the config lists none.
constexpr std::uint64_t default_source_bytes = 134217728;
// Logged both when the config gives no upload URL or size and when the upload endpoint answers
// 404; either way the upload speed is 0.
constexpr std::string_view upload_skipped =
    "Upload benchmark endpoint is not available on this API version; skipping upload speed";

// Phases used in this file are "speed", "download", "render" and "done"; the percent is the
// overall benchmark progress, not the progress of one step.
void progress(const state::AppHandle& app, std::string phase, double percent, std::string message) {
    state::set_benchmark_progress(app, state::BenchmarkProgress{std::move(phase), percent, std::move(message)});
}

// Fractional seconds on the steady clock, so wall-clock changes do not skew speeds.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Truncated to whole milliseconds, e.g. 1234.9 ms gives 1234.
std::uint64_t whole_ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Rounds to one decimal for messages, e.g. 12.345 gives "12.3".
std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

// Reloads the config from disk on every call; a load error is passed through unchanged.
Result<std::string> api_base(const state::AppHandle& app) {
    auto config = state::load_config(app.paths());
    if (!config) return std::unexpected(config.error());
    return auth::trim_base_url(config->api_url);
}

// Progress computed on the HTTP client's thread is published in order on
// `publisher`, a strand that the awaiting coroutine passes through (see
// published_so_far) before it publishes anything of its own.
using Publisher = asio::strand<asio::any_io_executor>;
// The handler captures its own copy of `app` and the moved strings, so it stays valid after the
// chunk handler that posted it returns.
void post_progress(const Publisher& publisher, const state::AppHandle& app, std::string phase, double percent,
                   std::string message) {
    asio::post(publisher, [app, phase = std::move(phase), percent, message = std::move(message)]() mutable {
        progress(app, std::move(phase), percent, std::move(message));
    });
}

// Resumes once every progress posted to `publisher` so far has been
// published. A transfer's chunk handlers all run before its completion, so
// after the transfer this orders their progress before what follows.
asio::awaitable<void> published_so_far(Publisher publisher) { co_await asio::post(publisher, asio::use_awaitable); }

// Errors, including a missing file, are ignored, so this may be called on paths that were never
// created or were already removed.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

// Used only when the config endpoint answers 404. The upload floor and upload size are both 0, so
// run_upload_test skips the upload and its 0 Mbps still meets the floor.
BenchmarkConfigPayload legacy_benchmark_config() {
    BenchmarkConfigPayload config;
    config.download_sources = {{"Ravo API legacy", "/api/v1/servers/benchmark/speed-test?duration=12", 134217728}};
    config.replay_url = "/api/v1/servers/benchmark/replay";
    config.mapset_url = "/api/v1/servers/benchmark/mapset";
    config.min_download_mbps = 40;
    config.min_upload_mbps = 0;
    config.max_render_ms = 60000;
    config.upload_bytes = 0;
    return config;
}

// The stderr tail is trimmed first; if nothing is left, only the exit status is shown, e.g.
// "renderer exited with ..." with no colon.
std::string render_failure_text(int exit_code, std::string_view stderr_tail) {
    const std::string_view tail = text::trim(stderr_tail);
    if (tail.empty()) return fmt::format("renderer exited with {}", render::exit_status_text(exit_code));
    return fmt::format("renderer exited with {}: {}", render::exit_status_text(exit_code), tail);
}

// A 404 falls back to the legacy config; any other refused status becomes the error_for_status
// error, or a generic http error with the status text if that check passes anyway.
asio::awaitable<Result<BenchmarkConfigPayload>> fetch_benchmark_config(state::AppHandle app, std::string token) {
    auto base = api_base(app);
    if (!base) co_return std::unexpected(base.error());
    auto request = http::Request::get(*base + "/servers/benchmark/config");
    request.bearer(token);
    auto answer = co_await app.state().client().send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status == 404) {
        state::push_log(app, "Benchmark config endpoint is not available on this API version; using legacy "
                             "speed-test fallback");
        co_return legacy_benchmark_config();
    }
    if (!answer->is_success()) {
        if (auto refused = answer->error_for_status(); !refused) co_return std::unexpected(refused.error());
        co_return fail(ErrorKind::http, http::status_text(answer->status));
    }
    auto config = auth::decode_api_response<BenchmarkConfigPayload>(answer->body);
    if (!config) co_return std::unexpected(config.error());
    // An empty source list gets one source asking the service for default_source_bytes, so
    // run_speed_test always has a front source.
    if (config->download_sources.empty()) {
        config->download_sources.push_back({"Ravo API",
                                            fmt::format("/servers/benchmark/speed-test?bytes={}", default_source_bytes),
                                            default_source_bytes});
    }
    // Non-positive floors and a zero render limit are replaced. Unlike the legacy config, a zero
    // upload floor becomes 5 here, so a config without upload settings measures 0 Mbps against a
    // floor of 5.
    if (config->min_download_mbps <= 0) config->min_download_mbps = 40;
    if (config->min_upload_mbps <= 0) config->min_upload_mbps = 5;
    if (config->max_render_ms == 0) config->max_render_ms = 60000;
    // A missing or blank replay or mapset path falls back to the versioned benchmark paths.
    if (!config->replay_url || text::is_blank(*config->replay_url)) {
        config->replay_url = "/api/v1/servers/benchmark/replay";
    }
    if (!config->mapset_url || text::is_blank(*config->mapset_url)) {
        config->mapset_url = "/api/v1/servers/benchmark/mapset";
    }
    co_return std::move(*config);
}

namespace {

// Filled by the transfer's head and chunk handlers and read by run_speed_test after the transfer.
// `status` stays 0 until a head arrives; `done` tells an abort caused by our own stop apart from a
// real transport failure.
struct DownloadMeter {
    std::mutex mutex;
    Clock::time_point start;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> latency_ms;
    bool done = false;  // we stopped reading
    int status = 0;
    std::uint64_t target = 0;
    std::string label;
};

}  // namespace

// Measures only the front download source. The token is sent only when the source shares the API's
// origin, and redirects follow render::transfer_hop_refusal.
asio::awaitable<Result<SpeedTestResult>> run_speed_test(state::AppHandle app, std::string token,
                                                        BenchmarkConfigPayload config) {
    auto base = api_base(app);
    if (!base) co_return std::unexpected(base.error());
    if (config.download_sources.empty()) co_return fail(ErrorKind::invalid_input, "benchmark missing download source");
    const BenchmarkDownloadSource source = config.download_sources.front();
    auto url = render::resolve_transfer_url(source.url, *base);
    if (!url) co_return std::unexpected(url.error());

    auto meter = std::make_shared<DownloadMeter>();
    meter->start = Clock::now();
    meter->target = source.bytes;
    meter->label = source.label;
    auto request = http::Request::get(*url);
    if (render::same_origin(*url, *base)) request.bearer(token);
    request.redirect_rule = render::transfer_hop_refusal;
    request.on_head = [meter](const http::Response& head) {
        std::lock_guard lock(meter->mutex);
        meter->status = head.status;
        return head.is_success();  // a refused answer's body is not measured
    };
    // The strand is built on the coroutine's executor, so posted progress runs there rather than
    // on the client's thread.
    Publisher publisher = asio::make_strand(co_await asio::this_coro::executor);
    // Latency is the time to the first chunk. After 0.5 s each chunk posts progress 5 +
    // min(elapsed, 10), i.e. 5 to 15; e.g. 50 MB after 4 s posts 9% with 50e6*8/4/1e6 = 100 Mbps.
    request.on_chunk = [meter, app, publisher](std::span<const std::byte> chunk) {
        std::lock_guard lock(meter->mutex);
        if (!meter->latency_ms) meter->latency_ms = whole_ms_since(meter->start);
        meter->bytes += chunk.size();
        const double e = seconds_since(meter->start);
        if (e > 0.5) {
            const double mbps = static_cast<double>(meter->bytes) * 8 / e / 1e6;
            post_progress(publisher, app, "speed", 5 + std::min(e, 10.0),
                          fmt::format("Download {} Mbps via {}", one_decimal(mbps), meter->label));
        }
        // Reading stops once the target byte count is reached or after 20 s, whichever comes
        // first.
        if (meter->bytes >= meter->target || e >= 20) {
            meter->done = true;
            return false;
        }
        return true;
    };
    auto outcome = co_await app.state().client().transfer(std::move(request));
    // Flushes the posted download progress so it cannot land after the upload test's own progress.
    co_await published_so_far(publisher);
    SpeedTestResult result;
    double elapsed = 0;
    {
        std::lock_guard lock(meter->mutex);
        elapsed = seconds_since(meter->start);
        // A refused head ends the transfer, so its status is reported here before the transfer's
        // abort error can be.
        if (meter->status != 0 && (meter->status < 200 || meter->status > 299)) {
            const std::string text = http::status_error_text(meter->status, *url);
            co_return fail(ErrorKind::http, text.empty() ? http::status_text(meter->status) : text);
        }
        // An aborted transfer counts as a finished download only when the chunk handler asked for
        // the stop; any other failure is returned as is.
        if (!outcome && !(meter->done && outcome.error().kind == http::FailureKind::aborted)) {
            co_return std::unexpected(outcome.error().error);
        }
        result.bytes = meter->bytes;
    }
    if (outcome && !outcome->is_success()) {
        if (auto refused = outcome->error_for_status(); !refused) co_return std::unexpected(refused.error());
        co_return fail(ErrorKind::http, http::status_text(outcome->status));
    }
    result.source_label = source.label;
    // Elapsed time runs from before the request, so it includes connection set-up; it is floored
    // at 0.1 s to avoid dividing by zero.
    result.download_mbps = static_cast<double>(result.bytes) * 8 / std::max(elapsed, 0.1) / 1e6;

    // The upload runs only after the download completes, and its failure fails the whole speed
    // test.
    auto upload = co_await run_upload_test(app, token, config);
    if (!upload) co_return std::unexpected(upload.error());
    result.upload_mbps = *upload;
    {
        std::lock_guard lock(meter->mutex);
        // If no chunk ever arrived, latency falls back to the time since the download started,
        // which by now also covers the upload.
        result.latency_ms = meter->latency_ms ? *meter->latency_ms : whole_ms_since(meter->start);
    }
    co_return result;
}

// The upload is skipped (0.0) when the URL is blank or the size is 0. Otherwise the size is
// clamped to 1 MiB to 128 MiB, e.g. 500000 becomes 1048576, and a body of that many 'B' bytes is
// posted.
asio::awaitable<Result<double>> run_upload_test(state::AppHandle app, std::string token,
                                                BenchmarkConfigPayload config) {
    auto base = api_base(app);
    if (!base) co_return std::unexpected(base.error());
    if (text::is_blank(config.upload_url) || config.upload_bytes == 0) {
        state::push_log(app, upload_skipped);
        co_return 0.0;
    }
    auto url = render::resolve_transfer_url(config.upload_url, *base);
    if (!url) co_return std::unexpected(url.error());
    const std::uint64_t size = std::clamp<std::uint64_t>(config.upload_bytes, 1048576, 134217728);
    progress(app, "speed", 16, "Testing upload speed");
    const auto start = Clock::now();
    auto request = http::Request::make("POST", *url);
    request.redirect_rule = render::transfer_hop_refusal;
    request.body = http::BytesBody{std::string(size, 'B'), std::string("application/octet-stream")};
    if (render::same_origin(*url, *base)) request.bearer(token);
    // The answer's status and address are all the test reads: the transfer
    // ends at the head, so a body of any size is never held nor waited for.
    // The head is kept on the curl thread and read once the transfer is done.
    auto head = std::make_shared<std::optional<http::Response>>();
    // Returning false ends the transfer at the head, so the usual outcome is an abort with the
    // head stored; that case is accepted below and the stored head is read instead of the outcome.
    request.on_head = [head](const http::Response& answer) {
        *head = answer;
        return false;
    };
    auto outcome = co_await app.state().client().transfer(std::move(request));
    // The time covers sending the whole body and waiting for the answer's head.
    const double elapsed = seconds_since(start);
    if (!outcome && !(outcome.error().kind == http::FailureKind::aborted && *head)) {
        co_return std::unexpected(outcome.error().error);
    }
    const http::Response& answer = outcome ? *outcome : **head;
    // A 404 means the service has no upload endpoint; it is logged and treated as a skipped test
    // rather than an error.
    if (answer.status == 404) {
        state::push_log(app, upload_skipped);
        co_return 0.0;
    }
    if (!answer.is_success()) {
        if (auto refused = answer.error_for_status(); !refused) co_return std::unexpected(refused.error());
        co_return fail(ErrorKind::http, http::status_text(answer.status));
    }
    // E.g. 8388608 bytes in 2 s gives 8388608*8/2/1e6, about 33.6 Mbps.
    const double mbps = static_cast<double>(size) * 8 / std::max(elapsed, 0.1) / 1e6;
    progress(app, "speed", 20, fmt::format("Upload {} Mbps", one_decimal(mbps)));
    co_return mbps;
}

namespace {

// Shared by the head and chunk handlers and the awaiting coroutine. The file is opened only once a
// successful head passes the size cap; `error` keeps the first failure a handler recorded.
struct AssetSink {
    std::mutex mutex;
    files::StdioFile file;
    std::uint64_t count = 0;
    std::uint64_t cap = 0;
    fs::path path;
    std::optional<AppError> error;
};

}  // namespace

// Saves one asset under a uuid-named file in the user temp dir, capped at `cap` bytes both by the
// declared Content-Length and by the bytes actually received. On success the caller owns the
// returned file.
asio::awaitable<Result<fs::path>> download_benchmark_asset(state::AppHandle app, std::string token, std::string url,
                                                           std::string extension, std::uint64_t cap) {
    auto base = api_base(app);
    if (!base) co_return std::unexpected(base.error());
    auto resolved = render::resolve_transfer_url(url, *base);
    if (!resolved) co_return std::unexpected(resolved.error());
    auto temp = platform::user_temp_dir();
    if (!temp) co_return std::unexpected(temp.error());
    while (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    // The extension is ours ("osr", "osz"); nothing the service sends reaches the name.
    auto sink = std::make_shared<AssetSink>();
    sink->cap = cap;
    sink->path = *temp / fmt::format("ravo-benchmark-{}.{}", uuid::v4(), extension);

    auto request = http::Request::get(*resolved);
    if (render::same_origin(*resolved, *base)) request.bearer(token);
    request.redirect_rule = render::transfer_hop_refusal;
    request.error_for_status = true;
    // A refused head lets the transfer continue so error_for_status reports it; an oversized
    // Content-Length or a file that fails to open stops it with the error stored.
    request.on_head = [sink](const http::Response& head) {
        std::lock_guard lock(sink->mutex);
        if (!head.is_success()) return true;  // the status check reports it
        if (auto length = head.content_length(); length && *length > sink->cap) {
            sink->error = AppError{ErrorKind::process, fmt::format("benchmark asset is too large: {} bytes", *length)};
            return false;
        }
        auto opened = files::open_stdio(sink->path, "wb");
        if (!opened) {
            sink->error = opened.error();
            return false;
        }
        sink->file = std::move(*opened);
        files::set_buffer(sink->file, files::download_buffer_bytes);
        return true;
    };
    request.on_chunk = [sink](std::span<const std::byte> chunk) {
        std::lock_guard lock(sink->mutex);
        // No open file means the head refused the download, so reading stops.
        if (!sink->file) return false;
        sink->count += chunk.size();
        if (sink->count > sink->cap) {
            sink->error = AppError{ErrorKind::process, fmt::format("benchmark asset exceeded {} bytes", sink->cap)};
            return false;
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), sink->file.get()) != chunk.size()) {
            sink->error = io_error(errno);
            return false;
        }
        return true;
    };
    auto outcome = co_await app.state().client().transfer(std::move(request));
    // The lock is held to the end so no handler can still touch the sink. The file is closed
    // first; then a handler's error wins over the abort it caused, then a transport failure, a
    // refused status, and an empty body, with a close failure kept only if none of these apply.
    std::lock_guard lock(sink->mutex);
    std::optional<AppError> failure;
    if (auto closed = files::close_stdio(std::move(sink->file)); !closed) failure = closed.error();
    if (sink->error) failure = sink->error;
    else if (!outcome) failure = outcome.error().error;
    else if (!outcome->is_success()) failure = AppError{ErrorKind::http, http::status_text(outcome->status)};
    else if (sink->count == 0) failure = AppError{ErrorKind::process, "benchmark asset download was empty"};
    if (failure) {
        // Any failure removes the partly written file.
        remove_quietly(sink->path);
        co_return std::unexpected(*failure);
    }
    co_return sink->path;
}

// Caps the replay at 64 MiB and the mapset at 512 MiB. The replay is fetched first and removed
// again if the mapset fails, so no files are left over on failure.
asio::awaitable<Result<BenchmarkAssets>> download_benchmark_assets(state::AppHandle app, std::string token,
                                                                   BenchmarkConfigPayload config) {
    const std::string replay_url = config.replay_url.value_or("/api/v1/servers/benchmark/replay");
    if (!config.mapset_url || text::is_blank(*config.mapset_url)) {
        co_return fail(ErrorKind::invalid_input, "benchmark mapset URL is missing");
    }
    progress(app, "download", 23, "Downloading benchmark replay");
    auto replay = co_await download_benchmark_asset(app, token, replay_url, "osr", 67108864);
    if (!replay) co_return std::unexpected(replay.error());
    progress(app, "download", 29, "Downloading benchmark mapset");
    auto mapset = co_await download_benchmark_asset(app, token, *config.mapset_url, "osz", 536870912);
    if (!mapset) {
        remove_quietly(*replay);
        co_return std::unexpected(mapset.error());
    }
    co_return BenchmarkAssets{*replay, *mapset};
}

namespace {

// Removes the test render's files on every way out.
struct RenderFiles {
    std::vector<fs::path> paths;
    ~RenderFiles() {
        for (const auto& p : paths) remove_quietly(p);
    }
};

// Filled by the renderer's output handlers. `gpu` stays "Unknown" if no GPU line is seen; `tail`
// keeps at most 8192 bytes of stderr for the failure message.
struct RenderReaders {
    std::mutex mutex;
    std::string gpu = "Unknown";
    std::string tail;
};

}  // namespace

asio::awaitable<Result<RenderTestResult>> run_render_test(state::AppHandle app, fs::path renderer,
                                                          BenchmarkAssets assets) {
    // The assets, and next the output path, are registered at once, so every early return deletes
    // them.
    RenderFiles files{{assets.replay, assets.mapset}};
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    // The p1080 preset renders at 1920x1080; any other preset at 1280x720, always at 60 fps with
    // "--end 60".
    const bool full_hd = config->resolution == state::ResolutionPreset::p1080;
    auto temp = platform::user_temp_dir();
    if (!temp) co_return std::unexpected(temp.error());
    const fs::path output = *temp / fmt::format("ravo-benchmark-{}.mp4", uuid::v4());
    files.paths.push_back(output);

    const auto start = Clock::now();
    auto readers = std::make_shared<RenderReaders>();
    render::RendererRun run;
    run.program = renderer;
    run.args = {"--replay", assets.replay.string(), "--mapset", assets.mapset.string(), "--out", output.string(),
                "--width", full_hd ? "1920" : "1280", "--height", full_hd ? "1080" : "720", "--fps", "60",
                "--end", "60"};
    run.on_stdout = [readers, app](std::string_view line) {
        if (auto gpu = render::parse_gpu_line(line)) {
            std::lock_guard lock(readers->mutex);
            readers->gpu = *gpu;
        }
        if (auto p = render::parse_progress_percent(line)) {
            // Maps renderer progress 0..100 onto 35..90 overall, e.g. 50% gives 35 + 27.5 = 62.5.
            progress(app, "render", 35 + 0.55 * *p, fmt::format("Rendering {:.0f}%", *p));
        }
    };
    run.on_stderr = [readers](std::string_view line) {
        std::lock_guard lock(readers->mutex);
        render::append_bounded_tail(readers->tail, line, 8192);
    };
    // Only the pair's second member is handed to run_renderer, and nothing here ever signals it.
    auto never = StopSignal::make();  // the test render is not cancelled
    auto exit = co_await render::run_renderer(std::move(run), never.second);
    if (!exit) co_return std::unexpected(exit.error());
    std::string gpu;
    std::string tail;
    {
        std::lock_guard lock(readers->mutex);
        gpu = readers->gpu;
        tail = readers->tail;
    }
    // Files are removed before the exit code is judged; the destructor repeats this harmlessly,
    // since remove_quietly ignores missing files.
    for (const auto& p : files.paths) remove_quietly(p);
    if (*exit != 0) co_return fail(ErrorKind::process, render_failure_text(*exit, tail));
    // The render time runs from before the launch to the exit, so it includes renderer start-up.
    co_return RenderTestResult{whole_ms_since(start), gpu};
}

// A missing token fails with "login required" and zero or fewer slots stop the run, both before
// any network test. Speeds under the floors do not stop it; eligibility is left to
// state::is_benchmark_eligible over the assembled result.
asio::awaitable<Result<state::BenchmarkResult>> perform_benchmark(state::AppHandle app) {
    auto token = co_await auth::valid_access_token(app);
    if (!token) co_return std::unexpected(token.error());
    if (!*token) co_return fail(ErrorKind::auth, "login required to run benchmark");
    auto slots = co_await worker::fetch_server_slots(app);
    if (!slots) co_return std::unexpected(slots.error());
    if (*slots <= 0) co_return fail(ErrorKind::process, "No public renderer slots are available right now");
    progress(app, "speed", 5, "Testing real connection speed");
    auto config = co_await fetch_benchmark_config(app, **token);
    if (!config) co_return std::unexpected(config.error());
    auto speed = co_await run_speed_test(app, **token, *config);
    if (!speed) co_return std::unexpected(speed.error());
    const bool speed_ok = speed->download_mbps >= config->min_download_mbps &&
                          speed->upload_mbps >= config->min_upload_mbps;
    std::string summary = fmt::format("{} Mbps down / {} Mbps up", one_decimal(speed->download_mbps),
                                      one_decimal(speed->upload_mbps));
    if (!speed_ok) summary += "; continuing render test";
    progress(app, "download", 20, summary);
    auto renderer = co_await binary_manager::ensure_renderer_binary(app);
    if (!renderer) co_return std::unexpected(renderer.error());
    auto assets = co_await download_benchmark_assets(app, **token, *config);
    if (!assets) co_return std::unexpected(assets.error());
    progress(app, "render", 35, "Running render benchmark");
    auto render = co_await run_render_test(app, *renderer, *assets);
    if (!render) co_return std::unexpected(render.error());

    state::BenchmarkResult result;
    result.render_time_ms = render->render_time_ms;
    result.download_mbps = speed->download_mbps;
    result.upload_mbps = speed->upload_mbps;
    result.latency_ms = speed->latency_ms;
    result.speed_test_bytes = speed->bytes;
    result.benchmark_source = speed->source_label;
    result.max_render_ms = config->max_render_ms;
    result.min_mbps = config->min_download_mbps;
    result.min_upload_mbps = config->min_upload_mbps;
    result.gpu_name = render->gpu_name;
    const bool eligible = state::is_benchmark_eligible(result);

    // The GPU name is saved to settings before the result is published; if saving fails, neither
    // the last benchmark nor a history entry is recorded.
    auto saved = state::update_config(app.paths(), [&](state::AppConfig& settings) -> Result<void> {
        settings.server_gpu = result.gpu_name;
        return {};
    });
    if (!saved) co_return std::unexpected(saved.error());
    state::set_last_benchmark(app, result);
    auto entry = state::new_history_entry(
        "benchmark", eligible ? "Benchmark passed" : "Benchmark completed but not eligible",
        fmt::format("{}ms | {}/{} Mbps | {}", result.render_time_ms, one_decimal(result.download_mbps),
                    one_decimal(result.upload_mbps), result.gpu_name),
        eligible ? "passed" : "failed", std::nullopt);
    // The history entry gets status "passed" or "failed" from the same eligibility check that
    // picks the progress and log text.
    if (auto pushed = state::push_history(app, std::move(entry)); !pushed) co_return std::unexpected(pushed.error());
    progress(app, "done", 100, eligible ? "Benchmark passed" : "Benchmark complete; requirements not met");
    state::push_log(app, eligible ? "Benchmark passed" : "Benchmark completed but requirements were not met");
    co_return result;
}

}  // namespace ravo::benchmark
