#include "watcher/discord.h"

#include <utility>

#include "state/secrets.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/url.h"

namespace ravo::watcher {

namespace asio = boost::asio;

asio::awaitable<Result<bool>> test_discord_webhook(state::AppHandle app) {
    auto webhook = state::load_secret(app.paths(), state::SecretKind::discord_webhook);
    if (!webhook) co_return std::unexpected(webhook.error());
    if (!*webhook) co_return false;
    // The checked form is what is sent, so a file written around the
    // settings command cannot steer the post to another host.
    auto checked = url::validate_discord_webhook(**webhook);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await post_discord_test_message(app, std::move(*checked));
}

asio::awaitable<Result<bool>> post_discord_test_message(state::AppHandle app, std::string url) {
    json::Value body = json::Value::object();
    body["content"] = discord_test_message;
    http::Request request = http::Request::json("POST", std::move(url), json::dump_compact(body));
    // Only the status matters; whatever the webhook answers is discarded unread.
    request.on_chunk = [](std::span<const std::byte>) { return true; };
    auto answer = co_await app.state().client().send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    co_return answer->is_success();
}

}  // namespace ravo::watcher
