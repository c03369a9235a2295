#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "render/job_record.h"
#include "render/job_task.h"
#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"
#include "support/stop_signal.h"
#include "worker/connect_ack.h"
#include "worker/frame_queue.h"
#include "worker/process_state.h"
#include "worker/web_socket.h"

namespace ravo::worker {

// Fires the running job's cancel signal, if a job is in the slot. The slot
// itself is left as it is.
void cancel_active_job(ActiveJobSlot& slot);

// Starts the task of one accepted job and returns at once; `on_finished`
// must run when the job has ended (release_job: the slot, then the job's
// active id), before the task sends "worker:ready" to the outbox it answers
// (that of the session current by then). The production runner is
// start_job_task; tests pass their own.
using JobRunner = std::function<void(state::AppHandle app, render::JobAssignment job, std::string worker_token,
                                     std::shared_ptr<render::Outbox> outbox, StopSignal::Receiver cancel,
                                     render::JobFinished on_finished)>;

struct SessionOptions {
    WebSocketOptions socket;
    JobRunner run_job;  // empty: start_job_task
    // The session's generation (begin_session): its status writes count
    // only while it is the newest session.
    std::uint64_t generation = 0;
};

// One connection to the service's worker socket, from the settings' apiUrl,
// until the stop signal, the service's close message or its namespace
// disconnect "41/workers" (success; a running job is cancelled) or an error
// (the running job keeps going): a read error, and silence for longer than
// the open packet's pingInterval + pingTimeout, are errors, after which the
// connection takes no more frames. Jobs go to the
// process's one job slot. Never reconnects. `app` must have a runtime.
boost::asio::awaitable<Result<void>> run_worker_session(state::AppHandle app, std::string worker_token,
                                                        StopSignal::Receiver stop, ConnectAck::Sender connect_ack,
                                                        SessionOptions options = {});

}  // namespace ravo::worker
