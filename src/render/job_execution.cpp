/*
 * Runs one render job end to end: it checks the assignment, makes sure the renderer binary exists,
 * and prepares an emptied folder of the job's own below the user's temp folder. It then downloads
 * the inputs under per-file limits and a budget shared by the job, writes the JSON side files, and
 * runs the renderer while its output lines are turned into progress events. Afterwards it reads
 * the replay integrity report, checks the video's size and uploads it. Each download, the binary
 * step, the render and the upload race the cancel signal. Progress is reported as 0 and 5 before
 * rendering, 6 to 94 during it and 95 before upload, and TempPathList removes every job path on
 * any exit.
 */
#include "render/job_execution.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/temp_dir.h"
#include "render/renderer_args.h"
#include "render/renderer_process.h"
#include "state/activity_log.h"
#include "state/settings.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/http_client.h"

// The renderer executable comes from the binary manager.
#include "binary_manager/renderer_binary.h"

namespace ravo::render {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

Result<void> send_job_event(Outbox& outbox, std::string event, std::string payload_json) {
    return outbox.send(std::move(event), std::move(payload_json));
}

Result<void> emit_worker_progress(Outbox& outbox, const JobAssignment& job, std::uint64_t progress,
                                  std::string_view current_step, std::string_view phase) {
    // The attempt id falls back to the job id when the assignment has none (see job_attempt_id).
    json::Value payload = {{"attemptId", job_attempt_id(job)},
                           {"currentStep", std::string(current_step)},
                           {"jobId", job.id},
                           {"phase", std::string(phase)},
                           {"progress", progress}};
    return send_job_event(outbox, "worker:progress", json::dump_compact(payload));
}

Result<void> emit_worker_heartbeat(Outbox& outbox, const JobAssignment& job) {
    json::Value payload = {{"attemptId", job_attempt_id(job)}, {"jobId", job.id}};
    return send_job_event(outbox, "worker:heartbeat", json::dump_compact(payload));
}

// Fails when the user temp folder cannot be named or created; the "ravo-worker" folder itself is
// not created here.
Result<fs::path> jobs_root() {
    auto temp = platform::user_temp_dir();
    if (!temp) return std::unexpected(temp.error());
    return *temp / "ravo-worker";
}

namespace {

// The file a download writes, shared with the HTTP client's thread.
struct DownloadSink {
    // Guards every field below: on_head and on_chunk run on the client's thread while the
    // coroutine closes the sink after the race.
    std::mutex mutex;
    fs::path path;
    files::StdioFile file;
    // Bytes written so far; it grows only after a chunk is fully written.
    std::uint64_t total = 0;
    std::optional<AppError> error;
    // Set once the coroutine holds the outcome; from then on the callbacks refuse everything, so a
    // late chunk cannot write to a closed file.
    bool closed = false;
    std::uint64_t limit = 0;
    // A copy of the job budget taken at the start, so the checks in this download see the bytes
    // used before it plus this file's running total.
    TransferBudget budget;

