/*
 * Provides start_job_task, which here only calls on_finished, when one is given, at once.
 */
#include "worker/job_task.h"

namespace ravo::worker {

void start_job_task(state::AppHandle app, JobAssignment job, std::string worker_token,
                    std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                    std::function<void()> on_finished) {
    (void)app;
    (void)job;
    (void)worker_token;
    (void)outbox;
    (void)cancel;
    if (on_finished) on_finished();
}

}  // namespace ravo::worker
