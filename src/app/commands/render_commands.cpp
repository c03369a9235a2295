/*
 * Registers three runtime tasks: a benchmark run and ensuring the renderer and tosu binaries. Each
 * task awaits its component and replies with compact JSON or a quoted path, and the benchmark and
 * renderer failures pass through URL redaction before reaching the UI.
 */
#include "app/commands/render_commands.h"

#include "app/commands/command_task.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "benchmark/benchmark_run.h"
#include "binary_manager/renderer_binary.h"
#include "binary_manager/tosu.h"
#include "render/job_transfer.h"
#include "support/files.h"
#include "support/json.h"
#include "support/runtime.h"

namespace ravo::app {
namespace {

namespace asio = boost::asio;

// The error of a step that transfers from addresses the service handed out:
// those may carry signed credentials in their query, which the UI must not
// show.
CommandReply transfer_failure(const AppError& error) {
    return std::unexpected(render::redact_transfer_urls(error.display()));
}

CommandReply path_reply(const Result<std::filesystem::path>& path) {
    if (!path) return std::unexpected(path.error().display());
    // The path goes out as a JSON string, so the UI reads it with the same parser as other
    // replies.
    return json::dump_compact(json::Value(files::path_text(*path)));
}

asio::awaitable<CommandReply> run_benchmark_task(state::AppHandle app) {
    auto result = co_await benchmark::perform_benchmark(app);
    if (!result) co_return transfer_failure(result.error());
    co_return json::to_compact(*result);
}

asio::awaitable<CommandReply> ensure_renderer_task(state::AppHandle app) {
    auto path = co_await binary_manager::ensure_renderer_binary(app);
    if (!path) co_return transfer_failure(path.error());
    co_return path_reply(path);
}

asio::awaitable<CommandReply> ensure_tosu_task(state::AppHandle app) {
    co_return path_reply(co_await binary_manager::ensure_tosu(app, binary_manager::approved_tosu_source()));
}

}  // namespace

void register_render_commands(CommandTable& table) {
    // These bodies take only the app handle, so on_runtime calls them without the arguments, and
    // any arguments sent are ignored.
    table.add_async("run_benchmark", on_runtime(run_benchmark_task));
    table.add_async("ensure_renderer", on_runtime(ensure_renderer_task));
    table.add_async("ensure_tosu", on_runtime(ensure_tosu_task));
}

}  // namespace ravo::app
