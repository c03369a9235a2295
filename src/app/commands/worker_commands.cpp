/*
 * Registers the worker's seven commands as runtime tasks. Each coroutine awaits its worker
 * function and turns the Result into a reply: null for actions, a plain number for the slot count,
 * and compact JSON for stats and history. Bodies that take a JSON parameter are called with the
 * call's arguments by on_runtime, and the others without.
 */
#include "app/commands/worker_commands.h"

#include "app/commands/command_task.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands/arguments.h"
#include "support/json.h"
#include "support/runtime.h"
#include "worker/connection.h"
#include "worker/history.h"
#include "worker/registration.h"
#include "worker/renderer_status.h"

namespace ravo::app {
namespace {

namespace asio = boost::asio;


// The arguments are accepted and ignored, so the connection always uses default options here.
asio::awaitable<CommandReply> connect_worker_task(state::AppHandle app, nlohmann::json) {
    // A named local: g++ 12 miscompiles a default-argument temporary built
    // inside a co_await expression.
    worker::ConnectOptions options;
    auto connected = co_await worker::connect_worker(app, std::move(options));
    co_return null_or_error(connected);
}

asio::awaitable<CommandReply> disconnect_worker_task(state::AppHandle app) {
    co_return null_or_error(co_await worker::disconnect_worker(app));
}

asio::awaitable<CommandReply> get_server_slots_task(state::AppHandle app) {
    auto slots = co_await worker::get_server_slots(app);
    if (!slots) co_return std::unexpected(slots.error().display());
    // The count is sent as a bare JSON number, for example 3 answers "3".
    co_return std::to_string(*slots);
}

asio::awaitable<CommandReply> get_worker_stats_task(state::AppHandle app) {
    auto stats = co_await worker::get_worker_stats(app);
    if (!stats) co_return std::unexpected(stats.error().display());
    co_return json::to_compact(*stats);
}

// Removal takes no input, so the arguments are ignored.
asio::awaitable<CommandReply> remove_server_task(state::AppHandle app, nlohmann::json) {
    co_return null_or_error(co_await worker::remove_server(app));
}

asio::awaitable<CommandReply> get_worker_history_task(state::AppHandle app, nlohmann::json) {
    auto history = co_await worker::get_worker_history(app);
    if (!history) co_return std::unexpected(history.error().display());
    co_return json::to_compact(*history);
}

asio::awaitable<CommandReply> register_server_task(state::AppHandle app, nlohmann::json args) {
    // The arguments are read inside the task, so an argument error reaches the reply from a
    // runtime thread, not before dispatch returns.
    auto input = read_argument<worker::RegisterServerInput>(args, "register_server", "input");
    if (!input) co_return std::unexpected(input.error());
    // The input is moved into the call since it is not used again.
    co_return null_or_error(co_await worker::register_server(app, std::move(*input)));
}

}  // namespace

void register_worker_commands(CommandTable& table) {
    table.add_async("connect_worker", on_runtime(connect_worker_task));
    table.add_async("disconnect_worker", on_runtime(disconnect_worker_task));
    table.add_async("get_server_slots", on_runtime(get_server_slots_task));
    table.add_async("get_worker_stats", on_runtime(get_worker_stats_task));
    table.add_async("register_server", on_runtime(register_server_task));
    table.add_async("remove_server", on_runtime(remove_server_task));
    table.add_async("get_worker_history", on_runtime(get_worker_history_task));
}

}  // namespace ravo::app
