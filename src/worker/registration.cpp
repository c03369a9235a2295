/*
 * Registers this PC as a public renderer with the service and removes that registration, keeping
 * the local settings and the stored worker token in step with the service's answers.
 * register_server checks its inputs in a fixed order before the registration request is sent: the
 * name, the sign-in, the account id, the free slots, the benchmark and then the machine id. Both
 * commands send the bearer token together with the machine id header. Both write the settings
 * through update_config, which applies the change to the settings as they are at that moment.
 * remove_server stops the running worker session before anything else, then deletes the
 * registration on the service, clears the token and resets the registration fields.
 */
#include "worker/registration.h"

#include "auth/api_response.h"
#include "auth/service_access.h"
#include "state/activity_log.h"
#include "state/benchmark.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "support/http_client.h"
#include "support/text.h"
#include "worker/renderer_status.h"
#include "worker/service_records.h"
#include "worker/process_state.h"

namespace ravo::worker {
namespace {

namespace asio = boost::asio;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a multi-byte character
// counts once: "aé" is the bytes 61 C3 A9 and counts 2. The input is not checked for valid UTF-8.
std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// Builds the POST body from the benchmark; benchmarkScore and renderTimeMs both carry
// render_time_ms.
json::Value registration_body(const state::BenchmarkResult& benchmark, std::string_view machine_id,
                              std::string_view name) {
    json::Value body = json::Value::object();
    body["benchmarkScore"] = benchmark.render_time_ms;
    body["benchmarkSource"] = benchmark.benchmark_source;
    body["downloadMbps"] = benchmark.download_mbps;
    body["gpuName"] = benchmark.gpu_name;
    body["latencyMs"] = benchmark.latency_ms;
    body["machineId"] = std::string(machine_id);
    body["name"] = std::string(name);
    body["renderTimeMs"] = benchmark.render_time_ms;
    body["uploadMbps"] = benchmark.upload_mbps;
    return body;
}

}  // namespace

asio::awaitable<Result<void>> register_server(state::AppHandle app, RegisterServerInput input) {
    const std::string name(text::trim(input.name));
    // The limit is checked after trimming and counts characters, not bytes: 80 two-byte characters
    // (160 bytes) pass, while 81 characters fail.
    if (name.empty() || scalar_count(name) > max_server_name_chars)
        co_return fail(ErrorKind::invalid_input, "server name must be 1-80 characters");

    // valid_access_token answers either an error, an empty value (not signed in) or a token; the
    // first two end the call here with different errors.
    auto access = co_await auth::valid_access_token(app);
    if (!access) co_return std::unexpected(access.error());
    if (!*access) co_return fail(ErrorKind::auth, "login required to register server");
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    // The account id is copied into registered_user_id after success, so a blank id is refused
    // before anything is sent.
    if (text::is_blank(config->user_id))
        co_return fail(ErrorKind::auth, "current account id missing; log in again before registering");

    // If the slot lookup fails, the registration ends, even for a PC that is already registered.
    auto slots = co_await fetch_server_slots(app);
    if (!slots) co_return std::unexpected(slots.error());
    // A PC already marked as a server may register again with no free slot; a zero or negative
    // count blocks only new registrations.
    if (*slots <= 0 && !config->is_server)
        co_return fail(ErrorKind::process, "No public renderer slots are available right now");

    // Copies out the benchmark kept in the runtime data; an empty value means no benchmark has
    // run.
    auto benchmark = app.state().with_runtime([](state::RuntimeData& data) { return data.last_benchmark; });
    if (!benchmark) co_return fail(ErrorKind::invalid_input, "run a benchmark before registering this PC");
    if (!state::is_benchmark_eligible(*benchmark))
        co_return fail(ErrorKind::invalid_input,
                       "benchmark requirements were not met; this PC cannot be added as a renderer");

    auto machine_id = require_machine_id(*config);
    if (!machine_id) co_return std::unexpected(machine_id.error());
    auto request = http::Request::json("POST", auth::trim_base_url(config->api_url) + "/servers/register",
                                       json::dump_compact(registration_body(*benchmark, *machine_id, name)));
    request.bearer(std::move(**access)).header("x-ravo-machine-id", *machine_id);
    auto response = co_await app.state().client().send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // A non-success HTTP status becomes the error here, before the body is decoded.
    if (auto refused = response->error_for_status(); !refused) co_return std::unexpected(refused.error());
    auto answer = auth::decode_api_response<RegisterPayload>(response->body);
    if (!answer) co_return std::unexpected(answer.error());

    // A blank token from the service is stored as an empty string, which replaces any earlier
    // worker token.
    if (auto stored = state::store_secret(app.paths(), state::SecretKind::worker_token,
                                            text::is_blank(answer->token) ? std::string() : answer->token);
        !stored)
        co_return std::unexpected(stored.error());

    // Applied to the settings as they are now, so that fields another task
    // saved while the request was out are kept; the account is the one the
    // registration was made for.
    const std::string user_id = config->user_id;
    // server_status falls back to ACTIVE when the answer has no status; server_gpu comes from the
    // same benchmark that was sent in the body.
    auto saved = state::update_config(app.paths(), [&](state::AppConfig& current) -> Result<void> {
        current.is_server = true;
        current.registered_user_id = user_id;
        current.server_client_id = answer->client_id;
        current.server_status = answer->status.value_or(std::string(active_status));
        current.server_name = name;
        current.server_gpu = benchmark->gpu_name;
        return {};
    });
    if (!saved) co_return std::unexpected(saved.error());
    state::push_log(app, "Registered server client " + answer->client_id);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_server(state::AppHandle app) {
    // Takes the current worker stop signal out of the state, leaving none, and fires it, so the
    // worker session ends even when a later step fails.
    if (auto stop = state::replace_worker_stop(app, std::nullopt)) stop->fire();

    auto access = co_await auth::valid_access_token(app);
    if (!access) co_return std::unexpected(access.error());
    if (!*access) co_return fail(ErrorKind::auth, "login required to remove server");
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    auto machine_id = require_machine_id(*config);
    if (!machine_id) co_return std::unexpected(machine_id.error());
    // The machine id is sent both in the query and in the header.
    auto url = append_machine_id_query(auth::trim_base_url(config->api_url) + "/servers/me", *machine_id);
    if (!url) co_return std::unexpected(url.error());

    auto request = http::Request::make("DELETE", *url);
    request.bearer(std::move(**access)).header("x-ravo-machine-id", *machine_id);
    auto response = co_await app.state().client().send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    if (auto refused = response->error_for_status(); !refused) co_return std::unexpected(refused.error());

    // The token is cleared only after the service has accepted the deletion; a failed DELETE
    // returns early and leaves the local registration as it was.
    if (auto cleared = state::store_secret(app.paths(), state::SecretKind::worker_token, ""); !cleared)
        co_return std::unexpected(cleared.error());
    // server_name and server_gpu are left as they are; auto-reconnect is switched off together
    // with the registration.
    auto saved = state::update_config(app.paths(), [](state::AppConfig& current) -> Result<void> {
        current.is_server = false;
        current.server_auto_reconnect = false;
        current.registered_user_id.clear();
        current.server_client_id.clear();
        current.server_status.clear();
        return {};
    });
    if (!saved) co_return std::unexpected(saved.error());
    clear_idle_active_job(app);
    state::set_worker_status(app, state::WorkerConnectionStatus::disconnected);
    state::push_log(app, "Server registration removed");
    co_return Result<void>{};
}

}  // namespace ravo::worker
