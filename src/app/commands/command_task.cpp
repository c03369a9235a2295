/*
 * Runs a command coroutine on the app's runtime and turns its completion into one reply, mapping
 * an exception that escaped the coroutine to an error text.
 */
#include "app/commands/command_task.h"

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/runtime.h"

namespace ravo::app {

void spawn_on_runtime(const state::AppHandle& app, boost::asio::awaitable<CommandReply> work, ReplyFn reply) {
    auto done = [reply = std::move(reply)](std::exception_ptr error, CommandReply answer) {
        if (!error) {
            reply(std::move(answer));
            return;
        }
        try {
            // Rethrowing is how the message is reached: a std::runtime_error("disk full") answers
            // "command failed: disk full".
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reply(std::unexpected(std::string("command failed: ") + e.what()));
        } catch (...) {
            reply(std::unexpected(std::string("command failed")));
        }
    };
    boost::asio::co_spawn(app.runtime()->context(), std::move(work), std::move(done));
}

}  // namespace ravo::app
