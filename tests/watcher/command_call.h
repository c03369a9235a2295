#pragma once

// Calls a command through the command table as the UI does, and waits for
// its answer (30 seconds at most; a command that never answers ends the
// test binary, since its reply callback would outlive the test).

#include <chrono>
#include <cstdlib>
#include <future>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/command_table.h"
#include "state/managed_state.h"

namespace ravo::watcher::testing {

inline app::CommandReply call_command(const app::CommandTable& table, const state::AppHandle& app,
                                      std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto answer = std::make_shared<std::promise<app::CommandReply>>();
    auto future = answer->get_future();
    table.dispatch(app, name, std::move(args), [answer](app::CommandReply reply) { answer->set_value(std::move(reply)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
    return future.get();
}

}  // namespace ravo::watcher::testing
