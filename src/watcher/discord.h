#pragma once

// The Discord webhook test: one fixed message posted to the stored webhook.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::watcher {

inline constexpr std::string_view discord_test_message = "Ravo Desktop Client test notification";

// False without a stored webhook (nothing is sent); the stored text must
// still pass the settings' webhook check (`invalid_input` otherwise). Then
// as post_discord_test_message to the checked form of the URL. Logs, stores
// and emits nothing.
boost::asio::awaitable<Result<bool>> test_discord_webhook(state::AppHandle app);

// Posts {"content": <test message>} to `url` as it is: true for a 2xx
// answer, false for any other status, an `http` error when no answer came.
boost::asio::awaitable<Result<bool>> post_discord_test_message(state::AppHandle app, std::string url);

}  // namespace ravo::watcher
