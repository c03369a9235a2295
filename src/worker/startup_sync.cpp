/*
 * Awaits each startup step in turn and stops at the first that fails or leaves nothing to do,
 * writing one log line per failure. The worker connects only when the refreshed registration, the
 * reloaded settings and the account match all agree.
 */
#include "worker/startup_sync.h"

#include "auth/service_access.h"
#include "state/activity_log.h"
#include "state/settings.h"
#include "worker/renderer_status.h"

namespace ravo::worker {

boost::asio::awaitable<void> startup_sync(state::AppHandle app, ConnectOptions options) {
    auto access = co_await auth::valid_access_token(app);
    if (!access) {
        state::push_log(app, "Failed to refresh desktop session on startup: " + access.error().display());
        co_return;
    }
    // A valid result holding no token means no one is signed in, which ends the task with no log
    // line.
    if (!*access) co_return;

    auto stats = co_await refresh_renderer_status(app, std::move(**access));
    if (!stats) {
        state::push_log(app, "Failed to refresh renderer registration on startup: " + stats.error().display());
        co_return;
    }
    auto config = state::load_config(app.paths());
    if (!config) {
        state::push_log(app, "Failed to load desktop config after startup sync: " + config.error().display());
        co_return;
    }
    // The PC must be registered to the same user that is signed in now.
    if (!stats->registered || !config->connect_worker_on_launch || config->registered_user_id != config->user_id)
        co_return;

    auto connected = co_await connect_worker(app, std::move(options));
    if (!connected) state::push_log(app, "Failed to auto-connect renderer on startup: " + connected.error().display());
}

}  // namespace ravo::worker
