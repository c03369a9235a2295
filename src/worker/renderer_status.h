#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "state/settings.h"
#include "support/json.h"
#include "support/result.h"
#include "worker/service_records.h"

namespace ravo::worker {

// The renderer's registration status and statistics, as get_worker_stats
// answers it. Built anew on every call.
struct WorkerStats {
    bool registered = false;
    std::string status;
    bool is_online = false;
    std::string name;
    std::optional<std::string> client_id;
    std::uint64_t jobs_completed = 0;
    std::uint64_t jobs_failed = 0;
    std::uint64_t total_render_time_seconds = 0;
    std::int64_t slots_available = 0;
    std::int64_t slots_total = 0;
    std::optional<WorkerComplianceSummary> compliance;
};

// The fallback's slot total when the service has no status endpoint.
inline constexpr std::int64_t fallback_slots_total = 5;

// The settings' machine id trimmed, or the `config` error "renderer machine
// id is missing; restart Ravo and try again".
Result<std::string> require_machine_id(const state::AppConfig& config);

// The URL with machineId=<id> (form-encoded) after any query it has, in its
// standard serialisation; `invalid_input` "invalid URL: <url>" when the
// text is not an absolute URL.
Result<std::string> append_machine_id_query(std::string_view url, std::string_view machine_id);

// The free slot count of a /servers/slots answer: the value itself, its
// "slots", its "available", "/data/slots", "/data/available", the first
// that is an integer within the signed 64-bit range.
std::optional<std::int64_t> parse_slot_count(const json::Value& value);

// Asks the service for this PC's registration, brings the settings'
// registration fields and the worker token in line with the answer, saves
// the settings, emits "app:state" and returns the stats. A 404 answer
// falls back to the settings (logged, nothing saved).
boost::asio::awaitable<Result<WorkerStats>> refresh_renderer_status(state::AppHandle app, std::string access_token);

// The number of free public renderer slots; needs no sign-in.
boost::asio::awaitable<Result<std::int64_t>> fetch_server_slots(state::AppHandle app);

// The commands: the stats (needs a sign-in) and the free slots.
boost::asio::awaitable<Result<WorkerStats>> get_worker_stats(state::AppHandle app);
boost::asio::awaitable<Result<std::int64_t>> get_server_slots(state::AppHandle app);

}  // namespace ravo::worker

template <>
struct ravo::json::Record<ravo::worker::WorkerStats> {
    using T = ravo::worker::WorkerStats;
    static constexpr std::string_view name = "WorkerStats";
    static constexpr auto fields = std::make_tuple(
        json::required("registered", &T::registered), json::required("status", &T::status),
        json::required("isOnline", &T::is_online), json::required("name", &T::name),
        json::optional("clientId", &T::client_id), json::required("jobsCompleted", &T::jobs_completed),
        json::required("jobsFailed", &T::jobs_failed),
        json::required("totalRenderTimeSeconds", &T::total_render_time_seconds),
        json::required("slotsAvailable", &T::slots_available), json::required("slotsTotal", &T::slots_total),
        json::optional("compliance", &T::compliance));
};
