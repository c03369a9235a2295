/*
 * Loads this renderer's job history from the service: it needs a valid access token, the
 * configured API URL and a machine id, then sends one authenticated GET and decodes the body into
 * entries.
 */
#include "worker/history.h"

#include "auth/api_response.h"
#include "auth/service_access.h"
#include "state/settings.h"
#include "support/http_client.h"
#include "worker/renderer_status.h"

namespace ravo::worker {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<WorkerHistoryEntry>>> get_worker_history(state::AppHandle app) {
    auto access = co_await auth::valid_access_token(app);
    if (!access) co_return std::unexpected(access.error());
    // A lookup that succeeds but yields no token means signed out, reported as an auth error
    // rather than an empty history.
    if (!*access) co_return fail(ErrorKind::auth, "login required to load worker history");
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    auto machine_id = require_machine_id(*config);
    if (!machine_id) co_return std::unexpected(machine_id.error());
    auto url =
        append_machine_id_query(auth::trim_base_url(config->api_url) + "/servers/me/history?limit=80", *machine_id);
    if (!url) co_return std::unexpected(url.error());

    auto request = http::Request::get(*url);
    // The machine id is sent both in the query and in the x-ravo-machine-id header.
    request.bearer(std::move(**access)).header("x-ravo-machine-id", *machine_id);
    auto response = co_await app.state().client().send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // 404 is checked before error_for_status, so it becomes an empty list instead of an error.
    if (response->status == 404) co_return std::vector<WorkerHistoryEntry>{};
    if (auto refused = response->error_for_status(); !refused) co_return std::unexpected(refused.error());
    co_return auth::decode_api_response<std::vector<WorkerHistoryEntry>>(response->body);
}

}  // namespace ravo::worker
