/*
 * Registers the login and logout commands and ties the worker into the account flow. login hands
 * auth::browser_login two worker steps, and logout shuts the worker down before auth::logout. Each
 * command task turns its Result into a reply through null_or_error.
 */
#include "app/commands/account_commands.h"

#include "app/commands/command_task.h"

#include <utility>

#include "auth/logout.h"
#include "worker/connection.h"
#include "worker/renderer_status.h"

namespace ravo::app {
namespace {

namespace asio = boost::asio;

// The shutdown outcome is dropped, so this step returns nothing that could stop sign-in.
asio::awaitable<void> end_worker_session(state::AppHandle app) { (void)co_await worker::shutdown_worker(app); }

asio::awaitable<void> refresh_renderer_status(state::AppHandle app, std::string access_token) {
    (void)co_await worker::refresh_renderer_status(app, std::move(access_token));
}

// null_or_error makes the reply from the Result, so success and failure share one command shape.
asio::awaitable<CommandReply> login_task(state::AppHandle app) { co_return null_or_error(co_await login(app)); }
asio::awaitable<CommandReply> logout_task(state::AppHandle app) { co_return null_or_error(co_await logout(app)); }

}  // namespace

asio::awaitable<Result<void>> login(state::AppHandle app, std::chrono::milliseconds callback_limit) {
    co_return co_await auth::browser_login(app, auth::RendererSteps{end_worker_session, refresh_renderer_status},
                                           callback_limit);
}

asio::awaitable<Result<void>> logout(state::AppHandle app) {
    (void)co_await worker::shutdown_worker(app);
    co_return co_await auth::logout(app);
}

void register_account_commands(CommandTable& table) {
    // on_runtime wraps each task before it is registered under its command name.
    table.add_async("login", on_runtime(login_task));
    table.add_async("logout", on_runtime(logout_task));
}

}  // namespace ravo::app
