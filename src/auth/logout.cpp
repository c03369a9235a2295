/*
 * Logs out in a fixed order, and any failure ends it at once: the three tokens are deleted one by
 * one, then the account and registration fields are cleared in one update_config call, and only
 * after both is the log written and the state emitted.
 */
#include "auth/logout.h"

#include "state/activity_log.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "state/snapshot.h"

namespace ravo::auth {

namespace asio = boost::asio;

asio::awaitable<Result<void>> logout(state::AppHandle app) {
    // Storing an empty text deletes a secret. A failure here leaves any later tokens and all the
    // settings as they were.
    for (auto kind : {state::SecretKind::api_token, state::SecretKind::refresh_token, state::SecretKind::worker_token})
        if (auto deleted = state::store_secret(app.paths(), kind, ""); !deleted) co_return std::unexpected(deleted.error());

    auto saved = state::update_config(app.paths(), [](state::AppConfig& config) -> Result<void> {
        config.user_id.clear();
        config.username.clear();
        config.user_avatar_url.clear();
        config.registered_user_id.clear();
        config.server_client_id.clear();
        config.server_status.clear();
        config.is_server = false;
        config.server_auto_reconnect = false;
        return {};
    });
    if (!saved) co_return std::unexpected(saved.error());

    state::push_log(app, "Logged out");
    state::emit_state(app);
    co_return Result<void>{};
}

}  // namespace ravo::auth
