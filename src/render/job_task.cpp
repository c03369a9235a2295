#include "render/job_task.h"

#include <charconv>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
using Clock = std::chrono::steady_clock;


std::string job_detail_text(std::uint64_t duration_ms, std::uint64_t file_size) {
    char mb[64];
    // to_chars writes "." under any locale and rounds an exact tie to the
    // even digit (0.25 MB reads 0.2).
    auto written = std::to_chars(mb, mb + sizeof mb, static_cast<double>(file_size) / 1048576.0,
                                 std::chars_format::fixed, 1);
    return fmt::format("{}ms | {} MB", duration_ms, std::string_view(mb, written.ptr));
}

namespace {

// Beats every `period` after the first beat, which the job task queued
// itself before the job started, until the job task cancels it. A beat
// that falls behind is sent as soon as the task runs again.
asio::awaitable<void> run_job_heartbeat(std::shared_ptr<Outbox> outbox, JobAssignment job,
                                        std::chrono::milliseconds period, Clock::time_point first) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = first + period;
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

// Queues the event and completes once it has been written to the socket,
// or with the reason it never will be.
asio::awaitable<Result<void>> deliver_job_event(std::shared_ptr<Outbox> outbox, std::string event,
                                                std::string payload_json) {
    auto initiate = [&](auto handler) {
        using Handler = decltype(handler);
        // The handler resumes this task on its own strand, whichever thread
        // learns of the write.
        auto executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        outbox->deliver(std::move(event), std::move(payload_json), [held, executor](Result<void> written) {
            asio::post(executor, [held, written = std::move(written)]() mutable {
                if (*held) std::move(**held)(std::move(written));
                held->reset();
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(initiate,
                                                                                               asio::use_awaitable);
}

// Runs on a strand of its own: the races of the job's operations (a
// transfer or the renderer against the cancel, the job against its
// heartbeat) complete and cancel one another only there.
asio::awaitable<void> run_worker_job(state::AppHandle app, JobAssignment job, std::string worker_token,
                                     std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                                     JobFinished on_finished, std::chrono::milliseconds beat_period) {
    const std::string id = job.id;
    const std::string attempt = job_attempt_id(job);
    // The first beat leaves before anything of the job can run or fail.
    const auto first_beat = Clock::now();
    (void)emit_worker_heartbeat(*outbox, job);
    // The heartbeat ends with the job: the race below returns only after it
    // has stopped, so no beat follows the report.
    auto raced = co_await (execute_job(app, job, outbox, std::move(worker_token), cancel) ||
                           run_job_heartbeat(outbox, job, beat_period, first_beat));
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
        if (auto sent = co_await deliver_job_event(outbox, "worker:complete", json::dump_compact(payload)); !sent) {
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
        if (auto sent = co_await deliver_job_event(outbox, "worker:error", json::dump_compact(payload)); !sent) {
            handler_error = sent.error();
        } else {
            // The service gets the whole text; what stays here loses the
            // signed queries of transfer addresses.
            const std::string local = redact_transfer_urls(error);
            record("Worker job failed", local, "failed", fmt::format("Worker job failed {}: {}", id, local));
        }
    }

    std::shared_ptr<Outbox> ready_to = on_finished ? on_finished() : outbox;
    if (ready_to) (void)send_job_event(*ready_to, "worker:ready", "");
    if (handler_error) state::push_log(app, fmt::format("Worker job handler error: {}", handler_error->display()));
}

}  // namespace

void start_job_task(state::AppHandle app, JobAssignment job, std::string worker_token,
                    std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                    JobFinished on_finished) {
    start_job_task_beating(std::move(app), std::move(job), std::move(worker_token), std::move(outbox),
                           std::move(cancel), std::move(on_finished), job_heartbeat_period);
}

void start_job_task_beating(state::AppHandle app, JobAssignment job, std::string worker_token,
                            std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                            JobFinished on_finished, std::chrono::milliseconds heartbeat_period) {
    Runtime* runtime = app.runtime();
    if (!runtime) {
        if (on_finished) on_finished();
        return;
    }
    asio::co_spawn(asio::make_strand(runtime->context()),
                   run_worker_job(std::move(app), std::move(job), std::move(worker_token), std::move(outbox),
                                  std::move(cancel), std::move(on_finished), heartbeat_period),
                   asio::detached);
}

}  // namespace ravo::render
