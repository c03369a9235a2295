#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::worker {

// One job of this renderer as the service records it; passed to the UI
// unchanged (all twelve keys, absent values as null).
struct WorkerHistoryEntry {
    std::string id;
    std::string status;
    std::optional<std::string> replay_name;
    std::string title;
    std::optional<std::string> difficulty;
    std::optional<std::uint64_t> output_size_bytes;
    std::optional<std::string> queued_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};

// GET /servers/me/history?limit=80&machineId=...: the newest jobs, in the
// service's order. A 404 answer is an empty list; one bad entry fails all.
boost::asio::awaitable<Result<std::vector<WorkerHistoryEntry>>> get_worker_history(state::AppHandle app);

}  // namespace ravo::worker

template <>
struct ravo::json::Record<ravo::worker::WorkerHistoryEntry> {
    using T = ravo::worker::WorkerHistoryEntry;
    static constexpr std::string_view name = "WorkerHistoryEntry";
    static constexpr auto fields = std::make_tuple(
        json::required("id", &T::id), json::required("status", &T::status),
        json::optional("replayName", &T::replay_name), json::required("title", &T::title),
        json::optional("difficulty", &T::difficulty), json::optional("outputSizeBytes", &T::output_size_bytes),
        json::optional("queuedAt", &T::queued_at), json::optional("startedAt", &T::started_at),
        json::optional("completedAt", &T::completed_at), json::optional("durationMs", &T::duration_ms),
        json::optional("errorCode", &T::error_code), json::optional("errorMessage", &T::error_message));
};
