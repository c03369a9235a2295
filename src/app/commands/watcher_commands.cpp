/*
 * Registers the auto renderer's commands. Starting the replay watcher and testing the Discord
 * webhook run as runtime tasks, while stopping runs on the main thread and always answers null.
 */
#include "app/commands/watcher_commands.h"

#include "app/commands/command_task.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/runtime.h"
#include "watcher/discord.h"
#include "watcher/watcher.h"

namespace ravo::app {
namespace {

namespace asio = boost::asio;


asio::awaitable<CommandReply> start_watcher_task(state::AppHandle app) {
    auto started = co_await watcher::start_replay_watcher(std::move(app));
    if (!started) co_return std::unexpected(started.error().display());
    co_return std::string("null");
}

asio::awaitable<CommandReply> test_discord_webhook_task(state::AppHandle app) {
    auto accepted = co_await watcher::test_discord_webhook(std::move(app));
    if (!accepted) co_return std::unexpected(accepted.error().display());
    // The webhook test's outcome becomes a JSON boolean, so a rejected webhook is a successful
    // reply of false, not an error.
    co_return std::string(*accepted ? "true" : "false");
}

// No result is read from the stop, so the reply is null every time.
CommandReply stop_watcher(const state::AppHandle& app, const nlohmann::json&) {
    watcher::stop_replay_watcher(app);
    return std::string("null");
}

}  // namespace

void register_watcher_commands(CommandTable& table) {
    table.add_sync("stop_watcher", stop_watcher);
    table.add_async("start_watcher", on_runtime(start_watcher_task));
    table.add_async("test_discord_webhook", on_runtime(test_discord_webhook_task));
}

}  // namespace ravo::app
