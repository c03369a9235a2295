#include "worker/session.h"

#include <atomic>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "render/job_task.h"
#include "state/activity_log.h"
#include "state/settings.h"
#include "support/runtime.h"
#include "worker/frames.h"
#include "worker/process_state.h"

namespace ravo::worker {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view busy_error = "Worker is already rendering another job";

// The only writer of the socket: drains the queue in order, one message in
// flight, and tells each frame's notice whether it was written. Ends when
// the queue is closed (frames still queued are lost, their notices told),
// when it has ended and is empty, or at the first failed write, which
// closes the queue for every sender. Holds the connection for as long as it
// runs.
asio::awaitable<void> run_worker_writer(std::shared_ptr<WebSocketClient> socket, std::shared_ptr<FrameQueue> queue) {
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    queue->set_wake([wake, executor] { asio::post(executor, [wake] { wake->cancel(); }); });
    for (;;) {
        if (auto frame = queue->pop()) {
            auto sent = co_await socket->write_text(std::move(frame->text));
            if (!sent) {
                queue->close();
                break;  // the frame's notice reports the closed writer
            }
            frame->notice.report({});
            continue;
        }
        if (queue->is_closed() || queue->is_ended()) break;
        wake->expires_at(asio::steady_timer::time_point::max());
        (void)co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    queue->set_wake(nullptr);
}

// Ends the session with an error when the service says nothing for longer
// than the open packet allows: the timer closes the socket, and the read
// that was waiting then ends.
struct SilenceWatch {
    explicit SilenceWatch(asio::any_io_executor strand) : timer(std::move(strand)) {}
    asio::steady_timer timer;
    std::optional<std::chrono::milliseconds> limit;
    // On the strand. A wait that had already expired when it was disarmed
    // still runs its handler; the round tells it that it is out of date.
    std::uint64_t round = 0;
    bool expired = false;

    static void arm(const std::shared_ptr<SilenceWatch>& watch, const std::shared_ptr<WebSocketClient>& socket) {
        if (!watch->limit) return;
        watch->timer.expires_after(*watch->limit);
        watch->timer.async_wait([watch, round = ++watch->round, weak = std::weak_ptr<WebSocketClient>(socket)](
                                    boost::system::error_code ec) {
            if (ec || round != watch->round) return;
            watch->expired = true;
            if (auto s = weak.lock()) s->close();
        });
    }
    void disarm() {
        ++round;
        timer.cancel();
    }
    AppError error() const {
        return AppError{ErrorKind::websocket,
                        fmt::format("read: no message from the service for {} ms", limit ? limit->count() : 0)};
    }
};

struct Session {
    state::AppHandle app;
    std::string token;
    std::optional<ConnectAck::Sender> ack;
    JobRunner run_job;
    std::uint64_t generation = 0;
    std::shared_ptr<WorkerProcess> process;
    std::shared_ptr<SessionOutbox> outbox;
    std::shared_ptr<SilenceWatch> silence;
    json::Value auth_payload;
    bool departed = false;  // the service ended the namespace session

    ActiveJobSlot& slot() { return process->job_slot; }

    // Handles one text frame; an error ends the session.
    Result<void> on_text(const std::string& text) {
        if (text.starts_with("0")) {
            silence->limit = parse_silence_limit(text);
            return outbox->send_frame(namespace_connect_frame(auth_payload));
        }
        if (text == ping_frame) return outbox->send_frame(std::string(pong_frame));
        if (text.starts_with(namespace_ack_prefix)) {
            set_session_status(app, generation, state::WorkerConnectionStatus::connected);
            if (ack) {
                ack->accept();
                ack.reset();
            }
            return emit_worker_ready(*outbox);
        }
        if (is_namespace_disconnect(text)) {
            departed = true;
            return {};
        }
        if (auto reason = parse_namespace_rejection(text)) {
            if (ack) {
                ack->refuse(*reason);
                ack.reset();
            }
            return fail(ErrorKind::process, *reason);
        }
        if (auto event = parse_namespace_event(text)) {
            if (event->first == "job:assigned") return on_job_assigned(event->second);
            if (event->first == "job:cancel") on_job_cancel(event->second);
        }
        return {};
    }

    Result<void> on_job_assigned(const json::Value& payload) {
        auto job = render::read_job_assignment(payload);
        if (!job) return std::unexpected(job.error());
        const std::string id = job->id;
        const std::string attempt_id = render::job_attempt_id(*job);
        auto [cancel_sender, cancel_receiver] = StopSignal::make();
        {
            std::lock_guard lock(slot().mutex);
            if (slot().job) return emit_worker_error(*outbox, id, attempt_id, busy_error);
            slot().job = ActiveWorkerJob{id, std::make_shared<StopSignal::Sender>(std::move(cancel_sender))};
        }
        state::set_active_job_id(app, id);
        state::push_log(app, fmt::format("Worker job assigned {}", id));
        // "worker:ready" goes to the session current when the job ends,
        // which is a newer one when the job has outlived this one.
        run_job(app, std::move(*job), token, outbox, std::move(cancel_receiver), [app = app, id] {
            release_job(app, id);
            return current_session_outbox(app);
        });
        return {};
    }

    void on_job_cancel(const json::Value& payload) {
        std::string job_id;
        if (payload.is_object())
            if (auto it = payload.find("jobId"); it != payload.end() && it->is_string()) job_id = it->get<std::string>();
        // Both under the slot's lock: the line comes before anything the job
        // writes once it has stopped and given the slot back.
        std::lock_guard lock(slot().mutex);
        if (!slot().job || slot().job->job_id != job_id) return;
        slot().job->cancel->fire();
        state::push_log(app, fmt::format("Worker job cancel requested {}", job_id));
    }
};

asio::awaitable<Result<void>> session_on_strand(state::AppHandle app, std::string token, StopSignal::Receiver stop,
                                                ConnectAck::Sender connect_ack, SessionOptions options) {
    auto strand = co_await asio::this_coro::executor;
    Session session{.app = app,
                    .token = std::move(token),
                    .ack = std::move(connect_ack),
                    .run_job = options.run_job ? options.run_job : JobRunner(render::start_job_task),
                    .generation = options.generation,
                    .process = worker_process(app),
                    .outbox = nullptr,
                    .silence = std::make_shared<SilenceWatch>(strand),
                    .auth_payload = json::Value()};

    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    auto url = worker_socket_url(config->api_url);
    if (!url) co_return std::unexpected(url.error());
    session.auth_payload = worker_auth_payload(*config, session.token);

    // The stop signal closes the socket, which also ends a connection
    // attempt still in progress; the session then ends normally.
    auto socket = std::make_shared<WebSocketClient>(strand, options.socket);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    stop.on_stop([weak = std::weak_ptr<WebSocketClient>(socket), stopped] {
        stopped->store(true);
        if (auto s = weak.lock()) s->close();
    });

    auto connected = co_await socket->connect(*url);
    if (stopped->load()) co_return Result<void>{};
    if (!connected) co_return std::unexpected(connected.error());

    auto queue = std::make_shared<FrameQueue>();
    session.outbox = std::make_shared<SessionOutbox>(queue);
    asio::co_spawn(strand, run_worker_writer(socket, queue), asio::detached);
    session_connected(app, session.generation, session.outbox);

    auto end_normally = [&]() -> Result<void> {
        session.silence->disarm();
        cancel_active_job(session.slot());
        queue->close();
        socket->close();
        return {};
    };
    // On an error the writer goes on draining the queue for a job that
    // outlives the session, for as long as the connection takes writes.
    auto end_with = [&](AppError error) -> Result<void> {
        session.silence->disarm();
        return std::unexpected(std::move(error));
    };
    // A connection that failed to read (dropped, cut short, or silent past
    // its limit) takes no more writes either: whatever is queued, or queued
    // later by a job that outlives the session, is known never to be sent.
    auto end_unreadable = [&](AppError error) -> Result<void> {
        queue->close();
        socket->close();
        return end_with(std::move(error));
    };
    for (;;) {
        if (stopped->load()) co_return end_normally();
        SilenceWatch::arm(session.silence, socket);
        auto message = co_await socket->read();
        session.silence->disarm();
        if (stopped->load()) co_return end_normally();
        if (session.silence->expired) co_return end_unreadable(session.silence->error());
        if (!message) co_return end_unreadable(message.error());
        switch (message->kind) {
        case WebSocketMessage::Kind::end:
        case WebSocketMessage::Kind::close: co_return end_normally();
        case WebSocketMessage::Kind::binary: continue;
        case WebSocketMessage::Kind::text: break;
        }
        if (auto handled = session.on_text(message->data); !handled) co_return end_with(handled.error());
        if (session.departed) co_return end_normally();
    }
}

}  // namespace

void cancel_active_job(ActiveJobSlot& slot) {
    std::shared_ptr<StopSignal::Sender> cancel;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.job) cancel = slot.job->cancel;
    }
    if (cancel) cancel->fire();
}

asio::awaitable<Result<void>> run_worker_session(state::AppHandle app, std::string worker_token,
                                                 StopSignal::Receiver stop, ConnectAck::Sender connect_ack,
                                                 SessionOptions options) {
    if (!app.runtime()) co_return fail(ErrorKind::process, "the asynchronous runtime is not running");
    Strand strand = asio::make_strand(app.runtime()->context());
    auto body = session_on_strand(std::move(app), std::move(worker_token), std::move(stop), std::move(connect_ack),
                                  std::move(options));
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace ravo::worker
