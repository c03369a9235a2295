/*
 * Reads the renderer's registration state from the service and keeps the local settings and the
 * worker token in line with it. refresh_renderer_status sends GET /servers/me/status with the
 * access token and the machine id, then decodes the answer. It applies the answer to the current
 * settings through update_config, emits the app state, and builds WorkerStats from the answer and
 * the saved settings. A 404 answer switches to local_status_fallback instead, which reports what
 * the settings hold and saves nothing. fetch_server_slots reads the public slot count without a
 * sign-in and uses parse_slot_count to accept several answer shapes.
 */
#include "worker/renderer_status.h"

#include <limits>

#include "auth/api_response.h"
#include "auth/service_access.h"
#include "state/activity_log.h"
#include "state/secrets.h"
#include "state/snapshot.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/url.h"

namespace ravo::worker {
namespace {

namespace asio = boost::asio;

constexpr std::string_view fallback_log_line =
    "Renderer status endpoint is not available on this API version; using local status fallback";

// Accepts only JSON integers that fit in int64. Negative values are kept, while an unsigned value
// above 2^63−1, a float or a non-number gives nothing.
std::optional<std::int64_t> acceptable_count(const json::Value* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// Returns null for a value that is not an object or for a missing key, so parse_slot_count can
// probe an answer of any shape.
const json::Value* member(const json::Value& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The status as the settings keep it, for a service without the status
// endpoint. Nothing is saved.
asio::awaitable<Result<WorkerStats>> local_status_fallback(state::AppHandle app) {
    // The log line is pushed on every call to the fallback.
    state::push_log(app, fallback_log_line);
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    // A failed slot lookup does not fail the fallback; it is reported as 0 free slots.
    auto slots = co_await fetch_server_slots(app);

    WorkerStats stats;
    // The settings count as registered only when the registration belongs to the account that is
    // signed in now; a registration left by another account shows as UNKNOWN.
    stats.registered =
        config->is_server && !text::is_blank(config->user_id) && config->registered_user_id == config->user_id;
    stats.status = stats.registered ? std::string(active_status) : "UNKNOWN";
    stats.name = config->server_name;
    if (!text::is_blank(config->server_client_id)) stats.client_id = config->server_client_id;
    stats.slots_available = slots ? *slots : 0;
    // slots_total is a constant here, not a value from the service.
    stats.slots_total = fallback_slots_total;
    co_return stats;
}

// Brings the registration fields in line with a status answer. An inactive
// registration also loses its worker token; when that deletion fails the
// settings are not saved.
Result<void> apply_status(state::AppConfig& config, const ServerStatusResponse& answer, bool active,
                          const state::AppPaths& paths) {
    // An inactive answer clears the local registration and returns the result of storing an empty
    // worker token, which makes that result the outcome of the update.
    if (!active) {
        config.is_server = false;
        config.registered_user_id.clear();
        config.server_client_id.clear();
        config.server_status = answer.status;
        config.server_auto_reconnect = false;
        return state::store_secret(paths, state::SecretKind::worker_token, "");
    }
    // An active answer without a worker record leaves the settings unchanged. An answer with a
    // worker record assigns the registration to the current account and changes the name only when
    // the service sent one.
    if (answer.worker) {
        config.is_server = true;
        config.registered_user_id = config.user_id;
        config.server_client_id = answer.worker->client_id;
        config.server_status = answer.status;
        if (answer.worker->name) config.server_name = *answer.worker->name;
    }
    return {};
}

WorkerStats stats_from(const ServerStatusResponse& answer, bool active, const state::AppConfig& saved) {
    WorkerStats stats;
    stats.registered = active;
    stats.status = answer.status;
    // The worker figures are copied even when the answer is inactive, while registered stays
    // false.
    if (answer.worker) {
        stats.is_online = answer.worker->is_online;
        stats.client_id = answer.worker->client_id;
        stats.jobs_completed = answer.worker->jobs_completed;
        stats.jobs_failed = answer.worker->jobs_failed;
        stats.total_render_time_seconds = answer.worker->total_render_time_seconds;
    }
    // The name falls back to the saved settings, which apply_status may have just updated.
    stats.name = answer.worker && answer.worker->name ? *answer.worker->name : saved.server_name;
    stats.slots_available = answer.slots.slots;
    stats.slots_total = answer.slots.total;
    stats.compliance = answer.compliance;
    return stats;
}

}  // namespace

Result<std::string> require_machine_id(const state::AppConfig& config) {
    // An id that is only whitespace counts as missing.
    auto machine_id = text::trim(config.machine_id);
    if (machine_id.empty())
        return fail(ErrorKind::config, "renderer machine id is missing; restart Ravo and try again");
    return std::string(machine_id);
}

Result<std::string> append_machine_id_query(std::string_view url, std::string_view machine_id) {
    auto parsed = url::parse(url);
    if (!parsed) return fail(ErrorKind::invalid_input, "invalid URL: " + std::string(url));
    url::append_query_pair(*parsed, "machineId", machine_id);
    return parsed->href();
}

std::optional<std::int64_t> parse_slot_count(const json::Value& value) {
    static const json::Value::json_pointer data_slots("/data/slots");
    static const json::Value::json_pointer data_available("/data/available");
    auto at_pointer = [&](const json::Value::json_pointer& pointer) -> const json::Value* {
        // Yields null when the path does not exist, so acceptable_count skips that candidate.
        return value.contains(pointer) ? &value.at(pointer) : nullptr;
    };
    // The candidates are tried in this order and the first integer wins. For example,
    // {"slots":"3","data":{"available":2}} rejects the string "3" and answers 2.
    for (const json::Value* candidate : {&value, member(value, "slots"), member(value, "available"),
                                         at_pointer(data_slots), at_pointer(data_available)})
        if (auto count = acceptable_count(candidate)) return count;
    return std::nullopt;
}

asio::awaitable<Result<WorkerStats>> refresh_renderer_status(state::AppHandle app, std::string access_token) {
    const auto& paths = app.paths();
    auto config = state::load_config(paths);
    if (!config) co_return std::unexpected(config.error());
    auto machine_id = require_machine_id(*config);
    if (!machine_id) co_return std::unexpected(machine_id.error());
    auto url = append_machine_id_query(auth::trim_base_url(config->api_url) + "/servers/me/status", *machine_id);
    if (!url) co_return std::unexpected(url.error());

    auto request = http::Request::get(*url);
    request.bearer(std::move(access_token)).header("x-ravo-machine-id", *machine_id);
    auto response = co_await app.state().client().send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // This is checked before error_for_status, so a missing endpoint is not reported as an error.
    if (response->status == 404) co_return co_await local_status_fallback(app);
    if (auto refused = response->error_for_status(); !refused) co_return std::unexpected(refused.error());

    auto answer = auth::decode_api_response<ServerStatusResponse>(response->body);
    if (!answer) co_return std::unexpected(answer.error());
    // For example, registered with status "PENDING" counts as inactive, which clears the local
    // registration and the worker token.
    const bool active = answer->registered && answer->status == active_status;

    // Applied to the settings as they are now, so that fields saved by
    // other tasks while the request was out are kept.
    auto saved = state::update_config(paths, [&](state::AppConfig& current) {
        return apply_status(current, *answer, active, paths);
    });
    if (!saved) co_return std::unexpected(saved.error());
    // The state is emitted only after the settings have been saved, so listeners read the new
    // registration.
    state::emit_state(app);
    co_return stats_from(*answer, active, *saved);
}

asio::awaitable<Result<std::int64_t>> fetch_server_slots(state::AppHandle app) {
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    // No bearer token is sent, because the slot count is public.
    auto response =
        co_await app.state().client().send(http::Request::get(auth::trim_base_url(config->api_url) + "/servers/slots"));
    if (!response) co_return std::unexpected(response.error());
    if (auto refused = response->error_for_status(); !refused) co_return std::unexpected(refused.error());
    auto value = json::parse_any(response->body);
    // A body that is not JSON becomes the generic decode error; valid JSON that has no usable
    // count becomes invalid_input below.
    if (!value) co_return std::unexpected(http::decode_error());
    auto count = parse_slot_count(*value);
    if (!count) co_return fail(ErrorKind::invalid_input, "server slots response missing slots");
    co_return *count;
}

asio::awaitable<Result<WorkerStats>> get_worker_stats(state::AppHandle app) {
    auto token = co_await auth::valid_access_token(app);
    if (!token) co_return std::unexpected(token.error());
    if (!*token) co_return fail(ErrorKind::auth, "login required to load worker stats");
    co_return co_await refresh_renderer_status(app, std::move(**token));
}

asio::awaitable<Result<std::int64_t>> get_server_slots(state::AppHandle app) { co_return co_await fetch_server_slots(app); }

}  // namespace ravo::worker