    // Under the mutex.
    bool open() {
        // Opens lazily, at the head or at the first chunk, and returns true when the file is
        // already open. A failure is kept in `error` for the coroutine to report.
        if (file) return true;
        auto opened = files::open_stdio(path, "wb");
        if (!opened) {
            error = opened.error();
            return false;
        }
        file = std::move(*opened);
        files::set_buffer(file, files::download_buffer_bytes);
        return true;
    }
    // Moves the file out, so a second close finds nothing open.
    Result<void> close() { return files::close_stdio(std::move(file)); }
};

// Errors are ignored, so a file that was never created is not a failure.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The paths removed when the job ends, in order, whatever the outcome.
class TempPathList {
public:
    // The paths are removed in the given order, so a folder listed last is removed after its
    // files.
    explicit TempPathList(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
    TempPathList(const TempPathList&) = delete;
    TempPathList& operator=(const TempPathList&) = delete;
    ~TempPathList() {
        for (const auto& path : paths_) {
            std::error_code ec;
            // symlink_status does not follow links, so only a real folder goes to remove_all and a
            // link is removed itself. Errors are ignored and each path is still tried.
            if (fs::is_directory(fs::symlink_status(path, ec))) fs::remove_all(path, ec);
            else fs::remove(path, ec);
        }
    }

private:
    std::vector<fs::path> paths_;
};

// Shared by the stdout and stderr handlers of one run. `last` starts at 5 because 5 is sent before
// the renderer starts, so the first forwarded value is at least 6.
struct ProgressCell {
    std::mutex mutex;
    std::uint32_t last = 5;
};

LineHandler progress_forwarder(state::AppHandle app, std::shared_ptr<Outbox> outbox,
                               std::shared_ptr<const JobAssignment> job, std::shared_ptr<ProgressCell> cell) {
    return [app = std::move(app), outbox = std::move(outbox), job = std::move(job),
            cell = std::move(cell)](std::string_view line) {
        const auto percent = parse_progress_percent(line);
        // Lines that carry no percentage are ignored.
        if (!percent) return;
        // Clamped to 5..94 so the value stays between the 5 sent before rendering and the 95 sent
        // before upload. For example 37.6 becomes 38, 2.1 becomes 5 and is then dropped as not
        // above `last`, and 99.7 becomes 94.
        double rounded = std::round(*percent);
        if (!(rounded >= 5)) rounded = 5;  // NaN cannot come from digits, but stay in range
        if (rounded > 94) rounded = 94;
        const auto n = static_cast<std::uint32_t>(rounded);
        {
            std::lock_guard lock(cell->mutex);
            // Only a strictly higher value passes, so repeats on either stream are not resent. The
            // lock covers only this compare-and-store, and the events go out after it.
            if (n <= cell->last) return;
            cell->last = n;
        }
        const std::string step = fmt::format("Renderizando: {}%", n);
        (void)emit_worker_progress(*outbox, *job, n, step, "cli_render");
        json::Value event = {{"currentStep", step}, {"jobId", job->id}, {"phase", "cli_render"}, {"progress", n}};
        app.emit("job:progress", json::dump_compact(event));
    };
}

// The report of a replay job; errors are logged by the caller.
Result<std::optional<ReplayIntegrityReport>> read_integrity_report(const fs::path& path) {
    std::error_code ec;
    // A missing or empty report means no report rather than an error; a report over report_limit
    // is refused before it is read.
    const auto size = fs::file_size(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        return fail(ErrorKind::process,
                    fmt::format("failed to read replay integrity report metadata: {}", ec.message()));
    }
    if (size == 0) return std::nullopt;
    if (size > report_limit) {
        return fail(ErrorKind::process, fmt::format("replay integrity report exceeded {} bytes", report_limit));
    }
    auto text = files::read_text(path);
    if (!text) {
        return fail(ErrorKind::process, fmt::format("failed to read replay integrity report: {}", text.error().message));
    }
    auto report = json::parse<ReplayIntegrityReport>(*text);
    if (!report) {
        return fail(ErrorKind::process,
                    fmt::format("failed to parse replay integrity report: {}", report.error().message));
    }
    return std::optional<ReplayIntegrityReport>(*report);
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> download_job_input(state::AppHandle app, std::string address,
                                                          fs::path destination, std::string api_url,
                                                          std::uint64_t file_limit, TransferBudget& budget,
                                                          StopSignal::Receiver cancel) {
    // The address is resolved against `api_url` and the transfer rules before any request is made.
    auto url = resolve_transfer_url(address, api_url);
    if (!url) co_return std::unexpected(url.error());

    // Shared with both callbacks, which hold their own reference to it.
    auto sink = std::make_shared<DownloadSink>();
    sink->path = destination;
    sink->limit = file_limit;
    sink->budget = budget;

    auto request = http::Request::get(*url);
    request.head_timeout = std::chrono::seconds(600);
    request.error_for_status = true;
    request.redirect_rule = transfer_hop_refusal;
    // Returning false stops the transfer, and the reason is kept in `sink->error` so the coroutine
    // reports it rather than the client's failure. A declared Content-Length is checked before the
    // file is opened, so an oversized download is refused before any write.
    request.on_head = [sink](const http::Response& head) {
        std::lock_guard lock(sink->mutex);
        if (sink->closed) return false;
        if (!head.is_success()) {
            sink->error = unexpected_status_error(head.status, head.url);
            return false;
        }
        if (auto length = head.content_length()) {
            if (auto ok = check_transfer_budget(*length, sink->limit, sink->budget); !ok) {
                sink->error = ok.error();
                return false;
            }
        }
        return sink->open();
    };
    request.on_chunk = [sink](std::span<const std::byte> chunk) {
        std::lock_guard lock(sink->mutex);
        if (sink->closed) return false;
        std::uint64_t total = 0;
        // A sum that would wrap around 64 bits is refused instead of wrapping to a small total
        // that would pass the budget check.
        if (__builtin_add_overflow(sink->total, chunk.size(), &total)) {
            sink->error = AppError{ErrorKind::invalid_input, "download size overflow"};
            return false;
        }
        // The total including this chunk is checked before writing, so the file never holds more
        // than the limit allows; this also covers responses without a Content-Length.
        if (auto ok = check_transfer_budget(total, sink->limit, sink->budget); !ok) {
            sink->error = ok.error();
            return false;
        }
        if (!sink->open()) return false;
        // A short write reports the C runtime's errno.
        if (std::fwrite(chunk.data(), 1, chunk.size(), sink->file.get()) != chunk.size()) {
            sink->error = io_error(errno);
            return false;
        }
        sink->total = total;
        return true;
    };

    auto transfer = app.state().client().transfer(std::move(request));
    auto cancelled = wait_job_cancel(cancel);
    // Index 1 means the cancel finished first and the transfer was abandoned.
    auto raced = co_await (std::move(transfer) || std::move(cancelled));

    // Held for the rest of the function. Setting `closed` makes any callback still running on the
    // client's thread stop.
    std::lock_guard lock(sink->mutex);
    sink->closed = true;
    if (raced.index() == 1) {
        (void)sink->close();
        // Any partial file is removed on cancel.
        remove_quietly(destination);
        co_return std::unexpected(render_cancelled());
    }
    auto& outcome = std::get<0>(raced);
    if (!outcome) {
        (void)sink->close();
        // The sink's own reason comes first, since the client's failure is then only the result of
        // a callback returning false.
        if (sink->error) co_return std::unexpected(*sink->error);
        if (outcome.error().kind == http::FailureKind::timeout) {
            co_return fail(ErrorKind::process, "download timed out");
        }
        co_return std::unexpected(outcome.error().error);
    }
    // This makes sure a file exists even when no callback opened one; a zero-byte result is then
    // removed and refused below.
    if (!sink->open()) co_return std::unexpected(*sink->error);
    if (auto closed = sink->close(); !closed) co_return std::unexpected(closed.error());
    if (sink->total == 0) {
        remove_quietly(destination);
        co_return fail(ErrorKind::invalid_input, "downloaded file is empty");
    }
    // The job budget is charged only for a finished download.
    budget.used_bytes += sink->total;
    co_return sink->total;
}

Result<void> write_job_json_file(const fs::path& destination, const json::Value& value, std::string_view label) {
    const std::string text = json::dump_pretty(json::to_value(value));
    // The size is checked on the serialized text before any file is created. For example, 131073
    // bytes is refused with both sizes in the message.
    if (text.size() > side_file_limit) {
        return fail(ErrorKind::invalid_input,
                    fmt::format("{} exceeds allowed size ({} > {} bytes)", label, text.size(), side_file_limit));
    }
    auto opened = files::open_stdio(destination, "wb");
    if (!opened) return std::unexpected(opened.error());
    if (std::fwrite(text.data(), 1, text.size(), opened->get()) != text.size()) return std::unexpected(io_error(errno));
    return files::close_stdio(std::move(*opened));
}

asio::awaitable<Result<void>> upload_job_output(state::AppHandle app, std::string url, fs::path file,
                                                std::string worker_token, std::string attempt_id,
                                                StopSignal::Receiver cancel) {
    auto request = http::Request::make("PUT", std::move(url));
    // The body is the file itself, sent as video/mp4.
    request.body = http::FileBody{std::move(file), std::string("video/mp4")};
    request.bearer(std::move(worker_token));
    request.header("X-Ravo-Attempt-Id", std::move(attempt_id));
    request.head_timeout = std::chrono::seconds(1800);
    request.error_for_status = true;
    request.redirect_rule = transfer_hop_refusal;
    auto transfer = app.state().client().transfer(std::move(request));
    auto cancelled = wait_job_cancel(cancel);
    auto raced = co_await (std::move(transfer) || std::move(cancelled));
    // On cancel the uploaded file is left in place; the job's TempPathList removes it.
    if (raced.index() == 1) co_return std::unexpected(render_cancelled());
    auto& sent = std::get<0>(raced);
    if (!sent) {
        if (sent.error().kind == http::FailureKind::timeout) co_return fail(ErrorKind::process, "upload timed out");
        co_return std::unexpected(sent.error().error);
    }
    // A head that is not a success is also refused here.
    if (!sent->is_success()) co_return std::unexpected(unexpected_status_error(sent->status, sent->url));
    co_return Result<void>{};
}

namespace {

// The steps of execute_job, on the strand it runs them on.
asio::awaitable<Result<JobOutcome>> run_job_steps(state::AppHandle app, JobAssignment job,
                                                  std::shared_ptr<Outbox> outbox, std::string worker_token,
                                                  StopSignal::Receiver cancel) {
    // Validation comes first; the URL dereferences below rely on the fields it requires for each
    // mode.
    if (auto valid = validate_job_assignment(job); !valid) co_return std::unexpected(valid.error());
    // Losing the race abandons the download; the partial build is removed.
    auto prepared = co_await (binary_manager::ensure_renderer_binary(app) || wait_job_cancel(cancel));
    if (prepared.index() == 1) co_return std::unexpected(render_cancelled());
    auto& renderer = std::get<0>(prepared);
    if (!renderer) co_return std::unexpected(renderer.error());
    // The config is read once per job, and its `api_url` resolves every transfer address of the
    // job.
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    const std::string api_url = config->api_url;

    auto root = jobs_root();
    if (!root) co_return std::unexpected(root.error());
    const fs::path dir = *root / job_dir_name(job.id);
    // A folder left by an earlier attempt (a crash) is emptied first, so
    // that nothing in it passes for this job's output.
    std::error_code cleared;
    // remove_all on a missing folder succeeds and removes nothing; any other failure ends the job
    // before it writes.
    fs::remove_all(dir, cleared);
    if (cleared) co_return std::unexpected(io_error(cleared));
    if (auto made = files::create_dirs(dir); !made) co_return std::unexpected(made.error());

    // Each input gets a fixed base name and the job's extension after normalization, or the
    // default when none is usable.
    const fs::path replay = dir / ("replay" + normalize_input_extension(job.replay_extension, ".osr"));
    const fs::path beatmap = dir / ("beatmap" + normalize_input_extension(job.beatmap_extension, ".osu"));
    const fs::path mapset = dir / ("mapset" + normalize_input_extension(job.mapset_extension, ".osz"));
    const fs::path skin = dir / ("skin" + normalize_input_extension(job.skin_extension, ".osk"));
    const fs::path hud = dir / "hud-config.json";
    const fs::path mods = dir / "autoplay-mods.json";
    const fs::path report = dir / "render-report.json";
    const fs::path output = dir / "output.mp4";
    // Constructed once the folder exists, so every later co_return removes the files and then the
    // folder, which is listed last.
    TempPathList cleanup({replay, beatmap, mapset, skin, hud, mods, report, output, dir});
    // One budget for all downloads of the job; each download adds its bytes only when it succeeds.
    TransferBudget budget;
    JobInputPaths inputs;
    const bool autoplay = job.render_mode == WorkerRenderMode::autoplay;

    if (auto sent = emit_worker_progress(*outbox, job, 0, "Descargando archivos...", "input_download"); !sent) {
        co_return std::unexpected(sent.error());
    }

    if (autoplay) {
        // Autoplay needs only the mapset, which validate_job_assignment guarantees.
        auto got = co_await download_job_input(app, *job.mapset_url, mapset, api_url, mapset_limit, budget, cancel);
        if (!got) co_return std::unexpected(got.error());
        inputs.mapset = mapset;
    } else {
        auto got = co_await download_job_input(app, *job.replay_url, replay, api_url, replay_limit, budget, cancel);
        if (!got) co_return std::unexpected(got.error());
        inputs.replay = replay;
        // A mapset is used in preference to a single beatmap when both are given; validation
        // requires at least one of them.
        if (job.mapset_url) {
            auto set = co_await download_job_input(app, *job.mapset_url, mapset, api_url, mapset_limit, budget, cancel);
            if (!set) co_return std::unexpected(set.error());
            inputs.mapset = mapset;
        } else if (job.beatmap_url) {
            auto map = co_await download_job_input(app, *job.beatmap_url, beatmap, api_url, beatmap_limit, budget, cancel);
            if (!map) co_return std::unexpected(map.error());
            inputs.beatmap = beatmap;
        }
    }
    if (job.skin_url) {
        auto got = co_await download_job_input(app, *job.skin_url, skin, api_url, skin_limit, budget, cancel);
        if (!got) co_return std::unexpected(got.error());
        inputs.skin = skin;
    }
    // A HUD config given as JSON null counts as absent.
    if (job.hud_config && !job.hud_config->is_null()) {
        if (auto written = write_job_json_file(hud, *job.hud_config, "HUD config"); !written) {
            co_return std::unexpected(written.error());
        }
        inputs.hud_config = hud;
    }
    if (autoplay) {
        // An autoplay job always gets a mods file, holding an empty object when no mods are given.
        const json::Value value =
            job.autoplay_mods && !job.autoplay_mods->is_null() ? *job.autoplay_mods : json::Value::object();
        if (auto written = write_job_json_file(mods, value, "Autoplay mods config"); !written) {
            co_return std::unexpected(written.error());
        }
        inputs.autoplay_mods = mods;
    }

    if (auto sent = emit_worker_progress(*outbox, job, 5, "Preparando render...", "input_download"); !sent) {
        co_return std::unexpected(sent.error());
    }
    const auto started = std::chrono::steady_clock::now();
    RendererRun run;
    run.program = *renderer;
    // The report path is passed only to replay jobs; autoplay produces no integrity report.
    run.args = build_renderer_args(job, inputs, output, dir, autoplay ? std::nullopt : std::optional(report));
    // The handlers own a copy of the job, and both share one cell so that progress stays
    // increasing across stdout and stderr.
    auto shared_job = std::make_shared<const JobAssignment>(job);
    auto cell = std::make_shared<ProgressCell>();
    run.on_stdout = progress_forwarder(app, outbox, shared_job, cell);
    run.on_stderr = progress_forwarder(app, outbox, shared_job, cell);
    auto exit = co_await run_renderer(std::move(run), cancel);
    if (!exit) co_return std::unexpected(exit.error());
    // A nonzero exit fails the job, and the duration is measured only when the run succeeds.
    if (*exit != 0) {
        co_return fail(ErrorKind::process, fmt::format("renderer exited with {}", exit_status_text(*exit)));
    }
    JobOutcome outcome;
    outcome.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

    if (!autoplay) {
        // A missing or unreadable report is only logged and does not fail the job.
        auto read = read_integrity_report(report);
        if (read) {
            outcome.replay_integrity = *read;
        } else {
            state::push_log(app, fmt::format("Replay integrity report unavailable for {}: {}", job.id,
                                             read.error().display()));
        }
    }

    if (auto sent = emit_worker_progress(*outbox, job, 95, "Subiendo video...", "output_upload"); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto upload_url = resolve_transfer_url(job.output_upload_url, api_url);
    if (!upload_url) co_return std::unexpected(upload_url.error());
    std::error_code ec;
    // The size is measured before upload; zero bytes or more than the job's maximum refuse the
    // upload.
    const auto size = fs::file_size(output, ec);
    if (ec) co_return std::unexpected(io_error(ec));
    if (size == 0) co_return fail(ErrorKind::invalid_input, "rendered output is empty");
    if (size > job.max_output_size_bytes) {
        co_return fail(ErrorKind::invalid_input, fmt::format("rendered output exceeds allowed size ({} > {} bytes)",
                                                             size, job.max_output_size_bytes));
    }
    if (auto sent = co_await upload_job_output(app, *upload_url, output, worker_token, job_attempt_id(job), cancel);
        !sent) {
        co_return std::unexpected(sent.error());
    }
    // The size reported is the one measured before the upload.
    outcome.file_size = size;
    co_return outcome;
}

}  // namespace

asio::awaitable<Result<JobOutcome>> execute_job(state::AppHandle app, JobAssignment job,
                                                std::shared_ptr<Outbox> outbox, std::string worker_token,
                                                StopSignal::Receiver cancel) {
    // A strand of the job's own: each transfer and the renderer race the
    // cancel with `||`, and the two sides complete and cancel each other
    // only there, one at a time.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto steps = run_job_steps(std::move(app), std::move(job), std::move(outbox), std::move(worker_token),
                               std::move(cancel));
    // The steps are spawned on the strand, and their result is awaited back on the caller's
    // executor.
    co_return co_await asio::co_spawn(strand, std::move(steps), asio::use_awaitable);
}

}  // namespace ravo::render
