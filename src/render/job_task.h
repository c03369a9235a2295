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

inline constexpr std::chrono::milliseconds job_heartbeat_period{15000};

// Starts the task of one accepted job on app.runtime() and returns at once
// (the session never awaits it). The task sends heartbeats while the job
// runs, executes the job, sends "worker:complete" or "worker:error" (a
// cancelled job sends neither), records completed and failed jobs in the
// local history, then calls `on_finished` (the session ends the job there:
// its slot and its active job id) and sends "worker:ready". `cancel` firing
// ends the job as cancelled. The heartbeat beats at once and then every 15
// seconds; it has stopped before the report, and after "worker:complete"
// or "worker:error" only "worker:ready" follows.
// Without a runtime nothing is started and `on_finished` runs at once.
void start_job_task(state::AppHandle app, JobAssignment job, std::string worker_token,
                    std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                    std::function<void()> on_finished);
// The same with the heartbeat's period as a parameter (tests use short ones).
void start_job_task_beating(state::AppHandle app, JobAssignment job, std::string worker_token,
                            std::shared_ptr<Outbox> outbox, StopSignal::Receiver cancel,
                            std::function<void()> on_finished, std::chrono::milliseconds heartbeat_period);

// "{ms}ms | {mb} MB": the history detail of a completed job.
std::string job_detail_text(std::uint64_t duration_ms, std::uint64_t file_size);

}  // namespace ravo::render
