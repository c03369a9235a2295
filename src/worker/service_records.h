#pragma once

// The records the service sends in the `data` of its worker answers. They
// are read strictly (auth::decode_api_response); only the compliance
// summary is ever written, inside the WorkerStats reply.

#include <cstdint>
#include <optional>
#include <string>

#include "support/json.h"

namespace ravo::worker {

// The public renderer slot counts.
struct ServerSlots {
    std::int64_t slots = 0;  // free now; may be zero or negative as sent
    std::int64_t total = 0;
};

// This PC's worker record on the service.
struct ServerWorkerStatus {
    std::string client_id;
    std::optional<std::string> name;
    bool is_online = false;
    std::uint64_t jobs_completed = 0;
    std::uint64_t jobs_failed = 0;
    std::uint64_t total_render_time_seconds = 0;
};

// The weekly activity summary; passed on to the UI uninterpreted.
struct WorkerComplianceSummary {
    std::uint64_t active_seconds_this_week = 0;
    std::uint64_t required_seconds_per_week = 0;
    std::string status;
    std::optional<std::string> grace_ends_at;
    std::optional<std::string> window_started_at;
};

// GET /servers/me/status. Active only when registered and status is
// exactly "ACTIVE".
struct ServerStatusResponse {
    bool registered = false;
    std::string status;
    ServerSlots slots;
    std::optional<ServerWorkerStatus> worker;
    std::optional<WorkerComplianceSummary> compliance;
};

// The answer to a registration and to a worker-token request.
struct RegisterPayload {
    std::string token;
    std::string client_id;
    std::optional<std::string> status;
};

inline constexpr std::string_view active_status = "ACTIVE";

}  // namespace ravo::worker

namespace ravo::json {

template <>
struct Record<worker::ServerSlots> {
    using T = worker::ServerSlots;
    static constexpr std::string_view name = "ServerSlots";
    static constexpr auto fields = std::make_tuple(required("slots", &T::slots), required("total", &T::total));
};

template <>
struct Record<worker::ServerWorkerStatus> {
    using T = worker::ServerWorkerStatus;
    static constexpr std::string_view name = "ServerWorkerStatus";
    static constexpr auto fields = std::make_tuple(
        required("clientId", &T::client_id), optional("name", &T::name), required("isOnline", &T::is_online),
        required("jobsCompleted", &T::jobs_completed), required("jobsFailed", &T::jobs_failed),
        required("totalRenderTimeSeconds", &T::total_render_time_seconds));
};

template <>
struct Record<worker::WorkerComplianceSummary> {
    using T = worker::WorkerComplianceSummary;
    static constexpr std::string_view name = "WorkerComplianceSummary";
    static constexpr auto fields = std::make_tuple(
        required("activeSecondsThisWeek", &T::active_seconds_this_week),
        required("requiredSecondsPerWeek", &T::required_seconds_per_week), required("status", &T::status),
        optional("graceEndsAt", &T::grace_ends_at), optional("windowStartedAt", &T::window_started_at));
};

template <>
struct Record<worker::ServerStatusResponse> {
    using T = worker::ServerStatusResponse;
    static constexpr std::string_view name = "ServerStatusResponse";
    static constexpr auto fields =
        std::make_tuple(required("registered", &T::registered), required("status", &T::status),
                        required("slots", &T::slots), optional("worker", &T::worker),
                        optional("compliance", &T::compliance));
};

template <>
struct Record<worker::RegisterPayload> {
    using T = worker::RegisterPayload;
    static constexpr std::string_view name = "RegisterPayload";
    static constexpr auto fields = std::make_tuple(required("token", &T::token), required("clientId", &T::client_id),
                                                   optional("status", &T::status));
};

}  // namespace ravo::json
