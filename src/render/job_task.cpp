#include "render/job_task.h"

#include <charconv>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "render/job_execution.h"
#include "state/activity_log.h"
#include "state/history.h"
#include "support/runtime.h"

namespace ravo::render {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;


std::string job_detail_text(std::uint64_t duration_ms, std::uint64_t file_size) {
    char mb[64];
    // to_chars writes "." under any locale and rounds an exact tie to the
    // even digit (0.25 MB reads 0.2).
    auto written = std::to_chars(mb, mb + sizeof mb, static_cast<double>(file_size) / 1048576.0,
                                 std::chars_format::fixed, 1);
    return fmt::format("{}ms | {} MB", duration_ms, std::string_view(mb, written.ptr));
}

namespace {

// Beats at once, then every `period`, until the job task cancels it. A
// beat that falls behind is sent as soon as the task runs again.
asio::awaitable<void> run_job_heartbeat(std::shared_ptr<Outbox> outbox, JobAssignment job,
                                        std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return;
        }
        (void)emit_worker_heartbeat(*outbox, job);
        next += period;
    }
}

asio::awaitable<void> run_worker_job(state::AppHandle app, JobAssignment job, std::string worker_token,
                                     std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                                     std::function<void()> on_finished, std::chrono::milliseconds beat_period) {
    const std::string id = job.id;
    const std::string attempt = job_attempt_id(job);
    // The heartbeat ends with the job: the race below returns only after it
    // has stopped, so no beat follows the report.
    auto raced = co_await (execute_job(app, job, outbox, std::move(worker_token), cancel) ||
                           run_job_heartbeat(outbox, job, beat_period));
    auto result = std::get<0>(std::move(raced));

    std::optional<AppError> handler_error;
    auto record = [&](std::string title, std::string detail, std::string status, std::string log_line) {
        auto entry = state::new_history_entry("worker", std::move(title), std::move(detail), std::move(status),
                                              std::nullopt);
        if (auto pushed = state::push_history(app, std::move(entry)); !pushed) {
            handler_error = pushed.error();
            return;
        }
        state::push_log(app, log_line);
    };
    if (result) {
        json::Value integrity = nullptr;
        if (result->replay_integrity) {
            integrity = json::Value{{"has_summary_mismatch", result->replay_integrity->has_summary_mismatch}};
        }
        json::Value payload = {{"attemptId", attempt},
                               {"duration", result->duration_ms},
                               {"fileSize", result->file_size},
                               {"jobId", id},
                               {"replayIntegrity", integrity},
                               {"videoKey", job.output_storage_key}};
        if (auto sent = send_job_event(*outbox, "worker:complete", json::dump_compact(payload)); !sent) {
            handler_error = sent.error();
        } else {
            record("Worker job completed", job_detail_text(result->duration_ms, result->file_size), "completed",
                   fmt::format("Worker job completed {}", id));
        }
    } else if (result.error().display() == "process error: Render cancelled") {
        state::push_log(app, fmt::format("Worker job cancelled {}", id));
    } else {
        const std::string error = result.error().display();
        json::Value payload = {{"attemptId", attempt}, {"error", error}, {"jobId", id}};
        if (auto sent = send_job_event(*outbox, "worker:error", json::dump_compact(payload)); !sent) {
            handler_error = sent.error();
        } else {
            // The service gets the whole text; what stays here loses the
            // signed queries of transfer addresses.
            const std::string local = redact_transfer_urls(error);
            record("Worker job failed", local, "failed", fmt::format("Worker job failed {}: {}", id, local));
        }
    }

    if (on_finished) on_finished();
    (void)send_job_event(*outbox, "worker:ready", "");
    if (handler_error) state::push_log(app, fmt::format("Worker job handler error: {}", handler_error->display()));
}

}  // namespace

void start_job_task(state::AppHandle app, JobAssignment job, std::string worker_token,
                    std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                    std::function<void()> on_finished) {
    start_job_task_beating(std::move(app), std::move(job), std::move(worker_token), std::move(outbox),
                           std::move(cancel), std::move(on_finished), job_heartbeat_period);
}

void start_job_task_beating(state::AppHandle app, JobAssignment job, std::string worker_token,
                            std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                            std::function<void()> on_finished, std::chrono::milliseconds heartbeat_period) {
    Runtime* runtime = app.runtime();
    if (!runtime) {
        if (on_finished) on_finished();
        return;
    }
    asio::co_spawn(runtime->context(),
                   run_worker_job(std::move(app), std::move(job), std::move(worker_token), std::move(outbox),
                                  std::move(cancel), std::move(on_finished), heartbeat_period),
                   asio::detached);
}

}  // namespace ravo::render
