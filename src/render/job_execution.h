#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "render/job_record.h"
#include "render/job_transfer.h"
#include "render/outbox.h"
#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"
#include "support/stop_signal.h"

namespace ravo::render {

// The renderer's integrity report of a replay job (render-report.json).
struct ReplayIntegrityReport {
    bool has_summary_mismatch = false;
};

struct JobOutcome {
    std::uint64_t duration_ms = 0;  // renderer run time
    std::uint64_t file_size = 0;    // bytes of the uploaded video
    std::optional<ReplayIntegrityReport> replay_integrity;
};

inline constexpr std::uint64_t side_file_limit = 131072;
inline constexpr std::uint64_t report_limit = 131072;

// The job's events on the worker session.
// Each fails with "worker socket writer is closed" once the session's
// writer has gone.
Result<void> send_job_event(Outbox& outbox, std::string event, std::string payload_json);
Result<void> emit_worker_progress(Outbox& outbox, const JobAssignment& job, std::uint64_t progress,
                                  std::string_view current_step, std::string_view phase);
Result<void> emit_worker_heartbeat(Outbox& outbox, const JobAssignment& job);

// Downloads one input into `destination` under the file ceiling and the
// job's budget; each body chunk gives way to `cancel`. Answers the bytes
// written.
boost::asio::awaitable<Result<std::uint64_t>> download_job_input(state::AppHandle app, std::string address,
                                                                 std::filesystem::path destination,
                                                                 std::string api_url, std::uint64_t file_limit,
                                                                 TransferBudget& budget,
                                                                 StopSignal::Receiver cancel);

// Streams the video by PUT (its size from the file, read in small pieces)
// with the worker token and the attempt id; until the response head it
// gives way to `cancel` and is limited to 1800 seconds.
boost::asio::awaitable<Result<void>> upload_job_output(state::AppHandle app, std::string url,
                                                       std::filesystem::path file, std::string worker_token,
                                                       std::string attempt_id, StopSignal::Receiver cancel);

// The value in the pretty JSON form, at most 131072 bytes.
Result<void> write_job_json_file(const std::filesystem::path& destination, const json::Value& value,
                                 std::string_view label);

// Runs one job end to end, on a strand of its own (its transfers race the
// cancel there); the job folder is removed on every way out.
boost::asio::awaitable<Result<JobOutcome>> execute_job(state::AppHandle app, JobAssignment job,
                                                       std::shared_ptr<Outbox> outbox, std::string worker_token,
                                                       StopSignal::Receiver cancel);

// The folder below which every job gets its own folder.
Result<std::filesystem::path> jobs_root();

}  // namespace ravo::render

template <>
struct ravo::json::Record<ravo::render::ReplayIntegrityReport> {
    using T = ravo::render::ReplayIntegrityReport;
    static constexpr std::string_view name = "ReplayIntegrityReport";
    static constexpr auto fields = std::make_tuple(json::required("has_summary_mismatch", &T::has_summary_mismatch));
};
