#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "render/job_record.h"
#include "render/outbox.h"
#include "state/managed_state.h"
#include "support/stop_signal.h"

namespace ravo::render {

// Runs when a job has ended, before "worker:ready": the starter ends the
// job there (the session: its slot and its active job id) and answers the
// outbox that is to hear "worker:ready" (the session current at that
// moment, which may be newer than the job's own), or none.
using JobFinished = std::function<std::shared_ptr<Outbox>()>;

inline constexpr std::chrono::milliseconds job_heartbeat_period{15000};

// Starts the task of one accepted job on a strand of its own of
// app.runtime() and returns at once (the session never awaits it). The task
// sends heartbeats while the job runs, executes the job, sends
// "worker:complete" or "worker:error" (a cancelled job sends neither),
// records completed and failed jobs in the local history once the report
// was written to the socket (a report that never left is a handler error),
// then calls `on_finished` and sends "worker:ready" to the outbox it
// answers (an empty `on_finished`: the job's own). `cancel` firing ends the
// job as cancelled. The first heartbeat is queued before the job starts,
// then one every 15 seconds; it has stopped before the report, and after
// "worker:complete" or "worker:error" only "worker:ready" follows.
// Without a runtime nothing is started and `on_finished` runs at once.
void start_job_task(state::AppHandle app, JobAssignment job, std::string worker_token,
                    std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                    JobFinished on_finished);
// The same with the heartbeat's period as a parameter (tests use short ones).
void start_job_task_beating(state::AppHandle app, JobAssignment job, std::string worker_token,
                            std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                            JobFinished on_finished, std::chrono::milliseconds heartbeat_period);

// "{ms}ms | {mb} MB": the history detail of a completed job.
std::string job_detail_text(std::uint64_t duration_ms, std::uint64_t file_size);

}  // namespace ravo::render
