#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "render/outbox.h"
#include "state/managed_state.h"
#include "support/result.h"
#include "support/stop_signal.h"

namespace ravo::worker {

// The job that is running: its id (not its attempt id) and the sending end
// of its cancel signal. The sender is shared so that it can be fired after
// the slot's lock is released: a cancel callback may run the job's own code
// on the firing thread, and that code takes the slot's lock when it ends.
struct ActiveWorkerJob {
    std::string job_id;
    std::shared_ptr<StopSignal::Sender> cancel;
};

// At most one job at a time for the whole process, whichever session
// accepted it: a job that outlives its session still holds the slot, so a
// later session refuses new jobs until it has ended. The lock is only held
// for a moment, never across a wait, and nothing is fired, logged or
// emitted while it is held. When it is held together with the runtime
// lock, it was taken first.
struct ActiveJobSlot {
    std::mutex mutex;
    std::optional<ActiveWorkerJob> job;
};

// Runs one connection sequence at a time. A caller that arrives while one
// runs does not start its own: it waits for the running one and answers
// with that outcome.
class ConnectionGate {
public:
    boost::asio::awaitable<Result<void>> run(std::function<boost::asio::awaitable<Result<void>>()> sequence);

    struct Flight;

private:
    std::mutex mutex_;
    std::shared_ptr<Flight> current_;
};

// What the worker keeps for as long as the application state lives (the
// whole process): the one job slot, the connection gate, the generation of
// the newest session and the count of shutdowns (both changed under the
// runtime lock only), and the outbox of the newest session that connected.
struct WorkerProcess {
    ActiveJobSlot job_slot;
    ConnectionGate connecting;
    std::uint64_t latest_session = 0;
    std::atomic<std::uint64_t> shutdowns{0};

    std::mutex outbox_mutex;  // guards the two below
    std::uint64_t outbox_generation = 0;
    std::weak_ptr<render::Outbox> session_outbox;
};

std::shared_ptr<WorkerProcess> worker_process(const state::AppHandle& app);

// Starts a new session generation under one runtime lock: its stop sender
// replaces the stored one and the status becomes "connecting"; then
// "app:state". Answers the generation and the previous stop sender, which
// the caller fires.
struct SessionStart {
    std::uint64_t generation = 0;
    std::optional<StopSignal::Sender> previous_stop;
};
SessionStart begin_session(const state::AppHandle& app, StopSignal::Sender stop);
// The same, only while no shutdown has begun since `shutdowns` was read
// (WorkerProcess::shutdowns): none, and `stop` dropped, when one has.
std::optional<SessionStart> begin_session_unless_shut_down(const state::AppHandle& app, StopSignal::Sender stop,
                                                           std::uint64_t shutdowns);

// The start of a shutdown, under one runtime lock: a connection sequence
// that runs learns of it (see begin_session_unless_shut_down), and the
// stored stop sender is taken out for the caller to fire.
std::optional<StopSignal::Sender> begin_shutdown(const state::AppHandle& app);

// Session `generation` has connected: unless a newer one has, its outbox is
// the one that hears "worker:ready" from jobs that end from now on.
void session_connected(const state::AppHandle& app, std::uint64_t generation,
                       const std::shared_ptr<render::Outbox>& outbox);
// The outbox of the newest session that connected, while anything holds it.
std::shared_ptr<render::Outbox> current_session_outbox(const state::AppHandle& app);

// Sets the status for session `generation`, only while it is the newest
// (a stale session's late write changes nothing); then "app:state".
// False when stale.
bool set_session_status(const state::AppHandle& app, std::uint64_t generation, state::WorkerConnectionStatus status);

// The end of session `generation`, while it is the newest, under one
// runtime lock: its stop sender is taken out (and answered, unfired), the
// status set, and with `clear_job` the active job id cleared unless a job
// still runs (that job clears its own id when it ends). Nothing when stale.
std::optional<StopSignal::Sender> finish_session(const state::AppHandle& app, std::uint64_t generation,
                                                 state::WorkerConnectionStatus status, bool clear_job);

// Clears the active job id unless a job still runs.
void clear_idle_active_job(const state::AppHandle& app);

// Clears the active job id when it is `job_id`: a job that ends clears its
// own id and never a newer job's.
void clear_active_job_id(const state::AppHandle& app, std::string_view job_id);

// The end of job `job_id`, which the session hands to the job task as its
// `on_finished`: the job slot is emptied if it still holds this job, then
// the active job id is cleared if it is still this job's. The job task
// sends "worker:ready" only after this.
void release_job(const state::AppHandle& app, std::string_view job_id);

}  // namespace ravo::worker
