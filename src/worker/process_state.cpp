/*
 * Keeps the per-process worker bookkeeping and the rules for changing it. ConnectionGate merges
 * overlapping connection attempts into one run whose outcome reaches every waiter through a
 * one-slot channel. Each application state gets one WorkerProcess; the session functions compare
 * its generation counter under the runtime lock, so a stale session's status and finish writes
 * change nothing, and shutdowns bump a counter that a connecting sequence checks. Whenever the job
 * slot lock and the runtime lock are both held, the slot lock is taken first.
 */
#include "worker/process_state.h"

#include <map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/snapshot.h"

namespace ravo::worker {

namespace asio = boost::asio;
using boost::system::error_code;
using OutcomeChannel = asio::experimental::concurrent_channel<void(error_code, Result<void>)>;

// The sequence that runs, with the callers waiting for its outcome.
struct ConnectionGate::Flight {
    // Each waiter has its own channel; the list is only appended to under the gate's mutex while
    // this flight is current.
    std::vector<std::shared_ptr<OutcomeChannel>> waiters;
};

asio::awaitable<Result<void>> ConnectionGate::run(std::function<asio::awaitable<Result<void>>()> sequence) {
    std::shared_ptr<OutcomeChannel> waiter;
    std::shared_ptr<Flight> flight;
    {
        std::lock_guard lock(mutex_);
        if (current_) {
            // Capacity 1 lets Release's try_send leave the outcome without waiting for the
            // receiver.
            waiter = std::make_shared<OutcomeChannel>(co_await asio::this_coro::executor, 1);
            current_->waiters.push_back(waiter);
        } else {
            flight = current_ = std::make_shared<Flight>();
        }
    }
    if (waiter) {
        // as_tuple turns a closed channel into an error code instead of an exception.
        auto [ec, outcome] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
        // Closed without a value: the running sequence was torn down with
        // the runtime before it could answer.
        if (ec) co_return fail(ErrorKind::process, "worker socket startup failed");
        co_return outcome;
    }

    // Whatever way the sequence leaves (also torn down mid-way), the gate
    // opens and every waiter gets an answer or a closed channel.
    struct Release {
        ConnectionGate& gate;
        std::shared_ptr<Flight> flight;
        std::optional<Result<void>> outcome;
        // The gate reopens before any waiter is answered, so a waiter that calls run again at once
        // starts a new sequence instead of joining this ended one; the comparison lets this clear
        // only its own flight.
        ~Release() {
            {
                std::lock_guard lock(gate.mutex_);
                if (gate.current_ == flight) gate.current_.reset();
            }
            for (auto& w : flight->waiters) {
                // outcome is set only after the sequence returns; if it throws or the coroutine is
                // destroyed, waiters get only the close, which their receive turns into the
                // startup-failed error.
                if (outcome) w->try_send(error_code{}, *outcome);
                w->close();
            }
        }
    } release{*this, flight, std::nullopt};
    auto outcome = co_await sequence();
    // Stored before co_return so that Release's destructor, which runs as this scope exits, can
    // hand it on.
    release.outcome = outcome;
    co_return outcome;
}

namespace {

// One WorkerProcess per application state, found by the state's owner so
// that a state created later at a reused address never inherits it.
std::shared_ptr<WorkerProcess> process_of(const std::shared_ptr<state::ManagedState>& owner) {
    static std::mutex mutex;
    // Expired owners are swept on every call and a missing entry is created on first use, so each
    // live state maps to exactly one WorkerProcess.
    static std::map<std::weak_ptr<state::ManagedState>, std::shared_ptr<WorkerProcess>, std::owner_less<>> processes;
    std::lock_guard lock(mutex);
    std::erase_if(processes, [](const auto& entry) { return entry.first.expired(); });
    auto& process = processes[owner];
    if (!process) process = std::make_shared<WorkerProcess>();
    return process;
}

}  // namespace

std::shared_ptr<WorkerProcess> worker_process(const state::AppHandle& app) { return process_of(app.state_ptr()); }

namespace {

std::optional<SessionStart> start_session(const state::AppHandle& app, StopSignal::Sender stop,
                                          std::optional<std::uint64_t> shutdowns) {
    auto process = worker_process(app);
    auto started = app.state().with_runtime([&](state::RuntimeData& data) -> std::optional<SessionStart> {
        // The count is compared under the same runtime lock as begin_shutdown's increment: a
        // shutdown either comes first and cancels this start, or comes after and takes this
        // start's stop sender.
        if (shutdowns && *shutdowns != process->shutdowns.load()) return std::nullopt;
        SessionStart start;
        // Pre-increment: the first session is generation 1, so the initial 0 names no session.
        start.generation = ++process->latest_session;
        start.previous_stop = std::move(data.worker_stop);
        data.worker_stop = std::move(stop);
        data.worker_status = state::WorkerConnectionStatus::connecting;
        return start;
    });
    if (started) state::emit_state(app);
    return started;
}

}  // namespace

SessionStart begin_session(const state::AppHandle& app, StopSignal::Sender stop) {
    // Without a shutdown count start_session always yields a start, so this dereference never
    // meets an empty optional.
    return std::move(*start_session(app, std::move(stop), std::nullopt));
}

std::optional<SessionStart> begin_session_unless_shut_down(const state::AppHandle& app, StopSignal::Sender stop,
                                                           std::uint64_t shutdowns) {
    return start_session(app, std::move(stop), shutdowns);
}

std::optional<StopSignal::Sender> begin_shutdown(const state::AppHandle& app) {
    auto process = worker_process(app);
    return app.state().with_runtime([&](state::RuntimeData& data) {
        ++process->shutdowns;
        // Leaves no sender stored, so finish_session for the session that was running later takes
        // out none; the caller fires what this returns.
        return std::exchange(data.worker_stop, std::nullopt);
    });
}

void session_connected(const state::AppHandle& app, std::uint64_t generation,
                       const std::shared_ptr<render::Outbox>& outbox) {
    auto process = worker_process(app);
    std::lock_guard lock(process->outbox_mutex);
    // An older generation is ignored and an equal one overwrites; only a weak reference is kept,
    // so this never keeps the outbox alive.
    if (generation < process->outbox_generation) return;
    process->outbox_generation = generation;
    process->session_outbox = outbox;
}

std::shared_ptr<render::Outbox> current_session_outbox(const state::AppHandle& app) {
    auto process = worker_process(app);
    std::lock_guard lock(process->outbox_mutex);
    // Empty once every other holder has let go.
    return process->session_outbox.lock();
}

bool set_session_status(const state::AppHandle& app, std::uint64_t generation, state::WorkerConnectionStatus status) {
    auto process = worker_process(app);
    const bool written = app.state().with_runtime([&](state::RuntimeData& data) {
        if (generation != process->latest_session) return false;
        data.worker_status = status;
        return true;
    });
    // "app:state" is emitted outside the runtime lock and only when the status was written.
    if (written) state::emit_state(app);
    return written;
}

std::optional<StopSignal::Sender> finish_session(const state::AppHandle& app, std::uint64_t generation,
                                                 state::WorkerConnectionStatus status, bool clear_job) {
    auto process = worker_process(app);
    std::optional<StopSignal::Sender> stop;
    bool written = false;
    {
        // Holding the slot lock across the runtime update keeps job_runs true to the slot until
        // the active job id is decided.
        std::lock_guard slot_lock(process->job_slot.mutex);
        const bool job_runs = process->job_slot.job.has_value();
        app.state().with_runtime([&](state::RuntimeData& data) {
            if (generation != process->latest_session) return;
            // Moves the stored sender out, leaving none behind; it is returned unfired.
            std::swap(stop, data.worker_stop);
            if (clear_job && !job_runs) data.active_job_id.reset();
            data.worker_status = status;
            written = true;
        });
    }
    if (written) state::emit_state(app);
    return stop;
}

void clear_idle_active_job(const state::AppHandle& app) {
    auto process = worker_process(app);
    {
        std::lock_guard slot_lock(process->job_slot.mutex);
        // A running job keeps its id; release_job clears it when that job ends.
        if (process->job_slot.job) return;
        app.state().with_runtime([](state::RuntimeData& data) { data.active_job_id.reset(); });
    }
    state::emit_state(app);
}

void clear_active_job_id(const state::AppHandle& app, std::string_view job_id) {
    const bool cleared = app.state().with_runtime([&](state::RuntimeData& data) {
        // An empty id never equals job_id, and a newer job's id is left alone.
        if (data.active_job_id != job_id) return false;
        data.active_job_id.reset();
        return true;
    });
    if (cleared) state::emit_state(app);
}

void release_job(const state::AppHandle& app, std::string_view job_id) {
    auto process = worker_process(app);
    {
        std::shared_ptr<StopSignal::Sender> dropped;  // released after the lock
        std::lock_guard lock(process->job_slot.mutex);
        if (process->job_slot.job && process->job_slot.job->job_id == job_id) {
            // dropped is declared before the lock guard, so the cancel sender is destroyed after
            // the guard unlocks; if this was its last holder, any code that runs then cannot
            // deadlock on this lock.
            dropped = std::move(process->job_slot.job->cancel);
            process->job_slot.job.reset();
        }
    }
    // Runs even when the slot held another job or none; clear_active_job_id only clears a matching
    // id.
    clear_active_job_id(app, job_id);
}

}  // namespace ravo::worker
