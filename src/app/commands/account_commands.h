#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_table.h"
#include "auth/sign_in.h"
#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::app {

// The browser sign-in with the worker's steps in it: on an account change
// the previous account's worker session is shut down before the new tokens
// are stored, and the renderer status is refreshed once the account is.
boost::asio::awaitable<Result<void>> login(state::AppHandle app,
                                           std::chrono::milliseconds callback_limit = auth::login_callback_limit);

// Shuts the worker session down (its outcome ignored; it may renew the
// tokens one last time for the disconnect notice), then logs out.
boost::asio::awaitable<Result<void>> logout(state::AppHandle app);

// login and logout.
void register_account_commands(CommandTable& table);

}  // namespace ravo::app
