#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_table.h"

namespace ravo::app {

// Spawns `work` on the app's runtime; `reply` gets its answer, or the text
// of an exception that escaped it, from whichever runtime thread finishes.
void spawn_on_runtime(const state::AppHandle& app, boost::asio::awaitable<CommandReply> work, ReplyFn reply);

// An asynchronous command from a coroutine body taking the app handle, and
// the call's arguments when it wants them.
template <class Body>
AsyncCommand on_runtime(Body body) {
    return [body](const state::AppHandle& app, nlohmann::json args, ReplyFn reply) {
        if (!app.runtime()) {
            reply(std::unexpected(std::string("the asynchronous runtime is not running")));
            return;
        }
        if constexpr (std::is_invocable_v<Body, state::AppHandle, nlohmann::json>)
            spawn_on_runtime(app, body(app, std::move(args)), std::move(reply));
        else
            spawn_on_runtime(app, body(app), std::move(reply));
    };
}

}  // namespace ravo::app
