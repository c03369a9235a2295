#include "worker/connection.h"

#include "auth/service_access.h"
#include "state/activity_log.h"
#include "state/settings.h"
#include "support/http_client.h"
#include "support/json.h"
#include "worker/renderer_status.h"

namespace ravo::worker {

namespace asio = boost::asio;

asio::awaitable<Result<void>> shutdown_worker(state::AppHandle app) {
    if (auto stop = state::replace_worker_stop(app, std::nullopt)) stop->fire();

    auto token = co_await auth::valid_access_token(app);
    if (!token) co_return std::unexpected(token.error());
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());

    if (*token) {
        auto machine_id = require_machine_id(*config);
        if (!machine_id) co_return std::unexpected(machine_id.error());
        std::string body = json::dump_compact(json::Value{{"connected", false}, {"machineId", *machine_id}});
        auto request = http::Request::json("PATCH", auth::trim_base_url(config->api_url) + "/servers/me", std::move(body));
        request.bearer(std::move(**token)).header("x-ravo-machine-id", *machine_id);
        // The notice is a courtesy: whatever happens to it, the PC is
        // disconnected locally.
        (void)co_await app.state().client().send(std::move(request));
    }

    auto saved = state::update_config(app.paths(), [](state::AppConfig& current) -> Result<void> {
        current.server_auto_reconnect = false;
        return {};
    });
    if (!saved) co_return std::unexpected(saved.error());

    state::set_active_job_id(app, std::nullopt);
    state::set_worker_status(app, state::WorkerConnectionStatus::disconnected);
    state::push_log(app, "Worker disconnected");
    co_return Result<void>{};
}

asio::awaitable<Result<void>> disconnect_worker(state::AppHandle app) { co_return co_await shutdown_worker(app); }

}  // namespace ravo::worker
