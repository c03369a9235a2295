#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"
#include "support/stop_signal.h"
#include "worker/connect_ack.h"
#include "worker/frame_queue.h"
#include "worker/job_record.h"
#include "worker/web_socket.h"

namespace ravo::worker {

// The job that is running: its id (not its attempt id) and the sending end
// of its cancel signal. The sender is shared so that it can be fired after
// the slot's lock is released: a cancel callback may run the job's own code
// on the firing thread, and that code takes the slot's lock when it ends.
struct ActiveWorkerJob {
    std::string job_id;
    std::shared_ptr<StopSignal::Sender> cancel;
};

// One per session, shared by the session and its job tasks: at most one job
// at a time. The lock is only held for a moment, never across a wait, and
// nothing is fired, logged or emitted while it is held.
struct ActiveJobSlot {
    std::mutex mutex;
    std::optional<ActiveWorkerJob> job;
};

// Fires the running job's cancel signal, if a job is in the slot. The slot
// itself is left as it is.
void cancel_active_job(ActiveJobSlot& slot);

// Starts the task of one accepted job and returns at once; `on_finished`
// must run when the job has ended (it empties the slot), before the task
// clears the active job id and sends "worker:ready". The production runner
// is start_job_task; tests pass their own.
using JobRunner = std::function<void(state::AppHandle app, JobAssignment job, std::string worker_token,
                                     std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                                     std::function<void()> on_finished)>;

struct SessionOptions {
    WebSocketOptions socket;
    JobRunner run_job;  // empty: start_job_task
};

// One connection to the service's worker socket, from the settings' apiUrl,
// until the stop signal, the end of the stream or a close message (success;
// a running job is cancelled) or an error (the running job keeps going).
// Never reconnects. `app` must have a runtime.
boost::asio::awaitable<Result<void>> run_worker_session(state::AppHandle app, std::string worker_token,
                                                        StopSignal::Receiver stop, ConnectAck::Sender connect_ack,
                                                        SessionOptions options = {});

}  // namespace ravo::worker
